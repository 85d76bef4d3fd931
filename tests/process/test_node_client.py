"""The Node.js client, the glintbox npm package (clients/node), and its
example (examples/node_client.mjs), end to end against the real binary and
the real default model, under the `node` on PATH (18 or later). Each script
runs as a user's program would: copied into a folder outside the repository
whose node_modules/glintbox is the package -- installed offline from the
packed .tgz when this run made one (the full run: scripts/npm-pack.sh), with
the glintbox it carries; otherwise the module of the source tree, given the
built glintbox.

Its results equal glintbox's own lines, a phone video stored sideways comes
upright at its displayed size, every way glintbox can fail under it -- a bad
model, a wrong path, an exit while frames are still being written -- ends in
one line carrying the cause, with no hang and no stray ffmpeg left behind;
frames that are not Uint8Arrays of the frame's length are refused before they
are sent; the type declarations hold for a TypeScript consumer.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import clients
import harness
import media
from clients import MODEL, VIDEO, HANG_GUARD, ResultsMatch, reference, upright_reference

BIN = harness.binary()
NODE = shutil.which("node")
PACKAGE = harness.npm_package()
# Without a packed package the module of the source tree has no glintbox of its own.
PROGRAM = [] if PACKAGE else ["--glintbox", BIN]
CONSUMER = None


def setUpModule():
    global CONSUMER
    CONSUMER = clients.node_consumer(tempfile.mkdtemp(prefix="node_consumer_") + "/app", PACKAGE)
    for script in (harness.repo_path("examples", "node_client.mjs"),
                   harness.repo_path("tests", "process", "node_glintbox_killed.mjs")):
        shutil.copy(script, CONSUMER)


def tearDownModule():
    shutil.rmtree(os.path.dirname(CONSUMER), ignore_errors=True)


def run_node(args, **kwargs):
    if NODE is None:
        raise AssertionError("node is not on PATH (bash scripts/install-deps.sh installs nodejs)")
    return subprocess.run([NODE] + args, capture_output=True, text=True, timeout=HANG_GUARD,
                          cwd=CONSUMER, **kwargs)


def run_client(args):
    return run_node(["node_client.mjs"] + PROGRAM + args)


class NodeClientTest(unittest.TestCase, ResultsMatch):
    def test_real_media_give_glintbox_results(self):
        for name, path in (("video", VIDEO),
                           ("crowd", harness.shared_path("images", "group_1920x1280.jpg"))):
            with self.subTest(name):
                want = reference(path)[3]
                run = run_client(["--model", MODEL, path])
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assert_same_results([json.loads(l) for l in run.stdout.splitlines()], want)

    def test_phone_clips_come_upright_at_their_displayed_size(self):
        want = upright_reference()
        for degrees in (90, 270):
            with self.subTest(rotate=degrees):
                run = run_client(["--model", MODEL, media.phone_clip(degrees)])
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assert_upright([json.loads(l) for l in run.stdout.splitlines()], want)

    def test_every_stored_frame_comes_once(self):
        run = run_client(["--model", MODEL, media.variable_rate_clip()])
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(len(run.stdout.splitlines()), 12)

    def test_failures_end_in_one_line(self):
        # All on the whole video: ffmpeg has 13.7 MB of frames to write when
        # glintbox goes, and must be stopped for the client to end at all.
        damaged = os.path.join(os.path.dirname(CONSUMER), "damaged.onnx")
        with open(damaged, "w") as f:
            f.write("not a model\n")
        cases = [
            ("missing model", [BIN, "/nonexistent/yunet.onnx"],
             r"glintbox model file not found: /nonexistent/yunet\.onnx"),
            ("damaged model", [BIN, damaged],
             r"glintbox exited with status 2: glintbox: loading the model failed: .*"
             r"damaged\.onnx.*"),
            ("wrong glintbox path", ["/nonexistent/glintbox", MODEL],
             r"cannot start /nonexistent/glintbox: no such file \(ENOENT\)"),
            # Starts, takes the first frame, then fails on it while ffmpeg writes on.
            ("glintbox exits at the first frame",
             [BIN, harness.generated_model("small_outputs.onnx")],
             r"glintbox exited with status 2: glintbox: the model output does not fit "
             r"the input: cls_8"),
        ]
        for name, (glintbox, model), line in cases:
            with self.subTest(name):
                run = run_node(["node_client.mjs", "--glintbox", glintbox, "--model", model,
                                VIDEO])
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertRegex(run.stderr, "^node_client: " + line + "\n$")

    def test_glintbox_killed_while_frames_are_written(self):
        run = run_node(["node_glintbox_killed.mjs", MODEL] + PROGRAM[1:])
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        outcome = json.loads(run.stdout)
        self.assertEqual(outcome["answered"][:3], [0, 1, 2])
        self.assertEqual(outcome["error"], {"name": "GlintboxError", "status": None,
                                            "signal": "SIGKILL",
                                            "message": "glintbox was ended by SIGKILL"})
        # The endless producer was stopped, and held back while glintbox was
        # busy: a client without backpressure queues thousands of frames.
        self.assertTrue(outcome["producer"]["stopped"])
        self.assertLess(outcome["producer"]["frames"], 20)


class PackageVersionTest(unittest.TestCase):
    def test_the_package_has_the_projects_version(self):
        with open(harness.repo_path("clients", "node", "package.json")) as f:
            self.assertEqual(json.load(f)["version"], harness.project_version())


# (name, JavaScript frames for 8x8 frames of 192 bytes, the error that must
# come after the results of the frames before it)
FRAME_CHECKS = [
    ("one byte short", "[good, good, new Uint8Array(191)]",
     "RangeError: glintbox: frame 2 of the source: expected a frame of 192 bytes (8 x 8 x 3), "
     "got 191 bytes"),
    ("one byte more", "[good, Buffer.alloc(193)]",
     "RangeError: glintbox: frame 1 of the source: expected a frame of 192 bytes (8 x 8 x 3), "
     "got 193 bytes"),
    ("float pixels", "[good, new Float32Array(48)]",
     "TypeError: glintbox: frame 1 of the source: expected a frame as a Buffer or Uint8Array "
     "of 192 bytes (8 x 8 x 3), got a Float32Array of 192 bytes"),
    ("a string", "[good, 'x'.repeat(192)]",
     "TypeError: glintbox: frame 1 of the source: expected a frame as a Buffer or Uint8Array "
     "of 192 bytes (8 x 8 x 3), got a string"),
    ("one Buffer, not frames", "good",
     "TypeError: glintbox: detect() takes an iterable of frames (an array, a generator or a "
     "stream of frames of 192 bytes), not one frame (a Buffer of 192 bytes): pass [frame]"),
]


class FrameCheckTest(unittest.TestCase):
    def detect(self, frames, width=8, height=8):
        """[answered frame numbers, "Name: message" of what was thrown] from detect()."""
        program = json.dumps(PROGRAM[1] if PROGRAM else None)
        script = (f"import {{ detect }} from 'glintbox';\n"
                  f"const good = Buffer.alloc(192, 7);\n"
                  f"const answered = [];\n"
                  f"try {{\n"
                  f"  for await (const r of detect({frames}, {{ width: {width}, height: {height},\n"
                  f"      model: {json.dumps(MODEL)}, program: {program} ?? undefined }}))\n"
                  f"    answered.push(r.frame);\n"
                  f"  console.log(JSON.stringify([answered, null]));\n"
                  f"}} catch (e) {{ console.log(JSON.stringify([answered, `${{e.name}}: ${{e.message}}`])); }}\n")
        run = run_node(["--input-type=module", "-e", script])
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        return json.loads(run.stdout)

    def test_frames_are_checked_before_they_are_sent(self):
        for name, frames, error in FRAME_CHECKS:
            with self.subTest(name):
                answered, thrown = self.detect(frames)
                self.assertEqual(thrown, error)
                # The frames before it were answered, the bad one never reached glintbox.
                self.assertEqual(answered, list(range(frames.count("good,"))))

    def test_right_frames_pass(self):
        self.assertEqual(self.detect("[good, new Uint8Array(192)]"), [[0, 1], None])

    def test_a_frame_size_below_one_is_refused_before_starting(self):
        self.assertEqual(self.detect("[good]", width=0)[1],
                         "RangeError: glintbox: width and height must be whole numbers of at "
                         "least 1, not 0 and 8")


# (name, a TypeScript consumer, whether the declarations must accept it)
TYPESCRIPT = [
    ("a typical consumer", """
import { detect, ffmpegFrames, GlintboxError, bundledProgram, type Face } from 'glintbox';
export async function faces(model: string): Promise<[Face[][], string, number]> {
  const { width, height, frames } = await ffmpegFrames('clip.mp4');
  const out: Face[][] = [];
  let failure = '';
  try {
    for await (const r of detect(frames, { width, height, model, score: 0.7 })) out.push(r.faces);
  } catch (e) {
    if (e instanceof GlintboxError) failure = `${e.status} ${e.signal} ${e.line}`;
  }
  const frame: Uint8Array = new Uint8Array(width * height * 3);
  let sum = 0;
  for await (const r of detect([frame], { width, height, model, program: bundledProgram() })) {
    sum += r.faces[0].x + r.frame;
  }
  return [out, failure, sum];
}
""", True),
    ("a width as text", """
import { detect } from 'glintbox';
detect([new Uint8Array(3)], { width: '1', height: 1, model: 'm.onnx' });
""", False),
    ("frames of numbers", """
import { detect } from 'glintbox';
detect([[1, 2, 3]], { width: 1, height: 1, model: 'm.onnx' });
""", False),
    ("no model", """
import { detect } from 'glintbox';
detect([new Uint8Array(3)], { width: 1, height: 1 });
""", False),
]


@unittest.skipUnless(shutil.which("tsc"), "no tsc (Debian's node-typescript; "
                     "bash scripts/install-deps.sh installs it)")
class TypeDeclarationsTest(unittest.TestCase):
    def test_consumers_against_the_declarations(self):
        config = {"compilerOptions": {"strict": True, "noEmit": True, "module": "nodenext",
                                      "moduleResolution": "nodenext", "target": "es2022",
                                      "lib": ["es2022"], "types": []},
                  "files": ["consumer.ts"]}
        with open(os.path.join(CONSUMER, "tsconfig.json"), "w") as f:
            json.dump(config, f)
        for name, source, accepted in TYPESCRIPT:
            with self.subTest(name):
                with open(os.path.join(CONSUMER, "consumer.ts"), "w") as f:
                    f.write(source)
                run = subprocess.run(["tsc", "-p", "tsconfig.json"], cwd=CONSUMER,
                                     capture_output=True, text=True, timeout=HANG_GUARD)
                if accepted:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                else:
                    self.assertNotEqual(run.returncode, 0, "tsc accepted it")
                    self.assertIn("consumer.ts", run.stdout)


if __name__ == "__main__":
    unittest.main()

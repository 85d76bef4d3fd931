"""The Node.js client, the glintbox npm package (clients/node), and its
example (examples/node_client.mjs), under the `node` on PATH (18 or later).
Each script runs as a user's program would: copied into a folder outside the
repository whose node_modules/glintbox is the package -- installed offline
from the packed .tgz when this run made one (the full run:
scripts/npm-pack.sh), with the glintbox it carries; otherwise the module of
the source tree, given the built glintbox.

Against the real glintbox and the real default model: its results equal
glintbox's own lines, a phone video stored sideways comes upright at its
displayed size, every way glintbox can fail under it ends in one line carrying
the cause, with no hang and no stray ffmpeg left behind, and the two `js`
blocks of docs/embedding.md run as they stand and print glintbox's boxes.
Against tests/stand_in/glintbox-stand-in (node_stand_in.mjs), exactly and
fast: the live mode's lag, the ordered stream's window, failures after the
results before them, bad lines, programs that cannot run, frames refused
unsent, callers that leave early, close() and the pipes. Every line of
tests/protocol/result_lines.json through parseResultLine; the type
declarations hold for a TypeScript consumer.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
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
STAND_IN = harness.repo_path("tests", "stand_in", "glintbox-stand-in")
TABLE = harness.repo_path("tests", "protocol", "result_lines.json")
CONSUMER = None
SCRIPTS = ["node_glintbox_killed.mjs", "node_stand_in.mjs", "node_result_lines.mjs"]


def setUpModule():
    global CONSUMER
    CONSUMER = clients.node_consumer(tempfile.mkdtemp(prefix="node_consumer_") + "/app", PACKAGE)
    shutil.copy(harness.repo_path("examples", "node_client.mjs"), CONSUMER)
    for script in SCRIPTS:
        shutil.copy(harness.repo_path("tests", "process", script), CONSUMER)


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
                self.assert_same_results([json.loads(line) for line in run.stdout.splitlines()],
                                         want)

    def test_phone_clips_come_upright_at_their_displayed_size(self):
        want = upright_reference()
        for degrees in (90, 270):
            with self.subTest(rotate=degrees):
                run = run_client(["--model", MODEL, media.phone_clip(degrees)])
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assert_upright([json.loads(line) for line in run.stdout.splitlines()], want)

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

    def test_a_name_is_a_file_unless_an_input_format_is_given(self):
        # ffmpeg would take "concat:x.gif" for its concat protocol.
        shutil.copy(VIDEO, os.path.join(CONSUMER, "concat:x.gif"))
        script = """
import { ffmpegFrames } from 'glintbox';
const [video] = process.argv.slice(1);
const out = [];
for (const [file, options] of [['concat:x.gif', undefined], [video, { inputFormat: 'gif' }],
                               [video, { inputFormat: 'nosuchformat' }]]) {
  try {
    const { width, height, frames } = await ffmpegFrames(file, options);
    let n = 0;
    for await (const frame of frames) n += frame.length === width * height * 3 ? 1 : 0;
    out.push([width, height, n]);
  } catch (e) {
    out.push(`${e.name}: ${e.message}`);
  }
}
console.log(JSON.stringify(out));
"""
        run = run_node(["--input-type=module", "-e", script, VIDEO])
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        width, height, data = media.decode_frames(VIDEO)
        frames = len(data) // (width * height * 3)
        self.assertEqual(json.loads(run.stdout), [
            [width, height, frames], [width, height, frames],
            f"DecodeError: cannot decode {VIDEO}: Unknown input format: 'nosuchformat'"])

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
                  f"}} catch (e) {{\n"
                  f"  console.log(JSON.stringify([answered, `${{e.name}}: ${{e.message}}`]));\n"
                  f"}}\n")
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


class ResultLinesTest(unittest.TestCase):
    """Every line of the table through parseResultLine, as text and as bytes."""

    def test_every_line_of_the_table(self):
        with open(TABLE, encoding="utf-8") as f:
            table = json.load(f)
        run = run_node(["node_result_lines.mjs", TABLE])
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        outcomes = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(len(outcomes), 2 * (len(table["good"]) + len(table["bad"])))
        for outcome in outcomes:
            case = table[outcome["group"]][outcome["position"]]
            with self.subTest(case["why"], form=outcome["form"]):
                if outcome["group"] == "good":
                    self.assertNotIn("thrown", outcome)
                    self.assertEqual(outcome["faces"], case["faces"])
                    continue
                thrown = outcome.get("thrown")
                self.assertIsNotNone(thrown, "accepted")
                self.assertEqual((thrown["name"], thrown["protocolError"], thrown["kind"],
                                  thrown["line"]), ("ProtocolError", True, case["kind"],
                                                    case["line"]))
                self.assertTrue(thrown["message"].startswith(
                    f"not a result line ({case['kind']}: "), thrown["message"])
                self.assertTrue(thrown["message"].endswith(
                    "): " + json.dumps(case["line"][:200])), thrown["message"])

    def test_the_table_holds_every_kind(self):
        with open(TABLE, encoding="utf-8") as f:
            kinds = {case["kind"] for case in json.load(f)["bad"]}
        self.assertEqual(kinds, {"not JSON", "missing key", "wrong type", "wrong frame"})


CLOSED_EARLY = "glintbox: the Detector was closed before the frame was answered"


def glintbox_error(status, signal, line):
    how = f"was ended by {signal}" if signal else f"exited with status {status}"
    return {"name": "GlintboxError", "glintboxError": True, "status": status, "signal": signal,
            "line": line, "message": f"glintbox {how}" + (f": {line}" if line else "")}


def error(name, message, **more):
    return {"name": name, "message": message, "glintboxError": False, **more}


class StandInTest(unittest.TestCase):
    """The Detector against the stand-in, one scenario of node_stand_in.mjs each."""

    def scenario(self, name):
        folder = tempfile.mkdtemp(prefix="node_stand_in_")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)  # "refused at once" reads in it without root's rights
        run = run_node(["node_stand_in.mjs", STAND_IN, folder, name])
        self.assertEqual((run.returncode, run.stderr), (0, ""), run.stdout)
        return json.loads(run.stdout)

    def test_live_results_never_lag_more_than_one_frame_behind(self):
        # glintbox 60 ms a frame, the source a frame every 10 ms; then the
        # consumer the slow one (50 ms a result, the source 5 ms a frame).
        for name in ("live, a faster source", "live, a slow consumer"):
            with self.subTest(name):
                results = self.scenario(name)["results"]
                indexes = [r["index"] for r in results]
                self.assertGreater(len(results), 3)
                self.assertLess(len(results), 60)  # frames were skipped
                self.assertEqual(indexes, sorted(set(indexes)))
                self.assertEqual([r["mark"] for r in results], indexes)  # its own frame's
                lags = [r["newest"] - r["index"] for r in results]
                self.assertLessEqual(max(lags), 1, results)

    def test_the_ordered_stream_holds_the_source_back(self):
        outcome = self.scenario("ordered, a slow consumer")
        self.assertEqual(outcome["got"], [[k, k] for k in range(20)])
        self.assertIsNone(outcome["error"])
        self.assertLessEqual(max(outcome["ahead"]), 3, outcome["ahead"])

    def test_failures_come_after_the_results_before_them(self):
        outcomes = self.scenario("failures")
        bad_line = re.escape(STAND_IN) + r" wrote a line that is not a result line \({}\): {}$"
        # (case, results before the failure, status, signal, the line as a pattern)
        cases = [
            ("an exit with a line", [[0, 0], [1, 1]], 2, None,
             re.escape("glintbox: running YuNet failed: x") + "$"),
            ("a signal", [[0, 0], [1, 1]], None, "SIGSEGV", "^$"),
            ("a bad line", [[0, 0], [1, 1]], None, "SIGKILL",
             bad_line.format("not JSON: .*", re.escape('"Ready."'))),
            ("a wrong frame number", [[0, 0], [1, 1]], None, "SIGKILL",
             bad_line.format(re.escape("wrong frame: frame 7 where 2 was expected"),
                             re.escape(json.dumps('{"frame":7,"faces":[]}')))),
            ("a line ending in a carriage return, then a bad line", [[0, "0 faces"], [1, 1]],
             None, "SIGKILL", bad_line.format(re.escape('missing key: no "faces"'),
                                              re.escape(json.dumps('{"frame":2}')))),
        ]
        self.assertEqual(sorted(outcomes), sorted([c[0] for c in cases] + ["nothing asked"]))
        for name, before, status, signal, line in cases:
            with self.subTest(name):
                outcome = outcomes[name]
                failure = outcome["stream"]["error"]
                self.assertRegex(failure["line"], line)
                want = glintbox_error(status, signal, failure["line"])
                self.assertEqual(outcome["stream"], {"got": before, "error": want})
                # The detect() generator, built on the same stream, the same way.
                self.assertEqual(outcome["generator"], {"got": before, "error": want})
                # Every later call gets it too; close() has nothing more to say.
                self.assertEqual(outcome["later"], want)
                self.assertEqual(outcome["closed"], {"value": None})
                # detect() calls all waiting: their own answers, then the failure.
                self.assertEqual(outcome["pending"],
                                 [mark for _, mark in before] + [want["message"]] * 8)
                self.assertEqual(outcome["secondClosed"], {"value": None})
        with self.subTest("nothing asked"):
            self.assertEqual(outcomes["nothing asked"], {
                "closed": {"error": glintbox_error(2, None,
                                                   "glintbox: loading the model failed: x")},
                "again": {"value": None}})

    def test_pixels_round_as_the_python_client_does(self):
        outcome = self.scenario("pixels")
        faces = outcome["faces"]
        self.assertFalse(outcome["negativeZero"])  # JSON would hide one; console.log shows -0
        # Halves go to the even neighbour (2.5 -> 2, 3.5 -> 4, 32.5 -> 32,
        # -0.5 -> 0), as Python's round() and so the Python client.
        self.assertEqual([f["pixels"] for f in faces[:2]], [[2, 4, 32, 2], [0, 14, 12, 20]])
        for face in faces:
            x, y, w, h = face["box"]
            self.assertEqual(face["pixels"], [round(x * 40), round(y * 28), round(w * 40),
                                              round(h * 28)])
            # pixels is no field of its own: JSON and spreads keep the five numbers
            self.assertEqual(sorted(face["json"]), ["h", "score", "w", "x", "y"])

    def test_a_program_that_is_there_but_cannot_run_is_named_at_once(self):
        outcome = self.scenario("a program that cannot be run")
        self.assertTrue(outcome["constructed"])  # the same program, runnable, starts
        copy = outcome["copy"]
        want = error("Error", f"cannot run the glintbox program {copy}: not executable here "
                              f"(its mode bits, or a file system mounted noexec)",
                     code="EACCES", path=copy)
        self.assertEqual(outcome["Detector"], {"error": want, "thrownAtOnce": True})
        self.assertEqual(outcome["detect()"], {"error": want})

    def test_a_program_spawn_cannot_start_fails_every_call(self):
        outcome = self.scenario("spawn fails")
        program = outcome["program"]
        want = error("Error", f"cannot start {program}: no such file, or its interpreter or "
                              f"loader is missing (ENOENT)", code="ENOENT", path=program)
        self.assertEqual(outcome["calls"], [want] * 3)
        self.assertEqual(outcome["later"], want)
        self.assertEqual(outcome["stream"], {"got": [], "error": want})
        self.assertEqual(outcome["closed"], {"value": None})  # said already
        self.assertEqual(outcome["unaskedClosed"], {"error": want})

    def test_models_and_sizes_are_refused_at_once(self):
        outcome = self.scenario("refused at once")
        folder, unreadable = outcome["folder"], outcome["unreadable"]
        got = outcome["outcome"]
        large = got.pop("a frame larger than a Buffer")
        self.assertEqual(large["name"], "RangeError")
        self.assertRegex(large["message"], r"^glintbox: a frame of 67108864 x 67108864 x 3 bytes "
                                           r"is larger than a Buffer can be \(\d+ bytes\)$")
        size = "glintbox: width and height must be whole numbers of at least 1, not {}"
        self.assertEqual(got, {
            "a missing model": error("Error", f"glintbox model file not found: {folder}/none.onnx",
                                     code="ENOENT", path=f"{folder}/none.onnx"),
            "a folder for a model": error("Error", f"the glintbox model is not a file: {folder}",
                                          code="EISDIR", path=folder),
            "a missing program": error("Error", f"cannot start {folder}/no-glintbox: no such "
                                                f"file (ENOENT)", code="ENOENT",
                                       path=f"{folder}/no-glintbox"),
            "a width of 0": error("RangeError", size.format("0 and 8")),
            "a height of 1.5": error("RangeError", size.format("8 and 1.5")),
            "a width as text": error("RangeError", size.format('"8" and 8')),
            "an unreadable model": error("Error", f"cannot read the glintbox model file "
                                                  f"{unreadable}: permission denied (EACCES)",
                                         code="EACCES", path=unreadable),
        })

    def test_frames_are_refused_unsent(self):
        outcome = self.scenario("frames refused")
        size = "9216 bytes (64 x 48 x 3)"
        as_frame = f"glintbox: expected a frame as a Buffer or Uint8Array of {size}, got "
        self.assertEqual(outcome["single"], {
            "one byte short": error("RangeError", f"glintbox: expected a frame of {size}, got "
                                                  "9215 bytes"),
            "one byte more": error("RangeError", f"glintbox: expected a frame of {size}, got "
                                                 "9217 bytes"),
            "float pixels": error("TypeError", as_frame + "a Float32Array of 9216 bytes"),
            "a string": error("TypeError", as_frame + "a string"),
            "nothing": error("TypeError", as_frame + "undefined"),
        })
        # Had any of them been sent, the stand-in would answer the next frames
        # with bytes of two frames, or with the wrong frame number.
        self.assertEqual(outcome["after"], 5)
        self.assertEqual(outcome["inStream"], {"got": [[0, 0], [1, 1]], "error": error(
            "RangeError", f"glintbox: frame 2 of the source: expected a frame of {size}, got "
                          "10 bytes")})
        self.assertEqual(outcome["afterStream"], 6)
        iterable = ("glintbox: {} takes an iterable of frames (an array, a generator or a stream "
                    "of frames of 9216 bytes), not {}")
        anything = "glintbox: {} takes an iterable or async iterable of frames, not {}"
        want = {}
        for call in ("stream()", "detect()"):
            want[f"{call} one Buffer"] = error("TypeError", iterable.format(
                call, "one frame (a Buffer of 9216 bytes): pass [frame]"))
            want[f"{call} a string"] = error("TypeError", iterable.format(call, "a string"))
            want[f"{call} a number"] = error("TypeError", anything.format(call, "a number"))
            want[f"{call} nothing"] = error("TypeError", anything.format(call, "undefined"))
        self.assertEqual(outcome["notIterables"], want)

    def test_callers_that_leave_early_leave_every_later_answer_right(self):
        outcome = self.scenario("leaving early")
        self.assertEqual(outcome["breakFirst"], [0, 0])
        self.assertTrue(outcome["sourceClosed"])
        self.assertEqual(outcome["consumerThrew"], {
            "got": [[0, 1]], "error": error("Error", "the consumer failed")})
        self.assertEqual(outcome["sourceFailed"], {
            "got": [[0, 7], [1, 8]], "error": error("Error", "the camera went away")})
        # After each, the next frame gets its own answer: no frame was cut.
        self.assertEqual([outcome[k] for k in ("afterBreak", "afterThrow", "afterSourceFailed")],
                         [100, 101, 102])
        self.assertEqual((outcome["abandoned"], outcome["overlapping"]), (103, [104, 105, 106]))
        # close(): the frame being written goes whole and is answered (108
        # may still have been waiting for its turn); 109 and 110 never are.
        self.assertEqual(outcome["closed"], {"value": None})
        self.assertEqual(outcome["atClose"][0], 107)
        self.assertIn(outcome["atClose"][1], (108, CLOSED_EARLY))
        self.assertEqual(outcome["atClose"][2:], [CLOSED_EARLY] * 2)
        closed = error("Error", "glintbox: the Detector is closed")
        self.assertEqual((outcome["afterClose"], outcome["streamAfterClose"]), (closed, closed))

    def test_close_ends_a_glintbox_that_hangs_after_the_grace(self):
        outcome = self.scenario("close ends a glintbox that hangs")
        self.assertEqual((outcome["answer"], outcome["closed"]), (1, {"value": None}))
        self.assertGreaterEqual(outcome["seconds"], 4.9)  # it was given its 5 s

    def test_glintbox_pipes_are_not_inherited_by_later_children(self):
        outcome = self.scenario("pipes not inherited")
        self.assertEqual(outcome["answer"], 2)
        self.assertEqual(len(outcome["ours"]), 3, outcome)  # the parent's ends of the three
        for link in outcome["glintbox"]:
            self.assertRegex(link, r"^(socket|pipe):\[\d+\]$")
        self.assertEqual(set(outcome["otherHolds"]) & set(outcome["ours"] + outcome["glintbox"]),
                         set(), outcome)
        # The stand-in saw its input end (exit 3 on it) instead of being
        # killed after the grace.
        self.assertEqual(outcome["closed"], {"error": glintbox_error(3, None,
                                                                     "glintbox: input ended")})

    def test_a_detector_never_closed_does_not_keep_node_running(self):
        outcome = self.scenario("never closed")
        self.assertEqual(outcome["answer"], 3)
        # Node has exited; the stand-in sees its input end and exits too.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{outcome['pid']}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
            except FileNotFoundError:
                break
            time.sleep(0.05)
        else:
            self.fail(f"the stand-in {outcome['pid']} still runs after Node ended")


PHOTO = harness.shared_path("images", media.PHOTO)


def pixels(face, width, height):
    """A face's box in whole pixels, computed here: Python's round, halves to even."""
    return [round(face["x"] * width), round(face["y"] * height), round(face["w"] * width),
            round(face["h"] * height)]


class DocBlocksTest(unittest.TestCase):
    """The two `js` blocks of docs/embedding.md's side-by-side section, run as
    they stand with the shared photo, video and model in place of the
    placeholders, under the package with its own glintbox."""

    @classmethod
    def setUpClass(cls):
        with open(harness.repo_path("docs", "embedding.md"), encoding="utf-8") as f:
            text = f.read()
        section = text.split("\n## One photo and one camera, side by side\n", 1)[1]
        section = section.split("\n## ", 1)[0]
        cls.photo, cls.camera = re.findall(r"```js\n(.*?)```", section, re.S)
        cls.folder = tempfile.mkdtemp(prefix="node_docs_")
        cls.app = PACKAGE and CONSUMER or cls.carrying_the_built_glintbox(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    @staticmethod
    def carrying_the_built_glintbox(folder):
        """Without a packed package: a program's folder whose node_modules/glintbox
        is the source tree's module with the built glintbox in the package's place."""
        app = os.path.join(folder, "app")
        package = os.path.join(app, "node_modules", "glintbox")
        os.makedirs(os.path.join(package, "platforms", "here", "bin"))
        for name in ("index.js", "index.d.ts", "package.json"):
            shutil.copy(harness.repo_path("clients", "node", name), package)
        shutil.copytree(harness.repo_path("clients", "node", "lib"), os.path.join(package, "lib"))
        os.symlink(BIN, os.path.join(package, "platforms", "here", "bin", "glintbox"))
        with open(os.path.join(package, "platforms", "programs.json"), "w") as f:
            json.dump([{"os": "linux", "cpu": ["x64", "arm64"], "libc": "",
                        "program": "platforms/here/bin/glintbox"}], f)
        with open(os.path.join(app, "package.json"), "w") as f:
            json.dump({"name": "consumer", "private": True, "type": "module"}, f)
        return app

    def run_block(self, block, replacements):
        for placeholder, value in replacements:
            self.assertEqual(block.count(placeholder), 1, placeholder)
            block = block.replace(placeholder, json.dumps(value))
        path = os.path.join(self.app, "block.mjs")
        with open(path, "w") as f:
            f.write(block)
        run = subprocess.run([NODE, "block.mjs"], capture_output=True, text=True,
                             timeout=HANG_GUARD, cwd=self.app)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        return run.stdout

    def lines_after_the_import(self, block):
        lines = block.rstrip("\n").split("\n")
        self.assertTrue(lines[0].startswith("import "), lines[0])
        return len(lines) - 1

    def test_the_photo_block_prints_the_photos_boxes(self):
        self.assertLessEqual(self.lines_after_the_import(self.photo), 6)
        out = self.run_block(self.photo, [("'photo.jpg'", PHOTO), ("'yunet.onnx'", MODEL)])
        width, height, data = media.decode_image(PHOTO)
        (want,) = clients.glintbox_direct(data, width, height)
        self.assertEqual(len(clients.faces_around(want["faces"], clients.PHOTO_FACE_CENTRE)), 1)
        self.assertEqual(json.loads(out), [pixels(f, width, height) for f in want["faces"]])

    def test_the_camera_block_prints_the_newest_frames_boxes(self):
        self.assertLessEqual(self.lines_after_the_import(self.camera), 8)
        out = self.run_block(self.camera, [("'/dev/video0', { inputFormat: 'v4l2' }", VIDEO),
                                           ("'yunet.onnx'", MODEL)])
        width, height, _, want = reference(VIDEO)
        printed = []
        for line in out.splitlines():
            index, boxes = re.fullmatch(r"(\d+) (\[.*\])", line).groups()
            printed.append((int(index), json.loads(boxes)))
        indexes = [index for index, _ in printed]
        self.assertEqual(indexes, sorted(set(indexes)))
        self.assertEqual(indexes[-1], len(want) - 1)  # the last frame is the newest at the end
        for index, boxes in printed:
            self.assertEqual(boxes, [pixels(f, width, height) for f in want[index]["faces"]],
                             f"frame {index}")


# (name, a TypeScript consumer, None if the declarations must accept it, else the
# error tsc must give)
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
""", None),
    ("a width as text", """
import { detect } from 'glintbox';
detect([new Uint8Array(3)], { width: '1', height: 1, model: 'm.onnx' });
""", "TS2322"),
    ("frames of numbers", """
import { detect } from 'glintbox';
detect([[1, 2, 3]], { width: 1, height: 1, model: 'm.onnx' });
""", "TS2345"),
    ("no model", """
import { detect } from 'glintbox';
detect([new Uint8Array(3)], { width: 1, height: 1 });
""", "TS2345"),
    ("a Detector's consumer", """
import { Detector, ffmpegFrames, GlintboxError, ProtocolError, parseResultLine,
         type Face, type FaceBox, type PixelBox, type ProtocolErrorKind, type Result }
  from 'glintbox';
export async function run(model: string): Promise<number> {
  const { width, height, frames } = await ffmpegFrames('/dev/video0', { inputFormat: 'v4l2' });
  const options = { score: 0.7, nms: 0.3, program: 'glintbox' };
  const detector = new Detector(model, width, height, options);
  let sum = detector.pid + detector.width + detector.height;
  try {
    const faces: Face[] = await detector.detect(new Uint8Array(width * height * 3));
    const box: PixelBox = faces[0].pixels;
    const [left, top] = box;
    sum += left + top + faces[0].x + faces[0].score;
    for await (const r of detector.stream(frames, { latest: true })) {
      sum += r.index + r.faces.length + r.frame.length;
    }
    class Marked extends Uint8Array { mark = 1; }
    for await (const r of detector.stream([new Marked(3)])) sum += r.frame.mark;
    const all: Result[] = [];
    for await (const r of detector.stream((async function* () { yield new Uint8Array(3); })())) {
      all.push(r);
    }
  } catch (error) {
    if (error instanceof GlintboxError) sum += (error.status ?? 0) + error.line.length;
  } finally {
    await detector.close();
  }
  try {
    const boxes: FaceBox[] = parseResultLine('{"frame":0,"faces":[]}', 0);
    sum += boxes.length + parseResultLine(new Uint8Array(2), 1).length;
  } catch (error) {
    if (error instanceof ProtocolError) {
      const kind: ProtocolErrorKind = error.kind;
      sum += kind.length + error.line.length;
    }
  }
  return sum;
}
""", None),
    ("a Detector with a width as text", """
import { Detector } from 'glintbox';
new Detector('m.onnx', '640', 480);
""", "TS2345"),
    ("a Detector without a size", """
import { Detector } from 'glintbox';
new Detector('m.onnx');
""", "TS2554"),
    ("a Detector with a score that is no number", """
import { Detector } from 'glintbox';
new Detector('m.onnx', 640, 480, { score: true });
""", "TS2322"),
    ("a Detector with an option it does not have", """
import { Detector } from 'glintbox';
new Detector('m.onnx', 640, 480, { threads: 4 });
""", "TS2345"),
    ("detect() given numbers", """
import { Detector } from 'glintbox';
new Detector('m.onnx', 1, 1).detect([1, 2, 3]);
""", "TS2345"),
    ("detect() not awaited", """
import { Detector } from 'glintbox';
const faces: number = new Detector('m.onnx', 1, 1).detect(new Uint8Array(3));
""", "TS2322"),
    ("stream() given one frame", """
import { Detector } from 'glintbox';
new Detector('m.onnx', 1, 1).stream(new Uint8Array(3));
""", "TS2345"),
    ("stream() with latest as text", """
import { Detector } from 'glintbox';
new Detector('m.onnx', 1, 1).stream([new Uint8Array(3)], { latest: 'yes' });
""", "TS2322"),
    ("a stream's frame taken for a number", """
import { Detector } from 'glintbox';
export async function f() {
  for await (const r of new Detector('m.onnx', 1, 1).stream([new Uint8Array(3)])) {
    const n: number = r.frame;
  }
}
""", "TS2322"),
    ("pixels written", """
import { Detector } from 'glintbox';
export async function f() {
  const [face] = await new Detector('m.onnx', 1, 1).detect(new Uint8Array(3));
  face.pixels = [1, 2, 3, 4];
}
""", "TS2540"),
    ("pixels of a parsed line, which knows no frame size", """
import { parseResultLine } from 'glintbox';
parseResultLine('{"frame":0,"faces":[]}', 0)[0].pixels;
""", "TS2339"),
    ("a kind the protocol does not have", """
import { ProtocolError } from 'glintbox';
new ProtocolError('too long', 'x', 'y');
""", "TS2345"),
    ("close() not a promise", """
import { Detector } from 'glintbox';
const done: void = new Detector('m.onnx', 1, 1).close();
""", "TS2322"),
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
        for name, source, refusal in TYPESCRIPT:
            with self.subTest(name):
                with open(os.path.join(CONSUMER, "consumer.ts"), "w") as f:
                    f.write(source)
                run = subprocess.run(["tsc", "-p", "tsconfig.json"], cwd=CONSUMER,
                                     capture_output=True, text=True, timeout=HANG_GUARD)
                if refusal is None:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                else:
                    self.assertNotEqual(run.returncode, 0, "tsc accepted it")
                    self.assertRegex(run.stdout,
                                     r"^consumer\.ts\(\d+,\d+\): error " + refusal + ":")


if __name__ == "__main__":
    unittest.main()

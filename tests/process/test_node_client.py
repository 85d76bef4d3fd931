"""The Node.js client (examples/node_client.mjs), end to end against the real
binary and the real default model, under the `node` on PATH (Debian's nodejs,
18 or later): its results equal glintbox's own lines, a phone video stored
sideways comes upright at its displayed size, and every way glintbox can fail
under it -- a bad model, a wrong path, an exit while frames are still being
written -- ends in one line carrying the cause, with no hang and no stray
ffmpeg left behind.
"""
import json
import shutil
import subprocess
import unittest

import harness
import media
from clients import MODEL, VIDEO, HANG_GUARD, ResultsMatch, reference, upright_reference

CLIENT = harness.repo_path("examples", "node_client.mjs")
KILLED = harness.repo_path("tests", "process", "node_glintbox_killed.mjs")
BIN = harness.binary()
NODE = shutil.which("node")


def run_node(args, **kwargs):
    if NODE is None:
        raise AssertionError("node is not on PATH (bash scripts/install-deps.sh installs nodejs)")
    return subprocess.run([NODE] + args, capture_output=True, text=True, timeout=HANG_GUARD,
                          **kwargs)


def run_client(args):
    return run_node([CLIENT, "--glintbox", BIN] + args)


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
        cases = [
            ("bad model", [BIN, "/nonexistent/yunet.onnx"],
             r"glintbox exited with status 2: glintbox: loading the model failed: "
             r".*/nonexistent/yunet\.onnx.*"),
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
                run = run_node([CLIENT, "--glintbox", glintbox, "--model", model, VIDEO])
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertRegex(run.stderr, "^node_client: " + line + "\n$")

    def test_glintbox_killed_while_frames_are_written(self):
        run = run_node([KILLED, CLIENT, BIN, MODEL])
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


if __name__ == "__main__":
    unittest.main()

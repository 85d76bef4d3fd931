"""The client examples and the demos, end to end against the real binary
and the real default model: each client's results must equal glintbox's own
lines for the same frames, a phone video stored sideways must come upright at
its displayed size, and every failure (of glintbox, of the media, of the
shared folder) must come back as one readable line carrying its cause.
The C++ and Node.js clients have their own files, test_cpp_client.py and
test_node_client.py.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import harness
import media
from clients import (HANG_GUARD, MEDIA, MODEL, VIDEO, ResultsMatch, reference,
                     upright_reference)

EXAMPLES = harness.repo_path("examples")
BIN = harness.binary()
WORK = harness.work_dir()
PYTHON = sys.executable
# A file that exists but is no model: glintbox starts and fails.
NOT_A_MODEL = os.path.join(WORK, "not_yunet.onnx")
with open(NOT_A_MODEL, "w") as f:
    f.write("not a model\n")


class PythonClientTest(unittest.TestCase, ResultsMatch):
    def run_client(self, args):
        return subprocess.run([PYTHON, os.path.join(EXAMPLES, "python_client.py"),
                               "--glintbox", BIN] + args,
                              capture_output=True, text=True, timeout=HANG_GUARD)

    def test_real_media_give_glintbox_results(self):
        for name, path in MEDIA:
            with self.subTest(name):
                want = reference(path)[3]
                run = self.run_client(["--model", MODEL, path])
                self.assertEqual(run.returncode, 0, run.stderr)
                got = [json.loads(line) for line in run.stdout.splitlines()]
                self.assert_same_results(got, want)

    def test_every_stored_frame_comes_once(self):
        run = self.run_client(["--model", MODEL, media.variable_rate_clip()])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(run.stdout.splitlines()), 12)

    def test_phone_clips_come_upright_at_their_displayed_size(self):
        want = upright_reference()
        for degrees in (90, 270):
            with self.subTest(rotate=degrees):
                clip = media.phone_clip(degrees)
                self.assertEqual(media.stored_size(clip), (272, 480), "stored sideways")
                run = self.run_client(["--model", MODEL, clip])
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assert_upright([json.loads(line) for line in run.stdout.splitlines()],
                                    want)


def run_video_demo(media, out):
    """video_demo.py on media, drawing PNG frames into the folder out."""
    run = subprocess.run([PYTHON, os.path.join(EXAMPLES, "video_demo.py"), media, "--glintbox",
                          BIN, "--model", MODEL, "--out", os.path.join(out, "f.png")],
                         capture_output=True, text=True, timeout=HANG_GUARD)
    if run.returncode != 0:
        raise AssertionError(f"video_demo.py failed: {run.stderr}")
    return run


class VideoDemoTest(unittest.TestCase):
    def test_boxes_are_drawn_where_glintbox_found_faces(self):
        width, height, data, want = reference(VIDEO)
        frame_bytes = width * height * 3
        with tempfile.TemporaryDirectory(dir=WORK) as out:
            run = run_video_demo(VIDEO, out)
            self.assertIn("video_demo: frame {0} of about {0},".format(len(want)), run.stderr)
            self.assertTrue(run.stdout.startswith("{} frames, {} with a face,".format(
                len(want), sum(bool(r["faces"]) for r in want))), run.stdout)
            pngs = sorted(os.listdir(out))
            self.assertEqual(pngs, ["f_{:04d}.png".format(k) for k in range(len(want))])
            for k in (0, len(want) // 2, len(want) - 1):
                self.assertTrue(want[k]["faces"], "frame {} has a face".format(k))
                drawn = media.decode_raw(os.path.join(out, pngs[k]))
                original = data[k * frame_bytes:(k + 1) * frame_bytes]
                self.assertEqual(len(drawn), frame_bytes)
                best = want[k]["faces"][0]
                # Mid-point of the best box's top edge: green after, not before.
                x = int(round((best["x"] + best["w"] / 2) * width))
                y = int(round(best["y"] * height)) + 1
                at = (y * width + x) * 3
                b, g, r = drawn[at:at + 3]
                self.assertTrue(g > 200 and b < 60 and r < 60, (k, b, g, r))
                self.assertNotEqual(original[at:at + 3], drawn[at:at + 3])
                # Far from any box the picture is unchanged (PNG is lossless).
                corner = ((height - 2) * width + 1) * 3
                self.assertEqual(original[corner:corner + 3], drawn[corner:corner + 3])

    def test_phone_clip_is_drawn_upright(self):
        # Frames taken at the stored 272x480 would come out sideways and striped.
        width, height, data, want = reference(VIDEO)
        frame_bytes = width * height * 3
        clip = media.phone_clip(90)
        with tempfile.TemporaryDirectory(dir=WORK) as out:
            run = run_video_demo(clip, out)
            self.assertTrue(run.stdout.startswith("{0} frames, {0} with a face,".format(
                sum(bool(r["faces"]) for r in want))), run.stdout)
            pngs = sorted(os.listdir(out))
            self.assertEqual(len(pngs), len(want))
            for k in (0, len(want) - 1):
                drawn = media.decode_raw(os.path.join(out, pngs[k]))
                self.assertEqual(len(drawn), frame_bytes)
                original = data[k * frame_bytes:(k + 1) * frame_bytes]
                # Mean difference per byte: about 5 (H.264 and the box lines).
                difference = sum(abs(a - b) for a, b in zip(drawn, original)) / frame_bytes
                self.assertLess(difference, 12, "frame {}".format(k))


class PhotoDemoTest(unittest.TestCase):
    def test_a_phone_photo_is_shown_upright_with_its_boxes(self):
        # Stored sideways with EXIF orientation 6 ("turn 90 degrees clockwise to
        # show"), as phones store portrait photos: the demo must find the same
        # face as in the upright original and draw it on the upright photo.
        from PIL import Image
        original = harness.shared_path("images", media.PHOTO)
        phone = os.path.join(WORK, "phone_orientation_6.jpg")
        exif = Image.Exif()
        exif[0x0112] = 6
        with Image.open(original) as image:
            upright_size = image.size
            image.transpose(Image.Transpose.ROTATE_90).save(phone, quality=95, exif=exif)
        lines = {}
        for name, path in (("original", original), ("phone", phone)):
            out = os.path.join(WORK, name + "_faces.png")
            run = subprocess.run([*PHOTO_DEMO[:-1], out, path], capture_output=True, text=True,
                                 timeout=HANG_GUARD)
            self.assertEqual(run.returncode, 0, run.stderr)
            lines[name] = harness.parse_lines(run.stdout)[0]["faces"]
            with Image.open(out) as drawn:
                self.assertEqual(drawn.size, upright_size)
        self.assertTrue(lines["original"])
        self.assertEqual(len(lines["phone"]), len(lines["original"]))
        for a, b in zip(lines["original"], lines["phone"]):
            self.assertGreater(harness.iou(harness.face_box(a), harness.face_box(b)), 0.9)


MISSING_SHARED = "/nonexistent/shared"
SHARED_MISSING_LINE = (r"{} is missing: the shared folder was looked for at /nonexistent/shared "
                       r"\(GLINTBOX_SHARED_DIR\); point to it with "
                       r"GLINTBOX_SHARED_DIR=/path/to/shared, or pass {}")
FAILURE_OUT = os.path.join(WORK, "failures")  # nothing useful is written there
PYTHON_CLIENT = [PYTHON, os.path.join(EXAMPLES, "python_client.py"), "--glintbox", BIN]
VIDEO_DEMO = [PYTHON, os.path.join(EXAMPLES, "video_demo.py"), "--glintbox", BIN,
              "--out", os.path.join(FAILURE_OUT, "video.mp4")]
PHOTO_DEMO = [PYTHON, harness.repo_path("examples", "photo_demo.py"), "--glintbox", BIN,
              "--out", os.path.join(FAILURE_OUT, "faces.png")]
LOAD_FAILED = r"glintbox: loading the model failed: .*yunet\.onnx.*"
# (name, command, GLINTBOX_SHARED_DIR or None, status, the one line on stderr).
# The bad model runs on the whole video: the decoder is stopped with 13.7 MB
# of frames still to come, and its own complaint must not show.
ONE_LINE_FAILURES = [
    ("python client, glintbox fails", PYTHON_CLIENT + ["--model", NOT_A_MODEL, VIDEO],
     None, 1, "python_client: glintbox exited with status 2: " + LOAD_FAILED),
    ("python client, no such model", PYTHON_CLIENT + ["--model", "/nonexistent/yunet.onnx", VIDEO],
     None, 1, r"python_client: glintbox model file not found: /nonexistent/yunet\.onnx"),
    ("python client, no such media", PYTHON_CLIENT + ["--model", MODEL, "/nonexistent/clip.mp4"],
     None, 1, r"python_client: cannot decode /nonexistent/clip\.mp4: No such file or directory"),
    ("python client, no such glintbox",
     [PYTHON, os.path.join(EXAMPLES, "python_client.py"), "--glintbox", "/nonexistent/glintbox",
      "--model", MODEL, VIDEO],
     None, 1, r"python_client: glintbox program \(program=\) not found there: "
              r"/nonexistent/glintbox"),
    ("python client, no shared folder", PYTHON_CLIENT + [VIDEO], MISSING_SHARED, 1,
     "python_client: " + SHARED_MISSING_LINE.format(
         r"models/face_detection_yunet_2026may\.onnx", "--model")),
    ("video demo, glintbox fails", VIDEO_DEMO + ["--model", NOT_A_MODEL, VIDEO],
     None, 1, "video_demo: glintbox exited with status 2: " + LOAD_FAILED),
    ("video demo, no such model", VIDEO_DEMO + ["--model", "/nonexistent/yunet.onnx", VIDEO],
     None, 1, r"video_demo: glintbox model file not found: /nonexistent/yunet\.onnx"),
    ("video demo, no such video", VIDEO_DEMO + ["--model", MODEL, "/nonexistent/clip.mp4"],
     None, 1, r"video_demo: cannot decode /nonexistent/clip\.mp4: No such file or directory"),
    ("video demo, no shared folder", VIDEO_DEMO, MISSING_SHARED, 1,
     "video_demo: " + SHARED_MISSING_LINE.format(r"video/face_480x272\.gif", "a VIDEO")),
    ("photo demo, glintbox fails", PHOTO_DEMO + ["--model", NOT_A_MODEL],
     None, 2, LOAD_FAILED),
    ("photo demo, no such model", PHOTO_DEMO + ["--model", "/nonexistent/yunet.onnx"],
     None, 1, r"photo_demo: glintbox model file not found: /nonexistent/yunet\.onnx"),
    ("photo demo, no shared folder", PHOTO_DEMO, MISSING_SHARED, 1,
     "photo_demo: " + SHARED_MISSING_LINE.format(r"images/messi5\.jpg", "an IMAGE")),
    # Says so before building anything.
    ("demo script, no shared folder", ["bash", harness.repo_path("scripts", "demo.sh")],
     MISSING_SHARED, 1,
     r"the shared folder was looked for at /nonexistent/shared and has no "
     r"models/face_detection_yunet_2026may\.onnx; point to it with "
     r"GLINTBOX_SHARED_DIR=/path/to/shared "
     r"\(by hand: cmake -DGLINTBOX_SHARED_DIR=/path/to/shared\)"),
]


class OneLineFailureTest(unittest.TestCase):
    def test_each_failure_is_one_line(self):
        for name, command, shared, status, line in ONE_LINE_FAILURES:
            with self.subTest(name):
                env = dict(os.environ)
                if shared is not None:
                    env["GLINTBOX_SHARED_DIR"] = shared
                run = subprocess.run(command, capture_output=True, text=True, env=env,
                                     timeout=HANG_GUARD)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertRegex(run.stderr, "^" + line + "\n$")

    def test_shared_folder_check_passes_on_the_real_folder(self):
        run = subprocess.run(["bash", harness.repo_path("scripts", "check-shared.sh"),
                              harness.shared_path()],
                             capture_output=True, text=True, timeout=HANG_GUARD)
        self.assertEqual((run.returncode, run.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()

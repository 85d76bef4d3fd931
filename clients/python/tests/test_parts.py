"""Quick tests of the Python package's parts that need no glintbox: what a
frame becomes or why it is refused, the box in pixels, the error messages,
the printed line, ffmpeg's input arguments, and the wheel's platform tag and commands.
Run by ctest (label unit) with clients/python on PYTHONPATH."""
import array
import json
import os
import signal
import sys
import tempfile
import unittest

import glintbox
from glintbox import media
from glintbox.__main__ import result_line
from glintbox._frames import frame_buffer

sys.path.insert(0, os.path.join(os.path.dirname(glintbox.__file__), os.pardir))
import build_wheel  # noqa: E402  (clients/python/build_wheel.py)

try:
    import numpy
except ImportError:  # Debian's python3-numpy (scripts/install-deps.sh)
    numpy = None

W, H = 4, 2
SIZE = W * H * 3
DATA = bytes(range(SIZE))


class FrameBufferTest(unittest.TestCase):
    def test_bytes_like(self):
        # (frame, the bytes it must become, or the error it must raise)
        doubled = bytes(b for b in DATA for _ in range(2))
        rows = [
            ("bytes", DATA, DATA),
            ("bytearray", bytearray(DATA), DATA),
            ("memoryview", memoryview(DATA), DATA),
            ("array of unsigned bytes", array.array("B", DATA), DATA),
            ("array of signed bytes", array.array("b", bytes(SIZE)), bytes(SIZE)),
            ("every second byte: copied", memoryview(doubled)[::2], DATA),
            ("a 2-D view", memoryview(DATA).cast("B", (H, W * 3)), DATA),
            ("one byte short", DATA[:-1],
             ValueError("expected 24 bytes (4x2x3), got 23 bytes")),
            ("one frame too many", DATA * 2, ValueError("expected 24 bytes (4x2x3), got 48 bytes")),
            ("empty", b"", ValueError("expected 24 bytes (4x2x3), got 0 bytes")),
            ("float items", array.array("f", bytes(SIZE)),
             ValueError("expected 24 bytes (4x2x3), got a buffer of 6 items of format 'f'")),
            ("text", "x" * SIZE, TypeError("expected a frame as a bytes-like object or a NumPy "
                                           "array, got str")),
            ("a list of numbers", list(DATA), TypeError("expected a frame as a bytes-like object "
                                                        "or a NumPy array, got list")),
        ]
        self.check(rows)

    @unittest.skipUnless(numpy, "needs NumPy (python3-numpy)")
    def test_numpy_arrays(self):
        image = numpy.frombuffer(DATA, numpy.uint8).reshape(H, W, 3)
        wide = numpy.zeros((H, W + 2, 3), numpy.uint8)
        wide[:, :W] = image

        def refused(got):
            return ValueError("expected a uint8 array of shape (2, 4, 3), got " + got)
        rows = [
            ("C-contiguous", image, DATA),
            ("a channel-reversed view: copied", image[..., ::-1].copy()[..., ::-1], DATA),
            ("a crop: copied", wide[:, :W], DATA),
            ("Fortran order: copied", numpy.asfortranarray(image), DATA),
            ("float32", image.astype(numpy.float32),
             refused("a float32 array of shape (2, 4, 3)")),
            ("int8", image.astype(numpy.int8), refused("a int8 array of shape (2, 4, 3)")),
            ("grayscale", image[..., 0], refused("a uint8 array of shape (2, 4)")),
            ("four channels", numpy.zeros((H, W, 4), numpy.uint8),
             refused("a uint8 array of shape (2, 4, 4)")),
            ("width and height swapped", numpy.zeros((W, H, 3), numpy.uint8),
             refused("a uint8 array of shape (4, 2, 3)")),
            ("flat bytes of the right length", numpy.frombuffer(DATA, numpy.uint8),
             refused("a uint8 array of shape (24,)")),
            ("a batch of one", image[None], refused("a uint8 array of shape (1, 2, 4, 3)")),
        ]
        self.check(rows)

    def check(self, rows):
        for name, frame, want in rows:
            with self.subTest(name):
                if isinstance(want, Exception):
                    with self.assertRaises(type(want)) as caught:
                        frame_buffer(frame, W, H)
                    self.assertEqual(str(caught.exception), str(want))
                else:
                    view = frame_buffer(frame, W, H)
                    self.assertEqual((view.format, view.ndim, view.c_contiguous), ("B", 1, True))
                    self.assertEqual(view.tobytes(), want)


class FaceTest(unittest.TestCase):
    def test_pixels(self):
        # (x, y, w, h, frame size, (left, top, width, height)): each rounded
        # from the fraction times the frame's side, not clamped.
        rows = [
            (0.4122, 0.2722, 0.0564, 0.1170, (548, 342), (226, 93, 31, 40)),
            (0.0, 0.0, 1.0, 1.0, (640, 480), (0, 0, 640, 480)),
            (-0.0125, 0.9, 0.25, 0.2, (640, 480), (-8, 432, 160, 96)),
        ]
        for x, y, w, h, (width, height), pixels in rows:
            with self.subTest(x=x, size=(width, height)):
                face = glintbox.Face(x, y, w, h, 0.9, width, height)
                self.assertEqual(face.pixels, pixels)
        self.assertEqual(repr(glintbox.Face(0.5, 0.25, 0.125, 0.0625, 0.75, 8, 8)),
                         "Face(x=0.5, y=0.25, w=0.125, h=0.0625, score=0.75)")


class MessagesTest(unittest.TestCase):
    def test_glintbox_error(self):
        rows = [
            (2, "glintbox: loading the model failed: x",
             "glintbox exited with status 2: glintbox: loading the model failed: x"),
            (1, "", "glintbox exited with status 1"),
            (-signal.SIGKILL, "", "glintbox was killed by SIGKILL"),
            (-signal.SIGSEGV, "", "glintbox was killed by SIGSEGV"),
            (-200, "", "glintbox was killed by signal 200"),
            (0, "", "glintbox exited with status 0 before the Detector was closed"),
        ]
        for status, line, message in rows:
            with self.subTest(status=status):
                error = glintbox.GlintboxError(status, line)
                self.assertEqual((error.status, error.line, str(error)), (status, line, message))

    def test_printed_line_is_glintbox_line(self):
        # python3 -m glintbox prints each result as glintbox writes it.
        for line in ('{"frame":0,"faces":[]}',
                     '{"frame":12,"faces":[{"x":0.4122,"y":0.2722,"w":0.0564,"h":0.1170,'
                     '"score":0.9149},{"x":-0.0125,"y":1.0000,"w":0.0000,"h":1.2500,'
                     '"score":0.6000}]}'):
            with self.subTest(line=line):
                parsed = json.loads(line)
                faces = [glintbox.Face(f["x"], f["y"], f["w"], f["h"], f["score"], 1, 1)
                         for f in parsed["faces"]]
                self.assertEqual(result_line(glintbox.Result(parsed["frame"], faces, None)), line)


class MediaTest(unittest.TestCase):
    def test_ffmpeg_input(self):
        # A name is a file, whatever ffmpeg would make of it; a device or a
        # protocol goes with its format as it is.
        rows = [
            (("clip.mp4", None), ["-i", "file:clip.mp4"]),
            (("concat:a.gif|b.gif", None), ["-i", "file:concat:a.gif|b.gif"]),
            (("-x.mp4", None), ["-i", "file:-x.mp4"]),
            (("/dev/video0", "v4l2"), ["-f", "v4l2", "-i", "/dev/video0"]),
        ]
        for (path, input_format), args in rows:
            with self.subTest(path=path):
                self.assertEqual(media._input(path, input_format), args)

    def test_ffmpeg_complaint(self):
        rows = [
            (("a.mp4", None, b"file:a.mp4: No such file or directory\n"),
             "No such file or directory"),
            (("a.mp4", None, b"[mov] moov atom not found\nfile:a.mp4: Invalid data found when "
                             b"processing input\n"), "Invalid data found when processing input"),
            (("/dev/video9", "v4l2", b"/dev/video9: No such device\n"), "No such device"),
            (("a.mp4", None, b"Conversion failed!\n"), "Conversion failed!"),
            (("a.mp4", None, b""), "ffmpeg failed without a message"),
        ]
        for (path, input_format, stderr), line in rows:
            with self.subTest(stderr=stderr):
                self.assertEqual(media._last_line(path, stderr, input_format), line)


class WheelTagTest(unittest.TestCase):
    def test_platform_tag(self):
        # The table's tag; on Linux the highest GLIBC_ version any bundled
        # binary asks for, compared as numbers (2.10 after 2.9).
        x64, arm64, win = (build_wheel.platform_entry(name)
                           for name in ("linux-x64", "linux-arm64", "win32-x64"))
        rows = [
            ((x64, "x86_64", ["2.2.5", "2.34", "2.27", "2.3.4"]), "manylinux_2_34_x86_64"),
            ((arm64, "aarch64", ["2.17", "2.34", "2.28"]), "manylinux_2_34_aarch64"),
            ((x64, "x86_64", ["2.9", "2.10"]), "manylinux_2_10_x86_64"),
            ((win, "x86_64", []), "win_amd64"),
            ((x64, "x86_64", []), ValueError),     # not a glibc program
            ((x64, "aarch64", ["2.17"]), ValueError),  # built for another processor
            ((win, "aarch64", []), ValueError),
        ]
        for args, want in rows:
            with self.subTest(platform=args[0]["name"], processor=args[1], versions=args[2]):
                if want is ValueError:
                    with self.assertRaises(ValueError):
                        build_wheel.platform_tag(*args)
                else:
                    self.assertEqual(build_wheel.platform_tag(*args), want)


class WheelSourcesTest(unittest.TestCase):
    def test_the_scanner_command_only_where_it_ships(self):
        for name in ("linux-x64", "linux-arm64", "win32-x64"):
            platform = build_wheel.platform_entry(name)
            with self.subTest(name), tempfile.TemporaryDirectory() as stage:
                build_wheel.stage_sources(stage, platform)
                with open(os.path.join(stage, "pyproject.toml")) as f:
                    pyproject = f.read()
                scripts = pyproject.split("[project.scripts]\n", 1)[1].split("\n\n", 1)[0]
                want = ['glintbox = "glintbox._launcher:main"']
                if platform["scanner"]:
                    want.append('glintbox-scan = "glintbox.scan:main"')
                self.assertEqual(scripts.splitlines(), want)
                # The package and its extra stay: only the command goes.
                self.assertIn('\nscan = ["Pillow>=9.1"]', pyproject)
                self.assertTrue(os.path.isfile(os.path.join(stage, "glintbox", "scan",
                                                            "__init__.py")))


if __name__ == "__main__":
    unittest.main()

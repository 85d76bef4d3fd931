"""Quick tests of glintbox-scan's parts that need neither glintbox nor a photo
(tests/process/test_scan.py runs the whole command): which names are photos,
walking a folder, the shares, the output file's lines read back and its
partial last line, what a dead decoder's photo is told, the thresholds read
as glintbox reads them (compared with the C library's own strtof), the
progress line's estimate, and the size and box arithmetic of decoding."""
import ctypes
import io
import math
import random
import struct
import subprocess
import sys
import json
import os
import re
import shutil
import signal
import tempfile
import unittest
from fractions import Fraction

import glintbox
from glintbox.scan import (geometry, options, output, photo_errors, progress, run,
                           sizes, thresholds, walk, worker)


PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(glintbox.__file__)))


def face(x, y, w, h, score=0.9):
    return glintbox.Face(x, y, w, h, score, 640, 640)


class WalkTest(unittest.TestCase):
    def test_photo_names(self):
        rows = [("IMG_0001.JPG", True), ("a.jpeg", True), ("scan.TIFF", True), ("x.jfif", True),
                ("anim.gif", True), ("notes.txt", False), ("photo", False),
                ("a.jpg.txt", False), (".jpg", False), ("archive.jpg.gz", False)]
        for name, taken in rows:
            with self.subTest(name):
                self.assertEqual(walk.is_photo_name(name), taken)

    def test_shares_follow_the_documented_rule_and_split_the_library(self):
        # --help gives the rule users split their jobs by; it must be the code's.
        rule = re.search(r"gives K as\s+(int\.from_bytes\(sha1\(path\)\.digest\(\), \"big\"\) % N)",
                         " ".join(options.sections_text().split())).group(1)
        from hashlib import sha1  # noqa: F401  (the rule's own name for it)
        keys = [b"IMG_%04d.jpg" % k for k in range(200)] + [b"sub/\xff\xfe.jpg", b"a/b/c.png"]
        for count in (1, 2, 7):
            with self.subTest(count=count):
                shares = [walk.shard_of(key, count) for key in keys]
                self.assertEqual(shares, [eval(rule, {"sha1": sha1, "path": key, "N": count})
                                          for key in keys])
                self.assertEqual(set(shares), set(range(count)))

    def test_walk_order_links_and_paths_that_cannot_be_looked_into(self):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        for rel in ("b.jpg", "B.jpg", "a/x.png", "a/notes.txt", "folder.jpg/inside.jpg"):
            os.makedirs(os.path.join(top, os.path.dirname(rel)), exist_ok=True)
            open(os.path.join(top, rel), "w").close()
        os.symlink("..", os.path.join(top, "a", "up"))             # a loop: entered once
        os.symlink("a", os.path.join(top, "again"))                 # the same folder twice
        os.symlink("/nonexistent", os.path.join(top, "gone"))       # a link to nothing
        os.symlink("/nonexistent", os.path.join(top, "gone.jpg"))   # ... with a photo's name
        found = walk.find_photos([top])
        self.assertEqual([(key, why) for _, key, why in found], [
            (b"B.jpg", None), (b"a/x.png", None), (b"b.jpg", None), (b"folder.jpg", None),
            (b"gone", "cannot follow the link: No such file or directory"),
            (b"gone.jpg", None)])
        self.assertEqual([path for path, _, _ in found][0], os.path.join(top, "B.jpg"))
        with self.assertRaisesRegex(glintbox.scan.Refused, "^cannot scan /nonexistent: No such"):
            walk.find_photos(["/nonexistent"])


LINE = {"path": "a.jpg", "bytes": 10, "mtime_ns": 5, "width": 4, "height": 3, "faces": []}
ERROR = {"path": "b.jpg", "bytes": 11, "mtime_ns": 6, "error": "not a photo"}


def line(record):
    return json.dumps(record).encode() + b"\n"


class OutputTest(unittest.TestCase):
    def test_scan_records(self):
        rows = [
            (line(LINE), LINE), (line(ERROR), ERROR),
            (line(dict(ERROR, bytes=None, mtime_ns=None)), dict(ERROR, bytes=None, mtime_ns=None)),
            (line(dict(LINE, bytes=True)), None),            # a bool is not a size
            (line(dict(LINE, bytes=1.5)), None),
            (line({k: v for k, v in LINE.items() if k != "mtime_ns"}), None),
            (line(dict(LINE, path=7)), None),
            (line({"path": "a.jpg", "bytes": 1, "mtime_ns": 2}), None),  # neither faces nor error
            (b"[1, 2]\n", None), (b"not json\n", None),
            (b"[" * 100000 + b"]" * 100000 + b"\n", None),   # nested too deep for json
        ]
        for raw, record in rows:
            with self.subTest(raw=raw[:40]):
                self.assertEqual(output.scan_record(raw), record)

    def test_partial_last_lines(self):
        # A fragment the scan may have left starts like its lines and is not one.
        rows = [(b'{"path":"holiday/IMG_00', True), (b'{"pa', True), (b"", True),
                (line(LINE)[:-1], False), (b"a note of someone's", False),
                (b'{"other":"format"', False)]
        for fragment, ours in rows:
            with self.subTest(fragment):
                self.assertEqual(output.is_scan_fragment(fragment), ours)

    def test_reading_an_output_file_back(self):
        long_line = b'{"path":"' + b"x" * output.LONGEST_LINE + b'"}\n'
        changed = dict(LINE, mtime_ns=99)
        normal = dict(LINE, effort="normal")
        # A line of a photo with 20,000 faces: over a mebibyte, and still the scan's.
        crowd = dict(LINE, path="crowd.jpg", effort="thorough",
                     faces=[{"x": 0.1, "y": 0.2, "w": 0.01, "h": 0.01, "score": 0.9}] * 20000)
        self.assertGreater(len(line(crowd)), 1 << 20)
        # (file, {keys done: effort}, scan lines, offset of the partial last line, its head)
        rows = [
            (b"", {}, 0, None, b""),
            (line(LINE) + line(ERROR), {("a.jpg", 10, 5): "fast"}, 2, None, b""),
            (line(LINE) + line(changed), {("a.jpg", 10, 5): "fast", ("a.jpg", 10, 99): "fast"},
             2, None, b""),
            (line(LINE) + line(normal), {("a.jpg", 10, 5): "normal"}, 2, None, b""),  # the later
            (line(crowd), {("crowd.jpg", 10, 5): "thorough"}, 1, None, b""),
            (line(LINE) + b"damaged\n" + long_line + line(ERROR), {("a.jpg", 10, 5): "fast"}, 2,
             None, b""),
            (line(LINE) + b'{"path":"c.j', {("a.jpg", 10, 5): "fast"}, 1, len(line(LINE)),
             b'{"path":"c.j'),
            (b"someone else's text", {}, 0, 0, b"someone else's text"),
        ]
        for data, done, lines, partial, head in rows:
            with self.subTest(data=data[:60]):
                self.assertEqual(output.read_output(io.BytesIO(data)),
                                 (done, lines, partial, head))

    def test_undecodable_file_names_round_trip(self):
        name = b"holiday/\xff\xfe caf\xc3\xa9.jpg"
        raw = output.line_bytes(dict(ERROR, path=os.fsdecode(name)))
        raw.decode("utf-8")  # valid UTF-8, whatever the name
        self.assertEqual(os.fsencode(json.loads(raw)["path"]), name)
        self.assertEqual(output.scan_record(raw)["path"], os.fsdecode(name))


_libc = ctypes.CDLL(None)
_libc.strtof.restype = ctypes.c_float
_libc.strtof.argtypes = (ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p))


def c_strtof(text):
    """What glintbox reads: the C library's strtof, None unless it takes the whole text."""
    data = text.encode()
    buffer = ctypes.create_string_buffer(data)
    end = ctypes.c_void_p()
    value = _libc.strtof(buffer, ctypes.byref(end))
    if not data or (end.value or 0) - ctypes.addressof(buffer) != len(data):
        return None
    return value


def float32_neighbours(value):
    """value as a float32 and the float32 just above it."""
    bits = struct.unpack("<I", struct.pack("<f", value))[0]
    return tuple(struct.unpack("<f", struct.pack("<I", b))[0] for b in (bits, bits + 1))


def exact_decimal(fraction):
    """A dyadic fraction as its exact decimal text."""
    twos = 0
    denominator = fraction.denominator
    while denominator % 2 == 0:
        denominator //= 2
        twos += 1
    digits = str(fraction.numerator * 5 ** twos).rjust(twos + 1, "0")
    return digits[:len(digits) - twos] + "." + digits[len(digits) - twos:]


class ThresholdsTest(unittest.TestCase):
    def assertSameFloat(self, got, want, text):
        if want is None or got is None:
            self.assertIs(got, want, text)
        elif math.isnan(want):
            self.assertTrue(math.isnan(got), text)
        else:
            self.assertEqual((got, math.copysign(1, got)), (want, math.copysign(1, want)), text)

    def test_thresholds_as_glintbox_reads_them(self):
        # (text, the 32-bit value strtof reads, or None when not the whole text)
        rows = [("0.5", 0.5), (" 0.25", 0.25), ("0x1.8p-1", 0.75), ("0x1p-1", 0.5), (".5", 0.5),
                ("5e-1", 0.5), ("+7e-1", 0.699999988079071), ("\t\n\v\f\r.5", 0.5),
                ("0.5 ", None), ("0,5", None), ("", None), ("half", None), ("0x", None),
                ("1e", None), ("e5", None), (".", None), ("- 0.5", None), ("\u0665", None),
                ("0.99999999", 1.0), ("1e-50", 0.0), ("1e999999999999999999999", math.inf),
                ("nan", math.nan), ("NaN(x_1)", math.nan), ("nan(", None), ("inf", math.inf),
                ("-Infinity", -math.inf), ("infin", None), ("-0", -0.0),
                ("0x1.000001p-150", 0.0), ("0x1.0000001p-150", 2.0 ** -149)]
        for text, value in rows:
            with self.subTest(text=text):
                self.assertSameFloat(thresholds.read_float32(text), value, text)
                self.assertSameFloat(c_strtof(text), value, text)
                if value is not None and 0 < value < 1:
                    self.assertEqual(options.fraction(text), value)
                else:
                    with self.assertRaises(options.argparse.ArgumentTypeError):
                        options.fraction(text)

    def test_the_same_float32_as_the_c_library_where_rounding_is_hard(self):
        # Exact halfway points between neighbouring float32s (ties go to
        # even), numbers a hair above and below them, subnormals, long
        # texts, and random numbers in every notation.
        rnd = random.Random(7)
        texts = ["0." + "0" * 3000 + "1", "1" + "0" * 5000, "0x" + "f" * 3000 + "p-12000",
                 "3.4028235e38", "3.40282357e38", "1.4e-45", "7e-46", "7.1e-46"]
        for _ in range(1500):
            low, high = float32_neighbours(math.ldexp(rnd.random(), rnd.randint(-150, 1)))
            half = (Fraction(low) + Fraction(high)) / 2
            texts += [exact_decimal(half), exact_decimal(half) + "000001",
                      exact_decimal(half - Fraction(1, 10 ** 200)),
                      float.hex(float(half)), repr(rnd.random()), "%.9e" % rnd.random(),
                      "%.17g" % (rnd.random() * 10.0 ** rnd.randint(-50, 45))]
        for text in texts:
            self.assertSameFloat(thresholds.read_float32(text), c_strtof(text), text[:60])

    def test_a_photo_size_glintbox_refuses(self):
        rows = [(1, "glintbox: the frame is larger than the model's fixed input", True),
                (2, "glintbox: out of memory", True),
                (1, "glintbox: expected a number between 0 and 1 for: --score", False),
                (2, "glintbox: loading the model failed: x", False),
                (-9, "", False)]
        for status, text, refused in rows:
            with self.subTest(text=text):
                self.assertEqual(run.refuses_photo_size(glintbox.GlintboxError(status, text)),
                                 refused)

    def test_values_that_cannot_be_applied_are_refused(self):
        rows = [(options.memory_value, "99999999999999"), (options.memory_value, "63"),
                (options.memory_value, str(1 << 43)), (options.max_side_value, "4097"),
                (options.seconds_value, "inf"), (options.seconds_value, "0"),
                (options.shard_value, "2/2")]
        for parse, text in rows:
            with self.subTest(text=text), self.assertRaises(ValueError):
                parse(text)
        # The largest ceiling still fits setrlimit's signed 64-bit count of bytes.
        self.assertLessEqual(options.memory_value(str(options.MOST_DECODE_MEMORY_MIB)) << 20,
                             (1 << 63) - 1)


class PlatformTest(unittest.TestCase):
    def test_elsewhere_than_linux_the_scanner_says_so_in_one_line(self):
        # As on Windows: another platform, and none of Linux's own modules.
        code = ("import sys; sys.platform = 'win32'; sys.modules.update(fcntl=None, resource=None);"
                " import runpy; runpy.run_module('glintbox.scan', run_name='__main__')")
        run = subprocess.run([sys.executable, "-c", code, "--model", "m.onnx", "photos"],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PYTHONPATH=PACKAGE))
        self.assertEqual(run.returncode, 1)
        self.assertRegex(run.stderr, r"^glintbox-scan: the scanner runs on Linux only [^\n]*\n$")


class ProgressTest(unittest.TestCase):
    def test_the_time_left_waits_for_a_steady_rate(self):
        now = [100.0]
        shown = progress.Progress(100, enabled=False, now=lambda: now[0])
        # Start-up takes 3 s, then a photo every 0.5 s.
        times = [103.0 + 0.5 * k for k in range(100)]
        texts = []
        for t in times:
            now[0] = t
            shown.step()
            texts.append(shown.text(t))
        early = [t for t in texts[:progress.SETTLE_PHOTOS] if "left" in t and "estimating" not in t]
        self.assertEqual(early, [])
        self.assertIn("time left: estimating", texts[0])
        # Once settled: (100 - done) photos at 0.5 s, never the start-up's rate.
        for done in (10, 50, 99):
            self.assertIn("{}/100 photos".format(done), texts[done - 1])
            self.assertIn("{} left".format(progress.clock((100 - done) * 0.5)), texts[done - 1])
        self.assertTrue(texts[-1].endswith("0:00 left"))

    def test_clock(self):
        for seconds, shown in ((0, "0:00"), (59.6, "1:00"), (61, "1:01"), (3661, "1:01:01")):
            with self.subTest(seconds):
                self.assertEqual(progress.clock(seconds), shown)


class DecodingTest(unittest.TestCase):
    def test_what_a_dead_decoders_photo_is_told(self):
        mib = 1024
        rows = [
            (-signal.SIGKILL, b"MemoryError\n", "decoding needs more than 1024 MiB"),
            (1, b"libjpeg: Insufficient memory (case 4)\n", "decoding needs more than 1024 MiB"),
            (-signal.SIGSEGV, b"", "decoding crashed (SIGSEGV)"),
            (-signal.SIGABRT, b"free(): invalid pointer\n",
             "decoding crashed (SIGABRT): free(): invalid pointer"),
            (-signal.SIGKILL, b"", "the decoding process was killed by SIGKILL"),
            (3, b"", "the decoding process exited with status 3"),
        ]
        for status, printed, text in rows:
            with self.subTest(text=text):
                self.assertEqual(worker.death_text(status, printed, mib), text)

    def test_decoder_words(self):
        rows = [(b"", ""), (b"ZIPDecode: Decoding error at scanline 0.\n",
                            "ZIPDecode: Decoding error at scanline 0"),
                (b"a\na\n\nb.\n", "a; b"), (b"x" * 400, "x" * 297 + "...")]
        for printed, words in rows:
            with self.subTest(printed=printed[:30]):
                self.assertEqual(photo_errors.decoder_words(printed), words)

    def test_webp_declared_size(self):
        def riff(kind, data):
            return b"RIFF" + struct.pack("<I", 100) + b"WEBP" + kind + struct.pack("<I", 10) + data
        bits = (16383 - 1) | ((10900 - 1) << 14)
        rows = [
            (riff(b"VP8X", bytes(4) + (1999).to_bytes(3, "little") + (999).to_bytes(3, "little")),
             (2000, 1000)),
            (riff(b"VP8L", b"\x2f" + bits.to_bytes(4, "little")), (16383, 10900)),
            (riff(b"VP8 ", bytes(3) + b"\x9d\x01\x2a" + struct.pack("<HH", 640, 480)), (640, 480)),
            (riff(b"VP8 ", bytes(10)), None),  # no key frame mark
            (b"\x89PNG\r\n\x1a\n" + bytes(22), None),
        ]
        for head, size in rows:
            with self.subTest(head=head[12:16]):
                self.assertEqual(sizes.webp_declared_size(head), size)

    def test_fit_size(self):
        rows = [((4000, 3000, 640), (640, 480)), ((3000, 4000, 640), (480, 640)),
                ((500, 375, 640), (500, 375)), ((4000, 3000, 0), (4000, 3000)),
                ((10000, 1, 640), (640, 1)), ((641, 640, 640), (640, 639))]
        for args, size in rows:
            with self.subTest(args=args):
                self.assertEqual(geometry.fit_size(*args), size)

    def test_memory_decoding_needs(self):
        # The decoded image (4 bytes a pixel for 3 bands), its RGB copy when of
        # another mode, the frame (3 bytes a pixel) and the decoder's own.
        rows = [(("RGB", (1000, 750), (640, 480)), 1000 * 750 * 4 + 640 * 480 * 3),
                (("L", (100, 100), (100, 100)), 100 * 100 * (1 + 4) + 100 * 100 * 3),
                (("I;16", (10, 10), (10, 10), 7), 10 * 10 * (2 + 4) + 10 * 10 * 3 + 7)]
        for args, need in rows:
            with self.subTest(args=args):
                self.assertEqual(sizes.decode_bytes(*args), need)

    def test_boxes_back_on_the_photo(self):
        # A 320x240 photo at the top-left of a 640x640 canvas: fractions of the
        # canvas become fractions of the photo, times 2 across and 8/3 down.
        faces = geometry.faces_on_photo([face(0.25, 0.15, 0.125, 0.0375, 0.8125),
                                         face(-0.01, 0.3, 0.5, 0.1)], (640, 640), (320, 240))
        self.assertEqual(faces, [{"x": 0.5, "y": 0.4, "w": 0.25, "h": 0.1, "score": 0.8125},
                                 {"x": -0.02, "y": 0.8, "w": 1.0, "h": 0.2667, "score": 0.9}])


if __name__ == "__main__":
    unittest.main()

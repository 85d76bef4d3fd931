"""Quick tests of glintbox-scan's parts that need neither glintbox nor a photo
(tests/process/test_scan.py runs the whole command): which names are photos,
walking a folder, the shares, the output file's lines read back and its
partial last line, what a dead decoder's photo is told, the thresholds read
as glintbox reads them, and the size and box arithmetic of decoding."""
import io
import json
import os
import re
import signal
import struct
import tempfile
import unittest

import glintbox
from glintbox.scan import command, output, photos, pool, walk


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
                         command.EPILOG).group(1)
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
        # (file, keys done, scan lines, offset of the partial last line, its head)
        rows = [
            (b"", set(), 0, None, b""),
            (line(LINE) + line(ERROR), {("a.jpg", 10, 5)}, 2, None, b""),
            (line(LINE) + line(changed), {("a.jpg", 10, 5), ("a.jpg", 10, 99)}, 2, None, b""),
            (line(LINE) + b"damaged\n" + long_line + line(ERROR), {("a.jpg", 10, 5)}, 2, None,
             b""),
            (line(LINE) + b'{"path":"c.j', {("a.jpg", 10, 5)}, 1, len(line(LINE)),
             b'{"path":"c.j'),
            (b"someone else's text", set(), 0, 0, b"someone else's text"),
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


class CommandTest(unittest.TestCase):
    def test_thresholds_as_glintbox_reads_them(self):
        # (text, the 32-bit value strtof reads, or None when not the whole text)
        rows = [("0.5", 0.5), (" 0.25", 0.25), ("0x1.8p-1", 0.75), ("+7e-1", 0.699999988079071),
                ("0.5 ", None), ("0,5", None), ("", None), ("half", None),
                ("0.99999999", 1.0), ("1e-50", 0.0)]
        for text, value in rows:
            with self.subTest(text=text):
                self.assertEqual(command.strtof_whole(text), value)
                if value is not None and 0 < value < 1:
                    self.assertEqual(command.fraction(text), value)
                else:
                    with self.assertRaises(command.argparse.ArgumentTypeError):
                        command.fraction(text)

    def test_a_photo_size_glintbox_refuses(self):
        rows = [(1, "glintbox: the frame is larger than the model's fixed input", True),
                (2, "glintbox: out of memory", True),
                (1, "glintbox: expected a number between 0 and 1 for: --score", False),
                (2, "glintbox: loading the model failed: x", False),
                (-9, "", False)]
        for status, text, refused in rows:
            with self.subTest(text=text):
                self.assertEqual(command.refuses_photo_size(glintbox.GlintboxError(status, text)),
                                 refused)

    def test_clock(self):
        for seconds, shown in ((0, "0:00"), (59.6, "1:00"), (61, "1:01"), (3661, "1:01:01")):
            with self.subTest(seconds):
                self.assertEqual(command.clock(seconds), shown)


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
                self.assertEqual(pool.death_text(status, printed, mib), text)

    def test_decoder_words(self):
        rows = [(b"", ""), (b"ZIPDecode: Decoding error at scanline 0.\n",
                            "ZIPDecode: Decoding error at scanline 0"),
                (b"a\na\n\nb.\n", "a; b"), (b"x" * 400, "x" * 297 + "...")]
        for printed, words in rows:
            with self.subTest(printed=printed[:30]):
                self.assertEqual(photos.decoder_words(printed), words)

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
                self.assertEqual(photos.webp_declared_size(head), size)

    def test_fit_size(self):
        rows = [((4000, 3000, 640), (640, 480)), ((3000, 4000, 640), (480, 640)),
                ((500, 375, 640), (500, 375)), ((4000, 3000, 0), (4000, 3000)),
                ((10000, 1, 640), (640, 1)), ((641, 640, 640), (640, 639))]
        for args, size in rows:
            with self.subTest(args=args):
                self.assertEqual(photos.fit_size(*args), size)

    def test_memory_decoding_needs(self):
        # The decoded image (4 bytes a pixel for 3 bands), its RGB copy when of
        # another mode, the frame (3 bytes a pixel) and the decoder's own.
        rows = [(("RGB", (1000, 750), (640, 480)), 1000 * 750 * 4 + 640 * 480 * 3),
                (("L", (100, 100), (100, 100)), 100 * 100 * (1 + 4) + 100 * 100 * 3),
                (("I;16", (10, 10), (10, 10), 7), 10 * 10 * (2 + 4) + 10 * 10 * 3 + 7)]
        for args, need in rows:
            with self.subTest(args=args):
                self.assertEqual(photos.decode_bytes(*args), need)

    def test_boxes_back_on_the_photo(self):
        # A 320x240 photo at the top-left of a 640x640 canvas: fractions of the
        # canvas become fractions of the photo, times 2 across and 8/3 down.
        faces = photos.faces_on_photo([face(0.25, 0.15, 0.125, 0.0375, 0.8125),
                                       face(-0.01, 0.3, 0.5, 0.1)], (640, 640), (320, 240))
        self.assertEqual(faces, [{"x": 0.5, "y": 0.4, "w": 0.25, "h": 0.1, "score": 0.8125},
                                 {"x": -0.02, "y": 0.8, "w": 1.0, "h": 0.2667, "score": 0.9}])


if __name__ == "__main__":
    unittest.main()

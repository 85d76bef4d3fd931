"""glintbox-scan (scan/glintbox-scan) on folders of photos made here from the
shared ones: formats and sizes, EXIF orientation, bad and hostile files,
resuming, shares and the GNU parallel recipe, failures, and the installed
program.

Expected faces come from the hand labels of the Pascal photos or from the
same photo stored upright, never from a pasted result line.
"""
import contextlib
import hashlib
import io
import json
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib

import numpy
from PIL import Image

import harness
from harness import match_labels, pascal_labels

sys.path.insert(0, harness.repo_path("tools"))
from memory_cgroup import MemoryCgroup  # noqa: E402

SCAN = harness.repo_path("scan", "glintbox-scan")
BIN = harness.binary()
MODEL = harness.real_model()
IMAGES = harness.shared_path("images")
TIMEOUT = harness.RUN_TIMEOUT_SECONDS
ORIENTATION = 0x0112


def fresh_dir(name):
    return harness.scratch_dir("scan", prefix=name + "_")


def scan(*args, program=SCAN, glintbox=BIN, **kwargs):
    """Runs glintbox-scan with the test's glintbox and model; CompletedProcess (bytes)."""
    command = [program, "--model", MODEL, "--quiet"]
    if glintbox:
        command += ["--glintbox", glintbox]
    return subprocess.run(command + list(args), capture_output=True, timeout=TIMEOUT, **kwargs)


def child_pids(pid):
    """The process ids of a process's children (Linux's /proc)."""
    children = []
    for task in os.listdir("/proc/{}/task".format(pid)):
        with contextlib.suppress(OSError), open("/proc/{}/task/{}/children".format(pid, task)) as f:
            children += [int(child) for child in f.read().split()]
    return children


def parse_output(data):
    """The lines of a scan's output, each checked to be whole, UTF-8 JSON objects."""
    if data and not data.endswith(b"\n"):
        raise AssertionError("output does not end with a newline: {!r}".format(data[-80:]))
    records = []
    for raw in data.split(b"\n")[:-1]:
        record = json.loads(raw.decode("utf-8"))
        keys = list(record)
        if "error" in record:
            assert keys == ["path", "bytes", "mtime_ns", "error"], keys
        else:
            # The effort that found the faces; a line without it was made by fast.
            assert keys in (["path", "bytes", "mtime_ns", "width", "height", "faces"],
                            ["path", "bytes", "mtime_ns", "width", "height", "effort",
                             "faces"]), keys
        records.append(record)
    return records


def read_output(path):
    with open(path, "rb") as f:
        return parse_output(f.read())


def by_path(records):
    found = {}
    for record in records:
        assert record["path"] not in found, "two lines for " + record["path"]
        found[record["path"]] = record
    return found


def labels_of(name):
    """The hand labels of a Pascal photo as fractions of its size."""
    with Image.open(os.path.join(IMAGES, "pascal", name)) as image:
        width, height = image.size
    return [(x / width, y / height, w / width, h / height) for x, y, w, h in pascal_labels()[name]]


def pascal(name):
    return Image.open(os.path.join(IMAGES, "pascal", name)).convert("RGB")


def scaled(image, factor):
    return image.resize((round(image.width * factor), round(image.height * factor)),
                        Image.Resampling.LANCZOS)


class FormatsTest(unittest.TestCase):
    def test_every_photo_gets_one_line_with_boxes_on_the_labelled_faces(self):
        folder = fresh_dir("formats")
        os.makedirs(os.path.join(folder, "sub", "deeper"))
        # (file, Pascal photo, size factor, how it is saved)
        cases = [
            ("a_large.jpg", "2007_007763.jpg", 2.0, dict(quality=92)),  # 1000x750: scaled down
            ("b.png", "2008_001322.jpg", 1.0, {}),
            ("c.webp", "2008_002470.jpg", 0.9, dict(quality=90)),
            ("d.TIF", "2008_007676.jpg", 1.0, dict(compression="tiff_lzw")),
            ("sub/e.bmp", "2008_002079.jpg", 1.0, {}),
            ("sub/deeper/f.gif", "2009_004587.jpg", 1.0, "gif"),
            ("sub/g.jpeg", "2008_002506.jpg", 1.6, "mpo"),  # a phone's multi-picture JPEG
            ("h_cmyk.jpg", "2008_001009.jpg", 1.0, "cmyk"),  # as printers' JPEGs are
            ("i_grey16.png", "2008_004176.jpg", 1.0, "grey16"),  # 16 bits per pixel
        ]
        for rel, name, factor, how in cases:
            image = scaled(pascal(name), factor) if factor != 1.0 else pascal(name)
            path = os.path.join(folder, rel)
            if how == "gif":  # the first frame is the photo, the second is black
                image.save(path, save_all=True, append_images=[Image.new("RGB", image.size)])
            elif how == "cmyk":
                image.convert("CMYK").save(path, quality=95)
            elif how == "grey16":
                grey = numpy.asarray(image.convert("L")).astype(numpy.uint16) * 257
                Image.fromarray(grey).save(path)
            elif how == "mpo":
                image.save(path, format="MPO", save_all=True,
                           append_images=[Image.new("RGB", image.size)])
            else:
                image.save(path, **how)
        for rel in ("notes.txt", "sub/photo.jpg.xmp", "sub/deeper/README"):  # not photos
            with open(os.path.join(folder, rel), "w") as f:
                f.write("not a photo\n")

        run = scan(folder)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        records = parse_output(run.stdout)
        # A stable order: by name (as bytes) at each level, a folder where its name comes.
        order = ["a_large.jpg", "b.png", "c.webp", "d.TIF", "h_cmyk.jpg", "i_grey16.png",
                 "sub/deeper/f.gif", "sub/e.bmp", "sub/g.jpeg"]
        self.assertEqual([r["path"] for r in records], [os.path.join(folder, p) for p in order])
        found = by_path(records)
        for rel, name, factor, how in cases:
            with self.subTest(rel):
                path = os.path.join(folder, rel)
                record = found[path]
                with Image.open(os.path.join(IMAGES, "pascal", name)) as original:
                    size = [round(v * factor) for v in original.size]
                info = os.stat(path)
                self.assertEqual([record["width"], record["height"]], size)
                self.assertEqual([record["bytes"], record["mtime_ns"]],
                                 [info.st_size, info.st_mtime_ns])
                missed, extra = match_labels(labels_of(name), record["faces"])
                self.assertEqual(missed, [], record["faces"])
                self.assertLessEqual(len(extra), 1, record["faces"])


def stored_for_orientation(upright, orientation):
    """The pixels a camera stores for a photo displayed as upright (a numpy
    array, rows top first) under an EXIF orientation value, from the EXIF
    definition: which side of the displayed photo the stored first row and
    first column run along."""
    row0, col0 = {1: ("top", "left"), 2: ("top", "right"), 3: ("bottom", "right"),
                  4: ("bottom", "left"), 5: ("left", "top"), 6: ("right", "top"),
                  7: ("right", "bottom"), 8: ("left", "bottom")}[orientation]
    stored = upright
    if row0 in ("left", "right"):
        # stored rows run down the displayed columns: index [x][y]
        stored = stored.transpose(1, 0, 2)
        if row0 == "right":
            stored = stored[::-1]
        if col0 == "bottom":
            stored = stored[:, ::-1]
    else:
        if row0 == "bottom":
            stored = stored[::-1]
        if col0 == "right":
            stored = stored[:, ::-1]
    return Image.fromarray(numpy.ascontiguousarray(stored))


class ExifOrientationTest(unittest.TestCase):
    def test_all_eight_orientations_give_the_upright_boxes(self):
        folder = fresh_dir("orientation")
        # A multiple of 16 on both sides, so that the JPEG blocks fall on the
        # same pixels however the photo is stored.
        with Image.open(os.path.join(IMAGES, "group_1920x1280.jpg")) as image:
            upright = numpy.asarray(image.convert("RGB"))
        for orientation in range(1, 9):
            exif = Image.Exif()
            exif[ORIENTATION] = orientation
            stored_for_orientation(upright, orientation).save(
                os.path.join(folder, "o{}.jpg".format(orientation)), quality=95, exif=exif)
        exif = Image.Exif()
        exif[ORIENTATION] = 6
        stored_for_orientation(upright, 6).save(os.path.join(folder, "o6.png"), exif=exif)
        with open(os.path.join(folder, "o6.png"), "rb") as f:
            data = f.read()
        # The same with its eXIf chunk after the pixels, where the PNG format allows it too.
        start = data.index(b"eXIf") - 4
        end = start + 12 + struct.unpack(">I", data[start:start + 4])[0]
        exif_chunk, data = data[start:end], data[:start] + data[end:]
        iend = data.index(b"IEND") - 4
        with open(os.path.join(folder, "o6_exif_last.png"), "wb") as f:
            f.write(data[:iend] + exif_chunk + data[iend:])

        for max_side in ("640", "0"):
            with self.subTest(max_side=max_side):
                run = scan("--max-side", max_side, *(["--effort", "fast"] if max_side == "0"
                                                     else []), folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                found = {os.path.basename(r["path"]): r for r in parse_output(run.stdout)}
                self.assertEqual(len(found), 10)
                want = found["o1.jpg"]
                self.assertGreaterEqual(len(want["faces"]), 3)  # the posed group
                for name, record in sorted(found.items()):
                    self.assertEqual((record["width"], record["height"]), (1920, 1280), name)
                    self.assertEqual(len(record["faces"]), len(want["faces"]), name)
                    for got, face in zip(sorted(record["faces"], key=lambda f: f["x"]),
                                         sorted(want["faces"], key=lambda f: f["x"])):
                        for key in "xywh":
                            self.assertAlmostEqual(got[key], face[key], delta=0.01,
                                                   msg="{} {}: {} {}".format(name, key, got, face))


def run_as_user_without_file_permissions():
    """A command prefix under which chmod 000 keeps a file from being read:
    nothing for an ordinary user, root without its override capabilities."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
            "--bounding-set=-dac_override,-dac_read_search"]


# ---------------------------------------------------------------- hostile photos, made here

def progressive_jpeg(width, height, mode):
    """A progressive JPEG of a flat 16 x 16 image whose header declares
    width x height: a few hundred bytes (libjpeg keeps every coefficient of
    the declared size, 2 bytes each, whatever the reduction)."""
    data = io.BytesIO()
    Image.new(mode, (16, 16), 128 if mode == "L" else (90, 120, 200)).save(
        data, "JPEG", progressive=True, quality=90)
    data = bytearray(data.getvalue())
    start_of_frame = data.index(b"\xff\xc2")  # SOF2: length, precision, height, width
    struct.pack_into(">HH", data, start_of_frame + 5, height, width)
    return bytes(data)


def png_chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(
        ">I", zlib.crc32(kind + payload))


def flat_png(width, height, depth, colour_type):
    """A PNG of width x height black pixels, all of its pixel data there,
    deflated (about 1000 to 1)."""
    bits = depth * {0: 1, 2: 3}[colour_type]
    row = bytes(1 + (width * bits + 7) // 8)  # a filter byte, then the pixels
    deflate = zlib.compressobj(9)
    data = b"".join(deflate.compress(row) for _ in range(height)) + deflate.flush()
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", data)
            + png_chunk(b"IEND", b""))


def lossless_webp(width, height):
    """A lossless WebP (VP8L) of width x height black pixels in 28 bytes:
    each of its five prefix codes has one symbol, so no pixel takes a bit."""
    bits, count = 0, 0
    fields = [(width - 1, 14), (height - 1, 14), (0, 1), (0, 3),  # no alpha, version 0
              (0, 1), (0, 1), (0, 1)]  # no transform, no colour cache, no meta codes
    fields += [(1, 1), (0, 1), (0, 1), (0, 1)] * 5  # simple code, one symbol: 0
    for value, size in fields:
        bits |= value << count
        count += size
    payload = b"\x2f" + bits.to_bytes((count + 7) // 8, "little")
    payload += b"\0" * (len(payload) % 2)
    chunk = b"VP8L" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def broken_zip_tiff():
    """A deflated TIFF whose compressed strip is garbage: libtiff says so on stderr."""
    data = io.BytesIO()
    Image.new("RGB", (64, 64), (200, 10, 10)).save(data, "TIFF", compression="tiff_adobe_deflate")
    data = bytearray(data.getvalue())
    data[8:40] = b"\xab" * 32  # Pillow writes the strip right after the 8-byte header
    return bytes(data)


class DecodingTest(unittest.TestCase):
    JOB_MEMORY = 4 << 30  # a Slurm, Kubernetes or container job's limit

    def test_bombs_in_a_memory_limited_job_get_their_lines(self):
        folder = fresh_dir("bombs")
        good = os.path.join(IMAGES, "messi5.jpg")
        shutil.copy(good, os.path.join(folder, "a_good.jpg"))
        shutil.copy(good, os.path.join(folder, "z_good.jpg"))
        too_large = "too large to decode: {}x{} pixels{} (the limit is 179 million)"
        # (file, what it holds, its error); every one of them ended a scan
        # limited to 4 GiB, each photo after it lost (8.3 GB, 12.7 GB, 3.5 GB, 2.8 GB).
        cases = [
            ("b_progressive_grey.jpg", progressive_jpeg(65000, 65000, "L"),
             too_large.format(65000, 65000, ", a progressive JPEG counts at its full size")),
            ("c_progressive_colour.jpg", progressive_jpeg(65000, 65000, "RGB"),
             too_large.format(65000, 65000, ", a progressive JPEG counts at its full size")),
            ("d_one_bit.png", flat_png(60000, 60000, 1, 0), too_large.format(60000, 60000, "")),
            ("e_lossless.webp", lossless_webp(16383, 10900), "decoding needs more than 1024 MiB"),
            ("f_broken.tif", broken_zip_tiff(), "decoding error: ZIPDecode: Decoding error at "
                                                "scanline 0"),
        ]
        for name, data, _ in cases:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            self.assertLess(len(data), 1 << 20, name)
        cgroup = MemoryCgroup(self.JOB_MEMORY)
        self.addCleanup(cgroup.remove)

        run = subprocess.run(cgroup.prefix() + [SCAN, "--quiet", "--model", MODEL, "--glintbox",
                                                BIN, folder], capture_output=True, timeout=TIMEOUT)
        print("\nbombs scanned in a 4 GiB cgroup {}: peak {} MiB".format(
            cgroup.version, (cgroup.peak() or 0) >> 20))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")  # libtiff's own line went into the photo's error
        found = by_path(parse_output(run.stdout))
        self.assertEqual(len(found), len(cases) + 2)
        for name, _, error in cases:
            with self.subTest(name):
                self.assertEqual(found[os.path.join(folder, name)].get("error"), error)
        for name in ("a_good.jpg", "z_good.jpg"):
            self.assertTrue(found[os.path.join(folder, name)]["faces"])

    def test_each_limit_costs_its_photo_only(self):
        folder = fresh_dir("limits")
        slow = os.path.join(folder, "slow.png")
        with open(slow, "wb") as f:
            f.write(flat_png(12000, 12000, 8, 2))  # 3 s to decode here, in 420 kB
        grey16 = os.path.join(folder, "grey16.png")
        with open(grey16, "wb") as f:
            # 8000 x 8000 at 16 bits: 128 MB decoded, then 256 MB twice to
            # bring it to 8 bits, more than the estimate made before decoding
            f.write(flat_png(8000, 8000, 16, 0))
        good = os.path.join(IMAGES, "messi5.jpg")
        # (photo, its size, options, its error; None: decoded)
        cases = [
            (slow, 12000, [], None),
            (slow, 12000, ["--decode-seconds", "0.3"], "decoding took longer than 0.3 s"),
            (grey16, 8000, [], None),
            (grey16, 8000, ["--decode-memory", "450"], "decoding needs more than 450 MiB"),
        ]
        for photo, side, options, error in cases:
            with self.subTest(photo=os.path.basename(photo), options=options):
                run = scan(*options, photo, good)
                self.assertEqual(run.returncode, 0, run.stderr)
                record, after = parse_output(run.stdout)
                if error is None:
                    self.assertEqual((record["width"], record["height"]), (side, side))
                else:
                    self.assertEqual(record["error"], error)
                self.assertTrue(after["faces"])  # the next photo is decoded as ever

    def test_a_decoder_that_crashes_costs_its_photo_only(self):
        folder = fresh_dir("crash")
        slow = os.path.join(folder, "a_slow.png")
        with open(slow, "wb") as f:
            f.write(flat_png(12000, 12000, 8, 2))  # open for the 3 s its decoding takes
        shutil.copy(os.path.join(IMAGES, "messi5.jpg"), os.path.join(folder, "b_good.jpg"))
        proc = subprocess.Popen([SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN, folder],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        decoder = None
        while decoder is None and time.monotonic() < deadline:  # the process reading the photo
            for pid in child_pids(proc.pid):
                with contextlib.suppress(OSError):
                    if any(os.readlink("/proc/{}/fd/{}".format(pid, fd)) == slow
                           for fd in os.listdir("/proc/{}/fd".format(pid))):
                        decoder = pid
            time.sleep(0.01)
        self.assertIsNotNone(decoder, "no process opened the photo")
        os.kill(decoder, signal.SIGSEGV)
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual((proc.returncode, err), (0, b""))
        found = {os.path.basename(r["path"]): r for r in parse_output(out)}
        self.assertEqual(found["a_slow.png"]["error"], "decoding crashed (SIGSEGV)")
        self.assertTrue(found["b_good.jpg"]["faces"])


class BadFilesTest(unittest.TestCase):
    def test_each_bad_file_gets_an_error_line_and_the_scan_goes_on(self):
        folder = fresh_dir("bad")
        good = os.path.join(IMAGES, "messi5.jpg")
        with open(good, "rb") as f:
            photo = f.read()
        files = {
            "a_good.jpg": photo,
            "b_truncated.jpg": photo[:len(photo) * 2 // 5],
            "c_text.jpg": b"just some text, not a photo\n",
            "d_empty.jpg": b"",
            "e_unreadable.jpg": photo,
            "z_good.jpg": photo,
        }
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(folder, "e_unreadable.jpg"), 0)
        locked = os.path.join(folder, "i_locked")  # a folder that cannot be listed
        os.mkdir(locked)
        shutil.copy(good, os.path.join(locked, "inside.jpg"))
        os.chmod(locked, 0)
        self.addCleanup(os.chmod, locked, 0o755)  # so that the work folder can be removed
        os.mkdir(os.path.join(folder, "f_folder.jpg"))
        os.mkfifo(os.path.join(folder, "g_fifo.jpg"))  # opening it would wait for a writer
        os.symlink("nowhere.jpg", os.path.join(folder, "h_broken_link.jpg"))
        # A folder that can be listed but not entered (read without execute):
        # its entries are named, but nothing in it can be opened or looked into.
        listable = os.path.join(folder, "j_listable")
        os.makedirs(os.path.join(listable, "j_sub"))
        shutil.copy(good, os.path.join(listable, "j_photo.jpg"))
        os.chmod(listable, 0o444)
        self.addCleanup(os.chmod, listable, 0o755)
        os.symlink("gone", os.path.join(folder, "k_link_to_nowhere"))  # not a photo's name
        named_text = os.path.join(folder, "notes.txt")  # named: reported, not skipped
        with open(named_text, "w") as f:
            f.write("not a photo\n")

        run = subprocess.run(
            run_as_user_without_file_permissions() + [
                SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN, folder, named_text],
            capture_output=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        found = {os.path.basename(r["path"]): r for r in parse_output(run.stdout)}
        expected_errors = {
            "b_truncated.jpg": "truncated",
            "c_text.jpg": "not a photo",
            "d_empty.jpg": "not a photo",
            "e_unreadable.jpg": "Permission denied",
            "f_folder.jpg": "folder",
            "g_fifo.jpg": "not a regular file",
            "h_broken_link.jpg": "No such file",
            "i_locked": "cannot list the folder: Permission denied",
            "j_photo.jpg": "Permission denied",
            "j_sub": "cannot enter the folder: Permission denied",
            "k_link_to_nowhere": "cannot follow the link: No such file or directory",
            "notes.txt": "not a photo",
        }
        self.assertEqual(sorted(found), sorted([*expected_errors, "a_good.jpg", "z_good.jpg"]))
        for name, reason in expected_errors.items():
            with self.subTest(name):
                self.assertIn(reason, found[name].get("error", ""), found[name])
                path = found[name]["path"]
                if path.startswith(listable):  # its status cannot be read there
                    identity = (None, None)
                else:
                    info = os.lstat(path) if "link" in name else os.stat(path)
                    identity = (info.st_size, info.st_mtime_ns)
                self.assertEqual((found[name]["bytes"], found[name]["mtime_ns"]), identity)
        for name in ("a_good.jpg", "z_good.jpg"):
            self.assertEqual((found[name]["width"], found[name]["height"]), (548, 342))
            self.assertTrue(found[name]["faces"], found[name])


class HostileFolderTest(unittest.TestCase):
    def test_bombs_loops_and_strange_names(self):
        folder = fresh_dir("hostile")
        # 20000 x 20000 pixels in about 50 kB: decoded in full it would take
        # 1.2 GB as RGB.
        Image.new("1", (20000, 20000)).save(os.path.join(folder, "bomb.png"))
        self.assertLess(os.path.getsize(os.path.join(folder, "bomb.png")), 1 << 20)
        shutil.copy(os.path.join(IMAGES, "messi5.jpg"), os.path.join(folder, "plain.jpg"))
        os.mkdir(os.path.join(folder, "sub"))
        os.symlink("..", os.path.join(folder, "sub", "up"))        # a loop back up
        os.symlink(".", os.path.join(folder, "sub", "self"))       # and onto itself
        os.symlink(folder, os.path.join(folder, "again"))          # the top once more
        # Deeper than Python's recursion limit (1000), within PATH_MAX (4096).
        deep = folder
        for _ in range(1100):  # os.makedirs itself recurses
            deep = os.path.join(deep, "d")
            os.mkdir(deep)
        shutil.copy(os.path.join(IMAGES, "messi5.jpg"), os.path.join(deep, "deep.jpg"))
        names = [b"new\nline.jpg", b"caf\xe9 latin-1.jpg", "\u00e9t\u00e9 utf-8.jpg".encode(),
                 b"quote\" and \\ back.jpg"]
        for name in names:
            shutil.copy(os.path.join(IMAGES, "messi5.jpg"),
                        os.path.join(os.fsencode(folder), b"sub", name))

        run = scan(folder)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.split(b"\n")[:-1]
        self.assertEqual(len(lines), 3 + len(names))  # every photo once, whatever the loops
        found = by_path(parse_output(run.stdout))
        self.assertTrue(found.pop(os.path.join(deep, "deep.jpg"))["faces"])
        bomb = found.pop(os.path.join(folder, "bomb.png"))
        if "error" in bomb:
            self.assertIn("too large", bomb["error"])
        else:  # decoded at reduced size would do as well
            self.assertEqual((bomb["width"], bomb["height"]), (20000, 20000))
        want = found.pop(os.path.join(folder, "plain.jpg"))
        self.assertTrue(want["faces"])
        self.assertEqual(sorted(os.fsencode(path) for path in found),
                         sorted(os.path.join(os.fsencode(folder), b"sub", n) for n in names))
        for path, record in found.items():
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.fsencode(path)))  # the name round-trips
                self.assertEqual(record["faces"], want["faces"])

    def test_a_path_longer_than_the_system_allows_gets_a_line(self):
        folder = fresh_dir("too_long")
        shutil.copy(os.path.join(IMAGES, "messi5.jpg"), os.path.join(folder, "plain.jpg"))
        # 450 folders of 10 letters: a path of 4950 bytes and more, beyond
        # PATH_MAX (4096); made one below the other through folder descriptors.
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(450):
            os.mkdir("dddddddddd", dir_fd=fd)
            below = os.open("dddddddddd", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        with open(os.path.join(IMAGES, "messi5.jpg"), "rb") as f:
            photo = f.read()
        out = os.open("deep.jpg", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(out, photo)
        os.close(out)
        os.close(fd)

        run = scan(folder)
        self.assertEqual(run.returncode, 0, run.stderr)
        records = parse_output(run.stdout)
        self.assertEqual([r["path"] for r in records[1:]], [os.path.join(folder, "plain.jpg")])
        self.assertTrue(records[1]["faces"])
        # The first folder whose path is too long gets the line, in place of
        # everything below it.
        too_long = records[0]
        self.assertEqual(too_long["error"], "cannot enter the folder: File name too long")
        self.assertGreaterEqual(len(os.fsencode(too_long["path"])), 4096)
        self.assertLess(len(os.fsencode(too_long["path"])), 4096 + 11)
        self.assertTrue(too_long["path"].startswith(os.path.join(folder, "dddddddddd/")))


def photo_folder(name, count, source="group_1920x1280.jpg"):
    folder = fresh_dir(name)
    for k in range(count):
        shutil.copy(os.path.join(IMAGES, source), os.path.join(folder, "p{:03d}.jpg".format(k)))
    return folder


def wait_for_lines(path, count, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("the scan ended before it could be stopped")
        try:
            with open(path, "rb") as f:
                if f.read().count(b"\n") >= count:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise AssertionError("no {} lines within {} s".format(count, timeout))


class ResumeTest(unittest.TestCase):
    COUNT = 40

    def start(self, folder, out):
        return subprocess.Popen([SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN,
                                 "--out", out, folder], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True)

    def assert_each_once(self, records, folder):
        self.assertEqual(sorted(r["path"] for r in records),
                         [os.path.join(folder, "p{:03d}.jpg".format(k)) for k in range(self.COUNT)])
        self.assertTrue(all(r["faces"] for r in records))

    def test_stopped_scans_go_on_where_they_stopped(self):
        # (how it is stopped, status it ends with): a kill leaves no chance to
        # finish anything; Ctrl-C reaches glintbox too (the terminal signals
        # the whole group); SIGTERM only the scan.
        cases = [("SIGKILL", -signal.SIGKILL), ("SIGINT to the group", 130), ("SIGTERM", 143)]
        for how, status in cases:
            with self.subTest(how):
                folder = photo_folder("resume", self.COUNT)
                out = os.path.join(folder, "faces.jsonl")
                proc = self.start(folder, out)
                wait_for_lines(out, 5, proc)
                if how == "SIGKILL":
                    proc.kill()
                elif how == "SIGTERM":
                    proc.terminate()
                else:
                    os.killpg(proc.pid, signal.SIGINT)
                _, err = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, status, err)
                if status > 0:
                    self.assertRegex(err.decode(), r"^glintbox-scan: stopped after \d+ of "
                                     + str(self.COUNT) + " photos; run the same command again")
                first = read_output(out)  # whole lines only
                self.assertLess(len(first), self.COUNT)
                if how == "SIGKILL":  # as if killed halfway through a line
                    with open(out, "ab") as f:
                        f.write(b'{"path":"' + folder.encode() + b'/p0')
                run = scan("--out", out, folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                records = read_output(out)
                self.assert_each_once(records, folder)
                self.assertEqual(records[:len(first)], first)

    def test_changed_files_and_error_lines_are_scanned_again(self):
        folder = photo_folder("rescan", 3, source="messi5.jpg")
        out = os.path.join(folder, "faces.jsonl")
        bad = os.path.join(folder, "p001.jpg")
        with open(bad, "wb") as f:
            f.write(b"broken")
        run = scan("--out", out, folder)
        self.assertEqual(run.returncode, 0, run.stderr)
        first = read_output(out)
        self.assertEqual(["error" in r for r in first], [False, True, False])

        again = scan("--out", out, folder)  # nothing changed: only the error is retried
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(read_output(out)[3:], first[1:2])

        shutil.copy(os.path.join(IMAGES, "messi5.jpg"), bad)  # repaired
        changed = os.path.join(folder, "p002.jpg")
        os.utime(changed, ns=(time.time_ns(), time.time_ns() + 10**9))
        run = scan("--out", out, folder)
        self.assertEqual(run.returncode, 0, run.stderr)
        new = read_output(out)[4:]
        self.assertEqual([r["path"] for r in new], [bad, changed])
        self.assertEqual(new[1]["mtime_ns"], os.stat(changed).st_mtime_ns)
        self.assertEqual(new[0]["faces"], first[0]["faces"])
        self.assertEqual(new[1]["faces"], first[0]["faces"])


class OutputFileTest(unittest.TestCase):
    def test_an_out_file_that_is_not_a_scans_is_refused_and_left_alone(self):
        folder = photo_folder("not_ours", 1, source="messi5.jpg")
        with open(os.path.join(IMAGES, "messi5.jpg"), "rb") as f:
            photo = f.read()
        cases = [
            ("IMG_0002.jpg", photo),  # --out given a photo by mistake
            ("notes.txt", b"no newline at all"),
            ("other.jsonl", b'{"path":"x.jpg","size":1}\n{"path":"y.jpg","size":2}\n'),
        ]
        for name, content in cases:
            with self.subTest(name):
                out = os.path.join(fresh_dir("not_ours_out"), name)
                with open(out, "wb") as f:
                    f.write(content)
                run = scan("--out", out, folder)
                self.assertEqual((run.returncode, run.stdout), (1, b""), run.stderr)
                self.assertRegex(run.stderr.decode(), r"^glintbox-scan: {} is not the output of a "
                                 r"scan: none of its lines is a scan's line .*\n$".format(
                                     re.escape(out)))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), content)

    def test_damaged_out_files_resume_and_keep_what_is_not_the_scans(self):
        folder = photo_folder("damaged", 3, source="messi5.jpg")
        first = os.path.join(folder, "p000.jpg")
        run = scan(first)
        self.assertEqual(run.returncode, 0, run.stderr)
        line = run.stdout  # p000's line, as a scan writes it
        # (damage after p000's good line, what of it stays in the file)
        cases = [
            ("a line nested 100000 deep", b"[" * 100000 + b"]" * 100000 + b"\n", None),
            ("a line of 2 MiB", b'{"path":"' + b"x" * (2 << 20) + b'"}\n', None),
            ("a partial line a scan left", b'{"path":"' + os.fsencode(folder) + b"/p00", b""),
            ("someone else's partial line", b"a note, not a scan's", b"a note, not a scan's\n"),
        ]
        for name, damage, kept in cases:
            with self.subTest(name):
                out = os.path.join(fresh_dir("damaged_out"), "faces.jsonl")
                with open(out, "wb") as f:
                    f.write(line + damage)
                run = scan("--out", out, folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, b"")
                with open(out, "rb") as f:
                    data = f.read()
                before = line + (damage if kept is None else kept)
                self.assertEqual(data[:len(before)], before)
                new = parse_output(data[len(before):])
                self.assertEqual(sorted(r["path"] for r in new),
                                 [os.path.join(folder, "p00{}.jpg".format(k)) for k in (1, 2)])

    def test_a_second_scan_on_the_same_out_refuses_at_once(self):
        folder = photo_folder("lock", 40)
        out = os.path.join(folder, "faces.jsonl")
        first = subprocess.Popen([SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN,
                                  "--out", out, folder], stderr=subprocess.PIPE)
        wait_for_lines(out, 2, first)
        os.kill(first.pid, signal.SIGSTOP)  # held where it is, however fast the machine
        try:
            second = scan("--out", out, folder)  # a cron job started again while it runs
        finally:
            os.kill(first.pid, signal.SIGCONT)
        self.assertEqual((second.returncode, second.stdout), (1, b""), second.stderr)
        self.assertRegex(second.stderr.decode(), r"^glintbox-scan: {} is in use by another scan "
                         r"\(it holds the file's lock\).*\n$".format(re.escape(out)))
        _, err = first.communicate(timeout=TIMEOUT)
        self.assertEqual(first.returncode, 0, err)
        records = read_output(out)
        self.assertEqual(sorted(r["path"] for r in records),
                         [os.path.join(folder, "p{:03d}.jpg".format(k)) for k in range(40)])

    def test_a_failed_write_cuts_the_out_file_back_to_its_last_whole_line(self):
        if os.geteuid() != 0:
            self.skipTest("a full disk is made with a small tmpfs in a mount namespace of the "
                          "test's own (unshare --mount), which needs root")
        folder = photo_folder("full", 40, source="messi5.jpg")  # about 190 bytes a line
        work = fresh_dir("full_disk")
        disk = os.path.join(work, "disk")
        os.mkdir(disk)
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount", "-t",
                                "tmpfs", "-o", "size=4k", "glintbox-test", disk],
                               capture_output=True, text=True, timeout=TIMEOUT)
        if probe.returncode != 0:
            self.skipTest("cannot mount a small tmpfs in a mount namespace here: "
                          + probe.stderr.strip())
        # A 4 kB file system, seen by this command only; the file is copied out
        # before the namespace (and the file system) goes away.
        script = ('mount -t tmpfs -o size=4k glintbox-test "$0" && "$@"; status=$?; '
                  'cp "$0/faces.jsonl" "$0.jsonl"; exit $status')
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              script, disk, SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN,
                              "--out", os.path.join(disk, "faces.jsonl"), folder],
                             capture_output=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertRegex(run.stderr.decode(), r"^glintbox-scan: writing the output failed: No "
                         r"space left on device \(.*faces\.jsonl cut back to its last whole "
                         r"line\)\n$")
        records = read_output(disk + ".jsonl")  # whole lines only
        self.assertTrue(0 < len(records) < 40, len(records))


def sort_lines(data):
    return sorted(data.split(b"\n")[:-1], key=lambda line: json.loads(line)["path"])


class ShardTest(unittest.TestCase):
    def test_shares_together_equal_the_whole_scan(self):
        folder = fresh_dir("shards")
        for sub in ("a", "b/c"):
            os.makedirs(os.path.join(folder, sub))
        sources = sorted(os.listdir(os.path.join(IMAGES, "pascal")))
        sources = [os.path.join("pascal", n) for n in sources if n.endswith(".jpg")]
        for k, source in enumerate(sources + ["messi5.jpg", "no_faces_dogs.jpg"]):
            sub = ("", "a", "b/c")[k % 3]
            shutil.copy(os.path.join(IMAGES, source), os.path.join(folder, sub, "{}.jpg".format(k)))
        whole = scan(folder)
        self.assertEqual(whole.returncode, 0, whole.stderr)
        self.assertEqual(len(sort_lines(whole.stdout)), 11)

        parts = []
        for index in range(3):
            part = scan("--shard", "{}/3".format(index), folder)
            self.assertEqual(part.returncode, 0, part.stderr)
            for record in parse_output(part.stdout):
                # The documented rule, so that any machine splits the same way.
                below = os.path.relpath(record["path"], folder).encode()
                self.assertEqual(int.from_bytes(hashlib.sha1(below).digest(), "big") % 3, index)
            parts.append(part.stdout)
        self.assertTrue(all(parts), "each share holds some of the 11 photos")
        self.assertEqual(sort_lines(b"".join(parts)), sort_lines(whole.stdout))

        # The recipe of docs/scanning.md with local jobs instead of --sshlogin.
        work = fresh_dir("parallel")
        recipe = ("parallel --will-cite --jobs 2 {scan} --quiet --model {model} --glintbox {bin} "
                  "--shard {{}}/3 --out part-{{}}.jsonl {folder} ::: 0 1 2 && "
                  "cat part-*.jsonl > all.jsonl").format(scan=SCAN, model=MODEL, bin=BIN,
                                                         folder=folder)
        run = subprocess.run(["bash", "-c", recipe], cwd=work, capture_output=True,
                             timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(work, "all.jsonl"), "rb") as f:
            self.assertEqual(sort_lines(f.read()), sort_lines(whole.stdout))


def glintbox_children(pid):
    """The process ids of the glintbox processes a scan started."""
    found = []
    for child in child_pids(pid):
        try:
            if os.path.samefile(os.readlink("/proc/{}/exe".format(child)), BIN):
                found.append(child)
        except OSError:
            pass  # it has just ended
    return found


class StatusTest(unittest.TestCase):
    def test_nothing_is_scanned_when_the_command_line_model_or_options_cannot_work(self):
        photo = os.path.join(IMAGES, "messi5.jpg")
        work = fresh_dir("refused")
        not_a_model = os.path.join(work, "notes.onnx")
        with open(not_a_model, "w") as f:
            f.write("not a model\n")
        env = dict(os.environ)
        env.pop("GLINTBOX_MODEL", None)
        refused_canvas = r"glintbox refuses the model or the options at a 640x640 canvas: glintbox "
        cases = [
            (["--model", MODEL, "--shard", "3/3"], r"--shard"),
            (["--model", MODEL, "--shard", "1"], r"--shard"),
            (["--model", MODEL, "--max-side", "-1"], r"--max-side"),
            (["--model", MODEL, "--max-side", "100000"], r"--max-side: invalid whole number from 0 "
                                                         r"to 4096"),
            (["--model", MODEL, "--score", "1.5"], r"--score"),
            (["--model", MODEL, "--nms", "0"], r"--nms"),
            # As glintbox reads them: 32-bit floats, so these are 1 and 0.
            (["--model", MODEL, "--score", "0.99999999"], r"--score: 0\.99999999 is 1\.0 as "
                                                          r"glintbox reads it"),
            (["--model", MODEL, "--nms", "1e-50"], r"--nms: 1e-50 is 0\.0 as glintbox reads it"),
            (["--model", MODEL, "--decode-memory", "10"], r"--decode-memory"),
            (["--model", MODEL, "--decode-seconds", "0"], r"--decode-seconds"),
            ([], r"--model is required"),
            (["--model", "/nonexistent/yunet.onnx"],
             r"cannot read the model /nonexistent/yunet\.onnx: No such file or directory"),
            (["--model", IMAGES], r"cannot read the model .*: it is a folder"),
            (["--model", not_a_model], refused_canvas + r"exited with status 2: glintbox: loading "
                                                        r"the model failed: .*notes\.onnx"),
            (["--model", harness.real_model("yunet_s_320_320.onnx")],
             refused_canvas + r"exited with status 1: glintbox: the frame is larger than the "
                              r"model's fixed input"),
            (["--model", MODEL, "--glintbox", "/nonexistent/glintbox"],
             r"cannot run glintbox: /nonexistent/glintbox"),
        ]
        for index, (args, message) in enumerate(cases):
            with self.subTest(args=args):
                if "--glintbox" not in args:
                    args = ["--glintbox", BIN] + args
                out = os.path.join(work, "faces_{}.jsonl".format(index))
                run = subprocess.run([SCAN, "--out", out] + args + [photo], capture_output=True,
                                     env=env, timeout=TIMEOUT)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, b"")
                self.assertRegex(run.stderr.decode(), r"^glintbox-scan: .*" + message + r".*\n$")
                self.assertNotIn(b"messi5", run.stderr)  # no photo was read
                self.assertFalse(os.path.exists(out))
        for args, message in (([], r"PATH"), (["/nonexistent/photos"], r"cannot scan "
                                              r"/nonexistent/photos: No such file or directory")):
            run = subprocess.run([SCAN, "--model", MODEL, "--glintbox", BIN] + args,
                                 capture_output=True, timeout=TIMEOUT)
            self.assertEqual((run.returncode, run.stdout), (1, b""))
            self.assertRegex(run.stderr.decode(), r"^glintbox-scan: .*" + message + r".*\n$")

    def test_score_and_nms_are_read_as_glintbox_reads_them(self):
        # strtof: hexadecimal and leading blanks are numbers too.
        run = scan("--score", "0x1.8p-1", "--nms", " 0.25", os.path.join(IMAGES, "messi5.jpg"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(all(face["score"] >= 0.75 for face in parse_output(run.stdout)[0]["faces"]))

    def test_full_size_photos_larger_than_a_fixed_model_get_their_own_line(self):
        folder = fresh_dir("fixed_model")
        pascal("2008_002506.jpg").save(os.path.join(folder, "large.jpg"), quality=95)  # 500x375
        small = scaled(pascal("2008_002506.jpg"), 0.6)  # 300x225: fits 320x320
        small.save(os.path.join(folder, "small.jpg"), quality=95)
        run = scan("--max-side", "0", "--effort", "fast",
                   "--model", harness.real_model("yunet_s_320_320.onnx"),
                   folder)
        self.assertEqual(run.returncode, 0, run.stderr)
        found = {os.path.basename(r["path"]): r for r in parse_output(run.stdout)}
        self.assertEqual(found["large.jpg"]["error"],
                         "glintbox cannot take the photo at its full size (500x375): glintbox: "
                         "the frame is larger than the model's fixed input")
        self.assertEqual((found["small.jpg"]["width"], found["small.jpg"]["height"]), (300, 225))
        self.assertTrue(found["small.jpg"]["faces"])

    def test_a_glintbox_killed_during_the_scan_is_named_by_its_signal(self):
        folder = photo_folder("killed", 40)
        out = os.path.join(folder, "faces.jsonl")
        proc = subprocess.Popen([SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN,
                                 "--out", out, folder], stderr=subprocess.PIPE)
        wait_for_lines(out, 2, proc)
        os.kill(proc.pid, signal.SIGSTOP)  # so that its glintbox cannot have ended yet
        (glintbox,) = glintbox_children(proc.pid)
        os.kill(glintbox, signal.SIGKILL)  # as the kernel's out-of-memory killer would
        os.kill(proc.pid, signal.SIGCONT)
        _, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 2, err)
        self.assertRegex(err.decode(), r"^glintbox-scan: {}/p\d\d\d\.jpg: glintbox was killed by "
                         r"SIGKILL\n$".format(re.escape(folder)))
        read_output(out)  # whole lines only

    def test_closed_standard_streams_give_a_status_and_no_traceback(self):
        folder = photo_folder("streams", 2, source="messi5.jpg")
        # (streams closed, arguments, status, what stderr gets, lines in --out)
        cases = [
            (">&-", [], 1, r"^glintbox-scan: standard output is closed: give --out FILE "
                           r"\(see glintbox-scan --help\)\n$", None),
            (">&-", ["--out"], 0, r"^$", 2),
            ("2>&-", ["--out"], 0, None, 2),
            ("2>&-", [], 0, None, None),
            ("2>&- >&-", [], 1, None, None),
            ("2>&-", ["--max-side", "-1"], 1, None, None),
        ]
        for closed, args, status, stderr, lines in cases:
            with self.subTest(closed=closed, args=args):
                if args[:1] == ["--out"]:
                    out = os.path.join(fresh_dir("streams_out"), "faces.jsonl")
                    args = ["--out", out]
                run = subprocess.run(["bash", "-c", 'exec "$0" "$@" ' + closed, SCAN, "--model",
                                      MODEL, "--glintbox", BIN, *args, folder],
                                     capture_output=True, timeout=TIMEOUT)
                self.assertEqual(run.returncode, status, run.stderr)
                if stderr is not None:
                    self.assertRegex(run.stderr.decode(), stderr)
                if lines is not None:
                    self.assertEqual(len(read_output(out)), lines)
                elif status == 0:
                    self.assertEqual(len(parse_output(run.stdout)), 2)

    def test_the_model_may_come_from_the_environment(self):
        env = dict(os.environ, GLINTBOX_MODEL=MODEL)
        run = subprocess.run([SCAN, "--glintbox", BIN, os.path.join(IMAGES, "messi5.jpg")],
                             capture_output=True, env=env, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(parse_output(run.stdout)[0]["faces"])


class ProgressAndHelpTest(unittest.TestCase):
    def run_on_terminal(self, *args):
        """stderr on a pseudo-terminal; returns (status, stdout, what the terminal got)."""
        leader, follower = pty.openpty()
        try:
            proc = subprocess.Popen([SCAN, "--model", MODEL, "--glintbox", BIN, *args],
                                    stdout=subprocess.PIPE, stderr=follower)
            os.close(follower)
            out = proc.stdout.read()
            shown = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # EIO: every writer has closed the terminal
                    break
                if not chunk:
                    break
                shown += chunk
            proc.wait(timeout=TIMEOUT)
            return proc.returncode, out, shown
        finally:
            os.close(leader)

    def test_progress_only_on_a_terminal_and_not_with_quiet(self):
        folder = photo_folder("progress", 3, source="messi5.jpg")
        status, out, shown = self.run_on_terminal(folder)
        self.assertEqual(status, 0)
        self.assertEqual(len(parse_output(out)), 3)
        self.assertRegex(shown.decode(), r"3/3 photos, 3 frames, [0-9.]+ photos/s, 0:00 left")
        self.assertRegex(shown.decode(), r"glintbox-scan: 3 photos in 0:\d\d")
        status, out, shown = self.run_on_terminal("--quiet", folder)
        self.assertEqual((status, shown), (0, b""))
        piped = scan(folder)  # stderr a pipe: nothing on it
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))

    def test_help_explains_the_output(self):
        run = subprocess.run([SCAN, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0)
        shown = " ".join(run.stdout.split())
        for text in ('"mtime_ns"', '"error"', "as displayed", "EXIF orientation",
                     "surrogateescape", "--shard K/N", "--max-side S", "exit status",
                     "--decode-memory MIB (default 1024)", "--decode-seconds S (default 60)",
                     "--version", "141 (SIGPIPE)",
                     "S is at most 4096", "exclusive lock", "cut back to its last whole line"):
            self.assertIn(text, shown)

    def test_the_man_page_is_made_from_the_options_and_reads_cleanly(self):
        # The build makes it from the option parser and --help's sections:
        # every option and default of --help is on it, as roff that groff
        # reads without a warning.
        run = subprocess.run([SCAN, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        options = set(re.findall(r"(--[a-z][a-z-]+)", run.stdout.split("\n\n")[0]))
        self.assertGreaterEqual(len(options), 11)
        page_file = os.path.join(harness.build_dir(), "docs", "glintbox-scan.1")
        with open(page_file) as f:
            page = re.sub(r"\\f[BIR]", "", f.read()).replace("\\-", "-")
        for text in sorted(options) + ["--help", "(default 640)", "at most 4096", "(default 1024)",
                                       "(default 60)", "GLINTBOX_MODEL", "130 / 143", "141"]:
            with self.subTest(text):
                self.assertIn(text, page)
        groff = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page_file],
                               capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((groff.returncode, groff.stderr), (0, ""))


class InstalledTest(unittest.TestCase):
    def test_installed_program_scans_the_shared_photos_from_another_folder(self):
        work = fresh_dir("install")
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", harness.build_dir(),
                        "--prefix", prefix], check=True, capture_output=True, timeout=TIMEOUT)
        for rel in ("bin/glintbox-scan", "lib/python3/dist-packages/glintbox/scan/command.py",
                    "lib/python3/dist-packages/glintbox/scan/photos.py"):
            self.assertTrue(os.path.isfile(os.path.join(prefix, rel)), rel)
        elsewhere = os.path.join(work, "elsewhere")
        os.mkdir(elsewhere)
        relative = os.path.relpath(IMAGES, elsewhere)
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
        # No --glintbox: the installed one beside it.
        run = scan(relative, program=os.path.join(prefix, "bin", "glintbox-scan"), glintbox=None,
                   cwd=elsewhere, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        installed = parse_output(run.stdout)
        self.assertEqual(len(installed), 13)  # four photos and nine Pascal ones
        self.assertTrue(all(r["faces"] for r in installed if "dogs" not in r["path"]))
        source = scan(relative, cwd=elsewhere)
        self.assertEqual(run.stdout, source.stdout)


load_tests = harness.load_tests  # scratch folders removed when all passed


if __name__ == "__main__":
    unittest.main()

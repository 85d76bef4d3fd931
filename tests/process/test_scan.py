"""glintbox-scan (scan/glintbox-scan) on folders of photos made here from the
shared ones: formats and sizes, EXIF orientation, bad and hostile files,
resuming, shares and the GNU parallel recipe, failures, and the installed
program.

Expected faces come from the hand labels of the Pascal photos or from the
same photo stored upright, never from a pasted result line.
"""
import hashlib
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import numpy
from PIL import Image

import harness
from harness import match_labels, pascal_labels

SCAN = harness.repo_path("scan", "glintbox-scan")
BIN = harness.binary()
MODEL = harness.real_model()
IMAGES = harness.shared_path("images")
TIMEOUT = harness.RUN_TIMEOUT_SECONDS
ORIENTATION = 0x0112


def fresh_dir(name):
    return tempfile.mkdtemp(prefix=name + "_", dir=harness.work_dir("scan"))


def scan(*args, program=SCAN, glintbox=BIN, **kwargs):
    """Runs glintbox-scan with the test's glintbox and model; CompletedProcess (bytes)."""
    command = [program, "--model", MODEL, "--quiet"]
    if glintbox:
        command += ["--glintbox", glintbox]
    return subprocess.run(command + list(args), capture_output=True, timeout=TIMEOUT, **kwargs)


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
            assert keys == ["path", "bytes", "mtime_ns", "width", "height", "faces"], keys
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

        for max_side in ("640", "0"):
            with self.subTest(max_side=max_side):
                run = scan("--max-side", max_side, folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                found = {os.path.basename(r["path"]): r for r in parse_output(run.stdout)}
                self.assertEqual(len(found), 9)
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
            "notes.txt": "not a photo",
        }
        self.assertEqual(sorted(found), sorted([*expected_errors, "a_good.jpg", "z_good.jpg"]))
        for name, reason in expected_errors.items():
            with self.subTest(name):
                self.assertIn(reason, found[name].get("error", ""), found[name])
                path = found[name]["path"]
                info = os.lstat(path) if name == "h_broken_link.jpg" else os.stat(path)
                self.assertEqual((found[name]["bytes"], found[name]["mtime_ns"]),
                                 (info.st_size, info.st_mtime_ns))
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


class FailureTest(unittest.TestCase):
    def test_a_failing_glintbox_gives_status_2_with_its_line_and_the_photo(self):
        folder = photo_folder("failure", 2, source="messi5.jpg")
        run = subprocess.run([SCAN, "--quiet", "--model", "/nonexistent/yunet.onnx",
                              "--glintbox", BIN, folder], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout, b"")
        self.assertRegex(run.stderr.decode(), r"^glintbox-scan: {}: glintbox exited with status 2: "
                         r"glintbox: loading the model failed: .*yunet\.onnx.*\n$".format(
                             re.escape(os.path.join(folder, "p000.jpg"))))

    def test_usage_errors_give_status_1_before_anything_is_scanned(self):
        photo = os.path.join(IMAGES, "messi5.jpg")
        env = dict(os.environ)
        env.pop("GLINTBOX_MODEL", None)
        cases = [
            (["--model", MODEL, "--shard", "3/3", photo], r"--shard"),
            (["--model", MODEL, "--shard", "1", photo], r"--shard"),
            (["--model", MODEL, "--max-side", "-1", photo], r"--max-side"),
            (["--model", MODEL, "--score", "1.5", photo], r"--score"),
            (["--model", MODEL, "--nms", "0", photo], r"--nms"),
            ([photo], r"--model is required"),
            (["--model", MODEL, "/nonexistent/photos"], r"cannot scan /nonexistent/photos: "
                                                         r"No such file or directory"),
            (["--model", MODEL], r"PATH"),
            (["--model", MODEL, "--glintbox", "/nonexistent/glintbox", photo],
             r"cannot run glintbox: /nonexistent/glintbox"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                if "--glintbox" not in args:
                    args = ["--glintbox", BIN] + args
                run = subprocess.run([SCAN] + args, capture_output=True, env=env, timeout=TIMEOUT)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, b"")
                self.assertRegex(run.stderr.decode(), r"^glintbox-scan: .*" + message + r".*\n$")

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
        self.assertRegex(shown.decode(), r"3/3 photos, [0-9.]+ photos/s, 0:00 left")
        self.assertRegex(shown.decode(), r"glintbox-scan: 3 photos in 0:\d\d")
        status, out, shown = self.run_on_terminal("--quiet", folder)
        self.assertEqual((status, shown), (0, b""))
        piped = scan(folder)  # stderr a pipe: nothing on it
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))

    def test_help_explains_the_output(self):
        run = subprocess.run([SCAN, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0)
        for text in ('"mtime_ns"', '"error"', "as displayed", "EXIF orientation",
                     "surrogateescape", "--shard K/N", "--max-side S", "exit status"):
            self.assertIn(text, run.stdout)


class InstalledTest(unittest.TestCase):
    def test_installed_program_scans_the_shared_photos_from_another_folder(self):
        work = fresh_dir("install")
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", harness.build_dir(),
                        "--prefix", prefix], check=True, capture_output=True, timeout=TIMEOUT)
        for rel in ("bin/glintbox-scan", "share/glintbox/python/python_client.py",
                    "share/glintbox/python/photo_decode.py"):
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


if __name__ == "__main__":
    unittest.main()

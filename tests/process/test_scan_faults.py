"""glintbox-scan where trying to break it found faults: a stop while the
decoding processes start, a photo replaced while the scan runs, a memory
ceiling the system cannot set, a Pillow too old, a reader that goes away,
and what --version tells.

The expected identities and sizes come from the files themselves (os.stat,
Pillow), the versions from the build's own records of them (CMakeCache.txt
and the pinned release in scripts/fetch-onnxruntime.sh).
"""
import contextlib
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from PIL import Image

import harness
from test_scan import (BIN, IMAGES, MODEL, SCAN, TIMEOUT, child_pids, flat_png, fresh_dir,
                       parse_output, photo_folder, read_output, scan, wait_for_lines)

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's, named by Python 3.10 on


def decoder_pids(pid):
    """The scan's decoding processes (once they run the decoder: after exec)."""
    found = []
    for child in child_pids(pid):
        try:
            with open("/proc/{}/cmdline".format(child), "rb") as f:
                command = f.read()
        except OSError:
            continue
        if b"glintbox.scan.decoder" in command or b"--serve" in command:
            found.append(child)
    return found


def deaf_to(pid):
    """The stop signals a process neither receives nor dies of: those it
    blocks or ignores (Linux's /proc/PID/status)."""
    with open("/proc/{}/status".format(pid)) as f:
        masks = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
    held = int(masks["SigBlk"], 16) | int(masks["SigIgn"], 16)
    return {s for s in (signal.SIGINT, signal.SIGTERM) if held >> (s - 1) & 1}


def first_signal_states(proc, known, count, timeout=30):
    """{pid: the stop signals it is deaf to} for count decoding processes not
    in known, each looked at as soon as it runs the decoder."""
    states = {}
    deadline = time.monotonic() + timeout
    while len(states) < count and time.monotonic() < deadline:
        for pid in decoder_pids(proc.pid):
            if pid not in known and pid not in states:
                with contextlib.suppress(OSError):
                    states[pid] = deaf_to(pid)
    return states


def has_open(pid, path):
    with contextlib.suppress(OSError):
        return any(os.readlink("/proc/{}/fd/{}".format(pid, fd)) == path
                   for fd in os.listdir("/proc/{}/fd".format(pid)))
    return False


class StopTest(unittest.TestCase):
    def test_the_decoders_are_deaf_to_a_stop_from_their_first_instruction(self):
        # Ctrl-C in a terminal and Slurm's SIGTERM reach every process of the
        # scan. A decoding process that could die of one while it loads
        # Python and Pillow gave the photo it had been given an error line.
        # Looked at the moment each runs the decoder: the first two, and the
        # one started in place of a decoder that crashed on a photo.
        folder = fresh_dir("deaf")
        slow = os.path.join(folder, "a_slow.png")
        with open(slow, "wb") as f:
            f.write(flat_png(12000, 12000, 8, 2))  # 3 s to decode
        for k in range(6):  # photos left for the replacement
            shutil.copy(os.path.join(IMAGES, "messi5.jpg"),
                        os.path.join(folder, "b{}.jpg".format(k)))
        proc = subprocess.Popen([SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN, folder],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = first_signal_states(proc, set(), 2)
            deadline = time.monotonic() + 30
            busy = []
            while not busy and time.monotonic() < deadline:
                busy = [pid for pid in first if has_open(pid, slow)]
            self.assertEqual(len(busy), 1, "no decoder opened the slow photo")
            os.kill(busy[0], signal.SIGSEGV)
            replacement = first_signal_states(proc, set(first), 1)
        finally:
            out, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual((proc.returncode, err), (0, b""))
        stop = {signal.SIGINT, signal.SIGTERM}
        self.assertEqual(list(first.values()), [stop, stop])
        self.assertEqual(list(replacement.values()), [stop])
        self.assertEqual(len(parse_output(out)), 7)

    def test_a_stop_while_the_decoders_start_gives_no_photo_a_line(self):
        # Sent while the decoding processes load Python and Pillow (at the
        # moment they appear, and a little later, once photos were given to
        # them), a stop costs no photo a line: those under way get their
        # faces, the rest nothing, and the resumed scan gives each photo once.
        count = 8
        for signum, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            for delay in (0.0, 0.05, 0.15):
                with self.subTest(signal=signum.name, delay=delay):
                    folder = photo_folder("stop", count, source="messi5.jpg")
                    out = os.path.join(folder, "faces.jsonl")
                    proc = subprocess.Popen(
                        [SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN, "--out", out,
                         folder], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                        start_new_session=True)
                    deadline = time.monotonic() + 30
                    while not decoder_pids(proc.pid) and time.monotonic() < deadline:
                        time.sleep(0.001)
                    time.sleep(delay)
                    os.killpg(proc.pid, signum)
                    _, err = proc.communicate(timeout=TIMEOUT)
                    self.assertIn(proc.returncode, (status, 0), err)
                    if proc.returncode == status:
                        self.assertRegex(err.decode(), r"^glintbox-scan: stopped after \d+ of "
                                         r"{} photos; run the same command again to go on\n$"
                                         .format(count))
                    first = read_output(out)
                    self.assertEqual([r for r in first if "error" in r], [])
                    again = scan("--out", out, folder)
                    self.assertEqual(again.returncode, 0, again.stderr)
                    records = read_output(out)
                    photos = [name for name in os.listdir(folder) if name.endswith(".jpg")]
                    self.assertEqual(sorted(r["path"] for r in records),
                                     sorted(os.path.join(folder, name) for name in photos))
                    self.assertTrue(all(r["faces"] for r in records))


class ReplacedPhotoTest(unittest.TestCase):
    def test_the_line_describes_the_file_that_was_decoded(self):
        # The 20th photo is replaced by another one (another size) after the
        # folder was listed and before it is decoded: its line must give the
        # new file's size, time and picture, and a rerun must find it done.
        folder = photo_folder("replaced", 24, source="messi5.jpg")
        out = os.path.join(folder, "faces.jsonl")
        target = os.path.join(folder, "p020.jpg")
        proc = subprocess.Popen([SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN,
                                 "--out", out, folder], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True)
        wait_for_lines(out, 1, proc)
        os.killpg(proc.pid, signal.SIGSTOP)  # decoders are at most a few photos ahead
        try:
            replacement = os.path.join(IMAGES, "group_1920x1280.jpg")
            shutil.copy(replacement, target + ".new")
            os.utime(target + ".new", ns=(time.time_ns(), time.time_ns() + 10 ** 9))
            os.rename(target + ".new", target)
        finally:
            os.killpg(proc.pid, signal.SIGCONT)
        _, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual((proc.returncode, err), (0, b""))
        line = {r["path"]: r for r in read_output(out)}[target]
        info = os.stat(target)
        with Image.open(target) as image:
            size = image.size
        self.assertEqual((line["bytes"], line["mtime_ns"], line["width"], line["height"]),
                         (info.st_size, info.st_mtime_ns) + size)
        before = os.path.getsize(out)
        again = scan("--out", out, folder)
        self.assertEqual((again.returncode, os.path.getsize(out)), (0, before), again.stderr)


class RefusedAtOnceTest(unittest.TestCase):
    def test_what_cannot_work_ends_the_scan_with_one_line(self):
        fake = fresh_dir("old_pillow")
        os.mkdir(os.path.join(fake, "PIL"))
        with open(os.path.join(fake, "PIL", "__init__.py"), "w") as f:
            f.write('__version__ = "9.0.1"\n')  # Ubuntu 22.04's, without Image.Transpose
        photo = os.path.join(IMAGES, "messi5.jpg")
        # (environment, options, the line)
        cases = [
            ({}, ["--decode-memory", "99999999999999"],
             r"argument --decode-memory: invalid whole number of MiB from 64 to \d+ value: "
             r"'99999999999999' \(see glintbox-scan --help\)"),
            ({"PYTHONPATH": fake}, [], r"needs Pillow 9\.1 or later, found 9\.0\.1: pip install "
                                       r"'glintbox\[scan\]' \(Debian: apt install python3-pil\)"),
        ]
        for env, options, line in cases:
            with self.subTest(options=options, env=env):
                run = scan(*options, photo, env=dict(os.environ, **env))
                self.assertEqual((run.returncode, run.stdout), (1, b""), run.stderr)
                self.assertRegex(run.stderr.decode(), "^glintbox-scan: " + line + "\n$")

    def test_the_largest_ceiling_is_applied(self):
        largest = str(((1 << 63) - 1) >> 20)
        run = scan("--decode-memory", largest, os.path.join(IMAGES, "messi5.jpg"))
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertTrue(parse_output(run.stdout)[0]["faces"])


class ReaderGoneTest(unittest.TestCase):
    def test_a_reader_that_goes_away_ends_it_as_sigpipe_does(self):
        # More lines than a pipe of one page holds: the reader leaves after
        # the first, with the rest still to be written.
        folder = photo_folder("pipe", 60, source="messi5.jpg")
        clip = os.path.join(folder, "noise.gif")
        frames = [Image.frombytes("L", (32, 32), os.urandom(32 * 32)) for _ in range(300)]
        frames[0].save(clip, save_all=True, append_images=frames[1:])
        module = [sys.executable, "-m", "glintbox", clip, "--model", MODEL, "--program", BIN]
        env = dict(os.environ, PYTHONPATH=harness.repo_path("clients", "python"))
        for command in ([SCAN, "--quiet", "--model", MODEL, "--glintbox", BIN, folder], module):
            with self.subTest(command[1]):
                proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=env)
                fcntl.fcntl(proc.stdout.fileno(), F_SETPIPE_SZ, 4096)
                first = proc.stdout.readline()
                proc.stdout.close()  # as head -1 does
                err = proc.stderr.read()
                proc.stderr.close()
                proc.wait(timeout=TIMEOUT)
                self.assertTrue(first.startswith(b"{"), first)
                self.assertEqual((proc.returncode, err), (-signal.SIGPIPE, b""))


class VersionTest(unittest.TestCase):
    def test_versions_recorded_when_the_program_was_built(self):
        with open(os.path.join(harness.build_dir(), "CMakeCache.txt")) as f:
            project = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)
        with open(harness.repo_path("scripts", "fetch-onnxruntime.sh")) as f:
            runtime = re.search(r"^pinned=(.+)$", f.read(), re.M).group(1)
        elsewhere = os.path.join(fresh_dir("version"), "glintbox")
        shutil.copy(BIN, elsewhere)
        module = [sys.executable, "-m", "glintbox", "--version", "--program"]
        env = dict(os.environ, PYTHONPATH=harness.repo_path("clients", "python"))
        # (command, its first line, what it says of the program)
        cases = [
            ([SCAN, "--version", "--glintbox", BIN], "glintbox-scan " + project,
             "{} with ONNX Runtime {} ({})".format(project, runtime, BIN)),
            ([SCAN, "--version", "--glintbox", elsewhere], "glintbox-scan " + project,
             "unknown ({})".format(elsewhere)),
            (module + [BIN], "glintbox Python package " + project,
             "{} with ONNX Runtime {} ({})".format(project, runtime, BIN)),
        ]
        for command, first, program in cases:
            with self.subTest(command[0], program=program):
                run = subprocess.run(command, capture_output=True, text=True, env=env,
                                     timeout=TIMEOUT)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                lines = run.stdout.splitlines()
                self.assertTrue(lines[0].startswith(first), lines)
                self.assertEqual(lines[1], "glintbox program: " + program)


load_tests = harness.load_tests  # scratch folders removed when all passed


if __name__ == "__main__":
    unittest.main()

"""What the parent, its environment and the system can do around glintbox:
non-blocking pipes, closed descriptors, a file-size limit or a full disk, a
shared stderr, other runtime releases, a missing or crashing runtime library.

Whatever happens, glintbox answers every frame it read, or ends with exactly
one "glintbox:" line and status 1 or 2; standard output only ever holds whole
lines. Each case arranges the plumbing itself (pipes, limits, copies of the
program), which a row of the bad-input table cannot.
"""
import fcntl
import os
import re
import resource
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness

F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ, not named before Python 3.10
TIMEOUT = harness.RUN_TIMEOUT_SECONDS
SANITIZED = os.environ.get("GLINTBOX_SANITIZED", "0") not in ("0", "", "FALSE", "OFF")

# Frames of zeros give the crafted model no faces, so every line is
# {"frame":N,"faces":[]} and its length is known in advance.
W, H = 32, 32
FRAME = W * H * 3
EMPTY_LINE = '{"frame":%d,"faces":[]}\n'


def crafted_args():
    return harness.model_args(harness.generated_model("crafted.onnx"), W, H)


def patterned_frames(count):
    """Frames whose bytes vary, so the crafted model finds boxes in them."""
    return bytes((i * 31 + i // 7) % 251 for i in range(count * FRAME))


def finish(proc, timeout=TIMEOUT):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("glintbox hung")


class NonBlockingPipes(unittest.TestCase):
    def test_late_bytes_on_a_non_blocking_stdin_are_waited_for(self):
        # Some parents share O_NONBLOCK with the child's end of the pipe; a
        # frame that arrives in two halves must not end the input.
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        proc = subprocess.Popen([harness.binary(), *crafted_args()], stdin=read_end,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(read_end)
        frames = patterned_frames(50)

        def produce():
            with os.fdopen(write_end, "wb", buffering=0) as out:
                for at in range(0, len(frames), FRAME // 2):
                    out.write(frames[at:at + FRAME // 2])
                    time.sleep(0.002)

        producer = threading.Thread(target=produce)
        producer.start()
        out, err = proc.communicate(timeout=TIMEOUT)
        producer.join()
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual([line["frame"] for line in harness.parse_lines(out)], list(range(50)))

    def test_a_pausing_reader_of_a_non_blocking_stdout_gets_every_line(self):
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)  # full after a few dozen lines
        os.set_blocking(write_end, False)
        proc = subprocess.Popen([harness.binary(), *crafted_args()], stdin=subprocess.PIPE,
                                stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        frames = patterned_frames(1500)
        feeder = threading.Thread(target=harness._feed, args=(proc.stdin, frames, None, None))
        feeder.start()
        time.sleep(1.5)  # the reader pauses; glintbox must wait, not fail
        with os.fdopen(read_end, "rb") as lines:
            out = lines.read()
        feeder.join()
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual((finish(proc), err), (0, b""))
        self.assertEqual([line["frame"] for line in harness.parse_lines(out)],
                         list(range(1500)))


class FailedWrites(unittest.TestCase):
    def run_into_file(self, path, limit, flags):
        """Three frames into the file at path, under a file-size limit."""
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | flags, 0o644)
        try:
            run = subprocess.run(
                [harness.binary(), *crafted_args()], input=bytes(3 * FRAME), stdout=fd,
                capture_output=False, stderr=subprocess.PIPE, timeout=TIMEOUT,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        finally:
            os.close(fd)
        with open(path, "rb") as f:
            return run.returncode, run.stderr, f.read()

    def test_file_size_limit_leaves_only_whole_lines(self):
        # The limit falls 10 bytes into the third line: the write fails with
        # EFBIG (not death by SIGXFSZ) and the partial line is cut off again.
        lines = (EMPTY_LINE % 0 + EMPTY_LINE % 1).encode()
        path = os.path.join(harness.work_dir("writes"), "limited.jsonl")
        if os.path.exists(path):
            os.remove(path)
        status, err, content = self.run_into_file(path, len(lines) + 10, os.O_TRUNC)
        self.assertEqual(status, 2)
        self.assertEqual(err, b"glintbox: writing the result line failed: File too large\n")
        self.assertEqual(content, lines)

    def test_a_file_opened_for_appending_is_never_cut(self):
        # Other writers may share it: their lines must survive, so the partial
        # line stays.
        theirs = b"another writer's line\n"
        path = os.path.join(harness.work_dir("writes"), "shared.jsonl")
        with open(path, "wb") as f:
            f.write(theirs)
        first = (EMPTY_LINE % 0).encode()
        status, err, content = self.run_into_file(path, len(theirs) + len(first) + 10,
                                                  os.O_APPEND)
        self.assertEqual(status, 2)
        self.assertEqual(err, b"glintbox: writing the result line failed: File too large\n")
        self.assertEqual(content, theirs + first + (EMPTY_LINE % 1).encode()[:10])

    def test_full_disk(self):
        with open("/dev/full", "wb") as full:
            run = subprocess.run([harness.binary(), *crafted_args()], input=bytes(FRAME),
                                 stdout=full, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual((run.returncode, run.stderr),
                         (2, b"glintbox: writing the result line failed: "
                             b"No space left on device\n"))

    def test_usage_error_with_nobody_reading_stderr_still_gives_status_1(self):
        # The signal must be ignored before the command line is even looked
        # at: this write is the first thing glintbox does.
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.Popen([harness.binary()], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        self.assertEqual(finish(proc), 1)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class OneWritePerLine(unittest.TestCase):
    """Helpers often share one stderr or one pipe: a line written in pieces
    can be mixed with another helper's. Counted with strace, not hoped for."""

    def writes_to(self, fd, args, stdin):
        log = os.path.join(harness.work_dir("strace"), "writes.log")
        # LeakSanitizer cannot work under a tracer; the sanitizer run checks leaks elsewhere.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        run = subprocess.run(["strace", "-f", "-qq", "-e", "trace=write,writev,pwrite64",
                              "-e", "signal=none", "-o", log, harness.binary(), *args],
                             input=stdin, capture_output=True, timeout=TIMEOUT, env=env)
        with open(log) as f:
            calls = [line for line in f if re.search(r"\b(write|writev|pwrite64)\(%d," % fd, line)]
        return run, calls

    def test_each_diagnostic_line_is_one_write(self):
        cases = [
            (["--model", "m.onnx", "--width", "12px", "--height", "8"], b"",
             b"glintbox: expected a positive whole number for: --width\n"),
            (harness.model_args("/nonexistent/m.onnx", W, H), b"",
             b"glintbox: loading the model failed: "),
            (harness.model_args(harness.generated_model("missing_output.onnx"), W, H),
             bytes(FRAME), b"glintbox: running YuNet failed: "),
        ]
        for args, stdin, start in cases:
            with self.subTest(args=args):
                run, calls = self.writes_to(2, args, stdin)
                self.assertTrue(run.stderr.startswith(start), run.stderr)
                self.assertEqual(run.stderr.count(b"\n"), 1)
                self.assertEqual(len(calls), 1, calls)

    def test_each_result_line_is_one_write(self):
        run, calls = self.writes_to(1, crafted_args(), patterned_frames(3))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(len(harness.parse_lines(run.stdout)), 3)
        self.assertEqual(len(calls), 3, calls)


class NoStateBetweenRuns(unittest.TestCase):
    def test_nothing_is_written_under_the_users_folders(self):
        # The runtime's telemetry would keep an event store and a device id
        # in the user's cache folder on every run.
        home = tempfile.mkdtemp(dir=harness.work_dir())
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"))
        run = subprocess.run([harness.binary(), *crafted_args()], input=patterned_frames(2),
                             capture_output=True, env=env, timeout=TIMEOUT)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(len(harness.parse_lines(run.stdout)), 2)
        self.assertEqual(os.listdir(home), [])


class RuntimeLibraries(unittest.TestCase):
    """glintbox loads libonnxruntime.so.1 itself: LD_LIBRARY_PATH first, then
    its run path. Any official release from 1.23 on must run it; an older one,
    a missing one or a broken one gets one line of glintbox's own."""

    @classmethod
    def setUpClass(cls):
        width, height, cls.photo = harness.decode_image(harness.shared_path("images",
                                                                            "messi5.jpg"))
        cls.args = harness.model_args(harness.real_model(), width, height)

    def run_with_library_dir(self, directory, extra_env=None, binary=None):
        env = dict(os.environ, LD_LIBRARY_PATH=directory, **(extra_env or {}))
        return subprocess.run([binary or harness.binary(), *self.args], input=self.photo,
                              capture_output=True, env=env, timeout=TIMEOUT)

    def test_official_releases(self):
        releases = os.environ["GLINTBOX_RUNTIME_RELEASES"]
        lines = {}
        for name, directory in (("1.23.2", os.path.join(releases, "1.23.2")),
                                ("pinned", os.environ["GLINTBOX_PINNED_RUNTIME_DIR"])):
            with self.subTest(release=name):
                run = self.run_with_library_dir(directory)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                lines[name] = harness.parse_lines(run.stdout)
                self.assertEqual(len(lines[name]), 1)
        # The releases' kernels may round differently; the face is the same.
        old, new = lines["1.23.2"][0]["faces"], lines["pinned"][0]["faces"]
        self.assertEqual(len(old), len(new))
        self.assertGreaterEqual(len(new), 1)
        for a, b in zip(old, new):
            for key in ("x", "y", "w", "h", "score"):
                self.assertAlmostEqual(a[key], b[key], delta=0.002)
        with self.subTest(release="1.22.0"):
            run = self.run_with_library_dir(os.path.join(releases, "1.22.0"))
            self.assertEqual((run.returncode, run.stdout, run.stderr),
                             (2, b"", b"glintbox: this onnxruntime library is older than the "
                                      b"helper was built for\n"))

    def test_a_library_without_the_api_says_so_alone(self):
        # This one prints its own complaint, as old releases do; only
        # glintbox's line may reach stderr.
        run = self.run_with_library_dir(
            os.path.join(os.environ["GLINTBOX_FAKE_RUNTIMES"], "old_runtime"))
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (2, b"", b"glintbox: this onnxruntime library is older than the "
                                  b"helper was built for\n"))

    def test_missing_or_broken_library(self):
        # A copy of the program whose run path leads nowhere.
        folder = tempfile.mkdtemp(dir=harness.work_dir())
        os.makedirs(os.path.join(folder, "bin"))
        lonely = os.path.join(folder, "bin", "glintbox")
        shutil.copy(harness.binary(), lonely)
        run = self.run_with_library_dir("", binary=lonely)
        self.assertEqual((run.returncode, run.stdout), (2, b""))
        self.assertEqual(run.stderr,
                         b"glintbox: the onnxruntime library cannot be loaded: "
                         b"libonnxruntime.so.1: cannot open shared object file: "
                         b"No such file or directory\n")
        broken = os.path.join(folder, "broken")
        os.makedirs(broken)
        with open(os.path.join(broken, "libonnxruntime.so.1"), "wb") as f:
            f.write(b"not a library\n" * 100)
        run = self.run_with_library_dir(broken)
        self.assertEqual((run.returncode, run.stdout), (2, b""))
        self.assertTrue(run.stderr.startswith(
            b"glintbox: the onnxruntime library cannot be loaded: "), run.stderr)
        self.assertEqual(run.stderr.count(b"\n"), 1)

    @unittest.skipIf(SANITIZED, "sanitizer builds keep their own crash reports")
    def test_a_crashing_runtime_ends_with_one_line(self):
        directory = os.path.join(os.environ["GLINTBOX_FAKE_RUNTIMES"], "crashing_runtime")
        for signal_name in ("SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"):
            with self.subTest(signal=signal_name):
                run = self.run_with_library_dir(directory, {"GLINTBOX_TEST_CRASH": signal_name})
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr,
                                 b"glintbox: the runtime crashed: %s\n" % signal_name.encode())
                self.assertEqual(run.stdout, b"")


if __name__ == "__main__":
    unittest.main()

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
import media

F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ, not named before Python 3.10
TIMEOUT = harness.RUN_TIMEOUT_SECONDS

# Frames of zeros give the crafted model no faces, so every line is
# {"frame":N,"faces":[]} and its length is known in advance.
W, H = 32, 32
FRAME = W * H * 3
EMPTY_LINE = '{"frame":%d,"faces":[]}\n'

WRITE_FAILED = "glintbox: writing the result line failed: "
TOO_LARGE = WRITE_FAILED + "File too large"
TOO_OLD = "glintbox: this onnxruntime library is older than the helper was built for"
CANNOT_LOAD = "glintbox: the onnxruntime library cannot be loaded: "
UNUSABLE = "glintbox: this onnxruntime library cannot be used: OrtGetApiBase returned null"


def crafted_args():
    return harness.model_args(harness.generated_model("crafted.onnx"), W, H)


def patterned_frames(count):
    """Frames in which the crafted model finds boxes."""
    return media.varied_frames(count, W, H)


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
        harness.answered(harness.Result(proc.returncode, out, err), 50)

    def test_a_pausing_reader_of_a_non_blocking_stdout_gets_every_line(self):
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)  # full after a few dozen lines
        os.set_blocking(write_end, False)
        proc = subprocess.Popen([harness.binary(), *crafted_args()], stdin=subprocess.PIPE,
                                stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        frames = patterned_frames(1500)
        feeder = threading.Thread(target=harness.feed, args=(proc.stdin, frames))
        feeder.start()
        time.sleep(1.5)  # the reader pauses; glintbox must wait, not fail
        with os.fdopen(read_end, "rb") as lines:
            out = lines.read()
        feeder.join()
        err = proc.stderr.read()
        proc.stderr.close()
        harness.answered(harness.Result(finish(proc), out, err), 1500)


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
        harness.failed(harness.Result(status, content, err), 2, line=TOO_LARGE, answered_before=2)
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
        harness.one_diagnostic(err, line=TOO_LARGE)
        self.assertEqual(content, theirs + first + (EMPTY_LINE % 1).encode()[:10])

    def test_full_disk(self):
        with open("/dev/full", "wb") as full:
            run = subprocess.run([harness.binary(), *crafted_args()], input=bytes(FRAME),
                                 stdout=full, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 2)
        harness.one_diagnostic(run.stderr, line=WRITE_FAILED + "No space left on device")

    def test_reader_closing_stdout_before_any_line(self):
        # The reader is gone before the first line: one diagnostic, status 2,
        # instead of a silent death by SIGPIPE.
        proc = subprocess.Popen([harness.binary(), *crafted_args()], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.close()
        harness.feed(proc.stdin, patterned_frames(3))
        status = finish(proc)
        err = proc.stderr.read()
        proc.stderr.close()
        harness.failed(harness.Result(status, b"", err), 2, line=WRITE_FAILED + "Broken pipe")

    def test_reader_closing_stdout_while_frames_keep_coming(self):
        # The parent reads one line, stops reading and keeps stdin open:
        # glintbox must end at its next line, not wait for the end of input.
        width, height, photo = media.photo()
        proc = subprocess.Popen([harness.binary(),
                                 *harness.model_args(harness.real_model(), width, height)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            proc.stdin.write(photo)
            proc.stdin.flush()
            first = proc.stdout.readline()
            proc.stdout.close()
            proc.stdin.write(media.varied_frames(1, width, height))
            proc.stdin.flush()
            deadline = time.monotonic() + TIMEOUT
            while proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIsNotNone(proc.poll(), "glintbox kept running with stdout closed")
        finally:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass
            proc.wait()
        err = proc.stderr.read()
        proc.stderr.close()
        harness.failed(harness.Result(proc.returncode, first, err), 2,
                       line=WRITE_FAILED + "Broken pipe", answered_before=1)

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
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        tracer = ["strace", "-f", "-qq", "-e", "trace=write,writev,pwrite64",
                  "-e", "signal=none", "-o", log, harness.binary()]
        run = harness.run(args, stdin, env=env, program=tracer)
        with open(log) as f:
            calls = [line for line in f if re.search(r"\b(write|writev|pwrite64)\(%d," % fd, line)]
        return run, calls

    def test_each_diagnostic_line_is_one_write(self):
        # (arguments, stdin, status, the line or its start)
        cases = [
            (["--model", "m.onnx", "--width", "12px", "--height", "8"], b"", 1,
             {"line": "glintbox: expected a positive whole number for: --width"}),
            (harness.model_args("/nonexistent/m.onnx", W, H), b"", 2,
             {"prefix": "glintbox: loading the model failed: "}),
            (harness.model_args(harness.generated_model("missing_output.onnx"), W, H),
             bytes(FRAME), 2, {"prefix": "glintbox: running YuNet failed: "}),
        ]
        for args, stdin, status, expected in cases:
            with self.subTest(args=args):
                run, calls = self.writes_to(2, args, stdin)
                harness.failed(run, status, **expected)
                self.assertEqual(len(calls), 1, calls)

    def test_each_result_line_is_one_write(self):
        run, calls = self.writes_to(1, crafted_args(), patterned_frames(3))
        harness.answered(run, 3)
        self.assertEqual(len(calls), 3, calls)


class NoStateBetweenRuns(unittest.TestCase):
    def test_nothing_is_written_under_the_users_folders(self):
        # The runtime's telemetry would keep an event store and a device id
        # in the user's cache folder on every run.
        home = tempfile.mkdtemp(dir=harness.work_dir())
        env = {"HOME": home, "XDG_CACHE_HOME": os.path.join(home, ".cache")}
        harness.answered(harness.run(crafted_args(), patterned_frames(2), env=env), 2)
        self.assertEqual(os.listdir(home), [])


class RuntimeLibraries(unittest.TestCase):
    """glintbox loads libonnxruntime.so.1 itself: LD_LIBRARY_PATH first, then
    its run path. Any official release from 1.23 on must run it; an older one,
    a missing one or a broken one gets one line of glintbox's own."""

    @classmethod
    def setUpClass(cls):
        width, height, cls.photo = media.photo()
        cls.args = harness.model_args(harness.real_model(), width, height)

    def run_with_library_dir(self, directory, extra_env=None, binary=None):
        env = dict(LD_LIBRARY_PATH=directory, **(extra_env or {}))
        return harness.run(self.args, self.photo, env=env,
                           program=[binary or harness.binary()])

    def test_official_releases(self):
        lines = {}
        for name, directory in (("1.23.2", harness.runtime_release_dir("1.23.2")),
                                ("pinned", harness.pinned_runtime_dir())):
            with self.subTest(release=name):
                lines[name] = harness.answered(self.run_with_library_dir(directory))
        # The releases' kernels may round differently; the face is the same.
        old, new = lines["1.23.2"][0]["faces"], lines["pinned"][0]["faces"]
        self.assertEqual(len(old), len(new))
        self.assertGreaterEqual(len(new), 1)
        for a, b in zip(old, new):
            for key in ("x", "y", "w", "h", "score"):
                self.assertAlmostEqual(a[key], b[key], delta=0.002)
        with self.subTest(release="1.22.0"):
            run = self.run_with_library_dir(harness.runtime_release_dir("1.22.0"))
            harness.failed(run, 2, line=TOO_OLD)

    def test_a_library_without_the_api_says_so_alone(self):
        # "old" prints its own complaint, as old releases do; only glintbox's
        # line may reach stderr. "null" offers no API at all (a crash before).
        for kind, line in (("old", TOO_OLD), ("null", UNUSABLE)):
            with self.subTest(kind):
                harness.failed(self.run_with_library_dir(harness.fake_runtime_dir(kind)), 2,
                               line=line)

    def test_missing_or_broken_library(self):
        # A copy of the program whose run path leads nowhere.
        folder = tempfile.mkdtemp(dir=harness.work_dir())
        os.makedirs(os.path.join(folder, "bin"))
        lonely = os.path.join(folder, "bin", "glintbox")
        shutil.copy(harness.binary(), lonely)
        run = self.run_with_library_dir("", binary=lonely)
        harness.failed(run, 2, line=CANNOT_LOAD + "libonnxruntime.so.1: cannot open shared "
                                                  "object file: No such file or directory")
        broken = os.path.join(folder, "broken")
        os.makedirs(broken)
        with open(os.path.join(broken, "libonnxruntime.so.1"), "wb") as f:
            f.write(b"not a library\n" * 100)
        run = self.run_with_library_dir(broken)
        harness.failed(run, 2, prefix=CANNOT_LOAD)

    @unittest.skipIf(harness.sanitized(), "sanitizer builds keep their own crash reports")
    def test_a_crashing_runtime_ends_with_one_line(self):
        directory = harness.fake_runtime_dir("crashing")
        for signal_name in ("SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"):
            with self.subTest(signal=signal_name):
                run = self.run_with_library_dir(directory, {"GLINTBOX_TEST_CRASH": signal_name})
                harness.failed(run, 2, line="glintbox: the runtime crashed: " + signal_name)


if __name__ == "__main__":
    unittest.main()

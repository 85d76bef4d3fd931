"""The Detector against tests/stand_in/glintbox-stand-in (which speaks the
protocol with scripted delays, bad lines, exits and signals) and against the
package's MockTransport: the live mode's lag at exact delays, interrupted
calls, fork, programs that cannot run, and failures, exactly and fast.

Frames are marked: frame k starts with the bytes k % 256 and k // 256, and
the stand-in's "echo" answer gives them back as its face's x and y * 256,
so a test sees which frame each answer belongs to."""
import json
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

import glintbox
from glintbox import _program

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, os.pardir, os.pardir, os.pardir, "tests", "stand_in",
                        "glintbox-stand-in")
WIDTH, HEIGHT = 64, 48


SCRIPTS = tempfile.TemporaryDirectory(prefix="glintbox_stand_in_")  # removed at exit


def script(**parts):
    """A stand-in script file (its --model)."""
    handle, path = tempfile.mkstemp(suffix=".json", dir=SCRIPTS.name)
    with os.fdopen(handle, "w") as f:
        json.dump(parts, f)
    return path


def marked(k, width=WIDTH, height=HEIGHT):
    frame = bytearray(width * height * 3)
    frame[0], frame[1] = k % 256, k // 256
    return frame


def mark_of(faces):
    """The frame an echo answer belongs to."""
    (face,) = faces
    return round(face.x * 256) + 256 * round(face.y * 256)


def stand_in(steps, width=WIDTH, height=HEIGHT, **parts):
    return glintbox.Detector(script(frames=steps, **parts), width, height, program=STAND_IN)


class Alarm:
    """Raises TimeoutError in the main thread after seconds, as a signal
    handler's timeout does."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __enter__(self):
        def ring(signum, frame):
            raise TimeoutError("alarm")
        self.previous = signal.signal(signal.SIGALRM, ring)
        signal.setitimer(signal.ITIMER_REAL, self.seconds)
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)


class LiveModeTest(unittest.TestCase):
    def test_results_never_lag_more_than_one_frame_behind_a_faster_source(self):
        # glintbox takes 60 ms a frame, the source gives one every 10 ms: most
        # frames are skipped, and every result delivered answers the newest
        # frame given or the one before it.
        newest = [-1]

        def source():
            for k in range(120):
                newest[0] = k
                yield marked(k)
                time.sleep(0.01)

        lags, indexes = [], []
        with stand_in([{"delay": 60, "faces": "echo"}]) as detector:
            for result in detector.stream(source(), latest=True):
                lags.append(newest[0] - result.index)
                indexes.append(result.index)
                self.assertEqual(mark_of(result.faces), result.index)  # its own frame's answer
        self.assertGreater(len(indexes), 5)
        self.assertLess(len(indexes), 60)  # frames were skipped
        self.assertEqual(indexes, sorted(set(indexes)))
        self.assertLessEqual(max(lags), 1, lags)

    def test_a_slow_consumer_gets_the_newest_frame_not_a_queue(self):
        newest = [-1]

        def source():
            for k in range(100):
                newest[0] = k
                yield marked(k)
                time.sleep(0.005)

        with stand_in([{"delay": 10, "faces": "echo"}]) as detector:
            for result in detector.stream(source(), latest=True):
                self.assertLessEqual(newest[0] - result.index, 1)
                time.sleep(0.05)  # the consumer is the slow one here


class InterruptedTest(unittest.TestCase):
    BIG = (1280, 720)  # a frame far larger than a pipe holds

    def test_a_call_interrupted_mid_frame_leaves_every_later_answer_right(self):
        width, height = self.BIG
        detector = stand_in([{"delay": 300, "faces": "echo"}], width, height)
        self.addCleanup(detector.close)
        first = {}
        # Frame 0 keeps the stand-in busy 300 ms; frame 1's write then fills
        # the pipe and waits, and the alarm interrupts it.
        other = threading.Thread(target=lambda: first.update(faces=detector.detect(
            marked(0, width, height))))
        other.start()
        time.sleep(0.05)
        with self.assertRaises(TimeoutError), Alarm(0.1):
            detector.detect(marked(1, width, height))
        other.join()
        self.assertEqual(mark_of(first["faces"]), 0)
        for k in (2, 3):
            self.assertEqual(mark_of(detector.detect(marked(k, width, height))), k)

    def test_threads_sharing_a_detector_get_their_own_answers_through_interruptions(self):
        width, height = self.BIG
        detector = stand_in([{"delay": 20, "faces": "echo"}], width, height)
        self.addCleanup(detector.close)
        wrong = []

        def other():
            for k in range(1000, 1030):
                got = mark_of(detector.detect(marked(k, width, height)))
                if got != k:
                    wrong.append((k, got))

        thread = threading.Thread(target=other)
        thread.start()
        interrupted = 0
        for k in range(30):
            try:
                with Alarm(0.005 + 0.003 * (k % 5)):
                    got = mark_of(detector.detect(marked(k, width, height)))
                if got != k:
                    wrong.append((k, got))
            except TimeoutError:
                interrupted += 1
        thread.join()
        self.assertEqual(wrong, [])
        self.assertGreater(interrupted, 0)
        self.assertEqual(mark_of(detector.detect(marked(7, width, height))), 7)


class ForkTest(unittest.TestCase):
    def test_a_forked_child_gets_a_clear_error_and_the_parent_is_untouched(self):
        detector = stand_in([{"faces": "echo"}])
        self.assertEqual(mark_of(detector.detect(marked(1))), 1)
        child = os.fork()
        if child == 0:  # the child: its inherited detector refuses at once
            status = 3
            try:
                detector.detect(marked(2))
            except glintbox.ForkedError as error:
                status = 0 if "make a new Detector in the child" in str(error) else 4
            except BaseException:
                status = 5
            os._exit(status)
        _, status = os.waitpid(child, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(mark_of(detector.detect(marked(3))), 3)
        detector.close()
        self.assertEqual(detector._channel.popen.returncode, 0)

    def test_close_is_not_held_up_by_forked_children(self):
        # A pool of forked workers holds copies of everything open; glintbox
        # must still see its input end when the parent closes it.
        detector = stand_in([{"faces": "echo"}])
        self.assertEqual(mark_of(detector.detect(marked(5))), 5)
        context = multiprocessing.get_context("fork")
        with context.Pool(2) as pool:
            self.assertEqual(pool.map(abs, [-1, -2]), [1, 2])  # the workers are alive
            detector.close()
            self.assertEqual(detector._channel.popen.returncode, 0)  # not killed


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.copy = os.path.join(self.folder, "glintbox")
        shutil.copy(STAND_IN, self.copy)
        os.chmod(self.copy, 0o644)  # mode bits lost in a copy

    def test_a_program_that_is_there_but_cannot_run_is_named_with_why(self):
        with self.assertRaises(glintbox.CannotRun) as caught:
            glintbox.Detector(script(), WIDTH, HEIGHT, program=self.copy)
        self.assertIsInstance(caught.exception, PermissionError)
        self.assertRegex(str(caught.exception), "^cannot run the glintbox program {}: ".format(
            self.copy))

    def test_the_package_never_switches_to_another_program_in_silence(self):
        native = os.path.join(self.folder, "_native")
        os.makedirs(os.path.join(native, "bin"))
        os.rename(self.copy, os.path.join(native, "bin", "glintbox"))
        saved = _program._NATIVE
        _program._NATIVE = native
        self.addCleanup(setattr, _program, "_NATIVE", saved)
        path = dict(os.environ, PATH=os.path.dirname(STAND_IN))  # a glintbox on PATH too
        with unittest.mock.patch.dict(os.environ, path):
            with self.assertRaises(glintbox.CannotRun) as caught:
                glintbox.find_program()
        self.assertIn(os.path.join(native, "bin", "glintbox"), str(caught.exception))

    def test_the_command_says_in_one_line_that_it_cannot_run_the_program(self):
        package = os.path.join(self.folder, "package")
        shutil.copytree(os.path.join(HERE, os.pardir, "glintbox"),
                        os.path.join(package, "glintbox"),
                        ignore=shutil.ignore_patterns("__pycache__", "_native"))
        os.makedirs(os.path.join(package, "glintbox", "_native", "bin"))
        os.rename(self.copy, os.path.join(package, "glintbox", "_native", "bin", "glintbox"))
        run = subprocess.run([sys.executable, "-c", "from glintbox._launcher import main; main()",
                              "--model", "m"], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PYTHONPATH=package))
        self.assertEqual(run.returncode, 2)
        self.assertRegex(run.stderr, r"^glintbox: cannot run the program installed with this "
                                     r"package: [^\n]*/_native/bin/glintbox: Permission denied\n$")


class StandInFailuresTest(unittest.TestCase):
    def test_failures_come_as_glintbox_error_after_the_results_before_them(self):
        # (script parts, the error's status, its line)
        cases = [
            (dict(frames=[{"faces": "echo"}, {"faces": "echo"},
                          {"stderr": "glintbox: running YuNet failed: x", "exit": 2}]),
             2, "glintbox: running YuNet failed: x"),
            (dict(frames=[{"faces": "echo"}, {"faces": "echo"}, {"signal": "SIGSEGV"}]),
             -signal.SIGSEGV, ""),
            (dict(frames=[{"faces": "echo"}, {"faces": "echo"}, {"line": "Ready."}]),
             -signal.SIGKILL, "wrote a line that is not a result line (not JSON"),
            (dict(frames=[{"faces": "echo"}, {"faces": "echo"},
                          {"line": '{"frame":7,"faces":[]}'}]),
             -signal.SIGKILL, "not a result line (wrong frame"),
        ]
        for parts, status, line in cases:
            with self.subTest(parts=parts):
                detector = glintbox.Detector(script(**parts), WIDTH, HEIGHT, program=STAND_IN)
                got = []
                with self.assertRaises(glintbox.GlintboxError) as caught:
                    for result in detector.stream(marked(k) for k in range(10)):
                        got.append(mark_of(result.faces))
                self.assertEqual(got, [0, 1])
                self.assertEqual(caught.exception.status, status)
                self.assertIn(line, caught.exception.line)
                detector.close()  # already reported: nothing more raised

    def test_a_model_that_cannot_be_read_is_refused_at_once(self):
        unreadable = script()
        os.chmod(unreadable, 0)
        if os.access(unreadable, os.R_OK):
            self.skipTest("running as root: every file can be read")
        with self.assertRaises(PermissionError):
            glintbox.Detector(unreadable, WIDTH, HEIGHT, program=STAND_IN)


class MockTransportTest(unittest.TestCase):
    def test_detect_and_streams_through_a_mock(self):
        def handler(index, frame):
            if frame[0] == 255:
                raise glintbox.GlintboxError(2, "glintbox: out of memory")
            return [(frame[0] / 256, 0.0, 0.5, 0.5, 0.9)] if frame[0] else []

        with glintbox.Detector(None, WIDTH, HEIGHT,
                               transport=glintbox.MockTransport(handler)) as detector:
            self.assertEqual(detector.detect(marked(0)), [])
            (face,) = detector.detect(marked(64))
            self.assertEqual((face.x, face.pixels), (0.25, (16, 0, 32, 24)))
            indexes = [r.index for r in detector.stream(marked(k) for k in range(1, 20))]
            self.assertEqual(indexes, list(range(19)))
            with self.assertRaises(glintbox.GlintboxError) as caught:
                detector.detect(marked(255))
            self.assertEqual(caught.exception.line, "glintbox: out of memory")

    def test_a_wrong_frame_is_refused_unsent(self):
        sent = []
        with glintbox.Detector(None, WIDTH, HEIGHT, transport=glintbox.MockTransport(
                lambda index, frame: sent.append(index) or [])) as detector:
            for frame, error in ((bytes(10), ValueError), ("text", TypeError),
                                 (marked(0, WIDTH + 1), ValueError)):
                with self.subTest(frame=type(frame)), self.assertRaises(error):
                    detector.detect(frame)
            self.assertEqual(detector.detect(marked(0)), [])
        self.assertEqual(sent, [0])


if __name__ == "__main__":
    unittest.main()

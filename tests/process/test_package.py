"""The glintbox Python package (clients/python/glintbox) against the real program and
model: every frame sent is the frame given or a clear error, every failure
reaches the caller, no early exit waits for a frame source, the live mode
never falls behind, and several threads share one glintbox.

The expected answers are glintbox's own lines for the exact bytes a frame
should become (run directly, through harness.run), and the video's known
content: one face in each of its 35 frames.
"""
import array
import ast
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

import harness
import media

sys.path.insert(0, harness.repo_path("clients", "python"))
import glintbox  # noqa: E402

try:
    import numpy
except ImportError:  # Debian's python3-numpy (scripts/install-deps.sh)
    numpy = None
try:
    import cv2
except ImportError:  # Debian's python3-opencv (scripts/install-deps.sh)
    cv2 = None

BIN = harness.binary()
MODEL = harness.real_model()
VIDEO = harness.shared_path("video", "face_480x272.gif")  # 480x272, 35 frames, a face in each
WIDTH, HEIGHT, COUNT = 480, 272, 35
# Finds different boxes in each of media.varied_frames's frames, fast: an
# answer given to the wrong frame shows.
CRAFTED = harness.generated_model("crafted.onnx")
HANG_GUARD = 120  # seconds: only so that a wait that never ends fails instead of hanging


def reference(width, height, frames, model=MODEL):
    """glintbox's own faces for each frame (bytes), run directly."""
    run = harness.run(harness.model_args(model, width, height), b"".join(frames))
    return [line["faces"] for line in harness.answered(run, len(frames))]


def as_dicts(faces):
    return [{"x": f.x, "y": f.y, "w": f.w, "h": f.h, "score": f.score} for f in faces]


def finishes(test, action, guard=HANG_GUARD):
    """Runs action on a thread; fails the test if it has not ended within
    guard seconds (what it waits on never comes). Returns its result, or
    raises what it raised."""
    out, raised = [], []

    def run():
        try:
            out.append(action())
        except BaseException as error:  # noqa: BLE001 (raised again below)
            raised.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(guard)
    test.assertFalse(thread.is_alive(), "still waiting after {} s".format(guard))
    if raised:
        raise raised[0]
    return out[0]


def wrapper(kind):
    """A program that runs glintbox and records, in the file it returns
    with it: "status", glintbox's exit status as its parent sees it; "pid",
    the process id of glintbox (the wrapper becomes it)."""
    folder = harness.scratch_dir()
    record = os.path.join(folder, kind)
    script = os.path.join(folder, "glintbox")
    with open(script, "w") as f:
        if kind == "status":
            f.write('#!/bin/sh\n"{}" "$@"\necho $? >"{}"\n'.format(BIN, record))
        else:
            f.write('#!/bin/sh\necho $$ >"{}"\nexec "{}" "$@"\n'.format(record, BIN))
    os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
    return script, record


def recorded(record):
    with open(record) as f:
        return int(f.read())


@unittest.skipUnless(numpy is not None and cv2 is not None,
                     "needs NumPy and OpenCV (python3-numpy, python3-opencv)")
class OpenCvFramesTest(unittest.TestCase):
    """The frames a new user passes first: OpenCV's BGR uint8 arrays."""

    @classmethod
    def setUpClass(cls):
        video = cv2.VideoCapture(VIDEO)
        cls.frames = []
        while True:
            ok, frame = video.read()
            if not ok:
                break
            cls.frames.append(frame)
        assert len(cls.frames) == COUNT and cls.frames[0].shape == (HEIGHT, WIDTH, 3)

    def test_frames_give_their_answer_or_a_clear_error(self):
        # (frames given, detector size, bytes they must become or the error).
        # Each error names what was expected and what came.
        def expected_shape(width, height):
            return r"expected a uint8 array of shape \({}, {}, 3\), ".format(height, width)
        rows = [
            ("as read", lambda f: f, (WIDTH, HEIGHT), lambda f: f.tobytes()),
            ("BGR to RGB view", lambda f: f[..., ::-1], (WIDTH, HEIGHT),
             lambda f: numpy.ascontiguousarray(f[..., ::-1]).tobytes()),
            ("crop", lambda f: f[:, :320], (320, HEIGHT),
             lambda f: numpy.ascontiguousarray(f[:, :320]).tobytes()),
            ("float32", lambda f: f.astype(numpy.float32), (WIDTH, HEIGHT),
             expected_shape(WIDTH, HEIGHT) + r"got a float32 array of shape \(272, 480, 3\)"),
            ("grayscale", lambda f: cv2.cvtColor(f, cv2.COLOR_BGR2GRAY), (WIDTH, HEIGHT),
             expected_shape(WIDTH, HEIGHT) + r"got a uint8 array of shape \(272, 480\)"),
            ("height 270 for 272 rows", lambda f: f, (WIDTH, 270),
             expected_shape(WIDTH, 270) + r"got a uint8 array of shape \(272, 480, 3\)"),
            ("four channels", lambda f: cv2.cvtColor(f, cv2.COLOR_BGR2BGRA), (WIDTH, HEIGHT),
             expected_shape(WIDTH, HEIGHT) + r"got a uint8 array of shape \(272, 480, 4\)"),
        ]
        for name, given, (width, height), want in rows:
            with self.subTest(name):
                frames = [given(f) for f in self.frames]
                program, status = wrapper("status")
                with glintbox.Detector(MODEL, width, height, program=program) as detector:
                    if isinstance(want, str):
                        with self.assertRaisesRegex(ValueError, "^frame 0 of the source: " + want):
                            next(detector.stream(frames))
                        with self.assertRaisesRegex(ValueError, "^" + want):
                            detector.detect(frames[1])
                        # Nothing was sent: the detector answers a right frame rightly.
                        right = numpy.zeros((height, width, 3), numpy.uint8)
                        self.assertEqual(detector.detect(right), [])
                        continue
                    results = list(detector.stream(frames))
                    single = detector.detect(frames[7])
                self.assertEqual(recorded(status), 0, "glintbox closed cleanly")
                wanted = reference(width, height, [want(f) for f in self.frames])
                self.assertEqual([r.index for r in results], list(range(COUNT)))
                self.assertEqual([as_dicts(r.faces) for r in results], wanted)
                self.assertEqual(as_dicts(single), wanted[7])
                self.assertTrue(all(results[k].frame is frames[k] for k in range(COUNT)))
                if name == "as read":  # the video shows a face in every frame
                    self.assertTrue(all(wanted))

    def test_a_bad_frame_ends_the_stream_after_the_results_before_it(self):
        frames = self.frames[:5] + [self.frames[5].astype(numpy.float32)] + self.frames[6:]
        program, status = wrapper("status")
        answered = []
        with self.assertRaisesRegex(ValueError, "^frame 5 of the source: expected a uint8 "):
            with glintbox.Detector(MODEL, WIDTH, HEIGHT, program=program) as detector:
                for result in detector.stream(frames):
                    answered.append(result.index)
        self.assertEqual(answered, [0, 1, 2, 3, 4])
        self.assertEqual(recorded(status), 0, "glintbox closed cleanly")

    def test_face_pixels_are_the_fractions_times_the_frame_size(self):
        with glintbox.Detector(MODEL, WIDTH, HEIGHT, program=BIN) as detector:
            (face,) = detector.detect(self.frames[0])
        self.assertEqual(face.pixels, (round(face.x * WIDTH), round(face.y * HEIGHT),
                                       round(face.w * WIDTH), round(face.h * HEIGHT)))


class BytesFramesTest(unittest.TestCase):
    def test_bytes_like_frames_are_sent_as_their_bytes(self):
        # A non-contiguous view is copied (the errors: tests/python/test_parts.py).
        width, height = 32, 32
        data = media.varied_frames(1, width, height)
        doubled = bytes(b for b in data for _ in range(2))
        want = reference(width, height, [data], CRAFTED)[0]
        self.assertTrue(want)
        with glintbox.Detector(CRAFTED, width, height, program=BIN) as detector:
            for frame in (data, bytearray(data), array.array("B", data), memoryview(doubled)[::2]):
                with self.subTest(type(frame).__name__):
                    self.assertEqual(as_dicts(detector.detect(frame)), want)


class StreamEndTest(unittest.TestCase):
    """Every way a stream can end early, and what the Detector is after it."""
    W, H = 32, 32

    def setUp(self):
        self.frames = [media.varied_frames(1, self.W, self.H)[k:] + bytes(k)
                       for k in range(20)]
        self.want = reference(self.W, self.H, self.frames, CRAFTED)
        self.assertGreater(len({str(faces) for faces in self.want}), 10)

    def assert_usable(self, detector):
        self.assertEqual(as_dicts(detector.detect(self.frames[3])), self.want[3])
        self.assertEqual([as_dicts(r.faces) for r in detector.stream(self.frames)], self.want)

    def test_break_leaves_the_detector_usable(self):
        closed = []

        def source():
            try:
                yield from self.frames
            finally:
                closed.append(True)

        with glintbox.Detector(CRAFTED, self.W, self.H, program=BIN) as detector:
            for result in detector.stream(source()):
                if result.index == 2:
                    break
            self.assert_usable(detector)
        self.assertEqual(closed, [True], "the stream closes its source")

    def test_stalled_source(self):
        # A camera that stops delivering: neither a break nor close() from
        # another thread waits for its next frame.
        for how in ("break", "close from another thread"):
            with self.subTest(how):
                stall = threading.Event()

                def source():
                    yield self.frames[0]
                    yield self.frames[1]
                    stall.wait()
                    yield self.frames[2]

                program, status = wrapper("status")
                detector = glintbox.Detector(CRAFTED, self.W, self.H, program=program)
                answered = []

                def consume():
                    for result in detector.stream(source()):
                        answered.append(result.index)
                        if how == "break" and result.index == 1:
                            break
                        if how != "break" and result.index == 1:
                            threading.Timer(0.2, detector.close).start()
                    return True

                self.assertTrue(finishes(self, consume))
                self.assertFalse(stall.is_set())
                self.assertEqual(answered, [0, 1])
                if how == "break":
                    self.assert_usable(detector)
                finishes(self, detector.close)
                self.assertEqual(recorded(status), 0)
                with self.assertRaisesRegex(ValueError, "^the glintbox Detector is closed$"):
                    detector.detect(self.frames[0])
                stall.set()

    def test_close_from_another_thread_while_streaming(self):
        def endless():
            while True:
                yield from self.frames

        detector = glintbox.Detector(CRAFTED, self.W, self.H, program=BIN)
        answered = []
        for result in detector.stream(endless()):
            answered.append(result.index)
            if result.index == 50:
                finishes(self, detector.close)
        self.assertEqual(answered, list(range(51)))

    def test_a_failing_source_is_raised_after_its_results(self):
        failure = OSError("camera unplugged")

        def source():
            yield self.frames[0]
            yield self.frames[1]
            raise failure

        for latest in (False, True):
            with self.subTest(latest=latest):
                answered = []
                with glintbox.Detector(CRAFTED, self.W, self.H, program=BIN) as detector:
                    with self.assertRaises(OSError) as caught:
                        for result in detector.stream(source(), latest=latest):
                            answered.append(result.index)
                    self.assertIs(caught.exception, failure)
                    # Live: frame 0's result may be skipped for frame 1's, never the last.
                    self.assertIn(answered, ([0, 1], [1]) if latest else ([0, 1],))
                    self.assert_usable(detector)

    def test_glintbox_killed_mid_stream(self):
        program, pid = wrapper("pid")
        detector = glintbox.Detector(CRAFTED, self.W, self.H, program=program)
        answered = []
        with self.assertRaises(glintbox.GlintboxError) as caught:
            for result in detector.stream(self.frames * 10):
                answered.append(result.index)
                if result.index == 4:
                    os.kill(recorded(pid), signal.SIGKILL)
        self.assertEqual((caught.exception.status, caught.exception.line), (-signal.SIGKILL, ""))
        self.assertEqual(str(caught.exception), "glintbox was killed by SIGKILL")
        self.assertEqual(answered, list(range(len(answered))))
        self.assertGreaterEqual(len(answered), 5)
        for call in (lambda: detector.detect(self.frames[0]), lambda: detector.stream([])):
            with self.assertRaises(glintbox.GlintboxError):
                call()
        detector.close()  # reported already: no second raise


class ManyFramesTest(unittest.TestCase):
    def test_more_answers_than_a_pipe_holds_do_not_stall(self):
        # 4000 tiny frames are answered with about 100 KB of lines: a parent
        # that wrote everything before reading would block for good.
        count, side = 4000, 32
        with glintbox.Detector(MODEL, side, side, program=BIN) as detector:
            results = finishes(self, lambda: list(detector.stream(
                bytes(side * side * 3) for _ in range(count))))
        self.assertEqual([(r.index, r.faces) for r in results], [(k, []) for k in range(count)])


class LiveTest(unittest.TestCase):
    def test_a_slow_consumer_gets_the_newest_frames(self):
        # The source is gated by the test, so "the newest frame the source has
        # given" is exact when a result is delivered: bursts of frames arrive
        # while the consumer works (50 ms) or right before it asks (then
        # glintbox is still busy with an older frame of the burst). The frames
        # are a photo shifted by k pixels, so each has an answer of its own.
        width, height, photo = media.photo()
        frames = [photo[3 * k:] + photo[:3 * k] for k in range(60)]
        want = reference(width, height, frames)
        gate = threading.Semaphore(0)
        given = []

        def source():
            for index, frame in enumerate(frames):
                gate.acquire()
                given.append(index)
                yield frame

        def wait_given(count):
            deadline = time.monotonic() + HANG_GUARD
            while len(given) < count:
                self.assertLess(time.monotonic(), deadline, "the stream stopped taking frames")
                time.sleep(0.001)

        bursts = [1, 3, 6, 1, 2, 9, 1, 12, 4, 20]
        with glintbox.Detector(MODEL, width, height, program=BIN) as detector:
            results = detector.stream(source(), latest=True)
            gate.release()  # the source is first read when the first result is asked for
            delivered, lags, total = [next(results)], [0], 1
            for burst in bursts:
                for _ in range(burst):
                    gate.release()
                    time.sleep(0.001)  # the first goes to glintbox, the others come while it works
                total += burst
                wait_given(total)
                if len(lags) % 2:
                    time.sleep(0.05)  # the consumer's work, while glintbox answers
                result = next(results)
                lags.append(given[-1] - result.index)
                delivered.append(result)
            for result in results:  # the source has ended: what is left
                delivered.append(result)
        indexes = [r.index for r in delivered]
        self.assertEqual(total, len(frames))
        self.assertLessEqual(max(lags), 1, lags)
        self.assertEqual(indexes, sorted(set(indexes)))
        self.assertEqual(indexes[-1], len(frames) - 1)
        self.assertLess(len(indexes), len(frames), "frames arriving while busy are skipped")
        self.assertGreater(len({str(faces) for faces in want}), 50)
        for result in delivered:
            self.assertEqual(as_dicts(result.faces), want[result.index])
            self.assertIs(result.frame, frames[result.index])


class ErrorsTest(unittest.TestCase):
    def test_constructor_refuses_what_cannot_work(self):
        # (arguments, exception, message pattern): raised before glintbox starts.
        rows = [
            ((MODEL, 64, 48), {"program": "/nonexistent/glintbox"}, FileNotFoundError,
             r"^glintbox program \(program=\) not found there: "
             r"/nonexistent/glintbox$"),
            ((MODEL, 64, 48), {"program": "no-such-glintbox"}, FileNotFoundError,
             r"^glintbox program \(program=\) not found on PATH, or not executable: "
             r"no-such-glintbox$"),
            (("/nonexistent/yunet.onnx", 64, 48), {"program": BIN}, FileNotFoundError,
             r"^glintbox model file not found: /nonexistent/yunet\.onnx$"),
            ((MODEL, 0, 48), {"program": BIN}, ValueError, r"^width must be at least 1, got 0$"),
            ((MODEL, 64, 48.0), {"program": BIN}, TypeError,
             r"^height must be a whole number of pixels, got 48\.0$"),
            ((MODEL, 64, 48), {"program": BIN, "score": "0.5"}, TypeError,
             r"^score must be a number, got '0\.5'$"),
        ]
        for args, options, kind, message in rows:
            with self.subTest(args=args, options=options):
                with self.assertRaisesRegex(kind, message):
                    glintbox.Detector(*args, **options)

    def test_program_lookup(self):
        # Not given: the one installed with the package (none in the source
        # tree), else glintbox on PATH; the error says where it looked.
        folder = os.path.dirname(BIN)
        for path, found in ((folder, os.path.join(folder, "glintbox")), ("/nonexistent", None)):
            with self.subTest(PATH=path):
                saved = os.environ["PATH"]
                os.environ["PATH"] = path
                try:
                    if found:
                        self.assertEqual(glintbox.find_program(), found)
                        self.assertEqual(glintbox.find_program("glintbox"), found)
                    else:
                        with self.assertRaisesRegex(
                                FileNotFoundError,
                                "not installed with this package "
                                r"\(no .*_native/bin/glintbox\) "
                                r"and not on PATH \(/nonexistent\); pass program= its path"):
                            glintbox.find_program()
                finally:
                    os.environ["PATH"] = saved

    def test_what_glintbox_refuses_comes_with_its_line(self):
        garbage = os.path.join(harness.work_dir(), "not_a_model.onnx")
        with open(garbage, "wb") as f:
            f.write(b"not a model")
        # (model, options, frame size, status, line); the frame's size matters
        # only for a model of a fixed size, which refuses a larger one.
        rows = [
            (garbage, {}, (64, 48), 2, r"^glintbox: loading the model failed: .*not_a_model\.onnx"),
            (MODEL, {"score": 1.5}, (64, 48), 1,
             r"^glintbox: expected a number between 0 and 1 for: --score$"),
            (harness.real_model("yunet_s_640_640.onnx"), {}, (700, 480), 1,
             r"^glintbox: the frame is larger than the model's fixed input$"),
        ]
        for model, options, (width, height), status, line in rows:
            for how in ("detect", "stream", "close"):
                with self.subTest(line=line, how=how):
                    detector = glintbox.Detector(model, width, height, program=BIN, **options)
                    with self.assertRaises(glintbox.GlintboxError) as caught:
                        if how == "detect":
                            detector.detect(bytes(width * height * 3))
                        elif how == "stream":
                            list(detector.stream([bytes(width * height * 3)] * 3))
                        detector.close()
                    self.assertEqual(caught.exception.status, status)
                    self.assertRegex(caught.exception.line, line)
                    self.assertEqual(str(caught.exception), "glintbox exited with status {}: {}"
                                     .format(status, caught.exception.line))
                    detector.close()  # reported already: no second raise

    def test_output_that_is_not_a_result_line_ends_glintbox(self):
        # Another program given as glintbox: it answers a frame with text.
        folder = harness.scratch_dir()
        program = os.path.join(folder, "not-glintbox")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nhead -c 12 >/dev/null\necho 'Ready.'\nexec sleep 600\n")
        os.chmod(program, 0o755)
        detector = glintbox.Detector(MODEL, 2, 2, program=program)
        with self.assertRaises(glintbox.GlintboxError) as caught:
            finishes(self, lambda: detector.detect(bytes(12)))
        self.assertEqual(caught.exception.line,
                         "{} wrote a line that is not a result line (not JSON: Expecting value: "
                         "line 1 column 1 (char 0)): 'Ready.'".format(program))
        with self.assertRaises(glintbox.GlintboxError):
            detector.detect(bytes(12))
        finishes(self, detector.close)

    def test_a_failure_at_close_is_noted_on_an_error_already_raised(self):
        detector = glintbox.Detector(MODEL, 64, 48, program=BIN, nms=2)
        with self.assertRaises(KeyError) as caught:
            with detector:
                raise KeyError("the caller's own error")
        self.assertRegex(caught.exception.__notes__[0],
                         r"^and then: glintbox exited with status 1: "
                         r"glintbox: expected a number between 0 and 1 for: --nms$")


class ThreadsTest(unittest.TestCase):
    def test_threads_sharing_one_detector_each_get_their_own_answers(self):
        # The crafted model finds different boxes in each of these frames, so
        # an answer handed to the wrong caller shows.
        side, count, threads = 32, 40, 4
        model = harness.generated_model("crafted.onnx")
        frames = [media.varied_frames(1, side, side)[k:] + bytes(k) for k in range(count)]
        run = harness.run(harness.model_args(model, side, side), b"".join(frames))
        want = [line["faces"] for line in harness.answered(run, count)]
        self.assertGreater(len({str(faces) for faces in want}), count // 2)
        got = {}
        with glintbox.Detector(model, side, side, program=BIN) as detector:
            def detect_all(name, order):
                got[name] = {k: as_dicts(detector.detect(frames[k])) for k in order}
            workers = [threading.Thread(target=detect_all, args=(t, range(count)[t::-1] if t % 2
                                                                 else range(t, count)))
                       for t in range(threads)]
            streamed = []
            workers.append(threading.Thread(target=lambda: streamed.extend(
                as_dicts(r.faces) for r in detector.stream(frames))))
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join(HANG_GUARD)
        self.assertEqual(streamed, want)
        self.assertEqual(len(got), threads)
        for name, answers in got.items():
            for k, faces in answers.items():
                self.assertEqual(faces, want[k], "thread {} frame {}".format(name, k))


PYTHON_M = [sys.executable, "-m", "glintbox"]


def run_module(args, cwd=None):
    env = dict(os.environ, PYTHONPATH=harness.repo_path("clients", "python"))
    return subprocess.run(PYTHON_M + args, capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=HANG_GUARD)


class ModuleCommandTest(unittest.TestCase):
    def test_lines_are_glintbox_lines(self):
        for path in (VIDEO, harness.shared_path("images", media.PHOTO)):
            with self.subTest(path):
                width, height, data = media.decode_frames(path)
                want = harness.run(harness.model_args(MODEL, width, height), data)
                harness.answered(want, len(data) // (width * height * 3))
                run = run_module([path, "--model", MODEL, "--program", BIN])
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertEqual(run.stdout, want.stdout.decode())

    def test_a_name_ffmpeg_would_take_for_a_protocol_is_a_file(self):
        folder = harness.scratch_dir()
        with open(VIDEO, "rb") as source, open(os.path.join(folder, "concat:x.gif"), "wb") as f:
            f.write(source.read())
        run = run_module(["concat:x.gif", "--model", MODEL, "--program", BIN], cwd=folder)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(len(harness.parse_lines(run.stdout)), COUNT)

    def test_a_phone_clip_comes_upright(self):
        clip = media.phone_clip(90)
        self.assertEqual(media.stored_size(clip), (272, 480))
        self.assertEqual(glintbox.media_size(clip), (480, 272))
        run = run_module([clip, "--model", MODEL, "--program", BIN])
        lines = harness.parse_lines(run.stdout)
        self.assertEqual(len(lines), COUNT)
        self.assertTrue(all(len(line["faces"]) == 1 for line in lines), run.stdout)

    def test_each_failure_is_one_line(self):
        load_failed = r"glintbox exited with status 2: glintbox: loading the model failed: "
        garbage = os.path.join(harness.work_dir(), "not_a_model.onnx")
        with open(garbage, "wb") as f:
            f.write(b"not a model")
        rows = [
            ([VIDEO, "--model", garbage, "--program", BIN], load_failed + r".*not_a_model\.onnx"),
            ([VIDEO, "--model", "/nonexistent/m.onnx", "--program", BIN],
             r"glintbox model file not found: /nonexistent/m\.onnx"),
            (["/nonexistent/clip.mp4", "--model", MODEL, "--program", BIN],
             r"cannot decode /nonexistent/clip\.mp4: No such file or directory"),
            ([VIDEO, "--model", MODEL, "--program", "/nonexistent/glintbox"],
             r"glintbox program \(program=\) not found there: "
             r"/nonexistent/glintbox"),
        ]
        for args, line in rows:
            with self.subTest(line=line):
                run = run_module(args)
                self.assertEqual((run.returncode, run.stdout), (1, ""))
                self.assertRegex(run.stderr, r"^python3 -m glintbox: " + line + r"[^\n]*\n$")


class ReadmeParentTest(unittest.TestCase):
    @unittest.skipUnless(numpy is not None and cv2 is not None,
                         "needs NumPy and OpenCV (python3-numpy, python3-opencv)")
    def test_the_readme_python_parent_runs(self):
        # The README's Python parent as it is printed there, on the shared video.
        with open(harness.repo_path("README.md")) as f:
            readme = f.read()
        start = readme.index("```python\nimport cv2, glintbox")
        code = readme[start + len("```python\n"):readme.index("```", start + 3)]
        self.assertEqual(len(code.strip().splitlines()), 6)  # five lines and the import
        code = code.replace('"clip.mp4"', repr(VIDEO)).replace(
            '"face_detection_yunet_2026may.onnx"', repr(MODEL))
        env = dict(os.environ, PYTHONPATH=harness.repo_path("clients", "python"),
                   PATH=os.path.dirname(BIN) + os.pathsep + os.environ["PATH"])
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=env, timeout=HANG_GUARD)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        lines = run.stdout.splitlines()
        self.assertTrue(lines)
        # "INDEX [(left, top, width, height), ...]" for every frame, the face inside it.
        self.assertEqual([int(line.split(" ", 1)[0]) for line in lines], list(range(COUNT)))
        for line in lines:
            boxes = ast.literal_eval(line.split(" ", 1)[1])
            self.assertTrue(boxes, line)
            for left, top, width, height in boxes:
                self.assertTrue(0 <= left < left + width <= WIDTH and
                                0 <= top < top + height <= HEIGHT, line)


def side_by_side_blocks(language):
    """The code blocks of docs/embedding.md's side-by-side section, in a language."""
    with open(harness.repo_path("docs", "embedding.md")) as f:
        text = f.read()
    start = text.index("## One photo and one camera, side by side")
    section = text[start:text.index("\n## ", start + 3)]
    return re.findall(r"^```{}\n(.*?)^```$".format(language), section, re.S | re.M)


class SideBySideTest(unittest.TestCase):
    def run_block(self, code):
        env = dict(os.environ, PYTHONPATH=harness.repo_path("clients", "python"),
                   PATH=os.path.dirname(BIN) + os.pathsep + os.environ["PATH"])
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env=env, timeout=HANG_GUARD)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        return run.stdout.splitlines()

    def test_the_photo_and_camera_blocks_run_as_printed(self):
        photo_block, camera_block = side_by_side_blocks("python")
        # At most 6 lines after the import for a photo, 8 for a live camera.
        self.assertLessEqual(len(photo_block.strip().splitlines()) - 1, 6)
        self.assertLessEqual(len(camera_block.strip().splitlines()) - 1, 8)
        photo = harness.shared_path("images", "messi5.jpg")
        (line,) = self.run_block(photo_block.replace('"photo.jpg"', repr(photo))
                                 .replace('"yunet.onnx"', repr(MODEL)))
        width, height, frame = media.decode_image(photo)
        (want,) = reference(width, height, [frame])
        self.assertEqual(ast.literal_eval(line), [
            (round(f["x"] * width), round(f["y"] * height), round(f["w"] * width),
             round(f["h"] * height)) for f in want])
        # The camera's block on the shared video, which ffmpeg reads as a file.
        lines = self.run_block(camera_block.replace('"/dev/video0", input_format="v4l2"',
                                                    repr(VIDEO))
                               .replace('"yunet.onnx"', repr(MODEL)))
        indexes = [int(line.split(" ", 1)[0]) for line in lines]
        self.assertEqual(indexes, sorted(set(indexes)))
        self.assertTrue(lines and all(ast.literal_eval(line.split(" ", 1)[1]) for line in lines))


load_tests = harness.load_tests  # scratch folders removed when all passed


if __name__ == "__main__":
    unittest.main()

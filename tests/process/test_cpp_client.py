"""The C++ client (glintbox::client, clients/cpp) against the real binary
and against tests/stand_in/glintbox-stand-in:

- as a parent gets it: `cmake --install` into a prefix, then the example
  (examples/cpp_client, a CMake project of its own) copied out of the
  repository, configured with find_package(glintbox) against the prefix,
  built, and run: it finds the face in the shared photo through the packaged
  program, its results equal glintbox's own lines, failures carry glintbox's
  line (the .deb's package is checked the same way in test_packages.py); and
  the two C++ blocks of docs/embedding.md, built as they stand against the
  same prefix (only the model's placeholder path replaced) and run on
  ffmpeg's frames of the shared photos and video: their boxes are glintbox's
  own, in pixels as Python rounds them;
- the result-line reader (glintbox::parse_result_line) over every line of
  tests/protocol/result_lines.json, and over thousands of lines altered from
  them, against the Python client's reader;
- the classes through their test driver (clients/cpp/tests/client_check.cpp):
  one table of cases for glintbox::Client (a whole stream, stop() from a
  third thread while frames are written, glintbox killed from outside, a
  glintbox that exits at once (the parent never touched SIGPIPE and survives
  it), a missing program, a frame of the wrong size, a program that writes
  something else, the destructor); and, with the stand-in at exact delays
  and frames marked with their index, glintbox::Detector's latest-only
  stream, its ordered stream, failures after the results before them,
  programs that cannot run, a fork() while glintbox runs, and frames written
  through a storm of signals. Each runs in the plain build and in the
  ThreadSanitizer build, which must report nothing; the Windows build runs
  the table of lines and the cases with a meaning there under wine, against
  glintbox.exe.
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
import media
from clients import (FAILURES, HANG_GUARD, MEDIA, MODEL, PHOTO_FACE_CENTRE, VIDEO, ResultsMatch,
                     build_cpp_example, faces_around, glintbox_direct, parse_cpp_output,
                     reference)

sys.path.insert(0, harness.repo_path("clients", "python"))
from glintbox import ProtocolError  # noqa: E402  (the Python client: the reader compared with)
from glintbox._protocol import parse_result_line as python_parse_result_line  # noqa: E402

BIN = harness.binary()
WORK = harness.work_dir()
LOAD_FAILED = r"glintbox: loading the model failed: .*/nonexistent/yunet\.onnx.*"


def write_frames_file(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


PREFIX = None  # glintbox installed as a parent gets it, once for this module


def setUpModule():
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="cpp_package_")  # outside the repository
    subprocess.run(["cmake", "--install", harness.build_dir(), "--prefix",
                    os.path.join(PREFIX, "prefix")], check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


class CppPackageTest(unittest.TestCase, ResultsMatch):
    @classmethod
    def setUpClass(cls):
        cls.client = build_cpp_example(os.path.join(PREFIX, "prefix"),
                                       os.path.join(PREFIX, "parent"))

    def run_client(self, args, program=BIN, env=None):
        command = [self.client] + (["--glintbox", program] if program else []) + args
        return subprocess.run(command, capture_output=True, text=True, env=env,
                              timeout=HANG_GUARD)

    def test_the_packaged_program_finds_the_face(self):
        # No --glintbox and no glintbox on PATH: the package's GLINTBOX_PROGRAM.
        width, height, data = media.photo()
        frames = write_frames_file("cpp_photo.bgr", data)
        env = dict(os.environ, PATH="/usr/bin:/bin")
        run = self.run_client(["--model", MODEL, "--width", str(width), "--height", str(height),
                               frames], program=None, env=env)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        (result,) = parse_cpp_output(run.stdout)
        self.assertEqual(len(result["faces"]), 1, result)
        self.assertEqual(len(faces_around(result["faces"], PHOTO_FACE_CENTRE)), 1)

    def test_real_frames_give_glintbox_results(self):
        for name, path in MEDIA:
            with self.subTest(name):
                width, height, data, want = reference(path)
                frames = write_frames_file("cpp_{}.bgr".format(name), data)
                run = self.run_client(["--model", MODEL, "--width", str(width), "--height",
                                       str(height), frames])
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assert_same_results(parse_cpp_output(run.stdout), want)

    def test_output_larger_than_a_pipe_does_not_stall(self):
        # 4000 tiny frames answer with ~100 KB of lines: a client that wrote
        # everything before reading would block forever on full pipes.
        count, side = 4000, 32
        frames = write_frames_file("cpp_many.bgr", bytes(count * side * side * 3))
        run = self.run_client(["--model", MODEL, "--width", str(side), "--height", str(side),
                               frames])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(parse_cpp_output(run.stdout),
                         [{"frame": k, "faces": []} for k in range(count)])

    def test_failures_carry_glintbox_line(self):
        for name, args, (width, height), status, line in FAILURES:
            with self.subTest(name):
                frames = write_frames_file("cpp_fail.bgr", bytes(width * height * 3 * 2))
                run = self.run_client(args + ["--width", str(width), "--height", str(height),
                                              frames])
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertRegex(run.stderr, r"^glintbox_cpp_client: glintbox exited with status "
                                 + str(status) + ": " + line + "\n$")

    def test_a_bare_name_is_looked_up_in_path(self):
        width, height, data, want = reference(harness.shared_path("images", media.PHOTO))
        frames = write_frames_file("cpp_path.bgr", data)
        env = dict(os.environ, PATH=os.path.dirname(BIN) + os.pathsep + os.environ["PATH"])
        run = self.run_client(["--model", MODEL, "--width", str(width), "--height", str(height),
                               frames], program="glintbox", env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assert_same_results(parse_cpp_output(run.stdout), want)

    def test_missing_program_is_reported(self):
        frames = write_frames_file("cpp_one.bgr", bytes(8 * 8 * 3))
        run = self.run_client(["--model", MODEL, "--width", "8", "--height", "8", frames],
                              program="/nonexistent/glintbox")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "glintbox_cpp_client: cannot start /nonexistent/glintbox: "
                                     "No such file or directory\n")


def docs_cpp_blocks():
    """The C++ blocks of docs/embedding.md's "One photo and one camera, side
    by side", as they stand."""
    with open(harness.repo_path("docs", "embedding.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## One photo and one camera, side by side\n")[1].split("\n## ")[0]
    return re.findall(r"\n```cpp\n(.*?)```\n", section, re.S)


def build_parent(prefix, folder, sources):
    """A parent's CMake project of its own in folder (outside the repository):
    one program per {name: source}, warnings as errors, built against the
    glintbox CMake package under prefix; returns {name: path}."""
    os.makedirs(folder)
    lines = ["cmake_minimum_required(VERSION 3.20)", "project(parent LANGUAGES CXX)",
             "find_package(glintbox CONFIG REQUIRED)"]
    for name, source in sources.items():
        with open(os.path.join(folder, name + ".cpp"), "w", encoding="utf-8") as f:
            f.write(source)
        lines += [f"add_executable({name} {name}.cpp)",
                  f"target_link_libraries({name} PRIVATE glintbox::client)",
                  f"target_compile_options({name} PRIVATE -Wall -Wextra -Werror)"]
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    build = os.path.join(folder, "build")
    # A sanitizer build installs an instrumented library: its parent needs the same.
    flags = []
    if harness.sanitized():
        flags = ["-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined",
                 "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"]
    for command in (["cmake", "-S", folder, "-B", build, "-G", "Ninja",
                     "-DCMAKE_PREFIX_PATH=" + prefix, *flags], ["cmake", "--build", build]):
        run = subprocess.run(command, capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed:\n{run.stdout}{run.stderr}")
    return {name: os.path.join(build, name) for name in sources}


def python_pixels(face, width, height):
    """A face's box in pixels as the Python client rounds it (round(): half to even)."""
    return [round(face["x"] * width), round(face["y"] * height), round(face["w"] * width),
            round(face["h"] * height)]


class DocsBlocksTest(unittest.TestCase):
    """docs/embedding.md's C++ blocks compile as they stand and print
    glintbox's own boxes."""

    @classmethod
    def setUpClass(cls):
        blocks = docs_cpp_blocks()
        if len(blocks) != 2:
            raise AssertionError(f"expected the photo's and the camera's C++ blocks, got {blocks}")
        for block in blocks:
            if block.count('"yunet.onnx"') != 1:
                raise AssertionError(f"a block without its model placeholder: {block}")
        # The one change: the placeholder model path becomes the shared model.
        sources = {name: block.replace('"yunet.onnx"', json.dumps(MODEL))
                   for name, block in zip(("photo", "camera"), blocks)}
        cls.programs = build_parent(os.path.join(PREFIX, "prefix"),
                                    os.path.join(PREFIX, "docs_blocks"), sources)

    def run_block(self, name, width, height, data):
        run = subprocess.run([self.programs[name], str(width), str(height)], input=data,
                             capture_output=True, timeout=HANG_GUARD)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        return run.stdout.decode().splitlines()

    def test_the_photo_block_prints_the_boxes_of_the_faces(self):
        for name, path in MEDIA[:2]:
            with self.subTest(name):
                width, height, data = media.decode_image(path)
                (want,) = glintbox_direct(data, width, height)
                self.assertTrue(want["faces"])
                lines = self.run_block("photo", width, height, data)
                self.assertEqual([[int(v) for v in line.split()] for line in lines],
                                 [python_pixels(f, width, height) for f in want["faces"]])

    def test_the_camera_block_prints_the_boxes_of_the_frames_it_answers(self):
        width, height, data = media.decode_frames(VIDEO)
        want = glintbox_direct(data, width, height)
        count = len(want)
        if not want[-1]["faces"]:
            raise AssertionError("the shared video's last frame should show a face")
        printed, order = {}, []
        for line in self.run_block("camera", width, height, data):
            index, box = line.split(": ")
            printed.setdefault(int(index), []).append([int(v) for v in box.split()])
            order.append(int(index))
        indexes = sorted(printed)
        self.assertEqual(order, sorted(order))
        # The source gives all its frames at once: most are skipped, and the
        # newest, the last, is always answered.
        self.assertLess(len(indexes), count)
        self.assertEqual(indexes[-1], count - 1)
        for index in indexes:
            self.assertEqual(printed[index], [python_pixels(f, width, height)
                                              for f in want[index]["faces"]], f"frame {index}")


FOUND_FACE = "the face"  # results: every one holds exactly the face of PHOTO
# (name, driver case, program (None: glintbox), model (None: the default),
#  frames sent (-1: until refused), what must come back: keys of the driver's
#  report, with FOUND_FACE for the results; "line" is a pattern).
CASES = [
    ("a whole stream", "stream", None, None, 2,
     {"answered": 2, "results": FOUND_FACE, "refused": False,
      "outcome": {"ending": "finished", "status": 0, "signal": 0, "line": ""}}),
    ("stop() while a thread writes", "stop", None, None, -1,
     {"results": FOUND_FACE, "refused": True,
      "outcome": {"ending": "stopped", "message": "glintbox was stopped by the caller"}}),
    ("killed from outside", "kill", None, None, -1,
     {"results": FOUND_FACE, "refused": True,
      "outcome": {"ending": "failed", "status": -1, "signal": 9, "line": "",
                  "message": "glintbox was ended by SIGKILL"}}),
    # The parent never touched SIGPIPE: its writes to a glintbox that is gone
    # fail instead of killing it, and SIGPIPE is left as it was.
    ("glintbox exits at once", "stream", None, "/nonexistent/yunet.onnx", -1,
     {"answered": 0, "refused": True, "sigpipe": "default", "sigpipe_blocked": False,
      "sigpipe_pending": False,
      "outcome": {"ending": "failed", "status": 2, "signal": 0, "line": LOAD_FAILED}}),
    ("glintbox exits at the first frame", "stream", None, "small_outputs.onnx", -1,
     {"answered": 0, "refused": True, "sigpipe": "default",
      "outcome": {"ending": "failed", "status": 2,
                  "line": "glintbox: the model output does not fit the input: cls_8"}}),
    ("missing program", "stream", "/nonexistent/glintbox", None, 1,
     {"error": "cannot start /nonexistent/glintbox: No such file or directory", "outcome": {}}),
    ("a frame of the wrong size", "wrong-size", None, None, 2,
     {"error": "glintbox: a frame is 562248 bytes (width x height x 3), not 562247",
      "answered": 2, "results": FOUND_FACE, "outcome": {"ending": "finished"}}),
    ("a program that writes something else", "stream", "/bin/echo", None, 1,
     {"answered": 0, "outcome": {"ending": "bad_output", "line": r"--model .* --height 342"}}),
    ("the destructor ends and reaps it", "destroy", None, None, 3,
     {"writes": 3, "gone": True, "error": ""}),
    # A result line, right but for no frame: none was sent.
    ("a line before any frame", "stream", "LINE_FIRST", None, 0,
     {"answered": 0, "outcome": {"ending": "bad_output", "kind": "wrong frame",
                                 "line": re.escape('{"frame":0,"faces":[]}')}}),
    ("a Detector, frame by frame", "detect", None, None, 2,
     {"answered": 2, "results": FOUND_FACE, "error": "", "outcome": {"ending": "finished"}}),
    ("a Detector's stream", "every", None, None, 4,
     {"answered": 4, "indexes": [0, 1, 2, 3], "results": FOUND_FACE, "error": "",
      "outcome": {"ending": "finished"}}),
    ("a Detector whose glintbox fails", "detect", None, "small_outputs.onnx", 2,
     {"answered": 0, "error_type": "Failure",
      "outcome": {"ending": "failed", "status": 2,
                  "line": "glintbox: the model output does not fit the input: cls_8"}}),
]


def model_path(model):
    if model is None:
        return MODEL
    return model if model.startswith("/") else harness.generated_model(model)


def line_first_program():
    """A program that writes a right result line before any frame comes."""
    path = os.path.join(WORK, "line_first.sh")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho '{\"frame\":0,\"faces\":[]}'\nexec cat >/dev/null\n")
    os.chmod(path, 0o755)
    return path


def run_driver(test, driver, args, env=None, timeout=HANG_GUARD):
    """The driver's report for args; the run must end with status 0 (a parent
    killed by SIGPIPE ends with -13 here and no report) and, under
    ThreadSanitizer, without a word from it."""
    run = subprocess.run([driver, *args], capture_output=True, text=True, env=env,
                         timeout=timeout)
    test.assertEqual(run.returncode, 0, run.stderr)
    test.assertNotIn("ThreadSanitizer", run.stderr)
    return json.loads(run.stdout), run.stderr


def drivers():
    """(name, driver, environment): the plain build and the ThreadSanitizer one
    where the compiler has it."""
    found = [("plain", harness.client_check(), None)]
    tsan = harness.client_check(tsan=True)
    if tsan:
        found.append(("ThreadSanitizer", tsan,
                      dict(os.environ, TSAN_OPTIONS="halt_on_error=1 exitcode=66")))
    return found


class ClientCasesCheck(ResultsMatch):
    def assert_report(self, report, want):
        for key, value in want.items():
            if value == FOUND_FACE:
                self.assertTrue(report[key])
                for result in report[key]:
                    self.assertEqual(len(result["faces"]), 1, result)
                    self.assertEqual(len(faces_around(result["faces"],
                                                      PHOTO_FACE_CENTRE)), 1)
            elif key == "outcome":
                for field, expected in value.items():
                    if field == "line":
                        self.assertRegex(report[key][field], "^" + expected + "$")
                    else:
                        self.assertEqual(report[key][field], expected, field)
                if not value:
                    self.assertEqual(report[key], {})
            else:
                self.assertEqual(report[key], value, key)


class ClientCasesTest(unittest.TestCase, ClientCasesCheck):
    @classmethod
    def setUpClass(cls):
        width, height, data = media.photo()
        cls.size = [str(width), str(height)]
        cls.frame = write_frames_file("client_check.bgr", data)
        cls.line_first = line_first_program()

    def run_case(self, driver, case, program, model, count, env=None):
        program = self.line_first if program == "LINE_FIRST" else program or BIN
        return run_driver(self, driver, [case, program, model_path(model), *self.size,
                                         self.frame, str(count)], env)

    def test_cases(self):
        for name, case, program, model, count, want in CASES:
            with self.subTest(name):
                report, stderr = self.run_case(harness.client_check(), case, program, model, count)
                self.assertEqual(stderr, "")
                self.assert_report(report, want)

    def test_cases_under_thread_sanitizer(self):
        driver = harness.client_check(tsan=True)
        if not driver:
            self.skipTest("no ThreadSanitizer build of the client (the compiler has none)")
        env = dict(os.environ, TSAN_OPTIONS="halt_on_error=1 exitcode=66")
        for name, case, program, model, count, want in CASES:
            with self.subTest(name):
                report, _ = self.run_case(driver, case, program, model, count, env=env)
                self.assert_report(report, want)


TABLE = harness.repo_path("tests", "protocol", "result_lines.json")


def read_lines(test, records, command=None, env=None):
    """Each (line as bytes, expected frame, width, height) through the
    driver's parse_result_line (command(path) runs it on the records' file,
    by default the native driver): its report, one dict per line."""
    path = os.path.join(WORK, "lines_{}.bin".format(os.getpid()))
    with open(path, "wb") as f:
        for line, frame, width, height in records:
            f.write(b"%d %d %d %d\n" % (frame, width, height, len(line)) + line + b"\n")
    command = command or (lambda path: [harness.client_check(), "lines", path])
    run = subprocess.run(command(path), capture_output=True, text=True, env=env,
                         timeout=HANG_GUARD)
    test.assertEqual((run.returncode, run.stderr), (0, ""))
    reports = [json.loads(line) for line in run.stdout.splitlines()]
    test.assertEqual(len(reports), len(records))
    return reports


def python_reading(line, frame, width, height):
    """What the Python client's reader makes of a line: {"faces", "pixels"}
    or {"refused": kind}."""
    try:
        faces = python_parse_result_line(line, frame, width, height)
    except ProtocolError as error:
        return {"refused": error.kind}
    return {"faces": [[f.x, f.y, f.w, f.h, f.score] for f in faces],
            "pixels": [list(f.pixels) for f in faces]}


# Bytes the altered lines are made of: JSON's own, white space, and bytes
# outside ASCII, good UTF-8 and bad.
ALTERATIONS = [bytes([c]) for c in b' \t\r{}[],:"\\-+.0123456789eEnulltruefalsxyzwhscorfam'] + [
    "\u00e9".encode(), b"\xff", b"\xc3", b"\xed\xa0\x80", b"\\u00", b"\\u0061", b"1e400",
    b"1e-400", b"null", b'"frame":', b'"faces":[', b'{"x":0.5,"y":0.5,"w":0.1,"h":0.1,"score":1}']


def altered(rng, line):
    """line with one to three random changes: a byte sequence put in, a piece
    taken out, replaced or repeated."""
    for _ in range(rng.randint(1, 3)):
        at = rng.randint(0, len(line))
        end = rng.randint(at, min(len(line), at + 8))
        how = rng.randrange(4)
        if how == 0:
            line = line[:at] + rng.choice(ALTERATIONS) + line[at:]
        elif how == 1:
            line = line[:at] + line[end:]
        elif how == 2:
            line = line[:at] + rng.choice(ALTERATIONS) + line[end:]
        else:
            line = line[:end] + line[at:end] + line[end:]
    return line


def load_table():
    with open(TABLE, encoding="utf-8") as f:
        return json.load(f)


def check_table(test, command=None, env=None):
    """Every good line of the table gives its faces, every bad line is refused
    with its kind."""
    table = load_table()
    cases = table["good"] + table["bad"]
    reports = read_lines(test, [(c["line"].encode(), c["frame"], 640, 480) for c in cases],
                         command, env)
    for case, report in zip(cases, reports):
        with test.subTest(case["why"]):
            if "kind" in case:
                test.assertEqual(report.get("refused"), case["kind"], report)
                test.assertTrue(report["message"].startswith(case["kind"] + ": "), report)
            else:
                test.assertEqual(report.get("faces"), case["faces"], report)


class ResultLinesTest(unittest.TestCase):
    """glintbox::parse_result_line as docs/protocol.md says a reader must read."""

    def test_the_table_of_lines(self):
        check_table(self)

    def test_altered_lines_read_as_the_python_client_reads_them(self):
        rng = random.Random(26)
        table = load_table()
        bases = [c["line"].encode() for c in table["good"] + table["bad"]]
        records = []
        while len(records) < 4000:
            line = altered(rng, rng.choice(bases))
            if b"\n" not in line:
                records.append((line, rng.choice((0, 0, 1, 3, 7)), rng.randint(1, 4000),
                                rng.randint(1, 4000)))
        reports = read_lines(self, records)
        kinds = set()
        compared = 0
        for (line, frame, width, height), report in zip(records, reports):
            want = python_reading(line, frame, width, height)
            compared += 1
            kinds.add(want.get("refused", "good"))
            self.assertEqual({k: report[k] for k in want}, want,
                             f"{line!r} as frame {frame} of {width}x{height}")
        self.assertEqual(compared, len(records))
        self.assertEqual(kinds, {"good", *ProtocolError.KINDS})

    def test_pixels_round_half_to_even_as_python_does(self):
        # (x, the frame's width): products at and beside halves, negative,
        # and beyond an int (saturated; Python's round() gives a larger int).
        cases = [(0.5, 5), (0.7, 5), (0.3, 5), (0.1, 25), (-0.1, 25), (-0.3, 5), (0.125, 4),
                 (0.375, 4), (0.4999, 1), (0.9123, 548), (1.5, 1), (2.5, 1), (-2.5, 1),
                 (1e300, 4000), (-1e300, 4000)]
        records = [('{"frame":0,"faces":[{"x":%r,"y":0,"w":%r,"h":0,"score":1}]}' % (x, x))
                   .encode() for x, _ in cases]
        reports = read_lines(self, [(line, 0, width, 1)
                                    for line, (_, width) in zip(records, cases)])
        for (x, width), report in zip(cases, reports):
            with self.subTest(x=x, width=width):
                want = min(max(round(x * width), -2 ** 31), 2 ** 31 - 1)
                self.assertEqual(report["pixels"], [[want, 0, want, 0]])


STAND_IN = harness.repo_path("tests", "stand_in", "glintbox-stand-in")
SIDE = (64, 48)  # the stand-in's frames, unless a case needs them larger than a pipe


def stand_in_script(**parts):
    """A stand-in script file (its --model)."""
    handle, path = tempfile.mkstemp(suffix=".json", dir=WORK)
    with os.fdopen(handle, "w") as f:
        json.dump(parts, f)
    return path


def echoes(*steps):
    """A script answering each frame with its mark, then steps."""
    return stand_in_script(frames=[{"faces": "echo"}, {"faces": "echo"}, *steps])


class StandInTest(unittest.TestCase):
    """glintbox::Detector and glintbox::Client against the stand-in, at exact
    delays: frame k starts with the bytes k % 256 and k // 256, and the
    stand-in's "echo" answer gives them back, so each answer shows the frame
    it belongs to (the driver's "marks"). Each case in each driver build."""

    def run_stand_in(self, case, script, count, *keys, side=SIDE, program=STAND_IN):
        """(the driver's build, its report) for each build."""
        return [(name, run_driver(self, driver, [case, program, script, str(side[0]),
                                                 str(side[1]), "marked", str(count), *keys],
                                  env)[0])
                for name, driver, env in drivers()]

    def test_latest_is_never_more_than_one_frame_behind_a_faster_source(self):
        # The stand-in takes 60 ms a frame, the source gives one every 10 ms:
        # most frames are skipped, and every result is its own frame's answer,
        # the newest frame the source has given or the one before it.
        script = stand_in_script(frames=[{"delay": 60, "faces": "echo"}])
        for build, report in self.run_stand_in("latest", script, 120, "every_ms=10"):
            with self.subTest(build=build):
                indexes = report["indexes"]
                self.assertEqual(report["marks"], indexes)
                self.assertEqual(indexes, sorted(set(indexes)))
                self.assertGreater(len(indexes), 5)
                self.assertLess(len(indexes), 60)
                self.assertLessEqual(max(report["lags"]), 1, report["lags"])
                self.assertEqual(indexes[-1], 119)  # the newest, at the end
                self.assertEqual(report["outcome"]["ending"], "finished")

    def test_latest_gives_a_slow_consumer_the_newest_frame_not_a_queue(self):
        script = stand_in_script(frames=[{"delay": 10, "faces": "echo"}])
        for build, report in self.run_stand_in("latest", script, 100, "every_ms=5",
                                               "consume_ms=50"):
            with self.subTest(build=build):
                self.assertEqual(report["marks"], report["indexes"])
                self.assertLessEqual(max(report["lags"]), 1, report["lags"])
                self.assertLess(len(report["indexes"]), 50)

    def test_every_frame_in_order_and_usable_after_a_stream_stopped_early(self):
        script = stand_in_script(frames=[{"delay": 5, "faces": "echo"}])
        for build, report in self.run_stand_in("every", script, 40):
            with self.subTest(build=build):
                self.assertEqual(report["indexes"], list(range(40)))
                self.assertEqual(report["marks"], list(range(40)))
                self.assertEqual(report["outcome"]["ending"], "finished")
        # on_result returns false after 5: the frames sent ahead are answered
        # and dropped, and the next detect() gets its own frame's answer.
        for build, report in self.run_stand_in("every", script, 40, "stop_after=5"):
            with self.subTest(build=build):
                self.assertEqual(report["marks"], list(range(5)))
                self.assertEqual(report["after"], 1000)
                self.assertEqual(report["outcome"]["ending"], "finished")

    def test_the_sources_failures_come_after_the_results_before_them(self):
        script = stand_in_script(frames=[{"faces": "echo"}])
        width, height = SIDE
        bytes_ = width * height * 3
        for mode in ("every", "latest"):
            for keys, error_type, error in [
                    (["throw_at=3"], "other", "the source failed at frame 3"),
                    (["resize_at=3"], "invalid_argument",
                     f"glintbox: frame 3 of the source: a frame is {bytes_} bytes "
                     f"(width x height x 3), not {bytes_ - 1}")]:
                with self.subTest(mode=mode, keys=keys):
                    for build, report in self.run_stand_in(mode, script, 10, "every_ms=20", *keys):
                        with self.subTest(build=build):
                            self.assertEqual((report["error_type"], report["error"]),
                                             (error_type, error))
                            self.assertEqual(report["marks"], report["indexes"])
                            if mode == "every":
                                self.assertEqual(report["indexes"], [0, 1, 2])
                            self.assertEqual(report["outcome"]["ending"], "finished")

    def test_glintbox_failures_come_after_the_results_before_them(self):
        # (name, the step at the third frame, the outcome)
        cases = [
            ("an exit with its line", {"stderr": "glintbox: running YuNet failed: x", "exit": 2},
             {"ending": "failed", "status": 2, "signal": 0,
              "line": "glintbox: running YuNet failed: x",
              "message": "glintbox exited with status 2: glintbox: running YuNet failed: x"}),
            ("a signal", {"signal": "SIGSEGV"},
             {"ending": "failed", "status": -1, "signal": 11, "line": "",
              "message": "glintbox was ended by SIGSEGV"}),
            ("a line that is not JSON", {"line": "Ready."},
             {"ending": "bad_output", "signal": 9, "line": "Ready.", "kind": "not JSON"}),
            ("a wrong frame number", {"line": '{"frame":7,"faces":[]}'},
             {"ending": "bad_output", "signal": 9, "line": '{"frame":7,"faces":[]}',
              "kind": "wrong frame",
              "message": 'glintbox wrote a line that is not a result line (wrong frame: frame 7 '
                         'where 2 was expected): {"frame":7,"faces":[]}'}),
            ("an exit with status 0 before its input ended", {"exit": 0},
             {"ending": "failed", "status": 0}),
        ]
        for name, step, outcome in cases:
            script = echoes(step)
            for mode, keys in (("detect", []), ("every", []), ("latest", ["every_ms=30"])):
                with self.subTest(name, mode=mode):
                    for build, report in self.run_stand_in(mode, script, 10, *keys):
                        with self.subTest(build=build):
                            self.assertEqual(report["error_type"], "Failure")
                            self.assertEqual(report["error"], report["outcome"]["message"])
                            if mode != "latest":
                                self.assertEqual(report["marks"], [0, 1])
                            else:
                                # The first two frames glintbox answered, whichever
                                # they were; one of them is dropped when a newer
                                # frame came while it was answered.
                                self.assertIn(len(report["marks"]), (1, 2))
                                self.assertEqual(report["marks"], report["indexes"])
                            for key, value in outcome.items():
                                self.assertEqual(report["outcome"][key], value, key)
                            if outcome["ending"] == "bad_output":
                                self.assertTrue(report["outcome"]["message"].startswith(
                                    "glintbox wrote a line that is not a result line ("
                                    + outcome["kind"] + ": "))
                            # close() after the Failure: the same outcome, not thrown again.
                            self.assertEqual(report["closed"], report["outcome"])

    def test_programs_that_cannot_run_are_named_with_why(self):
        folder = tempfile.mkdtemp(dir=WORK)
        self.addCleanup(shutil.rmtree, folder)
        copy = os.path.join(folder, "glintbox")
        shutil.copy(STAND_IN, copy)
        os.chmod(copy, 0o644)  # mode bits lost in a copy
        garbage = os.path.join(folder, "not-a-program")
        with open(garbage, "wb") as f:
            f.write(b"\x7fELF, but no more than that\n")
        os.chmod(garbage, 0o755)
        cases = [
            (copy, "Permission denied (not executable here: its mode bits, or a file system "
                   "mounted noexec)"),
            (garbage, "Exec format error (not a program for this system)"),
            (folder, "Permission denied (a directory, not a program)"),
            (os.path.join(folder, "missing"), "No such file or directory"),
            ("glintbox-nowhere-on-path", "No such file or directory (not found in PATH)"),
        ]
        script = echoes()
        for program, why in cases:
            for case in ("stream", "detect"):
                with self.subTest(program, case=case):
                    for build, report in self.run_stand_in(case, script, 1, program=program):
                        with self.subTest(build=build):
                            self.assertEqual((report["error_type"], report["error"]),
                                             ("Error", f"cannot start {program}: {why}"))
                            self.assertEqual(report["answered"], 0)

    def test_a_model_that_cannot_be_read_is_refused_at_once(self):
        cases = [("/nonexistent/yunet.onnx", "No such file or directory"),
                 (WORK, "a directory, not a file")]
        unreadable = stand_in_script()
        os.chmod(unreadable, 0)
        if not os.access(unreadable, os.R_OK):  # root reads every file
            cases.append((unreadable, "Permission denied"))
        for model, why in cases:
            with self.subTest(model):
                for build, report in self.run_stand_in("detect", model, 1):
                    with self.subTest(build=build):
                        self.assertEqual((report["error_type"], report["error"]),
                                         ("invalid_argument",
                                          f"glintbox: cannot read the model file {model}: {why}"))
        for build, report in self.run_stand_in("detect", echoes(), 1, side=(0, 48)):
            with self.subTest(build=build):
                self.assertEqual((report["error_type"], report["error"]),
                                 ("invalid_argument", "glintbox: the frame width and height must "
                                                      "be at least 1, not 0 x 48"))

    def test_fork_leaves_glintbox_to_the_parent(self):
        # A Client and a Detector answer a frame each, then the parent (with
        # a second thread) forks twice. The first child finds its copies
        # inert and destroys them (the parent's glintbox neither killed nor
        # read from); the second only holds them. The parent's frames still
        # get their own answers, and both glintboxes see their input end and
        # exit 0 while the second child lives.
        for build, report in self.run_stand_in("fork", echoes(), 1):
            with self.subTest(build=build):
                self.assertEqual(report["first_child"], 0)
                self.assertEqual(report["marks"], [0, 0, 1, 1, 2, 2, 3, 3])
                self.assertEqual(report["outcome"]["ending"], "finished")
                self.assertEqual(report["closed"]["ending"], "finished")
                self.assertIs(report["second_child_alive"], True)

    def test_signals_do_not_cut_a_frame_short(self):
        # Frames far larger than a pipe, written while SIGALRM (handled,
        # without SA_RESTART) comes every half millisecond: every answer is
        # still its own frame's.
        script = stand_in_script(frames=[{"delay": 2, "faces": "echo"}])
        for build, report in self.run_stand_in("signals", script, 40, side=(1280, 720)):
            with self.subTest(build=build):
                self.assertEqual(report["marks"], list(range(40)))
                self.assertEqual(report["outcome"]["ending"], "finished")
                self.assertGreater(report["signals"], 40)


def windows_driver():
    exe = harness.windows_exe()
    return os.path.join(os.path.dirname(os.path.dirname(exe)), "clients", "cpp",
                        "glintbox_client_check.exe") if exe else ""


def windows_path(path):
    """A path as a Windows program under wine names it (wine maps / to Z:)."""
    return "Z:" + path.replace("/", "\\")


# The cases with a meaning on Windows (no SIGPIPE, no signals, no /bin/echo).
WINDOWS_CASES = [c for c in CASES if c[0] in (
    "a whole stream", "stop() while a thread writes", "glintbox exits at once",
    "missing program", "a frame of the wrong size", "the destructor ends and reaps it",
    "a Detector, frame by frame", "a Detector's stream", "a Detector whose glintbox fails")]


@unittest.skipUnless(harness.windows_exe() and shutil.which("wine"),
                     "no cross-built glintbox.exe or no wine")
class WindowsClientTest(unittest.TestCase, ClientCasesCheck):
    def test_the_table_of_lines_under_wine(self):
        # mingw-w64's C runtime and from_chars, where the native run has glibc's.
        env = harness._environment(harness.wine_env())
        check_table(self, lambda path: ["wine", windows_driver(), "lines", windows_path(path)],
                    env)

    def test_cases_under_wine(self):
        width, height, data = media.photo()
        frame = write_frames_file("client_check_wine.bgr", data)
        for name, case, program, model, count, want in WINDOWS_CASES:
            with self.subTest(name):
                program = windows_path(program or harness.windows_exe())
                env = harness._environment(harness.wine_env())
                run = subprocess.run(["wine", windows_driver(), case, program, model_path(model),
                                      str(width), str(height), frame, str(count)],
                                     capture_output=True, text=True, env=env, timeout=300)
                self.assertEqual(run.returncode, 0, run.stderr)
                report = json.loads(run.stdout)
                want = {k: v for k, v in want.items() if not k.startswith("sigpipe")}
                if name == "missing program":  # the system's own words after the colon
                    self.assertTrue(report["error"].startswith(f"cannot start {program}: "),
                                    report["error"])
                    want = dict(want, error=report["error"])
                self.assert_report(report, want)


if __name__ == "__main__":
    unittest.main()

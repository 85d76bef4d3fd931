"""The C++ client (glintbox::client, clients/cpp) against the real binary:

- as a parent gets it: `cmake --install` into a prefix, then the example
  (examples/cpp_client, a CMake project of its own) copied out of the
  repository, configured with find_package(glintbox) against the prefix,
  built, and run: it finds the face in the shared photo through the packaged
  program, its results equal glintbox's own lines, failures carry glintbox's
  line (the .deb's package is checked the same way in test_packages.py);
- the class itself through its test driver (clients/cpp/tests/client_check.cpp),
  one table of cases: a whole stream, stop() from a third thread while frames
  are written, glintbox killed from outside, a glintbox that exits at once
  (the parent never touched SIGPIPE and survives it), a missing program, a
  frame of the wrong size, a program that writes something else, the
  destructor. Each case runs in the plain build and in the ThreadSanitizer
  build, which must report nothing; the Windows build runs under wine
  against glintbox.exe.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import media
from clients import (FAILURES, HANG_GUARD, MEDIA, MODEL, PHOTO_FACE_CENTRE, ResultsMatch,
                     build_cpp_example, faces_around, parse_cpp_output, reference)

BIN = harness.binary()
WORK = harness.work_dir()
LOAD_FAILED = r"glintbox: loading the model failed: .*/nonexistent/yunet\.onnx.*"


def write_frames_file(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class CppPackageTest(unittest.TestCase, ResultsMatch):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="cpp_package_")  # outside the repository
        cls.prefix = os.path.join(cls.tmp, "prefix")
        subprocess.run(["cmake", "--install", harness.build_dir(), "--prefix", cls.prefix],
                       check=True, capture_output=True)
        cls.client = build_cpp_example(cls.prefix, os.path.join(cls.tmp, "parent"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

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
]


def model_path(model):
    if model is None:
        return MODEL
    return model if model.startswith("/") else harness.generated_model(model)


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

    def run_case(self, driver, case, program, model, count, env=None):
        run = subprocess.run([driver, case, program or BIN, model_path(model), *self.size,
                              self.frame, str(count)],
                             capture_output=True, text=True, env=env, timeout=HANG_GUARD)
        # A parent killed by SIGPIPE ends with -13 here and no report.
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout), run.stderr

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
                report, stderr = self.run_case(driver, case, program, model, count, env=env)
                self.assertNotIn("ThreadSanitizer", stderr)
                self.assert_report(report, want)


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
    "missing program", "a frame of the wrong size", "the destructor ends and reaps it")]


@unittest.skipUnless(harness.windows_exe() and shutil.which("wine"),
                     "no cross-built glintbox.exe or no wine")
class WindowsClientTest(unittest.TestCase, ClientCasesCheck):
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

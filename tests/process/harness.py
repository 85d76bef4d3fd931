"""Shared helpers for glintbox's process tests: the paths, running the
binary, the checks every test makes of its answer, and the hand labels of the
shared photos. The frames the tests send are made in media.py; what the client
tests share is in clients.py. Test files import these, never each other.

The tests start the real binary with real pipes. Everything they take from
the environment comes through here (ctest sets it, see tests/CMakeLists.txt):

  GLINTBOX_BIN                 the glintbox binary
  GLINTBOX_SHARED_DIR          folder with models/, images/ and video/
  GLINTBOX_TEST_MODELS         folder of the tiny generated models
                               (tests/models/make_test_models.py)
  GLINTBOX_TEST_WORK           scratch folder; created when missing
  GLINTBOX_BUILD_DIR           the build folder (for `cmake --install`)
  GLINTBOX_CLIENT_CHECK        the C++ client's test driver (clients/cpp/tests)
  GLINTBOX_CLIENT_CHECK_TSAN   the same built with ThreadSanitizer, or empty
  GLINTBOX_WINDOWS_EXE         the cross-built glintbox.exe, or empty
  GLINTBOX_NPM_DIR             the folder of the packed npm package (scripts/npm-pack.sh), or empty
  GLINTBOX_PINNED_RUNTIME_DIR  the folder of the runtime library glintbox is built against
  GLINTBOX_RUNTIME_RELEASES    folder of other official runtime releases, one per version
  GLINTBOX_FAKE_RUNTIMES       folder of the stand-in runtimes (old_runtime/, crashing_runtime/,
                               null_runtime/)
  GLINTBOX_SANITIZED           a true CMake boolean in a sanitizer build

Only the Python standard library is used.
"""
import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import threading
import sys
import time
import unittest
from collections import namedtuple

# Boxes against hand labels: the rule the benchmarks and the score table use too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
import photo_labels  # noqa: E402

face_box, iou = photo_labels.face_box, photo_labels.iou

# A run that takes longer than this has hung; it is killed and the test fails.
RUN_TIMEOUT_SECONDS = 120

DEFAULT_MODEL = "face_detection_yunet_2026may.onnx"


def _env_path(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"the environment variable {name} must be set "
                           "(ctest sets it; see tests/CMakeLists.txt)")
    return value


def binary():
    return _env_path("GLINTBOX_BIN")


def shared_path(*parts):
    return os.path.join(_env_path("GLINTBOX_SHARED_DIR"), *parts)


def generated_model(name):
    return os.path.join(_env_path("GLINTBOX_TEST_MODELS"), name)


def real_model(name=DEFAULT_MODEL):
    return shared_path("models", name)


def work_dir(*parts):
    path = os.path.join(_env_path("GLINTBOX_TEST_WORK"), *parts)
    os.makedirs(path, exist_ok=True)
    return path


# The folders scratch_dir made for the running test module.
_scratch = []


def scratch_dir(*parts, prefix=None):
    """A new folder under work_dir(*parts) for a test's files. A module whose
    load_tests is this file's removes them when all its tests passed and
    keeps them, to be looked into, when one failed (a run of the scan's tests
    left 113 MB)."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=work_dir(*parts))
    _scratch.append(folder)
    return folder


class _ScratchRemovedWhenPassed(unittest.TestSuite):
    def run(self, result, debug=False):
        super().run(result, debug)
        if result.wasSuccessful():
            while _scratch:
                # rm, not shutil.rmtree: the scan's hostile folders nest
                # deeper than Python's recursion limit; chmod first for the
                # folders a test made unreadable.
                folder = _scratch.pop()
                subprocess.run(["chmod", "-R", "u+rwX", "--", folder], stderr=subprocess.DEVNULL)
                subprocess.run(["rm", "-rf", "--", folder], check=True)
        return result


def load_tests(loader, tests, pattern):
    """A test module's load_tests (`load_tests = harness.load_tests`): its
    tests, then its scratch folders removed if every one passed."""
    return _ScratchRemovedWhenPassed([tests])


def repo_path(*parts):
    """A path in the source tree (this file is tests/process/harness.py)."""
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.path.dirname(os.path.dirname(here)), *parts)


def build_dir():
    return _env_path("GLINTBOX_BUILD_DIR")


def platforms():
    """The entries of platforms.json, the table of the platforms glintbox is
    built and packaged for, by name."""
    with open(repo_path("platforms.json")) as f:
        return {p["name"]: p for p in json.load(f)["platforms"]}


def runtime_library_path(platform):
    """The platform's runtime library in its install tree, relative to the prefix."""
    return os.path.normpath(os.path.join(os.path.dirname(platform["program"]),
                                         platform["runtime_library_dir"],
                                         platform["runtime_library"]))


def versions_record_path(platform):
    """Where the build records the program's and the runtime's versions in the
    install tree (beside the runtime library), relative to the prefix."""
    return os.path.join(os.path.dirname(runtime_library_path(platform)), "glintbox-versions.json")


def client_check(tsan=False):
    """The C++ client's test driver; with tsan, its ThreadSanitizer build or ""."""
    if tsan:
        return os.environ.get("GLINTBOX_CLIENT_CHECK_TSAN", "")
    return _env_path("GLINTBOX_CLIENT_CHECK")


def npm_package():
    """The glintbox-*.tgz scripts/npm-pack.sh made, or "" when this run made none."""
    folder = os.environ.get("GLINTBOX_NPM_DIR", "")
    if not folder:
        return ""
    found = [n for n in os.listdir(folder) if re.fullmatch(r"glintbox-.*\.tgz", n)] \
        if os.path.isdir(folder) else []
    if len(found) != 1:
        raise AssertionError(f"{folder} should hold one glintbox-*.tgz (scripts/npm-pack.sh): "
                             f"{found}")
    return os.path.join(folder, found[0])


def project_version():
    """The one version number, the CMake project's."""
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


def windows_exe():
    """The cross-built glintbox.exe, or "" when this build has none."""
    return os.environ.get("GLINTBOX_WINDOWS_EXE", "")


WINE_TIMEOUT = 300  # wine's first start creates its prefix


def wine_env():
    """wine's prefix in the work folder, and neither its debug lines nor a display."""
    return {"WINEPREFIX": work_dir("wineprefix"), "WINEDEBUG": "-all", "DISPLAY": None}


def run_exe(args, data=b"", exe=None, env=None):
    """A Result of a Windows glintbox (default: the cross-built .exe) under
    wine, with the "\r\n" line ends of its text-mode output made "\n"."""
    result = run(args, data, env=dict(wine_env(), **(env or {})),
                 program=["wine", exe or windows_exe()], timeout=WINE_TIMEOUT)
    return result._replace(stdout=result.stdout.replace(b"\r\n", b"\n"),
                           stderr=result.stderr.replace(b"\r\n", b"\n"))


def glintbox_lines(result):
    """The same result with only glintbox's own lines on stderr."""
    lines = [line for line in result.stderr.splitlines(keepends=True)
             if line.startswith(b"glintbox:")]
    return result._replace(stderr=b"".join(lines))


def pinned_runtime_dir():
    return _env_path("GLINTBOX_PINNED_RUNTIME_DIR")


def runtime_release_dir(version):
    return os.path.join(_env_path("GLINTBOX_RUNTIME_RELEASES"), version)


def fake_runtime_dir(kind):
    """The folder of the stand-in library: kind is "old", "crashing" or "null"."""
    return os.path.join(_env_path("GLINTBOX_FAKE_RUNTIMES"), f"{kind}_runtime")


def sanitized():
    """True in a sanitizer build, whose runtime aborts where glintbox would answer."""
    return os.environ.get("GLINTBOX_SANITIZED", "0").upper() not in ("0", "", "FALSE", "OFF")


def model_args(model, width, height, *extra):
    """The usual command line: --model M --width W --height H, then extra."""
    return ["--model", model, "--width", str(width), "--height", str(height), *extra]


# ---------------------------------------------------------------- running

Result = namedtuple("Result", "status stdout stderr")


def feed(stream, data, chunk=None, delay=None):
    """Writes data to stream (in flushed pieces of `chunk` bytes when given),
    then closes it. An early exit of the reader is not an error here: the
    tests look at its status and lines."""
    try:
        if chunk is None:
            stream.write(data)
            stream.flush()
        else:
            for start in range(0, len(data), chunk):
                stream.write(data[start:start + chunk])
                stream.flush()
                if delay:
                    time.sleep(delay)
    except (BrokenPipeError, ValueError, OSError):
        pass  # the program exited early (for example on a failure)
    finally:
        try:
            stream.close()
        except OSError:
            pass


def _drain(stream, sink):
    sink.append(stream.read())


def _stdin_descriptor(kind, data):
    """A descriptor of the given kind for standard input, holding data where it can."""
    if kind == "directory":
        return os.open(work_dir(), os.O_RDONLY | os.O_DIRECTORY)
    if kind == "write-only":
        return os.open(os.devnull, os.O_WRONLY)
    if kind not in ("file", "o_direct"):
        raise ValueError(f"unknown stdin kind: {kind}")
    fd, path = tempfile.mkstemp(suffix=".bin", dir=work_dir("stdin"))
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    try:
        return os.open(path, os.O_RDONLY | (os.O_DIRECT if kind == "o_direct" else 0))
    finally:
        os.remove(path)  # the open descriptor keeps the data


def _environment(changes):
    env = dict(os.environ)
    for name, value in (changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run(args, stdin_bytes=b"", chunk=None, delay=None, env=None, stdin_kind=None, cwd=None,
        program=None, timeout=RUN_TIMEOUT_SECONDS):
    """Runs glintbox with args and returns a Result (stdout and stderr whole).

    stdin_bytes go through a pipe, written from a separate thread (in pieces
    of `chunk` bytes, each flushed, with `delay` seconds between pieces when
    given), which is then closed. stdin_kind gives glintbox another standard
    input instead: "file" (a regular file holding stdin_bytes), "o_direct"
    (the same opened with O_DIRECT), "directory", "write-only" (/dev/null
    opened for writing) or "closed" (no descriptor 0 at all).
    env changes the environment (a value of None removes the variable).
    program is the command to run instead of the binary, as a list (a copy
    of it, a tracer in front of it, wine and the .exe).
    Without cwd the run gets a fresh empty folder, which must still be empty
    afterwards: glintbox never leaves files behind (the runtime's profiling,
    for one, would write its trace there).
    """
    folder = cwd or tempfile.mkdtemp(dir=work_dir("runs"))
    command = [*(program or [binary()]), *args]
    stdin, closing = subprocess.PIPE, None
    if stdin_kind == "closed":
        stdin, closing = subprocess.DEVNULL, (lambda: os.close(0))
    elif stdin_kind is not None:
        stdin = _stdin_descriptor(stdin_kind, stdin_bytes)
    try:
        proc = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=_environment(env), cwd=folder,
                                preexec_fn=closing)
    finally:
        if isinstance(stdin, int) and stdin >= 0:
            os.close(stdin)
    out, err = [], []
    threads = [threading.Thread(target=_drain, args=(proc.stdout, out)),
               threading.Thread(target=_drain, args=(proc.stderr, err))]
    if proc.stdin is not None:
        threads.append(threading.Thread(target=feed, args=(proc.stdin, stdin_bytes, chunk, delay)))
    for t in threads:
        t.daemon = True
        t.start()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"glintbox did not finish within {timeout} s: {args}")
    for t in threads:
        t.join(timeout)
    proc.stdout.close()
    proc.stderr.close()
    if cwd is None:
        _remove_empty_folder(folder)
    return Result(proc.returncode, out[0] if out else b"", err[0] if err else b"")


def _remove_empty_folder(folder):
    """Removes the run's folder, failing when glintbox left anything in it."""
    left = os.listdir(folder)
    shutil.rmtree(folder)
    if left:
        raise AssertionError(f"glintbox left files in its folder: {left}")


class Interactive:
    """glintbox driven one frame at a time: write, then wait for the answer.

    Use as a context manager; leaving the block closes stdin and reaps the
    process. read_line() blocks until a whole line arrived (or the timeout
    passes, which means the answer never came). The run gets a fresh empty
    folder, as with run().
    """

    def __init__(self, args):
        self._folder = tempfile.mkdtemp(dir=work_dir("runs"))
        self.proc = subprocess.Popen([binary(), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=self._folder)
        self._lines = []
        self._cond = threading.Condition()
        self._eof = False
        self._err = []
        self._result = None
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=_drain, args=(self.proc.stderr, self._err),
                                            daemon=True)
        self._err_reader.start()

    def _read_stdout(self):
        for line in iter(self.proc.stdout.readline, b""):
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_line(self, timeout=60):
        """The next line of stdout, or None when stdout ended first."""
        with self._cond:
            if not self._cond.wait_for(lambda: self._lines or self._eof, timeout):
                raise AssertionError(f"no answer from glintbox within {timeout} s")
            return self._lines.pop(0) if self._lines else None

    def finish(self, timeout=RUN_TIMEOUT_SECONDS):
        """Closes stdin and returns Result(status, remaining stdout, stderr)."""
        if self._result is not None:
            return self._result
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"glintbox did not finish within {timeout} s")
        finally:
            self._reader.join(timeout)
            self._err_reader.join(timeout)
            self.proc.stdout.close()
            self.proc.stderr.close()
        with self._cond:
            rest = b"".join(self._lines)
            self._lines.clear()
        self._result = Result(self.proc.returncode, rest, self._err[0] if self._err else b"")
        _remove_empty_folder(self._folder)
        return self._result

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._result is None:
            if exc[0] is not None and self.proc.poll() is None:
                self.proc.kill()  # the test already failed; do not wait for more output
            self.finish()
        return False


# ---------------------------------------------------------------- result lines

_NUM = r"-?[0-9]+\.[0-9]{4}"
_FACE = (r'\{"x":%s,"y":%s,"w":%s,"h":%s,"score":%s\}' % ((_NUM,) * 5))
LINE_PATTERN = re.compile(
    r'\{"frame":(?:0|[1-9][0-9]*),"faces":\[(?:%s(?:,%s)*)?\]\}' % (_FACE, _FACE))


MAX_FACES = 32  # a line carries at most this many faces

# The line for a command line that cannot work.
USAGE = ("glintbox: usage: glintbox --model <yunet.onnx> --width <px> --height <px> "
         "[--score 0.6] [--nms 0.3]")


def _refuse_constant(name):
    raise ValueError(f"non-finite number in JSON: {name}")


def parse_lines(stdout):
    """Checks the whole stdout and returns the parsed result lines.

    Every line must end in "\\n", match the exact result-line shape (keys in
    order, no spaces, numbers with four decimals) and parse as a JSON object
    with finite numbers only. Raises AssertionError otherwise.
    """
    if isinstance(stdout, str):
        stdout = stdout.encode()
    if stdout and not stdout.endswith(b"\n"):
        raise AssertionError(f"stdout does not end with a newline: {stdout[-80:]!r}")
    parsed = []
    for n, raw in enumerate(stdout.split(b"\n")[:-1]):
        try:
            text = raw.decode("ascii")
        except UnicodeDecodeError:
            raise AssertionError(f"line {n} is not ASCII text: {raw!r}")
        if not LINE_PATTERN.fullmatch(text):
            raise AssertionError(f"line {n} is not a result line: {text!r}")
        try:
            obj = json.loads(text, parse_constant=_refuse_constant)
        except ValueError as e:
            raise AssertionError(f"line {n} is not valid JSON ({e}): {text!r}")
        if not isinstance(obj, dict):
            raise AssertionError(f"line {n} is not a JSON object: {text!r}")
        if len(obj["faces"]) > MAX_FACES:
            raise AssertionError(f"line {n} holds more than {MAX_FACES} faces: {text!r}")
        for face in obj["faces"]:
            if not all(math.isfinite(v) for v in face.values()):
                raise AssertionError(f"line {n} holds a non-finite number: {text!r}")
        parsed.append(obj)
    return parsed


def result_lines(stdout, count):
    """Checks that stdout holds whole result lines only, one for each of the
    frames 0 .. count-1 in order, and returns them parsed."""
    lines = parse_lines(stdout)
    numbers = [line["frame"] for line in lines]
    if numbers != list(range(count)):
        raise AssertionError(f"expected the lines of frames 0..{count - 1}, got {numbers}")
    return lines


def answered(result, count=1):
    """A clean run: status 0, nothing at all on stderr, and one result line for
    each of the frames 0 .. count-1. Returns the lines parsed."""
    if (result.status, result.stderr) != (0, b""):
        raise AssertionError(f"expected status 0 and no stderr, got {result.status} "
                             f"{result.stderr[:400]!r}")
    return result_lines(result.stdout, count)


def one_diagnostic(stderr, line=None, prefix=None):
    """stderr is exactly one "glintbox: " line ended by "\\n", free of control
    characters, and equal to `line` (given without its "\\n") or starting with
    `prefix` and going on with text of its own (the runtime's message, which
    must not be lost)."""
    if (line is None) == (prefix is None):
        raise ValueError("give either line or prefix")
    text = stderr.decode("utf-8", errors="replace")
    if not text.startswith("glintbox: ") or not text.endswith("\n"):
        raise AssertionError(f"stderr is not one glintbox: line: {text[:400]!r}")
    if text.count("\n") != 1 or any(ord(c) < 0x20 or ord(c) == 0x7f for c in text[:-1]):
        raise AssertionError(f"stderr is not exactly one clean line: {text[:400]!r}")
    if line is not None and text != line + "\n":
        raise AssertionError(f"expected {line!r} on stderr, got {text!r}")
    if prefix is not None and not (text.startswith(prefix) and len(text) > len(prefix) + 1):
        raise AssertionError(f"expected {prefix!r} and more on stderr, got {text!r}")


def failed(result, status, line=None, prefix=None, answered_before=0):
    """A failure: the status, exactly one diagnostic line (see one_diagnostic),
    and on stdout only the whole lines of the frames answered before it."""
    if result.status != status:
        raise AssertionError(f"expected status {status}, got {result.status}: "
                             f"{result.stderr[:400]!r}")
    one_diagnostic(result.stderr, line, prefix)
    result_lines(result.stdout, answered_before)


# ---------------------------------------------------------------- geometry

def pascal_labels():
    """{image name: [(left, top, width, height) in pixels]} of the shared photos."""
    return photo_labels.pascal_labels(shared_path())


def match_labels(labels, faces):
    """Labels matched one to one with faces, best overlap first (labels are
    (x, y, w, h) fractions). Returns (labels not found, faces not used)."""
    found, used = photo_labels.match_labels(labels, [face_box(f) for f in faces])
    missed = [l for i, l in enumerate(labels) if i not in found]
    extra = [f for i, f in enumerate(faces) if i not in used]
    return missed, extra


def round_up_32(v):
    return (v + 31) // 32 * 32


# ---------------------------------------------------------------- packages

def glibc_needed(path):
    """(major, minor) of the highest GLIBC_ version among the dynamic symbols
    the ELF file imports: what a manylinux wheel's tag must say."""
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], check=True, capture_output=True,
                         text=True).stdout
    return max(tuple(int(v) for v in m) for m in re.findall(r"\sUND\s.*@GLIBC_(\d+)\.(\d+)", out))

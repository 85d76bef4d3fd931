"""The cross-built glintbox.exe (scripts/cross-windows.sh) under Debian's wine:
the Windows branches of the platform layer (binary standard input, arguments
taken as UTF-16, the UTF-16 model path and its 4096-character limit, loading
onnxruntime.dll, the crash guard) on real frames and real errors.

Skipped unless GLINTBOX_WINDOWS_EXE names the .exe (scripts/test.sh sets it).
Under wine, lines that are not glintbox's may appear on stderr (wine's own,
when it sets up its prefix); the checks look at the lines that start with
"glintbox:", except where a test asks for stderr to hold nothing else.
Env: GLINTBOX_BIN, GLINTBOX_SHARED_DIR, GLINTBOX_TEST_WORK, GLINTBOX_WINDOWS_EXE.
"""
import getpass
import glob
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

EXE = os.environ.get("GLINTBOX_WINDOWS_EXE", "")
BIN = os.environ["GLINTBOX_BIN"]
SHARED = os.environ["GLINTBOX_SHARED_DIR"]
WORK = os.environ.get("GLINTBOX_TEST_WORK") or tempfile.gettempdir()
MODEL = os.path.join(SHARED, "models", "face_detection_yunet_2026may.onnx")
USAGE = ("glintbox: usage: glintbox --model <yunet.onnx> --width <px> --height <px> "
         "[--score 0.6] [--nms 0.3]")
TIMEOUT = 300  # wine's first start creates its prefix


def wine_env():
    env = dict(os.environ)
    env["WINEPREFIX"] = os.path.join(WORK, "wineprefix")
    env["WINEDEBUG"] = "-all"
    env.pop("DISPLAY", None)
    return env


def decode_photo():
    photo = os.path.join(SHARED, "images", "messi5.jpg")
    return subprocess.run(["ffmpeg", "-loglevel", "error", "-i", photo, "-f", "rawvideo",
                           "-pix_fmt", "bgr24", "-"], check=True, capture_output=True).stdout


def run_exe(args, data=b"", exe=None, env=None):
    run = subprocess.run(["wine", exe or EXE] + args, input=data, capture_output=True,
                         env=dict(wine_env(), **(env or {})), timeout=TIMEOUT)
    errors = [l.strip() for l in run.stderr.decode(errors="replace").splitlines()
              if l.startswith("glintbox:")]
    return run.returncode, run.stdout, errors


@unittest.skipUnless(EXE and shutil.which("wine"), "no cross-built glintbox.exe or no wine")
class WindowsBuildTest(unittest.TestCase):
    def test_command_line_errors(self):
        cases = [
            ([], USAGE),
            (["--model", MODEL, "--width", "0", "--height", "8"],
             "glintbox: expected a positive whole number for: --width"),
            (["--model", MODEL, "--width", "8", "--height", "8", "--fast", "1"],
             "glintbox: unknown argument: --fast"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                status, out, errors = run_exe(args)
                self.assertEqual((status, out, errors), (1, b"", [line]))

    def test_model_path_length_limit(self):
        # 4096 wide characters including the terminator: 4095 fit, 4096 do not.
        # A path that fits goes on to the runtime, which cannot open it (status 2).
        # The line itself stays within 4096 bytes: the path is cut, ending "...".
        for length, status, start in ((4095, 2, "glintbox: loading the model failed: "),
                                      (4096, 1, "glintbox: model path is too long: "),
                                      (5000, 1, "glintbox: model path is too long: ")):
            with self.subTest(length=length):
                path = "C:\\" + "d" * (length - 3)
                got_status, out, errors = run_exe(
                    ["--model", path, "--width", "8", "--height", "8"])
                self.assertEqual((got_status, out, len(errors)), (status, b"", 1))
                self.assertTrue(errors[0].startswith(start), errors[0][:120])
                self.assertLessEqual(len(errors[0]) + 1, 4096)
                if status == 1:
                    kept = errors[0][len(start):-3]
                    self.assertEqual(errors[0][-3:], "...")
                    self.assertTrue(path.startswith(kept) and len(kept) > 4000)

    def test_model_paths_beyond_the_ansi_code_page(self):
        # The arguments arrive as UTF-16; taken through the ANSI code page
        # "modèle é" lost its accents and "模型" became "??".
        folder = tempfile.mkdtemp(dir=WORK)
        frame = decode_photo()
        for name in ("modèle é.onnx", "模型.onnx", os.path.join("with spaces", "m.onnx")):
            with self.subTest(name=name):
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                shutil.copy(MODEL, path)
                status, out, errors = run_exe(["--model", path, "--width", "548",
                                               "--height", "342"], frame)
                self.assertEqual((status, errors), (0, []))
                self.assertIn('"faces":[{', out.decode())

    def test_the_runtimes_switches_do_not_reach_it(self):
        # With this switch the runtime would take session options from the
        # model, here malformed ones that make loading fail.
        model = os.path.join(os.environ["GLINTBOX_TEST_MODELS"], "ort_config_malformed.onnx")
        status, out, errors = run_exe(["--model", model, "--width", "32", "--height", "32"],
                                      bytes(32 * 32 * 3), env={"ORT_LOAD_CONFIG_FROM_MODEL": "1"})
        self.assertEqual((status, errors), (0, []))
        self.assertEqual(out.decode().splitlines(), ['{"frame":0,"faces":[]}'])

    def test_the_zip_package_runs_where_it_is_unpacked(self):
        (package,) = glob.glob(os.path.join(os.path.dirname(os.path.dirname(EXE)), "packages",
                                            "glintbox-*-win64.zip"))
        folder = tempfile.mkdtemp(dir=WORK)
        with zipfile.ZipFile(package) as archive:
            archive.extractall(folder)
        (top,) = os.listdir(folder)
        unpacked = os.path.join(folder, top)
        self.assertEqual(sorted(os.listdir(unpacked)),
                         ["LICENSE", "ONNXRUNTIME_THIRD_PARTY_NOTICES.txt", "THIRD_PARTY_NOTICES",
                          "glintbox.exe", "onnxruntime.dll"])
        status, out, errors = run_exe(["--model", MODEL, "--width", "548", "--height", "342"],
                                      decode_photo(), exe=os.path.join(unpacked, "glintbox.exe"))
        self.assertEqual((status, errors), (0, []))
        self.assertIn('"faces":[{', out.decode())

    def test_runtime_dll_missing_too_old_or_crashing(self):
        # A copy of glintbox.exe beside no DLL, or beside a stand-in one.
        fakes = os.path.join(os.path.dirname(os.path.dirname(EXE)), "fake_runtime")
        args = ["--model", MODEL, "--width", "8", "--height", "8"]
        cases = [(None, {}, "glintbox: the onnxruntime library cannot be loaded: "
                                "onnxruntime.dll: ", False),
                 ("old", {}, "glintbox: this onnxruntime library is older than the helper "
                             "was built for", True)]
        # The crash guard (an unhandled-exception filter, and SIGABRT).
        for signal_name in ("SIGSEGV", "SIGFPE", "SIGILL", "SIGABRT"):
            cases.append(("crashing", {"GLINTBOX_TEST_CRASH": signal_name},
                          "glintbox: the runtime crashed: " + signal_name, True))
        for fake, env, line, exact in cases:
            with self.subTest(fake=fake, env=env):
                folder = tempfile.mkdtemp(dir=WORK)
                shutil.copy(EXE, folder)
                if fake:
                    shutil.copy(os.path.join(fakes, fake, "onnxruntime.dll"), folder)
                status, out, errors = run_exe(args, exe=os.path.join(folder, "glintbox.exe"),
                                              env=env)
                self.assertEqual((status, out, len(errors)), (2, b"", 1), errors)
                if exact:
                    self.assertEqual(errors[0], line)
                else:
                    self.assertTrue(errors[0].startswith(line) and len(errors[0]) > len(line),
                                    errors[0])

    def test_real_frames_match_the_linux_build(self):
        # Two frames of a photo: binary standard input must keep every byte
        # (a text-mode stdin would stop at a 0x1A byte or drop carriage returns).
        # The runtime's telemetry store must not appear (with it, its file
        # locks also hung the start under wine).
        store = os.path.join(wine_env()["WINEPREFIX"], "drive_c", "users", getpass.getuser(),
                             "AppData", "Local", "Microsoft", "DeveloperTools")
        shutil.rmtree(store, ignore_errors=True)
        frame = decode_photo()
        self.assertIn(b"\x1a", frame)
        self.assertIn(b"\r\n", frame)
        args = ["--model", MODEL, "--width", "548", "--height", "342"]
        want = subprocess.run([BIN] + args, input=frame * 2, check=True,
                              capture_output=True).stdout.decode().splitlines()
        run = subprocess.run(["wine", EXE] + args, input=frame * 2, capture_output=True,
                             env=wine_env(), timeout=TIMEOUT)
        status, out = run.returncode, run.stdout
        # Nothing of the runtime's own either ("Failed to create DXGI factory.").
        self.assertEqual((status, run.stderr), (0, b""))
        # Standard output is in text mode there: lines end with "\r\n".
        self.assertEqual(out.decode().splitlines(), want)
        self.assertEqual(len(want), 2)
        self.assertIn('"faces":[{', want[0])
        self.assertFalse(os.path.exists(store), store)


if __name__ == "__main__":
    unittest.main()

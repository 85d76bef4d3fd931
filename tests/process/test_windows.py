"""The cross-built glintbox.exe (scripts/cross-windows.sh) under Debian's wine:
the Windows sources of the platform layer (binary standard input, arguments
taken as UTF-16, the UTF-16 model path and its 4096-character limit, loading
onnxruntime.dll, the crash guard) on real frames and real errors.

Skipped unless GLINTBOX_WINDOWS_EXE names the .exe (scripts/test.sh --all sets it; without it
ctest leaves this file out).
Under wine, lines that are not glintbox's may appear on stderr (wine's own,
when it sets up its prefix); the checks look at the lines that start with
"glintbox:", except where a test asks for stderr to hold nothing else.
"""
import getpass
import glob
import os
import shutil
import unittest
import zipfile

import harness
import media
from harness import glintbox_lines, run_exe, wine_env

EXE = harness.windows_exe()


@unittest.skipUnless(EXE and shutil.which("wine"), "no cross-built glintbox.exe or no wine")
class WindowsBuildTest(unittest.TestCase):
    def test_command_line_errors(self):
        cases = [
            ([], harness.USAGE),
            (harness.model_args(harness.real_model(), 0, 8),
             "glintbox: expected a positive whole number for: --width"),
            (harness.model_args(harness.real_model(), 8, 8, "--fast", "1"),
             "glintbox: unknown argument: --fast"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                harness.failed(glintbox_lines(run_exe(args)), 1, line=line)

    def test_model_path_length_limit(self):
        # 4096 wide characters including the terminator: 4095 fit, 4096 do not.
        # A path that fits goes on to the runtime, which cannot open it (status 2).
        # The line itself stays within 4096 bytes: the path is cut, ending "...".
        for length, status, start in ((4095, 2, "glintbox: loading the model failed: "),
                                      (4096, 1, "glintbox: model path is too long: "),
                                      (5000, 1, "glintbox: model path is too long: ")):
            with self.subTest(length=length):
                path = "C:\\" + "d" * (length - 3)
                result = glintbox_lines(run_exe(harness.model_args(path, 8, 8)))
                harness.failed(result, status, prefix=start)
                line = result.stderr.decode()
                self.assertLessEqual(len(line), 4096)
                if status == 1:
                    kept = line[len(start):-4]
                    self.assertEqual(line[-4:], "...\n")
                    self.assertTrue(path.startswith(kept) and len(kept) > 4000)

    def test_model_paths_beyond_the_ansi_code_page(self):
        # The arguments arrive as UTF-16; taken through the ANSI code page
        # "modèle é" lost its accents and "模型" became "??".
        folder = harness.scratch_dir()
        width, height, frame = media.photo()
        for name in ("modèle é.onnx", "模型.onnx", os.path.join("with spaces", "m.onnx")):
            with self.subTest(name=name):
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                shutil.copy(harness.real_model(), path)
                result = run_exe(harness.model_args(path, width, height), frame)
                self.assertTrue(harness.answered(glintbox_lines(result))[0]["faces"])

    def test_the_runtimes_switches_do_not_reach_it(self):
        # With this switch the runtime would take session options from the
        # model, here malformed ones that make loading fail.
        model = harness.generated_model("ort_config_malformed.onnx")
        result = glintbox_lines(run_exe(harness.model_args(model, 32, 32), bytes(32 * 32 * 3),
                                        env={"ORT_LOAD_CONFIG_FROM_MODEL": "1"}))
        harness.answered(result)
        self.assertEqual(result.stdout, b'{"frame":0,"faces":[]}\n')

    def test_the_zip_package_runs_where_it_is_unpacked(self):
        (package,) = glob.glob(os.path.join(os.path.dirname(os.path.dirname(EXE)), "packages",
                                            "glintbox-*-win64.zip"))
        folder = harness.scratch_dir()
        with zipfile.ZipFile(package) as archive:
            archive.extractall(folder)
        (top,) = os.listdir(folder)
        unpacked = os.path.join(folder, top)
        self.assertEqual(sorted(os.listdir(unpacked)),
                         ["LICENSE", "ONNXRUNTIME_THIRD_PARTY_NOTICES.txt", "THIRD_PARTY_NOTICES",
                          "glintbox-versions.json", "glintbox.exe", "onnxruntime.dll"])
        width, height, frame = media.photo()
        result = run_exe(harness.model_args(harness.real_model(), width, height), frame,
                         exe=os.path.join(unpacked, "glintbox.exe"))
        self.assertTrue(harness.answered(glintbox_lines(result))[0]["faces"])

    def test_the_wheel_carries_the_program(self):
        # The Python wheel for Windows: glintbox.exe with onnxruntime.dll
        # beside it, answering a real photo where it is unpacked. It installs
        # the glintbox command but no glintbox-scan, which cannot run on
        # Windows (it needs fcntl, resource and memfd).
        platform = harness.platforms()["win32-x64"]
        tag = platform["wheel_platform"]
        (wheel,) = glob.glob(os.path.join(os.path.dirname(os.path.dirname(EXE)), "packages",
                                          f"glintbox-*-py3-none-{tag}.whl"))
        folder = harness.scratch_dir()
        with zipfile.ZipFile(wheel) as archive:
            names = archive.namelist()
            archive.extractall(folder)
            (metadata,) = [archive.read(n).decode() for n in names
                           if n.endswith(".dist-info/WHEEL")]
            (entry_points,) = [archive.read(n).decode() for n in names
                               if n.endswith(".dist-info/entry_points.txt")]
        self.assertEqual(sorted(n for n in names if "/_native/" in n),
                         sorted("glintbox/_native/" + name for name in
                                (platform["program"], harness.runtime_library_path(platform),
                                 harness.versions_record_path(platform))))
        self.assertIn(f"Tag: py3-none-{tag}\n", metadata)
        self.assertEqual([line for line in entry_points.splitlines() if line],
                         ["[console_scripts]", "glintbox = glintbox._launcher:main"])
        width, height, frame = media.photo()
        args = harness.model_args(harness.real_model(), width, height)
        result = run_exe(args, frame, exe=os.path.join(folder, "glintbox", "_native",
                                                       "glintbox.exe"))
        self.assertEqual(glintbox_lines(result).stdout, harness.run(args, frame).stdout)
        self.assertTrue(harness.answered(glintbox_lines(result))[0]["faces"])

    def test_runtime_dll_missing_too_old_unusable_or_crashing(self):
        # A copy of glintbox.exe beside no DLL, or beside a stand-in one.
        fakes = os.path.join(os.path.dirname(os.path.dirname(EXE)), "fake_runtime")
        args = harness.model_args(harness.real_model(), 8, 8)
        cases = [(None, {}, "glintbox: the onnxruntime library cannot be loaded: "
                            "onnxruntime.dll: ", False),
                 ("old", {}, "glintbox: this onnxruntime library is older than the helper "
                             "was built for", True),
                 ("null", {}, "glintbox: this onnxruntime library cannot be used: "
                              "OrtGetApiBase returned null", True)]
        # The crash guard (an unhandled-exception filter, and SIGABRT).
        for signal_name in ("SIGSEGV", "SIGFPE", "SIGILL", "SIGABRT"):
            cases.append(("crashing", {"GLINTBOX_TEST_CRASH": signal_name},
                          "glintbox: the runtime crashed: " + signal_name, True))
        for fake, env, line, exact in cases:
            with self.subTest(fake=fake, env=env):
                folder = harness.scratch_dir()
                shutil.copy(EXE, folder)
                if fake:
                    shutil.copy(os.path.join(fakes, fake, "onnxruntime.dll"), folder)
                result = glintbox_lines(run_exe(args, exe=os.path.join(folder, "glintbox.exe"),
                                                env=env))
                if exact:
                    harness.failed(result, 2, line=line)
                else:
                    harness.failed(result, 2, prefix=line)

    def test_real_frames_match_the_linux_build(self):
        # Two frames of a photo: binary standard input must keep every byte
        # (a text-mode stdin would stop at a 0x1A byte or drop carriage returns).
        # The runtime's telemetry store must not appear (with it, its file
        # locks also hung the start under wine).
        store = os.path.join(wine_env()["WINEPREFIX"], "drive_c", "users", getpass.getuser(),
                             "AppData", "Local", "Microsoft", "DeveloperTools")
        shutil.rmtree(store, ignore_errors=True)
        width, height, frame = media.photo()
        self.assertIn(b"\x1a", frame)
        self.assertIn(b"\r\n", frame)
        args = harness.model_args(harness.real_model(), width, height)
        linux = harness.run(args, frame * 2)
        self.assertTrue(harness.answered(linux, 2)[0]["faces"])
        # Nothing of the runtime's own on stderr either ("Failed to create DXGI
        # factory."). Standard output is in text mode there: run_exe makes its
        # "\r\n" line ends "\n".
        run = run_exe(args, frame * 2)
        harness.answered(run, 2)
        self.assertEqual(run.stdout, linux.stdout)
        self.assertFalse(os.path.exists(store), store)


load_tests = harness.load_tests  # scratch folders removed when all passed


if __name__ == "__main__":
    unittest.main()

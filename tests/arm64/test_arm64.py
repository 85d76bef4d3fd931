"""The aarch64 build (scripts/cross-arm64.sh --qemu) under qemu-user, beside the
x86-64 build: real detection agrees, the installed tree is the same and runs
from another folder, the packages and the Python wheel run where they are
unpacked, and the packing loop is vectorised.

Run by tests/arm64/run_emulated.sh, which sets GLINTBOX_BIN (a wrapper that
runs the aarch64 program under qemu), GLINTBOX_ARM64_BUILD_DIR,
GLINTBOX_X86_64_BUILD_DIR, GLINTBOX_SHARED_DIR and GLINTBOX_TEST_WORK, and
puts tests/process on PYTHONPATH for the harness.
"""
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import harness
import media

ARM64_BUILD = os.environ["GLINTBOX_ARM64_BUILD_DIR"]
X86_64_BUILD = os.environ["GLINTBOX_X86_64_BUILD_DIR"]
QEMU_RUN = os.path.join(ARM64_BUILD, "qemu-run")
X86_64_BIN = os.path.join(X86_64_BUILD, "src", "glintbox")

# The runtime's ARM kernels sum in another order than its x86 ones, so the two
# builds agree to this much on every box value and score, not byte for byte.
TOLERANCE = 0.002
EM_X86_64, EM_AARCH64 = 62, 183


def inputs():
    """(name, width, height, one BGR frame): a photo and a video frame, each with one face."""
    w, h, photo = media.decode_image(harness.shared_path("images", "messi5.jpg"))
    vw, vh, video = media.decode_frames(harness.shared_path("video", "face_480x272.gif"))
    return [("messi5.jpg", w, h, photo), ("face_480x272.gif frame 0", vw, vh, video[:vw * vh * 3])]


@functools.lru_cache(maxsize=None)
def answer(command, width, height, frame):
    """The one result line for frame, from command (a tuple) with the default model."""
    run = subprocess.run([*command, *harness.model_args(harness.real_model(), width, height)],
                         input=frame, capture_output=True, cwd=harness.work_dir(),
                         timeout=harness.RUN_TIMEOUT_SECONDS)
    if run.returncode != 0 or run.stderr:
        raise AssertionError(f"{command[-1]} failed: {run.returncode} {run.stderr!r}")
    lines = harness.parse_lines(run.stdout)
    if [line["frame"] for line in lines] != [0]:
        raise AssertionError(f"expected one line for frame 0: {run.stdout!r}")
    return run.stdout.decode().strip()


def faces(line):
    return harness.parse_lines(line + "\n")[0]["faces"]


def elf_machine(path):
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        return None
    return int.from_bytes(head[18:20], "little")


class AgreementCase(unittest.TestCase):
    def assert_agree(self, x86_line, arm64_line):
        """Same faces: each x86-64 face has its own aarch64 face within TOLERANCE."""
        want, got = faces(x86_line), faces(arm64_line)
        self.assertEqual(len(got), len(want), (x86_line, arm64_line))
        left = list(got)
        for face in want:
            # Pair by closeness, not by rank: two faces of nearly equal score may swap.
            nearest = min(left, key=lambda g: max(abs(g[k] - face[k]) for k in face))
            left.remove(nearest)
            for key in face:
                # The values have four decimals; so has their difference.
                self.assertLessEqual(round(abs(nearest[key] - face[key]), 4), TOLERANCE,
                                     (key, x86_line, arm64_line))


class DetectionTest(AgreementCase):
    def test_real_frames_agree_with_x86_64(self):
        for name, width, height, frame in inputs():
            with self.subTest(name):
                x86_line = answer((X86_64_BIN,), width, height, frame)
                arm64_line = answer((harness.binary(),), width, height, frame)
                print(f"\n{name}\n  x86-64:  {x86_line}\n  aarch64: {arm64_line}",
                      file=sys.stderr)
                self.assertEqual(len(faces(x86_line)), 1, x86_line)  # one person in each
                self.assert_agree(x86_line, arm64_line)


class InstallTest(AgreementCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="install_", dir=harness.work_dir())
        cls.prefixes = {}
        for name, build in (("arm64", ARM64_BUILD), ("x86-64", X86_64_BUILD)):
            cls.prefixes[name] = os.path.join(cls.tmp, name)
            subprocess.run(["cmake", "--install", build, "--prefix", cls.prefixes[name]],
                           check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tree(self, name):
        """{relative path: ELF machine or None} of everything installed under the prefix."""
        root = self.prefixes[name]
        found = {}
        for folder, _, files in os.walk(root):
            for f in files:
                path = os.path.join(folder, f)
                found[os.path.relpath(path, root)] = elf_machine(path)
        return found

    def test_same_tree_as_x86_64(self):
        arm64, x86 = self.tree("arm64"), self.tree("x86-64")
        self.assertEqual(sorted(arm64), sorted(x86))
        self.assertIn(os.path.join("bin", "glintbox"), arm64)
        for rel, machine in x86.items():
            with self.subTest(rel):
                # Every program and library is built for its own processor.
                want = None if machine is None else EM_AARCH64
                self.assertIn(machine, (None, EM_X86_64))
                self.assertEqual(arm64[rel], want)

    def test_same_run_path_as_x86_64(self):
        paths = {}
        for name, prefix in self.prefixes.items():
            out = subprocess.run(["readelf", "-d", os.path.join(prefix, "bin", "glintbox")],
                                 check=True, capture_output=True, text=True).stdout
            found = re.search(r"\((?:RUNPATH|RPATH)\).*\[(.*)\]", out)
            paths[name] = found.group(1) if found else ""
        self.assertTrue(paths["x86-64"].startswith("$ORIGIN"), paths)
        self.assertEqual(paths["arm64"], paths["x86-64"])

    def test_installed_program_runs_from_another_folder(self):
        name, width, height, frame = inputs()[0]
        elsewhere = tempfile.mkdtemp(dir=self.tmp)  # neither the build nor the prefix
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        run = subprocess.run(
            [QEMU_RUN, os.path.join(self.prefixes["arm64"], "bin", "glintbox"),
             *harness.model_args(harness.real_model(), width, height)],
            input=frame, capture_output=True, cwd=elsewhere, env=env,
            timeout=harness.RUN_TIMEOUT_SECONDS)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(harness.parse_lines(run.stdout)[0]["frame"], 0)
        self.assert_agree(answer((X86_64_BIN,), width, height, frame), run.stdout.decode().strip())


class PackagesTest(AgreementCase):
    def test_packages_run_where_they_are_unpacked(self):
        # The .deb unpacked with dpkg-deb -x and the .tar.gz: the packaged
        # aarch64 glintbox answers a real photo like the x86-64 build.
        packages = os.path.join(ARM64_BUILD, "packages")
        (deb,) = [p for p in os.listdir(packages) if p.endswith("_arm64.deb")]
        (tgz,) = [p for p in os.listdir(packages) if p.endswith("-linux-aarch64.tar.gz")]
        depends = subprocess.run(["dpkg-deb", "-f", os.path.join(packages, deb), "Depends"],
                                 check=True, capture_output=True, text=True).stdout
        self.assertRegex(depends, r"\blibc6 \(>= ")
        self.assertNotIn("cross", depends)  # the target's package names, not the cross ones
        tmp = tempfile.mkdtemp(dir=harness.work_dir())
        subprocess.run(["dpkg-deb", "-x", os.path.join(packages, deb), os.path.join(tmp, "deb")],
                       check=True)
        subprocess.run(["tar", "-xzf", os.path.join(packages, tgz), "-C", tmp], check=True)
        name, width, height, frame = inputs()[0]
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        for root in (os.path.join(tmp, "deb", "usr"), os.path.join(tmp, tgz[:-len(".tar.gz")])):
            with self.subTest(root=os.path.basename(root)):
                run = subprocess.run(
                    [QEMU_RUN, os.path.join(root, "bin", "glintbox"),
                     *harness.model_args(harness.real_model(), width, height)],
                    input=frame, capture_output=True, cwd=tmp, env=env,
                    timeout=harness.RUN_TIMEOUT_SECONDS)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                self.assert_agree(answer((X86_64_BIN,), width, height, frame),
                                  run.stdout.decode().strip())
        shutil.rmtree(tmp, ignore_errors=True)


class WheelTest(AgreementCase):
    def test_wheel_program_answers_like_x86_64(self):
        # The Python wheel: tagged with the highest GLIBC_ version its aarch64
        # binaries ask for, installing both commands (glintbox-scan ships on
        # Linux), and its program, unpacked with the runtime library where its
        # run path looks, answers a real photo.
        platform = harness.platforms()["linux-arm64"]
        packages = os.path.join(ARM64_BUILD, "packages")
        (wheel,) = [p for p in os.listdir(packages) if p.endswith(".whl")]
        tmp = tempfile.mkdtemp(dir=harness.work_dir())
        with zipfile.ZipFile(os.path.join(packages, wheel)) as archive:
            archive.extractall(tmp)
            (entry_points,) = [archive.read(n).decode() for n in archive.namelist()
                               if n.endswith(".dist-info/entry_points.txt")]
        self.assertEqual([line for line in entry_points.splitlines() if line],
                         ["[console_scripts]", "glintbox = glintbox._launcher:main",
                          "glintbox-scan = glintbox.scan:main"])
        native = os.path.join(tmp, "glintbox", "_native")
        files = [os.path.join(native, platform["program"]),
                 os.path.join(native, harness.runtime_library_path(platform))]
        for path in files:
            self.assertEqual(elf_machine(path), EM_AARCH64, path)
        major, minor = max(harness.glibc_needed(path) for path in files)
        tag = platform["wheel_platform"].format(glibc=f"{major}_{minor}")
        self.assertRegex(wheel, r"^glintbox-[0-9.]+-py3-none-{}\.whl$".format(re.escape(tag)))
        os.chmod(files[0], 0o755)  # zipfile does not keep modes; pip does
        name, width, height, frame = inputs()[0]
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        run = subprocess.run([QEMU_RUN, files[0],
                              *harness.model_args(harness.real_model(), width, height)],
                             input=frame, capture_output=True, cwd=tmp, env=env,
                             timeout=harness.RUN_TIMEOUT_SECONDS)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assert_agree(answer((X86_64_BIN,), width, height, frame), run.stdout.decode().strip())
        shutil.rmtree(tmp, ignore_errors=True)


class PackingCodeTest(unittest.TestCase):
    def test_row_conversion_is_vectorised(self):
        # Emulated timings say nothing about speed on a board, so look at the code:
        # GCC 12 at -O3 (the Release build) de-interleaves 16 pixels with one ld3
        # and converts 4 values per instruction; at -O2 the loop stays scalar.
        out = subprocess.run(["aarch64-linux-gnu-objdump", "-d", "-C", "--no-show-raw-insn",
                              os.path.join(ARM64_BUILD, "src", "glintbox")],
                             check=True, capture_output=True, text=True).stdout
        bodies = re.findall(r"^[0-9a-f]+ <[^>]*(?:pack_frame|convert_row)\(.*?(?=\n\n|\Z)", out,
                            re.M | re.S)
        self.assertTrue(bodies, "no pack_frame in the program")
        code = "\n".join(bodies)
        self.assertRegex(code, r"\bld3\t\{v\d+\.16b-v\d+\.16b\}")
        self.assertRegex(code, r"\b[su]cvtf\tv\d+\.4s, v\d+\.4s")


if __name__ == "__main__":
    unittest.main()

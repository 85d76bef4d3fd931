"""The packages `cpack` builds in the build folder (the Windows .zip is checked
under wine by test_windows.py): the .tar.gz and the .deb hold the install layout,
the .deb's dependencies are computed, and the packaged glintbox, unpacked
anywhere, answers a real photo like the built one, with no LD_LIBRARY_PATH.
"""
import gzip
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import harness
import media
from clients import PHOTO_FACE_CENTRE, build_cpp_example, faces_around, parse_cpp_output

LAYOUT = ["bin/glintbox", "bin/glintbox-scan", "lib/glintbox/libonnxruntime.so.1",
          "share/man/man1/glintbox.1.gz", "share/doc/glintbox/copyright",
          "share/doc/glintbox/LICENSE", "share/doc/glintbox/THIRD_PARTY_NOTICES",
          "share/doc/glintbox/ONNXRUNTIME_THIRD_PARTY_NOTICES.txt",
          "share/glintbox/python/python_client.py", "share/glintbox/python/photo_decode.py",
          "include/glintbox/client.h", "lib/libglintbox_client.a",
          "lib/cmake/glintbox/glintboxConfig.cmake"]


class PackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(dir=harness.work_dir())
        out = os.path.join(cls.tmp, "packages")
        subprocess.run(["cpack", "--config", os.path.join(harness.build_dir(), "CPackConfig.cmake"),
                        "-B", out], check=True, capture_output=True, timeout=600)
        names = os.listdir(out)
        cls.deb = os.path.join(out, next(n for n in names if n.endswith(".deb")))
        cls.tgz = os.path.join(out, next(n for n in names if n.endswith(".tar.gz")))
        width, height, cls.photo = media.photo()
        cls.args = harness.model_args(harness.real_model(), width, height)
        cls.want = harness.run(cls.args, cls.photo)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_tree(self, root):
        """The layout is there, and the packaged program answers like the built one."""
        for rel in LAYOUT:
            with self.subTest(rel=rel):
                self.assertTrue(os.path.isfile(os.path.join(root, rel)), rel)
        run = harness.run(self.args, self.photo, env={"LD_LIBRARY_PATH": None},
                          program=[os.path.join(root, "bin", "glintbox")])
        self.assertTrue(harness.answered(run)[0]["faces"])
        self.assertEqual(run.stdout, self.want.stdout)
        with gzip.open(os.path.join(root, "share", "man", "man1", "glintbox.1.gz"), "rt") as page:
            self.assertIn(f'"glintbox {harness.project_version()}"', page.readline())

    def test_deb(self):
        names = [n.lstrip(".") for n in subprocess.run(
            ["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
            check=True).stdout.split() if n.startswith("./")]
        self.assertIn("/usr/bin/glintbox", names)
        self.assertIn("/usr/lib/glintbox/libonnxruntime.so.1", names)
        fields = subprocess.run(["dpkg-deb", "-f", self.deb, "Package", "Version", "Depends"],
                                capture_output=True, text=True, check=True).stdout
        self.assertIn(f"Version: {harness.project_version()}", fields)
        # From the binaries (dpkg-shlibdeps) and what glintbox-scan needs.
        for dependency in ("libc6 (>=", "libstdc++6", "python3-pil"):
            self.assertIn(dependency, fields)
        root = os.path.join(self.tmp, "deb")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        self.check_tree(os.path.join(root, "usr"))

    def test_cmake_package_in_the_deb(self):
        # A parent's CMake project, configured against the unpacked .deb's /usr
        # with find_package(glintbox), finds the face through the packaged program.
        root = os.path.join(self.tmp, "deb_cmake")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        client = build_cpp_example(os.path.join(root, "usr"),
                                           tempfile.mkdtemp(prefix="cpp_deb_parent_"))
        width, height, _ = media.photo()
        frames = os.path.join(self.tmp, "photo.bgr")
        with open(frames, "wb") as f:
            f.write(self.photo)
        run = subprocess.run([client, "--model", harness.real_model(), "--width", str(width),
                              "--height", str(height), frames], capture_output=True, text=True,
                             env=dict(os.environ, PATH="/usr/bin:/bin"), timeout=300)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        (result,) = parse_cpp_output(run.stdout)
        self.assertEqual(len(result["faces"]), 1, run.stdout)
        self.assertEqual(len(faces_around(result["faces"], PHOTO_FACE_CENTRE)), 1)

    def test_tar_gz(self):
        root = os.path.join(self.tmp, "tgz")
        with tarfile.open(self.tgz) as archive:
            archive.extractall(root)
        (top,) = os.listdir(root)
        self.assertEqual(top + ".tar.gz", os.path.basename(self.tgz))
        self.check_tree(os.path.join(root, top))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_errors(self):
        run = subprocess.run(["lintian", self.deb], capture_output=True, text=True, timeout=600)
        errors = [line for line in run.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()

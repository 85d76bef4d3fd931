"""The packages `cpack` builds in the build folder (the Windows .zip is checked
under wine by test_windows.py): the .tar.gz and the .deb hold the install layout,
the .deb's dependencies are computed, and the packaged glintbox, unpacked
anywhere, answers a real photo like the built one, with no LD_LIBRARY_PATH, as
does the packaged Python package with Debian's python3. The .deb installed for
real (in a mount namespace of its own) and removed leaves no bytecode behind.
"""
import gzip
import json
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
          "share/man/man1/glintbox-scan.1.gz", "lib/python3/dist-packages/glintbox/__init__.py",
          "lib/python3/dist-packages/glintbox/scan/photos.py",
          "lib/python3/dist-packages/glintbox/_native/bin/glintbox",
          "include/glintbox/client.h", "lib/libglintbox_client.a",
          "lib/cmake/glintbox/glintboxConfig.cmake"]


# Run as root by `unshare --mount` with FOLDER DEB MODEL PHOTO: installs the
# .deb into overlays of /usr, /var and /etc, runs the package as root, removes
# it; prints "what: value" lines.
INSTALL_AND_REMOVE = r"""
set -eu
folder=$1 deb=$2 model=$3 photo=$4
mount -t tmpfs tmpfs "$folder"
for dir in usr var etc; do
  mkdir -p "$folder/$dir/upper" "$folder/$dir/work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$folder/$dir/upper,workdir=$folder/$dir/work" \
    "/$dir" || { echo "overlay refused"; exit 1; }
done
package=/usr/lib/python3/dist-packages/glintbox
for removal in -r -P; do
  dpkg -i "$deb" >/dev/null
  echo "bytecode after dpkg -i, $removal: $(find "$package" -name '*.pyc' | wc -l)"
  python3 -c 'import glintbox, glintbox.scan.command'
  faces=$(glintbox-scan --quiet --model "$model" "$photo" | python3 -c \
    'import json, sys; print(len(json.loads(sys.stdin.read())["faces"]))')
  echo "faces, $removal: $faces"
  dpkg "$removal" glintbox >/dev/null
  echo "left after dpkg $removal: $(find "$package" 2>/dev/null | tr '\n' ' ')"
done
"""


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
        for page in ("glintbox.1.gz", "glintbox-scan.1.gz"):
            with gzip.open(os.path.join(root, "share", "man", "man1", page), "rt") as text:
                self.assertIn(f'"glintbox {harness.project_version()}"', text.readline())
        # Debian's python3 imports the packaged package, which runs the packaged program.
        script = ("import glintbox, json, sys\n"
                  "with glintbox.Detector(sys.argv[1], {}, {}) as detector:\n"
                  "    print(glintbox.find_program())\n"
                  "    print(json.dumps([[f.x, f.y, f.w, f.h, f.score]\n"
                  "                      for f in detector.detect(sys.stdin.buffer.read())]))\n"
                  ).format(*self.args[3::2])
        env = dict(os.environ, PYTHONPATH=os.path.join(root, "lib", "python3", "dist-packages"),
                   PATH="/usr/bin:/bin")
        env.pop("LD_LIBRARY_PATH", None)
        run = subprocess.run(["/usr/bin/python3", "-B", "-c", script, harness.real_model()],
                             input=self.photo, capture_output=True, env=env, timeout=300)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        program, faces = run.stdout.decode().splitlines()
        self.assertEqual(os.path.realpath(program), os.path.join(root, "bin", "glintbox"))
        want = harness.answered(self.want)[0]["faces"]
        self.assertEqual(json.loads(faces), [[f[k] for k in ("x", "y", "w", "h", "score")]
                                             for f in want])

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
        parent = tempfile.mkdtemp(prefix="cpp_deb_parent_")  # outside the repository
        self.addCleanup(shutil.rmtree, parent, ignore_errors=True)
        client = build_cpp_example(os.path.join(root, "usr"), parent)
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

    @unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0,
                         "installing the .deb for real needs root and unshare (util-linux), "
                         "for a mount namespace that keeps the machine as it is")
    def test_deb_installed_run_and_removed_leaves_no_bytecode(self):
        # dpkg -i, `import glintbox` and glintbox-scan run as root, then dpkg -r
        # (and again with -P): nothing of the package may stay, bytecode included.
        # /usr, /var and /etc are overlays on a tmpfs in a mount namespace of the
        # test's own, so the machine's dpkg database and files are left as they are.
        folder = tempfile.mkdtemp(dir=self.tmp)
        run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                              INSTALL_AND_REMOVE, "sh", folder, self.deb, harness.real_model(),
                              harness.shared_path("images", media.PHOTO)],
                             capture_output=True, text=True, timeout=600,
                             env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"))
        if "overlay refused" in run.stdout:
            self.skipTest("no overlay mount here: " + run.stderr.strip())
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        report = dict(line.split(": ", 1) for line in run.stdout.splitlines())
        for removal in ("-r", "-P"):
            with self.subTest(removal):
                self.assertGreater(int(report["bytecode after dpkg -i, " + removal]), 0)
                self.assertEqual(report["faces, " + removal], "1")
                self.assertEqual(report["left after dpkg " + removal], "")

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_errors(self):
        run = subprocess.run(["lintian", self.deb], capture_output=True, text=True, timeout=600)
        errors = [line for line in run.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()

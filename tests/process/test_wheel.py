"""The Python wheel of this build (clients/python/build_wheel.py): tagged with the
platform its binaries need, never "any", and the whole installation: pip
installs it offline into a fresh venv in another folder, and there `import
glintbox`, `python3 -m glintbox` and the `glintbox` command work with the
program and runtime library inside it, with no other help; with Debian's
NumPy, OpenCV and Pillow, NumPy frames and glintbox-scan too.

(The aarch64 and Windows wheels are checked by tests/arm64/test_arm64.py under
qemu and test_windows.py under wine.)
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import harness
import media

PYTHON = "/usr/bin/python3"  # Debian's, with venv and its own pip wheel
TIMEOUT = 600
LABELLED = "2007_007763.jpg"  # seven labelled faces


def project_version():
    with open(os.path.join(harness.build_dir(), "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


def run(command, **options):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.update(options.pop("env", {}))
    return subprocess.run(command, capture_output=True, env=env, timeout=TIMEOUT, **options)


class WheelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="wheel_", dir=harness.work_dir())
        built = run([PYTHON, harness.repo_path("clients", "python", "build_wheel.py"),
                     harness.build_dir(), "--out", os.path.join(cls.tmp, "wheels")], text=True)
        if built.returncode != 0:
            raise AssertionError("build_wheel.py failed: " + built.stderr)
        cls.wheel = built.stdout.strip()
        cls.elsewhere = os.path.join(cls.tmp, "elsewhere")  # neither the repository nor a venv
        os.makedirs(cls.elsewhere)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def venv(self, name, *options):
        folder = os.path.join(self.tmp, name)
        made = run([PYTHON, "-m", "venv", *options, folder])
        self.assertEqual(made.returncode, 0, made.stderr)
        installed = run([os.path.join(folder, "bin", "pip"), "install", "--no-index", self.wheel])
        self.assertEqual(installed.returncode, 0, installed.stderr)
        return folder

    def test_tag_and_contents(self):
        with zipfile.ZipFile(self.wheel) as wheel:
            names = set(wheel.namelist())
            modes = {i.filename: i.external_attr >> 16 for i in wheel.infolist()}
            folder = os.path.join(self.tmp, "unzipped")
            wheel.extractall(folder)
            info = "glintbox-{}.dist-info/".format(project_version())
            metadata = wheel.read(info + "WHEEL").decode()
            entry_points = wheel.read(info + "entry_points.txt").decode()
            requires = [line for line in wheel.read(info + "METADATA").decode().splitlines()
                        if line.startswith("Requires-Dist:")]
        platform = harness.platforms()["linux-x64"]
        native = ["glintbox/_native/" + name
                  for name in (platform["program"], harness.runtime_library_path(platform),
                               harness.versions_record_path(platform))]
        major, minor = max(harness.glibc_needed(os.path.join(folder, name))
                           for name in native[:2])
        tag = "py3-none-" + platform["wheel_platform"].format(glibc=f"{major}_{minor}")
        self.assertEqual(os.path.basename(self.wheel),
                         "glintbox-{}-{}.whl".format(project_version(), tag))
        self.assertIn("Tag: {}\n".format(tag), metadata)
        self.assertIn("Root-Is-Purelib: false\n", metadata)
        # Both commands: glintbox-scan ships on Linux (the Windows wheel has none).
        self.assertEqual([line for line in entry_points.splitlines() if line],
                         ["[console_scripts]", "glintbox = glintbox._launcher:main",
                          "glintbox-scan = glintbox.scan:main"])
        # The scanner's Pillow: 9.1 brought Image.Transpose and Image.Resampling.
        self.assertEqual(len(requires), 1, requires)
        self.assertRegex(requires[0],
                         r"""^Requires-Dist: Pillow ?\(?>=9\.1\)? ?; extra == ['"]scan['"]$""")
        source = harness.repo_path("clients", "python")
        package = [os.path.relpath(os.path.join(folder, name), source)
                   for folder, _, names in os.walk(os.path.join(source, "glintbox"))
                   for name in names if name.endswith(".py") or name == "py.typed"]
        licences = [info + name for name in ("LICENSE", "THIRD_PARTY_NOTICES",
                                             "ONNXRUNTIME_THIRD_PARTY_NOTICES.txt")]
        for name in package + native + licences:
            with self.subTest(name):
                self.assertIn(name, names)
        self.assertEqual(len([n for n in names if not n.startswith(info)]),
                         len(package) + len(native))
        self.assertEqual(modes[native[0]] & 0o777, 0o755)
        # The runtime library sits where the program's run path looks for it.
        out = subprocess.run(["readelf", "-d", os.path.join(folder, native[0])],
                             capture_output=True, text=True, check=True).stdout
        self.assertIn("[$ORIGIN/../lib/glintbox]", out)

    def test_fresh_venv_in_another_folder(self):
        venv = self.venv("fresh")  # no system site packages: only the standard library
        python = os.path.join(venv, "bin", "python")
        photo = harness.shared_path("images", "pascal", LABELLED)
        width, height, frame = media.decode_image(photo)
        model = harness.real_model()
        want = harness.run(harness.model_args(model, width, height), frame)
        harness.answered(want)

        script = ("import glintbox, json, sys\n"
                  "width, height, frames = glintbox.ffmpeg_frames(sys.argv[1])\n"
                  "with glintbox.Detector(sys.argv[2], width, height) as detector:\n"
                  "    faces = detector.detect(next(frames))\n"
                  "frames.close()\n"
                  "print(json.dumps({'program': glintbox.find_program(),\n"
                  "                  'numpy': 'numpy' in sys.modules,\n"
                  "                  'pixels': [face.pixels for face in faces],\n"
                  "                  'fractions': [[f.x, f.y, f.w, f.h, f.score]\n"
                  "                                for f in faces]}))\n")
        detected = run([python, "-c", script, photo, model], cwd=self.elsewhere, text=True)
        self.assertEqual((detected.returncode, detected.stderr), (0, ""))
        got = json.loads(detected.stdout)
        self.assertTrue(got["program"].startswith(os.path.join(venv, "lib")), got["program"])
        self.assertFalse(got["numpy"])
        self.assertEqual(run([python, "-c", "import numpy"], cwd=self.elsewhere).returncode, 1)
        labels = harness.pascal_labels()[LABELLED]
        missed, _ = harness.match_labels(labels, [dict(zip("xywh", box)) for box in got["pixels"]])
        self.assertEqual(missed, [], got["pixels"])
        self.assertEqual(got["fractions"], [[f[k] for k in ("x", "y", "w", "h", "score")]
                                            for f in harness.answered(want)[0]["faces"]])

        module = run([python, "-m", "glintbox", photo, "--model", model], cwd=self.elsewhere)
        self.assertEqual((module.returncode, module.stderr, module.stdout), (0, b"", want.stdout))

        # The glintbox command is the program: same lines, messages and statuses.
        command = [os.path.join(venv, "bin", "glintbox")]
        for name, args, data in (
                ("a photo", harness.model_args(model, width, height), frame),
                ("no arguments", [], b""),
                ("a missing model", harness.model_args("/nonexistent/m.onnx", 8, 8), b"")):
            with self.subTest(name):
                self.assertEqual(harness.run(args, data, program=command, cwd=self.elsewhere),
                                 harness.run(args, data, cwd=self.elsewhere))
        # glintbox-scan says what it lacks: Pillow, the extra glintbox[scan].
        scan = run([os.path.join(venv, "bin", "glintbox-scan"), "--model", model, photo],
                   cwd=self.elsewhere, text=True)
        self.assertEqual((scan.returncode, scan.stdout, scan.stderr),
                         (1, "", "glintbox-scan: needs Pillow: pip install 'glintbox[scan]' "
                                 "(Debian: apt install python3-pil)\n"))

    def test_venv_with_debian_numpy_and_opencv(self):
        venv = self.venv("system", "--system-site-packages")
        video = harness.shared_path("video", "face_480x272.gif")
        width, height, data = media.decode_frames(video)
        count = len(data) // (width * height * 3)
        want = harness.answered(harness.run(harness.model_args(harness.real_model(), width,
                                                               height), data), count)
        script = ("import cv2, glintbox, json, sys\n"
                  "video = cv2.VideoCapture(sys.argv[1])\n"
                  "frames = (frame for ok, frame in iter(video.read, (False, None)))\n"
                  "with glintbox.Detector(sys.argv[2], 480, 272) as detector:\n"
                  "    for result in detector.stream(frames):\n"
                  "        print(json.dumps({'frame': result.index, 'faces': [\n"
                  "            {'x': f.x, 'y': f.y, 'w': f.w, 'h': f.h, 'score': f.score}\n"
                  "            for f in result.faces]}))\n"
                  "print(glintbox.__file__, file=sys.stderr)\n")
        streamed = run([os.path.join(venv, "bin", "python"), "-c", script, video,
                        harness.real_model()], cwd=self.elsewhere, text=True)
        self.assertEqual(streamed.returncode, 0, streamed.stderr)
        self.assertTrue(streamed.stderr.startswith(venv), streamed.stderr)
        self.assertEqual([json.loads(line) for line in streamed.stdout.splitlines()], want)

        # glintbox-scan with Debian's Pillow and the program in the wheel: every
        # labelled face of the PASCAL photos found.
        scan = run([os.path.join(venv, "bin", "glintbox-scan"), "--quiet", "--model",
                    harness.real_model(), harness.shared_path("images", "pascal")],
                   cwd=self.elsewhere, text=True)
        self.assertEqual((scan.returncode, scan.stderr), (0, ""))
        lines = {os.path.basename(r["path"]): r for r in map(json.loads, scan.stdout.splitlines())}
        labels = harness.pascal_labels()
        self.assertEqual(sorted(lines), sorted(labels))
        for name, boxes in labels.items():
            with self.subTest(name):
                width, height = lines[name]["width"], lines[name]["height"]
                fractions = [(x / width, y / height, w / width, h / height)
                             for x, y, w, h in boxes]
                self.assertEqual(harness.match_labels(fractions, lines[name]["faces"])[0], [])


if __name__ == "__main__":
    unittest.main()

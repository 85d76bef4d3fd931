"""The packed glintbox npm package (scripts/npm-pack.sh, made by the full run
with the native, ARM and Windows builds): installed offline with npm into a
fresh folder outside the repository, `import { detect } from 'glintbox'`
finds the face in the shared photo with no other setup; it holds exactly the
module, its types, the licences and one glintbox with its runtime library per
platform, each a program for its platform, the Windows one running under
wine and the ARM one under qemu. (test_node_client.py runs the client's own
cases against the same installed package.)
"""
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import harness
import clients
import media

PACKAGE = harness.npm_package()
# (platform, arch, the program's path in the package, what `file` says of it)
PLATFORMS = [
    ("linux", "x64", "platforms/linux-x64/bin/glintbox", "ELF 64-bit LSB pie executable, x86-64"),
    ("linux", "arm64", "platforms/linux-arm64/bin/glintbox", "ELF 64-bit LSB pie executable, ARM aarch64"),
    ("win32", "x64", "platforms/win32-x64/glintbox.exe", "PE32+ executable (console) x86-64"),
]
FILES = sorted(["package.json", "index.js", "index.d.ts", "README.md", "LICENSE",
                "THIRD_PARTY_NOTICES", "ONNXRUNTIME_THIRD_PARTY_NOTICES.txt",
                "platforms/linux-x64/lib/glintbox/libonnxruntime.so.1",
                "platforms/linux-arm64/lib/glintbox/libonnxruntime.so.1",
                "platforms/win32-x64/onnxruntime.dll"] + [p[2] for p in PLATFORMS])
FIND_THE_FACE = """
import { readFileSync } from 'node:fs';
import { detect } from 'glintbox';
const [model, frames, width, height] = process.argv.slice(2);
for await (const result of detect([readFileSync(frames)], { width: Number(width),
                                                            height: Number(height), model })) {
  console.log(JSON.stringify(result));
}
"""


@unittest.skipUnless(PACKAGE, "no packed npm package: the full run (scripts/test.sh with the "
                              "Windows and ARM builds) makes it")
class NodePackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="node_package_")  # outside the repository
        cls.app = clients.node_consumer(os.path.join(cls.tmp, "app"), PACKAGE)
        cls.installed = os.path.join(cls.app, "node_modules", "glintbox")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_a_fresh_folder_finds_the_face(self):
        width, height, data = media.photo()
        frames = os.path.join(self.tmp, "photo.bgr")
        with open(frames, "wb") as f:
            f.write(data)
        with open(os.path.join(self.app, "find.mjs"), "w") as f:
            f.write(FIND_THE_FACE)
        # No program option, no PATH to a glintbox, no LD_LIBRARY_PATH.
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        env["PATH"] = os.path.dirname(shutil.which("node")) + ":/usr/bin:/bin"
        run = subprocess.run(["node", "find.mjs", harness.real_model(), frames, str(width),
                              str(height)], cwd=self.app, env=env, capture_output=True,
                             text=True, timeout=120)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        (result,) = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual(len(result["faces"]), 1, result)
        self.assertEqual(len(clients.faces_around(result["faces"], clients.PHOTO_FACE_CENTRE)), 1)

    def test_the_package_holds_what_it_should(self):
        with tarfile.open(PACKAGE) as archive:
            names = sorted(m.name[len("package/"):] for m in archive.getmembers() if m.isfile())
        self.assertEqual(names, FILES)
        with open(os.path.join(self.installed, "package.json")) as f:
            manifest = json.load(f)
        self.assertEqual((manifest["name"], manifest["version"], manifest.get("dependencies")),
                         ("glintbox", harness.project_version(), None))

    def test_the_program_for_each_platform(self):
        for platform, arch, path, kind in PLATFORMS:
            with self.subTest(f"{platform}-{arch}"):
                run = subprocess.run(["node", "--input-type=module", "-e",
                                      "import { bundledProgram } from 'glintbox'; "
                                      f"console.log(bundledProgram('{platform}', '{arch}'))"],
                                     cwd=self.app, capture_output=True, text=True, timeout=60)
                self.assertEqual(run.stdout.strip(), os.path.join(self.installed, path))
                program = run.stdout.strip()
                described = subprocess.run(["file", "-b", program], capture_output=True,
                                           text=True, check=True).stdout
                self.assertTrue(described.startswith(kind), described)
                if platform != "win32":
                    self.assertTrue(os.access(program, os.X_OK))

    @unittest.skipUnless(shutil.which("wine"), "no wine")
    def test_the_windows_program_runs(self):
        width, height, data = media.photo()
        exe = os.path.join(self.installed, "platforms", "win32-x64", "glintbox.exe")
        result = harness.glintbox_lines(harness.run_exe(harness.model_args(harness.real_model(), width, height),
                                        data, exe=exe))
        (answer,) = harness.answered(result)
        self.assertEqual(len(clients.faces_around(answer["faces"], clients.PHOTO_FACE_CENTRE)), 1)

    def test_the_arm_program_runs(self):
        qemu = harness.repo_path("build-arm64", "qemu-run")
        if not os.path.exists(qemu):
            self.skipTest("no build-arm64/qemu-run (scripts/cross-arm64.sh --qemu makes it)")
        width, height, data = media.photo()
        program = os.path.join(self.installed, "platforms", "linux-arm64", "bin", "glintbox")
        result = harness.run(harness.model_args(harness.real_model(), width, height), data,
                             program=[qemu, program], timeout=300)
        (answer,) = harness.answered(result)
        self.assertEqual(len(clients.faces_around(answer["faces"], clients.PHOTO_FACE_CENTRE)), 1)


if __name__ == "__main__":
    unittest.main()

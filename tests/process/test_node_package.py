"""The packed glintbox npm package (scripts/npm-pack.sh, made by the full run
with the native, ARM and Windows builds): installed offline with npm into a
fresh folder outside the repository, `import { detect } from 'glintbox'`
finds the face in the shared photo with no other setup; it holds exactly the
module, its types, the licences and one glintbox with its runtime library per
platform of platforms.json, each a program for its platform, the Windows one
running under wine and the ARM one under qemu; npm installs it only where one
of them runs, and bundledProgram names that one. (test_node_client.py runs the
client's own cases against the same installed package.)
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
PLATFORMS = harness.platforms()
# What `file` says of each platform's program.
KINDS = {
    "linux-x64": "ELF 64-bit LSB pie executable, x86-64",
    "linux-arm64": "ELF 64-bit LSB pie executable, ARM aarch64",
    "win32-x64": "PE32+ executable (console) x86-64",
}


def program_in_package(platform, root=None):
    """The platform's program in the package: its name in the archive, or its
    path in the package installed at root."""
    name = "/".join(["platforms", platform["npm_folder"], platform["program"]])
    return name if root is None else os.path.join(root, *name.split("/"))


MODULES = ["channel.js", "detector.js", "media.js", "program.js", "protocol.js", "streams.js"]
FILES = sorted(["package.json", "index.js", "index.d.ts", "README.md", "LICENSE",
                "THIRD_PARTY_NOTICES", "ONNXRUNTIME_THIRD_PARTY_NOTICES.txt",
                "platforms/programs.json"] + ["lib/" + name for name in MODULES] +
               [name for p in PLATFORMS.values()
                for name in (program_in_package(p), "/".join(
                    ["platforms", p["npm_folder"], harness.runtime_library_path(p)]))])
# Where npm is told to install (os, cpu, libc or "" for none), and what must
# come of it: the name of the platform whose program runs there, or
# NPM_REFUSES (npm installs nothing), or CLIENT_REFUSES: npm installs the
# package, since it cannot refuse a C library on Linux without refusing
# Windows too (it knows no libc there), and bundledProgram names no program.
NPM_REFUSES, CLIENT_REFUSES = "npm refuses", "the client refuses"
TARGETS = [
    ("linux", "x64", "glibc", "linux-x64"),
    ("linux", "arm64", "glibc", "linux-arm64"),
    ("win32", "x64", "", "win32-x64"),
    ("win32", "arm64", "", "win32-x64"),  # Windows on ARM runs x64 programs
    ("linux", "x64", "musl", CLIENT_REFUSES),
    ("linux", "arm64", "musl", CLIENT_REFUSES),
    ("darwin", "x64", "", NPM_REFUSES),
    ("darwin", "arm64", "", NPM_REFUSES),
    ("linux", "ia32", "glibc", NPM_REFUSES),
    ("win32", "ia32", "", NPM_REFUSES),
    ("freebsd", "x64", "", NPM_REFUSES),
]
BUNDLED_PROGRAM = """
import { bundledProgram } from 'glintbox';
const [platform, arch, libc] = process.argv.slice(1);
try {
  console.log(JSON.stringify({ program: bundledProgram(platform, arch, libc || undefined) }));
} catch (error) {
  console.log(JSON.stringify({ code: error.code, error: error.message }));
}
"""


def bundled_program(app, platform, arch, libc=""):
    """{"program": path} or {"code", "error"}: bundledProgram in the package installed in app."""
    run = subprocess.run(["node", "--input-type=module", "-e", BUNDLED_PROGRAM, platform, arch,
                          libc], cwd=app, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(run.stderr)
    return json.loads(run.stdout)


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
        self.assertEqual(sorted(KINDS), sorted(PLATFORMS))
        for name, platform in PLATFORMS.items():
            for arch in platform["npm_cpu"]:
                with self.subTest(f"{platform['npm_os']}-{arch}"):
                    found = bundled_program(self.installed, platform["npm_os"], arch,
                                            platform["npm_libc"])
                    program = program_in_package(platform, self.installed)
                    self.assertEqual(found, {"program": program})
                    described = subprocess.run(["file", "-b", program], capture_output=True,
                                               text=True, check=True).stdout
                    self.assertTrue(described.startswith(KINDS[name]), described)
                    if platform["npm_os"] != "win32":
                        self.assertTrue(os.access(program, os.X_OK))

    def test_npm_installs_it_only_where_a_program_runs(self):
        # npm weighs os, cpu and libc each on its own, and for another platform
        # than its own only for an optional dependency: the package is one,
        # installed for each target.
        with open(os.path.join(self.installed, "package.json")) as f:
            manifest = json.load(f)
        served = {(os_, cpu) for os_, cpu, _, want in TARGETS if want in PLATFORMS}
        self.assertEqual({(os_, cpu) for os_ in manifest["os"] for cpu in manifest["cpu"]},
                         served, "every os and cpu npm admits has a program, and no other")
        for os_, cpu, libc, want in TARGETS:
            with self.subTest(f"{os_}-{cpu}" + (f" with {libc}" if libc else "")):
                app = os.path.join(self.tmp, f"target-{os_}-{cpu}-{libc}")
                os.makedirs(app)
                with open(os.path.join(app, "package.json"), "w") as f:
                    json.dump({"name": "consumer", "private": True, "type": "module",
                               "optionalDependencies": {"glintbox": "file:" + PACKAGE}}, f)
                target = ["--os", os_, "--cpu", cpu] + (["--libc", libc] if libc else [])
                run = subprocess.run(["npm", "install", "--offline", "--no-audit", "--no-fund",
                                      *target], cwd=app, capture_output=True, text=True,
                                     timeout=harness.RUN_TIMEOUT_SECONDS)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                installed = os.path.join(app, "node_modules", "glintbox")
                self.assertEqual(os.path.exists(installed), want != NPM_REFUSES)
                if want == NPM_REFUSES:
                    continue
                found = bundled_program(app, os_, cpu, libc)
                if want == CLIENT_REFUSES:
                    self.assertEqual(found, {
                        "code": "ENOENT",
                        "error": f"glintbox: this package carries no glintbox for {os_}-{cpu} "
                                 f"with {libc}; pass the program option"})
                else:
                    program = program_in_package(PLATFORMS[want], installed)
                    self.assertEqual(found, {"program": program})
                    self.assertTrue(os.path.isfile(program), program)
                shutil.rmtree(app)

    @unittest.skipUnless(shutil.which("wine"), "no wine")
    def test_the_windows_program_runs(self):
        width, height, data = media.photo()
        exe = program_in_package(PLATFORMS["win32-x64"], self.installed)
        args = harness.model_args(harness.real_model(), width, height)
        result = harness.glintbox_lines(harness.run_exe(args, data, exe=exe))
        (answer,) = harness.answered(result)
        self.assertEqual(len(clients.faces_around(answer["faces"], clients.PHOTO_FACE_CENTRE)), 1)

    def test_the_arm_program_runs(self):
        qemu = harness.repo_path("build-arm64", "qemu-run")
        if not os.path.exists(qemu):
            self.skipTest("no build-arm64/qemu-run (scripts/cross-arm64.sh --qemu makes it)")
        width, height, data = media.photo()
        program = program_in_package(PLATFORMS["linux-arm64"], self.installed)
        result = harness.run(harness.model_args(harness.real_model(), width, height), data,
                             program=[qemu, program], timeout=300)
        (answer,) = harness.answered(result)
        self.assertEqual(len(clients.faces_around(answer["faces"], clients.PHOTO_FACE_CENTRE)), 1)


if __name__ == "__main__":
    unittest.main()

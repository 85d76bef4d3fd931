"""Installation: `cmake --install` into a temporary prefix gives a glintbox that
runs from any folder without LD_LIBRARY_PATH, also after the prefix is moved;
the man page it installs names every message glintbox can write.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import media


def runpath(binary):
    out = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True,
                         text=True).stdout
    found = re.search(r"\((?:RUNPATH|RPATH)\).*\[(.*)\]", out)
    return found.group(1) if found else ""


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="install_", dir=harness.work_dir())
        cls.prefix = os.path.join(cls.tmp, "prefix")
        subprocess.run(["cmake", "--install", harness.build_dir(), "--prefix", cls.prefix],
                       check=True, capture_output=True)
        width, height, cls.frame = media.photo()
        cls.args = harness.model_args(harness.real_model(), width, height)
        cls.want = harness.run(cls.args, cls.frame)
        harness.answered(cls.want)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_installed(self, prefix):
        elsewhere = tempfile.mkdtemp(dir=self.tmp)  # neither the build nor the prefix
        return harness.run(self.args, self.frame, cwd=elsewhere, env={"LD_LIBRARY_PATH": None},
                           program=[os.path.join(prefix, "bin", "glintbox")])

    def test_installed_files(self):
        for rel in ("bin/glintbox", "bin/glintbox-scan", "lib/glintbox/libonnxruntime.so.1",
                    "share/man/man1/glintbox.1.gz", "share/doc/glintbox/LICENSE",
                    "share/doc/glintbox/THIRD_PARTY_NOTICES",
                    "share/doc/glintbox/ONNXRUNTIME_THIRD_PARTY_NOTICES.txt",
                    "lib/python3/dist-packages/glintbox/scan/command.py",
                    "share/man/man1/glintbox-scan.1.gz", "include/glintbox/client.h",
                    "lib/libglintbox_client.a", "lib/cmake/glintbox/glintboxConfig.cmake",
                    "lib/cmake/glintbox/glintboxConfigVersion.cmake"):
            with self.subTest(rel):
                self.assertTrue(os.path.isfile(os.path.join(self.prefix, rel)))
        self.assertTrue(os.access(os.path.join(self.prefix, "bin", "glintbox"), os.X_OK))

    def test_run_paths(self):
        # One relative run path for the build tree and the install tree, and no
        # empty entry (which the loader would take for the current folder).
        self.assertEqual(runpath(os.path.join(self.prefix, "bin", "glintbox")),
                         "$ORIGIN/../lib/glintbox")
        self.assertEqual(runpath(harness.binary()), "$ORIGIN/../lib/glintbox")
        self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(harness.binary()), "..",
                                                    "lib", "glintbox", "libonnxruntime.so.1")))

    def test_installed_program_runs_from_another_folder(self):
        run = self.run_installed(self.prefix)
        harness.answered(run)
        self.assertIn(b'"faces":[{', run.stdout)
        self.assertEqual(run.stdout, self.want.stdout)

    def test_moved_prefix_still_runs(self):
        moved = os.path.join(self.tmp, "moved")
        shutil.copytree(self.prefix, moved, symlinks=True)
        run = self.run_installed(moved)
        harness.answered(run)
        self.assertEqual(run.stdout, self.want.stdout)


def source_strings(path, pattern):
    with open(harness.repo_path(path)) as f:
        return re.findall(pattern, f.read())


def man_text():
    with open(harness.repo_path("docs", "glintbox.1.in")) as f:
        text = f.read()
    # Undo the few roff escapes the page uses, then compare plain text.
    return re.sub(r"\\f[BIR]", "", text).replace("\\-", "-").replace("\\(mu", "x")


class DocumentedMessagesTest(unittest.TestCase):
    def test_every_message_and_step_is_documented(self):
        messages = source_strings("src/diag/diag.h", r'k\w+Text\s*=\s*"([^"]+)"')
        steps = source_strings("src/runtime/runtime.cpp", r'"([A-Za-z][A-Za-z ]+)"\)')
        self.assertGreaterEqual(len(messages), 10)
        self.assertGreaterEqual(len(steps), 10)
        with open(harness.repo_path("README.md")) as f:
            readme = f.read()
        for name, text in (("man page", man_text()), ("README", readme)):
            for item in messages + steps:
                with self.subTest(doc=name, item=item):
                    self.assertIn(item, text)


if __name__ == "__main__":
    unittest.main()

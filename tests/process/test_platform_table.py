"""platforms.json, the one table of the platforms glintbox is built and
packaged for, against what repeats it by hand: the table in docs/platforms.md,
row by row, and each cross toolchain file's system and processor. (What is
built from the table -- the programs, wheels and npm package -- is checked by
the tests of each: test_install, test_wheel, test_windows, test_node_package,
tests/arm64.)
"""
import json
import re
import unittest

import harness

DOCS = harness.repo_path("docs", "platforms.md")
HEADER = ("| Platform | Build folder | Cross toolchain (Debian's compiler) | Program, runtime "
          "library (install tree) | Wheel tag | npm folder: os, cpu, libc | `glintbox-scan` |")


def table():
    with open(harness.repo_path("platforms.json")) as f:
        return json.load(f)


def docs_row(p):
    """The docs' row of a platform, as the table says it should read."""
    if p["toolchain_file"]:
        toolchain = f"`{p['toolchain_file']}` (`{p['compiler_package']}`)"
    else:
        toolchain = f"none (`{p['compiler_package']}`)"
    npm = ", ".join([p["npm_os"], " and ".join(p["npm_cpu"])] +
                    ([p["npm_libc"]] if p["npm_libc"] else []))
    return [f"{p['title']} (`{p['name']}`)", f"`{p['build_dir']}`", toolchain,
            f"`{p['program']}`, `{harness.runtime_library_path(p)}`",
            "`{}`".format(p["wheel_platform"].format(glibc="X_Y")),
            f"`{p['npm_folder']}`: {npm}", "yes" if p["scanner"] else "no"]


class PlatformTableTest(unittest.TestCase):
    def test_every_entry_has_every_field(self):
        data = table()
        for p in data["platforms"]:
            with self.subTest(p.get("name")):
                self.assertEqual(sorted(p), sorted(data["fields"]))
        for field in ("name", "build_dir", "npm_folder"):
            with self.subTest(unique=field):
                values = [p[field] for p in data["platforms"]]
                self.assertEqual(len(set(values)), len(values), values)

    def test_the_docs_table_agrees(self):
        with open(DOCS) as f:
            lines = f.read().splitlines()
        start = lines.index(HEADER)
        rows = []
        for line in lines[start + 2:]:
            if not line.startswith("|"):
                break
            rows.append([cell.strip() for cell in line.strip("|").split(" | ")])
        self.assertEqual(rows, [docs_row(p) for p in table()["platforms"]])

    def test_toolchain_files_build_for_their_platform(self):
        for p in table()["platforms"]:
            if not p["toolchain_file"]:
                continue
            with self.subTest(p["name"]), open(harness.repo_path(p["toolchain_file"])) as f:
                text = f.read()
                found = {name: re.search(rf"^set\({name} (\S+)\)$", text, re.M).group(1)
                         for name in ("CMAKE_SYSTEM_NAME", "CMAKE_SYSTEM_PROCESSOR")}
                self.assertEqual(found, {"CMAKE_SYSTEM_NAME": p["system"],
                                         "CMAKE_SYSTEM_PROCESSOR": p["processor"]})


if __name__ == "__main__":
    unittest.main()

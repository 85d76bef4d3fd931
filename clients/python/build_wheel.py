#!/usr/bin/python3
"""Builds the glintbox wheel of one CMake build folder, offline.

    /usr/bin/python3 clients/python/build_wheel.py BUILD [--out DIR]   (default DIR: BUILD/packages)

`cmake --build BUILD --target wheel` runs it. The build folder may be that
of any platform of platforms.json (the native one, the aarch64 cross build of
scripts/cross-arm64.sh, the Windows one of scripts/cross-windows.sh): the
wheel carries that build's program and runtime library, taken from `cmake
--install --strip` in their installed layout, which the table gives (Linux:
_native/bin/glintbox and _native/lib/glintbox/libonnxruntime.so.1, so the
program's run path $ORIGIN/../lib/glintbox finds the library; Windows:
_native/glintbox.exe with onnxruntime.dll beside it), and the licences. On a
platform where the table says glintbox-scan does not ship (Windows), the
wheel installs no glintbox-scan command.

The platform tag is the table's wheel_platform: on Linux
manylinux_X_Y_ARCH, where X.Y is the highest GLIBC_ symbol version any of the
binaries asks for (as manylinux tags are chosen; the runtime library's C++
needs, GLIBCXX_3.4.22, are older than any glibc of that age ships); on Windows
win_amd64. The binaries must be built for the platform's processor.

The wheel is built from a copy of clients/python/ by Debian's python3-build,
python3-setuptools and python3-wheel without isolation (nothing downloaded).
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SOURCES = ["pyproject.toml", "setup.py", "README.md", "glintbox"]
LICENCES = ["LICENSE", "THIRD_PARTY_NOTICES", "ONNXRUNTIME_THIRD_PARTY_NOTICES.txt"]
TABLE = os.path.join(ROOT, "platforms.json")
# The processors of platforms.json, as readelf names ELF machines and as PE
# headers number them.
VERSIONS_FILE = "glintbox-versions.json"  # glintbox._program reads it
ELF_MACHINES = {"Advanced Micro Devices X86-64": "x86_64", "AArch64": "aarch64"}
PE_MACHINES = {0x8664: "x86_64", 0xAA64: "aarch64"}
# The command the wheel leaves out where glintbox-scan does not ship.
SCANNER_SCRIPT = "glintbox-scan"


def fail(message):
    sys.exit("build_wheel: " + message)


def cmake_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        found = re.search(r"^{}:[A-Z]+=(.*)$".format(re.escape(name)), f.read(), re.M)
    if not found:
        fail("no {} in {}/CMakeCache.txt".format(name, build))
    return found.group(1)


def package_version():
    with open(os.path.join(HERE, "glintbox", "__init__.py")) as f:
        return re.search(r'^__version__ = "(.+)"$', f.read(), re.M).group(1)


def platform_entry(name):
    """The platform's entry in platforms.json."""
    with open(TABLE) as f:
        platforms = json.load(f)["platforms"]
    for platform in platforms:
        if platform["name"] == name:
            return platform
    fail("no platform {} in {}".format(name, os.path.normpath(TABLE)))


def platform_tag(platform, processor, glibc_versions):
    """The wheel's platform tag: the platform's wheel_platform, its {glibc} the
    highest of the GLIBC_ versions the binaries need ("2.2.5", "2.34", ...).
    processor: what the binaries are built for, which must be the platform's."""
    if processor != platform["processor"]:
        raise ValueError("binaries for {}, not for {}'s {}".format(
            processor, platform["name"], platform["processor"]))
    template = platform["wheel_platform"]
    if "{glibc}" not in template:
        return template
    if not glibc_versions:
        raise ValueError("no GLIBC_ symbol versions: not a glibc program")
    major, minor = max(tuple(int(part) for part in v.split(".")[:2]) for v in glibc_versions)
    return template.format(glibc="{}_{}".format(major, minor))


def elf_needs(path):
    """(machine, GLIBC_ versions named in the version needs) of an ELF file."""
    header = subprocess.run(["readelf", "-h", path], check=True, capture_output=True,
                            text=True).stdout
    machine = re.search(r"^\s*Machine:\s*(.+?)\s*$", header, re.M).group(1)
    versions = subprocess.run(["readelf", "-V", "-W", path], check=True, capture_output=True,
                              text=True).stdout
    needs = versions.split("Version needs section", 1)[1] if "Version needs section" in versions \
        else ""
    return machine, re.findall(r"Name: GLIBC_([0-9.]+)", needs)


def pe_machine(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    offset = struct.unpack_from("<I", head, 0x3C)[0]
    if head[:2] != b"MZ" or head[offset:offset + 4] != b"PE\0\0":
        fail("{} is not a Windows program".format(path))
    return struct.unpack_from("<H", head, offset + 4)[0]


def native_files(installed, platform):
    """([(installed file, path under _native)], platform tag): the platform's
    program and runtime library where the install tree has them."""
    program = platform["program"]
    library = os.path.normpath(os.path.join(os.path.dirname(program),
                                            platform["runtime_library_dir"],
                                            platform["runtime_library"]))
    # The versions recorded beside the library, for --version.
    versions_record = os.path.join(os.path.dirname(library), VERSIONS_FILE)
    files = [(os.path.join(installed, name), name)
             for name in (program, library, versions_record)]
    for path, _ in files:
        if not os.path.isfile(path):
            fail("the {} install has no {}".format(platform["name"], path))
    binaries = files[:2]
    if platform["system"] == "Windows":
        machines = {pe_machine(path) for path, _ in binaries}
        if not machines <= set(PE_MACHINES):
            fail("no processor for Windows machines {}".format(machines))
        processors, versions = {PE_MACHINES[m] for m in machines}, []
    else:
        processors, versions = set(), []
        for path, _ in binaries:
            machine, needed = elf_needs(path)
            if machine not in ELF_MACHINES:
                fail("no processor for ELF machine {!r}".format(machine))
            processors.add(ELF_MACHINES[machine])
            versions += needed
    if len(processors) != 1:
        fail("the program and the library are built for different processors: {}"
             .format(processors))
    try:
        return files, platform_tag(platform, processors.pop(), versions)
    except ValueError as error:
        fail(str(error))


def stage_sources(stage, platform):
    """Copies the package's sources into stage; without the scanner's command
    where glintbox-scan does not ship (the package keeps glintbox.scan, and the
    extra `scan` keeps its meaning: Pillow, which the scanner decodes with)."""
    for name in SOURCES:
        source = os.path.join(HERE, name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(stage, name),
                            ignore=shutil.ignore_patterns("__pycache__", "_native"))
        else:
            shutil.copy(source, stage)
    if platform["scanner"]:
        return
    pyproject = os.path.join(stage, "pyproject.toml")
    with open(pyproject) as f:
        text = f.read()
    entry = re.compile(r'^{} = "[^"\n]*"\n'.format(re.escape(SCANNER_SCRIPT)), re.M)
    text, count = entry.subn("", text)
    if count != 1:
        fail("no {} command in pyproject.toml's [project.scripts] to leave out".format(
            SCANNER_SCRIPT))
    with open(pyproject, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="a CMake build folder of glintbox")
    parser.add_argument("--out", help="where the wheel goes (default: BUILD/packages)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "packages"))
    version = cmake_value(build, "CMAKE_PROJECT_VERSION")
    if version != package_version():
        fail("the package says version {} (clients/python/glintbox/__init__.py), the project {} "
             "(CMakeLists.txt): one version, make them equal".format(package_version(), version))

    work = tempfile.mkdtemp(prefix="wheel-", dir=build)
    try:
        installed = os.path.join(work, "install")
        subprocess.run(["cmake", "--install", build, "--prefix", installed, "--strip"],
                       check=True, stdout=subprocess.DEVNULL)
        platform = platform_entry(cmake_value(build, "GLINTBOX_PLATFORM"))
        files, tag = native_files(installed, platform)
        stage = os.path.join(work, "source")
        os.makedirs(stage)
        stage_sources(stage, platform)
        for path, name in files:
            target = os.path.join(stage, "glintbox", "_native", name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)  # the file itself, with its mode (a link is followed)
        docs = installed if platform["system"] == "Windows" else os.path.join(
            installed, "share", "doc", "glintbox")
        for name in LICENCES:
            shutil.copy(os.path.join(docs, name), stage)
        with open(os.path.join(stage, "setup.cfg"), "w") as f:
            f.write("[bdist_wheel]\nplat_name = {}\n".format(tag))
        run = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel",
                              "--outdir", out, stage], capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            fail("python3 -m build failed (Debian: python3-build python3-setuptools "
                 "python3-wheel, or bash scripts/install-deps.sh)")
        wheel = os.path.join(out, "glintbox-{}-py3-none-{}.whl".format(version, tag))
        if not os.path.isfile(wheel):
            fail("expected {}, python3 -m build made: {}".format(wheel, os.listdir(out)))
        print(wheel)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

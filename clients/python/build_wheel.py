#!/usr/bin/python3
"""Builds the glintbox wheel of one CMake build folder, offline.

    /usr/bin/python3 clients/python/build_wheel.py BUILD [--out DIR]   (default DIR: BUILD/packages)

`cmake --build BUILD --target wheel` runs it. The build folder may be the
native one, the aarch64 cross build (scripts/cross-arm64.sh) or the Windows
one (scripts/cross-windows.sh): the wheel carries that build's program and
runtime library, taken from `cmake --install --strip` in their installed
layout (Linux: _native/bin/glintbox and _native/lib/glintbox/libonnxruntime.so.1,
so the program's run path $ORIGIN/../lib/glintbox finds the library; Windows:
_native/glintbox.exe with onnxruntime.dll beside it), and the licences.

The platform tag is what those binaries need: on Linux manylinux_X_Y_ARCH,
where X.Y is the highest GLIBC_ symbol version any of them asks for (as
manylinux tags are chosen; the runtime library's C++ needs, GLIBCXX_3.4.22,
are older than any glibc of that age ships); on Windows win_amd64.

The wheel is built from a copy of clients/python/ by Debian's python3-build,
python3-setuptools and python3-wheel without isolation (nothing downloaded).
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCES = ["pyproject.toml", "setup.py", "README.md", "glintbox"]
LICENCES = ["LICENSE", "THIRD_PARTY_NOTICES", "ONNXRUNTIME_THIRD_PARTY_NOTICES.txt"]
ELF_MACHINES = {"Advanced Micro Devices X86-64": "x86_64", "AArch64": "aarch64"}
PE_MACHINES = {0x8664: "win_amd64", 0xAA64: "win_arm64"}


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


def manylinux_tag(machine, glibc_versions):
    """manylinux_X_Y_ARCH for an ELF machine name (readelf's) and the GLIBC_
    versions the binaries need ("2.2.5", "2.34", ...)."""
    if machine not in ELF_MACHINES:
        raise ValueError("no wheel platform for ELF machine {!r}".format(machine))
    if not glibc_versions:
        raise ValueError("no GLIBC_ symbol versions: not a glibc program")
    major, minor = max(tuple(int(part) for part in v.split(".")[:2]) for v in glibc_versions)
    return "manylinux_{}_{}_{}".format(major, minor, ELF_MACHINES[machine])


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


def native_files(installed):
    """([(installed file, path under _native)], platform tag)."""
    exe = os.path.join(installed, "glintbox.exe")
    if os.path.isfile(exe):
        machine = pe_machine(exe)
        if machine not in PE_MACHINES:
            fail("no wheel platform for Windows machine 0x{:04x}".format(machine))
        return ([(exe, "glintbox.exe"),
                 (os.path.join(installed, "onnxruntime.dll"), "onnxruntime.dll")],
                PE_MACHINES[machine])
    files = [(os.path.join(installed, "bin", "glintbox"), os.path.join("bin", "glintbox")),
             (os.path.join(installed, "lib", "glintbox", "libonnxruntime.so.1"),
              os.path.join("lib", "glintbox", "libonnxruntime.so.1"))]
    machines, versions = set(), []
    for path, _ in files:
        machine, needed = elf_needs(path)
        machines.add(machine)
        versions += needed
    if len(machines) != 1:
        fail("the program and the library are built for different machines: {}".format(machines))
    return files, manylinux_tag(machines.pop(), versions)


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
        files, tag = native_files(installed)
        stage = os.path.join(work, "source")
        os.makedirs(stage)
        for name in SOURCES:
            source = os.path.join(HERE, name)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(stage, name),
                                ignore=shutil.ignore_patterns("__pycache__", "_native"))
            else:
                shutil.copy(source, stage)
        for path, name in files:
            target = os.path.join(stage, "glintbox", "_native", name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)  # the file itself, with its mode (a link is followed)
        docs = installed if tag.startswith("win") else os.path.join(installed, "share", "doc",
                                                                     "glintbox")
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

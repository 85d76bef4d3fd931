"""Where the glintbox program is: the caller's choice, else the one installed
with this package, else the one on PATH."""
from __future__ import annotations

import json
import os
import shutil
from typing import Dict, Optional, Union

from ._exceptions import CannotRun, NotFound

_NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native")


def bundled_program() -> str:
    """The path the program has when installed with this package (from a
    wheel: _native/bin/glintbox with the runtime library in _native/lib/glintbox,
    the layout its run path expects; on Windows _native/glintbox.exe with
    onnxruntime.dll beside it). It may not exist."""
    if os.name == "nt":
        return os.path.join(_NATIVE, "glintbox.exe")
    return os.path.join(_NATIVE, "bin", "glintbox")


def find_program(program: Optional[Union[str, "os.PathLike[str]"]] = None) -> str:
    """The glintbox program to start.

    program, when given, is a path, or a bare name looked up on PATH. Without
    it: the glintbox installed with this package, else `glintbox` on PATH.
    Raises FileNotFoundError saying where it looked.
    """
    if program is not None:
        program = os.fspath(program)
        if os.path.dirname(program):
            if not os.path.isfile(program):
                raise NotFound("glintbox program (program=) not found there", program)
            if not os.access(program, os.X_OK):
                raise CannotRun(program, "not executable here (its mode bits, or a file system "
                                         "mounted noexec)")
            return program
        found = shutil.which(program)
        if found is None:
            raise NotFound("glintbox program (program=) not found on PATH, or not executable",
                           program)
        return found
    bundled = bundled_program()
    if os.path.isfile(bundled):
        # Never another glintbox in silence: one installed with the package
        # that cannot run (its mode bits lost in a copy, a venv on a noexec
        # mount) is said to be so.
        if not os.access(bundled, os.X_OK):
            raise CannotRun(bundled, "not executable here (its mode bits, or a file system "
                                     "mounted noexec)")
        return bundled
    found = shutil.which("glintbox")
    if found is None:
        raise NotFound("glintbox program not found: not installed with this package (no {}) "
                       "and not on PATH ({}); pass program= its path".format(
                           bundled, os.environ.get("PATH", os.defpath)))
    return found


# What the build records beside the runtime library of the program it made:
# {"glintbox": version, "onnxruntime": version}.
VERSIONS_FILE = "glintbox-versions.json"


def program_versions(program: Union[str, "os.PathLike[str]"]) -> Optional[Dict[str, str]]:
    """The versions of a glintbox program and the ONNX Runtime it carries, as
    recorded when it was built, or None when there is no record beside it (a
    program copied elsewhere, or one built otherwise). The record lies with
    the runtime library: ../lib/glintbox/ from the program on Linux, beside
    it on Windows."""
    folder = os.path.dirname(os.path.realpath(os.fspath(program)))
    for place in (os.path.join(folder, os.pardir, "lib", "glintbox", VERSIONS_FILE),
                  os.path.join(folder, VERSIONS_FILE)):
        try:
            with open(place, encoding="utf-8") as f:
                record = json.load(f)
        except (OSError, ValueError):
            continue
        if isinstance(record, dict):
            return {str(k): str(v) for k, v in record.items()}
    return None


def program_version_line(program: Optional[str]) -> str:
    """One line for a --version: the program's recorded versions and path."""
    known = program_versions(program) if program else None
    built = "unknown" if known is None else "{} with ONNX Runtime {}".format(
        known.get("glintbox", "unknown"), known.get("onnxruntime", "unknown"))
    return "glintbox program: {} ({})".format(built, program or "none found")

"""Where the glintbox program is: the caller's choice, else the one installed
with this package, else the one on PATH."""
from __future__ import annotations

import errno
import os
import shutil
from typing import Optional, Union

_NATIVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native")


class NotFound(FileNotFoundError):
    """A FileNotFoundError (errno ENOENT) that reads as a sentence: "what was
    not found: the path"."""

    def __init__(self, what: str, path: Optional[str] = None):
        super().__init__(errno.ENOENT, what, path)

    def __str__(self) -> str:
        return self.strerror if self.filename is None else "{}: {}".format(self.strerror,
                                                                            self.filename)


def bundled_program() -> str:
    """The path the program has when installed with this package (from a
    wheel: _native/bin/glintbox with the runtime library in _native/lib/glintbox,
    the layout its run path expects; on Windows _native/glintbox.exe with
    onnxruntime.dll beside it). It may not exist."""
    if os.name == "nt":
        return os.path.join(_NATIVE, "glintbox.exe")
    return os.path.join(_NATIVE, "bin", "glintbox")


def find_program(program: Optional[Union[str, os.PathLike]] = None) -> str:
    """The glintbox program to start.

    program, when given, is a path, or a bare name looked up on PATH. Without
    it: the glintbox installed with this package, else `glintbox` on PATH.
    Raises FileNotFoundError saying where it looked.
    """
    if program is not None:
        program = os.fspath(program)
        found = shutil.which(program)
        if found is None:
            where = "on PATH" if not os.path.dirname(program) else "there"
            raise NotFound("glintbox program (program=) not found {}, or not executable"
                           .format(where), program)
        return found
    bundled = bundled_program()
    if os.path.isfile(bundled) and os.access(bundled, os.X_OK):
        return bundled
    found = shutil.which("glintbox")
    if found is None:
        raise NotFound("glintbox program not found: not installed with this package (no {}) "
                       "and not on PATH ({}); pass program= its path".format(
                           bundled, os.environ.get("PATH", os.defpath)))
    return found

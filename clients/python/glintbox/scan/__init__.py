"""glintbox-scan: the faces in folders of photos, one JSON line per photo.

The command (`glintbox-scan --help`, or `python3 -m glintbox.scan`) needs
Pillow: the wheel's extra `glintbox[scan]`, or Debian's python3-pil. Its
parts, each usable on its own:

    walk     which files of the named folders are photos, and their shares
    photos   a photo decoded upright into a glintbox frame (Pillow), and the
             decoding process that runs it
    pool     the decoding processes, each with a memory ceiling and a time limit
    output   the output file: the scan's lines, resuming, the lock
    command  the command line and the scan itself
"""
import importlib.util
import sys
from typing import List, Optional


class Refused(Exception):
    """The scan cannot start (status 1); the message says why. usage: the
    message ends with a pointer to --help."""

    def __init__(self, message: str, usage: bool = False):
        super().__init__(message)
        self.usage = usage


def main(argv: Optional[List[str]] = None, glintbox: Optional[str] = None) -> int:
    """glintbox-scan with argv (default: sys.argv[1:]); glintbox is the
    program --glintbox defaults to (default: the one found as
    glintbox.find_program finds it). Returns the exit status."""
    if importlib.util.find_spec("PIL") is None:
        sys.stderr.write("glintbox-scan: needs Pillow: pip install 'glintbox[scan]' "
                         "(Debian: apt install python3-pil)\n")
        return 1
    from .command import main as run
    return run(sys.argv[1:] if argv is None else argv, glintbox)

"""glintbox-scan's front door: what it needs before anything else is loaded,
Linux and Pillow 9.1 or later, each missing one said in one line (status 1);
then the scan (session.py), which imports Linux's own modules."""
import importlib.util
import re
import sys
from typing import List, Optional

from .messages import tell

LEAST_PILLOW = (9, 1)  # Image.Transpose and Image.Resampling


def pillow_problem() -> Optional[str]:
    """Why the Pillow found cannot decode the scan's photos, or None."""
    install = "pip install 'glintbox[scan]' (Debian: apt install python3-pil)"
    if importlib.util.find_spec("PIL") is None:
        return "needs Pillow: {}".format(install)
    import PIL  # its package only: the version, not the decoders
    version = str(getattr(PIL, "__version__", "0"))
    numbers = tuple(int(part) for part in re.findall(r"\d+", version)[:2])
    if numbers < LEAST_PILLOW:
        return "needs Pillow {}.{} or later, found {}: {}".format(*LEAST_PILLOW, version, install)
    return None


def main(argv: Optional[List[str]] = None, glintbox: Optional[str] = None) -> int:
    """glintbox-scan with argv (default: sys.argv[1:]); glintbox is the
    program --glintbox defaults to (default: the one installed with the
    package, else glintbox on PATH). Returns the exit status."""
    if not sys.platform.startswith("linux"):
        tell("the scanner runs on Linux only (it decodes in processes with a memory ceiling "
             "each); the glintbox program and the Python package run here")
        return 1
    problem = pillow_problem()
    if problem is not None:
        tell(problem)
        return 1
    from .session import run
    return run(sys.argv[1:] if argv is None else argv, glintbox)

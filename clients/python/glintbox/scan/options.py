"""glintbox-scan's command line: the options, their values checked as they
are read, and --help (the options, then the sections of helptext.py)."""
import argparse
import math
import os
import re
import stat
import textwrap
from typing import List, NoReturn, Optional, Tuple

from .errors import Refused
from .geometry import DEFAULT_MAX_SIDE, LARGEST_MAX_SIDE
from .helptext import DESCRIPTION, SECTIONS, list_items, paragraphs
from .limits import (DEFAULT_DECODE_MEMORY_MIB, DEFAULT_DECODE_SECONDS, LEAST_DECODE_MEMORY_MIB,
                     MOST_DECODE_MEMORY_MIB)
from .messages import PROGRAM
from .thresholds import read_float32
from .views import DEFAULT_EFFORT, EFFORTS

HELP_WIDTH = 88


def fraction(text: str) -> float:
    """--score and --nms: read and checked as glintbox reads and checks them;
    the 32-bit value it reads is passed on."""
    value = read_float32(text)
    if value is None:
        raise argparse.ArgumentTypeError("not a number: {!r}".format(text))
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(
            "{} is {!r} as glintbox reads it (a 32-bit float): give a number strictly "
            "between 0 and 1".format(text, value))
    return value


def max_side_value(text: str) -> int:
    value = int(text)
    if not 0 <= value <= LARGEST_MAX_SIDE:
        raise ValueError(text)
    return value


def memory_value(text: str) -> int:
    value = int(text)
    if not LEAST_DECODE_MEMORY_MIB <= value <= MOST_DECODE_MEMORY_MIB:
        raise ValueError(text)
    return value


def seconds_value(text: str) -> float:
    value = float(text)
    if not 0 < value < math.inf:
        raise ValueError(text)
    return value


def shard_value(text: str) -> Tuple[int, int]:
    found = re.fullmatch(r"(\d+)/(\d+)", text)
    if not found or not int(found.group(1)) < int(found.group(2)):
        raise ValueError(text)
    return int(found.group(1)), int(found.group(2))


# argparse names a refused value by its type's name: "invalid K/N ... value".
shard_value.__name__ = "K/N (0 <= K < N)"
max_side_value.__name__ = "whole number from 0 to {}".format(LARGEST_MAX_SIDE)
memory_value.__name__ = "whole number of MiB from {} to {}".format(
    LEAST_DECODE_MEMORY_MIB, MOST_DECODE_MEMORY_MIB)
seconds_value.__name__ = "number of seconds > 0"


def sections_text(width: int = HELP_WIDTH) -> str:
    """The sections as --help shows them after the options."""
    out = []
    for title, text in SECTIONS:
        out.append(title + ":")
        for lines in paragraphs(text):
            if lines[0].startswith("    "):
                out += lines
            elif lines[0].startswith("- "):
                for item in list_items(lines):
                    out += textwrap.wrap(item, width, initial_indent="  - ",
                                         subsequent_indent="    ", break_on_hyphens=False)
            else:
                out += textwrap.wrap(" ".join(lines), width, initial_indent="  ",
                                     subsequent_indent="  ", break_on_hyphens=False)
        out.append("")
    return "\n".join(out)


def parser(glintbox: Optional[str] = None) -> argparse.ArgumentParser:
    """The option parser; glintbox is --glintbox's default."""
    result = argparse.ArgumentParser(
        prog=PROGRAM, description=textwrap.fill(DESCRIPTION.replace("\n", " "), HELP_WIDTH),
        epilog=sections_text(),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    add = result.add_argument
    add("paths", nargs="+", metavar="PATH", help="photos and folders")
    add("--out", metavar="FILE",
        help="append the lines to FILE, locked, and resume from it (default: standard output)")
    add("--max-side", type=max_side_value, default=DEFAULT_MAX_SIDE, metavar="S",
        help="the canvas is S x S pixels, S at most {}; 0: every photo at full size, one "
        "glintbox per size (default %(default)s)".format(LARGEST_MAX_SIDE))
    add("--effort", choices=EFFORTS, metavar="|".join(EFFORTS),
        help="how hard to look for small faces and crowds: fast, one view of each photo; "
        "normal, finer views where the first one shows a crowd, small faces or none; "
        "thorough, finer views of every photo (default {}; fast with --max-side 0; see effort "
        "below)".format(DEFAULT_EFFORT))
    add("--shard", type=shard_value, metavar="K/N", help="scan only share K of N (0 <= K < N)")
    add("--model", default=os.environ.get("GLINTBOX_MODEL"), metavar="ONNX",
        help="the YuNet model (default: $GLINTBOX_MODEL)")
    add("--glintbox", default=glintbox, metavar="BIN",
        help="the glintbox program (default: the one installed beside glintbox-scan or with the "
        "glintbox package, else glintbox on PATH)")
    add("--score", type=fraction, metavar="T",
        help="glintbox's score threshold (its default: 0.6), read as glintbox reads it: C's "
        "strtof into a 32-bit float, strictly between 0 and 1 (0.99999999 is 1)")
    add("--nms", type=fraction, metavar="T",
        help="glintbox's overlap threshold (its default: 0.3), read as --score is")
    add("--decode-memory", type=memory_value, default=DEFAULT_DECODE_MEMORY_MIB, metavar="MIB",
        help="memory ceiling of each decoding process (default %(default)s; see decoding below)")
    add("--decode-seconds", type=seconds_value, default=DEFAULT_DECODE_SECONDS, metavar="S",
        help="time limit for decoding one photo (default %(default)s; see decoding below)")
    add("--quiet", action="store_true",
        help="no progress line (shown only when standard error is a terminal)")
    add("--version", action="store_true",
        help="the versions of the package, of the glintbox program and of ONNX Runtime, and exit")
    return result


def usage_error(message: str) -> NoReturn:
    raise Refused(message, usage=True)


def parse_args(argv: List[str], glintbox: Optional[str]) -> argparse.Namespace:
    """The options, checked: raises Refused (status 1) for what cannot work.
    With --version only --glintbox is read."""
    if "--version" in argv:
        version = argparse.ArgumentParser(add_help=False)
        version.error = usage_error  # type: ignore[assignment]
        version.add_argument("--glintbox", default=glintbox)
        version.add_argument("--version", action="store_true")
        return version.parse_known_args(argv)[0]
    command_line = parser(glintbox)
    command_line.error = usage_error  # type: ignore[assignment]
    args = command_line.parse_args(argv)
    if not args.model:
        usage_error("--model is required (or set GLINTBOX_MODEL)")
    if args.max_side == 0 and args.effort not in (None, "fast"):
        usage_error("--max-side 0 scans each photo whole, at its own size: only --effort fast "
                    "goes with it")
    if args.effort is None:
        args.effort = "fast" if args.max_side == 0 else DEFAULT_EFFORT
    if args.glintbox is None:
        usage_error("cannot find glintbox: neither installed with the glintbox package nor on "
                    "PATH (use --glintbox)")
    if not os.access(args.glintbox, os.X_OK) or os.path.isdir(args.glintbox):
        usage_error("cannot run glintbox: {} (use --glintbox)".format(args.glintbox))
    check_model(args.model)
    return args


def check_model(path: str) -> None:
    """Raises Refused unless the model is a file that can be read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            mode = os.fstat(fd).st_mode
        finally:
            os.close(fd)
    except OSError as error:
        usage_error("cannot read the model {}: {}".format(path, error.strerror or error))
    if not stat.S_ISREG(mode):
        usage_error("cannot read the model {}: {}".format(
            path, "it is a folder" if stat.S_ISDIR(mode) else "not a regular file"))

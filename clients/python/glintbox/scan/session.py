"""One run of glintbox-scan on Linux: the standard streams, the options, the
signals that stop it, glintbox tried once before any photo, the output file,
the decoding processes, the scan, and the status it ends with."""
import argparse
import contextlib
import os
import signal
import threading
from types import FrameType
from typing import List, NoReturn, Optional, Set

from .. import Detector, GlintboxError, __version__, find_program
from .._program import program_version_line

from .errors import DecodingFailed, ReaderGone, Refused
from .messages import PROGRAM, stderr_closed, tell
from .options import parse_args
from .output import open_output, standard_output
from .pool import DecodePool
from .run import scan


def reopen_closed_streams() -> Set[int]:
    """The standard descriptors (0, 1, 2) that were closed; each now reads and
    writes /dev/null, so that no file or pipe the scan opens takes its number."""
    closed = set()
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            closed.add(fd)
    for fd in sorted(closed):
        null = os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd itself
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
    return closed


def refused(refusal: Refused) -> int:
    tell("{} (see {} --help)".format(refusal, PROGRAM) if refusal.usage else str(refusal))
    return 1


def versions(program: Optional[str]) -> str:
    """--version: the package's, and those recorded when the program was built."""
    return "{} {} (the glintbox Python package)\n{}\n".format(PROGRAM, __version__,
                                                              program_version_line(program))


def check_glintbox(args: argparse.Namespace, canvas: int) -> Optional[str]:
    """Runs glintbox once on empty input at the canvas: why the model or the
    options cannot work (glintbox's own line), before any photo is read."""
    try:
        Detector(args.model, canvas, canvas, score=args.score, nms=args.nms,
                 program=args.glintbox).close()
    except GlintboxError as error:
        return "glintbox refuses the model or the options at a {0}x{0} canvas: {1}".format(
            canvas, error)
    except OSError as error:
        return "cannot start {}: {}".format(args.glintbox, error.strerror or error)
    return None


def end_as_sigpipe() -> NoReturn:
    """Ends the process as SIGPIPE ends a command whose reader went away."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    raise SystemExit(128 + signal.SIGPIPE)  # not reached


def run(argv: List[str], glintbox: Optional[str]) -> int:
    """glintbox-scan with the arguments argv; returns the exit status."""
    closed = reopen_closed_streams()
    if 2 in closed:
        stderr_closed()
    if glintbox is None:
        with contextlib.suppress(FileNotFoundError):
            glintbox = find_program()
    try:
        args = parse_args(argv, glintbox)
    except Refused as refusal:
        return refused(refusal)
    if args.version:
        try:
            os.write(1, versions(args.glintbox).encode("utf-8", "surrogateescape"))
        except BrokenPipeError:
            end_as_sigpipe()
        return 0
    if args.out is None and 1 in closed:
        return refused(Refused("standard output is closed: give --out FILE", usage=True))
    stop = threading.Event()
    received: List[int] = []

    def on_signal(signum: int, _frame: Optional[FrameType]) -> None:
        received.append(signum)
        stop.set()
        signal.signal(signum, signal.SIG_DFL)  # a second one ends the scan at once

    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, on_signal)

    problem = check_glintbox(args, args.max_side or 32)
    if problem is not None:
        tell(problem)
        return 1
    try:
        output, done = open_output(args.out) if args.out else (standard_output(), {})
    except Refused as refusal:
        return refused(refusal)
    pool = DecodePool(args.decode_memory, args.decode_seconds)
    try:
        pool.start()
        status = scan(args, pool, output, done, stop)
    except ReaderGone:
        pool.close()
        end_as_sigpipe()
    except DecodingFailed as error:
        tell(str(error))
        return 2
    except Refused as refusal:
        return refused(refusal)
    finally:
        pool.close()
    return 128 + (received[0] if received else signal.SIGINT) if status is None else status

"""python3 -m glintbox MEDIA --model M: the faces in every frame of a photo,
a video or a camera, one JSON line per frame as glintbox writes them.

ffmpeg decodes MEDIA (always a file, unless --input-format names a device or
protocol, e.g. --input-format v4l2 /dev/video0) upright at its displayed size.
Any failure ends with one line on stderr and status 1.
"""
from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
from typing import List, NoReturn, Optional

from . import Detector, GlintboxError, Result, __version__, find_program
from ._program import program_version_line
from .media import DecodeError, ffmpeg_frames

PROGRAM = "python3 -m glintbox"


def result_line(result: Result) -> str:
    """The result as glintbox's own line: four decimals, no spaces."""
    faces = ",".join('{{"x":{:.4f},"y":{:.4f},"w":{:.4f},"h":{:.4f},"score":{:.4f}}}'.format(
        f.x, f.y, f.w, f.h, f.score) for f in result.faces)
    return '{{"frame":{},"faces":[{}]}}'.format(result.index, faces)


def versions(program: Optional[str]) -> str:
    """--version: the package's, and those recorded when the program was built."""
    with contextlib.suppress(FileNotFoundError):
        program = find_program(program)
    return "glintbox Python package {}\n{}\n".format(__version__,
                                                     program_version_line(program))


def end_as_sigpipe() -> NoReturn:
    """Ends as a command whose reader went away ("| head") is ended: by SIGPIPE."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    raise SystemExit(128 + signal.SIGPIPE)  # not reached


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.splitlines()[0])
    parser.add_argument("--version", action="store_true",
                        help="the versions of the package, of the glintbox program and of "
                             "ONNX Runtime, and exit")
    parser.add_argument("media", help="a photo, a video, or with --input-format a device")
    parser.add_argument("--model", required=True, help="the YuNet ONNX model")
    parser.add_argument("--program", help="the glintbox program (default: the one installed "
                                          "with the package, else glintbox on PATH)")
    parser.add_argument("--score", type=float, help="glintbox's --score (default 0.6)")
    parser.add_argument("--nms", type=float, help="glintbox's --nms (default 0.3)")
    parser.add_argument("--input-format", help="ffmpeg's -f for MEDIA, e.g. v4l2 for a camera")
    arguments = sys.argv[1:] if argv is None else argv
    if "--version" in arguments:
        version = argparse.ArgumentParser(add_help=False)
        version.add_argument("--program")
        try:
            sys.stdout.write(versions(version.parse_known_args(arguments)[0].program))
            sys.stdout.flush()
        except BrokenPipeError:
            end_as_sigpipe()
        return
    args = parser.parse_args(arguments)
    try:
        # The frames are a generator: ffmpeg starts when the stream first asks.
        width, height, frames = ffmpeg_frames(args.media, input_format=args.input_format)
        with Detector(args.model, width, height, score=args.score, nms=args.nms,
                      program=args.program) as detector:
            for result in detector.stream(frames):
                try:
                    print(result_line(result), flush=True)
                except BrokenPipeError:  # the reader left (e.g. "| head")
                    end_as_sigpipe()
    except (GlintboxError, DecodeError, FileNotFoundError) as error:
        sys.exit("{}: {}".format(PROGRAM, error))


if __name__ == "__main__":
    main()

"""python3 -m glintbox MEDIA --model M: the faces in every frame of a photo,
a video or a camera, one JSON line per frame as glintbox writes them.

ffmpeg decodes MEDIA (always a file, unless --input-format names a device or
protocol, e.g. --input-format v4l2 /dev/video0) upright at its displayed size.
Any failure ends with one line on stderr and status 1.
"""
from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional

from . import Detector, GlintboxError, Result
from .media import DecodeError, ffmpeg_frames

PROGRAM = "python3 -m glintbox"


def result_line(result: Result) -> str:
    """The result as glintbox's own line: four decimals, no spaces."""
    faces = ",".join('{{"x":{:.4f},"y":{:.4f},"w":{:.4f},"h":{:.4f},"score":{:.4f}}}'.format(
        f.x, f.y, f.w, f.h, f.score) for f in result.faces)
    return '{{"frame":{},"faces":[{}]}}'.format(result.index, faces)


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.splitlines()[0])
    parser.add_argument("media", help="a photo, a video, or with --input-format a device")
    parser.add_argument("--model", required=True, help="the YuNet ONNX model")
    parser.add_argument("--program", help="the glintbox program (default: the one installed "
                                          "with the package, else glintbox on PATH)")
    parser.add_argument("--score", type=float, help="glintbox's --score (default 0.6)")
    parser.add_argument("--nms", type=float, help="glintbox's --nms (default 0.3)")
    parser.add_argument("--input-format", help="ffmpeg's -f for MEDIA, e.g. v4l2 for a camera")
    args = parser.parse_args(argv)
    try:
        # The frames are a generator: ffmpeg starts when the stream first asks.
        width, height, frames = ffmpeg_frames(args.media, input_format=args.input_format)
        with Detector(args.model, width, height, score=args.score, nms=args.nms,
                      program=args.program) as detector:
            for result in detector.stream(frames):
                try:
                    print(result_line(result), flush=True)
                except BrokenPipeError:  # our reader left (e.g. "| head"): stop quietly
                    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
                    return
    except (GlintboxError, DecodeError, FileNotFoundError) as error:
        sys.exit("{}: {}".format(PROGRAM, error))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Prints the faces glintbox finds in every frame of a photo or video, one JSON
line per frame as glintbox writes them: a parent of the glintbox package.

usage: python_client.py MEDIA [--model M] [--glintbox BIN] [--score S] [--nms N]

ffmpeg decodes MEDIA upright at the size it shows it (glintbox.media); the
frames stream through one glintbox (glintbox.Detector). The model defaults to
the shared folder's, the program to build/src/glintbox (examples/source_tree.py).
On a failure it prints one line, e.g. "python_client: glintbox exited with
status 2: glintbox: ...", and exits 1. With the package installed,
`python3 -m glintbox MEDIA --model M` does the same.
"""
import argparse
import os
import sys

import source_tree
import glintbox
from glintbox.__main__ import result_line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("media", help="a photo or video ffmpeg can decode")
    parser.add_argument("--model", default=source_tree.DEFAULT_MODEL)
    parser.add_argument("--glintbox", default=source_tree.DEFAULT_GLINTBOX)
    parser.add_argument("--score", type=float)
    parser.add_argument("--nms", type=float)
    args = parser.parse_args()
    source_tree.check_defaults("python_client", (args.model, source_tree.DEFAULT_MODEL, "--model"))
    try:
        width, height, frames = glintbox.ffmpeg_frames(args.media)
        with glintbox.Detector(args.model, width, height, score=args.score, nms=args.nms,
                               program=args.glintbox) as detector:
            for result in detector.stream(frames):
                try:
                    print(result_line(result), flush=True)
                except BrokenPipeError:  # our reader left (e.g. "| head"): stop quietly
                    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
                    return
    except (glintbox.GlintboxError, glintbox.DecodeError, FileNotFoundError) as error:
        sys.exit("python_client: {}".format(error))


if __name__ == "__main__":
    main()

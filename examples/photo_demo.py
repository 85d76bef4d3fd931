#!/usr/bin/python3
"""Runs glintbox on one photo: prints the result line and writes a PNG with
the boxes drawn on the photo.

usage: photo_demo.py [IMAGE] [--model M.onnx] [--out OUT.png] [--glintbox BIN]
Defaults come from GLINTBOX_SHARED_DIR (default: ../shared beside the repository).
Any failure ends with one line on stderr and a non-zero status.
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import python_client as gb  # noqa: E402  (examples/ is not a package)


def main():
    default_image = os.path.join(gb.SHARED, "images", "messi5.jpg")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?", default=default_image)
    parser.add_argument("--model", default=gb.DEFAULT_MODEL)
    parser.add_argument("--out", default=os.path.join(ROOT, "out", "faces.png"))
    parser.add_argument("--glintbox", default=gb.DEFAULT_GLINTBOX)
    args = parser.parse_args()

    for path, default, option in ((args.image, default_image, "an IMAGE"),
                                  (args.model, gb.DEFAULT_MODEL, "--model")):
        missing = gb.shared_missing_line(path) if path == default else None
        if missing:
            sys.exit("photo_demo: {}, or pass {}".format(missing, option))

    # The size of the frame ffmpeg delivers, forced on the decode: glintbox
    # cannot tell a wrong size (it would answer with empty or wrong boxes).
    try:
        width, height, frames = gb.ffmpeg_frames(args.image)
        frame = next(frames)
        frames.close()
    except gb.DecodeError as error:
        sys.exit("photo_demo: {}".format(error))
    try:
        run = subprocess.run(
            [args.glintbox, "--model", args.model, "--width", str(width), "--height", str(height)],
            input=frame, capture_output=True)
    except OSError as error:
        sys.exit("photo_demo: cannot start {}: {}".format(args.glintbox, error.strerror))
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode(errors="replace"))
        sys.exit(run.returncode)
    line = run.stdout.decode().strip()
    print(line)

    faces = json.loads(line)["faces"]
    thickness = max(2, min(width, height) // 200)
    boxes = [
        "drawbox=x={:.0f}:y={:.0f}:w={:.0f}:h={:.0f}:color=lime:t={}".format(
            f["x"] * width, f["y"] * height, f["w"] * width, f["h"] * height, thickness)
        for f in faces
    ]
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y", "-i", args.image, "-vf",
         ",".join(["scale={}:{}".format(width, height)] + boxes), "-frames:v", "1", args.out],
        check=True)
    print("{} face(s); boxes drawn in {}".format(len(faces), args.out), file=sys.stderr)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Runs glintbox on one photo: prints the result line and writes a PNG with
the boxes drawn on the photo.

usage: photo_demo.py [IMAGE] [--model M.onnx] [--out OUT.png] [--glintbox BIN]
Defaults come from GLINTBOX_SHARED_DIR (default: ../shared beside the repository).
The photo is decoded the way glintbox-scan decodes it (scan/photo_decode.py):
upright by its EXIF orientation, so a phone's portrait photo shows its faces
where they are. Any failure ends with one line on stderr and a non-zero status.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "scan"))
import photo_decode  # noqa: E402  (scan/ is not a package)
import python_client as gb  # noqa: E402  (beside this file)
from PIL import ImageDraw  # noqa: E402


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

    # The size of the frame is the size of the bytes sent: glintbox cannot
    # tell a wrong size (it would answer with empty or wrong boxes).
    try:
        photo = photo_decode.decode_upright(args.image)
    except photo_decode.PhotoError as error:
        sys.exit("photo_demo: cannot decode {}: {}".format(args.image, error))
    width, height = photo.image.size
    frame = photo_decode.bgr_frame(photo.image, width, height)
    try:
        run = subprocess.run(
            [args.glintbox, "--model", args.model, "--width", str(width), "--height", str(height)],
            input=bytes(frame), capture_output=True)
    except OSError as error:
        sys.exit("photo_demo: cannot start {}: {}".format(args.glintbox, error.strerror))
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode(errors="replace"))
        sys.exit(run.returncode)
    line = run.stdout.decode().strip()
    print(line)

    faces = json.loads(line)["faces"]
    draw = ImageDraw.Draw(photo.image)
    thickness = max(2, min(width, height) // 200)
    for f in faces:
        draw.rectangle([f["x"] * width, f["y"] * height, (f["x"] + f["w"]) * width,
                        (f["y"] + f["h"]) * height], outline=(0, 255, 0), width=thickness)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    photo.image.save(args.out)
    print("{} face(s); boxes drawn in {}".format(len(faces), args.out), file=sys.stderr)


if __name__ == "__main__":
    main()

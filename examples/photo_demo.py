#!/usr/bin/python3
"""Runs glintbox on one photo: prints the result line and writes a PNG with
the boxes drawn on the photo.

usage: photo_demo.py [IMAGE] [--model M.onnx] [--out OUT.png] [--glintbox BIN]
Defaults come from GLINTBOX_SHARED_DIR (default: ../shared beside the repository).
The photo is decoded the way glintbox-scan decodes it (glintbox.scan.photos):
upright by its EXIF orientation, so a phone's portrait photo shows its faces
where they are. Any failure ends with one line on stderr and a non-zero status
(glintbox's own line and status when glintbox fails).
"""
import argparse
import os
import sys

import source_tree
import glintbox
from glintbox.__main__ import result_line
from glintbox.scan import photos
from PIL import ImageDraw


def main():
    default_image = os.path.join(source_tree.SHARED, "images", "messi5.jpg")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?", default=default_image)
    parser.add_argument("--model", default=source_tree.DEFAULT_MODEL)
    parser.add_argument("--out", default=os.path.join(source_tree.ROOT, "out", "faces.png"))
    parser.add_argument("--glintbox", default=source_tree.DEFAULT_GLINTBOX)
    args = parser.parse_args()
    source_tree.check_defaults("photo_demo", (args.image, default_image, "an IMAGE"),
                               (args.model, source_tree.DEFAULT_MODEL, "--model"))

    try:
        photo = photos.decode_upright(args.image)
    except photos.PhotoError as error:
        sys.exit("photo_demo: cannot decode {}: {}".format(args.image, error))
    width, height = photo.image.size
    try:
        with glintbox.Detector(args.model, width, height, program=args.glintbox) as detector:
            faces = detector.detect(photos.bgr_frame(photo.image, width, height))
    except glintbox.GlintboxError as error:
        sys.stderr.write(error.line + "\n")
        sys.exit(error.status if error.status > 0 else 2)
    except FileNotFoundError as error:
        sys.exit("photo_demo: {}".format(error))
    print(result_line(glintbox.Result(0, faces, None)))

    draw = ImageDraw.Draw(photo.image)
    thickness = max(2, min(width, height) // 200)
    for face in faces:
        left, top, w, h = face.pixels
        draw.rectangle([left, top, left + w, top + h], outline=(0, 255, 0), width=thickness)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    photo.image.save(args.out)
    print("{} face(s); boxes drawn in {}".format(len(faces), args.out), file=sys.stderr)


if __name__ == "__main__":
    main()

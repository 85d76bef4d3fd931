"""Where the examples find things when they run from the source tree: the
glintbox package in clients/python (put on the path by importing this), the
program built in build/src/glintbox, and the shared folder's models and media
as their defaults (GLINTBOX_SHARED_DIR, else ../shared beside the repository).
An installed package needs none of this: pip or the .deb put it on the path
with its program."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))
SHARED = os.environ.get("GLINTBOX_SHARED_DIR", os.path.join(ROOT, "..", "shared"))
DEFAULT_MODEL = os.path.join(SHARED, "models", "face_detection_yunet_2026may.onnx")
DEFAULT_GLINTBOX = os.path.join(ROOT, "build", "src", "glintbox")


def shared_missing_line(path):
    """None when path exists; otherwise one line saying where the shared folder
    (the default models, photos and video) was looked for and how to point
    elsewhere."""
    if os.path.exists(path):
        return None
    origin = ("GLINTBOX_SHARED_DIR" if "GLINTBOX_SHARED_DIR" in os.environ
              else "the default, ../shared beside the repository")
    return ("{} is missing: the shared folder was looked for at {} ({}); point to it with "
            "GLINTBOX_SHARED_DIR=/path/to/shared".format(
                os.path.relpath(path, SHARED) if path.startswith(SHARED) else path,
                os.path.abspath(SHARED), origin))


def check_defaults(program, *paths):
    """Ends the program with one line when one of paths (each (given, default,
    how to give another)) is its default from the shared folder and missing."""
    for given, default, option in paths:
        missing = shared_missing_line(given) if given == default else None
        if missing:
            sys.exit("{}: {}, or pass {}".format(program, missing, option))

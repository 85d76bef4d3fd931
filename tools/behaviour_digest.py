#!/usr/bin/python3
"""One digest of everything glintbox answers: for a refactoring that must not
change behaviour, run it before and after and compare the two lines.

usage: behaviour_digest.py [--glintbox BIN] [--transcript FILE]

Runs every shared model over every shared photo and the video at several
thresholds, plus a set of command-line, model and stream failures, and prints
the md5 of all the standard outputs, standard errors and exit statuses, in a
fixed order. --transcript writes them all out too, to find what differs.
Needs the shared folder (GLINTBOX_SHARED_DIR, default ../shared beside the
repository), ffmpeg, and Debian's python3-onnx for the generated models.
"""
import argparse
import glob
import hashlib
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.environ.get("GLINTBOX_SHARED_DIR", os.path.join(ROOT, "..", "shared"))
THRESHOLDS = [[], ["--score", "0.5"], ["--score", "0.8", "--nms", "0.5"],
              ["--score", "0.3", "--nms", "0.1"]]


def decode(path, frames=None):
    """(width, height, BGR bytes) of a photo or video at its own size."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0:s=x", path],
                           check=True, capture_output=True, text=True).stdout.strip()
    width, height = (int(v) for v in probe.split("x")[:2])
    command = ["ffmpeg", "-loglevel", "error", "-i", path]
    if frames:
        command += ["-frames:v", str(frames)]
    data = subprocess.run(command + ["-f", "rawvideo", "-pix_fmt", "bgr24", "-"], check=True,
                          capture_output=True).stdout
    return width, height, data


def media_cases():
    models = sorted(glob.glob(os.path.join(SHARED, "models", "*.onnx")))
    media = sorted(glob.glob(os.path.join(SHARED, "images", "*.jpg")) +
                   glob.glob(os.path.join(SHARED, "images", "pascal", "*.jpg")))
    media.append(os.path.join(SHARED, "video", "face_480x272.gif"))
    for path in media:
        width, height, data = decode(path)
        for model in models:
            for extra in THRESHOLDS:
                args = ["--model", model, "--width", str(width), "--height", str(height), *extra]
                yield os.path.relpath(path, SHARED), args, data, None


def failure_cases(work):
    """Command lines, models and streams that end glintbox with its line."""
    real = os.path.join(SHARED, "models", "face_detection_yunet_2026may.onnx")
    tiny = os.path.join(work, "models")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "models",
                                                     "make_test_models.py"), tiny, real],
                   check=True)
    truncated = os.path.join(work, "truncated.onnx")
    with open(real, "rb") as f, open(truncated, "wb") as out:
        out.write(f.read()[:100000])
    empty = os.path.join(work, "empty.onnx")
    open(empty, "wb").close()
    small = bytes((i * 7) % 256 for i in range(32 * 32 * 3))
    size = ["--width", "32", "--height", "32"]
    cases = [
        ("usage", [], b""), ("one argument", ["--model"], b""),
        ("unknown", ["--size", "1", "--model", real] + size, b""),
        ("bad width", ["--model", real, "--width", "12px", "--height", "8"], b""),
        ("bad height", ["--model", real, "--width", "8", "--height", "0"], b""),
        ("bad score", ["--model", real, "--score", "1"] + size, b""),
        ("bad nms", ["--model", real, "--nms", "nan"] + size, b""),
        ("dangling", ["--model", real] + size + ["--score"], small),
        ("hex score", ["--model", real, "--score", "0x1p-1"] + size, small),
        ("missing model", ["--model", os.path.join(work, "none.onnx")] + size, small),
        ("directory model", ["--model", work] + size, small),
        ("empty model", ["--model", empty] + size, small),
        ("truncated model", ["--model", truncated] + size, small),
        ("huge size", ["--model", real, "--width", "2147483647", "--height", "2147483647"], b""),
        ("partial frame", ["--model", real] + size, small * 2 + small[:100]),
    ]
    for name in sorted(os.listdir(tiny)):
        if name.endswith(".onnx"):
            cases.append((name, ["--model", os.path.join(tiny, name)] + size, small * 2))
    for name, args, data in cases:
        # Paths differ between machines and runs; the transcript names them.
        yield name, args, data, work


def run(binary, args, data):
    proc = subprocess.run([binary, *args], input=data, capture_output=True, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--glintbox", default=os.path.join(ROOT, "build", "src", "glintbox"))
    parser.add_argument("--transcript")
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(SHARED, "models")):
        sys.exit(f"behaviour_digest: no shared folder at {SHARED} "
                 "(point to it with GLINTBOX_SHARED_DIR=/path/to/shared)")
    digest = hashlib.md5()
    transcript = open(args.transcript, "wb") if args.transcript else None
    count = 0
    with tempfile.TemporaryDirectory() as work:
        for cases in (media_cases(), failure_cases(work)):
            for name, command, data, scratch in cases:
                status, out, err = run(args.glintbox, command, data)
                shown = [a.replace(SHARED, "SHARED") for a in command]
                if scratch:
                    shown = [a.replace(scratch, "WORK") for a in shown]
                    err = err.replace(scratch.encode(), b"WORK")
                record = (f"== {name} {' '.join(shown)}\nstatus {status}\n").encode()
                record += b"stdout\n" + out + b"stderr\n" + err
                digest.update(record)
                if transcript:
                    transcript.write(record)
                count += 1
    if transcript:
        transcript.close()
    print(f"{digest.hexdigest()}  {count} runs")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Drives glintbox from Python 3 with the standard library only.

As a module:

    import python_client as gb
    width, height, frames = gb.ffmpeg_frames("clip.mp4")      # raw BGR frames
    for result in gb.detect(frames, width, height, model="yunet.onnx", glintbox="glintbox"):
        print(result["frame"], result["faces"])               # faces: x, y, w, h, score
    # a failed glintbox raises GlintboxError(status, line) after the results it gave;
    # media ffmpeg cannot decode raises DecodeError(path, line)

glintbox cannot tell a wrong frame size (the stream has no header: it answers
with empty or wrong lines and status 0), so ffmpeg_frames takes the size of the
frames ffmpeg actually delivers -- for a phone video tagged as rotated that is
the displayed size, not the stored one ffprobe reports -- and forces every
decoded frame to it.

As a program: python_client.py MEDIA [--model M] [--glintbox BIN] [--score S] [--nms N]
decodes MEDIA (a photo or a video) with ffmpeg, runs glintbox on every frame
and prints one JSON result per frame. On a failure it prints one line, e.g.
"python_client: glintbox exited with status 2: glintbox: ...", and exits 1.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.environ.get("GLINTBOX_SHARED_DIR", os.path.join(ROOT, "..", "shared"))
DEFAULT_MODEL = os.path.join(SHARED, "models", "face_detection_yunet_2026may.onnx")
DEFAULT_GLINTBOX = os.path.join(ROOT, "build", "src", "glintbox")


class GlintboxError(Exception):
    """glintbox ended with a non-zero status; line is its stderr diagnostic."""

    def __init__(self, status, line):
        self.status = status  # 1: invocation error, 2: runtime failure, <0: signal
        self.line = line      # "glintbox: ..." or "" when it wrote nothing
        super().__init__("glintbox exited with status {}{}".format(
            status, ": " + line if line else ""))


class DecodeError(Exception):
    """ffmpeg could not decode a photo or video; line is its own complaint."""

    def __init__(self, path, line):
        self.path = path
        self.line = line
        super().__init__("cannot decode {}: {}".format(path, line))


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


def detect(frames, width, height, model, glintbox=DEFAULT_GLINTBOX, score=None, nms=None):
    """Yields one result dict per frame, in order, as glintbox answers.

    frames is any iterable of bytes objects of width * height * 3 bytes each
    (BGR for the YuNet models). They are written on a separate thread while
    this generator reads results, so neither pipe can stall glintbox. When
    glintbox exits early its stdin refuses further writes (broken pipe): the
    writer stops and closes frames (which stops an ffmpeg decoder), and its
    status and stderr line come back as GlintboxError. An error raised by the
    frames themselves (DecodeError) is raised here once glintbox has answered
    the frames that came before it.
    """
    command = [glintbox, "--model", model, "--width", str(width), "--height", str(height)]
    if score is not None:
        command += ["--score", str(score)]
    if nms is not None:
        command += ["--nms", str(nms)]
    try:
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    except OSError:
        close = getattr(frames, "close", None)
        if close is not None:
            close()
        raise
    stderr_chunks = []
    source_errors = []

    def write_frames():
        try:
            for frame in frames:
                proc.stdin.write(frame)
                proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # glintbox has exited; its status tells why
        except Exception as error:  # the frames failed: glintbox answers what it got
            source_errors.append(error)
        finally:
            close = getattr(frames, "close", None)
            if close is not None:
                try:
                    close()  # e.g. stops an ffmpeg decoder early
                except Exception as error:
                    source_errors.append(error)
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass

    def read_stderr():
        stderr_chunks.append(proc.stderr.read())

    threads = [threading.Thread(target=write_frames, daemon=True),
               threading.Thread(target=read_stderr, daemon=True)]
    for thread in threads:
        thread.start()
    try:
        for line in proc.stdout:
            yield json.loads(line)
    finally:
        proc.stdout.close()  # a caller that stops early ends glintbox through SIGPIPE
        for thread in threads:
            thread.join()
        status = proc.wait()
        proc.stderr.close()
    if status != 0:
        lines = b"".join(stderr_chunks).decode(errors="replace").strip().splitlines()
        raise GlintboxError(status, lines[-1].strip() if lines else "")
    if source_errors:
        raise source_errors[0]


def ffmpeg_last_line(path, stderr):
    """ffmpeg's last stderr line, without a leading "PATH: " it repeats."""
    lines = stderr.decode(errors="replace").strip().splitlines()
    line = lines[-1].strip() if lines else "ffmpeg failed without a message"
    return line[len(path) + 2:] if line.startswith(path + ": ") else line


def media_size(path):
    """(width, height) of the frames ffmpeg delivers for the photo or video.

    Taken from ffmpeg's own first frame (as a PGM image, whose header holds the
    size) rather than from ffprobe's stream size, which is the stored size: a
    video tagged as rotated by 90 degrees is delivered with the two swapped.
    """
    try:
        run = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-frames:v", "1",
             "-f", "image2pipe", "-c:v", "pgm", "-pix_fmt", "gray", "-"],
            capture_output=True)
    except FileNotFoundError:
        raise DecodeError(path, "ffmpeg is not installed (or not on PATH)")
    fields = run.stdout[:64].split(maxsplit=3)
    if run.returncode != 0 or len(fields) < 3 or fields[0] != b"P5":
        raise DecodeError(path, ffmpeg_last_line(path, run.stderr) if run.returncode != 0
                          else "no video frame in it")
    return int(fields[1]), int(fields[2])


def ffmpeg_frames(path):
    """(width, height, frames): the media's frames decoded by ffmpeg to BGR bytes.

    Every decoded frame comes once (no frames repeated or dropped to reach a
    constant rate) and at the size returned. frames is a generator; closing it
    stops ffmpeg. A decoder that fails on its own raises DecodeError from it.
    """
    width, height = media_size(path)
    frame_bytes = width * height * 3

    def frames():
        # ffmpeg's stderr goes to a file: shown only if the decoder fails on its
        # own, not when it is stopped early (it then complains of a broken pipe).
        with tempfile.TemporaryFile() as errors:
            decoder = subprocess.Popen(
                ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path,
                 "-vf", "scale={}:{}".format(width, height), "-fps_mode", "passthrough",
                 "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                stdout=subprocess.PIPE, stderr=errors)
            finished = False
            try:
                while True:
                    frame = decoder.stdout.read(frame_bytes)
                    if len(frame) < frame_bytes:
                        finished = True
                        break
                    yield frame
            finally:
                if not finished and decoder.poll() is None:
                    decoder.terminate()  # before closing its pipe, so it cannot block on it
                decoder.stdout.close()
                status = decoder.wait()
            if status != 0:
                errors.seek(0)
                raise DecodeError(path, ffmpeg_last_line(path, errors.read()))

    return width, height, frames()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("media", help="a photo or video ffmpeg can decode")
    parser.add_argument("--model", default=DEFAULT_MODEL)
    parser.add_argument("--glintbox", default=DEFAULT_GLINTBOX)
    parser.add_argument("--score", type=float)
    parser.add_argument("--nms", type=float)
    args = parser.parse_args()

    missing = shared_missing_line(args.model) if args.model == DEFAULT_MODEL else None
    if missing:
        sys.exit("python_client: " + missing + ", or pass --model")
    try:
        width, height, frames = ffmpeg_frames(args.media)
        results = detect(frames, width, height, args.model, args.glintbox, args.score, args.nms)
        for result in results:
            try:
                print(json.dumps(result, separators=(",", ":")), flush=True)
            except BrokenPipeError:  # our reader left (e.g. "| head"): stop quietly
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
                results.close()
                return
    except (GlintboxError, DecodeError) as error:
        sys.exit("python_client: {}".format(error))
    except OSError as error:
        if error.filename != args.glintbox:
            raise
        sys.exit("python_client: cannot start {}: {}".format(args.glintbox, error.strerror))


if __name__ == "__main__":
    main()

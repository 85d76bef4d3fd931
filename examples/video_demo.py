#!/usr/bin/python3
"""Finds the faces in a video with glintbox and writes it back with the boxes drawn.

usage: video_demo.py [VIDEO] [--out OUT] [--gif-width PX] [--model M] [--glintbox BIN]
                     [--score S] [--nms N]

VIDEO defaults to video/face_480x272.gif in GLINTBOX_SHARED_DIR. ffmpeg
decodes it to BGR frames at the size it shows them (a phone video tagged as
rotated comes upright), which stream through glintbox (the glintbox package);
each frame gets its boxes drawn (the best face green and thicker, the others
yellow) and goes on to a second ffmpeg that writes OUT: .mp4 (H.264), .gif
(scaled down to --gif-width, 480 pixels wide unless asked otherwise, 0 for the
full size), or .png for an image sequence (OUT "dir/frame.png" gives
dir/frame_0000.png, ...; a "%04d" in the name is kept as given). A progress
line runs on stderr (the frame total it shows is the container's estimate);
the last stdout line sums up with the real count. Any failure ends with one
line on stderr and status 1.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import source_tree
import glintbox

GREEN = b"\x00\xff\x00"  # BGR
YELLOW = b"\x00\xff\xff"


def frame_rate(path):
    """(rate as "num/den", estimated frame count or None) from the container."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=avg_frame_rate,nb_frames,duration", "-of", "default=nw=1", path],
        capture_output=True, text=True).stdout
    fields = dict(line.split("=", 1) for line in out.split() if "=" in line)
    num, _, den = fields.get("avg_frame_rate", "").partition("/")
    known = num.isdigit() and den.isdigit() and int(num) > 0 and int(den) > 0
    rate = "{}/{}".format(num, den) if known else "25"
    count = fields.get("nb_frames", "")
    if count.isdigit():
        return rate, int(count)
    try:
        return rate, round(float(fields["duration"]) * int(num) / int(den)) if known else None
    except (KeyError, ValueError):
        return rate, None


def draw_box(frame, width, height, face, thickness, color):
    """Draws the face's outline into the BGR frame (a bytearray), clipped to it."""
    x0 = max(0, int(round(face.x * width)))
    y0 = max(0, int(round(face.y * height)))
    x1 = min(width, int(round((face.x + face.w) * width)))
    y1 = min(height, int(round((face.y + face.h) * height)))
    if x1 <= x0 or y1 <= y0:
        return
    t = min(thickness, x1 - x0, y1 - y0)
    stride = width * 3
    for y in range(y0, y1):
        row = y * stride
        if y < y0 + t or y >= y1 - t:
            frame[row + x0 * 3:row + x1 * 3] = color * (x1 - x0)
        else:
            frame[row + x0 * 3:row + (x0 + t) * 3] = color * t
            frame[row + (x1 - t) * 3:row + x1 * 3] = color * t


def last_line(path, stderr):
    """ffmpeg's last stderr line, without a leading "PATH: " it repeats."""
    lines = stderr.decode(errors="replace").strip().splitlines()
    line = lines[-1].strip() if lines else "ffmpeg failed without a message"
    return line[len(path) + 2:] if line.startswith(path + ": ") else line


def encoder_command(out, width, height, rate, gif_width):
    command = ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24",
               "-s", "{}x{}".format(width, height), "-r", rate, "-i", "-"]
    lower = out.lower()
    if lower.endswith(".png"):
        if "%" not in out:
            out = out[:-4] + "_%04d.png"
        return command + ["-start_number", "0", out], out
    if lower.endswith(".gif"):
        # A GIF compresses video poorly: 135 frames of 1280x720 came to 78 MB,
        # 13 MB at 480 wide. So it is scaled down unless asked not to.
        scale = "scale={}:-1:flags=lanczos,".format(gif_width) if 0 < gif_width < width else ""
        return command + ["-vf", scale + "split[a][b];[a]palettegen[p];[b][p]paletteuse",
                          out], out
    return command + ["-pix_fmt", "yuv420p", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", out], out


def main():
    default_video = os.path.join(source_tree.SHARED, "video", "face_480x272.gif")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("video", nargs="?", default=default_video)
    parser.add_argument("--out", default=os.path.join(source_tree.ROOT, "out", "face_video.mp4"))
    parser.add_argument("--gif-width", type=int, default=480,
                        help="width of a .gif output in pixels (default 480; 0: full size)")
    parser.add_argument("--model", default=source_tree.DEFAULT_MODEL)
    parser.add_argument("--glintbox", default=source_tree.DEFAULT_GLINTBOX)
    parser.add_argument("--score", type=float)
    parser.add_argument("--nms", type=float)
    args = parser.parse_args()
    source_tree.check_defaults("video_demo", (args.video, default_video, "a VIDEO"),
                               (args.model, source_tree.DEFAULT_MODEL, "--model"))
    try:
        width, height, frames = glintbox.ffmpeg_frames(args.video)
        detector = glintbox.Detector(args.model, width, height, score=args.score, nms=args.nms,
                                     program=args.glintbox)
    except (glintbox.DecodeError, FileNotFoundError) as error:
        sys.exit("video_demo: {}".format(error))
    rate, estimate = frame_rate(args.video)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    command, out = encoder_command(args.out, width, height, rate, args.gif_width)
    encoder_errors = tempfile.TemporaryFile()
    encoder = subprocess.Popen(command, stdin=subprocess.PIPE, stderr=encoder_errors)

    thickness = max(2, min(width, height) // 150)
    count = faces_seen = frames_with_faces = 0
    try:
        with detector:
            for result in detector.stream(frames):  # each result carries its frame
                frame = bytearray(result.frame)
                for rank, face in reversed(list(enumerate(result.faces))):
                    draw_box(frame, width, height, face, thickness + (rank == 0),
                             GREEN if rank == 0 else YELLOW)
                try:
                    encoder.stdin.write(frame)
                except BrokenPipeError:
                    break  # the encoder failed; its status says so below
                count += 1
                faces_seen += len(result.faces)
                frames_with_faces += bool(result.faces)
                print("\rvideo_demo: frame {}{}, {} face(s)   ".format(
                    count, " of about {}".format(estimate) if estimate else "",
                    len(result.faces)), end="", file=sys.stderr, flush=True)
    except (glintbox.GlintboxError, glintbox.DecodeError) as error:
        if count:
            print(file=sys.stderr)  # ends the progress line
        encoder.stdin.close()
        encoder.wait()
        sys.exit("video_demo: {}".format(error))
    if count:
        print(file=sys.stderr)
    try:
        encoder.stdin.close()
    except BrokenPipeError:
        pass
    if encoder.wait() != 0:
        encoder_errors.seek(0)
        sys.exit("video_demo: ffmpeg could not write {}: {}".format(
            out, last_line(out, encoder_errors.read())))
    print("{} frames, {} with a face, {} boxes drawn; written to {}".format(
        count, frames_with_faces, faces_seen, out))


if __name__ == "__main__":
    main()

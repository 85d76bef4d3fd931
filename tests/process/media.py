"""The frames the process tests send: photos and videos decoded by ffmpeg
(cached in the test work folder), clips made from the shared video the way a
phone records them, and made-up frames. No media is kept in the repository.
"""
import os
import subprocess

import harness

PHOTO = "messi5.jpg"  # 548 x 342, one clear face; the photo most tests send


def stored_size(path):
    """(width, height) as ffprobe reports them: the stored size, before any rotation."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0",
         "-show_entries", "stream=width,height", "-of", "csv=p=0", path],
        check=True, capture_output=True, timeout=harness.RUN_TIMEOUT_SECONDS).stdout
    w, h = out.decode().strip().splitlines()[0].split(",")[:2]
    return int(w), int(h)


def decode_raw(path, frames=None):
    """ffmpeg's BGR bytes of path (the first `frames` frames when given), not cached."""
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path]
    if frames is not None:
        args += ["-frames:v", str(frames)]
    args += ["-f", "rawvideo", "-pix_fmt", "bgr24", "-"]
    return subprocess.run(args, check=True, capture_output=True,
                          timeout=harness.RUN_TIMEOUT_SECONDS).stdout


def _cached(path, tag, make):
    """Decoded bytes of path, cached in GLINTBOX_TEST_WORK by name, size and time."""
    st = os.stat(path)
    key = f"{os.path.basename(path)}-{st.st_size}-{st.st_mtime_ns}-{tag}.bgr"
    cache = os.path.join(harness.work_dir("decoded"), key)
    try:
        with open(cache, "rb") as f:
            return f.read()
    except FileNotFoundError:
        pass
    data = make()
    tmp = f"{cache}.{os.getpid()}.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, cache)
    return data


def decode_image(path):
    """(width, height, BGR bytes) of the photo at its own size, first frame only."""
    w, h = stored_size(path)
    data = _cached(path, "image", lambda: decode_raw(path, frames=1))
    if len(data) != w * h * 3:
        raise AssertionError(f"{path}: decoded {len(data)} bytes, expected {w}x{h}x3")
    return w, h, data


def decode_frames(path):
    """(width, height, BGR bytes of all frames one after another) of a video
    or a photo (one frame)."""
    w, h = stored_size(path)
    data = _cached(path, "video", lambda: decode_raw(path))
    if len(data) == 0 or len(data) % (w * h * 3) != 0:
        raise AssertionError(f"{path}: decoded {len(data)} bytes, not whole {w}x{h} frames")
    return w, h, data


def photo(name=PHOTO):
    """(width, height, BGR bytes) of a photo in the shared images/ folder."""
    return decode_image(harness.shared_path("images", name))


def varied_frames(count, width, height):
    """`count` frames (a fraction gives a partial last frame) whose bytes vary
    from pixel to pixel and frame to frame, as one byte string. Neighbouring
    bytes differ by 31, so the crafted model finds boxes in every frame."""
    total = int(count * width * height * 3)
    return bytes((i * 31 + i // 7) % 251 for i in range(total))


def pad_frame(width, height, data, frame_width, frame_height):
    """Places a width x height image at the top left of a zero frame."""
    assert frame_width >= width and frame_height >= height
    row = width * 3
    pad = bytes((frame_width - width) * 3)
    out = bytearray()
    for y in range(height):
        out += data[y * row:(y + 1) * row]
        out += pad
    out += bytes((frame_height - height) * frame_width * 3)
    return bytes(out)


def phone_clip(degrees):
    """An H.264 .mp4 of the shared video stored sideways with a rotation tag of
    90 or 270 degrees, as a phone records it: ffprobe reports the stored
    272x480, ffmpeg delivers the frames turned upright at 480x272.

    ffmpeg's tag `rotate=90` shows as display-matrix rotation 90, which turns
    the stored frames a quarter counterclockwise for display (checked on Debian's
    ffmpeg 5.1), so those frames are stored turned clockwise; 270 the other way.
    Made once per test work folder; no media is kept in the repository.
    """
    transpose = {90: "clock", 270: "cclock"}[degrees]
    folder = harness.work_dir("phone_clips")
    clip = os.path.join(folder, f"phone_{degrees}.mp4")
    if not os.path.exists(clip):
        # Names of this process's own until the last step: tests run in parallel.
        stored = os.path.join(folder, f"stored_{degrees}.{os.getpid()}.mp4")
        tagged = os.path.join(folder, f"phone_{degrees}.{os.getpid()}.mp4")
        gif = harness.shared_path("video", "face_480x272.gif")
        for args in (["-i", gif, "-vf", f"transpose={transpose}", "-c:v", "libx264",
                      "-pix_fmt", "yuv420p", stored],
                     ["-i", stored, "-c", "copy", "-metadata:s:v:0", f"rotate={degrees}",
                      tagged]):
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args],
                           check=True, timeout=harness.RUN_TIMEOUT_SECONDS)
        os.remove(stored)
        os.replace(tagged, clip)
    return clip


def variable_rate_clip():
    """An H.264 .mp4 holding 12 of the shared video's 35 frames (n mod 6 < 2),
    at their original times: a variable frame rate (two frames 50 ms apart,
    then a 250 ms gap). Decoded to a constant rate, ffmpeg would repeat frames
    to fill the gaps (32 frames)."""
    folder = harness.work_dir("phone_clips")
    clip = os.path.join(folder, "variable_rate.mp4")
    if not os.path.exists(clip):
        tmp = os.path.join(folder, f"variable_rate.{os.getpid()}.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                        "-i", harness.shared_path("video", "face_480x272.gif"),
                        "-vf", "select='lt(mod(n,6),2)'", "-fps_mode", "vfr",
                        "-c:v", "libx264", "-pix_fmt", "yuv420p", tmp],
                       check=True, timeout=harness.RUN_TIMEOUT_SECONDS)
        os.replace(tmp, clip)
    return clip

#!/usr/bin/python3
"""The Python package (clients/python/glintbox) against glintbox on its own.

Run by hand (not part of the test suite), after building into build/:

    /usr/bin/python3 bench/python_package.py [--rounds 11] [--frames 120]
        [--lag-seconds 10] [--sources 4] [--parts speed,lag,sources]

speed    frames of 640x480, a real photo scaled and cropped (images/group_1920x1280.jpg)
         held as NumPy arrays, in alternating rounds (the order rotates):
           file    glintbox with standard input a file of the same frames: its
                   own rate, nothing in the way
           cat     the same file through a pipe that cat writes: the cheapest
                   parent, whose copy into the pipe still takes CPU from glintbox
           stream  Detector.stream() over the arrays
           detect  Detector.detect() on one array at a time
           lockstep  the plainest parent one frame at a time: write it, read
                   the line, on one thread
           trip    one frame through a pipe and a line back, lockstep, with a
                   reader that does nothing else (build/bench/glintbox_pipe_reader,
                   its pipe enlarged as glintbox does): the round trip a
                   parent cannot avoid
         Rates count from the first answer to the last (start-up left out).
         Printed: medians of the rounds and of the per-round ratios
         stream/file (the goal: at least 0.95) and (detect - file)/trip per
         frame (the goal: at most 1), beside cat/file and (lockstep - file)/trip,
         what any parent pays.
lag      a source paced at 30 frames/s over the shared video's decoded frames
         (480x272, repeated for --lag-seconds) and a consumer that takes 50 ms
         per result: how far each result delivered is behind the newest frame
         the source has given and behind the camera's clock, for
         Detector.stream() and Detector.stream(latest=True). (The client before
         the package, examples/python_client.py's detect() up to commit
         9a65679, is in docs/performance.md's table, measured by this part then.)
sources  --sources threads, each a source paced at 30 frames/s calling
         detect(): through one shared Detector, against a Detector each;
         frames answered per second, the CPU all the glintbox processes used
         (cores busy, from /proc/PID/stat) and the median detect() time.
"""
import argparse
import collections
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.environ.get("GLINTBOX_SHARED_DIR", os.path.join(ROOT, "..", "shared"))
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))
import glintbox  # noqa: E402

WIDTH, HEIGHT = 640, 480
TICKS = os.sysconf("SC_CLK_TCK")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--model", default=os.path.join(SHARED, "models",
                                                   "face_detection_yunet_2026may.onnx"))
    p.add_argument("--photo", default=os.path.join(SHARED, "images", "group_1920x1280.jpg"))
    p.add_argument("--video", default=os.path.join(SHARED, "video", "face_480x272.gif"))
    p.add_argument("--rounds", type=int, default=11)
    p.add_argument("--frames", type=int, default=120, help="frames per run in the speed part")
    p.add_argument("--lag-seconds", type=float, default=10.0)
    p.add_argument("--sources", type=int, default=4)
    p.add_argument("--source-seconds", type=float, default=5.0)
    p.add_argument("--parts", default="speed,lag,sources")
    return p.parse_args()


def photo_frame(photo):
    vf = "scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1}".format(WIDTH, HEIGHT)
    data = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", photo, "-vf", vf,
                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                          check=True, capture_output=True).stdout
    return numpy.frombuffer(data, numpy.uint8).reshape(HEIGHT, WIDTH, 3)


def rate(times):
    return (len(times) - 1) / (times[-1] - times[0])


# ------------------------------------------------------------------ speed

def run_file(args, path, count):
    with open(path, "rb") as frames:
        proc = subprocess.Popen([args.program, "--model", args.model, "--width", str(WIDTH),
                                 "--height", str(HEIGHT)], stdin=frames, stdout=subprocess.PIPE)
    times = [time.perf_counter() for _ in proc.stdout]
    proc.wait()
    assert len(times) == count, len(times)
    return rate(times)


def run_cat(args, path, count):
    """glintbox reading the file through a pipe that cat writes: the
    cheapest parent a pipe can have."""
    cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
    proc = subprocess.Popen([args.program, "--model", args.model, "--width", str(WIDTH),
                             "--height", str(HEIGHT)], stdin=cat.stdout, stdout=subprocess.PIPE)
    cat.stdout.close()
    times = [time.perf_counter() for _ in proc.stdout]
    proc.wait()
    cat.wait()
    assert len(times) == count, len(times)
    return rate(times)


def run_stream(args, frames):
    with glintbox.Detector(args.model, WIDTH, HEIGHT, program=args.program) as detector:
        times = [time.perf_counter() for _ in detector.stream(frames)]
    return rate(times)


def run_detect(args, frames):
    with glintbox.Detector(args.model, WIDTH, HEIGHT, program=args.program) as detector:
        detector.detect(frames[0])  # the session's first run is slower
        start = time.perf_counter()
        for frame in frames:
            detector.detect(frame)
        return len(frames) / (time.perf_counter() - start)


def run_lockstep(args, frame, count):
    """Frames per second of glintbox driven one frame at a time by the
    plainest parent: write the frame, read the line, on one thread."""
    return run_one_at_a_time([args.program, "--model", args.model, "--width", str(WIDTH),
                              "--height", str(HEIGHT)], frame, count)


def run_trip(args, frame, count):
    """Frames per second through pipe_reader, one at a time (1 / round trip)."""
    return run_one_at_a_time([args.reader, str(WIDTH), str(HEIGHT), "--enlarge"], frame, count)


def run_one_at_a_time(command, frame, count):
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    data = memoryview(frame).cast("B")
    fd = proc.stdin.fileno()

    def one():
        view = data
        while view:
            view = view[os.write(fd, view):]
        proc.stdout.readline()
    one()
    start = time.perf_counter()
    for _ in range(count):
        one()
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait()
    return count / elapsed


def speed(args):
    frame = photo_frame(args.photo)
    frames = [frame.copy() for _ in range(args.frames)]
    work = tempfile.mkdtemp()
    path = os.path.join(work, "frames.bgr")
    with open(path, "wb") as f:
        for item in frames:
            f.write(item.tobytes())
    runs = {"file": lambda: run_file(args, path, len(frames)),
            "cat": lambda: run_cat(args, path, len(frames)),
            "stream": lambda: run_stream(args, frames),
            "detect": lambda: run_detect(args, frames),
            "lockstep": lambda: run_lockstep(args, frame, len(frames)),
            "trip": lambda: run_trip(args, frame, len(frames))}
    names = list(runs)
    figures = collections.defaultdict(list)
    for r in range(args.rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            figures[name].append(runs[name]())
        print("speed: round {} of {}".format(r + 1, args.rounds), file=sys.stderr, flush=True)
    os.remove(path)
    os.rmdir(work)
    ms = {name: [1000 / fps for fps in figures[name]] for name in names}
    stream_ratio = [s / f for s, f in zip(figures["stream"], figures["file"])]
    cat_ratio = [c / f for c, f in zip(figures["cat"], figures["file"])]
    detect_trips = [(d - f) / t for d, f, t in zip(ms["detect"], ms["file"], ms["trip"])]
    lockstep_trips = [(d - f) / t for d, f, t in zip(ms["lockstep"], ms["file"], ms["trip"])]
    print("\n{}x{} NumPy frames, {} per run, {} rounds; medians\n".format(
        WIDTH, HEIGHT, args.frames, args.rounds))
    print("| run | frames/s | ms per frame |")
    print("|---|---|---|")
    for name in names:
        print("| {} | {:.1f} | {:.2f} |".format(name, statistics.median(figures[name]),
                                                statistics.median(ms[name])))
    print("\nstream / file, median of the per-round ratios: {:.3f} (min {:.3f}, max {:.3f})".format(
        statistics.median(stream_ratio), min(stream_ratio), max(stream_ratio)))
    print("cat / file, the same: {:.3f} (min {:.3f}, max {:.3f})".format(
        statistics.median(cat_ratio), min(cat_ratio), max(cat_ratio)))
    for name, trips in (("detect", detect_trips), ("lockstep", lockstep_trips)):
        print("({} - file) / trip per frame, median of the rounds: {:.2f} (min {:.2f}, max {:.2f})"
              .format(name, statistics.median(trips), min(trips), max(trips)))


# ------------------------------------------------------------------ lag

def video_frames(path):
    data = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f", "rawvideo",
                           "-pix_fmt", "bgr24", "-"], check=True, capture_output=True).stdout
    size = 480 * 272 * 3
    return [data[k:k + size] for k in range(0, len(data), size)]


def lag(args):
    decoded = video_frames(args.video)
    rate_fps, work = 30.0, 0.05
    count = int(args.lag_seconds * rate_fps)

    def paced(newest):
        start = newest[1] = time.monotonic()
        for k in range(count):
            delay = start + k / rate_fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            newest[0] = k
            yield decoded[k % len(decoded)]

    def new(source, latest):
        with glintbox.Detector(args.model, 480, 272, program=args.program) as detector:
            for result in detector.stream(source, latest=latest):
                yield result.index

    clients = [("Detector.stream()", lambda s: new(s, False)),
               ("Detector.stream(latest=True)", lambda s: new(s, True))]
    print("\nlive source: {} frames paced at {:g} frames/s, a consumer taking {:g} ms per "
          "result. When a result is delivered: how many frames it is behind the newest frame "
          "the source has given, and behind the camera (the frame due by the clock; a source "
          "read late gives its frames late)\n".format(count, rate_fps, work * 1000))
    print("| client | results | behind the newest given: median, max | behind the camera: "
          "median, max | run time |")
    print("|---|---|---|---|---|")
    for name, client in clients:
        newest = [-1, None]
        given, clock = [], []
        for index in client(paced(newest)):
            due = min(count - 1, int((time.monotonic() - newest[1]) * rate_fps))
            given.append(newest[0] - index)
            clock.append(due - index)
            time.sleep(work)
        elapsed = time.monotonic() - newest[1]

        def frames(lags):
            return "{:g}, {} frames ({:.2f} s, {:.2f} s)".format(
                statistics.median(lags), max(lags), statistics.median(lags) / rate_fps,
                max(lags) / rate_fps)
        print("| {} | {} | {} | {} | {:.1f} s |".format(name, len(given), frames(given),
                                                        frames(clock), elapsed), flush=True)


# ------------------------------------------------------------------ sources

def cpu_seconds(pid):
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def through(args, frame, shared):
    """--sources paced threads calling detect(): figures of the measured part."""
    rate_fps, warmup = 30.0, 1.0
    detectors = [glintbox.Detector(args.model, WIDTH, HEIGHT, program=args.program)
                 for _ in range(1 if shared else args.sources)]
    stop = threading.Event()
    answers = []  # (time answered, seconds the call took)

    def source(detector):
        start = time.monotonic()
        k = 0
        while not stop.is_set():
            delay = start + k / rate_fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sent = time.monotonic()
            detector.detect(frame)
            now = time.monotonic()
            answers.append((now, now - sent))
            k += 1

    threads = [threading.Thread(target=source, args=(detectors[0 if shared else n],))
               for n in range(args.sources)]
    for thread in threads:
        thread.start()
    time.sleep(warmup)
    begin, cpu_begin = time.monotonic(), sum(cpu_seconds(d.pid) for d in detectors)
    time.sleep(args.source_seconds)
    end, cpu_end = time.monotonic(), sum(cpu_seconds(d.pid) for d in detectors)
    stop.set()
    for thread in threads:
        thread.join()
    for detector in detectors:
        detector.close()
    measured = [took for at, took in answers if begin <= at < end]
    return {"fps": len(measured) / (end - begin), "cores": (cpu_end - cpu_begin) / (end - begin),
            "ms": 1000 * statistics.median(measured)}


def sources(args):
    frame = photo_frame(args.photo)
    figures = collections.defaultdict(list)
    order = [True, False]
    for r in range(max(3, args.rounds // 3)):
        for shared in order[r % 2:] + order[:r % 2]:
            figures[shared].append(through(args, frame, shared))
    print("\n{} sources of {}x{} frames, each paced at 30 frames/s calling detect(); "
          "{:g} s measured, medians of {} rounds\n".format(
              args.sources, WIDTH, HEIGHT, args.source_seconds, len(figures[True])))
    print("| glintbox processes | frames/s answered, of {} | CPU cores busy | median detect() |"
          .format(args.sources * 30))
    print("|---|---|---|---|")
    for shared in order:
        def median(key):
            return statistics.median(f[key] for f in figures[shared])
        print("| {} | {:.1f} | {:.2f} | {:.1f} ms |".format(
            "1, shared" if shared else "{}, one per source".format(args.sources),
            median("fps"), median("cores"), median("ms")))


def main():
    args = parse_args()
    args.program = os.path.join(args.build, "src", "glintbox")
    args.reader = os.path.join(args.build, "bench", "glintbox_pipe_reader")
    for path in (args.program, args.reader, args.model, args.photo, args.video):
        if not os.path.exists(path):
            sys.exit("python_package: {} is missing (build with bash scripts/build.sh; the shared "
                     "folder comes from GLINTBOX_SHARED_DIR or ../shared)".format(path))
    print("{} cores; load average before: {:.2f} {:.2f} {:.2f}".format(
        os.cpu_count(), *os.getloadavg()))
    parts = args.parts.split(",")
    for name, part in (("speed", speed), ("lag", lag), ("sources", sources)):
        if name in parts:
            part(args)
    print("\nload average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()

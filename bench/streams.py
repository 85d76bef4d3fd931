#!/usr/bin/python3
"""Several streams on one machine: what glintbox helpers cost side by side.

Run by hand (not part of the test suite), after building into build/:

    /usr/bin/python3 bench/streams.py [--rounds 3] [--seconds 5] [--helpers 1,2,4]
                                      [--paced 1x10,1x30,1x60,4x30,1x120]

One real photo (images/group_1920x1280.jpg) is scaled and cropped to 640x480
with ffmpeg; every frame sent is that photo. Two kinds of runs, each measured
over --seconds after a warm-up, all of them once per round, --rounds rounds in
rotating order (so that a burst of other work on a shared machine does not fall
on one kind of run only); the tables give the medians over the rounds:

  flat out   N helpers at once, each fed as fast as it reads (a writer and a
             reader thread per helper): frames answered per second by all
             together and by each, and the CPU the helpers used (user + system
             time of all their threads, /proc/PID/stat) in cores busy and in
             milliseconds per frame.
  paced      HELPERSxRATE: that many helpers, each fed at a camera's rate (a
             frame every 1/RATE seconds): frames answered per second, CPU
             seconds used per second of wall time, CPU milliseconds per frame,
             and the median time from starting to write a frame to reading its
             line. 4x30 against 1x120 is four cameras with a helper each
             against the same frames through one helper.

ONNX Runtime's intra-op threads spin while they wait for work (its default,
which glintbox keeps), so the CPU a helper takes is not only the work of its
frames. The figures depend on the machine and on what else runs on it: the
load average before and after is printed with them.
"""
import argparse
import collections
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.environ.get("GLINTBOX_SHARED_DIR", os.path.join(ROOT, "..", "shared"))
WIDTH, HEIGHT = 640, 480
TICKS = os.sysconf("SC_CLK_TCK")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--glintbox", default=os.path.join(ROOT, "build", "src", "glintbox"))
    p.add_argument("--model", default=os.path.join(SHARED, "models",
                                                   "face_detection_yunet_2026may.onnx"))
    p.add_argument("--photo", default=os.path.join(SHARED, "images", "group_1920x1280.jpg"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=float, default=5.0, help="measured time of each run")
    p.add_argument("--warmup", type=float, default=1.0, help="seconds before measuring")
    p.add_argument("--helpers", default="1,2,4", help="helpers at once, flat out")
    p.add_argument("--paced", default="1x10,1x30,1x60,4x30,1x120",
                   help="HELPERSxRATE runs: helpers at once, each fed RATE frames per second")
    return p.parse_args()


def make_frame(photo):
    vf = "scale={0}:{1}:force_original_aspect_ratio=increase,crop={0}:{1}".format(WIDTH, HEIGHT)
    frame = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", photo, "-vf", vf,
                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                           check=True, capture_output=True).stdout
    assert len(frame) == WIDTH * HEIGHT * 3, "ffmpeg gave {} bytes".format(len(frame))
    return frame


def cpu_seconds(pid):
    """User + system time of all the process's threads so far."""
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start_helper(args, frame, rate, stop):
    """A running glintbox with a writer (flat out, or `rate` frames per second)
    and a reader that records when each line arrived and how long it took."""
    proc = subprocess.Popen([args.glintbox, "--model", args.model, "--width", str(WIDTH),
                             "--height", str(HEIGHT)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    helper = {"proc": proc, "arrivals": [], "latencies": [], "sent": collections.deque()}

    def write():
        start = time.monotonic()
        k = 0
        try:
            while not stop.is_set():
                if rate:
                    delay = start + k / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                helper["sent"].append(time.monotonic())
                proc.stdin.write(frame)
                proc.stdin.flush()
                k += 1
        except (BrokenPipeError, ValueError):
            pass
        finally:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass

    def read():
        for _ in proc.stdout:
            now = time.monotonic()
            helper["arrivals"].append(now)
            helper["latencies"].append((now, now - helper["sent"].popleft()))

    helper["threads"] = [threading.Thread(target=write, daemon=True),
                         threading.Thread(target=read, daemon=True)]
    for thread in helper["threads"]:
        thread.start()
    return helper


def measure(args, frame, count, rate):
    """Runs `count` helpers for warm-up + seconds; the figures of the measured part."""
    stop = threading.Event()
    helpers = [start_helper(args, frame, rate, stop) for _ in range(count)]
    time.sleep(args.warmup)
    begin = time.monotonic()
    cpu_begin = [cpu_seconds(h["proc"].pid) for h in helpers]
    time.sleep(args.seconds)
    end = time.monotonic()
    cpu_end = [cpu_seconds(h["proc"].pid) for h in helpers]
    stop.set()
    for h in helpers:
        for thread in h["threads"]:
            thread.join()
        h["proc"].wait()
    wall = end - begin
    frames = [sum(begin <= t < end for t in h["arrivals"]) for h in helpers]
    cpu = sum(e - b for b, e in zip(cpu_begin, cpu_end))
    latencies = [lat for h in helpers for t, lat in h["latencies"] if begin <= t < end]
    return {"fps": sum(frames) / wall,
            "cores": cpu / wall, "cpu_ms": 1000 * cpu / max(1, sum(frames)),
            "latency_ms": 1000 * statistics.median(latencies) if latencies else float("nan")}


def main():
    args = parse_args()
    for path in (args.glintbox, args.model, args.photo):
        if not os.path.exists(path):
            sys.exit("streams: {} is missing (build with bash scripts/build.sh; the shared "
                     "folder comes from GLINTBOX_SHARED_DIR or ../shared)".format(path))
    frame = make_frame(args.photo)
    runs = [(int(n), None) for n in args.helpers.split(",")]
    runs += [(int(count), float(rate)) for count, rate in
             (mix.split("x") for mix in args.paced.split(","))]
    print("{} cores; load average before: {:.2f} {:.2f} {:.2f}".format(
        os.cpu_count(), *os.getloadavg()))
    print("{}x{} frames; {} rounds, each run {:g} s measured after {:g} s of warm-up; "
          "medians\n".format(WIDTH, HEIGHT, args.rounds, args.seconds, args.warmup), flush=True)

    figures = collections.defaultdict(list)
    for r in range(args.rounds):
        for count, rate in runs[r % len(runs):] + runs[:r % len(runs)]:
            figures[count, rate].append(measure(args, frame, count, rate))
        print("round {} done".format(r + 1), file=sys.stderr, flush=True)

    def median(run, key):
        return statistics.median(f[key] for f in figures[run])

    print("| helpers, flat out | frames/s, together | frames/s, each | CPU cores busy "
          "| CPU ms per frame |")
    print("|---|---|---|---|---|")
    for run in runs:
        if run[1] is None:
            print("| {} | {:.0f} | {:.0f} | {:.2f} | {:.1f} |".format(
                run[0], median(run, "fps"), median(run, "fps") / run[0],
                median(run, "cores"), median(run, "cpu_ms")))
    print("\n| helpers, each fed at | frames/s answered, together | CPU cores busy "
          "| CPU ms per frame | median latency ms |")
    print("|---|---|---|---|---|")
    for run in runs:
        if run[1] is not None:
            print("| {}, {:g} frames/s | {:.1f} | {:.2f} | {:.1f} | {:.1f} |".format(
                run[0], run[1], median(run, "fps"), median(run, "cores"),
                median(run, "cpu_ms"), median(run, "latency_ms")))
    print("\nload average after: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""End-to-end benchmark: glintbox per frame against the bare runtime.

Run by hand (not part of the test suite), after building into build/:

    /usr/bin/python3 bench/e2e.py [--rounds 30] [--burst 20] [--bin NAME=PATH ...]

For each frame size, one real photo is scaled and cropped to the size with
ffmpeg. Every participant is started once and kept running; then, round after
round, each gets a burst of frames in turn (the order rotates every round), so
that the figures compared within a round were taken moments apart and the
load of a shared machine drifts out of the ratios:

  a  bare     ONNX Runtime alone (build/bench/glintbox_bare_runtime serve):
              a burst of Runs on a ready input tensor, same session options
              (two intra-op threads, nothing else), timed by itself.
  b  glintbox the burst's frames written into its standard input pipe as fast
              as it takes them, from the first write to the last line.
  pipe        the same feed into a reader that only reads whole frames and
              answers each with a line (build/bench/glintbox_pipe_reader),
              with the pipe as it comes and enlarged to hold a frame.

Per frame = burst time / burst frames. Each burst's CPU time (all threads of
the child, from /proc/PID/task/*/schedstat) is also taken: it shows the work
done, apart from waiting for a processor on a busy machine.

Then, separately and alternating:

  start-up    process start to exit with empty input (glintbox opens the
              model, allocates, binds the tensor, releases), against a
              program that only creates and releases the same session.
  peak RSS    of each long-running process (getrusage of the child).
  allocations per frame, by the library that calls malloc, calloc or realloc:
              each glintbox with build/bench/libglintbox_alloc_count.so
              preloaded, on 5 and on 25 frames of a crowd photo (many
              candidates per frame), the difference divided by 20.

Figures are medians over the rounds; b/a is the median of the per-round
ratios. Several --bin NAME=PATH compare builds (e.g. before and after);
several --runtime NAME=DIR compare ONNX Runtime releases (the library in DIR
is loaded through LD_LIBRARY_PATH by both a and b), each with its own a.
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.environ.get("GLINTBOX_SHARED_DIR", os.path.join(ROOT, "..", "shared"))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--model",
                   default=os.path.join(SHARED, "models", "face_detection_yunet_2026may.onnx"))
    p.add_argument("--photo", default=os.path.join(SHARED, "images", "group_1920x1280.jpg"))
    p.add_argument("--crowd-photo", default=os.path.join(SHARED, "images", "group_large.jpg"))
    p.add_argument("--sizes", default="320x240,640x480,1280x720")
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--burst", type=int, default=20, help="frames (and bare runs) per burst")
    p.add_argument("--startups", type=int, default=10, help="start-up measurements per size")
    p.add_argument("--bin", action="append", default=[], metavar="NAME=PATH",
                   help="a glintbox build to measure (default: build/src/glintbox)")
    p.add_argument("--runtime", action="append", default=[], metavar="NAME=DIR",
                   help="an ONNX Runtime release: the folder holding its libonnxruntime.so.1\n"
                        "(default: the one the builds find through their run path)")
    p.add_argument("--bare-no-spin", action="store_true",
                   help="turn off the thread pool's spinning in the bare runtime (an experiment)")
    p.add_argument("--work", default=None,
                   help="where the scaled frames go (default BUILD/bench/work)")
    p.add_argument("--no-allocations", action="store_true", help="skip the allocation count")
    return p.parse_args()


def make_frame(photo, width, height, work):
    path = os.path.join(work, f"frame_{width}x{height}.bgr")
    if not os.path.exists(path):
        vf = f"scale={width}:{height}:force_original_aspect_ratio=increase,crop={width}:{height}"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", photo, "-vf", vf,
                        "-f", "rawvideo", "-pix_fmt", "bgr24", path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) == width * height * 3, path
    return path, data


def cpu_ms(pid):
    """CPU time so far of every thread of the process, in ms."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:  # a thread that just ended
            pass
    return total / 1e6


def figures(text):
    return {k: float(v) for k, v in (item.split("=") for item in text.split() if "=" in item)}


def reap(proc):
    """Waits for the child; returns its peak resident memory in MiB."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"e2e: {proc.args[0]} exited with {proc.returncode}")
    return usage.ru_maxrss / 1024.0


class LineAnswerer:
    """glintbox or the pipe reader: frames in, one line per frame out."""

    def __init__(self, cmd, frame, env=None):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.frame = memoryview(frame)

    def burst(self, count):
        fd = self.proc.stdin.fileno()

        def write_all():
            for _ in range(count):
                done = 0
                while done < len(self.frame):
                    done += os.write(fd, self.frame[done:])

        writer = threading.Thread(target=write_all)
        cpu = cpu_ms(self.proc.pid)
        start = time.perf_counter()
        writer.start()
        for _ in range(count):
            if not self.proc.stdout.readline():
                sys.exit(f"e2e: {self.proc.args[0]} stopped answering")
        elapsed = time.perf_counter() - start
        writer.join()
        return elapsed * 1000 / count, {"cpu": (cpu_ms(self.proc.pid) - cpu) / count}

    def finish(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        return reap(self.proc)


class BareRuntime:
    def __init__(self, cmd, env=None):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.ready = figures(self.proc.stdout.readline().decode())

    def burst(self, count):
        cpu = cpu_ms(self.proc.pid)
        self.proc.stdin.write(f"{count}\n".encode())
        self.proc.stdin.flush()
        f = figures(self.proc.stdout.readline().decode())
        f["cpu"] = (cpu_ms(self.proc.pid) - cpu) / count
        return f["burst_ms"] / count, f

    def finish(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        return reap(self.proc)


def timed_exit(cmd, env=None):
    """Process start to exit with empty standard input, in ms."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env)
    reap(proc)
    return (time.perf_counter() - start) * 1000


def allocations_per_frame(cmd, frame, preload, work):
    """{library: allocations per frame} over frames 6 to 25."""
    counts = []
    for frames in (5, 25):
        out = os.path.join(work, f"allocs_{frames}.txt")
        env = dict(os.environ, LD_PRELOAD=preload, GLINTBOX_ALLOC_COUNT_FILE=out)
        subprocess.run(cmd, input=frame * frames, stdout=subprocess.DEVNULL, env=env, check=True)
        with open(out) as f:
            pairs = (line.split(" ", 1) for line in f.read().splitlines())
            counts.append({os.path.basename(lib): int(n) for n, lib in pairs})
    return {lib: (counts[1].get(lib, 0) - counts[0].get(lib, 0)) / 20 for lib in counts[1]}


def runtime_env(directory):
    """The environment that makes a program load the release in directory."""
    return dict(os.environ, LD_LIBRARY_PATH=directory) if directory else None


class Results:
    """Values per (frame size, key) over the rounds."""

    def __init__(self):
        self.values = {}

    def add(self, size, key, value):
        self.values.setdefault((size, key), []).append(value)

    def median(self, size, key):
        return statistics.median(self.values[(size, key)])

    def ratio(self, size, num, den):
        """Median of the per-round ratios."""
        return statistics.median(n / d for n, d in zip(self.values[(size, num)],
                                                       self.values[(size, den)]))


def bursts(args, setup, size, res):
    """Every participant kept running; rounds of bursts in rotating order."""
    w, h = size
    path, data = make_frame(args.photo, w, h, setup["work"])
    spin = ["no-spin"] if args.bare_no_spin else []
    kids = []
    for rt, directory in setup["runtimes"]:
        env = runtime_env(directory)
        kids.append((f"a {rt}", BareRuntime([setup["bare"], "serve", args.model, str(w), str(h),
                                             path] + spin, env)))
        kids += [(f"b {name} {rt}", LineAnswerer(glintbox_cmd(args, exe, w, h), data, env))
                 for name, exe in setup["bins"]]
    kids += [("pipe", LineAnswerer([setup["reader"], str(w), str(h)], data)),
             ("pipe enlarged", LineAnswerer([setup["reader"], str(w), str(h), "--enlarge"], data))]
    for _, kid in kids:  # warm-up, not counted
        kid.burst(args.burst)
    for r in range(args.rounds):
        k = r % len(kids)
        for key, kid in kids[k:] + kids[:k]:
            per_frame, extra = kid.burst(args.burst)
            res.add(size, key, per_frame)
            res.add(size, f"cpu {key}", extra["cpu"])
            if "check_us" in extra:
                res.add(size, "check", extra["check_us"])
    for key, kid in kids:
        res.add(size, f"rss {key}", kid.finish())
    print(f"{w}x{h}: {args.rounds} rounds of bursts done", file=sys.stderr, flush=True)


def startups(args, setup, size, res):
    """Process start to exit with empty input, alternating between programs."""
    w, h = size
    spin = ["no-spin"] if args.bare_no_spin else []
    starters = []
    for rt, directory in setup["runtimes"]:
        env = runtime_env(directory)
        starters.append((f"start bare {rt}", [setup["bare"], "startup", args.model] + spin, env))
        starters += [(f"start {name} {rt}", glintbox_cmd(args, exe, w, h), env)
                     for name, exe in setup["bins"]]
    for r in range(args.startups):
        k = r % len(starters)
        for key, cmd, env in starters[k:] + starters[:k]:
            res.add(size, key, timed_exit(cmd, env))
    print(f"{w}x{h}: start-ups done", file=sys.stderr, flush=True)


def glintbox_cmd(args, exe, w, h):
    return [exe, "--model", args.model, "--width", str(w), "--height", str(h)]


def print_table(title, sizes, columns):
    """One row per frame size; columns are (heading, width, function of the size)."""
    print(title)
    print(f"{'frame':<9}" + "".join(f" {head:>{width}}" for head, width, _ in columns))
    for size in sizes:
        print(f"{size[0]}x{size[1]:<5}" + "".join(f" {cell(size):>{width}}"
                                                  for _, width, cell in columns))
    print()


def report(args, setup, sizes, res, allocs):
    runtimes, bins = setup["runtimes"], setup["bins"]

    def fmt(key, style="7.3f"):
        return lambda size: format(res.median(size, key), style)
    per_frame = []
    cpu = []
    start = []
    for rt, _ in runtimes:
        per_frame.append((f"a {rt}", 10, fmt(f"a {rt}")))
        cpu.append((f"a {rt}", 10, fmt(f"cpu a {rt}")))
        start.append((f"bare {rt}", 11, fmt(f"start bare {rt}", ".1f")))
        start.append(("RSS", 6, fmt(f"rss a {rt}", ".1f")))
        for name, _ in bins:
            b = f"b {name} {rt}"
            per_frame += [(b, 16, fmt(b)),
                          ("b/a", 6, lambda size, b=b, rt=rt:
                           f"{res.ratio(size, b, f'a {rt}'):.3f}")]
            cpu += [(b, 16, fmt(f"cpu {b}")),
                    ("b-a", 6, lambda size, b=b, rt=rt:
                     f"{res.median(size, f'cpu {b}') - res.median(size, f'cpu a {rt}'):.3f}")]
            start += [(f"start {name} {rt}", 16, fmt(f"start {name} {rt}", ".1f")),
                      ("ratio", 6, lambda size, name=name, rt=rt:
                       f"{res.ratio(size, f'start {name} {rt}', f'start bare {rt}'):.3f}"),
                      ("RSS", 6, fmt(f"rss {b}", ".1f"))]
    pipes = [("pipe", 6, fmt("pipe", "6.3f")), ("pipe big", 8, fmt("pipe enlarged", "8.3f"))]
    print(f"model {os.path.basename(args.model)}; {args.rounds} rounds x {args.burst}-frame "
          f"bursts per size; medians")
    print_table("ms per frame", sizes, per_frame + pipes)
    print_table("CPU time per frame, all threads of the process (ms)", sizes,
                cpu + [("pipe", 6, fmt("cpu pipe", "6.3f")),
                       ("pipe big", 8, fmt("cpu pipe enlarged", "8.3f"))])
    print("the nine outputs' type and size check, per frame (us): " +
          ", ".join(f"{w}x{h} {res.median((w, h), 'check'):.1f}" for w, h in sizes))
    print()
    print_table(f"start-up: process start to exit with empty input ({args.startups} each, "
                "alternating), ms; peak RSS, MiB", sizes, start)
    if len(runtimes) > 1:
        first = runtimes[0][0]
        ratios = []
        for rt, _ in runtimes[1:]:
            keys = [(f"a {rt}", f"a {first}"), (f"start bare {rt}", f"start bare {first}")]
            keys += [(f"b {name} {rt}", f"b {name} {first}") for name, _ in bins]
            ratios += [(f"{num.split()[0]} {rt}/{first}", 24,
                        lambda size, num=num, den=den: f"{res.ratio(size, num, den):.3f}")
                       for num, den in keys]
        print_table("releases against the first, per frame and at start-up (medians of the "
                    "per-round ratios)", sizes, ratios)
    if allocs:
        print("allocations per frame (crowd photo at 640x480, frames 6-25), by calling library")
        for name, _ in bins:
            print(f"  {name}: " + ", ".join(f"{lib} {n:g}"
                                            for lib, n in sorted(allocs[name].items())
                                            if lib != "?"))


def main():
    args = parse_args()
    setup = {
        "bins": [b.split("=", 1) for b in args.bin] or
                [["glintbox", os.path.join(args.build, "src", "glintbox")]],
        "runtimes": [r.split("=", 1) for r in args.runtime] or [["", None]],
        "bare": os.path.join(args.build, "bench", "glintbox_bare_runtime"),
        "reader": os.path.join(args.build, "bench", "glintbox_pipe_reader"),
        "work": args.work or os.path.join(args.build, "bench", "work"),
    }
    os.makedirs(setup["work"], exist_ok=True)
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    res = Results()
    for size in sizes:
        bursts(args, setup, size, res)
        startups(args, setup, size, res)

    allocs = None
    if not args.no_allocations:
        preload = os.path.join(args.build, "bench", "libglintbox_alloc_count.so")
        crowd_dir = os.path.join(setup["work"], "crowd")
        os.makedirs(crowd_dir, exist_ok=True)
        _, crowd = make_frame(args.crowd_photo, 640, 480, crowd_dir)
        allocs = {name: allocations_per_frame(glintbox_cmd(args, exe, 640, 480), crowd, preload,
                                              setup["work"])
                  for name, exe in setup["bins"]}
    report(args, setup, sizes, res, allocs)


if __name__ == "__main__":
    main()

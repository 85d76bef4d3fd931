#!/usr/bin/python3
"""The clients' speed: frames answered per second through the C++ client
(glintbox::Client) and the Node package, against glintbox fed the same
frames from a file.

Run by hand (not part of the test suite), after building into build/:

    /usr/bin/python3 bench/clients.py [--rounds 10] [--frames 120]

One real photo (images/group_1920x1280.jpg) is scaled and cropped to 640x480
with ffmpeg; every participant answers the same frame --frames times, once per
round, in an order that rotates every round:

  file   glintbox with a regular file of the frames as standard input, its
         lines read by this script;
  cpp    build/clients/cpp/glintbox_client_check (a writing thread and a
         reading thread over glintbox::Client, the frame from memory);
  node   the package's detect() over an array of the frame (clients/node,
         imported as 'glintbox' from a folder of its own), under `node`.

Each one's rate is (frames - 1) / the time from its first result to its last,
so that start-up (the model, Node itself) stays out. The table gives the median
rate of each and the median of the per-round ratios client / file.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.environ.get("GLINTBOX_SHARED_DIR", os.path.join(ROOT, "..", "shared"))
WIDTH, HEIGHT = 640, 480
NODE_STREAM = """
import { readFileSync } from 'node:fs';
import { detect } from 'glintbox';
const [program, model, frameFile, count] = process.argv.slice(2);
const frame = readFileSync(frameFile);
const frames = Array(Number(count)).fill(frame);
let first = 0, last = 0, answered = 0;
for await (const result of detect(frames, { width: %d, height: %d, model, program })) {
  last = performance.now();
  if (answered++ === 0) first = last;
}
console.log(JSON.stringify({ answered, first_to_last: (last - first) / 1000 }));
""" % (WIDTH, HEIGHT)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--model", default=os.path.join(SHARED, "models",
                                                   "face_detection_yunet_2026may.onnx"))
    p.add_argument("--photo", default=os.path.join(SHARED, "images", "group_1920x1280.jpg"))
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--frames", type=int, default=120, help="frames per participant and round")
    return p.parse_args()


def make_frame(photo, work):
    path = os.path.join(work, "frame.bgr")
    vf = f"scale={WIDTH}:{HEIGHT}:force_original_aspect_ratio=increase,crop={WIDTH}:{HEIGHT}"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", photo, "-vf", vf, "-frames:v", "1",
                    "-f", "rawvideo", "-pix_fmt", "bgr24", path], check=True)
    return path


def run_file(args, frames_file):
    with open(frames_file, "rb") as source:
        proc = subprocess.Popen([os.path.join(args.build, "src", "glintbox"), "--model", args.model,
                                 "--width", str(WIDTH), "--height", str(HEIGHT)],
                                stdin=source, stdout=subprocess.PIPE)
        stamps = [time.perf_counter() for _ in iter(proc.stdout.readline, b"")]
    if proc.wait() != 0 or len(stamps) != args.frames:
        raise SystemExit(f"glintbox from a file: status {proc.returncode}, {len(stamps)} lines")
    return stamps[-1] - stamps[0]


def run_json(command, args, cwd=None):
    run = subprocess.run(command, capture_output=True, text=True, cwd=cwd, check=True)
    report = json.loads(run.stdout)
    if report["answered"] != args.frames:
        raise SystemExit(f"{command[0]}: {report['answered']} of {args.frames} frames answered")
    return report["first_to_last"]


def main():
    args = parse_args()
    glintbox = os.path.join(args.build, "src", "glintbox")
    with tempfile.TemporaryDirectory() as work:
        frame = make_frame(args.photo, work)
        frames_file = os.path.join(work, "frames.bgr")
        with open(frame, "rb") as f, open(frames_file, "wb") as out:
            data = f.read()
            for _ in range(args.frames):
                out.write(data)
        app = os.path.join(work, "app")
        os.makedirs(os.path.join(app, "node_modules"))
        os.symlink(os.path.join(ROOT, "clients", "node"),
                   os.path.join(app, "node_modules", "glintbox"))
        with open(os.path.join(app, "package.json"), "w") as f:
            json.dump({"name": "bench", "private": True, "type": "module"}, f)
        with open(os.path.join(app, "stream.mjs"), "w") as f:
            f.write(NODE_STREAM)

        participants = {
            "file": lambda: run_file(args, frames_file),
            "cpp": lambda: run_json([os.path.join(args.build, "clients", "cpp",
                                                  "glintbox_client_check"), "stream", glintbox,
                                     args.model, str(WIDTH), str(HEIGHT), frame,
                                     str(args.frames)], args),
            "node": lambda: run_json(["node", "stream.mjs", glintbox, args.model, frame,
                                      str(args.frames)], args, cwd=app),
        }
        names = list(participants)
        rates = {name: [] for name in names}
        print(f"{WIDTH}x{HEIGHT}, {args.frames} frames per run, {args.rounds} rounds; "
              f"load average {os.getloadavg()[0]:.2f}", flush=True)
        for k in range(args.rounds):
            order = names[k % len(names):] + names[:k % len(names)]
            for name in order:
                rates[name].append((args.frames - 1) / participants[name]())
            print(f"round {k + 1}: " + ", ".join(f"{n} {rates[n][-1]:.1f}" for n in names),
                  file=sys.stderr, flush=True)

    print("| | frames/s (median) | ratio to file (median of rounds) |")
    print("|---|---|---|")
    for name in names:
        ratio = statistics.median(c / f for c, f in zip(rates[name], rates["file"]))
        print(f"| {name} | {statistics.median(rates[name]):.1f} | {ratio:.3f} |")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()

"""What the client tests share (test_examples.py, test_cpp_client.py,
test_node_client.py, test_node_package.py, test_packages.py): glintbox's own
lines for the same media as the reference, the comparisons of a client's
results with them, the known face of the shared photo, and the packages as a
parent gets them (the C++ example built against an installed prefix, a Node
program's folder with the npm package).
"""
import json
import os
import shutil
import subprocess

import harness
import media

MODEL = harness.real_model()
HANG_GUARD = 300  # seconds; only so a stalled pipe fails instead of hanging
VIDEO = harness.shared_path("video", "face_480x272.gif")  # 480x272, 35 frames
# A box found in a phone clip's upright frame overlaps the one in the shared
# video's same frame at least this much (0.92 and more seen; H.264 changes
# the pixels a little). Frames at the stored size would find nothing.
MIN_UPRIGHT_IOU = 0.7
# The player's face in media.PHOTO: its centre read off the photo by eye, as
# fractions (about pixel 241, 110).
PHOTO_FACE_CENTRE = (0.44, 0.32)

MEDIA = [
    ("photo", harness.shared_path("images", media.PHOTO)),
    ("crowd", harness.shared_path("images", "group_1920x1280.jpg")),
    ("video", VIDEO),
]

# (name, glintbox arguments after the program, frame size, expected status, stderr line pattern)
FAILURES = [
    ("missing model", ["--model", "/nonexistent/yunet.onnx"], (64, 48), 2,
     r"glintbox: loading the model failed: .*yunet\.onnx.*"),
    ("bad score", ["--model", MODEL, "--score", "1.5"], (64, 48), 1,
     r"glintbox: expected a number between 0 and 1 for: --score"),
    ("frame over a fixed input", ["--model", harness.real_model("yunet_s_640_640.onnx")],
     (700, 480), 1,
     r"glintbox: the frame is larger than the model's fixed input"),
]


def glintbox_direct(data, width, height):
    """glintbox's own lines for the frames, parsed: the reference."""
    result = harness.run(harness.model_args(MODEL, width, height), data)
    return harness.answered(result, len(data) // (width * height * 3))


def reference(path):
    """(width, height, frames, glintbox's own lines) for media that show faces."""
    width, height, data = media.decode_frames(path)
    want = glintbox_direct(data, width, height)
    if not any(r["faces"] for r in want):
        raise AssertionError(f"{path} should show faces")
    return width, height, data, want


def upright_reference():
    """glintbox's own lines for the shared video's upright 480x272 frames."""
    return reference(VIDEO)[3]


class ResultsMatch:
    """Checks for a unittest.TestCase: a client's results against the reference."""

    def assert_same_results(self, got, want):
        self.assertEqual([r["frame"] for r in got], list(range(len(want))))
        for g, w in zip(got, want):
            self.assertEqual(len(g["faces"]), len(w["faces"]), "frame {}".format(w["frame"]))
            for gf, wf in zip(g["faces"], w["faces"]):
                for key in ("x", "y", "w", "h", "score"):
                    self.assertAlmostEqual(gf[key], wf[key], places=4)

    def assert_upright(self, got, want):
        """Results for a phone clip: every face of the upright video found in place."""
        self.assertEqual([r["frame"] for r in got], list(range(len(want))))
        for g, w in zip(got, want):
            if w["faces"]:
                self.assertTrue(g["faces"], "frame {}: no face found".format(w["frame"]))
                overlap = harness.iou(harness.face_box(g["faces"][0]),
                                      harness.face_box(w["faces"][0]))
                self.assertGreater(overlap, MIN_UPRIGHT_IOU, "frame {}".format(w["frame"]))


def node_consumer(folder, package):
    """A folder of a Node program's own (type module) whose node_modules/glintbox
    is the package: installed offline from package (a .tgz) with npm, or, with
    package "", the module of the source tree (clients/node, which carries no
    glintbox of its own)."""
    os.makedirs(folder)
    with open(os.path.join(folder, "package.json"), "w") as f:
        json.dump({"name": "consumer", "private": True, "type": "module"}, f)
    if package:
        run = subprocess.run(["npm", "install", "--offline", "--no-audit", "--no-fund", package],
                             cwd=folder, capture_output=True, text=True,
                             timeout=harness.RUN_TIMEOUT_SECONDS)
        if run.returncode != 0:
            raise AssertionError(f"npm install {package} failed: {run.stdout}{run.stderr}")
    else:
        os.makedirs(os.path.join(folder, "node_modules"))
        os.symlink(harness.repo_path("clients", "node"),
                   os.path.join(folder, "node_modules", "glintbox"))
    return folder


def faces_around(faces, centre):
    """The faces whose box holds the point centre (fractions)."""
    cx, cy = centre
    return [f for f in faces
            if f["x"] <= cx <= f["x"] + f["w"] and f["y"] <= cy <= f["y"] + f["h"]]


def build_cpp_example(prefix, folder):
    """examples/cpp_client, copied to folder (outside the repository) and
    built as a parent would against the glintbox CMake package under prefix;
    returns the program's path."""
    source = os.path.join(folder, "src")
    shutil.copytree(harness.repo_path("examples", "cpp_client"), source)
    build = os.path.join(folder, "build")
    # A sanitizer build installs an instrumented library: its parent needs the same.
    flags = []
    if harness.sanitized():
        flags = ["-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined",
                 "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"]
    for command in (["cmake", "-S", source, "-B", build, "-G", "Ninja",
                     "-DCMAKE_PREFIX_PATH=" + prefix, *flags],
                    ["cmake", "--build", build]):
        run = subprocess.run(command, capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed:\n{run.stdout}{run.stderr}")
    return os.path.join(build, "glintbox_cpp_client")


def parse_cpp_output(text):
    """The C++ example's printout back into result dicts."""
    results = []
    for line in text.splitlines():
        if line.startswith("frame "):
            head, count = line[len("frame "):].split(": ")
            results.append({"frame": int(head), "faces": [], "count": int(count.split()[0])})
            continue
        fields = line.split("  pixels: ")[0].split()
        results[-1]["faces"].append({k: float(v) for k, v in (f.split("=") for f in fields)})
    for r in results:
        if r.pop("count") != len(r["faces"]):
            raise AssertionError(f"face count does not match the faces printed: {text}")
    return results

#!/usr/bin/env bash
# Checks that the shared folder holds the real model, photo and video the demo
# and the tests use. If not, says in one line where it was looked for and how
# to point elsewhere, and exits 1.
# usage: check-shared.sh [DIR]   (default: GLINTBOX_SHARED_DIR, else ../shared beside the repository)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-${GLINTBOX_SHARED_DIR:-$repo/../shared}}
for file in models/face_detection_yunet_2026may.onnx images/messi5.jpg video/face_480x272.gif; do
  if [ ! -f "$dir/$file" ]; then
    echo "the shared folder was looked for at $(realpath -m "$dir") and has no $file;" \
         "point to it with GLINTBOX_SHARED_DIR=/path/to/shared (by hand: cmake -DGLINTBOX_SHARED_DIR=/path/to/shared)" >&2
    exit 1
  fi
done

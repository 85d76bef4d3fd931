#!/usr/bin/env bash
# Builds glintbox and runs it on a real photo with the default real model:
# prints the JSON line and writes out/faces.png with the boxes drawn.
# Arguments go to examples/photo_demo.py (an image path, --model, --out).
set -euo pipefail
# A relative GLINTBOX_SHARED_DIR means from where the script was started.
if [ -n "${GLINTBOX_SHARED_DIR:-}" ]; then
  GLINTBOX_SHARED_DIR=$(realpath -m "$GLINTBOX_SHARED_DIR")
  export GLINTBOX_SHARED_DIR
fi
cd "$(dirname "$0")/.."
# Before building, so a missing shared folder is said at once.
[ $# -gt 0 ] || bash scripts/check-shared.sh
bash scripts/install-deps.sh
bash scripts/build.sh
/usr/bin/python3 examples/photo_demo.py "$@"

#!/usr/bin/env bash
# Installs what the demo needs and is missing (saying so in one line), builds
# glintbox and runs it on a real photo with the default real model: prints the
# JSON line and writes out/faces.png with the boxes drawn.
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
bash scripts/install-deps.sh --demo
# A new build/ leaves out the tests and benchmarks, whose packages the demo
# does not install (scripts/test.sh turns them on); one built before keeps them.
fresh=()
[ -f build/CMakeCache.txt ] || fresh=(-DGLINTBOX_BUILD_TESTS=OFF -DGLINTBOX_BUILD_BENCHMARKS=OFF)
bash scripts/build.sh "${fresh[@]}"
/usr/bin/python3 examples/photo_demo.py "$@"

#!/usr/bin/env bash
# Configures and builds glintbox (and its tests) into build/. Extra arguments
# go to CMake, e.g. -DGLINTBOX_SHARED_DIR=/elsewhere/shared. GLINTBOX_SHARED_DIR
# in the environment is passed on too, also to a build folder configured before.
set -euo pipefail
shared=()
[ -z "${GLINTBOX_SHARED_DIR:-}" ] || shared=("-DGLINTBOX_SHARED_DIR=$(realpath -m "$GLINTBOX_SHARED_DIR")")
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja "${shared[@]}" "$@" >/dev/null
cmake --build build

#!/usr/bin/env bash
# Configures and builds glintbox (and its tests) into build/, warnings as
# errors. Installs nothing: on a fresh machine run scripts/install-deps.sh
# first (the demo and test scripts do). Extra arguments go to CMake, e.g.
# -DGLINTBOX_SHARED_DIR=/elsewhere/shared. GLINTBOX_SHARED_DIR in the
# environment is passed on too, also to a build folder configured before.
set -euo pipefail
shared=()
[ -z "${GLINTBOX_SHARED_DIR:-}" ] || shared=("-DGLINTBOX_SHARED_DIR=$(realpath -m "$GLINTBOX_SHARED_DIR")")
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DGLINTBOX_WERROR=ON "${shared[@]}" "$@" >/dev/null
cmake --build build

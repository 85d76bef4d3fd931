#!/usr/bin/env bash
# Runs the aarch64 build's tests under qemu-user (scripts/cross-arm64.sh --qemu
# builds them and the emulator, ARM64_BUILD/qemu-run):
#   - its unit tests (ctest in ARM64_BUILD runs them through the emulator);
#   - the command-line table and the frame-stream cases of tests/process, with
#     GLINTBOX_BIN a wrapper that runs the aarch64 program under qemu;
#   - tests/arm64/test_arm64.py: real detection against the x86-64 program,
#     the installed tree, the packing loop's machine code.
# Emulation is slow (about 1.5 s to create the session, 1 s per 548x342
# frame), so only these few cases with small frames run here.
# usage: run_emulated.sh ARM64_BUILD X86_64_BUILD
# Environment: GLINTBOX_SHARED_DIR (default: ../shared beside the repository).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
arm64=$(cd "${1:?usage: run_emulated.sh ARM64_BUILD X86_64_BUILD}" && pwd)
x86_64=$(cd "${2:?usage: run_emulated.sh ARM64_BUILD X86_64_BUILD}" && pwd)
if [ ! -x "$arm64/qemu-run" ]; then
  echo "run_emulated: no $arm64/qemu-run (scripts/cross-arm64.sh --qemu makes it)" >&2
  exit 1
fi

work=$arm64/emulated
mkdir -p "$work"
cat >"$work/glintbox" <<EOF
#!/bin/sh
exec '$arm64/qemu-run' '$arm64/src/glintbox' "\$@"
EOF
chmod +x "$work/glintbox"

export GLINTBOX_BIN=$work/glintbox
export GLINTBOX_SHARED_DIR=${GLINTBOX_SHARED_DIR:-$repo/../shared}
export GLINTBOX_TEST_WORK=$work
export GLINTBOX_ARM64_BUILD_DIR=$arm64
export GLINTBOX_X86_64_BUILD_DIR=$x86_64
export PYTHONPATH=$repo/tests/process

step() { # name, command...
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "run_emulated: $name took $((SECONDS - start)) s"
}
step "unit tests" ctest --test-dir "$arm64" -L unit -j2 --output-on-failure
cd "$repo/tests/process"
step "command line and frame stream" /usr/bin/python3 -m unittest -v test_command_line \
  test_frame_stream.FrameStreamTest.test_byte_counts \
  test_frame_stream.FrameStreamTest.test_frame_written_in_pieces
cd "$here"
step "detection, install, packing" /usr/bin/python3 -m unittest -v test_arm64

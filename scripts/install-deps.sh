#!/usr/bin/env bash
# Installs, from Debian's packages, whatever a fresh machine lacks to build
# and test glintbox; the one place packages are installed (the demo, the tests
# and CI call it). Says in one line what it is about to install, and says and
# does nothing when everything is there already.
#   install-deps.sh [--demo] [--windows] [--arm64] [--lint] [--dry-run]
#     (no set)   the native build and all its tests
#     --demo     only what scripts/demo.sh needs instead: the build (compiler,
#                CMake, Ninja, npm to fetch ONNX Runtime) and Pillow for
#                examples/photo_demo.py
#     --windows  also the mingw-w64 cross compiler and wine (the Windows build)
#     --arm64    also the aarch64 cross compiler, qemu and GoogleTest's sources
#     --lint     also clang-format, shellcheck, pyflakes, flake8 and mypy (scripts/lint.sh)
#     --dry-run  only say what would be installed
set -euo pipefail

demo=0 dry_run=0 extra=()
purposes=()
for option in "$@"; do
  case "$option" in
    --demo) demo=1 ;;
    --windows) extra+=(g++-mingw-w64-x86-64-posix wine wine64); purposes+=("the Windows build") ;;
    --arm64) extra+=(g++-aarch64-linux-gnu qemu-user googletest); purposes+=("the ARM build") ;;
    --lint) extra+=(clang-format shellcheck pyflakes3 flake8 mypy); purposes+=("the lint checks") ;;
    --dry-run) dry_run=1 ;;
    *) echo "install-deps: unknown option $option" >&2; exit 1 ;;
  esac
done

if [ $demo = 1 ]; then
  # The build needs no Python (the tests' models are not made without the
  # tests); photo_demo.py imports only the package in the tree and Pillow.
  packages=(cmake ninja-build g++ python3 python3-pil)
  who=demo
  purposes=("the demo" "${purposes[@]}")
else
  packages=(cmake ninja-build g++ clang lintian libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
            ffmpeg python3 python3-onnx python3-numpy python3-pil parallel openssh-client valgrind strace file
            groff-base  # the man pages checked by groff
            node-typescript
            python3-build python3-setuptools python3-wheel python3-venv python3-opencv)  # the Python wheel, its tests
  who=install-deps
  purposes=("the build and tests" "${purposes[@]}")
fi
packages+=("${extra[@]}")

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# Any npm and node will do (they need not be Debian's): the build fetches
# ONNX Runtime with npm; the Node.js client and its test run under node.
command -v npm >/dev/null || missing+=(npm)
[ $demo = 1 ] || command -v node >/dev/null || missing+=(nodejs)
[ ${#missing[@]} -gt 0 ] || exit 0

# "the demo needs", "the build and tests, the Windows build and the lint checks need".
what=${purposes[0]} need=need
[ ${#purposes[@]} -gt 1 ] || [ $demo = 0 ] || need=needs
for ((i = 1; i < ${#purposes[@]}; i++)); do
  if [ $i = $((${#purposes[@]} - 1)) ]; then what+=" and ${purposes[i]}"; else what+=", ${purposes[i]}"; fi
done
if [ $dry_run = 1 ]; then
  echo "$who: would install ${missing[*]} (Debian packages $what $need)"
  exit 0
fi
echo "$who: installing ${missing[*]} (Debian packages $what $need)"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

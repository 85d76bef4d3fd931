#!/usr/bin/env bash
# Installs, from Debian's packages, whatever a fresh machine lacks to build
# and test glintbox; the one place packages are installed (the demo, the tests
# and CI call it). Does nothing when everything is there already.
#   install-deps.sh [--windows] [--arm64] [--lint]
#     --windows  also the mingw-w64 cross compiler and wine (the Windows build)
#     --arm64    also the aarch64 cross compiler, qemu and GoogleTest's sources
#     --lint     also clang-format, shellcheck, pyflakes, flake8 and mypy (scripts/lint.sh)
set -euo pipefail

packages=(cmake ninja-build g++ clang lintian libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          ffmpeg python3 python3-onnx python3-numpy python3-pil parallel openssh-client valgrind strace file
          node-typescript
          python3-build python3-setuptools python3-wheel python3-venv python3-opencv)  # the Python wheel, its tests
for option in "$@"; do
  case "$option" in
    --windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64) ;;
    --arm64) packages+=(g++-aarch64-linux-gnu qemu-user googletest) ;;
    --lint) packages+=(clang-format shellcheck pyflakes3 flake8 mypy) ;;
    *) echo "install-deps: unknown option $option" >&2; exit 1 ;;
  esac
done
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
command -v npm >/dev/null || missing+=(npm)
command -v node >/dev/null || missing+=(nodejs)  # the Node.js client and its test

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

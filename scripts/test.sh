#!/usr/bin/env bash
# Installs what is missing, builds glintbox and runs its tests, in stages
# (`test.sh --list` shows them; each ctest stage is the ctest label of the
# same name, which every test of build/ has exactly one of):
#   test.sh [CMake arguments...]
#     the quick run: the native build and its tests (build, unit, process,
#     packages without the npm package, daemons)
#   test.sh --all [CMake arguments...]
#     every stage, also windows (cross-compiled with mingw-w64, its tests under
#     wine) and arm (cross-compiled with g++-aarch64-linux-gnu, its tests under
#     qemu-user) and the npm package they go into; installs those large
#     packages on first use. CI runs this.
#   test.sh --only STAGE [--only STAGE...] [CMake arguments...]
#     those stages alone, after building what they need (the native build
#     always; packages: the Windows and ARM builds for the npm package)
#   test.sh --list
#     one line per stage; checks that every test of build/ is in one stage
# GLINTBOX_WINDOWS=0|1 and GLINTBOX_ARM64=0|1 take windows or arm out of the
# run (and with it the npm package) or add it to the quick run. Every stage
# runs even when one before it failed; the last line sums up everything that
# ran, and the status is 1 when anything failed.
set -euo pipefail
# A relative GLINTBOX_SHARED_DIR means from where the script was started.
if [ -n "${GLINTBOX_SHARED_DIR:-}" ]; then
  GLINTBOX_SHARED_DIR=$(realpath -m "$GLINTBOX_SHARED_DIR")
  export GLINTBOX_SHARED_DIR
fi
cd "$(dirname "$0")/.."

stages=(build unit process packages windows arm daemons)
# The stages whose tests are ctest's in build/, by their label.
ctest_stages=(unit process packages windows daemons)
declare -A about=(
  [build]="the native build into build/ with its tests (scripts/build.sh), warnings as errors"
  [unit]="GoogleTest (tests/unit) and the Python package's parts (clients/python/tests)"
  [process]="glintbox through pipes (tests/process): models, frames, failures, clients, scan; valgrind"
  [packages]=".tar.gz and .deb, the installed tree, the wheel; the npm package (with the Windows and ARM builds)"
  [windows]="mingw-w64 cross build (scripts/cross-windows.sh); glintbox.exe and the C++ client under wine"
  [arm]="aarch64 cross build (scripts/cross-arm64.sh --qemu); its tests under qemu (tests/arm64/run_emulated.sh)"
  [daemons]="the scan's ssh and Slurm recipes on servers of their own (scripts/fetch-daemons.sh)"
)

usage() {
  echo "usage: test.sh [--all | --only STAGE... | --list] [CMake arguments...]; stages: ${stages[*]}" >&2
  exit 1
}

# Writes build/test-stages.txt, "STAGE TEST" for every test of build/ by its
# label, and says in one line each test that has no stage's label or more
# than one; the status is 1 then.
check_stages() {
  ctest --test-dir build --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
stages = sys.argv[1:]
tests = json.load(sys.stdin)["tests"]
bad = 0
with open("build/test-stages.txt", "w") as out:
    for test in tests:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
        mine = [label for label in labels if label in stages]
        if len(mine) == 1:
            out.write("{} {}\n".format(mine[0], test["name"]))
        else:
            bad += 1
            where = "{} stages ({})".format(len(mine), ", ".join(mine)) if mine else "no stage"
            print("test.sh: {} is in {}: give it exactly one of the labels {} in its "
                  "CMakeLists.txt".format(test["name"], where, ", ".join(stages)), file=sys.stderr)
if not tests:
    print("test.sh: build/ has no tests: GoogleTest was not found when it was configured "
          "(Debian: libgtest-dev)", file=sys.stderr)
sys.exit(1 if bad or not tests else 0)
' "${ctest_stages[@]}"
}

list_stages() {
  local stage counted=0
  # Not before the tests are configured (the demo leaves them out).
  [ ! -f build/tests/CTestTestfile.cmake ] || { check_stages && counted=1; } || counted=2
  for stage in "${stages[@]}"; do
    local count=""
    if [ $counted != 0 ] && [[ " ${ctest_stages[*]} " == *" $stage "* ]]; then
      count=$(grep -c "^$stage " build/test-stages.txt || true)
      if [ "$count" = 0 ]; then count=" (none in build/ as configured)"; else count=" ($count tests in build/)"; fi
    fi
    printf '%-9s %s%s\n' "$stage" "${about[$stage]}" "$count"
  done
  case $counted in
    0) echo "test.sh: build/ has no tests configured yet: their stages are checked once it has" ;;
    1) echo "test.sh: each of build/'s $(wc -l <build/test-stages.txt) tests is in exactly one stage" ;;
    *) return 1 ;;
  esac
}

mode=quick
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --all) mode=all; shift ;;
    --only)
      if [ $# -lt 2 ] || [[ " ${stages[*]} " != *" $2 "* ]]; then usage; fi
      mode=only only+=("$2")
      shift 2
      ;;
    --list) list_stages; exit ;;
    --*) usage ;;
    *) break ;;  # CMake arguments
  esac
done

selected=()
case $mode in
  quick) selected=(build unit process packages daemons)
         [ "${GLINTBOX_WINDOWS:-0}" = 0 ] || selected+=(windows)
         [ "${GLINTBOX_ARM64:-0}" = 0 ] || selected+=(arm) ;;
  all) selected=(build unit process packages daemons)
       [ "${GLINTBOX_WINDOWS:-1}" = 0 ] || selected+=(windows)
       [ "${GLINTBOX_ARM64:-1}" = 0 ] || selected+=(arm) ;;
  only) selected=(build "${only[@]}") ;;
esac
selects() { [[ " ${selected[*]} " == *" $1 "* ]]; }
# Outside the quick run the packages stage packs the npm package, which
# carries the Windows and ARM programs.
windows_build=0 arm_build=0
if selects windows || { [ $mode != quick ] && selects packages && [ "${GLINTBOX_WINDOWS:-1}" != 0 ]; }; then
  windows_build=1
fi
if selects arm || { [ $mode != quick ] && selects packages && [ "${GLINTBOX_ARM64:-1}" != 0 ]; }; then
  arm_build=1
fi

started=$SECONDS
summary=()
failed=0
# Runs one part, noting "<name> passed" or "<name> FAILED" for the summary.
part() { # name, command...
  local name=$1
  shift
  if "$@"; then
    summary+=("$name passed")
  else
    summary+=("$name FAILED")
    failed=1
  fi
}
finish() {
  local verdict=passed
  [ $failed = 0 ] || verdict=FAILED
  local IFS=';'
  echo "test.sh: $verdict in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s:${summary[*]/#/ }"
  exit $failed
}

# Without the shared folder the test models cannot be made and most tests
# cannot run: says so in one line, with the folder the build was given.
say_if_no_shared_folder() {
  bash scripts/check-shared.sh "$(sed -n 's/^GLINTBOX_SHARED_DIR:[A-Z]*=//p' build/CMakeCache.txt)" || true
}

# Runs the tests with the stage's label and notes "<what> P of T passed",
# with those skipped and those failed by name. T counts the stage's own tests;
# a test of another stage that ctest runs first as a fixture is named if it fails.
ctest_stage() { # stage, what
  local stage=$1 what=$2 log=build/ctest-$1.log status=0
  echo "test.sh: $stage: ${about[$stage]}"
  ctest --test-dir build -L "^$stage\$" --no-tests=error --output-on-failure -j2 2>&1 | tee "$log" ||
    status=$?
  # " 3/20 Test #37: process.test_detection ......***Failed  4.84 sec"; the
  # status is 1 when one failed or one of the stage's did not run.
  local counts
  counts=$(awk -v stage="$stage" '
    FNR == NR { if ($1 == stage) { mine[$2] = 1; total++ } next }
    match($0, /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /) {
      rest = substr($0, RSTART + RLENGTH)
      name = rest; sub(/ .*/, "", name)
      result = rest; sub(/^[^ ]+ [ .*]*/, "", result); sub(/ .*/, "", result)
      if (result == "Passed") { if (name in mine) passed++ }
      else if (result == "Skipped") { skipped = skipped " " name; if (name in mine) done++ }
      else failures = failures " " name
    }
    END { printf "%d of %d passed%s%s", passed, total, skipped ? ", skipped:" skipped : "",
                 failures ? ", failed:" failures : ""
          exit (failures || passed + done < total) }' build/test-stages.txt "$log") || status=1
  summary+=("$what $counts")
  if [ $status != 0 ]; then
    failed=1
    say_if_no_shared_folder
  fi
}

platforms=()
[ $windows_build = 0 ] || platforms+=(--windows)
[ $arm_build = 0 ] || platforms+=(--arm64)
if ! bash scripts/install-deps.sh "${platforms[@]}"; then
  summary+=("installing packages FAILED")
  failed=1
  finish
fi

windows_exe=""
if [ $windows_build = 1 ]; then
  part "Windows build" bash scripts/cross-windows.sh
  [ "${summary[-1]}" = "Windows build FAILED" ] || windows_exe="$PWD/build-win/src/glintbox.exe"
fi
arm64_built=0
if [ $arm_build = 1 ]; then
  part "ARM build" bash scripts/cross-arm64.sh --qemu
  [ "${summary[-1]}" = "ARM build FAILED" ] || arm64_built=1
fi

# The npm package carries the native, ARM and Windows programs.
npm_dir=""
! selects packages || [ -z "$windows_exe" ] || [ $arm64_built = 0 ] || npm_dir="$PWD/build-npm"
# The tests and benchmarks on, whatever build/ was configured with before (the
# demo leaves them out); a configure after GoogleTest was installed finds it.
if ! bash scripts/build.sh -DGLINTBOX_BUILD_TESTS=ON -DGLINTBOX_BUILD_BENCHMARKS=ON \
     -DGLINTBOX_WINDOWS_EXE="$windows_exe" -DGLINTBOX_NPM_DIR="$npm_dir" "$@"; then
  summary+=("native build FAILED")
  failed=1
  say_if_no_shared_folder
  finish
fi
summary+=("native build passed")
if ! check_stages; then
  summary+=("stages of the tests FAILED (see above)")
  failed=1
fi
[ -z "$npm_dir" ] || part "npm package" bash scripts/npm-pack.sh "$npm_dir"
! selects unit || ctest_stage unit "unit tests"
! selects process || ctest_stage process "process tests"
! selects packages || ctest_stage packages "package tests"
if selects windows && [ -n "$windows_exe" ]; then
  ctest_stage windows "Windows tests under wine"
fi
! selects daemons || ctest_stage daemons "daemon tests"
# Under emulation, compared with the x86-64 build above.
if selects arm && [ $arm64_built = 1 ]; then
  echo "test.sh: arm: ${about[arm]}"
  part "ARM tests under qemu" bash tests/arm64/run_emulated.sh build-arm64 build
fi
[ $mode != quick ] || selects windows || selects arm ||
  summary+=("Windows, ARM and the npm package not run (--all runs them)")
finish

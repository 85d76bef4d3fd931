#!/usr/bin/env bash
# Holds the tree to its own conventions, over every file git knows of
# (committed or new, not ignored):
#   - C++ formatted as .clang-format says (clang-format in check mode);
#   - shell scripts, found by suffix or shebang, clean under shellcheck;
#   - Python files, found by suffix or shebang (scan/glintbox-scan has no
#     suffix), clean under pyflakes and flake8 (.flake8: lines of at most 100
#     columns, as the C++ code);
#   - the Python package (clients/python/glintbox), clean under mypy --strict
#     (its settings in clients/python/pyproject.toml).
# Installs the checkers when missing. Prints each finding and a last
# line per check; the status is 1 when any check found something.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --lint

cpp=() shell=() python=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue  # deleted but not yet committed
  case "$file" in
    *.cpp | *.h) cpp+=("$file") ;;
    *.sh) shell+=("$file") ;;
    *.py) python+=("$file") ;;
    *)
      first=$(head -n 1 "$file" 2>/dev/null | tr -d '\0') || true
      case "$first" in
        '#!'*python*) python+=("$file") ;;
        '#!'*bash* | '#!'*/sh | '#!'*' sh') shell+=("$file") ;;
      esac
      ;;
  esac
done < <(git ls-files -z --cached --others --exclude-standard)

status=0
check() { # name, file count, command...
  local name=$1 count=$2
  shift 2
  if "$@"; then
    echo "lint: $name: $count files clean"
  else
    echo "lint: $name: findings above"
    status=1
  fi
}
check "clang-format" ${#cpp[@]} clang-format --dry-run --Werror "${cpp[@]}"
check "shellcheck" ${#shell[@]} shellcheck "${shell[@]}"
check "pyflakes" ${#python[@]} pyflakes3 "${python[@]}"
check "flake8" ${#python[@]} flake8 "${python[@]}"
package=(clients/python/glintbox)
check "mypy --strict" "$(find "${package[@]}" -name '*.py' | wc -l)" \
  bash -c 'cd clients/python && mypy glintbox'
exit $status

#!/usr/bin/env bash
# Checks that every C++ source and header in src, tests, bench and fuzz is
# formatted as the repository's .clang-format says, with clang-format 14 (other
# versions format some constructs differently).
#
#   scripts/check-format.sh          name each file and line that differs
#   scripts/check-format.sh --fix    format those files in place
#
# Prints FILE:LINE:COLUMN for the first lines that differ in each file and
# ends with exit code 1 when any file differs.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case ${1:-} in
  --fix) fix=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--fix]" >&2
    exit 2
    ;;
esac

clang_format=clang-format-14
if ! command -v "$clang_format" >/dev/null; then
  echo "format check: $clang_format is not installed (scripts/install-deps.sh installs it)"
  exit 1
fi

mapfile -d '' files < <(find src tests bench fuzz -type f \( -name '*.h' -o -name '*.hh' \
  -o -name '*.hpp' -o -name '*.inl' -o -name '*.ipp' -o -name '*.c' -o -name '*.cc' \
  -o -name '*.cpp' -o -name '*.cxx' \) -print0 | sort -z)

# --dry-run names every place that would change as
# "FILE:LINE:COLUMN: error: code should be clang-formatted [...]", followed by
# the line and a caret.
status=0
report=$("$clang_format" --style=file --dry-run --Werror "${files[@]}" 2>&1) || status=$?
mapfile -t places < <(sed -nE 's/^(.*):([0-9]+):([0-9]+): error: code should be clang-formatted.*/\1:\2:\3/p' \
  <<<"$report")
if ((${#places[@]} == 0)); then
  if ((status != 0)); then
    # clang-format's own trouble (an unreadable file, a bad .clang-format).
    echo "$report"
    echo "format check: $clang_format failed (exit code $status)"
    exit 1
  fi
  echo "format check: all ${#files[@]} files are formatted as .clang-format says"
  exit 0
fi

mapfile -t differing < <(printf '%s\n' "${places[@]}" | sed -E 's/:[0-9]+:[0-9]+$//' | uniq)

if ((fix)); then
  "$clang_format" --style=file -i "${differing[@]}"
  echo "format check: formatted ${#differing[@]} file(s) in place"
  exit 0
fi

# The first few places of each file: enough to find the spot, short enough to
# read when a whole file differs.
printf '%s\n' "${places[@]}" | awk -v shown=3 '
  function flush() { if (count > shown) printf "%s: ... and %d more place(s)\n", file, count - shown }
  {
    f = $0
    sub(/:[0-9]+:[0-9]+$/, "", f)
    if (f != file) { flush(); file = f; count = 0 }
    if (++count <= shown) print $0 ": not formatted as .clang-format says"
  }
  END { flush() }'
echo "format check: ${#differing[@]} of ${#files[@]} files are not formatted as .clang-format says;"
echo "see the changes with '$clang_format --style=file FILE | diff FILE -', or run scripts/check-format.sh --fix"
exit 1

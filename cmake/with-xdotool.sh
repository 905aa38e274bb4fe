#!/usr/bin/env bash
# Runs a Wine test command on a virtual X display with xdotool input beside
# it (cmake/xdotool-input.sh):
#
#   with-xdotool.sh REQUEST-FILE COMMAND [ARGUMENTS...]
#
# The test creates REQUEST-FILE (as Z:\... under Wine) while it wants input
# and deletes it when it wants none. Without xdotool or xvfb-run the test is
# skipped: the script says why and ends with 77, which CTest reports as a
# skip.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 REQUEST-FILE COMMAND [ARGUMENTS...]" >&2
  exit 2
fi
request=$1
shift
for tool in xdotool xvfb-run; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
mkdir -p "$(dirname "$request")"
rm -f "$request"
export ZP_INPUT_REQUEST=$request
export ZP_WINE_XVFB=1
export ZP_WINE_XVFB_HELPER
ZP_WINE_XVFB_HELPER=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xdotool-input.sh
status=0
"$@" || status=$?
rm -f "$request"
exit $status

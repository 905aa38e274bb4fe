#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, in a Wine prefix of
# the build tree's own. CMake uses it as the cross-compiling emulator:
#
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]   run PROGRAM (its exit code is ours)
#   wine-run.sh PREFIX --init                   only make sure the prefix is ready
#   wine-run.sh PREFIX --shutdown               end the prefix's wineserver
#
# WINEDEBUG is -all unless the caller sets it (WINEDEBUG=+relay,... for a
# trace). With ZP_WINE_XVFB=1 the program runs on a virtual X display, for
# tests that need windows.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 PREFIX PROGRAM [ARGUMENTS...] | PREFIX --init | PREFIX --shutdown" >&2
  exit 2
fi
prefix=$1
shift

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG--all}
# No Wine window or dialog is wanted unless a test asks for a display.
if [[ "${ZP_WINE_XVFB:-0}" != 1 ]]; then
  unset DISPLAY WAYLAND_DISPLAY
fi

if [[ "$1" == --shutdown ]]; then
  if [[ -d "$prefix" ]]; then
    wineserver -k 2>/dev/null || true
  fi
  exit 0
fi

# Tests may start in parallel: the first one creates the prefix, the others
# wait on the lock. The marker is written last, so an interrupted set-up is
# redone from scratch.
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [[ ! -f "$prefix/.zp-ready" ]]; then
    rm -rf "$prefix"
    # No Mono or Gecko: nothing here needs .NET or a browser engine, and
    # offering to install them only costs time.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
    wineserver -w
    touch "$prefix/.zp-ready"
  fi
) 9>"$prefix.lock"

if [[ "$1" == --init ]]; then
  exit 0
fi

if [[ "${ZP_WINE_XVFB:-0}" == 1 ]]; then
  exec xvfb-run -a wine "$@"
fi
exec wine "$@"

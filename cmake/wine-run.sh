#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, in a Wine prefix of
# the build tree's own. CMake uses it as the cross-compiling emulator:
#
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]   run PROGRAM (its exit code is ours)
#   wine-run.sh PREFIX --init                   only make sure the prefix is ready
#   wine-run.sh PREFIX --shutdown               end the prefix's wineserver
#
# WINEDEBUG is -all unless the caller sets it (WINEDEBUG=+relay,... for a
# trace).
#
# With ZP_WINE_XVFB=1 the program runs on a virtual X display, for tests that
# need windows. Wine binds its desktop to the display of the wineserver's
# first client, so such programs get a prefix (and wineserver) of their own,
# PREFIX-display, run one at a time, and the wineserver is ended before the
# virtual display goes. ZP_WINE_XVFB_HELPER names a program that runs on the
# same display beside the Windows program (an input source, say) and is
# ended after it.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 PREFIX PROGRAM [ARGUMENTS...] | PREFIX --init | PREFIX --shutdown" >&2
  exit 2
fi
prefix=$1
shift
display=0
if [[ "${ZP_WINE_XVFB:-0}" == 1 ]]; then
  display=1
  prefix=$prefix-display
fi

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG--all}
# No Wine window or dialog appears on the developer's own screen.
unset DISPLAY WAYLAND_DISPLAY

if [[ "$1" == --shutdown ]]; then
  for p in "$prefix" "$prefix-display"; do
    if [[ -d "$p" ]]; then
      WINEPREFIX=$p wineserver -k 2>/dev/null || true
    fi
  done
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

if ((display)); then
  # shellcheck disable=SC2016
  exec flock "$prefix.display-lock" xvfb-run -a bash -c \
    'helper=
     if [[ -n "${ZP_WINE_XVFB_HELPER:-}" ]]; then "$ZP_WINE_XVFB_HELPER" & helper=$!; fi
     status=0; wine "$@" || status=$?
     if [[ -n "$helper" ]]; then kill "$helper" 2>/dev/null; wait "$helper" 2>/dev/null; fi
     wineserver -k 2>/dev/null; wineserver -w; exit $status' \
    wine-run "$@"
fi
# Not exec: a failure names its exit code. Wine needs about half a second
# to start even the smallest program, so a failure within a quarter of one
# is Wine's own (it has been seen once, silent, on a loaded host): the
# program never ran, and it is started once more.
run_wine() {
  local started=${EPOCHREALTIME//[!0-9]/} status=0
  wine "$@" || status=$?
  elapsed_ms=$(((${EPOCHREALTIME//[!0-9]/} - started) / 1000))
  return $status
}
status=0
run_wine "$@" || status=$?
if ((status != 0 && elapsed_ms < 250)); then
  echo "wine-run: Wine ended with exit code $status after $elapsed_ms ms without running $(basename "$1"); starting it again" >&2
  sleep 1
  status=0
  run_wine "$@" || status=$?
fi
if ((status)); then
  echo "wine-run: $(basename "$1") ended with exit code $status after $elapsed_ms ms" >&2
fi
exit $status

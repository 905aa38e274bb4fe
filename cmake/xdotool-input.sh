#!/usr/bin/env bash
# Runs beside a Wine test on the virtual display (wine-run.sh starts it
# through ZP_WINE_XVFB_HELPER): moves the mouse with xdotool while the file
# ZP_INPUT_REQUEST exists, so the test decides when "the user" is at the
# machine. Ended by wine-run.sh when the test has ended.
set -u
request=${ZP_INPUT_REQUEST:?ZP_INPUT_REQUEST names the request file}
x=100
while :; do
  if [[ -e "$request" ]]; then
    # Over the top left of the screen, where the test's window is.
    xdotool mousemove "$x" 100 >/dev/null 2>&1 || true
    x=$((x == 100 ? 105 : 100))
  fi
  sleep 0.1
done

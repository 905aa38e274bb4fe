#!/usr/bin/env bash
# Runs scripts/run.sh as a user does and checks what the user sees: the
# engine's trace lines, plain and once each, and after Ctrl+C a clean end
# (exit code 0, last trace line "ZPGovernor: governor stopped ...").
#
#   run-script-check.sh SOURCE_DIR WORK_DIR
#
# The engine runs in a Wine prefix of its own inside WORK_DIR, so the check
# never meets the engine of another test.
set -euo pipefail

source_dir=$1
work=$2
mkdir -p "$work"
out=$work/stdout
err=$work/stderr
export WINEPREFIX=$work/wineprefix
export ZP_RUN_LOG=$work/run.log
unset WINEDEBUG DISPLAY WAYLAND_DISPLAY

fail() {
  echo "FAIL: $*"
  echo "--- what run.sh printed:"
  cat "$out"
  echo "--- its messages:"
  cat "$err"
  echo "--- the end of its log ($ZP_RUN_LOG):"
  tail -n 20 "$ZP_RUN_LOG" 2>/dev/null || true
  exit 1
}

# With job control the script gets a process group of its own, as in a
# terminal, and SIGINT is not ignored as it is for background commands.
set -m
bash "$source_dir/scripts/run.sh" --no-build >"$out" 2>"$err" &
script=$!
set +m
cleanup() {
  if kill -0 "$script" 2>/dev/null; then kill -KILL -- "-$script" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true # an engine a failed run left behind
}
trap cleanup EXIT

# Generous deadlines: the first run makes the prefix, and the machine may be
# busy with other builds.
wait_for() { # SECONDS CONDITION...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}
traced_start() { grep -q '^ZPGovernor: governing as ' "$out" || ! kill -0 "$script" 2>/dev/null; }
ended() { ! kill -0 "$script" 2>/dev/null; }

wait_for 300 traced_start || fail "no trace line within 300 s"
grep -q '^ZPGovernor: governing as ' "$out" || fail "run.sh ended before the engine traced its start"

# Ctrl+C: SIGINT to the whole foreground process group.
kill -INT -- "-$script"
wait_for 120 ended || fail "run.sh did not end within 120 s of SIGINT"
status=0
wait "$script" || status=$?

((status == 0)) || fail "exit code $status"
last=$(tail -n 1 "$out")
[[ $last == "ZPGovernor: governor stopped after "* ]] || fail "the last line is not the engine's stop: $last"
[[ $(grep -c '^ZPGovernor: governing as ' "$out") == 1 ]] || fail "the start line is not there once"
if grep -q -e ':warn:' -e 'OutputDebugString' -e 'dispatch_exception' "$out"; then
  fail "Wine's decoration reached the output"
fi
grep -q "go to $ZP_RUN_LOG" "$err" || fail "run.sh did not say where its log is"
echo "run.sh printed $(wc -l <"$out") trace lines and ended cleanly after SIGINT"

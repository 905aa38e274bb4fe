#!/usr/bin/env bash
# Builds ZPgovernor.exe and runs it under Wine in the foreground, printing
# the engine's debug trace, one line per trace line.
#
#   scripts/run.sh [--quiet] [--no-build] [--] [ENGINE ARGUMENTS...]
#
#   --quiet      print no trace lines (the log keeps them)
#   --no-build   run build/windows/bin/ZPgovernor.exe as it is
#
# What installing, building and Wine say goes to a log file in the build
# tree (build/run.log, or $ZP_RUN_LOG); the script says where when it
# starts. Ctrl+C (SIGINT), SIGTERM and SIGHUP end the engine cleanly: the
# script runs "ZPgovernor.exe /exit" in the same Wine prefix and waits until
# the engine has given back what it changed and ended; a second Ctrl+C ends
# it at once. The exit code is the engine's: 0 after a clean end.
#
# WINEPREFIX defaults to build/wineprefix-run; WINEDEBUG (default -all) is
# passed on with the channel that carries the trace added.
set -euo pipefail
cd "$(dirname "$0")/.."

quiet=0
build=1
while (($#)); do
  case $1 in
    --quiet) quiet=1 ;;
    --no-build) build=0 ;;
    --help | -h)
      sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
      exit 0
      ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done

log=${ZP_RUN_LOG:-$PWD/build/run.log}
mkdir -p "$(dirname "$log")"
: >"$log"
say() { echo "run.sh: $*" >&2; }
say "installing, building and Wine's messages go to $log"

if ((build)); then
  say "building ZPgovernor.exe"
  if ! { bash scripts/install-deps.sh && cmake --preset windows &&
    cmake --build --preset windows --target ZPgovernor; } >>"$log" 2>&1; then
    say "the build failed; the end of $log:"
    tail -n 30 "$log" >&2
    exit 1
  fi
fi
exe=build/windows/bin/ZPgovernor.exe
if [[ ! -f $exe ]]; then
  say "$exe is missing: run without --no-build"
  exit 1
fi

# From here on a stop request is kept and honoured once it can be: the
# engine is not started, or is asked to end.
stops=0
trap 'stops=$((stops + 1))' INT TERM HUP

export WINEPREFIX="${WINEPREFIX:-$PWD/build/wineprefix-run}"
debug=${WINEDEBUG:--all}
export WINEDEBUG=-all
# The marker is written last, so an interrupted set-up is done again.
if [[ ! -f $WINEPREFIX/.zp-ready ]]; then
  say "preparing the Wine prefix in $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  # No Mono or Gecko: the engine needs neither, and offering them costs time.
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >>"$log" 2>&1 || true
  wineserver -w || true
  if ((stops == 0)); then touch "$WINEPREFIX/.zp-ready"; fi
fi
# Starts the prefix's wineserver and system processes now, so that what they
# say goes to the log rather than into the engine's trace.
((stops)) || wineboot >>"$log" 2>&1 || true
if ((stops)); then
  say "stopped before the engine started"
  exit 130
fi

# Wine 8 reports a wide debug string on its seh warning channel, once as
# OutputDebugStringA and once as dispatch_exception, quoted and escaped:
#   0104:warn:seh:OutputDebugStringA "ZPGovernor: governor stopped after 5 cycles"
# The filter prints the text of the first kind, undone, and writes every line
# to the log. It ends at the end marker, which the script writes once the
# engine has ended (Wine processes that inherited the pipe may outlive it).
end_marker="run.sh: end of the engine's output $$"
# shellcheck disable=SC2016
filter='
  my ($quiet, $log, $end) = @ARGV;
  open(my $out, ">>", $log) or die "run.sh: cannot write $log: $!\n";
  $out->autoflush(1);
  STDOUT->autoflush(1);
  my %escaped = (n => "\n", r => "\r", t => "\t");
  while (my $line = <STDIN>) {
    last if $line eq "$end\n";
    print $out $line;
    next if $quiet;
    next unless $line =~ /:warn:seh:OutputDebugStringA "(.*)"(\.\.\.)?$/;
    my ($text, $cut) = ($1, $2 // "");
    $text =~ s/\\(x([0-9a-fA-F]{2})|.)/defined $2 ? chr(hex $2) : ($escaped{$1} \/\/ $1)/ge;
    print "$text$cut\n";
  }'
# The filter and the engine do not get the terminal's Ctrl+C: the engine is
# ended through /exit, and the filter must see its last lines.
exec 3> >(
  trap '' INT TERM HUP
  exec perl -e "$filter" "$quiet" "$log" "$end_marker"
)
filter_pid=$!

WINEDEBUG="$debug,warn+seh" setsid -w wine "$exe" "$@" </dev/null >>"$log" 2>&3 &
engine=$!

running() { kill -0 "$engine" 2>/dev/null; }
send_exit() { wine "$exe" /exit </dev/null >>"$log" 2>&1 || true; }

status=
while [[ -z $status ]]; do
  if ((stops == 0)); then
    wait "$engine" && status=0 || status=$?
    if running; then status=; fi # a signal cut the wait short
  elif ((stops == 1)); then
    say "stopping the engine (ZPgovernor.exe /exit); Ctrl+C again ends it at once"
    send_exit
    # The engine looks at its exit event once per cycle. A stop that came
    # before the engine had made the event is sent again after a while.
    tick=0
    while ((stops == 1 && tick < 50)) && running; do
      sleep 0.2 || true # a second Ctrl+C reaches sleep too
      tick=$((tick + 1))
    done
    if ! running; then wait "$engine" && status=0 || status=$?; fi
  else
    say "ending the engine at once; what it had lowered stays lowered"
    kill -KILL "$engine" 2>/dev/null || true
    wait "$engine" 2>/dev/null || true # without bash's own notice of the kill
    status=130
  fi
done

echo "$end_marker" >&3
exec 3>&-
wait "$filter_pid" || true
if ((stops < 2)); then say "the engine ended with exit code $status"; fi
exit "$status"

#!/usr/bin/env bash
# Builds ZPgovernor.exe and runs it under Wine in the foreground. Arguments
# go to the engine ("/exit" from another terminal ends it). Set
# WINEDEBUG=warn+seh to see its debug trace (Wine reports wide debug strings
# on that channel).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
cmake --preset windows >&2
cmake --build --preset windows --target ZPgovernor >&2

export WINEPREFIX="${WINEPREFIX:-$PWD/build/wineprefix-run}"
export WINEDEBUG="${WINEDEBUG:--all}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "preparing the Wine prefix in $WINEPREFIX" >&2
  wineboot -i >/dev/null 2>&1
fi
exec wine build/windows/bin/ZPgovernor.exe "$@"

#!/usr/bin/env bash
# Tests scripts/check-layers.sh on a scratch source tree: each case adds one
# include to one file and says whether the check must pass or name that file
# and line.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The smallest tree with every layer folder, a header in each.
make_tree() {
  rm -rf "$work/src"
  local f
  for f in platform/platform.h platform/win32/win.h platform/sim/sim_machine.h log/trace.h \
    config/settings.h process/record.h services/control.h ledger/ledger.h memory/counters.h restraint/engine.h power/plan.h \
    profiles/profile.h cache/hash.h engine/governor.h engine/sub/detail.h main/main.cpp \
    resources/README.md; do
    mkdir -p "$work/src/$(dirname "$f")"
    echo "// $f" >"$work/src/$f"
  done
}

# FILE | INCLUDE LINE | expected: "ok" or a text the failure line must hold
cases=(
  'log/trace.h|#include "platform/platform.h"|ok'
  'engine/governor.h|#include "restraint/engine.h"|ok'
  'restraint/engine.h|#include "memory/counters.h"|ok'
  'memory/counters.h|#include "restraint/engine.h"|ok'
  'main/main.cpp|#include "engine/governor.h"|ok'
  'main/main.cpp|#include "platform/win32/win.h"|ok'
  'platform/sim/sim_machine.h|#include "platform/platform.h"|ok'
  'engine/governor.h|#include "sub/detail.h"|ok'
  'engine/sub/detail.h|#include "../governor.h"|ok'
  'config/settings.h|#include <string>|ok'
  'config/settings.h|#include <gtest/gtest.h>|ok'
  'config/settings.h|// #include "engine/governor.h"|ok'
  'config/settings.h|#include "resources/README.md"|ok'
  'restraint/engine.h|#include "engine/governor.h"|higher layer engine'
  'log/trace.h|#include "config/settings.h"|higher layer config'
  'power/plan.h|#include "ledger/ledger.h"|ok'
  'ledger/ledger.h|#include "process/record.h"|ok'
  'ledger/ledger.h|#include "restraint/engine.h"|higher layer restraint'
  'ledger/ledger.h|#include "services/control.h"|ok'
  'services/control.h|#include "ledger/ledger.h"|higher layer ledger'
  'process/record.h|#include "../engine/governor.h"|higher layer engine'
  'cache/hash.h|  #  include <main/main.cpp>|higher layer main'
  'platform/platform.h|#include "log/trace.h"|higher layer log'
  'platform/sim/sim_machine.h|#include "log/trace.h"|may include only platform/'
  'platform/win32/win.h|#include "../sim/sim_machine.h"|backend src/platform/sim'
  'config/settings.h|#include "platform/win32/win.h"|backend src/platform/win32'
)

failures=0
for case in "${cases[@]}"; do
  IFS='|' read -r file include expected <<<"$case"
  make_tree
  echo "$include" >>"$work/src/$file"
  status=0
  out=$(bash "$here/check-layers.sh" "$work" 2>&1) || status=$?
  if [[ $expected == ok ]]; then
    if ((status != 0)); then
      echo "FAIL: '$include' in src/$file must pass; the check said:"
      echo "$out"
      failures=$((failures + 1))
    fi
  elif ((status == 0)) || ! grep -F "src/$file:2: " <<<"$out" | grep -qF "$expected"; then
    echo "FAIL: '$include' in src/$file must fail with src/$file:2: ... $expected; the check said:"
    echo "$out"
    failures=$((failures + 1))
  fi
done

# A folder with no place in the order fails, and so does including it.
make_tree
mkdir -p "$work/src/gadgets"
echo '// gadget' >"$work/src/gadgets/gadget.h"
echo '#include "gadgets/gadget.h"' >>"$work/src/engine/governor.h"
status=0
out=$(bash "$here/check-layers.sh" "$work" 2>&1) || status=$?
if ((status == 0)) || ! grep -q '^src/gadgets/: the folder has no place' <<<"$out" ||
  ! grep -q '^src/engine/governor.h:2: .*gadgets/gadget.h' <<<"$out"; then
  echo "FAIL: an unknown folder under src/ must fail the check; the check said:"
  echo "$out"
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "layer check test: $failures case(s) failed"
  exit 1
fi
echo "layer check test: $((${#cases[@]} + 1)) cases pass"

#!/usr/bin/env bash
# Installs the Debian packages that the builds, their tests and the checks
# need.
# Only what is missing is installed; the machine's own apt lists are refreshed
# once when something has to be fetched.
set -euo pipefail

packages=(
  cmake ninja-build g++ git
  libgtest-dev googletest libbenchmark-dev libyajl-dev nettle-dev librapidcheck-dev
  clang libclang-rt-14-dev
  clang-format clang-format-14
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 xvfb xauth xdotool
  dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "all build packages present"
fi

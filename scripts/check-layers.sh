#!/usr/bin/env bash
# Checks that no file under src/<folder>/ includes a header of a layer above
# its own. The layers, lowest first:
#
#   platform <- log <- config <- process <- services (service control)
#            <- ledger (every temporary change)
#            <- memory, restraint, power, profiles, cache (peers)
#            <- engine <- main, ctl (peers: the engine's program and its
#                                     companion's commands)
#
# A file may include headers of its own layer and of any layer below; peers
# may include each other. The platform backends (src/platform/win32,
# src/platform/sim) may include only platform/... headers, and a backend's
# headers are included only by the backend itself and by main. src/resources holds
# data only: anyone may include it, and it is not checked itself. A folder
# under src/ that is not in the order fails the check until it is given a
# place here. Tests, benchmarks and fuzz targets are not checked.
#
#   scripts/check-layers.sh [SOURCE_DIR]
#
# Prints one line per offending include (FILE:LINE: ...) and ends with exit
# code 1 when there is any.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A layer=(
  [platform]=0
  [log]=1
  [config]=2
  [process]=3
  [services]=4
  [ledger]=5
  [memory]=6 [restraint]=6 [power]=6 [profiles]=6 [cache]=6
  [engine]=7
  [main]=8 [ctl]=8
)
order="platform <- log <- config <- process <- services <- ledger <- (memory, restraint, power, profiles, cache) <- engine <- (main, ctl)"

violations=0
report() { # FILE LINE MESSAGE
  echo "$1:$2: $3"
  violations=$((violations + 1))
}

unknown_folders=()
for dir in src/*/; do
  folder=$(basename "$dir")
  [[ $folder == resources ]] && continue
  if [[ -z ${layer[$folder]+set} ]]; then
    unknown_folders+=("$folder")
  fi
done
for folder in "${unknown_folders[@]}"; do
  echo "src/$folder/: the folder has no place in the layer order ($order); add it to scripts/check-layers.sh"
  violations=$((violations + 1))
done

# REPLY: a path relative to src/ with its "." and ".." steps taken; empty
# when it leaves src/.
normalize() {
  local -a parts=() out=()
  local part
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      '' | .) ;;
      ..)
        if ((${#out[@]} == 0)); then
          REPLY=""
          return
        fi
        unset 'out[${#out[@]}-1]'
        ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  REPLY="${out[*]}"
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]*)[>"]'
# Every #include of every C/C++ file below src/<folder>/, as FILE:LINE:TEXT.
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  [[ $text =~ $include_re ]] || continue
  quote=${BASH_REMATCH[1]}
  name=${BASH_REMATCH[2]}
  rel=${file#src/}
  folder=${rel%%/*}
  [[ $folder == resources || -z ${layer[$folder]+set} ]] && continue
  # The name is resolved as the compiler does with src/ on the include path:
  # next to the file for quotes, then under src/.
  target=""
  if [[ $quote == '"' && -f ${file%/*}/$name ]]; then
    normalize "${rel%/*}/$name"
    target=$REPLY
  elif [[ -f src/$name ]]; then
    normalize "$name"
    target=$REPLY
  fi
  # Not one of the project's own headers: a system or library header.
  [[ -n $target ]] || continue
  target_folder=${target%%/*}
  [[ $target_folder == resources ]] && continue

  # A backend's own headers are its business and main's, which picks the
  # backend: the portable layers reach the machine only through the
  # interfaces in src/platform.
  case $target in
    platform/win32/* | platform/sim/*)
      target_backend=${target#platform/}
      target_backend=platform/${target_backend%%/*}
      if [[ $rel != "$target_backend"/* && $folder != main ]]; then
        report "$file" "$line" "$name is a header of the platform backend src/$target_backend; only that backend and main may include it"
        continue
      fi
      ;;
  esac
  case $rel in
    platform/win32/* | platform/sim/*)
      backend=${rel#platform/}
      backend=platform/${backend%%/*}
      if [[ $target_folder != platform ]]; then
        report "$file" "$line" "the platform backend src/$backend includes $name ($target_folder); a backend may include only platform/... headers"
      fi
      continue
      ;;
  esac
  if [[ -z ${layer[$target_folder]+set} ]]; then
    report "$file" "$line" "$folder includes $name from src/$target_folder/, a folder with no place in the layer order"
  elif ((layer[$target_folder] > layer[$folder])); then
    report "$file" "$line" "$folder includes $name, a header of the higher layer $target_folder"
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include' src --include='*.h' --include='*.hpp' \
  --include='*.hh' --include='*.inl' --include='*.ipp' --include='*.c' --include='*.cc' \
  --include='*.cpp' --include='*.cxx' | grep -E '^src/[^/:]+/' | sort -t: -k1,1 -k2,2n)

if ((violations)); then
  echo "layer check: $violations problem(s) with the layer order, lowest first: $order;"
  echo "a file may include its own layer and the layers below"
  exit 1
fi
echo "layer check: every include under src/ keeps to the layer order"

#!/usr/bin/env bash
# Keeps the include direction of the library: a folder named in src/dozadu/layers.txt includes
# only its own headers and those of the folders listed before it (exports -> subsystems ->
# crypto/session -> platform, never back up), and every folder of src/dozadu is in that list.
# Usage: scripts/check-includes.sh [library folder, default src/dozadu]
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-src/dozadu}
mapfile -t layers < <(grep -vE '^[[:space:]]*(#|$)' "$root/layers.txt")
declare -A rank
for i in "${!layers[@]}"; do
  rank[${layers[$i]}]=$i
done
status=0
for dir in "$root"/*/; do
  name=$(basename "$dir")
  if [[ ! -v rank[$name] ]]; then
    echo "$root/$name: a folder of the library that layers.txt does not list"
    status=1
  fi
done
for layer in "${layers[@]}"; do
  while IFS= read -r -d '' file; do
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%/*}
      if [[ -v rank[$target] ]] && ((rank[$target] > rank[$layer])); then
        echo "$file: includes \"$target/...\", a layer above $layer"
        status=1
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$file" || true)
  done < <(find "$root/$layer" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
done
if ((status == 0)); then
  echo "include direction: ${layers[*]} (each includes only itself and the layers before it)"
fi
exit $status

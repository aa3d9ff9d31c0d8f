#!/usr/bin/env bash
# Runs the README's shell steps and its C example exactly as written, in order, from a fresh
# home folder and the checkout, the way a newcomer follows them after scripts/demo.sh.  The
# blocks are taken from the README itself (between its readme-* markers), so the README
# cannot drift from what works.
#
#   readme_steps.sh <source dir>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
readme=$source_dir/README.md
work=$(mktemp -d "${TMPDIR:-/tmp}/tessera-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT

# block <name>: a fenced block of the README, between its markers.
source "$source_dir/tests/readme/readme_blocks.sh"

steps=$(block readme-steps)
program=$(block readme-c)
build=$(block readme-c-build)
for name in steps program build; do
  if [ -z "${!name}" ]; then
    echo "README: the $name block is missing" >&2
    exit 1
  fi
done

home=$work/home
mkdir -p "$home"
# A newcomer's environment: a home folder and the system's programs, nothing of this build.
run() {
  env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    bash -euo pipefail -c "cd '$source_dir'; $1"
}

echo "== the shell steps"
run "$steps"
echo "== the C example"
printf '%s\n' "$program" > "$home/tessera-start/app.c"
output=$(run "$build")
echo "$output"
# Eight random bytes from the card, in hex.
[[ "$output" =~ ^[0-9A-F]{16}$ ]] || { echo "unexpected output of the C example" >&2; exit 1; }
echo "README steps: all ran"

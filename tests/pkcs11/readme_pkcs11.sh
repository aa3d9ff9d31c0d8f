#!/usr/bin/env bash
# Runs the README's shell steps and then its PKCS #11 block, as written, in one shell, from a
# fresh home folder and the checkout: the commands of "Using the card in other programs" must
# work as the README shows them.
#
#   readme_pkcs11.sh <source dir>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
readme=$source_dir/README.md
work=$(mktemp -d "${TMPDIR:-/tmp}/tessera-readme-pkcs11-XXXXXX")
trap 'rm -rf "$work"' EXIT

# block <name>: a fenced block of the README, between its markers.
source "$source_dir/tests/readme/readme_blocks.sh"

steps=$(block readme-steps)
pkcs11=$(block readme-pkcs11)
[ -n "$steps" ] || { echo "README: the readme-steps block is missing" >&2; exit 1; }
[ -n "$pkcs11" ] || { echo "README: the readme-pkcs11 block is missing" >&2; exit 1; }

home=$work/home
mkdir -p "$home"
output=$(env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
  bash -euo pipefail -c "cd '$source_dir'; $steps
$pkcs11" 2>&1) || { echo "$output"; echo "FAIL: the README's PKCS #11 block failed" >&2; exit 1; }
echo "$output"
check() {  # check <what> <pattern>
  grep -q -- "$2" <<<"$output" || { echo "FAIL: $1: no \"$2\" in the output" >&2; exit 1; }
}
check "pkcs11-tool -L" "token label *: Alice Example"
check "pkcs11-tool -O" "Certificate Object"
[ "$(grep -c "^Verified OK" <<<"$output")" = 2 ] || { echo "FAIL: two signatures to verify" >&2; exit 1; }
check "the token's decryption" "^see you at six$"
check "p11tool" "Type: X.509 Certificate"
check "certutil" "^Alice Example:Alice Example"
echo "README PKCS #11 block: all ran"

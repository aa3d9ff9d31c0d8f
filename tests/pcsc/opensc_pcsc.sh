#!/usr/bin/env bash
# A PC/SC client nobody here wrote: OpenSC's opensc-tool reads the served cards' ATRs and sends
# them APDUs.
#   opensc_pcsc.sh <source-dir> <build-dir>
set -euo pipefail
SOURCE_DIR=$1
BUILD_DIR=$2
. "$SOURCE_DIR/tests/pcsc/served_cards.sh"
require_pcsc
command -v opensc-tool >/dev/null || { echo "FAIL: opensc-tool is not installed (opensc)" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
lower_colons() {  # 3BE800 -> 3b:e8:00
  echo "$1" | tr 'A-F' 'a-f' | sed 's/../&:/g; s/:$//'
}

"$TOOL" new "$WORK/reader.card" --kind reader >/dev/null
"$TOOL" new "$WORK/token.card" --kind token >/dev/null
serve "$WORK/reader.card" 0
serve "$WORK/token.card" 1
wait_card 0
wait_card 1

# The ATRs as opensc-tool sees them, the token's surplus bytes included.
for n in 0 1; do
  file=$WORK/reader.card
  [ $n -eq 1 ] && file=$WORK/token.card
  expected=$(lower_colons "$("$TOOL" show "$file" | sed -n 's/^reset data: *//p')")
  got=$(timeout 30 opensc-tool -r $n -a)
  [ "$got" = "$expected" ] || fail "reader $n: ATR $got, expected $expected"
  echo "reader $n ATR $got"
done

# GET CHALLENGE: 8 random bytes and 90 00; twice, and the two differ.
challenge() {
  local out
  out=$(timeout 30 opensc-tool -r 0 -s 00:84:00:00:08)
  echo "$out" | grep -q "Received (SW1=0x90, SW2=0x00)" || fail "GET CHALLENGE: $out"
  local bytes
  bytes=$(echo "$out" | sed -n '/^Received/{n;p}' | grep -oE '^([0-9A-F]{2} ){8}')
  [ -n "$bytes" ] || fail "GET CHALLENGE gave no 8 bytes: $out"
  echo "$bytes"
}
first=$(challenge)
second=$(challenge)
echo "GET CHALLENGE: $first / $second"
[ "$first" != "$second" ] || fail "two challenges were equal"

# Documented refusals: READ BINARY with nothing selected, an unknown instruction.
out=$(timeout 30 opensc-tool -r 0 -s 00:B0:00:00:10 -s 00:EE:00:00)
echo "$out" | grep -q "SW1=0x69, SW2=0x86" || fail "READ BINARY without a file: $out"
echo "$out" | grep -q "SW1=0x6D, SW2=0x00" || fail "unknown instruction: $out"

# The token answers the issuing-state query with state 1 and its serial.
serial=$(sed -n 's/.*"serial": "\([0-9A-F]*\)".*/\1/p' "$WORK/token.card")
out=$(timeout 30 opensc-tool -r 1 -s BF:C8:00:00:09)
echo "$out" | grep -q "SW1=0x90, SW2=0x00" || fail "issuing-state query: $out"
got=$(echo "$out" | sed -n '/^Received/{n;p}' | grep -oE '^([0-9A-F]{2} ){9}' | tr -d ' ')
[ "$got" = "01$serial" ] || fail "issuing-state query answered $got, expected 01$serial"

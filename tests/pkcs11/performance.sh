#!/usr/bin/env bash
# Figures for docs/performance.md: one signature through the PKCS #11 module (C_Initialize to
# C_Finalize, tests/pkcs11/sign_once.c) against `tessera-tool sign`, on the same virtual card,
# timed with hyperfine; and the card commands each sends, from the reader library's trace.
#   performance.sh <build-dir> [hyperfine options...]
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
shift
TOOL=$BUILD_DIR/tools/tessera-tool/tessera-tool
MODULE=$BUILD_DIR/src/pkcs11/libtessera-pkcs11.so
SIGN_ONCE=$BUILD_DIR/tests/pkcs11/pkcs11_sign_once
PIN=64972053
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessera-p11-performance-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
export TESSERA_CARD_DIR=$WORK/cards
# Both programs find the reader and base libraries on the same path: the tool does not start
# itself again.
export LD_LIBRARY_PATH=$BUILD_DIR/readers/virtual:$BUILD_DIR/client
mkdir -p "$TESSERA_CARD_DIR"
openssl req -x509 -newkey rsa:1024 -sha1 -nodes -days 365 -subj "/CN=Performance CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
"$TOOL" card new "$TESSERA_CARD_DIR/COM1.card" --kind reader >/dev/null
TESSERA_UNLOCK_CODE=UNLOCK42 "$TOOL" issue --ca-key ca.key --ca-cert ca.pem \
  --holder "Performance Holder" >/dev/null 2>&1
head -c 4096 /dev/urandom > data.bin
"$TOOL" cert pubkey -o card.pub >/dev/null

tool_sign="env TESSERA_PIN=$PIN $TOOL sign data.bin -o tool.sig"
module_sign="$SIGN_ONCE $MODULE $PIN data.bin module.sig"
p11tool_sign="pkcs11-tool --module $MODULE --slot 1 --login --pin $PIN --sign -m SHA1-RSA-PKCS --input-file data.bin --output-file p11.sig"

# Card commands: every line of the trace that sends a command.
for name in tool module p11tool; do
  var=${name}_sign
  rm -f trace.txt
  TESSERA_TRACE=$WORK/trace.txt bash -c "${!var}" >/dev/null 2>&1
  echo "$name: $(grep -c ' APDU ' trace.txt || true) card commands" \
    "($(grep ' APDU ' trace.txt | sed 's/.* APDU \(........\).*/\1/' | tr '\n' ' '))," \
    "$(grep -c ' ICC_reset ' trace.txt || true) card resets"
  cp trace.txt "trace-$name.txt"
done
for sig in tool.sig module.sig p11.sig; do
  openssl dgst -sha1 -verify card.pub -signature $sig data.bin >/dev/null
done
cmp -s tool.sig module.sig || { echo "the module's signature differs from the tool's" >&2; exit 1; }
echo "all three signatures verify and are equal"
if [ -n "${SHOW_TRACE:-}" ]; then
  for name in tool module; do echo "--- $name"; cat "trace-$name.txt"; done
fi
hyperfine -N --warmup 3 --export-markdown "$WORK/table.md" "$@" -n "tessera-tool sign" "$tool_sign" \
  -n "C_Initialize..C_Sign..C_Finalize" "$module_sign" \
  -n "pkcs11-tool --sign" "$p11tool_sign"
cat "$WORK/table.md"

#!/usr/bin/env bash
# The PKCS #11 module over PC/SC: cards issued as card files, served into the private pcscd's
# readers (scripts/pcsc-env.sh, the fixture of tests/pcsc), and pkcs11-tool with the module and
# TESSERA_READER=pcsc: the tokens, a signature openssl verifies, the certificate, the token
# edition's decryption.
#   pcsc.sh <source-dir> <build-dir>
set -euo pipefail
SOURCE_DIR=$1
BUILD_DIR=$2
. "$SOURCE_DIR/tests/pcsc/served_cards.sh"
require_pcsc
command -v pkcs11-tool >/dev/null || { echo "FAIL: pkcs11-tool is not installed (opensc)" >&2; exit 1; }
fail() { echo "FAIL: $*" >&2; exit 1; }

MODULE=$BUILD_DIR/src/pkcs11/libtessera-pkcs11.so
CLI=$BUILD_DIR/tools/tessera-tool/tessera-tool
PIN=64972053
cd "$WORK"
mkdir -p cards
openssl req -x509 -newkey rsa:1024 -sha1 -nodes -days 365 -subj "/CN=PCSC Test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
"$TOOL" new cards/COM1.card --kind reader >/dev/null
"$TOOL" new cards/COM2.card --kind token >/dev/null
for port in 1 2; do
  TESSERA_READER=virtual TESSERA_UNLOCK_CODE=UNLOCK42 "$CLI" --card-dir "$WORK/cards" -p $port \
    issue --ca-key ca.key --ca-cert ca.pem --holder "PCSC Holder $port" >/dev/null 2>&1 \
    || fail "issuing COM$port"
  TESSERA_READER=virtual "$CLI" --card-dir "$WORK/cards" -p $port cert read -o card$port.der >/dev/null
  openssl x509 -inform DER -in card$port.der -pubkey -noout > card$port.pub
done
serve "$WORK/cards/COM1.card" 0
serve "$WORK/cards/COM2.card" 1
wait_card 0
wait_card 1

export TESSERA_READER=pcsc
export LD_LIBRARY_PATH=$BUILD_DIR/readers/virtual:$BUILD_DIR/client
p11() { timeout 60 pkcs11-tool --module "$MODULE" "$@"; }
out=$(p11 -L)
echo "$out"
grep -q "token label *: PCSC Holder 1" <<<"$out" || fail "-L: no token in the first reader"
grep -q "token label *: PCSC Holder 2" <<<"$out" || fail "-L: no token in the second reader"

echo "signed through pcscd" > data.txt
p11 --slot 1 --login --pin $PIN --sign -m SHA1-RSA-PKCS --input-file data.txt \
  --output-file sig.bin >/dev/null 2>&1 || fail "--sign"
openssl dgst -sha1 -verify card1.pub -signature sig.bin data.txt || fail "openssl: the signature"
id=$(p11 --slot 1 -O --type cert | sed -n 's/^ *ID: *//p' | head -1)
p11 --slot 1 --read-object --type cert --id "$id" --output-file read.der >/dev/null 2>&1 \
  || fail "--read-object"
cmp -s read.der card1.der || fail "the certificate read through pcscd differs"

echo -n "over pcsc" > note.txt
openssl pkeyutl -encrypt -pubin -inkey card2.pub -in note.txt -out note.enc
TESSERA_PKCS11_EDITION=token p11 --slot 2 --login --pin $PIN --decrypt -m RSA-PKCS \
  --input-file note.enc --output-file note.out >/dev/null 2>&1 || fail "--decrypt"
cmp -s note.txt note.out || fail "the token decrypted something else"
echo "PKCS #11 over PC/SC: tokens, signature, certificate and decryption all good"

#!/usr/bin/env bash
# tessera-pkcs11.dll under Wine, in a fresh 32-bit prefix: a Windows PKCS #11 application
# (tests/pkcs11/windows/pkcs11_dll_test.c) loads it from its folder, beside the issuing edition,
# the base library, the virtual-card reader library and the MinGW builds of libgcrypt and
# libksba, reads the token of a card issued on Linux and signs; openssl checks the signature
# with the certificate the DLL read, which must be the card's.
#   windows_dll.sh <linux build> <windows build>
# Exits 77 (skipped) when Wine or the Windows build's test program is missing.
set -euo pipefail
linux=$(cd "$1" && pwd)
win=$(cd "$2" 2>/dev/null && pwd || true)
program=$win/tests/pkcs11/windows/pkcs11_dll_test.exe
if ! command -v wine >/dev/null || [ -z "$win" ] || [ ! -f "$program" ]; then
  echo "SKIPPED: needs wine and the Windows build's pkcs11_dll_test (cmake --preset mingw;" \
    "cmake --build --preset mingw --target pkcs11_dll_test)"
  exit 77
fi
TOOL=$linux/tools/tessera-tool/tessera-tool
PIN=64972053
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessera-p11-windows-XXXXXX")
export WINEPREFIX=$WORK/prefix WINEARCH=win32 WINEDEBUG=-all DISPLAY=
# Wine keeps its server's socket folder in TMPDIR and leaves it there: inside $WORK, it goes too.
export TMPDIR=$WORK/tmp
mkdir -p "$TMPDIR"
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true  # this prefix's server only
  wineserver -w 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
winpath() { printf 'Z:%s' "${1//\//\\}"; }

bin=$WORK/bin
mkdir -p "$bin" "$WORK/cards"
cp "$program" "$win/src/pkcs11/tessera-pkcs11.dll" "$win/issuing/Tessera_Dozadu1.dll" \
  "$win/client/Tessera_Client.dll" "$win/readers/virtual/tessera.dll" "$bin/"
for dll in libgcrypt-20.dll libgpg-error-0.dll libksba-8.dll; do
  cp "/usr/i686-w64-mingw32/bin/$dll" "$bin/"
done

cd "$WORK"
openssl req -x509 -newkey rsa:1024 -sha1 -nodes -days 365 -subj "/CN=Windows Test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
"$TOOL" --card-dir "$WORK/cards" card new "$WORK/cards/COM1.card" --kind reader >/dev/null
TESSERA_UNLOCK_CODE=UNLOCK42 "$TOOL" --card-dir "$WORK/cards" issue --ca-key ca.key \
  --ca-cert ca.pem --holder "Windows Holder" >/dev/null 2>&1
"$TOOL" --card-dir "$WORK/cards" cert read -o card.der >/dev/null
head -c 3000 /dev/urandom > data.bin

wineboot -i >/dev/null 2>&1
wineserver -w
output=$(cd "$bin" && TESSERA_CARD_DIR=$(winpath "$WORK/cards") wine pkcs11_dll_test.exe $PIN \
  "$(winpath "$WORK/data.bin")" "$(winpath "$WORK/sig.bin")" "$(winpath "$WORK/cert.der")" \
  2>&1 | tr -d '\r' | grep -v "diskperf" || true)
echo "$output"
grep -q "^ok:" <<<"$output" || { echo "FAIL: the Windows program failed" >&2; exit 1; }
cmp -s cert.der card.der || { echo "FAIL: the DLL read another certificate" >&2; exit 1; }
openssl x509 -inform DER -in card.der -pubkey -noout > card.pub
openssl dgst -sha1 -verify card.pub -signature sig.bin data.bin \
  || { echo "FAIL: openssl does not verify the DLL's signature" >&2; exit 1; }
echo "tessera-pkcs11.dll under Wine: token read, signature verified by openssl"

#!/usr/bin/env bash
# PKCS #11 programs nobody here wrote, on virtual cards issued for the run: OpenSC's
# pkcs11-tool, openssl with the pkcs11 engine, GnuTLS's p11tool, p11-kit, NSS's modutil and
# certutil, and the same pkcs11-tool steps against SoftHSM as a peer.
#   clients.sh <source-dir> <build-dir> pkcs11-tool|openssl|p11tool|nss|softhsm
# Everything lives in a folder under TMPDIR, removed on exit; HOME points there too, so that
# p11-kit and NSS read and write nothing of the user's.
set -euo pipefail
SOURCE_DIR=$1
BUILD_DIR=$2
PART=$3
MODULE=$BUILD_DIR/src/pkcs11/libtessera-pkcs11.so
TOOL=$BUILD_DIR/tools/tessera-tool/tessera-tool
PIN=64972053
NEW_PIN=24681357

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessera-p11-clients-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
export TESSERA_CARD_DIR=$WORK/cards
export LD_LIBRARY_PATH=$BUILD_DIR/readers/virtual:$BUILD_DIR/client
unset TESSERA_PKCS11_EDITION TESSERA_PKCS11_LIBRARY
mkdir -p "$HOME" "$TESSERA_CARD_DIR"

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
p11() { pkcs11-tool --module "$MODULE" "$@"; }

# The cards: COM1 a reader card for Alice, COM2 a USB token for Bob, issued with a CA of the run.
openssl req -x509 -newkey rsa:1024 -sha1 -nodes -days 365 -subj "/CN=Clients Test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
"$TOOL" card new "$TESSERA_CARD_DIR/COM1.card" --kind reader >/dev/null
"$TOOL" card new "$TESSERA_CARD_DIR/COM2.card" --kind token >/dev/null
TESSERA_UNLOCK_CODE=UNLOCK42 "$TOOL" -p 1 issue --ca-key ca.key --ca-cert ca.pem \
  --holder "Alice Example" >/dev/null 2>&1 || fail "issuing COM1"
TESSERA_UNLOCK_CODE=UNLOCK42 "$TOOL" -p 2 issue --ca-key ca.key --ca-cert ca.pem \
  --holder "Bob Token" >/dev/null 2>&1 || fail "issuing COM2"
"$TOOL" -p 1 cert read -o alice.der >/dev/null
"$TOOL" -p 2 cert read -o bob.der >/dev/null
openssl x509 -inform DER -in alice.der -pubkey -noout > alice.pub
openssl x509 -inform DER -in bob.der -pubkey -noout > bob.pub
echo "I agree." > data.txt

# The same steps on any module: list, objects, a signature openssl verifies, the certificate,
# random bytes.  sign_and_check <module> <slot> <pin> <public key PEM> <certificate DER or "">
sign_and_check() {
  local module=$1 slot=$2 pin=$3 pub=$4 cert=$5
  local p="pkcs11-tool --module $module --slot $slot"
  $p --login --pin "$pin" --sign -m SHA1-RSA-PKCS --input-file data.txt \
    --output-file sig.bin >/dev/null 2>&1 || fail "$module: pkcs11-tool --sign"
  openssl dgst -sha1 -verify "$pub" -signature sig.bin data.txt >/dev/null \
    || fail "$module: openssl does not verify pkcs11-tool's signature"
  if [ -n "$cert" ]; then
    local id
    id=$($p -O --type cert | sed -n 's/^ *ID: *//p' | head -1)
    [ -n "$id" ] || fail "$module: no certificate ID"
    $p --read-object --type cert --id "$id" --output-file read.der >/dev/null 2>&1 \
      || fail "$module: --read-object --type cert"
    cmp -s read.der "$cert" || fail "$module: the certificate read differs from the card's"
  fi
  $p --generate-random 32 --output-file random.bin >/dev/null 2>&1 \
    || fail "$module: --generate-random"
  [ "$(stat -c %s random.bin)" = 32 ] || fail "$module: not 32 random bytes"
}

case "$PART" in
pkcs11-tool)
  step "pkcs11-tool -L"
  out=$(p11 -L)
  echo "$out"
  grep -q "token label *: Alice Example" <<<"$out" || fail "-L does not show Alice's token"
  grep -q "token label *: Bob Token" <<<"$out" || fail "-L does not show Bob's token"
  grep -q "pin min/max *: 8/8" <<<"$out" || fail "-L does not show the PIN length"

  step "pkcs11-tool -O (before and after login)"
  out=$(p11 --slot 1 -O)
  echo "$out"
  grep -q "Certificate Object" <<<"$out" || fail "-O lists no certificate"
  grep -q "Public Key Object; RSA 1024 bits" <<<"$out" || fail "-O lists no public key"
  out=$(p11 --slot 1 -O --login --pin $PIN)
  grep -q "Private Key Object; RSA" <<<"$out" || fail "-O after login lists no private key"

  step "pkcs11-tool -M"
  out=$(p11 --slot 1 -M)
  echo "$out"
  grep -q "SHA1-RSA-PKCS, keySize={1024,1024}, hw, sign, verify" <<<"$out" \
    || fail "-M: SHA1-RSA-PKCS"

  step "pkcs11-tool --sign, --read-object, --generate-random (issuing edition)"
  sign_and_check "$MODULE" 1 $PIN alice.pub alice.der

  step "pkcs11-tool --login --test"
  out=$(p11 --slot 1 --login --pin $PIN --test 2>&1) || { echo "$out"; fail "--test"; }
  echo "$out"
  grep -q "No errors" <<<"$out" || fail "--test reported errors"

  step "pkcs11-tool --change-pin, and back"
  p11 --slot 1 --login --pin $PIN --change-pin --new-pin $NEW_PIN >/dev/null 2>&1 \
    || fail "--change-pin"
  if p11 --slot 1 --login --pin $PIN -O >/dev/null 2>&1; then fail "the old PIN still opens"; fi
  p11 --slot 1 --login --pin $NEW_PIN --change-pin --new-pin $PIN >/dev/null 2>&1 \
    || fail "--change-pin back"
  # The wrong PIN above used a try; the token says so only in this process, and the card's
  # good PIN resets it.
  sign_and_check "$MODULE" 1 $PIN alice.pub ""

  step "token edition: --decrypt of an openssl pkeyutl -encrypt ciphertext"
  echo -n "meet at noon" > note.txt
  openssl pkeyutl -encrypt -pubin -inkey bob.pub -in note.txt -out note.enc
  TESSERA_PKCS11_EDITION=token p11 --slot 2 --login --pin $PIN --decrypt -m RSA-PKCS \
    --input-file note.enc --output-file note.out >/dev/null 2>&1 || fail "--decrypt"
  cmp -s note.txt note.out || fail "the token decrypted something else"
  step "token edition: pkcs11-tool --login --test (decryption included)"
  out=$(TESSERA_PKCS11_EDITION=token p11 --slot 2 --login --pin $PIN --test 2>&1) \
    || { echo "$out"; fail "token --test"; }
  echo "$out" | sed -n '/^Decrypt/,$p'
  grep -q "No errors" <<<"$out" || fail "token --test reported errors"
  step "token edition: signing and the certificate"
  TESSERA_PKCS11_EDITION=token sign_and_check "$MODULE" 2 $PIN bob.pub bob.der
  ;;

openssl)
  step "openssl with the pkcs11 engine signs with a pkcs11: URI"
  engine=$(find /usr/lib -name pkcs11.so -path "*engines*" | head -1)
  [ -n "$engine" ] || fail "the pkcs11 engine is not installed (libengine-pkcs11-openssl)"
  cat > openssl.cnf <<CONF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $MODULE
init = 0
CONF
  uri="pkcs11:token=Alice%20Example;object=Alice%20Example;type=private;pin-value=$PIN"
  OPENSSL_CONF=$WORK/openssl.cnf openssl dgst -sha1 -engine pkcs11 -keyform engine \
    -sign "$uri" -out engine.sig data.txt 2>engine.log || { cat engine.log; fail "engine sign"; }
  openssl dgst -sha1 -verify alice.pub -signature engine.sig data.txt \
    || fail "openssl does not verify the engine's signature"
  # The same again through the engine's own verification with the card's public key.
  OPENSSL_CONF=$WORK/openssl.cnf openssl dgst -sha1 -engine pkcs11 -keyform engine \
    -verify "pkcs11:token=Alice%20Example;type=public" -signature engine.sig data.txt \
    2>>engine.log || { cat engine.log; fail "engine verify"; }
  ;;

p11tool)
  step "p11-kit finds the module through a module file"
  # p11-kit reads a user's ~/.config/pkcs11/modules, except in programs running as root, which
  # read only the system's folders: there the run's folder is mounted over
  # /usr/share/p11-kit/modules in a mount namespace of the programs' own.
  modules=$XDG_CONFIG_HOME/pkcs11/modules
  mkdir -p "$modules"
  sed "s|^module: .*|module: $MODULE|" "$SOURCE_DIR/packaging/p11-kit/tessera.module" \
    > "$modules/tessera.module"
  with_modules() {
    if [ "$(id -u)" = 0 ]; then
      unshare -m sh -c 'mount --bind "$0" /usr/share/p11-kit/modules && exec "$@"' "$modules" "$@"
    else
      "$@"
    fi
  }
  if [ "$(id -u)" = 0 ] && ! with_modules true 2>/dev/null; then
    echo "SKIPPED: running as root without the right to make a mount namespace"
    exit 77
  fi
  out=$(with_modules p11-kit list-modules 2>&1)
  echo "$out" | sed -n '/^tessera/,/^[^ ]/p'
  grep -q "^tessera: $MODULE" <<<"$out" || fail "p11-kit list-modules does not list tessera"
  grep -q "token: Alice Example" <<<"$out" || fail "p11-kit does not see Alice's token"

  step "p11tool --list-all"
  out=$(with_modules p11tool --list-all "pkcs11:token=Alice%20Example" 2>&1)
  echo "$out"
  grep -q "Type: X.509 Certificate" <<<"$out" || fail "p11tool sees no certificate"
  grep -q "Type: Public key (RSA-1024)" <<<"$out" || fail "p11tool sees no public key"
  out=$(with_modules p11tool --list-all-certs "pkcs11:token=Alice%20Example" 2>&1)
  grep -q "Label: Alice Example" <<<"$out" || fail "p11tool --list-all-certs"
  out=$(GNUTLS_PIN=$PIN with_modules p11tool --login --list-privkeys \
    "pkcs11:token=Alice%20Example" 2>&1)
  echo "$out"
  grep -q "Type: Private key (RSA-1024)" <<<"$out" || fail "p11tool sees no private key"
  step "p11tool --test-sign: SHA-1 signs, SHA-256 (which the card cannot sign) is refused"
  key="pkcs11:token=Alice%20Example;object=Alice%20Example;type=private"
  out=$(GNUTLS_PIN=$PIN with_modules p11tool --login --test-sign --hash SHA1 "$key" 2>&1) || true
  echo "$out"
  grep -q "Verifying against public key in the token... ok" <<<"$out" || fail "p11tool --test-sign"
  if GNUTLS_PIN=$PIN with_modules p11tool --login --test-sign --hash SHA256 "$key" >out.txt 2>&1; then
    cat out.txt
    fail "p11tool signed with SHA-256"
  fi
  grep -q "Cannot sign data" out.txt || { cat out.txt; fail "p11tool: SHA-256 not refused"; }
  ;;

nss)
  step "NSS: modutil -add, then certutil -L -h all"
  mkdir nssdb
  certutil -N -d sql:nssdb --empty-password
  modutil -dbdir sql:nssdb -add tessera -libfile "$MODULE" -force >/dev/null
  out=$(modutil -dbdir sql:nssdb -list)
  echo "$out"
  grep -q "token: Alice Example" <<<"$out" || fail "modutil does not see Alice's token"
  echo "$PIN" > pin.txt
  out=$(certutil -L -h all -d sql:nssdb -f pin.txt)
  echo "$out"
  grep -q "^Alice Example:Alice Example" <<<"$out" || fail "certutil does not see Alice's certificate"
  grep -q "^Bob Token:Bob Token" <<<"$out" || fail "certutil does not see Bob's certificate"
  out=$(certutil -K -h "Alice Example" -d sql:nssdb -f pin.txt)
  echo "$out"
  grep -q "rsa .*Alice Example" <<<"$out" || fail "certutil -K does not see the private key"
  ;;

softhsm)
  step "the same pkcs11-tool steps on SoftHSM, side by side"
  softhsm=$(find /usr/lib -name libsofthsm2.so | head -1)
  [ -n "$softhsm" ] || fail "softhsm2 is not installed"
  mkdir softhsm-tokens
  echo "directories.tokendir = $WORK/softhsm-tokens" > softhsm2.conf
  export SOFTHSM2_CONF=$WORK/softhsm2.conf
  softhsm2-util --init-token --free --label peer --pin $PIN --so-pin 12345678 >/dev/null
  pkcs11-tool --module "$softhsm" --token-label peer --login --pin $PIN --keypairgen \
    --key-type rsa:1024 --id 01 --label peer >/dev/null 2>&1 || fail "softhsm key pair"
  pkcs11-tool --module "$softhsm" --token-label peer --read-object --type pubkey --id 01 \
    --output-file peer.der >/dev/null 2>&1
  openssl pkey -pubin -inform DER -in peer.der -out peer.pub
  slot=$(pkcs11-tool --module "$softhsm" -L | sed -n 's/^Slot [0-9]* (\(0x[0-9a-f]*\)).*/\1/p' | head -1)
  for who in tessera softhsm; do
    if [ $who = tessera ]; then
      sign_and_check "$MODULE" 1 $PIN alice.pub alice.der
    else
      sign_and_check "$softhsm" "$slot" $PIN peer.pub ""
    fi
    echo "$who: pkcs11-tool --sign verified by openssl, --generate-random 32: ok"
  done
  ;;

*)
  echo "usage: $0 <source-dir> <build-dir> pkcs11-tool|openssl|p11tool|nss|softhsm" >&2
  exit 2
  ;;
esac
echo "clients $PART: all passed"

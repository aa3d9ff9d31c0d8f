#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.  Safe to run again:
# it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format clang-tidy
  libgcrypt20-dev libksba-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libssl-dev openssl xxd help2man hyperfine
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  pcscd libpcsclite-dev vsmartcard-vpcd opensc iproute2 util-linux
  libp11-kit-dev p11-kit libengine-pkcs11-openssl gnutls-bin libnss3-tools softhsm2 hyperfine
  libgcrypt-mingw-w64-dev libksba-mingw-w64-dev libgpg-error-mingw-w64-dev llvm
  libclang-rt-14-dev  # libFuzzer for scripts/fuzz.sh
  wine wine32:i386
  debootstrap lintian dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  # Wine runs the 32-bit Windows tests with wine32, an i386 package.
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the Debian packages of a build into a fresh Debian 12 (bookworm) root and uses them
# there as a developer on a new machine would (tests/package/consume.sh, prefix /usr): the README's
# C example built with pkg-config and with find_package, run on a virtual card without any
# library path or TESSERA_* variable.  Also runs lintian on the packages (errors fail).
#
#   debian_root.sh <build dir configured with the prefix /usr> <source dir>
#   debian_root.sh --base-only <build dir>    only the base root's tarball, e.g. ahead of time
#
# Needs root (debootstrap, chroot, mounts).  The base root comes from debootstrap with the
# machine's configured Debian mirror; it is kept as a tarball in <build>/debian-root/ so that
# later runs only unpack it.  Each run unpacks a fresh root and removes it on every exit, its
# mounts first.
set -euo pipefail
base_only=false
if [ "${1:-}" = --base-only ]; then
  base_only=true
  shift
  mkdir -p "$1"
fi
build=$(cd "$1" && pwd)
source_dir=""
$base_only || source_dir=$(cd "$2" && pwd)
cache=$build/debian-root
base_tarball=$cache/bookworm-base.tar
# What the test uses in the root besides the packages' own dependencies, which dpkg then checks.
extra=gcc,libc6-dev,make,cmake,pkgconf,binutils,findutils,libgcrypt20,libksba8,libpcsclite1,libstdc++6

started=$SECONDS
phase() {
  echo "== $1 ($((SECONDS - started)) s)"
}

[ "$(id -u)" -eq 0 ] || { echo "debian_root.sh needs root" >&2; exit 1; }
mkdir -p "$cache"

# remove_tree DIR: unmounts everything below DIR, deepest first, then removes it.
remove_tree() {
  local dir=$1
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  { findmnt -rn -o TARGET | grep -F "$dir/" || true; } | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null || true
  done
  if findmnt -rn -o TARGET | grep -qF "$dir/"; then
    echo "debian_root.sh: mounts left below $dir; not removing it" >&2
  else
    rm -rf --one-file-system "$dir"
  fi
}

root=""
staging=""
cleanup() {
  local status=$?
  remove_tree "$root"
  # A debootstrap cut short leaves a half-made root, with proc mounted in it.
  remove_tree "$staging"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A run killed outright (a test timeout's SIGKILL) cannot clean up: its root goes now.
for stale in "$cache"/root-*; do
  remove_tree "$stale"
done

# The base root, made once and kept as a tarball; one maker at a time (the test command may start
# one ahead of time: this run then waits for its tarball instead of making another).
make_base() {
  [ -s "$base_tarball" ] && return 0
  phase "debootstrap bookworm (once; kept in $base_tarball)"
  # The machine's own Debian mirror: the first source of the suite bookworm.
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sources+=("$f")
  done
  mirror=$(awk '
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm" && !found) found = uri }
    /^deb / && $3 == "bookworm" && !found { found = $2 }
    END { print found }' "${sources[@]}" /dev/null)
  mirror=${mirror:-http://deb.debian.org/debian}
  staging=$cache/staging
  # A mirror that drops a download now and then: up to three tries, each from scratch.
  for try in 1 2 3; do
    remove_tree "$staging"
    if debootstrap --variant=minbase --include="$extra" bookworm "$staging" "$mirror" \
      >"$cache/debootstrap.log" 2>&1; then
      break
    fi
    tail -5 "$cache/debootstrap.log"
    [ "$try" -lt 3 ] || { tail -30 "$cache/debootstrap.log"; exit 1; }
    echo "debootstrap failed (try $try of 3); again in 10 s"
    sleep 10
  done
  rm -rf "$staging"/var/cache/apt/archives/*.deb
  tar -C "$staging" -cf "$base_tarball.part" . && mv "$base_tarball.part" "$base_tarball"
  remove_tree "$staging"
  staging=""
}
with_base() {
  exec 9>"$cache/base.lock"
  flock 9
  make_base
  flock -u 9
}

if $base_only; then
  with_base
  exit 0
fi

phase "Debian packages"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >"$build/packages.log" 2>&1) ||
  { cat "$build/packages.log"; exit 1; }
mapfile -t debs < <(find "$build/packages" -maxdepth 1 -name '*.deb' | sort)
[ ${#debs[@]} -eq 3 ] || { echo "expected 3 packages, got: ${debs[*]}" >&2; exit 1; }
for deb in "${debs[@]}"; do
  echo "   $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

phase "lintian"
if command -v lintian >/dev/null; then
  lintian_out=$(lintian --no-tag-display-limit "${debs[@]}" 2>&1) || true
  echo "${lintian_out:-   no tags}"
  if echo "$lintian_out" | grep -q '^E: '; then
    echo "lintian reports errors" >&2
    exit 1
  fi
fi

with_base

phase "fresh root"
root=$(mktemp -d "$cache/root-XXXXXX")
tar -C "$root" -xf "$base_tarball"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

phase "dpkg -i"
mkdir -p "$root/tmp/packages"
cp "${debs[@]}" "$root/tmp/packages/"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  sh -c 'dpkg -i /tmp/packages/*.deb' >"$cache/dpkg.log" 2>&1 || { cat "$cache/dpkg.log"; exit 1; }
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin dpkg-query -W \
  libtessera-dozadu1 libtessera-dozadu1-dev tessera-tools | sed 's/^/   /'
[ -d "$root/etc/tessera" ] || { echo "/etc/tessera missing" >&2; exit 1; }

phase "consume"
cp "$source_dir/README.md" "$source_dir/tests/package/consume.sh" \
  "$source_dir/tests/readme/readme_blocks.sh" "$root/tmp/"
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root \
  bash /tmp/consume.sh /tmp/README.md /tmp/consume /usr

phase "done"

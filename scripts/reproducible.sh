#!/usr/bin/env bash
# Same sources, same bytes: unpacks one commit (default HEAD) into two folders of different
# names and depths, builds the shipped parts in each (preset "package" settings: prefix /usr,
# TESSERA_REPRODUCIBLE=ON, no tests) without ccache and with SOURCE_DATE_EPOCH from that
# commit, installs each into a staging folder and makes the Debian packages, then compares the
# installed files and the packages byte for byte.
#
#   scripts/reproducible.sh [commit, default HEAD] [work folder, default build-repro]
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")
work=$(mkdir -p "${2:-build-repro}" && cd "${2:-build-repro}" && pwd)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct "$commit")}
export CCACHE_DISABLE=1
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
jobs=${JOBS:-2}
started=$SECONDS
echo "commit $commit, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

copies=("$work/one/src" "$work/second-copy/deeper/tessera")
for src in "${copies[@]}"; do
  rm -rf "$src" "$src.staging" "$src.packages"
  mkdir -p "$src"
  # Files unpacked now, with the times of now: the build must not depend on them either.
  git archive "$commit" | tar -x -m -C "$src"
done
for src in "${copies[@]}"; do
  echo "== build in $src"
  t=$SECONDS
  (cd "$src" &&
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DTESSERA_REPRODUCIBLE=ON -DTESSERA_BUILD_TESTS=OFF >"$src.log" 2>&1 &&
    cmake --build build -j"$jobs" >>"$src.log" 2>&1 &&
    DESTDIR=$src.staging cmake --install build >>"$src.log" 2>&1 &&
    (cd build && cpack -G DEB -B "$src.packages" >>"$src.log" 2>&1)) ||
    { tail -30 "$src.log"; exit 1; }
  echo "   built, installed and packaged in $((SECONDS - t)) s"
done

status=0
a=${copies[0]} b=${copies[1]}
echo "== installed files"
if diff -r --no-dereference "$a.staging" "$b.staging" >"$work/installed.diff" 2>&1; then
  echo "   identical: $(find "$a.staging" -type f | wc -l) files"
  (cd "$a.staging" && find . -type f -name '*.so*' -o -type f -path './usr/bin/*' | sort |
    xargs sha256sum | sed 's/^/   /')
else
  status=1
  sed 's/^/   /' "$work/installed.diff"
fi
echo "== Debian packages"
for deb in "$a.packages"/*.deb; do
  other=$b.packages/$(basename "$deb")
  if cmp -s "$deb" "$other"; then
    echo "   identical: $(basename "$deb") $(sha256sum <"$deb" | cut -c1-16)"
  else
    status=1
    echo "   DIFFER: $(basename "$deb")"
  fi
done
echo "reproducible.sh: $((SECONDS - started)) s, $([ $status -eq 0 ] && echo same bytes || echo DIFFERENCES)"
exit $status

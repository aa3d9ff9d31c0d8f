#!/usr/bin/env bash
# Builds everything and runs every test, phase by phase:
#   deps      the Debian packages the build and the tests need
#   native    the Linux build (both editions, all tools) and all its tests
#   lint      clang-format and clang-tidy of the library
#   clang     the library built with clang
#   sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build and all its tests
#   tsan      ThreadSanitizer build of the multi-threaded card tests, and those tests
#   fuzz      every libFuzzer target, briefly, over its corpus
#   windows   the 32-bit Windows build, its export check, packages and tests under Wine
#   package   the Debian packages, installed into a fresh Debian 12 root and used there
#
#   scripts/test.sh                 every phase
#   scripts/test.sh --only PHASE    one phase (deps are checked first), e.g. --only sanitize
#   scripts/test.sh --quick         day-to-day: the native build, then the unit, ABI, client,
#                                   virtual card, lifecycle and tool tests (no PC/SC)
#
# Each phase prints its start, its duration and a one-line summary; a failure names the phase
# and the command that runs it alone.  Temporary folders of the tests live in one folder of the
# run, removed at the end, as are the PC/SC fixtures, whether the run passes, fails or is
# interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

all_phases=(deps native lint clang sanitize tsan fuzz windows package)
phases=("${all_phases[@]}")
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true; phases=(deps native) ;;
  --only)
    [ -n "${2:-}" ] || { echo "usage: $0 [--quick | --only PHASE]" >&2; exit 2; }
    [[ " ${all_phases[*]} " == *" $2 "* ]] || {
      echo "unknown phase '$2'; phases: ${all_phases[*]}" >&2; exit 2; }
    phases=(deps "$2")
    [ "$2" = deps ] && phases=(deps)
    ;;
  *) echo "usage: $0 [--quick | --only PHASE]" >&2; exit 2 ;;
esac

jobs=$(nproc)
# Many tests spend most of their time waiting (on pcscd noticing a card, on child processes):
# four per core keep the cores busy (native suite on 2 cores: 50 s with two per core, 32 s with
# four).
test_jobs=$((jobs * 4))
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessera-test-XXXXXX")
export TMPDIR=$run_tmp
current=""

base_pid=""
cleanup() {
  local status=$?
  if [ -n "$base_pid" ]; then
    # The Debian base root being made ahead of time: its own cleanup unmounts and removes it.
    kill -TERM -- "-$base_pid" 2>/dev/null || true
    wait "$base_pid" 2>/dev/null || true
  fi
  for dir in build build-sanitize build-tsan build-package; do
    for state in "$dir"/pcsc-state*/; do
      if [ -f "$state/state" ]; then
        scripts/pcsc-env.sh stop "$state" >/dev/null 2>&1 || true
      fi
    done
  done
  rm -rf "$run_tmp"
  if [ $status -ne 0 ] && [ -n "$current" ]; then
    echo
    echo "FAILED: phase '$current' (exit $status)"
    echo "run it alone: scripts/test.sh --only $current"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

summary=""
phase() {  # phase NAME: runs phase_NAME with its header, duration and summary
  current=$1
  local start=$SECONDS
  echo
  echo "== [$1] start $(date -u +%H:%M:%S) =="
  summary=""
  "phase_$1"
  echo "== [$1] done in $((SECONDS - start)) s${summary:+: $summary} =="
  current=""
}

# ctest with a one-line summary of its result.
run_ctest() {
  local log=$run_tmp/ctest.log
  local status=0
  ctest "$@" 2>&1 | tee "$log" || status=$?
  summary=$(grep -E "tests passed" "$log" | tail -1 || true)
  return "$status"
}

phase_deps() {
  scripts/install-deps.sh
  summary="packages present"
}

phase_native() {
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs"
  if $quick; then
    run_ctest --preset default -j "$test_jobs" -E '^(pcsc|vpcd)'
  else
    run_ctest --preset default -j "$test_jobs"
  fi
}

phase_lint() {
  [ -f build/compile_commands.json ] || cmake --preset default >/dev/null
  scripts/tidy.sh build
  summary="clean"
}

phase_clang() {
  cmake --preset clang >/dev/null
  cmake --build --preset clang -j "$jobs" --target Tessera_Dozadu1_issuing Tessera_Dozadu1_token
  summary="both editions build"
}

phase_sanitize() {
  cmake --preset sanitize >/dev/null
  cmake --build --preset sanitize -j "$jobs"
  run_ctest --preset sanitize -j "$test_jobs" && return 0
  # LeakSanitizer's stop-the-world tracer now and then crashes at a process's exit on this
  # toolchain ("Tracer caught signal 11"): a fault of the checker, not a leak report, seen about
  # once in a few thousand exits.  Only then, the failed tests run once more; a real failure
  # fails again.
  grep -q "Tracer caught signal" "$run_tmp/ctest.log" || return 1
  echo "LeakSanitizer's tracer crashed (a checker fault, not a leak): the failed tests again"
  run_ctest --preset sanitize --rerun-failed
}

phase_tsan() {
  cmake --preset tsan >/dev/null
  # tessera-tool first: its compile is the longest, and ninja starts targets in the order named.
  cmake --build --preset tsan -j "$jobs" --target tessera-tool lifecycle_tests pkcs11_tests \
    Tessera_Dozadu1_issuing Tessera_Dozadu1_token Tessera_Client tessera-card tessera-pkcs11 \
    tessera_virtual OrrinUsbToken_virtual
  run_ctest --preset tsan -j "$jobs" -R '^(lifecycle_handles|pkcs11_issuing|pkcs11_token)$'
}

phase_fuzz() {
  if [ ! -x scripts/fuzz.sh ]; then
    summary="no fuzz targets"
    return 0
  fi
  scripts/fuzz.sh --smoke
  summary="every target ran its smoke run"
}

phase_windows() {
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw -j "$jobs" --target tessera-tool windows_test_folders dist \
    tessera-pkcs11 pkcs11_dll_test
  scripts/check-exports.sh build-mingw
  # The Wine tests compare with a Linux build; the native phase makes it when it ran.
  if [ ! -x build/tests/reference_session ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$jobs"
  fi
  # The PKCS #11 DLL's test has a Wine prefix of its own: it runs beside the others, its output
  # shown after theirs.
  local dll_log=$run_tmp/pkcs11-dll.log dll_status=0 dll_pid
  tests/pkcs11/windows_dll.sh build build-mingw >"$dll_log" 2>&1 &
  dll_pid=$!
  scripts/test-windows.sh build-mingw build || { wait "$dll_pid" || true; return 1; }
  wait "$dll_pid" || dll_status=$?
  cat "$dll_log"
  [ $dll_status -eq 0 ] || return $dll_status
  summary="Windows build, exports and Wine tests passed"
}

# The package phase's Debian base root comes from the network: made while the other phases
# build, in a session of its own so that an interrupt stops all of it.
start_base_root() {
  [[ " ${phases[*]} " == *" package "* ]] || return 0
  [ -s build-package/debian-root/bookworm-base.tar ] && return 0
  mkdir -p build-package
  setsid tests/package/debian_root.sh --base-only build-package \
    >"$run_tmp/base-root.log" 2>&1 </dev/null &
  base_pid=$!
}

phase_package() {
  cmake --preset package >/dev/null
  cmake --build --preset package -j "$jobs"
  if [ -n "$base_pid" ]; then
    local base_status=0
    wait "$base_pid" || base_status=$?
    base_pid=""
    # On failure the package test makes the root itself, and says why if it cannot.
    if [ $base_status -ne 0 ]; then
      echo "the Debian base root made ahead of time failed:"
      tail -5 "$run_tmp/base-root.log"
    fi
  fi
  run_ctest --preset package -L package
}

total_start=$SECONDS
for p in "${phases[@]}"; do
  phase "$p"
  [ "$p" != deps ] || start_base_root
done
echo
echo "== all phases passed (${phases[*]}) in $((SECONDS - total_start)) s =="

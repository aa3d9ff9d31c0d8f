#!/usr/bin/env bash
# Builds the libFuzzer targets with the fuzz preset (build-fuzz/) and runs them.
#   scripts/fuzz.sh --smoke            every target for a short time (about 8 s each) over its
#                                      committed corpus; fails on any crash, leak or timeout
#   scripts/fuzz.sh --long [SECONDS]   every target for SECONDS (default 600), one after the
#                                      other, its corpus growing in build-fuzz/fuzz-corpus/
#   scripts/fuzz.sh --runs N           every target for N executions (the figures of
#                                      docs/robustness.md), corpus as with --long
#   ... --only T1,T2                   after the mode: just those targets
#   scripts/fuzz.sh --seeds            makes fuzz/corpus/* and fuzz/data/ again (certificates
#                                      with openssl, the rest with the fuzz_seeds program)
# Targets: client_cert pem exports_issuing exports_token card_os card_file vpcd.  Scratch
# corpora live in $TMPDIR and are removed on exit; crash inputs are kept in
# build-fuzz/fuzz-artifacts/ and named on failure.  The committed corpora are read, never
# written.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(client_cert pem exports_issuing exports_token card_os card_file vpcd)
mode=${1:-}
seconds=600
runs=-1
case "$mode" in
  --smoke) seconds=8; shift ;;
  --long)
    shift
    if [[ "${1:-}" =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
    ;;
  --runs)
    [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "usage: $0 --runs N" >&2; exit 2; }
    runs=$2; seconds=0; shift 2
    ;;
  --seeds) shift ;;
  *)
    echo "usage: $0 --smoke | --long [SECONDS] | --runs N | --seeds  [--only T1,T2]" >&2
    exit 2
    ;;
esac
if [ "${1:-}" = "--only" ]; then
  IFS=, read -ra chosen <<<"${2:-}"
  for t in "${chosen[@]}"; do
    [[ " ${targets[*]} " == *" $t "* ]] || { echo "targets: ${targets[*]}" >&2; exit 2; }
  done
  targets=("${chosen[@]}")
fi

repo=$(pwd)
build=$repo/build-fuzz
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
fi
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
cmake --preset fuzz >/dev/null
if [ "$mode" = "--seeds" ]; then
  cmake --build --preset fuzz -j "$jobs" --target fuzz_seeds
else
  cmake --build --preset fuzz -j "$jobs" --target fuzz_targets
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessera-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if [ "$mode" = "--seeds" ]; then
  # Certificates for the base library's parser and the exports: a 1024-bit RSA CA (also the
  # exports' casign.cer), a user certificate it signs (UTCTime), one with GeneralizedTime
  # validity, an EC certificate, and one whose CN is a UTF8String beyond ASCII.
  certs=fuzz/corpus/client_cert
  mkdir -p "$certs" fuzz/data
  (
    cd "$scratch"
    q() { "$@" >/dev/null 2>&1; }
    q openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 3650 \
      -subj "/CN=Fuzz CA/O=Tessera Fuzz" -sha1
    q openssl req -newkey rsa:1024 -nodes -keyout user.key -out user.csr \
      -subj "/C=DE/O=Tessera Fuzz/OU=Cards/CN=Fuzz User"
    q openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 0xF1E2D3C4B5A69788 \
      -days 3650 -sha1 -out user.pem
    q openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 15000 \
      -sha1 -out long.pem
    q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key \
      -out ec.pem -days 365 -subj "/CN=Fuzz EC"
    q openssl req -x509 -newkey rsa:1024 -nodes -keyout utf8.key -out utf8.pem -days 365 \
      -utf8 -subj "/CN=$(printf 'J\303\274rgen Gro\303\237')"
    for c in ca user long ec utf8; do
      openssl x509 -in $c.pem -outform DER -out $c.der
    done
  )
  cp "$scratch/ca.der" fuzz/data/casign.cer
  for c in user long ec utf8; do cp "$scratch/$c.der" "$certs/$c.der"; done
  cp "$scratch/ca.der" "$certs/ca.der"
  "$build/fuzz/fuzz_seeds" fuzz
  echo "seeds written under fuzz/corpus and fuzz/data"
  exit 0
fi

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
total_start=$SECONDS
# run_target T: runs fuzz_T; its summary line goes to $scratch/T.summary, its exit status to
# $scratch/T.status.
run_target() {
  local t=$1 corpus
  if [ "$mode" = "--smoke" ]; then
    corpus=$scratch/$t
  else
    corpus=$build/fuzz-corpus/$t
  fi
  mkdir -p "$corpus"
  local log=$scratch/$t.log start=$SECONDS status=0
  # New inputs go to the first folder; the committed corpus is only read.  -timeout: an input
  # that takes over 10 s counts as a hang.
  # The targets run in the scratch folder: anything they leave lands there.
  (cd "$scratch" && "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -runs="$runs" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$corpus" "$repo/fuzz/corpus/$t") >"$log" 2>&1 || status=$?
  local executed last
  executed=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  last=$(grep -E "^#[0-9]+.*cov:" "$log" | tail -1 | grep -oE "cov: .*" || true)
  echo "fuzz_$t: ${executed:-?} runs in $((SECONDS - start)) s; $last" >"$scratch/$t.summary"
  echo "$status" >"$scratch/$t.status"
}
# Smoke runs are short and each fuzzer uses one core: as many at once as there are cores.  Long
# runs go one after the other, each with the machine to itself.
at_once=1
[ "$mode" != "--smoke" ] || at_once=$(nproc)
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$at_once" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
for t in "${targets[@]}"; do
  cat "$scratch/$t.summary"
  status=$(cat "$scratch/$t.status")
  if [ "$status" -ne 0 ]; then
    echo "FAILED: fuzz_$t (exit $status); its output:" >&2
    grep -vE '^#[0-9]+' "$scratch/$t.log" | tail -60 >&2
    echo "crash input: $(ls -t "$artifacts/$t-"* 2>/dev/null | head -1)" >&2
    exit 1
  fi
done
echo "all fuzz targets ran in $((SECONDS - total_start)) s without a fault"

#!/usr/bin/env bash
# Hashing and signing a large file through tessera-tool, side by side with `openssl dgst -sha1`
# on the same file, in one hyperfine run: the file mapped, standard input redirected from it,
# and standard input a pipe.  Prints hyperfine's table and the ratios to openssl.
#
# Usage: bench/sign_large.sh [BUILD_DIR] [SIZE]     (defaults: build, 1G; SIZE as head -c takes)
# Needs: hyperfine, openssl, python3, the built tessera-tool and tessera-card.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
size=${2:-1G}
tool="$build/tools/tessera-tool/tessera-tool"
runs=${RUNS:-10}

work=$(mktemp -d "${TMPDIR:-/tmp}/tessera-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export TESSERA_CARD_DIR="$work/cards" TESSERA_SYSTEM_DIR="$work/system" TESSERA_READER=virtual
mkdir -p "$TESSERA_SYSTEM_DIR"
openssl req -x509 -newkey rsa:1024 -sha1 -nodes -days 30 -subj "/CN=Bench CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
"$tool" card new "$TESSERA_CARD_DIR/COM1.card" >/dev/null
TESSERA_UNLOCK_CODE=UNLOCK42 "$tool" issue --ca-key ca.key --ca-cert ca.pem >/dev/null
export TESSERA_PIN=64972053

head -c "$size" /dev/urandom >data.bin
echo "file: $(stat -c %s data.bin) bytes; $(nproc) CPUs; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
# The signature is the card's over the SHA-1 openssl computes.
digest=$(openssl dgst -sha1 -r data.bin | cut -c1-40)
[[ "$("$tool" sign data.bin)" == "$("$tool" sign --digest "$digest")" ]] || {
  echo "the tool's signature of the file is not the signature of its SHA-1" >&2
  exit 1
}

hyperfine --warmup 2 --runs "$runs" --export-json results.json \
  -n "openssl dgst -sha1 FILE" "openssl dgst -sha1 data.bin" \
  -n "tessera-tool sign FILE" "$tool sign data.bin" \
  -n "tessera-tool sign < FILE" "$tool sign < data.bin" \
  -n "cat FILE | tessera-tool sign" "cat data.bin | $tool sign" \
  -n "cat FILE | openssl dgst -sha1" "cat data.bin | openssl dgst -sha1"

python3 - <<'PY'
import json
results = {r["command"]: r for r in json.load(open("results.json"))["results"]}
def ratio(a, b, key):
    return results[a][key] / results[b][key]
base = "openssl dgst -sha1 FILE"
print()
# CPU time (user + system) as well: on a machine shared with other work it varies far less
# than the time on the clock.
for r in results.values():
    r["cpu"] = r["user"] + r["system"]
print("| what | mean s | median s | median / openssl | CPU s | CPU / openssl |")
print("|---|---|---|---|---|---|")
for name, r in results.items():
    print(f"| `{name}` | {r['mean']:.3f} | {r['median']:.3f} | {ratio(name, base, 'median'):.2f} "
          f"| {r['cpu']:.3f} | {ratio(name, base, 'cpu'):.2f} |")
pipe, file = "cat FILE | tessera-tool sign", "tessera-tool sign FILE"
print()
print(f"pipe / file (tessera-tool): median {ratio(pipe, file, 'median'):.2f}, "
      f"CPU {ratio(pipe, file, 'cpu'):.2f}")
PY

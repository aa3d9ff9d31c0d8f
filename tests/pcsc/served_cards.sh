# Shared by the PC/SC test scripts: the fixture's state, served cards and their cleanup.
# Expects SOURCE_DIR, BUILD_DIR and TESSERA_PCSC_STATE; sourced, not run.

SKIP=77
TOOL=$BUILD_DIR/card/tessera-card
WORK=$(mktemp -d /tmp/tessera-pcsc-script-XXXXXX)
SERVED=()

require_pcsc() {
  local state
  state=$(cat "$TESSERA_PCSC_STATE/state" 2>/dev/null || echo "the fixture pcsc_start did not run")
  if [ "$state" != available ]; then
    if [ "${CI:-}" = true ]; then
      echo "FAIL: PC/SC fixture missing under CI=true: $state" >&2
      exit 1
    fi
    echo "SKIPPED: PC/SC fixture missing: $state"
    exit $SKIP
  fi
}

end_served() {
  local pid
  for pid in "${SERVED[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${SERVED[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  SERVED=()
}
trap 'end_served; rm -rf "$WORK"' EXIT

# serve <card file> <reader 0|1>
serve() {
  "$SOURCE_DIR/scripts/pcsc-env.sh" run "$TESSERA_PCSC_STATE" "$TOOL" serve "$1" \
    --port $((35963 + $2)) >>"$WORK/serve-$2.log" 2>&1 &
  SERVED+=($!)
}

# wait_card <reader 0|1>: until tessera-card readers shows a card in it (10 s at most).
wait_card() {
  local n=$(($1 + 1))
  for _ in $(seq 1 100); do
    if "$TOOL" readers 2>/dev/null | grep -q "^COM$n .*card present, ATR"; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: no card in reader $1 after 10 s" >&2
  cat "$WORK"/serve-*.log >&2 || true
  exit 1
}

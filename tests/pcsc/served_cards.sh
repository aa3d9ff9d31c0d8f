# Shared by the PC/SC test scripts: the fixture's state, served cards and their cleanup.
# Expects SOURCE_DIR, BUILD_DIR and TESSERA_PCSC_STATE; sourced, not run.

SKIP=77
TOOL=$BUILD_DIR/card/tessera-card
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessera-pcsc-script-XXXXXX")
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
on_exit() {
  local code=$?
  end_served
  if [ $code -ne 0 ] && [ $code -ne $SKIP ]; then
    for log in "$WORK"/serve-*.log; do
      [ -f "$log" ] && { echo "--- $log"; cat "$log"; }
    done
    echo "--- pcscd log"
    tail -20 "$TESSERA_PCSC_STATE/pcscd.log" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap on_exit EXIT

# reader_shows <reader 0|1> <pattern>: waits (10 s at most) until tessera-card readers shows it.
reader_shows() {
  local n=$(($1 + 1))
  for _ in $(seq 1 100); do
    if "$TOOL" readers 2>/dev/null | grep -q "^COM$n .*$2"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# serve <card file> <reader 0|1>
serve() {
  # A card that a previous test took out may still show until pcscd notices; a card seen
  # present must be this one.
  reader_shows "$2" "no card" || { echo "FAIL: reader $2 does not empty" >&2; exit 1; }
  "$SOURCE_DIR/scripts/pcsc-env.sh" run "$TESSERA_PCSC_STATE" "$TOOL" serve "$1" \
    --port $((35963 + $2)) >>"$WORK/serve-$2.log" 2>&1 &
  SERVED+=($!)
}

# wait_card <reader 0|1>: until tessera-card readers shows a card in it (10 s at most).
wait_card() {
  reader_shows "$1" "card present, ATR" || { echo "FAIL: no card in reader $1 after 10 s" >&2; exit 1; }
}

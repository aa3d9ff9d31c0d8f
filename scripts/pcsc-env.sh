#!/usr/bin/env bash
# A private PC/SC service for the PC/SC tests: pcscd with the vpcd reader driver (two virtual
# readers, "Virtual PCD 00 00" on port 35963 and "Virtual PCD 00 01" on 35964), run inside a
# network namespace of its own.  vpcd listens on every interface and has no setting to change
# that, so the namespace, which has nothing but its loopback, keeps the ports off the network.
# Clients reach pcscd through its socket file, which works across namespaces; card processes
# (tessera-card serve) must run inside, through `run`.
#
#   pcsc-env.sh start <state-dir>        start pcscd; writes <state-dir>/state
#   pcsc-env.sh run <state-dir> CMD...   run CMD inside the namespace (exec, same process)
#   pcsc-env.sh stop <state-dir>         end everything started inside the namespace, remove it
#
# <state-dir>/state holds "available" or "unavailable: <reason>".  The tests skip when it says
# unavailable, except under CI=true, where start itself fails.
#
# There is one pcscd socket per machine, so test runs of several build folders take turns: start
# waits (5 minutes at most) for the lock /run/tessera-pcsc.lock, which a holder process inside
# the namespace keeps until stop ends it.  stop only stops what its own start started.
set -uo pipefail

NETNS=tessera-pcsc
NETNS_PATH=/run/netns/$NETNS
DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
PCSCD_PID_FILE=/run/pcscd/pcscd.pid
LOCK=/run/tessera-pcsc.lock
LOCK_WAIT_SECONDS=300

command=${1:-}
state_dir=${2:-}
if [ -z "$command" ] || [ -z "$state_dir" ]; then
  echo "usage: $0 start|stop <state-dir> | run <state-dir> CMD..." >&2
  exit 2
fi
state_file=$state_dir/state

unavailable() {
  mkdir -p "$state_dir"
  echo "unavailable: $1" > "$state_file"
  echo "PC/SC tests unavailable: $1" >&2
  if [ "${CI:-}" = "true" ]; then
    echo "CI=true: the PC/SC tests must run" >&2
    exit 1
  fi
  exit 0
}

# The processes inside our namespace, but for the one given (the lock's holder).
namespace_pids() {
  ip netns pids "$NETNS" 2>/dev/null | grep -vx "${1:-none}" || true
}

# Ends the processes inside our namespace (pcscd, card processes), by process id, all but the
# one given.
end_namespace_processes() {
  [ -e "$NETNS_PATH" ] || return 0
  local pids
  pids=$(namespace_pids "${1:-}")
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 1 30); do
    pids=$(namespace_pids "${1:-}")
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  kill -KILL $pids 2>/dev/null || true
  sleep 0.2
}

listening() {  # listening <port>: true once vpcd listens inside the namespace
  nsenter --net="$NETNS_PATH" ss -Hltn "sport = :$1" 2>/dev/null | grep -q LISTEN
}

case "$command" in
  start)
    mkdir -p "$state_dir"
    rm -f "$state_file"
    command -v pcscd >/dev/null || unavailable "pcscd is not installed (scripts/install-deps.sh)"
    [ -e "$DRIVER" ] || unavailable "the vpcd driver is not installed (vsmartcard-vpcd)"
    command -v nsenter >/dev/null && command -v ip >/dev/null ||
      unavailable "nsenter and ip are needed (util-linux, iproute2)"
    [ "$(id -u)" -eq 0 ] || unavailable "pcscd needs root (its socket is in /run/pcscd)"
    command -v flock >/dev/null || unavailable "flock is needed (util-linux)"
    exec 9>>"$LOCK" || unavailable "cannot open $LOCK"
    if ! flock -w "$LOCK_WAIT_SECONDS" 9; then
      unavailable "another test run has held the PC/SC fixture for $LOCK_WAIT_SECONDS s ($LOCK)"
    fi
    # The fixture is ours now: whatever is left in the namespace is from a run that died.  A
    # pcscd outside it owns /run/pcscd, and we leave it alone.
    end_namespace_processes
    if [ -s "$PCSCD_PID_FILE" ] && kill -0 "$(cat "$PCSCD_PID_FILE")" 2>/dev/null; then
      unavailable "a pcscd not started by these tests runs (pid $(cat "$PCSCD_PID_FILE")); stop it first (systemctl stop pcscd.socket pcscd)"
    fi
    ip netns delete "$NETNS" 2>/dev/null || true
    ip netns add "$NETNS" 2>/dev/null || unavailable "cannot create a network namespace"
    ip -n "$NETNS" link set lo up || unavailable "cannot bring up the namespace's loopback"
    mkdir -p "$state_dir/reader.conf.d"
    cat > "$state_dir/reader.conf.d/vpcd" <<CONF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      $DRIVER
CHANNELID    0x8C7B
CONF
    # The lock's holder lives in the namespace, so stop ends it with everything else.  All of
    # them detached from the test's output pipes, or CTest would wait for them to end.
    nsenter --net="$NETNS_PATH" setsid sleep infinity </dev/null >/dev/null 2>&1 &
    echo $! > "$state_dir/holder.pid"
    nsenter --net="$NETNS_PATH" setsid pcscd --foreground -c "$state_dir/reader.conf.d" \
      </dev/null >"$state_dir/pcscd.log" 2>&1 9>&- &
    exec 9>&-
    for _ in $(seq 1 100); do
      if [ -S /run/pcscd/pcscd.comm ] && listening 35963 && listening 35964; then
        echo available > "$state_file"
        echo "pcscd runs in network namespace $NETNS (log: $state_dir/pcscd.log)"
        exit 0
      fi
      sleep 0.1
    done
    end_namespace_processes
    ip netns delete "$NETNS" 2>/dev/null || true
    unavailable "pcscd did not come up within 10 s: $(tail -3 "$state_dir/pcscd.log" 2>/dev/null)"
    ;;
  run)
    shift 2
    [ -e "$NETNS_PATH" ] || { echo "$0: no namespace $NETNS (start first)" >&2; exit 1; }
    exec nsenter --net="$NETNS_PATH" "$@"
    ;;
  stop)
    if [ "$(cat "$state_file" 2>/dev/null)" != available ]; then
      echo "nothing to stop: this run's start did not start pcscd"
      exit 0
    fi
    # The namespace goes before the lock's holder: the next run may make a new one at once.
    holder=$(cat "$state_dir/holder.pid" 2>/dev/null || echo none)
    end_namespace_processes "$holder"
    ip netns delete "$NETNS" 2>/dev/null || true
    [ "$holder" = none ] || kill -TERM "$holder" 2>/dev/null || true
    if [ -f "$state_file" ]; then echo stopped > "$state_file"; fi
    echo "pcscd stopped"
    ;;
  *)
    echo "usage: $0 start|stop <state-dir> | run <state-dir> CMD..." >&2
    exit 2
    ;;
esac

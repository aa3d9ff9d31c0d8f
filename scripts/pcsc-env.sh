#!/usr/bin/env bash
# A private PC/SC service for the PC/SC tests: pcscd with the vpcd reader driver (two virtual
# readers, "Virtual PCD 00 00" on port 35963 and "Virtual PCD 00 01" on 35964), seen by nobody
# else on the machine:
#   - it runs in a network namespace of its own, named after the state folder: vpcd listens on
#     every interface and has no setting to change that, so the namespace, which has nothing but
#     its loopback, keeps the ports off the network and apart from other runs' ports;
#   - it runs in a mount namespace of its own, where /run/pcscd is the folder <state-dir>/pcscd:
#     its socket is <state-dir>/pcscd/pcscd.comm, which clients name in PCSCLITE_CSOCK_NAME.
#     A pcscd of the machine, or of another test run, keeps its own /run/pcscd.
# Card processes (tessera-card serve) must run inside the network namespace, through `run`.
#
#   pcsc-env.sh start <state-dir>        start pcscd; writes <state-dir>/state
#   pcsc-env.sh run <state-dir> CMD...   run CMD inside the namespace (exec, same process)
#   pcsc-env.sh stop <state-dir>         end everything started inside the namespace, remove it
#   pcsc-env.sh socket <state-dir>       print the socket path for PCSCLITE_CSOCK_NAME
#
# <state-dir>/state holds "available" or "unavailable: <reason>".  The tests skip when it says
# unavailable, except under CI=true, where start itself fails.  Several runs (build folders,
# clones) can hold their fixtures at once; stop only stops what its own start started.
set -uo pipefail

DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so

command=${1:-}
state_dir=${2:-}
if [ -z "$command" ] || [ -z "$state_dir" ]; then
  echo "usage: $0 start|stop <state-dir> | run <state-dir> CMD..." >&2
  exit 2
fi
mkdir -p "$state_dir" 2>/dev/null || true
state_dir=$(cd "$state_dir" 2>/dev/null && pwd || echo "$state_dir")
state_file=$state_dir/state
NETNS=tessera-pcsc-$(printf '%s' "$state_dir" | md5sum | cut -c1-12)
NETNS_PATH=/run/netns/$NETNS
SOCKET_DIR=$state_dir/pcscd
SOCKET=$SOCKET_DIR/pcscd.comm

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

namespace_pids() {
  ip netns pids "$NETNS" 2>/dev/null || true
}

# Ends the processes inside our namespace (pcscd, card processes), by process id.
end_namespace_processes() {
  [ -e "$NETNS_PATH" ] || return 0
  local pids
  pids=$(namespace_pids)
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 1 30); do
    pids=$(namespace_pids)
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
    [ "$(id -u)" -eq 0 ] || unavailable "pcscd needs root (namespaces and a private /run/pcscd)"
    command -v unshare >/dev/null || unavailable "unshare is needed (util-linux)"
    # A Unix socket path holds at most 107 bytes.
    [ ${#SOCKET} -lt 100 ] || unavailable "the state folder's path is too long for a socket: $SOCKET"
    # Whatever is left in our namespace is from a run of this state folder that died.
    end_namespace_processes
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
    rm -rf "$SOCKET_DIR"
    mkdir -p "$SOCKET_DIR" /run/pcscd
    # Detached from the test's output pipes, or CTest would wait for it to end.
    nsenter --net="$NETNS_PATH" setsid unshare --mount --propagation private \
      sh -c 'mount --bind "$1" /run/pcscd && exec pcscd --foreground -c "$2"' \
      pcscd "$SOCKET_DIR" "$state_dir/reader.conf.d" </dev/null >"$state_dir/pcscd.log" 2>&1 &
    for _ in $(seq 1 100); do
      if [ -S "$SOCKET" ] && listening 35963 && listening 35964; then
        echo available > "$state_file"
        echo "pcscd runs in network namespace $NETNS, socket $SOCKET (log: $state_dir/pcscd.log)"
        exit 0
      fi
      sleep 0.1
    done
    end_namespace_processes
    ip netns delete "$NETNS" 2>/dev/null || true
    rm -rf "$SOCKET_DIR"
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
    end_namespace_processes
    ip netns delete "$NETNS" 2>/dev/null || true
    rm -rf "$SOCKET_DIR"
    if [ -f "$state_file" ]; then echo stopped > "$state_file"; fi
    echo "pcscd stopped"
    ;;
  socket)
    echo "$SOCKET"
    ;;
  *)
    echo "usage: $0 start|stop <state-dir> | run <state-dir> CMD..." >&2
    exit 2
    ;;
esac

# Helpers shared by the benchmark scripts (sourced, not run).

# free_port: a TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# pause N: a sleep that a signal interrupts at once. The sleep joins the
# caller's `pids`, which its cleanup stops.
pause() {
  sleep "$1" &
  local s=$!
  pids+=("$s")
  wait "$s"
}

# whole_seconds PROGRAM N...: exits with status 2, naming PROGRAM, unless
# every N is a whole number of seconds above 0.
whole_seconds() {
  local prog=$1 n
  shift
  for n in "$@"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "$prog: not a whole number of seconds: $n" >&2; exit 2; }
  done
}

# wait_until SECONDS COMMAND...: until COMMAND succeeds, checking four times
# a second; status 1 when it never did.
wait_until() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 4; i++)); do
    if "$@"; then return 0; fi
    sleep 0.25
  done
  return 1
}

# The back end of a fleet on loopback, in the caller's directory DIR: what
# the agent meets on a host of a fleet, so that a benchmark measures the
# configuration a fleet runs. Each start joins the caller's `pids`.

# start_zookeeper DIR: a ZooKeeper server on a free 127.0.0.1 port with its
# data in DIR/zk; sets zk_port once it serves.
start_zookeeper() {
  local dir=$1/zk
  zk_port=$(free_port)
  mkdir -p "$dir/data"
  cat > "$dir/zoo.cfg" << CFG
tickTime=2000
dataDir=$dir/data
clientPort=$zk_port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=srvr,ruok
CFG
  java -Xmx128m \
    -cp "$dir:/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-log4j12.jar:/usr/share/java/log4j-1.2.jar" \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/zoo.cfg" > "$dir/server.log" 2>&1 &
  pids+=($!)
  zk_serves() { echo srvr | timeout 2 nc -N -w 1 127.0.0.1 "$zk_port" 2> /dev/null | grep -q Mode:; }
  wait_until 60 zk_serves || { echo "ZooKeeper did not start (see $dir)" >&2; return 1; }
}

# start_backend BUILD DIR: the back-end test peer of BUILD, serving as both
# the transfer and the heartbeat service on a free 127.0.0.1 port, its
# output in DIR/peer.log; sets peer_port and peer_log, and registers it in
# the ZooKeeper of start_zookeeper under both services' paths of the example
# configuration.
start_backend() {
  local build=$1 dir=$2 path
  peer_log=$dir/peer.log
  "$build/tests/peers/backend/backend_peer" > "$peer_log" 2> "$dir/peer.err" &
  pids+=($!)
  wait_until 20 grep -q '^listening on 127.0.0.1:' "$peer_log" ||
    { echo "the back-end test peer did not start (see $dir)" >&2; return 1; }
  peer_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$peer_log" | head -n 1)
  for path in /tessal3/transfer /tessal3/heartbeat; do
    "$build/src/tools/nsrecord/agent-nsrecord" add "127.0.0.1:$zk_port" "$path" instance-1 \
      127.0.0.1 "$peer_port" > /dev/null || return 1
  done
}

# start_plugin_server DIR: a plain HTTP server on a free 127.0.0.1 port that
# serves DIR/scripts, as the address in `plugin.wget` does; sets wget_url.
start_plugin_server() {
  local dir=$1/scripts port
  mkdir -p "$dir"
  port=$(free_port)
  python3 -m http.server --bind 127.0.0.1 --directory "$dir" "$port" > "$1/scripts.log" 2>&1 &
  pids+=($!)
  wget_url=http://127.0.0.1:$port/
  wait_until 20 python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=2)' \
    "$wget_url" 2> /dev/null || { echo "the plug-in server did not start" >&2; return 1; }
}

# start_fleet BUILD DIR: all three of the above.
start_fleet() {
  start_zookeeper "$2" && start_backend "$1" "$2" && start_plugin_server "$2"
}

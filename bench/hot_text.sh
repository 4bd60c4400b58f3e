#!/usr/bin/env bash
# The code the agent runs after start-up, for the link's hot-text list.
#
# Runs the built agent under valgrind's callgrind on this host against local
# peers: ZooKeeper on loopback holding instance records of the back-end test
# peer as both the transfer and the heartbeat service, a plug-in server in
# `plugin.wget`, every collector row and heartbeat job at a short period
# (the fleet set-up of bench/lib.sh). Once start-up and the first runs are
# over the counts are zeroed; after a long window (the 300 s name refresh and
# the 600 s log cleaner run in it) the input sections of every instruction
# that ran are written, in their link order, as the linker script
# cmake/hot_text.ld, which the static build links the agent with. Re-run it
# when the code the agent runs in its steady state has changed much; a stale
# list only costs locality. Everything listens on 127.0.0.1 only and is
# stopped at the end and on Ctrl-C.
#
#   bench/hot_text.sh [--warmup N] [--seconds N] [--out FILE] [--keep]
#
#   --warmup N   seconds before the window (default 150; start-up under
#                callgrind takes about a minute)
#   --seconds N  length of the window (default 1260)
#   --out FILE   the script to write (default cmake/hot_text.ld)
#   --keep       keep the temporary directory (dump, configuration, logs)
#
# AGENT_BUILD_DIR names the build directory (default build/); it must be a
# static build (the default). The profile runs agent_profile, the same program
# linked without the list (valgrind gives code outside the .text section by
# its run-time address), and reads its link map.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
top=$PWD
build=${AGENT_BUILD_DIR:-$top/build}
warmup=150
seconds=1260
out=$top/cmake/hot_text.ld
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --warmup) warmup=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '/^#   bench/,/^# static build/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "hot_text: unknown argument: $1" >&2; exit 2 ;;
  esac
done
whole_seconds hot_text "$warmup" "$seconds"
command -v valgrind > /dev/null && command -v callgrind_control > /dev/null ||
  { echo "hot_text: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }

cmake --build "$build" --target agent_profile backend_peer agent-nsrecord
agent_bin=$build/src/agent/agent_profile
map=$agent_bin.map
[ -f "$map" ] || { echo "hot_text: $map is missing" >&2; exit 1; }
# The map must describe the binary that ran: a build during the window would
# write another.
sum_before=$(sha1sum < "$agent_bin")

run=$(mktemp -d "${TMPDIR:-/tmp}/agent-hot-text.XXXXXX")
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  if [ "$keep" = 1 ]; then echo "hot_text: files are in $run"; else rm -rf "$run"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM



# ZooKeeper on loopback holding the back-end test peer as both services, and
# a plug-in server in `plugin.wget`.
start_fleet "$build" "$run" || { keep=1; exit 1; }
python3 "$top/bench/bench_agent_config.py" "$top/etc/cfg.example.json" "$run/cfg.json" \
  --zk "127.0.0.1:$zk_port" --wget "$wget_url" --period 10 --heartbeat 30 --frequency 5

# The agent leaves the host's cgroup tree alone: it is told of no cgroup
# mount. It keeps its start-up pages, whose release callgrind would take for
# an unmapping of the code.
mkdir -p "$run/agent"
(cd "$run/agent" && AGENT_TEST_MOUNT_TABLE=/nonexistent/mounts AGENT_TEST_KEEP_PAGES=1 exec valgrind --tool=callgrind \
  --dump-instr=yes --callgrind-out-file="$run/callgrind.out" "$agent_bin" -c "$run/cfg.json") \
  > "$run/agent.log" 2>&1 &
vg=$!
pids+=("$vg")
echo "hot_text: agent under callgrind (pid $vg); counting from ${warmup} s on for ${seconds} s"
pause "$warmup"
kill -0 "$vg" 2> /dev/null || { echo "hot_text: the agent ended (see $run/agent.log)" >&2; keep=1; exit 1; }
callgrind_control -z "$vg" > /dev/null
pause "$seconds"
callgrind_control -d window "$vg" > /dev/null
dump=$(ls -t "$run"/callgrind.out.* 2> /dev/null | head -n 1)
[ -n "$dump" ] || { echo "hot_text: callgrind wrote no dump (see $run/agent.log)" >&2; keep=1; exit 1; }
grep -q '^Update ' "$peer_log" || echo "hot_text: warning: the peer received no values" >&2
[ "$(sha1sum < "$agent_bin")" = "$sum_before" ] ||
  { echo "hot_text: $agent_bin was rebuilt during the run; run again" >&2; exit 1; }

python3 "$top/bench/hot_text.py" --dump "$dump" --map "$map" --binary "$agent_bin" --out "$out" \
  --note "$(date -u +%Y-%m-%d), a ${seconds} s window after ${warmup} s"

#!/usr/bin/env bash
# Whether the agent's memory stays flat over a long run: the built agent in
# the configuration a fleet runs, as bench/footprint.sh --periods 10 sets it
# up (ZooKeeper with the back-end test peer as transfer and heartbeat
# service, a plug-in server in `plugin.wget`, INFO, every row at 10 s, no
# HTTP interface, no cgroup limits), runs alone on loopback; its VmRSS, Pss,
# anonymous and file RSS and thread count are sampled every 10 s. At the end
# it prints the RSS at minute 5 and at the end, and the growth between them
# (goal: at most 1 MiB). Everything it wrote is removed at the end.
#
#   bench/flatness.sh [--seconds N] [--from N]
#
#   --seconds N  length of the run (default 3600)
#   --from N     the sample the growth is counted from (default 300)
#
# AGENT_BUILD_DIR names the build directory (default build/); the agent,
# backend_peer and agent-nsrecord must be built. Each sample is printed as a line as it is taken.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
top=$PWD
build=${AGENT_BUILD_DIR:-$top/build}
seconds=3600
from=300
every=10
cycle=10
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    --from) from=${2:?}; shift 2 ;;
    -h | --help) sed -n '/^#   bench/,/^# AGENT_BUILD_DIR/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "flatness: unknown argument: $1" >&2; exit 2 ;;
  esac
done
whole_seconds flatness "$seconds" "$from"
[ "$from" -lt "$seconds" ] || { echo "flatness: --from must come before the end" >&2; exit 2; }

agent_bin=$build/src/agent/agent
for b in "$agent_bin" "$build/tests/peers/backend/backend_peer" "$build/src/tools/nsrecord/agent-nsrecord"; do
  [ -x "$b" ] || { echo "flatness: $b is not built" >&2; exit 1; }
done

run=$(mktemp -d "${TMPDIR:-/tmp}/agent-flatness.XXXXXX")
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$run"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_fleet "$build" "$run" || exit 1
python3 "$top/bench/bench_agent_config.py" "$top/etc/cfg.example.json" "$run/agent.json" \
  --zk "127.0.0.1:$zk_port" --wget "$wget_url" --period "$cycle"
mkdir -p "$run/agent"
(cd "$run/agent" && AGENT_TEST_MOUNT_TABLE=/nonexistent/mounts exec "$agent_bin" -c "$run/agent.json") \
  > "$run/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")

echo "flatness: agent $agent_pid, ZooKeeper on 127.0.0.1:$zk_port, back end on 127.0.0.1:$peer_port, ${seconds} s"
python3 - "$agent_pid" "$seconds" "$from" "$every" <<'PY'
import sys, time
pid, seconds, start_at, every = (int(x) for x in sys.argv[1:5])

def sample():
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "RssAnon", "RssFile", "Threads"):
                out[k] = int(v.split()[0])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                out["Pss"] = int(line.split()[1])
    return out

t0 = time.monotonic()
first = None
last = None
low = high = None
while True:
    t = time.monotonic() - t0
    try:
        s = sample()
    except (FileNotFoundError, ProcessLookupError):
        print(f"flatness: the agent ended after {t:.0f} s", flush=True)
        sys.exit(1)
    print(f"t={t:6.0f}s rss={s['VmRSS']} KiB pss={s['Pss']} KiB anon={s['RssAnon']} KiB "
          f"file={s['RssFile']} KiB threads={s['Threads']}", flush=True)
    if t >= start_at:
        if first is None:
            first = (t, s)
        low = s["VmRSS"] if low is None else min(low, s["VmRSS"])
        high = s["VmRSS"] if high is None else max(high, s["VmRSS"])
    last = (t, s)
    if t >= seconds:
        break
    time.sleep(max(0.0, every - (time.monotonic() - t0 - t)))

(t1, s1), (t2, s2) = first, last
grow = s2["VmRSS"] - s1["VmRSS"]
print(f"flatness: RSS at {t1:.0f} s {s1['VmRSS']} KiB (Pss {s1['Pss']}, anon {s1['RssAnon']}), "
      f"at {t2:.0f} s {s2['VmRSS']} KiB (Pss {s2['Pss']}, anon {s2['RssAnon']})")
print(f"flatness: growth {grow} KiB (anon {s2['RssAnon'] - s1['RssAnon']} KiB); "
      f"range after {start_at} s {low}..{high} KiB; goal at most 1024 KiB: "
      f"{'met' if grow <= 1024 else 'missed'}")
PY

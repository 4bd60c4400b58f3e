#!/usr/bin/env bash
# The local API's cost when idle: the built agent's RSS and thread count with
# the API on, beside the same agent with http.enabled false, started in the
# same run with the same configuration otherwise (goal: the API adds at most
# 1 MiB of RSS and at most 2 threads). Both agents listen on loopback only
# (ip 127.0.0.2), find no ZooKeeper (zk empty) and leave the host's cgroup
# tree alone. The requests/s of "/api/version" come from bench_http.
#
#   bench/http_footprint.sh [--settle N] [--samples N]
#
#   --settle N   seconds each agent runs before it is sampled (default 140:
#                an agent releases its start-up pages two of its longest
#                task periods, here 60 s, and 5 s after its start)
#   --samples N  samples, one a second, of which the median counts (default 10)
#
# AGENT_BUILD_DIR names the build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
top=$PWD
build=${AGENT_BUILD_DIR:-$top/build}
settle=140
samples=10
while [ $# -gt 0 ]; do
  case $1 in
    --settle) settle=$2; shift 2 ;;
    --samples) samples=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
agent=$build/src/agent/agent
[ -x "$agent" ] || { echo "no agent at $agent: build it first (cmake --build $build --target agent)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM


# Starts an agent; its pid is left in $started. (Not called in a command
# substitution: its subshell would keep the pid from the cleanup's list.)
start() {  # name enabled port
  local dir=$work/$1
  mkdir -p "$dir"
  python3 - "$top/etc/cfg.example.json" "$dir/cfg.json" "$2" "$3" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["http"]["enabled"] = sys.argv[3] == "true"
c["http"]["listen_port"] = int(sys.argv[4])
json.dump(c, open(sys.argv[2], "w"))
PY
  (cd "$dir" && AGENT_TEST_MOUNT_TABLE=/nonexistent/mounts AGENT_TEST_CGROUP_ROOT=$dir/cgroup \
     exec "$agent" -c "$dir/cfg.json" >"$dir/out" 2>"$dir/err") &
  started=$!
  pids+=("$started")
}

# Median of VmRSS (kB) and of Threads over the samples.
sample() {  # pid
  local rss=() thr=()
  for _ in $(seq "$samples"); do
    rss+=("$(awk '/^VmRSS:/ {print $2}' /proc/$1/status)")
    thr+=("$(awk '/^Threads:/ {print $2}' /proc/$1/status)")
    sleep 1
  done
  printf '%s\n' "${rss[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
  printf '%s\n' "${thr[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

on_port=$(free_port)
off_port=$(free_port)
start on true "$on_port"
on=$started
start off false "$off_port"
off=$started
for _ in $(seq 60); do
  grep -q "start agent success" "$work/on/out" 2>/dev/null && grep -q "start agent success" "$work/off/out" 2>/dev/null && break
  sleep 1
done
grep -q "start agent success" "$work/on/out" || { echo "the agent with the API did not start:"; cat "$work/on/err"; exit 1; }
grep -q "start agent success" "$work/off/out" || { echo "the agent without the API did not start:"; cat "$work/off/err"; exit 1; }
# One request, so the API's first-use allocations are counted as well.
curl -s -o /dev/null "http://127.0.0.1:$on_port/api/version" || true
sleep "$settle"

read -r on_rss on_thr < <(sample "$on" | paste -sd' ')
read -r off_rss off_thr < <(sample "$off" | paste -sd' ')
d_rss=$((on_rss - off_rss))
d_thr=$((on_thr - off_thr))
printf '%-22s %10s %8s\n' "" "RSS (kB)" "threads"
printf '%-22s %10s %8s\n' "API on" "$on_rss" "$on_thr"
printf '%-22s %10s %8s\n' "http.enabled false" "$off_rss" "$off_thr"
printf '%-22s %10s %8s\n' "added by the API" "$d_rss" "$d_thr"
verdict() { [ "$1" -le "$2" ] && echo "met" || echo "MISSED"; }
echo "goal RSS: at most 1024 kB added: $(verdict "$d_rss" 1024) (ratio on/off $(awk -v a="$on_rss" -v b="$off_rss" 'BEGIN {printf "%.3f", a/b}'))"
echo "goal threads: at most 2 added: $(verdict "$d_thr" 2)"

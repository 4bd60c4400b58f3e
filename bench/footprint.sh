#!/usr/bin/env bash
# The agent's footprint in the configuration a fleet runs, beside two common
# collectors on the same host in the same run: the built agent finds the
# back-end test peer (transfer and heartbeat service) through ZooKeeper, has
# a plug-in server in `plugin.wget`, logs at INFO and has no HTTP interface;
# Debian's prometheus-node-exporter is scraped once a cycle, as a Prometheus
# server would, and collectd runs read plugins like the agent's built-in
# readers at the same cycle. After a warm-up that covers the agent's start-up
# up to the release of its start-up pages, it prints for each process its
# RSS, Pss, anonymous and file memory, threads, wake-ups per second, CPU of
# its own threads and of its children, all from /proc, and the agent's
# ratios against its goals: RSS at most 0.4 times node_exporter's; own CPU
# at most 2 times collectd's at 10 s rows and 3 times at the example
# periods; its children's CPU at most 1.05 times that of the same commands
# run alone afterwards; at the example periods at most 6 wake-ups per
# second. Where a goal is missed it then shows where the agent's memory
# (heaptrack, else valgrind massif) or time (perf, cpu-clock, per thread)
# goes. Flatness over an hour is bench/flatness.sh.
#
# Everything listens on 127.0.0.1 only and leaves the host's cgroup tree
# alone. Packages it needs are installed without starting their services.
# Everything it started is stopped, and everything it wrote removed, at the
# end and on Ctrl-C.
#
#   bench/footprint.sh [--periods example|10] [--seconds N] [--no-setup]
#                      [--no-profile | --profile-all] [--profile-seconds N] [--keep]
#
#   --periods example    the periods of etc/cfg.example.json, a 60 s cycle (default)
#   --periods 10         every collector row at 10 s, a 10 s cycle
#   --seconds N          length of the measured window (default 300)
#   --no-setup           use the existing build as it is (no scripts/setup, no build)
#   --no-profile         do not look into a missed goal
#   --profile-all        look into memory and time, missed or not
#   --profile-seconds N  how long the profilers watch the agent (default 90)
#   --keep               keep the temporary directory (configurations, logs, profiles)
#
# AGENT_BUILD_DIR names the RelWithDebInfo build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
top=$PWD
build=${AGENT_BUILD_DIR:-$top/build}

seconds=300
profile_seconds=90
setup=1
profile=1
keep=0
periods=example
# The agent's start-up ends when it releases its start-up pages, two of its
# longest task periods after the start (here the heartbeat jobs' 60 s) and
# 5 s more; the window begins after that.
warmup=140

usage() { sed -n '/^#   bench/,/^# AGENT_BUILD_DIR/p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    --periods) periods=${2:?}; shift 2 ;;
    --profile-seconds) profile_seconds=${2:?}; shift 2 ;;
    --no-setup) setup=0; shift ;;
    --no-profile) profile=0; shift ;;
    --profile-all) profile=2; shift ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "footprint: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
whole_seconds footprint "$seconds" "$profile_seconds"
case $periods in
  # collectd's interval and node_exporter's scrapes follow the rows' period.
  example) cycle=60; period_arg=(); cpu_goal=3; wakeup_goal=(--wakeup-goal) ;;
  10) cycle=10; period_arg=(--period 10); cpu_goal=2; wakeup_goal=() ;;
  *) echo "footprint: --periods is example or 10, not $periods" >&2; exit 2 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

say() { echo "footprint: $*"; }

run=$(mktemp -d "${TMPDIR:-/tmp}/agent-footprint.XXXXXX")
pids=()
policy_saved=""
policy_placed=0

restore_policy() {
  [ "$policy_placed" = 1 ] || return 0
  if [ -n "$policy_saved" ]; then
    $SUDO cp -p "$policy_saved" /usr/sbin/policy-rc.d
  else
    $SUDO rm -f /usr/sbin/policy-rc.d
  fi
  policy_placed=0
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  restore_policy
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then
    say "files are in $run"
  else
    rm -rf "$run"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# ---------------------------------------------------------------------------
# The agent and the test transfer service, built with debug information so
# that the profilers can name functions.
if [ "$setup" = 1 ]; then
  scripts/setup
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$build" --target agent backend_peer agent-nsrecord
fi
agent_bin=$build/src/agent/agent
for b in "$agent_bin" "$build/tests/peers/backend/backend_peer" "$build/src/tools/nsrecord/agent-nsrecord"; do
  [ -x "$b" ] || { echo "footprint: $b is not built" >&2; exit 1; }
done
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ "$build_type" = RelWithDebInfo ] || say "warning: $build is a '$build_type' build, not RelWithDebInfo"

# ---------------------------------------------------------------------------
# The two collectors to compare with, from Debian's packages. A package must
# not start its service on install: a policy-rc.d that refuses every start
# stands in place for the install, and any daemon that started all the same
# is stopped.
node_exporter_bin=/usr/bin/prometheus-node-exporter
collectd_bin=/usr/sbin/collectd
packages=(prometheus-node-exporter collectd-core)

# pids_of BINARY: processes running that executable.
pids_of() {
  local d exe
  for d in /proc/[0-9]*; do
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    [ "$exe" = "$1" ] && echo "${d#/proc/}"
  done
  return 0
}

missing=()
for p in "${packages[@]}"; do
  # Not a pipe into grep -q: under pipefail, dpkg's write after grep has
  # quit would count as a failure.
  [[ $'\n'$(dpkg -s "$p" 2> /dev/null || true) == *$'\nStatus: install ok installed'* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]} (services are not started)"
  before=" $(pids_of "$node_exporter_bin" | tr '\n' ' ') $(pids_of "$collectd_bin" | tr '\n' ' ') "
  if [ -e /usr/sbin/policy-rc.d ]; then
    policy_saved=$run/policy-rc.d.saved
    cp -p /usr/sbin/policy-rc.d "$policy_saved"
  fi
  policy_placed=1
  printf '#!/bin/sh\n# in place while bench/footprint.sh installs packages\nexit 101\n' |
    $SUDO tee /usr/sbin/policy-rc.d > /dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  restore_policy
  for p in $(pids_of "$node_exporter_bin") $(pids_of "$collectd_bin"); do
    case $before in *" $p "*) continue ;; esac
    say "stopping daemon $p ($(readlink "/proc/$p/exe" 2>/dev/null)) that the install started"
    $SUDO kill "$p" 2>/dev/null || true
  done
fi
for b in "$node_exporter_bin" "$collectd_bin"; do
  [ -x "$b" ] || { echo "footprint: $b is missing after the install" >&2; exit 1; }
done


alive() { kill -0 "$1" 2>/dev/null; }

# ---------------------------------------------------------------------------
# The fleet on loopback: ZooKeeper holding the back-end test peer as the
# transfer and the heartbeat service, and a plug-in server.
start_fleet "$build" "$run" || { keep=1; exit 1; }

python3 "$top/bench/bench_agent_config.py" "$top/etc/cfg.example.json" "$run/agent.json" \
  --zk "127.0.0.1:$zk_port" --wget "$wget_url" "${period_arg[@]}"
mkdir -p "$run/agent"
# Told of no cgroup mount, the agent applies no limits to itself.
(cd "$run/agent" && AGENT_TEST_MOUNT_TABLE=/nonexistent/mounts exec "$agent_bin" -c "$run/agent.json") \
  > "$run/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")

# node_exporter with its default collectors.
ne_port=$(free_port)
"$node_exporter_bin" --web.listen-address="127.0.0.1:$ne_port" > "$run/node_exporter.log" 2>&1 &
ne_pid=$!
pids+=("$ne_pid")
ne_url=http://127.0.0.1:$ne_port/metrics
# The first scrape also does the collectors' one-time set-up before the window.
wait_until 20 curl -fs -o /dev/null "$ne_url" ||
  { echo "footprint: node_exporter does not answer on $ne_url (see $run/node_exporter.log)" >&2; exit 1; }

# collectd: the read plugins that match the agent's readers (processors,
# memory and swap, load, block devices, network interfaces, file systems with
# inodes, open files, and a directory's volume like the resend buffer's),
# writing CSV files in the temporary directory; no network plugin.
mkdir -p "$run/collectd/csv" "$run/collectd/spool"
cat > "$run/collectd/collectd.conf" <<CFG
Hostname "footprint"
FQDNLookup false
BaseDir "$run/collectd"
PIDFile "$run/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval $cycle

LoadPlugin logfile
<Plugin logfile>
  LogLevel "info"
  File "$run/collectd/collectd.log"
  Timestamp true
</Plugin>

LoadPlugin cpu
<Plugin cpu>
  ReportByCpu true
  ReportByState true
  ValuesPercentage true
</Plugin>
LoadPlugin memory
<Plugin memory>
  ValuesAbsolute true
  ValuesPercentage true
</Plugin>
LoadPlugin swap
<Plugin swap>
  ValuesAbsolute true
  ValuesPercentage true
</Plugin>
LoadPlugin load
LoadPlugin disk
LoadPlugin interface
LoadPlugin df
<Plugin df>
  ReportInodes true
  ValuesAbsolute true
  ValuesPercentage true
</Plugin>
LoadPlugin fhcount
LoadPlugin filecount
<Plugin filecount>
  <Directory "$run/collectd/spool">
    Instance "spool"
  </Directory>
</Plugin>

LoadPlugin csv
<Plugin csv>
  DataDir "$run/collectd/csv"
  StoreRates true
</Plugin>
CFG
"$collectd_bin" -t -C "$run/collectd/collectd.conf" ||
  { echo "footprint: collectd refuses its configuration $run/collectd/collectd.conf" >&2; exit 1; }
"$collectd_bin" -f -C "$run/collectd/collectd.conf" -P "$run/collectd/collectd.pid" \
  > "$run/collectd/stdout.log" 2>&1 &
cd_pid=$!
pids+=("$cd_pid")

# ---------------------------------------------------------------------------
# Warm-up: the agent's rows start after a random offset of up to one period,
# and its start-up pages go after two of its longest periods.
say "agent $agent_pid, node_exporter $ne_pid on 127.0.0.1:$ne_port, collectd $cd_pid," \
  "ZooKeeper on 127.0.0.1:$zk_port, back end on 127.0.0.1:$peer_port, plug-ins at $wget_url;" \
  "$periods periods; warming up for ${warmup} s"
pause "$warmup"
for p in "$agent_pid" "$ne_pid" "$cd_pid"; do
  alive "$p" || { echo "footprint: process $p ended during the warm-up (logs in $run)" >&2; keep=1; exit 1; }
done
grep -q '^Update ' "$peer_log" ||
  say "warning: the transfer service has received nothing from the agent yet"
grep -q '^HeartbeatAlive ' "$peer_log" ||
  say "warning: the heartbeat service has heard nothing from the agent yet"

say "measuring for ${seconds} s"
python3 "$top/bench/footprint_sample.py" --seconds "$seconds" --cycle "$cycle" \
  --cpu-goal "$cpu_goal" "${wakeup_goal[@]}" \
  --proc "agent=$agent_pid" --proc "node_exporter=$ne_pid" --proc "collectd=$cd_pid" \
  --scrape "$ne_url" --peer-log "$peer_log" --missed-file "$run/missed"
missed=$(cat "$run/missed")

kill "$ne_pid" "$cd_pid" 2>/dev/null || true
wait "$ne_pid" "$cd_pid" 2>/dev/null || true

if [ -z "$missed" ]; then
  say "all goals met"
else
  say "goals missed: $missed"
fi
case $profile in
  0) look="" ;;
  1) look=$missed ;;
  2) look="cpu rss" ;;
esac
[ -n "$look" ] || exit 0

# ---------------------------------------------------------------------------
# Where the time goes: perf samples the same agent on its CPU clock, with
# DWARF call chains (the build keeps no frame pointers).
if [[ " $look " == *" cpu "* || " $look " == *" wakeups "* ]]; then
  echo
  if command -v perf > /dev/null && perf record -q -e cpu-clock -o "$run/perf.check" -- true > /dev/null 2>&1; then
    say "where the agent's time goes: perf watches it for ${profile_seconds} s"
    perf record -q -e cpu-clock -c 250000 --call-graph dwarf,16384 -m 1024 -p "$agent_pid" \
      -o "$run/perf.data" -- sleep "$profile_seconds" > "$run/perf.log" 2>&1 || true
    # The thread start-up and std::invoke frames that every chain holds are
    # left out.
    report() {
      perf report -i "$run/perf.data" --stdio -g none "$@" 2> "$run/perf-report.err" |
        grep -v -e '^#' -e '^$' |
        grep -v -E '\] (std::(__invoke|thread::_)|_M_invoke|_M_run|__invoke|clone3|start_thread|0x[0-9a-f]+$)' |
        cut -c 1-160 | head -n 25 || true
    }
    echo "-- per thread name: share of the agent's time in the function itself"
    report --no-children --sort comm,sym --percent-limit 1.5
    echo "-- the whole agent: share of its time in the function itself"
    report --no-children --sort dso,sym --percent-limit 2
    echo "-- the whole agent: share of its time in a function and what it calls"
    report --children --sort sym --percent-limit 6
    lost=$(grep -o 'lost [0-9.]*%' "$run/perf-report.err" 2> /dev/null || true)
    echo "(a sample every 0.25 ms of CPU time${lost:+; perf $lost of them})"
  else
    say "perf does not work here, so the time is not looked into (Debian: apt-get install linux-perf)"
  fi
fi

if [[ " $look " == *" rss "* ]]; then
  echo
  # A second agent runs under the heap profiler; the first one stops, so
  # that the two do not share the host's readings.
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  mkdir -p "$run/agent-heap"
  if command -v heaptrack > /dev/null && command -v heaptrack_print > /dev/null; then
    say "where the agent's memory goes: heaptrack watches a new agent for ${profile_seconds} s"
    (cd "$run/agent-heap" && AGENT_TEST_MOUNT_TABLE=/nonexistent/mounts exec heaptrack \
      -o "$run/heaptrack.agent" "$agent_bin" -c "$run/agent.json") > "$run/heaptrack.log" 2>&1 &
    ht_pid=$!
    pids+=("$ht_pid")
    child=""
    agent_real=$(readlink -f "$agent_bin")
    heap_child() {
      local c
      for c in $(ps -o pid= --ppid "$ht_pid" 2> /dev/null); do
        if [ "$(readlink "/proc/$c/exe" 2> /dev/null)" = "$agent_real" ]; then
          child=$c
          return 0
        fi
      done
      return 1
    }
    wait_until 20 heap_child || true
    if [ -n "$child" ]; then
      pids+=("$child")
      pause "$profile_seconds"
      kill "$child" 2>/dev/null || true
      wait "$ht_pid" 2>/dev/null || true
      ht_file=""
      for f in "$run"/heaptrack.agent.*; do [ -e "$f" ] && ht_file=$f; done
      if [ -n "$ht_file" ]; then
        heaptrack_print -f "$ht_file" --print-peaks --print-allocators 0 --print-temporary 0 \
          --print-leaks 0 --peak-limit 12 --sub-peak-limit 0 > "$run/heaptrack.txt" 2>&1 || true
        echo "-- heap: the largest consumers at the heap's peak (heaptrack):"
        # Each block: the amount, the allocating function, its library.
        awk '/^PEAK MEMORY CONSUMERS/ { on = 1; next }
             on && /^total runtime/ { exit }
             on && $0 == "" { n = 0; lib = 0; next }
             on && n < 2 { print "   " $0; n++; next }
             on && !lib && /^  in / { print "   " $0; lib = 1 }' "$run/heaptrack.txt" | head -n 36
        grep -E '^(calls to allocation|peak heap memory|peak RSS)' "$run/heaptrack.txt" | sed 's/^/   /'
      else
        say "heaptrack wrote no data (see $run/heaptrack.log)"
      fi
    else
      say "the agent did not start under heaptrack (see $run/heaptrack.log)"
    fi
  elif command -v valgrind > /dev/null && command -v ms_print > /dev/null; then
    say "where the agent's memory goes: valgrind massif watches a new agent for ${profile_seconds} s"
    (cd "$run/agent-heap" && AGENT_TEST_MOUNT_TABLE=/nonexistent/mounts AGENT_TEST_KEEP_PAGES=1 exec valgrind -q --tool=massif \
      --massif-out-file="$run/massif.out" "$agent_bin" -c "$run/agent.json") > "$run/massif.log" 2>&1 &
    vg_pid=$!
    pids+=("$vg_pid")
    pause "$profile_seconds"
    kill "$vg_pid" 2>/dev/null || true
    wait "$vg_pid" 2>/dev/null || true
    echo "-- heap at its peak (valgrind massif):"
    ms_print "$run/massif.out" 2> /dev/null | sed -n '/(peak)/,/^---/p' | head -n 60
  else
    say "neither heaptrack nor valgrind is here, so the heap is not looked into (apt-get install heaptrack)"
  fi
fi

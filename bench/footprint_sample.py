#!/usr/bin/env python3
"""Samples the memory and CPU time of a few running processes over one window
and prints them side by side, with the agent's ratios against its goals.

Started by bench/footprint.sh once every process is up and settled; the first
--proc is the agent, and the goals compare it with the processes named
node_exporter and collectd:

  footprint_sample.py --seconds 300 --cycle 10 \\
      --proc agent=PID --proc node_exporter=PID --proc collectd=PID \\
      --scrape http://127.0.0.1:PORT/metrics --threads agent=gdb-backtraces.txt

RSS is VmRSS from /proc/<pid>/status, read every --every seconds. CPU time is
taken two ways: utime+stime from /proc/<pid>/stat, counted in clock ticks of
10 ms, and the run time of each thread in nanoseconds from
/proc/<pid>/task/<tid>/schedstat, summed over the threads. The per-cycle
figures and the ratios use the nanosecond sums: a few ticks are a large share
of what these processes spend in a 10 s cycle.

The agent's built-in readers are the threads whose outermost frame of our own
code lies in the collector-task source (--reader-source), as a gdb backtrace
of every thread taken before the window shows; the CPU of the children that
they spawn (the shell pipeline of the buffer-volume collector) is added to
them. They are compared with collectd's read threads, which run its read
plugins and hand the values on; collectd's write threads (here the CSV files)
match the agent's batching and delivery instead.
"""

import argparse
import os
import re
import sys
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")

RSS_GOAL = 0.5  # agent RSS / node_exporter RSS, at most
CPU_GOAL = 1.0  # agent readers' CPU per cycle / collectd's read threads', at most
COLLECTD_READERS = r"reader#"  # thread names of collectd's read threads


def read_text(path):
    with open(path) as f:
        return f.read()


def stat_times(pid):
    """utime, stime, cutime, cstime in seconds."""
    s = read_text(f"/proc/{pid}/stat")
    fields = s[s.rindex(")") + 2 :].split()
    # fields[0] is field 3 (state); utime is field 14.
    return [int(x) / CLK_TCK for x in fields[11:15]]


def status_kb(pid):
    out = {}
    for line in read_text(f"/proc/{pid}/status").splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem", "Threads"):
            out[key] = int(rest.split()[0])
    return out


def pss_kb(pid):
    for line in read_text(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def task_ns(pid):
    """Run time in ns and times run (wake-ups) per thread."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            f = read_text(f"/proc/{pid}/task/{tid}/schedstat").split()
            out[int(tid)] = (int(f[0]), int(f[2]))
        except (OSError, IndexError, ValueError):
            pass  # the thread ended while we looked
    return out


def task_comm(pid, tid):
    try:
        return read_text(f"/proc/{pid}/task/{tid}/comm").strip()
    except OSError:
        return "?"


def smaps_groups(pid):
    """Resident kB per mapping: a file by its base name, [heap], [stack], or
    anonymous (thread stacks and malloc arenas)."""
    groups = {}
    name = None
    for line in read_text(f"/proc/{pid}/smaps").splitlines():
        head = line.split(None, 5)
        if len(head) >= 5 and re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", head[0]):
            path = head[5].strip() if len(head) > 5 else ""
            if not path:
                name = ANON
            elif path.startswith("["):
                name = path
            else:
                name = os.path.basename(path.replace(" (deleted)", ""))
        elif line.startswith("Rss:") and name is not None:
            groups[name] = groups.get(name, 0) + int(line.split()[1])
    return groups


ANON = "anonymous (thread stacks, malloc arenas)"


class Proc:
    def __init__(self, name, pid):
        self.name, self.pid = name, pid
        self.rss = []  # kB
        self.first_ns = {}
        self.last_ns = {}
        self.comm = {}
        self.stat0 = self.stat1 = None
        self.end_status = {}
        self.end_pss = 0
        self.exited = False

    def begin(self):
        self.stat0 = stat_times(self.pid)
        self.first_ns = task_ns(self.pid)
        self.last_ns = dict(self.first_ns)

    def sample(self):
        try:
            st = status_kb(self.pid)
        except OSError:
            self.exited = True
            return
        self.rss.append(st["VmRSS"])
        for tid, ns in task_ns(self.pid).items():
            # A thread started inside the window spent all its time in it.
            self.first_ns.setdefault(tid, (0, 0))
            self.last_ns[tid] = ns
            if tid not in self.comm:
                self.comm[tid] = task_comm(self.pid, tid)

    def end(self):
        self.sample()
        if not self.exited:
            self.stat1 = stat_times(self.pid)
            self.end_status = status_kb(self.pid)
            self.end_pss = pss_kb(self.pid)

    def thread_ns(self, tid):
        return self.last_ns.get(tid, (0, 0))[0] - self.first_ns.get(tid, (0, 0))[0]

    def runs(self):
        """Times any thread was run in the window: wake-ups, near enough."""
        return sum(self.last_ns[t][1] - self.first_ns.get(t, (0, 0))[1] for t in self.last_ns)

    def sched_s(self, comm=None):
        """Run time in the window of the threads whose name matches comm."""
        tids = [t for t in self.last_ns if comm is None or re.match(comm, self.comm.get(t, ""))]
        return sum(self.thread_ns(t) for t in tids) / 1e9

    def stat_s(self):
        return sum(self.stat1[:2]) - sum(self.stat0[:2])

    def children_s(self):
        return sum(self.stat1[2:]) - sum(self.stat0[2:])

    def rss_peak(self):
        return max(self.rss)

    def rss_mean(self):
        return sum(self.rss) / len(self.rss)


def parse_backtraces(path, src_root):
    """tid -> label from `thread apply all bt`: the thread's outermost frame
    in our own code, or its name in brackets when it has none."""
    labels = {}
    tid = comm = None
    frames = []

    def finish():
        if tid is None:
            return
        label = f"[{comm}]"
        for i in range(len(frames) - 1, -1, -1):
            line = frames[i]
            m = re.search(r" at (\S+):(\d+)\s*$", line)
            if not m or not m.group(1).startswith(src_root):
                continue
            src = os.path.relpath(m.group(1), src_root)
            fn = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?(.*?) \(", line)
            fn = fn.group(1) if fn else "?"
            if fn == "operator()":
                outer = frames[i + 1] if i + 1 < len(frames) else ""
                enc = re.search(r"([\w:]+)\([^()]*\)::<lambda", outer)
                fn = (enc.group(1) if enc else "") + " lambda"
            label = f"{fn.strip()} ({src}:{m.group(2)})"
            # A collector task's row: the names of its collectors.
            if "fns=std::vector of length 0" in line:
                label += " row without collectors"
            else:
                names = re.findall(r'Name = "(?:[^"]*\.)?(\w+)"', line)
                if names:
                    label += " " + ",".join(names)
            break
        labels[tid] = (comm, label)

    for line in read_text(path).splitlines():
        m = re.match(r'^Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\) "([^"]*)"\)', line)
        if m:
            finish()
            tid, comm, frames = int(m.group(1)), m.group(2), []
        elif line.startswith("#") and tid is not None:
            frames.append(line)
    finish()
    return labels


def count_lines(path, prefix):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if line.startswith(prefix))
    except OSError:
        return 0


def mib(kb):
    return kb / 1024.0


def ratio(a, b):
    return a / b if b > 0 else float("inf")


def measure(args, procs):
    """Samples until the window ends; returns (elapsed s, scrapes, failed
    scrapes, bytes scraped) or None when a process ended."""
    scrapes = failed = nbytes = 0
    for p in procs:
        p.begin()
    t0 = time.monotonic()
    end = t0 + args.seconds
    next_sample = next_scrape = t0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if args.scrape and now >= next_scrape:
            try:
                with urllib.request.urlopen(args.scrape, timeout=5) as r:
                    nbytes += len(r.read())
                scrapes += 1
            except OSError:
                failed += 1
            next_scrape += args.cycle
        if now >= next_sample:
            for p in procs:
                p.sample()
            next_sample += args.every
            if any(p.exited for p in procs):
                break
        wake = min(next_sample, next_scrape if args.scrape else end, end)
        time.sleep(max(0.0, wake - time.monotonic()))
    elapsed = time.monotonic() - t0
    for p in procs:
        if not p.exited:
            p.end()
    dead = [p.name for p in procs if p.exited]
    if dead:
        print(f"footprint: {', '.join(dead)} ended during the window", file=sys.stderr)
        return None
    return elapsed, scrapes, failed, nbytes


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--cycle", type=float, default=10)
    ap.add_argument("--every", type=float, default=1.0, help="RSS sampling period")
    ap.add_argument("--proc", action="append", default=[], help="NAME=PID")
    ap.add_argument("--scrape", help="URL fetched once per cycle (node_exporter's /metrics)")
    ap.add_argument("--threads", help="NAME=FILE: gdb backtraces of every thread of NAME")
    ap.add_argument("--src-root", default=os.path.join(os.path.dirname(__file__), "..", "src"))
    ap.add_argument("--reader-source", default="agent/cron/collect.cpp")
    ap.add_argument("--peer-log", help="the transfer service's output: values received are counted")
    ap.add_argument("--missed-file", help="written with the goals missed: 'rss', 'cpu'")
    ap.add_argument("--list-readers", action="store_true",
                    help="only print the reader threads of --threads, comma-separated")
    args = ap.parse_args()

    labels = {}
    if args.threads:
        _, _, path = args.threads.partition("=")
        labels = parse_backtraces(path, os.path.realpath(args.src_root) + os.sep)
    if args.list_readers:
        readers = [t for t, (_, label) in sorted(labels.items()) if args.reader_source in label]
        print(",".join(str(t) for t in readers))
        return 0

    procs = []
    for spec in args.proc:
        name, _, pid = spec.partition("=")
        procs.append(Proc(name, int(pid)))
    if not procs:
        ap.error("no --proc")
    byname = {p.name: p for p in procs}
    agent = procs[0]

    peer0 = count_lines(args.peer_log, "Update ") if args.peer_log else 0
    got = measure(args, procs)
    if got is None:
        return 1
    elapsed, scrapes, failed, nbytes = got
    agent_maps = smaps_groups(agent.pid)
    peer1 = count_lines(args.peer_log, "Update ") if args.peer_log else 0
    cycles = elapsed / args.cycle

    def per_cycle_ms(seconds):
        return seconds * 1000.0 / cycles

    # The agent's threads, grouped by what they run.
    groups = {}
    reader_ns = 0
    for tid in agent.last_ns:
        if tid in labels:
            _, label = labels[tid]
        else:
            label = f"[{agent.comm.get(tid, '?')}] (no backtrace: started later)"
        ns = agent.thread_ns(tid)
        g = groups.setdefault(label, [0, 0])
        g[0] += 1
        g[1] += ns
        if args.reader_source in label:
            reader_ns += ns
    children = agent.children_s()
    readers_s = reader_ns / 1e9 + children
    whole_s = agent.sched_s() + children

    print()
    print(f"footprint over {elapsed:.0f} s ({cycles:.1f} cycles of {args.cycle:.0f} s), "
          "one host, one run")
    fmt = "{:<30} {:>9} {:>9} {:>7} {:>7} {:>7} {:>7} {:>7} {:>8} {:>10} {:>7} {:>8}"
    print(fmt.format("process", "RSS peak", "RSS mean", "Pss", "anon", "file", "HWM", "CPU s",
                     "CPU s", "CPU ms", "threads", "wake-ups"))
    print(fmt.format("", "MiB", "MiB", "MiB", "MiB", "MiB", "MiB", "stat", "sched", "per cycle",
                     "", "per s"))

    def part(label, seconds):
        print(fmt.format(label, "", "", "", "", "", "", "", f"{seconds:.3f}",
                         f"{per_cycle_ms(seconds):.2f}", "", ""))

    for p in procs:
        st = p.end_status
        print(fmt.format(
            f"{p.name} (pid {p.pid})",
            f"{mib(p.rss_peak()):.1f}",
            f"{mib(p.rss_mean()):.1f}",
            f"{mib(p.end_pss):.1f}",
            f"{mib(st.get('RssAnon', 0)):.1f}",
            f"{mib(st.get('RssFile', 0) + st.get('RssShmem', 0)):.1f}",
            f"{mib(st.get('VmHWM', 0)):.1f}",
            f"{p.stat_s() + (children if p is agent else 0):.2f}",
            f"{p.sched_s() + (children if p is agent else 0):.3f}",
            f"{per_cycle_ms(p.sched_s() + (children if p is agent else 0)):.2f}",
            f"{st.get('Threads', 0)}",
            f"{p.runs() / elapsed:.0f}",
        ))
        if p is agent:
            part("  its built-in readers", readers_s)
            if children > 0:
                print(f"    (the agent's figures and its readers' include {children:.2f} s of spawned"
                      " children, from cutime+cstime)")
        if p.name == "collectd":
            part("  its read threads", p.sched_s(COLLECTD_READERS))
    print(f"  RSS: VmRSS every {args.every:.0f} s in the window; Pss, anon, file, threads: at the"
          " end; HWM: VmHWM since the start; wake-ups: times its threads were run (schedstat)")
    print("  CPU s: stat = utime+stime from /proc/<pid>/stat; sched = run time of the threads "
          "from schedstat")
    if args.scrape:
        print(f"  node_exporter scraped {scrapes} times ({failed} failed), "
              f"{nbytes / max(scrapes, 1) / 1024:.0f} KiB per scrape")
    if args.peer_log:
        n = peer1 - peer0
        print(f"  the transfer service received {n} values from the agent "
              f"({n / cycles:.0f} per cycle)")

    missed = []
    print()
    print("ratios against the goals")
    ne = byname.get("node_exporter")
    cd = byname.get("collectd")
    if ne:
        peak = ratio(agent.rss_peak(), ne.rss_peak())
        mean = ratio(agent.rss_mean(), ne.rss_mean())
        ok = peak <= RSS_GOAL and mean <= RSS_GOAL
        if not ok:
            missed.append("rss")
        print(f"  agent RSS / node_exporter RSS         peak {peak:.2f}, mean {mean:.2f}"
              f"    goal <= {RSS_GOAL:.2f}: {'met' if ok else 'MISSED'}")
    if cd:
        mine = per_cycle_ms(readers_s)
        cd_read = per_cycle_ms(cd.sched_s(COLLECTD_READERS))
        cd_all = per_cycle_ms(cd.sched_s())
        r = ratio(mine, cd_read)
        ok = r <= CPU_GOAL
        if not ok:
            missed.append("cpu")
        print(f"  agent readers / collectd read threads {mine:.2f} / {cd_read:.2f} ms per cycle"
              f" = {r:.2f}    goal <= {CPU_GOAL:.2f}: {'met' if ok else 'MISSED'}")
        print(f"  agent readers / all of collectd       {mine:.2f} / {cd_all:.2f} ms per cycle"
              f" = {ratio(mine, cd_all):.2f}")
        whole = per_cycle_ms(whole_s)
        print(f"  whole agent / all of collectd         {whole:.2f} / {cd_all:.2f} ms per cycle"
              f" = {ratio(whole, cd_all):.2f}")
    if ne:
        whole, ne_cycle = per_cycle_ms(whole_s), per_cycle_ms(ne.sched_s())
        print(f"  whole agent / node_exporter           {whole:.2f} / {ne_cycle:.2f} ms per cycle"
              f" = {ratio(whole, ne_cycle):.2f}")

    print()
    print("the agent's threads: CPU in the window")
    print(f"  {'ms':>9} {'ms/cycle':>9} {'threads':>7}  running")
    for label, (n, ns) in sorted(groups.items(), key=lambda kv: -kv[1][1]):
        print(f"  {ns / 1e6:9.1f} {ns / 1e6 / cycles:9.3f} {n:7d}  {label}")
    if children > 0:
        print(f"  {children * 1000:9.1f} {per_cycle_ms(children):9.3f} {'':>7}  "
              "spawned children (the commands and probes of the collectors: ps, top, ss, du, ...)")

    print()
    print("the agent's resident memory by mapping at the end (MiB)")
    total = sum(agent_maps.values())
    top = sorted(agent_maps.items(), key=lambda kv: -kv[1])[:14]
    for name, kb in top:
        print(f"  {mib(kb):7.2f}  {name}")
    rest = total - sum(kb for _, kb in top)
    print(f"  {mib(rest):7.2f}  the other {len(agent_maps) - len(top)} mappings")
    print(f"  {mib(total):7.2f}  total")
    anon = sum(kb for name, kb in agent_maps.items() if name in (ANON, "[heap]", "[stack]"))
    print(f"  pages of mapped files (the program and its libraries): {mib(total - anon):.2f} MiB;"
          f" anonymous memory (heap, stacks, arenas): {mib(anon):.2f} MiB")

    if args.missed_file:
        with open(args.missed_file, "w") as f:
            f.write(" ".join(missed) + "\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)

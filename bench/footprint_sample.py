#!/usr/bin/env python3
"""Samples the memory, CPU time and wake-ups of a few running processes over
one window and prints them side by side, with the agent's ratios against its
goals.

Started by bench/footprint.sh once every process is up and settled; the first
--proc is the agent, and the goals compare it with the processes named
node_exporter and collectd:

  footprint_sample.py --seconds 300 --cycle 10 --cpu-goal 2 \\
      --proc agent=PID --proc node_exporter=PID --proc collectd=PID \\
      --scrape http://127.0.0.1:PORT/metrics

Everything comes from /proc:
- RSS is VmRSS from /proc/<pid>/status, read every --every seconds; Pss from
  smaps_rollup, anonymous and file memory (RssAnon, RssFile + RssShmem) and
  the thread count at the end.
- CPU of a process's own threads is utime+stime of /proc/<pid>/stat (threads
  that ended in the window included); the CPU of its children is
  cutime+cstime, the children it reaped in the window. The per-thread table
  takes the run time of each thread from /proc/<pid>/task/<tid>/schedstat.
- Wake-ups are the times the process's threads were put on a CPU (the run
  count of schedstat), summed over the threads, per second.

The children's floor: the kernel's process events (the netlink process
connector) name every child that the agent starts in the window, with its
command line read at its exec. Each one is run again at once, side by side,
in the same way (`sh -c <text>`, or the program itself when the agent ran it
directly) with the agent's working directory and environment, its output
read through a pipe; the CPU of those runs (their rusage, descendants
included) is the floor that the agent's children are compared with.
"""

import argparse
import errno
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")

RSS_GOAL = 0.4  # agent RSS / node_exporter RSS, at most
CHILDREN_GOAL = 1.05  # agent's children / the same commands run alone, at most
WAKEUP_GOAL = 6.0  # the agent's wake-ups per second, at most (example periods)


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


def task_sched(pid):
    """Per thread: (run time in ns, times run)."""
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


class Spawns:
    """The children and threads that one process starts, from the kernel's
    process events (needs root)."""

    NETLINK_CONNECTOR = 11
    CN_IDX_PROC = 1
    PROC_EVENT_FORK = 0x00000001
    PROC_EVENT_EXEC = 0x00000002

    def __init__(self, pid, on_child=None):
        self.pid = pid
        self.children = {}  # child pid -> argv at its first exec (None: not read in time)
        self.threads = 0
        self.lost = 0  # times the kernel dropped events (a busy host's whole stream comes in)
        self.error = None
        self.on_child = on_child
        self._stop = False
        try:
            self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, self.NETLINK_CONNECTOR)
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
            except OSError:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
            self.sock.bind((0, self.CN_IDX_PROC))
            # cn_msg (idx, val, seq, ack, len, flags) + PROC_CN_MCAST_LISTEN
            msg = struct.pack("=IIIIHHI", self.CN_IDX_PROC, 1, 0, 0, 4, 0, 1)
            self.sock.send(struct.pack("=IHHII", 16 + len(msg), 3, 0, 0, 0) + msg)
            self.sock.settimeout(0.5)
        except OSError as e:
            self.error = str(e)
            return
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                if e.errno == errno.ENOBUFS:
                    self.lost += 1
                    continue
                self.error = str(e)
                return
            off = 0
            while off + 16 <= len(data):
                nl_len = struct.unpack_from("=I", data, off)[0]
                self._event(data[off + 16 + 20 : off + nl_len])
                off += (nl_len + 3) & ~3
                if nl_len == 0:
                    break

    def _event(self, ev):
        if len(ev) < 16:
            return
        what = struct.unpack_from("=I", ev, 0)[0]
        body = ev[16:]
        if what == self.PROC_EVENT_FORK and len(body) >= 16:
            _, parent_tgid, child_pid, child_tgid = struct.unpack_from("=IIII", body)
            # A new thread's parent is the process's parent; a child's is
            # the process itself.
            if child_tgid == self.pid and child_pid != child_tgid:
                self.threads += 1
            elif parent_tgid == self.pid and child_pid == child_tgid:
                self.children[child_pid] = None
        elif what == self.PROC_EVENT_EXEC and len(body) >= 8:
            pid = struct.unpack_from("=I", body)[0]
            if pid in self.children and self.children[pid] is None:
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().split(b"\0")[:-1]
                except OSError:
                    return
                # A child that has already ended shows an empty command line:
                # it counts as not named in time, as one that is gone does.
                if not argv:
                    return
                self.children[pid] = [a.decode(errors="replace") for a in argv]
                if self.on_child:
                    self.on_child(self.children[pid])

    def stop(self):
        self._stop = True
        if self.error is None:
            self.thread.join()


class Floor:
    """Runs each command the agent starts again, the same way and at the
    same moment, side by side with the agent's run, its output read through
    a pipe as the agent reads it; sums the CPU time of those runs (their
    rusage, descendants included)."""

    def __init__(self, cwd, env):
        self.cwd, self.env = cwd, env
        self.seconds = 0.0
        self.runs = 0
        self.queue = []
        self.cv = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, argv):
        with self.cv:
            self.queue.append(list(argv))
            self.cv.notify()

    def _run(self):
        while True:
            with self.cv:
                while not self.queue and not self.stopping:
                    self.cv.wait()
                if not self.queue:
                    return
                argv = self.queue.pop(0)
            try:
                p = subprocess.Popen(argv, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
            except OSError:
                continue
            p.stdout.read()
            p.stdout.close()
            _, _, ru = os.wait4(p.pid, 0)
            p.returncode = 0  # reaped here
            self.seconds += ru.ru_utime + ru.ru_stime
            self.runs += 1

    def finish(self):
        with self.cv:
            self.stopping = True
            self.cv.notify()
        self.thread.join()


def proc_env(pid):
    raw = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
    env = {}
    for kv in raw:
        k, sep, v = kv.partition(b"=")
        if sep:
            env[k.decode(errors="replace")] = v.decode(errors="replace")
    return env


class Proc:
    def __init__(self, name, pid):
        self.name, self.pid = name, pid
        self.rss = []  # kB
        self.first = {}
        self.last = {}
        self.comm = {}
        self.stat0 = self.stat1 = None
        self.end_status = {}
        self.end_pss = 0
        self.exited = False

    def begin(self):
        self.stat0 = stat_times(self.pid)
        self.first = task_sched(self.pid)
        self.last = dict(self.first)
        for tid in self.first:
            self.comm[tid] = task_comm(self.pid, tid)

    def sample(self):
        try:
            st = status_kb(self.pid)
        except OSError:
            self.exited = True
            return
        self.rss.append(st["VmRSS"])
        for tid, v in task_sched(self.pid).items():
            # A thread started inside the window spent all its time in it.
            self.first.setdefault(tid, (0, 0))
            self.last[tid] = v
            if tid not in self.comm:
                self.comm[tid] = task_comm(self.pid, tid)

    def end(self):
        self.sample()
        if not self.exited:
            self.stat1 = stat_times(self.pid)
            self.end_status = status_kb(self.pid)
            self.end_pss = pss_kb(self.pid)

    def thread(self, tid):
        a, b = self.first.get(tid, (0, 0)), self.last.get(tid, (0, 0))
        return b[0] - a[0], b[1] - a[1]

    def wakeups(self):
        return sum(self.thread(t)[1] for t in self.last)

    def own_s(self):
        return sum(self.stat1[:2]) - sum(self.stat0[:2])

    def children_s(self):
        return sum(self.stat1[2:]) - sum(self.stat0[2:])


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
    ap.add_argument("--cycle", type=float, default=10, help="node_exporter's scrape period")
    ap.add_argument("--every", type=float, default=1.0, help="RSS sampling period")
    ap.add_argument("--cpu-goal", type=float, default=2.0,
                    help="agent's own CPU / collectd's CPU, at most")
    ap.add_argument("--wakeup-goal", action="store_true",
                    help="grade the agent's wake-ups per second against their goal")
    ap.add_argument("--proc", action="append", default=[], help="NAME=PID")
    ap.add_argument("--scrape", help="URL fetched once per cycle (node_exporter's /metrics)")
    ap.add_argument("--peer-log", help="the transfer service's output: values received are counted")
    ap.add_argument("--missed-file", help="written with the goals missed: rss cpu children wakeups")
    args = ap.parse_args()

    procs = []
    for spec in args.proc:
        name, _, pid = spec.partition("=")
        procs.append(Proc(name, int(pid)))
    if not procs:
        ap.error("no --proc")
    byname = {p.name: p for p in procs}
    agent = procs[0]

    def count_updates():
        try:
            with open(args.peer_log, errors="replace") as f:
                return sum(1 for line in f if line.startswith("Update "))
        except (OSError, TypeError):
            return 0

    peer0 = count_updates()
    floor = Floor(os.readlink(f"/proc/{agent.pid}/cwd"), proc_env(agent.pid))
    spawns = Spawns(agent.pid, floor.add)
    got = measure(args, procs)
    spawns.stop()
    floor.finish()
    if got is None:
        return 1
    elapsed, scrapes, failed, nbytes = got
    agent_maps = smaps_groups(agent.pid)
    peer1 = count_updates()

    commands = [argv for argv in spawns.children.values() if argv]
    unread = sum(1 for argv in spawns.children.values() if not argv)
    floor_s = floor.seconds if spawns.error is None and floor.runs else None

    print()
    print(f"footprint over {elapsed:.0f} s, one host, one run")
    fmt = "{:<26} {:>8} {:>8} {:>6} {:>6} {:>6} {:>6} {:>7} {:>8} {:>8} {:>8}"
    print(fmt.format("process", "RSS peak", "RSS mean", "Pss", "anon", "file", "HWM", "threads",
                     "wake-ups", "own CPU", "children"))
    print(fmt.format("", "MiB", "MiB", "MiB", "MiB", "MiB", "MiB", "", "per s", "ms/s", "ms/s"))
    for p in procs:
        st = p.end_status
        print(fmt.format(
            f"{p.name} ({p.pid})",
            f"{mib(max(p.rss)):.1f}",
            f"{mib(sum(p.rss) / len(p.rss)):.1f}",
            f"{mib(p.end_pss):.1f}",
            f"{mib(st.get('RssAnon', 0)):.1f}",
            f"{mib(st.get('RssFile', 0) + st.get('RssShmem', 0)):.1f}",
            f"{mib(st.get('VmHWM', 0)):.1f}",
            f"{st.get('Threads', 0)}",
            f"{p.wakeups() / elapsed:.2f}",
            f"{p.own_s() * 1000 / elapsed:.3f}",
            f"{p.children_s() * 1000 / elapsed:.3f}",
        ))
    print(f"  RSS: VmRSS every {args.every:.0f} s; Pss, anon, file, threads: at the end; HWM:"
          " VmHWM since the start")
    print("  own CPU: utime+stime of /proc/<pid>/stat; children: its cutime+cstime; wake-ups:"
          " times its threads were run (schedstat)")
    grow = agent.rss[-1] - agent.rss[0]
    print(f"  the agent's RSS from the window's start to its end: {grow:+d} KiB "
          "(flatness over an hour: bench/flatness.sh)")
    if spawns.error is not None:
        print(f"  the agent's children could not be followed: {spawns.error}")
    else:
        print(f"  the agent started {len(spawns.children)} children "
              f"({len(spawns.children) / elapsed:.2f}/s; {unread} of them not named in time) and "
              f"{spawns.threads} threads ({spawns.threads / elapsed:.2f}/s) in the window"
              + (f"; the kernel dropped events {spawns.lost} times" if spawns.lost else ""))
    if args.scrape:
        print(f"  node_exporter scraped {scrapes} times ({failed} failed), "
              f"{nbytes / max(scrapes, 1) / 1024:.0f} KiB per scrape")
    if args.peer_log:
        print(f"  the transfer service received {peer1 - peer0} values from the agent")

    missed = []

    def grade(what, line, value, goal, key):
        ok = value <= goal
        if not ok:
            missed.append(key)
        print(f"  {line:<58} {value:6.2f}   goal <= {goal:.2f}: {'met' if ok else 'MISSED'}")

    print()
    print("ratios against the goals")
    ne = byname.get("node_exporter")
    cd = byname.get("collectd")
    if ne:
        peak = ratio(max(agent.rss), max(ne.rss))
        mean = ratio(sum(agent.rss) / len(agent.rss), sum(ne.rss) / len(ne.rss))
        grade("rss", "RSS peak, agent / node_exporter", peak, RSS_GOAL, "rss")
        grade("rss", "RSS mean, agent / node_exporter", mean, RSS_GOAL, "rss")
    if cd:
        mine, theirs = agent.own_s(), cd.own_s() + cd.children_s()
        grade("cpu", f"own CPU, agent / collectd ({mine:.2f} s / {theirs:.2f} s)",
              ratio(mine, theirs), args.cpu_goal, "cpu")
    if floor_s is not None:
        kids = agent.children_s()
        grade("children", f"children's CPU / the same {floor.runs} commands alone "
              f"({kids:.2f} s / {floor_s:.2f} s)", ratio(kids, floor_s), CHILDREN_GOAL, "children")
    w = agent.wakeups() / elapsed
    if args.wakeup_goal:
        grade("wakeups", "agent's wake-ups per second", w, WAKEUP_GOAL, "wakeups")
    else:
        print(f"  {'agent wake-ups per second (graded at the example periods)':<58} {w:6.2f}")
    if ne:
        print(f"  {'wake-ups, agent / node_exporter':<58} {ratio(w, ne.wakeups() / elapsed):6.2f}")

    print()
    print("the agent's threads in the window, by name")
    print(f"  {'CPU ms':>9} {'wake/s':>7} {'threads':>7}  name")
    groups = {}
    for tid in agent.last:
        ns, runs = agent.thread(tid)
        g = groups.setdefault(agent.comm.get(tid, "?"), [0, 0, 0])
        g[0] += ns
        g[1] += runs
        g[2] += 1
    for name, (ns, runs, n) in sorted(groups.items(), key=lambda kv: (-kv[1][1], -kv[1][0])):
        print(f"  {ns / 1e6:9.1f} {runs / elapsed:7.2f} {n:7d}  {name}")
    if agent.children_s() > 0:
        print(f"  {agent.children_s() * 1000:9.1f} {'':>7} {'':>7}  its children "
              "(the collectors' commands: ps, top, ss, du, ...)")
    if commands:
        texts = {}
        for argv in commands:
            key = " ".join(argv)
            texts[key] = texts.get(key, 0) + 1
        print()
        print("the agent's children in the window")
        for key, n in sorted(texts.items(), key=lambda kv: -kv[1])[:12]:
            print(f"  {n:5d}  {key[:110]}")

    print()
    print("the agent's resident memory by mapping at the end (MiB)")
    total = sum(agent_maps.values())
    top = sorted(agent_maps.items(), key=lambda kv: -kv[1])[:14]
    for name, kb in top:
        print(f"  {mib(kb):7.2f}  {name}")
    rest = total - sum(kb for _, kb in top)
    print(f"  {mib(rest):7.2f}  the other {len(agent_maps) - len(top)} mappings")
    print(f"  {mib(total):7.2f}  total")

    if args.missed_file:
        with open(args.missed_file, "w") as f:
            f.write(" ".join(sorted(set(missed))) + "\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)

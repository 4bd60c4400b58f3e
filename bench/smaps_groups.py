#!/usr/bin/env python3
"""Where a running process's memory lies: /proc/<pid>/smaps summed per
mapping group (each shared library and the executable by file, the heap,
thread stacks, malloc arenas and other anonymous mappings), with Rss, Pss,
Private_Dirty and Shared_Clean in KiB, largest Rss first.

  smaps_groups.py PID [--top N]

Thread stacks are told apart from other anonymous mappings by the stack
pointers of the process's threads, as /proc/<pid>/task/<tid>/syscall shows
them for a thread blocked in a system call (needs the right to read them).
--stacks also prints each thread's stack mapping by thread name.
"""

import argparse
import os
import re
import sys

FIELDS = ("Rss", "Pss", "Private_Dirty", "Shared_Clean", "Private_Clean")


def stack_pointers(pid):
    """(thread name, stack pointer) of the threads blocked in a system call."""
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        # "NR args... sp pc" while blocked; "running" or "-1 sp pc" otherwise.
        if len(fields) >= 3 and fields[0] != "running":
            out.append((name, int(fields[-2], 16)))
    return out


def read_maps(pid):
    maps = []
    cur = None
    head = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$")
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = head.match(line)
            if m:
                cur = {
                    "lo": int(m.group(1), 16),
                    "hi": int(m.group(2), 16),
                    "perm": m.group(3),
                    "name": m.group(4).strip(),
                }
                maps.append(cur)
                continue
            key, _, rest = line.partition(":")
            if key in FIELDS and cur is not None:
                cur[key] = int(rest.split()[0])
    return maps


def group_of(m, sps, exe):
    name = m["name"]
    if name == "[heap]":
        return "heap"
    if name == "[stack]":
        return "main stack"
    if name.startswith("["):
        return name
    if name:
        base = os.path.basename(name)
        return "executable" if name == exe else base
    if any(m["lo"] <= sp < m["hi"] for _, sp in sps):
        return "thread stacks"
    return "anonymous"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--stacks", action="store_true")
    a = ap.parse_args()
    exe = os.readlink(f"/proc/{a.pid}/exe")
    sps = []
    try:
        sps = stack_pointers(a.pid)
    except OSError:
        pass
    maps = read_maps(a.pid)
    groups = {}
    for m in maps:
        g = group_of(m, sps, exe)
        acc = groups.setdefault(g, {k: 0 for k in FIELDS} | {"n": 0})
        for k in FIELDS:
            acc[k] += m.get(k, 0)
        acc["n"] += 1
    rows = sorted(groups.items(), key=lambda kv: -kv[1]["Rss"])
    tot = {k: sum(v[k] for _, v in rows) for k in FIELDS}
    print(f"{'group':32} {'maps':>5} {'Rss':>7} {'Pss':>7} {'PrivDirty':>9} {'ShClean':>8} {'PrivClean':>9}")
    for g, v in rows[: a.top]:
        print(f"{g[:32]:32} {v['n']:5} {v['Rss']:7} {v['Pss']:7} {v['Private_Dirty']:9} "
              f"{v['Shared_Clean']:8} {v['Private_Clean']:9}")
    rest = rows[a.top :]
    if rest:
        r = {k: sum(v[k] for _, v in rest) for k in FIELDS}
        print(f"{'(' + str(len(rest)) + ' more)':32} {'':5} {r['Rss']:7} {r['Pss']:7} "
              f"{r['Private_Dirty']:9} {r['Shared_Clean']:8} {r['Private_Clean']:9}")
    if a.stacks:
        print(f"\n{'thread':18} {'stack KiB':>9} {'Rss':>6}")
        for name, sp in sorted(sps):
            for m in maps:
                if m["lo"] <= sp < m["hi"]:
                    print(f"{name:18} {(m['hi'] - m['lo']) >> 10:9} {m.get('Rss', 0):6}")
        print()
    print(f"{'total':32} {len(maps):5} {tot['Rss']:7} {tot['Pss']:7} {tot['Private_Dirty']:9} "
          f"{tot['Shared_Clean']:8} {tot['Private_Clean']:9}")


if __name__ == "__main__":
    sys.exit(main())

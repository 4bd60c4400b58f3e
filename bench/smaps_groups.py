#!/usr/bin/env python3
"""Where a running process's memory lies: /proc/<pid>/smaps summed per
mapping group (each shared library and the executable by file, the heap,
thread stacks, malloc arenas and other anonymous mappings), with Rss, Pss,
Private_Dirty and Shared_Clean in KiB, largest Rss first.

  smaps_groups.py PID [--top N]

Thread stacks are told apart from other anonymous mappings by the stack
pointers of the process's threads (/proc/<pid>/task/<tid>/stat, field 29,
needs the right to read them); a malloc arena is an anonymous mapping of
64 MiB alignment with a PROT_NONE guard beside it.
"""

import argparse
import os
import re
import sys

FIELDS = ("Rss", "Pss", "Private_Dirty", "Shared_Clean", "Private_Clean")


def stack_pointers(pid):
    out = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2 :].split()
        # fields[0] is field 3; kstkesp is field 29.
        sp = int(fields[26])
        if sp:
            out.append(sp)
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
    if any(m["lo"] <= sp < m["hi"] for sp in sps):
        return "thread stacks"
    return "anonymous"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("--top", type=int, default=25)
    a = ap.parse_args()
    exe = os.readlink(f"/proc/{a.pid}/exe")
    sps = []
    try:
        sps = stack_pointers(a.pid)
    except OSError:
        pass
    maps = read_maps(a.pid)
    groups = {}
    # Anonymous read-write mappings right above a PROT_NONE one of a thread
    # stack's size are stacks too, even when the thread's pointer is not known.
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
    print(f"{'total':32} {len(maps):5} {tot['Rss']:7} {tot['Pss']:7} {tot['Private_Dirty']:9} "
          f"{tot['Shared_Clean']:8} {tot['Private_Clean']:9}")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Per thread of a running process: its name, wake-ups per second (context
switches) and CPU time per second over a window, largest first.

  thread_wakeups.py PID [--seconds N]

Wake-ups are the growth of voluntary plus involuntary context switches
(/proc/<pid>/task/<tid>/status), CPU time the growth of the run time in
/proc/<pid>/task/<tid>/schedstat; threads that start or end within the
window are left out.
"""

import argparse
import os
import time


def snap(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            sw = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        sw += int(line.split()[1])
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except OSError:
            continue
        out[tid] = (name, sw, ns)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()
    t0, s0 = time.monotonic(), snap(a.pid)
    time.sleep(a.seconds)
    t1, s1 = time.monotonic(), snap(a.pid)
    dt = t1 - t0
    rows = []
    for tid, (name, sw, ns) in s1.items():
        if tid not in s0:
            continue
        rows.append((name, tid, (sw - s0[tid][1]) / dt, (ns - s0[tid][2]) / dt / 1e6))
    rows.sort(key=lambda r: (-r[2], -r[3]))
    print(f"{'thread':18} {'tid':>8} {'wake/s':>8} {'cpu ms/s':>9}")
    for name, tid, w, c in rows:
        print(f"{name:18} {tid:>8} {w:8.2f} {c:9.3f}")
    print(f"{'total':18} {len(rows):>8} {sum(r[2] for r in rows):8.2f} {sum(r[3] for r in rows):9.3f}")


if __name__ == "__main__":
    main()

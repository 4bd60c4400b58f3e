#!/usr/bin/env python3
"""The agent's configuration for the benchmarks that run the built agent.

The example configuration as a fleet runs it: the back-end services found
through ZooKeeper (--zk), a plug-in server in `plugin.wget` (--wget), the
example's log level (INFO), no HTTP interface. The example's periods stay
unless --period puts every collector row (the `interval` section and
`transfer.interval`) at one period.

    bench/bench_agent_config.py EXAMPLE OUT --zk HOST:PORT [--wget URL]
        [--period N] [--heartbeat N] [--frequency N]

--heartbeat sets both heartbeat periods, --frequency the batch timer's.
"""
import argparse
import json

ap = argparse.ArgumentParser()
ap.add_argument("example")
ap.add_argument("out")
ap.add_argument("--zk", required=True)
ap.add_argument("--wget", default="")
ap.add_argument("--period", type=int)
ap.add_argument("--heartbeat", type=int)
ap.add_argument("--frequency", type=int)
a = ap.parse_args()

cfg = json.load(open(a.example))
cfg["zk"] = a.zk
cfg["transfer"]["addr"] = ""
cfg["plugin"]["wget"] = a.wget
if a.period:
    cfg["transfer"]["interval"] = a.period
    for k in cfg["interval"]:
        cfg["interval"][k] = a.period
if a.heartbeat:
    cfg["heartbeat"].update({"interval": a.heartbeat, "alive_interval": a.heartbeat})
if a.frequency:
    cfg["package"]["frequency"] = a.frequency
cfg["http"]["enabled"] = False
json.dump(cfg, open(a.out, "w"), indent=2)

#!/usr/bin/env python3
"""The agent's configuration for the footprint benchmarks.

The example configuration with one period on every row, delivering to a test
transfer service on a loopback port directly (no ZooKeeper), and no HTTP
interface.

    bench/bench_agent_config.py EXAMPLE OUT PEER_PORT PERIOD
"""
import json
import sys

example, out, port, period = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
cfg = json.load(open(example))
cfg["transfer"].update({"addr": "127.0.0.1:" + port, "interval": period})
for k in ("cpu", "net", "mem", "load", "diskio", "agent"):
    cfg["interval"][k] = period
cfg["http"]["enabled"] = False
json.dump(cfg, open(out, "w"), indent=2)

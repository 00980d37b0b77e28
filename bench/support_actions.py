#!/usr/bin/env python3
"""Wall time and peak memory of each desktop support action of vantu-client.

Run inside the support sandbox, which serves the actions locally:

    bash scripts/support-sandbox.sh python3 bench/support_actions.py [--runs 10]

Each action runs --runs times as its own process; the table gives the median, fastest and
slowest wall time and the largest peak resident set size (ru_maxrss of the child).
"""
import argparse
import json
import os
import statistics
import subprocess
import time

parser = argparse.ArgumentParser()
parser.add_argument("--runs", type=int, default=10)
parser.add_argument("--client", default="vantu-client")
args = parser.parse_args()

demo_key = os.environ["DEMO_KEY"]
collect_request = json.dumps({
    "version": "1.4.2", "os": "14.5", "mode": "system", "protocol": "video",
    "state": "connected", "key": demo_key, "events": ["connected", "pair_failed (timeout)"],
})


def measure(name, argv, data=""):
    times, cpus, peaks = [], [], []
    out = ""
    for _ in range(args.runs):
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdin.write(data.encode())
        proc.stdin.close()
        out = proc.stdout.read().decode()
        err = proc.stderr.read().decode()
        _, status, usage = os.wait4(proc.pid, 0)
        times.append(time.perf_counter() - start)
        cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
        peaks.append(usage.ru_maxrss)
        if status != 0:
            raise SystemExit(f"{name} failed: {err}")
    ms = [t * 1000 for t in times]
    print(f"{name:<12} {statistics.median(ms):8.1f} {min(ms):8.1f} {max(ms):8.1f} "
          f"{statistics.median(cpus):8.1f} {max(peaks):10d}")
    return out


print(f"{'action':<12} {'median':>8} {'min':>8} {'max':>8} {'cpu':>8} {'peak KiB':>10}"
      f"   ({args.runs} runs, ms)")
client = args.client
measure("start (-h)", [client, "-h"])
measure("update", [client, "-desktop-support", "update"], '{"version":"1.0.9","os":"14.1"}')
report = measure("collect", [client, "-desktop-support", "collect"], collect_request)
measure("send", [client, "-desktop-support", "send"], report)
measure("public-ip", [client, "-desktop-support", "public-ip"])
measure("key-name", [client, "-desktop-support", "key-name"], json.dumps({"Key": demo_key}))

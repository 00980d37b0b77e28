#!/usr/bin/env python3
"""The SOCKS5 figures of vantu-client in "desktop-socks5" mode next to the plain mode, taken
in the same run through the same tunnel (vantu-testserver), with the load generator of
../shared/bench (sockbench).

The shared harness puts its target on 127.0.0.1, which the desktop modes dial directly by
design (loopback is on their direct list), so through it the desktop client never touches the
tunnel. Here the target listens on 127.0.0.2, which both modes send through the tunnel, and the
phases are the harness's own: latency (connect + CONNECT + 1-byte echo), 1000 idle streams
answered, 1- and 8-stream download, 1-stream upload. Subjects alternate within each run; a
ratio is the median of the per-run ratios (desktop / plain).

  bench/desktop_socks5.py --build build [--runs 5] [--bulk-mib 1024]
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def wait_port(port, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


class Subject:
    def __init__(self, kind, a, key, server, folder):
        self.port = free_port()
        self.log = open(os.path.join(folder, "%s-%d.log" % (kind, time.monotonic_ns())), "wb")
        client = os.path.join(a.build, "cmd/vantu-client/vantu-client")
        if kind == "plain":
            argv = [client, "-psk", key, "-server", server, "-socks", "127.0.0.1:%d" % self.port,
                    "-http", "", "-log-level", "warn"]
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=self.log)
            wait_port(self.port)
        else:
            argv = [client, "-desktop-socks5", "-server", server, "-log-level", "warn"]
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=self.log)
            self.proc.stdin.write(('%s\n{"port":%d,"username":"","password":""}\n'
                                   % (key, self.port)).encode())
            self.proc.stdin.flush()
            line = self.proc.stdout.readline().decode()
            if "proxyAddress" not in line:
                raise RuntimeError("desktop client did not start: %r" % line)

    def stop(self):
        if self.proc.stdin:
            self.proc.stdin.close()  # the desktop application's way of stopping it
        else:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def sockbench(sb, mode, port, target, extra, limit=120):
    cmd = [sb, mode, "--target", target, "--socks", "127.0.0.1:%d" % port, "--time-limit",
           str(limit)] + extra
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=limit + 30)
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        raise RuntimeError("sockbench %s: no output: %s" % (mode, p.stderr[:300]))
    return json.loads(lines[-1])


def measure(a, sb, subject, target):
    m = {}
    probe = sockbench(sb, "latency", subject.port, target, ["--count", "3"], 10)
    if probe.get("ok") != 3:
        raise RuntimeError("probe failed: %s" % probe)
    r = sockbench(sb, "latency", subject.port, target,
                  ["--count", str(a.lat_count), "--warmup", "100"])
    m["lat_p50_us"], m["lat_p99_us"] = r["rtt_us_p50"], r["rtt_us_p99"]
    r = sockbench(sb, "conc", subject.port, target, ["--count", str(a.conc_count)])
    m["conc_ok"] = r.get("answered", 0)
    m["conc_open_s"] = r.get("open_seconds", 0)
    total = a.bulk_mib << 20
    for key, streams, upload in (("dl1", 1, False), ("dl8", 8, False), ("ul1", 1, True)):
        before = cpu_seconds(subject.proc.pid)
        extra = ["--streams", str(streams), "--bytes", str(total // streams)]
        if upload:
            extra.append("--upload")
        r = sockbench(sb, "bulk", subject.port, target, extra)
        used = cpu_seconds(subject.proc.pid) - before
        m[key + "_MBps"] = r["MBps"]
        m[key + "_cli_s_per_GiB"] = used / (r["bytes_total"] / (1 << 30))
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build folder with vantu-client and vantu-testserver")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--bulk-mib", type=int, default=1024)
    ap.add_argument("--lat-count", type=int, default=2000)
    ap.add_argument("--conc-count", type=int, default=1000)
    ap.add_argument("--sockbench", default="")
    a = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="desktop-socks5-bench-")
    sb = a.sockbench
    if not sb:
        sb = os.path.join(folder, "sockbench")
        src = os.path.join(HERE, "..", "..", "shared", "bench", "src", "sockbench.c")
        if not os.path.exists(src):
            src = "/work/shared/bench/src/sockbench.c"
        subprocess.run(["cc", "-O2", "-pthread", "-o", sb, src], check=True)
    key = os.urandom(32).hex()
    tport = free_port()
    target = subprocess.Popen([sb, "serve", "--bind", "127.0.0.2", "--port", str(tport),
                               "--lifetime", "7200"], stdout=subprocess.DEVNULL)
    time.sleep(0.3)
    results = {"plain": [], "desktop": []}
    try:
        for run in range(a.runs):
            order = ["plain", "desktop"] if run % 2 == 0 else ["desktop", "plain"]
            for kind in order:
                slog = open(os.path.join(folder, "server-%d.log" % time.monotonic_ns()), "wb")
                sport = free_port()
                server = subprocess.Popen(
                    [os.path.join(a.build, "tools/testserver/vantu-testserver"), "-listen",
                     "127.0.0.1:%d" % sport, "-key", key, "-log-level", "warn"],
                    stdout=subprocess.PIPE, stderr=slog)
                server.stdout.readline()
                subject = Subject(kind, a, key, "127.0.0.1:%d" % sport, folder)
                try:
                    m = measure(a, sb, subject, "127.0.0.2:%d" % tport)
                finally:
                    subject.stop()
                    server.send_signal(signal.SIGTERM)
                    server.wait(timeout=20)
                    slog.close()
                results[kind].append(m)
                print("run %d %s: %s" % (run + 1, kind, json.dumps(m)), file=sys.stderr, flush=True)
    finally:
        target.terminate()
        target.wait()

    keys = list(results["plain"][0])
    print("| figure | plain | desktop-socks5 | desktop / plain |")
    print("|---|---|---|---|")
    for k in keys:
        p = [r[k] for r in results["plain"]]
        d = [r[k] for r in results["desktop"]]
        ratios = [dd / pp for pp, dd in zip(p, d) if pp]

        def cell(v):
            return "%.4g [%.4g-%.4g]" % (statistics.median(v), min(v), max(v))

        print("| %s | %s | %s | %.3f |" % (k, cell(p), cell(d),
                                           statistics.median(ratios) if ratios else float("nan")))
    print("logs: " + folder, file=sys.stderr)


if __name__ == "__main__":
    main()

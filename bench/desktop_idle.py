#!/usr/bin/env python3
"""What an idle desktop client costs: CPU time and wake-ups (context switches of all its
threads) per minute, once dormant (no pair, no connection to the server) and once awake with
idle pairs (a local connection held open, nothing sent). Real vantu-client in "desktop-socks5"
mode against vantu-testserver over loopback; the dormant phase starts after the client's own
30-second idle stretch.

  bench/desktop_idle.py --build build [--minutes 1]
"""

import argparse
import glob
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sample(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    switches = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        with open(status) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
    return cpu, switches


def socks_connect(port, host, target_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    name = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", target_port))
    reply = s.recv(10)
    assert reply[1] == 0, reply
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--minutes", type=float, default=1.0)
    a = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="desktop-idle-")
    key = os.urandom(32).hex()
    echo = socket.socket()
    echo.bind(("127.0.0.1", 0))
    echo.listen(8)
    eport = echo.getsockname()[1]
    slog = open(os.path.join(folder, "server.log"), "wb")
    server = subprocess.Popen([os.path.join(a.build, "tools/testserver/vantu-testserver"),
                               "-listen", "127.0.0.1:0", "-key", key, "-log-level", "info",
                               "-map", "idle.test=127.0.0.1:%d" % eport],
                              stdout=subprocess.PIPE, stderr=slog)
    address = server.stdout.readline().decode().split()[1]
    clog = open(os.path.join(folder, "client.log"), "wb")
    port = free_port()
    client = subprocess.Popen([os.path.join(a.build, "cmd/vantu-client/vantu-client"),
                               "-desktop-socks5", "-server", address],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=clog)
    client.stdin.write(('%s\n{"port":%d,"username":"","password":""}\n' % (key, port)).encode())
    client.stdin.flush()
    print(client.stdout.readline().decode().strip(), file=sys.stderr)
    seconds = a.minutes * 60
    out = {}
    try:
        # Awake: one local connection held open and idle, so the tunnel stays up.
        held = socks_connect(port, "idle.test", eport)
        time.sleep(2)
        c0, w0 = sample(client.pid)
        time.sleep(seconds)
        c1, w1 = sample(client.pid)
        out["awake"] = {"cpu_ms_per_min": (c1 - c0) * 1000 / a.minutes,
                        "wakeups_per_min": (w1 - w0) / a.minutes}
        held.close()
        # Dormant: after the idle stretch the pool is closed.
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            with open(os.path.join(folder, "client.log"), "rb") as f:
                if b'"reason":"dormant"' in f.read():
                    break
            time.sleep(0.5)
        else:
            raise SystemExit("the client did not fall dormant")
        time.sleep(2)
        c0, w0 = sample(client.pid)
        time.sleep(seconds)
        c1, w1 = sample(client.pid)
        out["dormant"] = {"cpu_ms_per_min": (c1 - c0) * 1000 / a.minutes,
                          "wakeups_per_min": (w1 - w0) / a.minutes}
        with open(os.path.join(folder, "server.log"), "rb") as f:
            log = f.read().decode()
        out["server_pairs_accepted"] = log.count('"pair_accepted"')
        out["server_pairs_closed"] = log.count('"pair_closed"')
    finally:
        client.stdin.close()
        client.wait(timeout=20)
        server.terminate()
        server.wait()
    print(json.dumps(out, indent=2))
    print("logs: " + folder, file=sys.stderr)


if __name__ == "__main__":
    main()

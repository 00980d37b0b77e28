#!/usr/bin/env python3
"""Fault soak: many streams through the real vantu-client and vantu-testserver while the
server injects leg resets, corrupted bytes, stalls and slow reading at random (seeded).

Every stream sends a pseudo-random body and receives another through the client's SOCKS5
listener to a local target, which answers with its own body and then the SHA-256 of what it
received. A stream must either arrive whole in both directions or end with an error the
application sees (a refused request, a reset connection). A clean end of input before the
whole answer is a silent truncation; a wrong hash is corruption; a stream that outlives its
bound has hung. Any of these fails the run. The pool must recover from every fault, and the
client's file descriptors and memory must come back to where they started.

Loopback only. Prints the seed and the figures; exit status 0 when nothing failed.

    fault_soak.py --client C --server S --keygen K [--streams 1000] [--size 1048576] [--seed N]
"""

import argparse
import asyncio
import hashlib
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

OUTCOMES = ("whole", "error", "truncated", "corrupted", "hung")


def body(stream_id, direction, size, seed):
    return random.Random("%d/%d/%s" % (seed, stream_id, direction)).randbytes(size)


# --- the target: answers each stream with its own body and the hash of what it received ---

async def serve_target(reader, writer, size, seed, record):
    """`record(entry)` keeps what the target saw of the stream, matched with the test
    server's log by the port the server connected from."""
    entry = {"side": "target", "port": writer.get_extra_info("peername")[1], "got": 0,
             "end": "answered"}
    try:
        header = await reader.readexactly(8)
        (stream_id,) = struct.unpack(">Q", header)
        entry["stream"] = stream_id
        answer = body(stream_id, "down", size, seed)

        async def send():
            try:
                for off in range(0, size, 65536):
                    writer.write(answer[off:off + 65536])
                    await writer.drain()
            except (ConnectionError, OSError) as e:
                entry["send_error"] = type(e).__name__

        sender = asyncio.ensure_future(send())
        h = hashlib.sha256()
        got = 0
        while got < size:
            chunk = await reader.read(min(65536, size - got))
            if not chunk:
                raise ConnectionError("upload ended early")
            h.update(chunk)
            got += len(chunk)
            entry["got"] = got
        await sender
        writer.write(h.digest())
        await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError, OSError) as e:
        entry["end"] = "%s: %s" % (type(e).__name__, e)
    finally:
        writer.close()
        record(entry)


# --- one stream through the client's SOCKS5 listener ---

async def socks_connect(socks_port, target_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", socks_port)
    writer.write(b"\x05\x01\x00")
    await writer.drain()
    if await reader.readexactly(2) != b"\x05\x00":
        raise ConnectionError("socks greeting refused")
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    await writer.drain()
    reply = await reader.readexactly(10)
    if reply[1] != 0:
        raise ConnectionRefusedError("socks connect failed with %d" % reply[1])
    return reader, writer


async def open_with_retries(socks_port, target_port, stats, progress):
    """Opens a stream as a patient application would: a refusal (no pair is up while the pool
    recovers, a handshake cut by the proxy's limit) is retried a few times after a short
    pause. `progress["attempts"]` counts the tries."""
    for attempt in range(20):
        progress["attempts"] = attempt + 1
        try:
            return await socks_connect(socks_port, target_port)
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            if attempt == 19:
                raise
            stats["open_retries"] = stats.get("open_retries", 0) + 1
            await asyncio.sleep(0.25)


async def one_stream(stream_id, socks_port, target_port, size, seed, bound, stats,
                     record=None):
    """Returns the outcome and the bytes moved; `record(entry)` keeps how the stream ended."""
    upload = body(stream_id, "up", size, seed)
    want = body(stream_id, "down", size, seed) + hashlib.sha256(upload).digest()
    moved = 0
    writer = None
    received = bytearray()
    started = time.monotonic()
    error = None
    # Where the stream was when it ended: "opening" (SOCKS5 tries) or "bridged", and when a
    # byte last moved either way, which tells a slow stream from one that stopped.
    progress = {"phase": "opening", "attempts": 0, "moved_at": started}

    async def run():
        nonlocal moved, writer, received
        reader, writer = await open_with_retries(socks_port, target_port, stats, progress)
        progress["phase"] = "bridged"
        writer.write(struct.pack(">Q", stream_id))

        async def send():
            nonlocal moved
            try:
                for off in range(0, size, 65536):
                    writer.write(upload[off:off + 65536])
                    await writer.drain()
                    moved += min(65536, size - off)
                    progress["moved_at"] = time.monotonic()
            except (ConnectionError, OSError):
                pass  # the read side reports how the stream ended

        sender = asyncio.ensure_future(send())
        try:
            while len(received) < len(want):
                chunk = await reader.read(65536)
                if not chunk:
                    # A clean end of input before the whole answer: nothing told the
                    # application that the stream broke.
                    return "truncated"
                received += chunk
                moved += len(chunk)
                progress["moved_at"] = time.monotonic()
        finally:
            sender.cancel()
        return "whole" if received == want else "corrupted"

    try:
        outcome = await asyncio.wait_for(run(), bound)
    except asyncio.TimeoutError:
        outcome = "hung"
        # Still hung, but told apart: a bound spent on refused opening attempts is not a
        # bridged stream that stopped moving.
        key = "hung_while_%s" % progress["phase"]
        stats[key] = stats.get(key, 0) + 1
        # A stream still moving at its bound was slow; one idle for long had stopped.
        idle = time.monotonic() - progress["moved_at"]
        stats["hung_longest_idle_s"] = round(max(stats.get("hung_longest_idle_s", 0), idle), 1)
    except (ConnectionError, OSError, asyncio.IncompleteReadError) as e:
        # A reset, a refusal, or a proxy that closed before its success reply: the
        # application was told.
        outcome = "error"
        error = "%s: %s" % (type(e).__name__, e)
    finally:
        local_port = None
        if writer is not None:
            sockname = writer.get_extra_info("sockname")
            local_port = sockname[1] if sockname else None
            writer.close()
    if record is not None:
        record({"side": "app", "stream": stream_id, "outcome": outcome, "error": error,
                "phase": progress["phase"], "attempts": progress["attempts"],
                "received": len(received), "want": len(want), "local_port": local_port,
                "start": round(started, 3), "end": round(time.monotonic(), 3),
                "last_moved": round(progress["moved_at"], 3)})
    return outcome, moved


# --- the programs ---

def proc_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def proc_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def events(path, name=None):
    out = []
    with open(path, "rb") as f:
        for line in f:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            if name is None or e.get("msg") == name:
                out.append(e)
    return out


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


async def soak(args, socks_port, target_port, client_pid, report, streams_log):
    size, seed = args.size, args.seed
    # Every stream's end, as the application and the target saw it, one JSON object a line.
    def record(entry):
        entry["time"] = time.time()
        streams_log.write(json.dumps(entry) + "\n")

    server = await asyncio.start_server(
        lambda r, w: serve_target(r, w, size, seed, record), "127.0.0.1", target_port)
    counts = {k: 0 for k in OUTCOMES}
    total = 0
    async with server:
        # Warm-up before the starting level is taken: the first pairs and buffers exist.
        for i in range(3):
            await one_stream(10 ** 9 + i, socks_port, target_port, 65536, seed, args.bound, {})
        report["start_fds"] = proc_fds(client_pid)
        report["start_rss_kib"] = proc_rss_kib(client_pid)
        sem = asyncio.Semaphore(args.parallel)
        durations = []

        async def guarded(i):
            nonlocal total
            async with sem:
                began = time.monotonic()
                outcome, moved = await one_stream(i, socks_port, target_port, size, seed,
                                                  args.bound, report, record)
                durations.append(time.monotonic() - began)
                counts[outcome] += 1
                total += moved
                done = sum(counts.values())
                if done % max(1, args.streams // 10) == 0:
                    print("  %d/%d streams: %s" % (done, args.streams, counts), flush=True)

        started = time.monotonic()
        await asyncio.gather(*(guarded(i) for i in range(args.streams)))
        report["seconds"] = round(time.monotonic() - started, 1)
        # How long streams took, against the bound: a starved machine slows every stream.
        durations.sort()
        if durations:
            report["stream_seconds"] = {
                "median": round(durations[len(durations) // 2], 1),
                "p90": round(durations[len(durations) * 9 // 10], 1),
                "max": round(durations[-1], 1)}
    report["outcomes"] = counts
    report["bytes"] = total


def starve(pid, pause, stop):
    """Stops and continues `pid` until `stop` is set; leaves it running."""
    while not stop.is_set():
        try:
            os.kill(pid, signal.SIGSTOP)
            stop.wait(pause)
        finally:
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass
        time.sleep(0.05)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--client", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--keygen", required=True)
    p.add_argument("--streams", type=int, default=1000)
    p.add_argument("--size", type=int, default=1 << 20, help="bytes each way per stream")
    p.add_argument("--parallel", type=int, default=32)
    p.add_argument("--pairs", type=int, default=3)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--mode", default="none", choices=("none", "http-chunked", "http-chunked-gzip"))
    p.add_argument("--chaos", default="reset=0.3,corrupt=0.2,stall=0.3,slow=0.3,span=67108864")
    p.add_argument("--bound", type=float, default=120.0, help="seconds a stream may take")
    p.add_argument("--rss-slack-kib", type=int, default=16384)
    p.add_argument("--keep", action="store_true", help="keep the logs folder")
    p.add_argument("--starve-client", type=float, default=0, metavar="SECONDS",
                   help="pause the client for SECONDS between runs of 50 ms, as a starved "
                        "machine does: every wake-up finds many events at once")
    args = p.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2 ** 31)
    print("fault soak: seed %d, %d streams of %d bytes each way, %d at a time, mode %s, chaos %s"
          % (args.seed, args.streams, args.size, args.parallel, args.mode, args.chaos), flush=True)

    folder = tempfile.mkdtemp(prefix="vantu-soak-")
    key = subprocess.run([args.keygen], capture_output=True, check=True).stdout.decode().split()[0]
    key_path = os.path.join(folder, "key")
    with open(key_path, "w") as f:
        f.write(key + "\n")
    os.chmod(key_path, 0o600)
    server_log = os.path.join(folder, "server.log")
    client_log = os.path.join(folder, "client.log")
    chaos = "seed=%d,%s" % (args.seed, args.chaos)
    # At debug level the server logs every stream's end ("stream_closed"), which the kept
    # streams.jsonl is matched with.
    server_argv = [args.server, "-listen", "127.0.0.1:0", "-psk-file", key_path,
                   "-log-level", "debug", "-chaos", chaos]
    if args.mode != "none":
        server_argv += ["-mode", args.mode]
    server = subprocess.Popen(server_argv, stdout=subprocess.PIPE, stderr=open(server_log, "wb"))
    client = None
    report = {"seed": args.seed}
    failed = []
    try:
        line = server.stdout.readline().decode()
        if not line.startswith("listening "):
            raise SystemExit("test server did not start: %r" % line)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            socks_port = s.getsockname()[1]
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            target_port = s.getsockname()[1]
        client_argv = [args.client, "-psk-file", key_path, "-server", line.split()[1],
                       "-socks", "127.0.0.1:%d" % socks_port, "-http=", "-pairs", str(args.pairs),
                       "-log-level", "info"]
        if args.mode != "none":
            client_argv += ["-obfs", "http-chunked", "-gzip=%s" % str(args.mode.endswith("gzip")).lower()]
        client = subprocess.Popen(client_argv, stdin=subprocess.DEVNULL,
                                  stderr=open(client_log, "wb"))
        if not wait_for(lambda: events(client_log, "client_started") or client.poll() is not None, 60):
            raise SystemExit("client did not start")
        if client.poll() is not None:
            raise SystemExit("client ended at start:\n" + open(client_log).read())

        starving = threading.Event()
        starver = None
        if args.starve_client > 0:
            starver = threading.Thread(target=starve, args=(client.pid, args.starve_client, starving))
            starver.start()
        try:
            with open(os.path.join(folder, "streams.jsonl"), "w") as streams_log:
                asyncio.run(soak(args, socks_port, target_port, client.pid, report, streams_log))
        finally:
            starving.set()
            if starver is not None:
                starver.join()

        # The pool recovers from every fault: in the end every slot holds a pair again.
        def recovered():
            closed = [e for e in events(client_log, "pair_closed") if e.get("reason") != "shutdown"]
            return len(events(client_log, "pair_recovered")) >= len(closed)
        report["pool_recovered"] = wait_for(recovered, 120)
        # File descriptors and memory come back once the streams are gone.
        time.sleep(2)
        report["end_fds"] = proc_fds(client.pid)
        report["end_rss_kib"] = proc_rss_kib(client.pid)
        if client.poll() is not None:
            failed.append("the client ended during the soak")
    finally:
        if client is not None:
            client.send_signal(signal.SIGTERM)
            try:
                report["client_exit"] = client.wait(timeout=30)
            except subprocess.TimeoutExpired:
                client.kill()
                report["client_exit"] = "killed"
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()

    faults = {}
    for e in events(server_log, "chaos_fault"):
        faults[e.get("kind")] = faults.get(e.get("kind"), 0) + 1
    closes = {}
    for e in events(client_log, "pair_closed"):
        closes[e.get("reason")] = closes.get(e.get("reason"), 0) + 1
    report["faults_injected"] = faults
    report["pair_closes"] = closes
    report["pairs_recovered"] = len(events(client_log, "pair_recovered"))

    o = report.get("outcomes", {})
    for bad in ("truncated", "corrupted", "hung"):
        if o.get(bad):
            failed.append("%d streams %s" % (o[bad], bad))
    if o and sum(o.values()) != args.streams:
        failed.append("only %d of %d streams finished" % (sum(o.values()), args.streams))
    if not report.get("pool_recovered"):
        failed.append("the pool did not recover from every fault")
    if "end_fds" in report and report["end_fds"] > report["start_fds"]:
        failed.append("file descriptors grew from %d to %d" % (report["start_fds"], report["end_fds"]))
    if "end_rss_kib" in report and report["end_rss_kib"] > report["start_rss_kib"] + args.rss_slack_kib:
        failed.append("memory grew from %d to %d KiB" % (report["start_rss_kib"], report["end_rss_kib"]))
    if report.get("client_exit") != 0:
        failed.append("client exit status %s" % report.get("client_exit"))
    report["failures"] = failed
    print(json.dumps(report, indent=2, sort_keys=True))
    if args.keep or failed:
        print("logs in " + folder)
    else:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

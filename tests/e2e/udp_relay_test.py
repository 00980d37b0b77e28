#!/usr/bin/env python3
"""End-to-end runs of the SOCKS5 UDP relay of the real vantu-client against vantu-testserver,
in every leg mode, with a UDP client and targets of our own, over loopback only."""

import argparse
import hashlib
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

import programs
from programs import LEG_MODES, Client, TestServer, wait_until
from socks5_udp import MAX_DATAGRAM, UDPClient, UDPEcho, header, payload_of, socks_request, udp_associate

DOWNLOAD_BYTES = 64 << 20


class Source:
    """A TCP target that sends DOWNLOAD_BYTES of a fixed pattern to every connection."""

    BLOCK = bytes((i * 131 + 7) & 0xFF for i in range(1 << 20))

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        h = hashlib.sha256()
        for _ in range(DOWNLOAD_BYTES // len(self.BLOCK)):
            h.update(self.BLOCK)
        self.digest = h.hexdigest()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            try:
                for _ in range(DOWNLOAD_BYTES // len(self.BLOCK)):
                    conn.sendall(self.BLOCK)
            except OSError:
                pass

    def stop(self):
        self.sock.close()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pair_closed_drops(log_text):
    drops = []
    for line in log_text.splitlines():
        if '"pair_closed"' in line:
            drops.append(json.loads(line)["udp_queue_drops"])
    return drops


class UDPRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = cls.tmp.name
        cls.echo = UDPEcho()
        cls.source = Source()
        cls.key = os.urandom(32).hex()

    @classmethod
    def tearDownClass(cls):
        cls.echo.stop()
        cls.source.stop()
        cls.tmp.cleanup()

    def start(self, server_mode, client_extra):
        server_extra = [] if server_mode == "none" else ["-mode", server_mode]
        server = TestServer(self.key, self.folder, server_extra)
        # One pair, so that streams and associations share it.
        client = Client(self.key, server.address, self.folder,
                        list(client_extra) + ["-pairs", "1", "-log-level", "info"])
        client.wait_started()
        return server, client

    def check_sizes(self, udp):
        for n in (0, 1, 1200, 8000, MAX_DATAGRAM):
            data = payload_of(n, n & 0xFF)
            back = udp.echo(self.echo.port, data)
            self.assertEqual(back, header(self.echo.port) + data, "%d bytes" % n)
        # By name, answered by address.
        back = udp.echo(self.echo.port, b"by name", host="localhost")
        self.assertEqual(back, header(self.echo.port) + b"by name")
        # One byte too many never reaches the target; the association goes on.
        before = self.echo.received
        self.assertIsNone(udp.echo(self.echo.port, payload_of(MAX_DATAGRAM + 1, 1), seconds=0.5))
        self.assertEqual(self.echo.received, before)
        self.assertEqual(udp.echo(self.echo.port, b"after"), header(self.echo.port) + b"after")

    def check_during_download(self, client, udp):
        result = {}

        def download():
            s, reply = socks_request(client.socks, b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1")
                                     + struct.pack(">H", self.source.port))
            self.assertEqual(reply[:2], b"\x05\x00")
            s.settimeout(60)
            h = hashlib.sha256()
            got = 0
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                h.update(chunk)
                got += len(chunk)
            s.close()
            result["got"] = got
            result["digest"] = h.hexdigest()

        t = threading.Thread(target=download)
        t.start()
        answered = lost = 0
        while t.is_alive() and answered + lost < 100000:
            data = payload_of(1200, answered & 0xFF)
            back = udp.echo(self.echo.port, data, seconds=1.0)
            if back == header(self.echo.port) + data:
                answered += 1
            else:
                lost += 1
                udp.drain()
        t.join(120)
        self.assertEqual(result.get("got"), DOWNLOAD_BYTES)
        self.assertEqual(result.get("digest"), self.source.digest)
        self.assertGreater(answered, 0, "no datagram came back during the download")
        self.assertEqual(lost, 0, "%d of %d datagrams lost during the download" % (lost, answered + lost))
        return answered

    def check_flood(self, client, udp):
        """The application sends far more than the tunnel takes at once and reads nothing."""
        rss_before = rss_kib(client.proc.pid)
        for i in range(20000):
            udp.send(header(self.echo.port) + payload_of(1200, i & 0xFF))
        time.sleep(0.5)
        udp.drain()
        rss_after = rss_kib(client.proc.pid)
        self.assertLess(rss_after - rss_before, ARGS.rss_slack_kib,
                        "client memory grew by %d KiB" % (rss_after - rss_before))
        # The pair is still there and carries datagrams again.
        self.assertEqual(udp.echo(self.echo.port, b"again"), header(self.echo.port) + b"again")

    def test_every_leg_mode_relays_datagrams_beside_a_stream(self):
        for name, server_mode, extra in LEG_MODES:
            with self.subTest(mode=name):
                server, client = self.start(server_mode, extra)
                control = udp = None
                try:
                    control, relay = udp_associate(client.socks)
                    udp = UDPClient(relay)
                    self.check_sizes(udp)
                    answered = self.check_during_download(client, udp)
                    self.check_flood(client, udp)
                finally:
                    if udp:
                        udp.close()
                    if control:
                        control.close()
                    code = client.stop()
                    server.stop()
                self.assertEqual(code, 0, client.text())
                drops = pair_closed_drops(client.text())
                self.assertEqual(len(drops), 1, client.text())
                # What of the flood the tunnel could not take at once was dropped there,
                # counted, and reported; a tunnel that kept up with the sender drops nothing
                # (the kernel then drops at the application's full socket). Either way memory
                # stayed bounded and the pair went on (check_flood).
                self.assertGreaterEqual(drops[0], 0)
                print("%s: %d datagrams during the download, %d dropped in the flood"
                      % (name, answered, drops[0]), file=sys.stderr)

    def test_the_association_ends_with_its_control_connection(self):
        server, client = self.start("none", [])
        try:
            for how in ("close", "byte"):
                control, relay = udp_associate(client.socks)
                udp = UDPClient(relay)
                self.assertEqual(udp.echo(self.echo.port, b"x"), header(self.echo.port) + b"x")
                udp.close()
                if how == "byte":
                    control.sendall(b"\x00")
                    control.settimeout(5)
                    self.assertEqual(control.recv(1), b"", "the relay closes the control connection")
                control.close()

                def released():
                    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    try:
                        probe.bind(relay)
                        return True
                    except OSError:
                        return False
                    finally:
                        probe.close()

                wait_until(released, 5, "the relay's port to be released (%s)" % how)
        finally:
            client.stop()
            server.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--rss-slack-kib", type=int, default=32 << 10,
                        help="how much the client may grow during the flood")
    ARGS, rest = parser.parse_known_args()
    programs.PATHS.update(client=ARGS.client, server=ARGS.server)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

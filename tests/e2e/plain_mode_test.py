#!/usr/bin/env python3
"""End-to-end runs of the real vantu-client in plain mode against vantu-testserver, driven by
curl through its SOCKS5 and HTTP listeners, over loopback only."""

import argparse
import hashlib
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import unittest

import programs
from programs import LEG_MODES, Client, TestServer, wait_until

ARGS = None
HINT_LABEL = b"vantu-access-key-hint-v1\x00"


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Origin:
    """A local web server with a small page and a large file."""

    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "index.html"), "wb") as f:
            f.write(b"<html><body>hello through the tunnel</body></html>\n")
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            f.write(os.urandom(24 << 20))
        self.big_sha = sha256_file(os.path.join(folder, "big.bin"))
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def curl(*args, seconds=60):
    return subprocess.run(["curl", "-sS", "--max-time", str(seconds)] + list(args),
                          capture_output=True, timeout=seconds + 10)


class PlainMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = cls.tmp.name
        www = os.path.join(cls.folder, "www")
        os.mkdir(www)
        cls.origin = Origin(www)
        keygen = subprocess.run([ARGS.keygen, "-host", "127.0.0.1"], capture_output=True, check=True)
        lines = keygen.stdout.decode().split()
        cls.hex_key, cls.masked_link = lines[0], lines[1]

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        cls.tmp.cleanup()

    def run_client(self, server_mode, client_extra):
        server_extra = [] if server_mode == "none" else ["-mode", server_mode]
        server = TestServer(self.hex_key, self.folder, server_extra)
        client = Client(self.hex_key, server.address, self.folder, client_extra)
        return server, client

    def check_both_listeners(self, client):
        out = os.path.join(self.folder, "out.bin")
        r = curl("--socks5-hostname", "127.0.0.1:%d" % client.socks, self.origin.url("big.bin"), "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), self.origin.big_sha)
        r = curl("-x", "http://127.0.0.1:%d" % client.http, self.origin.url("big.bin"), "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256_file(out), self.origin.big_sha)
        r = curl("-p", "-x", "http://127.0.0.1:%d" % client.http, self.origin.url("index.html"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"hello through the tunnel", r.stdout)
        # Two requests on one connection through the forwarding proxy.
        r = curl("-x", "http://127.0.0.1:%d" % client.http, self.origin.url("index.html"),
                 self.origin.url("index.html"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b"hello through the tunnel"), 2)

    def test_every_leg_mode_carries_both_listeners(self):
        for name, server_mode, extra in LEG_MODES:
            with self.subTest(mode=name):
                server, client = self.run_client(server_mode, extra)
                try:
                    client.wait_started()
                    self.check_both_listeners(client)
                finally:
                    code = client.stop()
                    server.stop()
                self.assertEqual(code, 0, "SIGTERM ends the client with status 0\n" + client.text())
                self.assertIn('"reason":"shutdown"', client.text())

    def test_a_lost_server_is_replaced_and_traffic_resumes(self):
        server = TestServer(self.hex_key, self.folder)
        client = Client(self.hex_key, server.address, self.folder, ["-pairs", "1"])
        try:
            client.wait_started()
            server.stop()
            server = TestServer(self.hex_key, self.folder, port=server.port)
            wait_until(lambda: '"pair_recovered"' in client.text(), 30, "pair recovery")
            r = curl("--socks5-hostname", "127.0.0.1:%d" % client.socks, self.origin.url("index.html"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"hello through the tunnel", r.stdout)
        finally:
            client.stop()
            server.stop()

    def test_an_admission_refusal_ends_the_start_with_status_1(self):
        server = TestServer(self.hex_key, self.folder, ["-refuse", "2"])
        client = Client(self.hex_key, server.address, self.folder)
        try:
            code = client.proc.wait(timeout=30)
        finally:
            server.stop()
            client.stop()
        self.assertEqual(code, 1)
        self.assertIn('"client_start_failed"', client.text())

    def test_an_access_link_proves_the_device_and_sends_the_key_hint(self):
        device_dir = os.path.join(self.folder, "config", "vantu")
        device_file = os.path.join(device_dir, "device.key")
        psk = bytes.fromhex(self.hex_key)
        hint = hashlib.sha256(HINT_LABEL + psk).hexdigest()[:32]
        server = TestServer(self.masked_link, self.folder,
                            ["-mode", "http-chunked-gzip", "-require-device-proof"])
        client = Client(self.masked_link, server.address, self.folder,
                        ["-obfs", "http-chunked", "-device-file", device_file,
                         "-device-os", "macOS 14.5", "-pairs", "1"])
        try:
            client.wait_started()
            r = curl("--socks5-hostname", "127.0.0.1:%d" % client.socks, self.origin.url("index.html"))
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            client.stop()
            server.stop()
        self.assertEqual(os.stat(device_file).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(device_dir).st_mode & 0o777, 0o700)
        log = server.text()
        self.assertIn('"proof":"valid"', log)
        self.assertIn('"key_hint":"%s"' % hint, log)
        self.assertIn('"device_os":"macOS 14.5"', log)

        # A damaged device file is refused and left as it was.
        with open(device_file, "wb") as f:
            f.write(b"not a key")
        client = Client(self.masked_link, "127.0.0.1:9", self.folder,
                        ["-obfs", "http-chunked", "-device-file", device_file])
        code = client.proc.wait(timeout=20)
        client.stop()
        self.assertEqual(code, 1)
        self.assertIn("device identity: invalid device identity file", client.text())
        with open(device_file, "rb") as f:
            self.assertEqual(f.read(), b"not a key")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--keygen", required=True)
    ARGS, rest = parser.parse_known_args()
    programs.PATHS.update(client=ARGS.client, server=ARGS.server)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

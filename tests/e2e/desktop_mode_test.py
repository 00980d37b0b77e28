#!/usr/bin/env python3
"""The real vantu-client in its desktop modes, driven the way the desktop application drives it:
the key line and the configuration line on a pipe, JSON lines read back, commands sent, standard
input closed, the exit status checked. Against vantu-testserver over loopback only; curl,
urllib and a SOCKS5 UDP client of our own are the local clients."""

import argparse
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from programs import free_port, wait_until
from socks5_udp import (ASSOCIATE_ANY, MAX_DATAGRAM, UDPClient, UDPEcho, header, payload_of,
                        socks_request, udp_associate)

ARGS = None
PAC_URL = re.compile(r"^http://127\.0\.0\.1:(\d+)/([A-Z2-7]{26})\.pac$")
FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$")


def curl(*args, seconds=20):
    return subprocess.run(["curl", "-sS", "--max-time", str(seconds)] + list(args),
                          capture_output=True, timeout=seconds + 10)


class Origin:
    """A local web page that names itself, so that a test sees which one answered."""

    def __init__(self, text):
        body = ("<html><body><p id=marker>%s</p></body></html>\n" % text).encode()
        self.requests = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                origin.requests.append(self.headers.get("Host"))
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SilentServer:
    """Accepts TCP connections and never says a word: a tunnel that never becomes ready."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def stop(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            c.close()


class TestServer:
    def __init__(self, key, folder, extra=()):
        self.log_path = os.path.join(folder, "server-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "wb")
        argv = [ARGS.server, "-listen", "127.0.0.1:0", "-key", key, "-log-level", "debug"]
        self.proc = subprocess.Popen(argv + list(extra), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening "):
            raise AssertionError("test server did not start: %r\n%s" % (line, self.text()))
        self.address = line.split()[1]

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.proc.stdout.close()


class Desktop:
    """vantu-client as the child process of the desktop application."""

    def __init__(self, mode, key, folder, server="127.0.0.1:9", extra=(), env=None,
                 config=None, program=None, prefix=()):
        self.err_path = os.path.join(folder, "client-%d.err" % time.monotonic_ns())
        self.err = open(self.err_path, "wb")
        environment = dict(os.environ)
        environment["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
        environment.update(env or {})
        argv = list(prefix) + [program or ARGS.client, "-" + mode, "-server", server,
                               "-device-file", os.path.join(folder, "device.key")] + list(extra)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, env=environment)
        self.pending = b""
        self.send(key)
        if config is not None:
            self.send(config)

    def send(self, line, newline=True):
        try:
            self.proc.stdin.write(line.encode() + (b"\n" if newline else b""))
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def close_input(self):
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def line(self, seconds=20):
        """The next JSON line on standard output, or None at its end."""
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line on standard output\n" + self.text())
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    if self.pending:
                        raise AssertionError("unterminated line %r" % self.pending)
                    return None
                self.pending += chunk
        raw, self.pending = self.pending.split(b"\n", 1)
        return raw.decode()

    def reply(self, seconds=20):
        raw = self.line(seconds)
        if raw is None:
            raise AssertionError("standard output ended\n" + self.text())
        return json.loads(raw)

    def rest_of_output(self, seconds=20):
        lines = []
        while True:
            raw = self.line(seconds)
            if raw is None:
                return lines
            lines.append(raw)

    def wait(self, seconds=20):
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the client did not end\n" + self.text())

    def text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def events(self, msg):
        out = []
        for raw in self.text().splitlines():
            try:
                o = json.loads(raw)
            except ValueError:
                continue
            if isinstance(o, dict) and o.get("msg") == msg:
                out.append(o)
        return out

    def site_lines(self):
        out = []
        for raw in self.text().splitlines():
            try:
                o = json.loads(raw)
            except ValueError:
                continue
            if isinstance(o, dict) and ("host" in o or "check_done" in o) and "msg" not in o:
                out.append((raw, o))
        return out

    def stop(self):
        self.close_input()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.close()
        self.proc.stdout.close()


def socks5_config(port, user="", password=""):
    return json.dumps({"port": port, "username": user, "password": password})


class DesktopMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = cls.tmp.name
        keygen = subprocess.run([ARGS.keygen, "-host", "vpn.test"], capture_output=True,
                                check=True)
        cls.hex_key, cls.link = keygen.stdout.decode().split()[:2]
        cls.tunnel_page = Origin("through the tunnel")
        cls.direct_page = Origin("direct")

    @classmethod
    def tearDownClass(cls):
        cls.tunnel_page.stop()
        cls.direct_page.stop()
        cls.tmp.cleanup()

    def setUp(self):
        self.cleanups = []

    def tearDown(self):
        for c in reversed(self.cleanups):
            c()

    def server(self, extra=(), key=None):
        s = TestServer(key or self.hex_key, self.folder,
                       ["-map", "page.test=127.0.0.1:%d" % self.tunnel_page.port] + list(extra))
        self.cleanups.append(s.stop)
        return s

    def desktop(self, mode, **kw):
        kw.setdefault("key", self.hex_key)
        d = Desktop(mode, kw.pop("key"), self.folder, **kw)
        self.cleanups.append(d.stop)
        return d

    def assert_ends(self, d, status=0, seconds=20):
        code = d.wait(seconds)
        self.assertEqual(code, status, d.text())

    # Loopback proxies.

    def test_socks5_mode_tunnels_and_bypasses_and_ends_with_its_input(self):
        server = self.server()
        port = free_port()
        d = self.desktop("desktop-socks5", server=server.address, config=socks5_config(port))
        self.assertEqual(d.reply(), {"proxyAddress": "127.0.0.1:%d" % port})
        proxy = "127.0.0.1:%d" % port
        r = curl("--socks5-hostname", proxy, "http://page.test:80/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"through the tunnel", r.stdout)
        # Loopback and "localhost", in any spelling, are dialled directly.
        for host in ("127.0.0.1", "localhost", "LocalHost."):
            r = curl("--socks5-hostname", proxy, "http://%s:%d/" % (host, self.direct_page.port))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"direct", r.stdout)
        log = server.text()
        self.assertIn('"target":"page.test:80"', log)
        self.assertNotIn("localhost", log.lower())
        self.assertNotIn(":%d\"" % self.direct_page.port, log)
        self.assertEqual(len(d.events("client_started")), 1)
        self.assertEqual(d.events("client_started")[0]["proxy_auth"], False)
        d.close_input()
        self.assert_ends(d)
        self.assertEqual(d.rest_of_output(), [])

    def test_socks5_mode_relays_datagrams_through_the_tunnel(self):
        server = self.server()
        echo = UDPEcho()
        self.cleanups.append(echo.stop)
        port = free_port()
        d = self.desktop("desktop-socks5", server=server.address, config=socks5_config(port))
        self.assertEqual(d.reply(), {"proxyAddress": "127.0.0.1:%d" % port})
        control, relay = udp_associate(port)
        self.cleanups.append(control.close)
        udp = UDPClient(relay)
        self.cleanups.append(udp.close)
        # Streams to 127.0.0.1 go around the tunnel; datagrams never do, and come back whole.
        for n in (0, 1, 1200, MAX_DATAGRAM):
            data = payload_of(n, n & 0xFF)
            self.assertEqual(udp.echo(echo.port, data), header(echo.port) + data, "%d bytes" % n)
        before = echo.received
        self.assertIsNone(udp.echo(echo.port, payload_of(MAX_DATAGRAM + 1, 1), seconds=0.5))
        self.assertEqual(echo.received, before, "an oversized datagram is dropped")
        self.assertEqual(udp.echo(echo.port, b"after"), header(echo.port) + b"after")
        # Streams go on beside the association.
        r = curl("--socks5-hostname", "127.0.0.1:%d" % port, "http://page.test/")
        self.assertIn(b"through the tunnel", r.stdout, r.stderr)
        # The end of the control connection ends the association and frees its port.
        udp.close()
        control.close()

        def released():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                try:
                    probe.bind(relay)
                    return True
                except OSError:
                    return False

        wait_until(released, 5, "the relay's port to be released")
        d.close_input()
        self.assert_ends(d)

    def test_udp_through_a_tunnel_without_datagrams_is_not_supported(self):
        server = self.server(["-no-udp"])
        port = free_port()
        d = self.desktop("desktop-socks5", server=server.address, config=socks5_config(port))
        self.assertEqual(d.reply(), {"proxyAddress": "127.0.0.1:%d" % port})
        control, reply = socks_request(port, ASSOCIATE_ANY)
        self.cleanups.append(control.close)
        self.assertEqual(reply, b"\x05\x07\x00\x01" + bytes(6))
        r = curl("--socks5-hostname", "127.0.0.1:%d" % port, "http://page.test/")
        self.assertIn(b"through the tunnel", r.stdout, r.stderr)
        d.close_input()
        self.assert_ends(d)

    def test_http_mode_demands_its_credentials(self):
        server = self.server()
        port = free_port()
        config = json.dumps({"Port": port, "USERNAME": "desk", "password": "top secret"})
        d = self.desktop("desktop-http", server=server.address, config=config)
        self.assertEqual(d.reply(), {"proxyAddress": "127.0.0.1:%d" % port})
        proxy = "http://127.0.0.1:%d" % port
        r = curl("-x", proxy, "--proxy-user", "desk:top secret", "http://page.test/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"through the tunnel", r.stdout)
        r = curl("-x", proxy, "-o", "/dev/null", "-w", "%{http_code}", "http://page.test/")
        self.assertEqual(r.stdout, b"407")
        self.assertEqual(d.events("client_started")[0]["proxy_auth"], True)
        self.assertNotIn("top secret", d.text())
        d.close_input()
        self.assert_ends(d)

    def test_both_mode_serves_two_proxies(self):
        server = self.server()
        http_port, socks_port = free_port(), free_port()
        config = json.dumps({"http": {"port": http_port, "username": "u", "password": "p"},
                             "socks5": {"port": socks_port, "username": "", "password": ""}})
        d = self.desktop("desktop-both", server=server.address, config=config)
        self.assertEqual(d.line(), '{"httpAddress":"127.0.0.1:%d","socks5Address":"127.0.0.1:%d"}'
                         % (http_port, socks_port))
        r = curl("-x", "http://u:p@127.0.0.1:%d" % http_port, "http://page.test/")
        self.assertIn(b"through the tunnel", r.stdout, r.stderr)
        r = curl("--socks5-hostname", "127.0.0.1:%d" % socks_port, "http://page.test/")
        self.assertIn(b"through the tunnel", r.stdout, r.stderr)
        d.close_input()
        self.assert_ends(d)

    def test_bad_configuration_lines_are_fatal_and_say_nothing_on_output(self):
        long_name = "n" * 256
        cases = [
            ("desktop-socks5", '{"port":1080,"username":"u","password":""}\n'),
            ("desktop-socks5", '{"port":1080,"username":"%s","password":"p"}\n' % long_name),
            ("desktop-socks5", '{"port":0,"username":"","password":""}\n'),
            ("desktop-socks5", '{"port":65536}\n'),
            ("desktop-socks5", '{"port":"1080"}\n'),
            ("desktop-socks5", '{"port":1080.5}\n'),
            ("desktop-socks5", '{"port":1080} trailing\n'),
            ("desktop-socks5", '{"port":1080}'),  # the input ends before the newline
            ("desktop-socks5", ""),
            ("desktop-http", '{"port":8080,"username":"","password":""}\n'),
            ("desktop-http", '{"port":8080,"username":"a:b","password":"p"}\n'),
            ("desktop-http", '{"port":8080,"username":"a\\u0085b","password":"p"}\n'),
            ("desktop-http", '{"port":8080,"username":"%s","password":"p"}\n' % ("n" * 257)),
            ("desktop-both", '{"http":{"port":8080,"username":"u","password":"p"}}\n'),
            ("desktop-both", '{"http":{"port":8080,"username":"u","password":"p"},"socks5":null}\n'),
            ("desktop-both", '[1,2]\n'),
        ]
        for mode, line in cases:
            with self.subTest(mode=mode, line=line):
                want = ("invalid desktop HTTP and SOCKS5 proxy configuration"
                        if mode == "desktop-both" else "invalid desktop proxy configuration")
                r = subprocess.run([ARGS.client, "-" + mode], input=(self.hex_key + "\n" + line).encode(),
                                   capture_output=True, timeout=20)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                m = FATAL.match(r.stderr.decode())
                self.assertTrue(m, r.stderr)
                self.assertEqual(m.group(1), want)

    def test_valid_edge_configurations(self):
        server = self.server()
        cases = [
            ("desktop-http", lambda p: json.dumps({"port": p, "username": "n" * 256, "password": "p"})),
            ("desktop-socks5", lambda p: json.dumps({"port": p, "username": "n" * 255,
                                                     "password": "p" * 255, "other": [1]})),
            ("desktop-socks5", lambda p: '{"port":%d,"port":%d}\r' % (p + 1, p)),
        ]
        for mode, config in cases:
            with self.subTest(mode=mode):
                port = free_port()
                d = self.desktop(mode, server=server.address, config=config(port))
                self.assertEqual(d.reply(), {"proxyAddress": "127.0.0.1:%d" % port})
                d.close_input()
                self.assert_ends(d)

    def test_listener_failures_are_reported_before_the_tunnel_is_tried(self):
        silent = SilentServer()
        self.cleanups.append(silent.stop)
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.cleanups.append(taken.close)
        port = taken.getsockname()[1]
        server = "127.0.0.1:%d" % silent.port

        d = self.desktop("desktop-socks5", server=server, config=socks5_config(port))
        self.assertEqual(d.line(), '{"error":"proxy_port_in_use","port":%d}' % port)
        self.assert_ends(d)
        self.assertEqual(d.rest_of_output(), [])

        other = free_port()
        config = json.dumps({"http": {"port": other, "username": "u", "password": "p"},
                             "socks5": {"port": port, "username": "", "password": ""}})
        d = self.desktop("desktop-both", server=server, config=config)
        self.assertEqual(d.reply(), {"error": "proxy_port_in_use", "port": port})
        self.assert_ends(d)

        config = json.dumps({"http": {"port": other, "username": "u", "password": "p"},
                             "socks5": {"port": other, "username": "", "password": ""}})
        d = self.desktop("desktop-both", server=server, config=config)
        self.assertEqual(d.line(), '{"error":"proxy_ports_conflict"}')
        self.assert_ends(d)
        self.assertEqual(d.rest_of_output(), [])
        self.assertEqual(silent.conns, [], "no connection to the server was attempted")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "a low port is refused only to an unprivileged user")
    def test_a_privileged_port_is_access_denied(self):
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= 80:
                self.skipTest("unprivileged users may bind low ports here")
        os.chmod(self.folder, 0o755)
        d = self.desktop("desktop-socks5", config=socks5_config(80),
                         prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
                         env={"XDG_CONFIG_HOME": "/nonexistent"})
        self.assertEqual(d.reply(), {"error": "proxy_port_access_denied", "port": 80})
        self.assert_ends(d)

    # Start failures.

    def test_admission_refusals_and_an_absent_server_have_their_words(self):
        words = {1: "device_required", 2: "device_limit", 3: "device_revoked",
                 4: "subscription_invalid"}
        for code, word in words.items():
            with self.subTest(code=code):
                server = self.server(["-refuse", str(code)])
                d = self.desktop("desktop-socks5", server=server.address,
                                 config=socks5_config(free_port()))
                self.assertEqual(d.reply(), {"error": word})
                self.assert_ends(d)
                self.assertEqual(d.rest_of_output(), [])
                self.assertEqual(len(d.events("client_start_failed")), 1)
        with self.subTest(server="absent"):
            d = self.desktop("desktop-pac", server="127.0.0.1:%d" % free_port())
            self.assertEqual(d.reply(), {"error": "unreachable"})
            self.assert_ends(d)

    def test_a_tunnel_that_never_becomes_ready_is_unreachable_after_12_seconds(self):
        silent = SilentServer()
        self.cleanups.append(silent.stop)
        d = self.desktop("desktop-socks5", server="127.0.0.1:%d" % silent.port,
                         config=socks5_config(free_port()))
        self.assertEqual(d.reply(seconds=30), {"error": "unreachable"})
        elapsed = time.monotonic() - d.started
        self.assertGreater(elapsed, 11)
        self.assertLess(elapsed, 16)
        self.assert_ends(d)

    def test_closing_the_input_during_the_wait_stops_the_run(self):
        silent = SilentServer()
        self.cleanups.append(silent.stop)
        d = self.desktop("desktop-pac", server="127.0.0.1:%d" % silent.port)
        time.sleep(0.5)
        d.close_input()
        self.assertEqual(d.reply(seconds=5), {"error": "unreachable"})
        self.assert_ends(d, seconds=5)
        self.assertLess(time.monotonic() - d.started, 5)

    def test_access_status_turns_a_failed_connect_into_the_expired_answer(self):
        if not ARGS.status_client:
            self.skipTest("no client built with the test verification key")
        server = self.server(["-mode", "video", "-access-ended-key", ARGS.status_key],
                             key=self.link)
        d = self.desktop("desktop-socks5", key=self.link, server=server.address,
                         program=ARGS.status_client, config=socks5_config(free_port()))
        self.assertEqual(d.reply(), {"error": "subscription_invalid"})
        self.assert_ends(d)

    # Commands.

    def test_an_overlong_command_line_ends_the_run(self):
        server = self.server()
        d = self.desktop("desktop-socks5", server=server.address, config=socks5_config(free_port()))
        d.reply()
        d.send("x" * 70)
        self.assert_ends(d, seconds=10)

    # The PAC mode.

    def test_pac_mode_announces_a_fresh_url_and_serves_only_the_script(self):
        server = self.server()
        tokens = set()
        for _ in range(2):
            d = self.desktop("desktop-pac", server=server.address)
            url = d.reply()["pacURL"]
            m = PAC_URL.match(url)
            self.assertTrue(m, url)
            tokens.add(m.group(2))

            with urllib.request.urlopen(url, timeout=10) as r:
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers["Content-Type"],
                                 "application/x-ns-proxy-autoconfig; charset=utf-8")
                self.assertEqual(r.headers["Cache-Control"], "no-store")
                script = r.read().decode()
            proxy = re.search(r'"PROXY 127\.0\.0\.1:(\d+)"', script)
            self.assertTrue(proxy, script)
            head = urllib.request.Request(url, method="HEAD")
            with urllib.request.urlopen(head, timeout=10) as r:
                self.assertEqual(r.status, 200)
                self.assertEqual(r.headers["Content-Length"], str(len(script.encode())))
                self.assertEqual(r.read(), b"")
            base = url[:url.index("/", len("http://"))]
            for method, target in (("POST", url), ("GET", base + "/"),
                                   ("GET", url[:-4] + ".js"), ("GET", url + "x")):
                req = urllib.request.Request(target, method=method, data=b"" if method == "POST" else None)
                with self.assertRaises(urllib.error.HTTPError) as e:
                    urllib.request.urlopen(req, timeout=10)
                self.assertEqual(e.exception.code, 404)
                body = e.exception.read()
                self.assertEqual(body, b"404 page not found\n")
                self.assertEqual(e.exception.headers["X-Content-Type-Options"], "nosniff")

            # The script's proxy is an HTTP proxy into the tunnel.
            r = curl("-x", "http://127.0.0.1:%s" % proxy.group(1), "http://page.test/")
            self.assertIn(b"through the tunnel", r.stdout, r.stderr)
            d.close_input()
            self.assert_ends(d)
        self.assertEqual(len(tokens), 2)

    @unittest.skipUnless(shutil.which("node"), "needs node to run the PAC script")
    def test_pac_script_sends_direct_destinations_around_the_proxy(self):
        server = self.server()
        d = self.desktop("desktop-pac", server=server.address)
        url = d.reply()["pacURL"]
        with urllib.request.urlopen(url, timeout=10) as r:
            script = r.read().decode()
        proxy = re.search(r'"(PROXY 127\.0\.0\.1:\d+)"', script).group(1)
        hosts = ["localhost", "LOCALHOST.", "mail.ru", "ru", "a.b.XN--P1AI", "рф", "сайт.рф",
                 "vk.com", "m.vk.com", "127.0.0.1", "::1", "[::1]",
                 "example.com", "notvk.com", "ru.example", "127.0.0.2", "vk.com.evil"]
        program = script + "\nconst hosts = %s;\nconsole.log(JSON.stringify(hosts.map(h => " \
                           "FindProxyForURL('http://' + h + '/', h))));\n" % json.dumps(hosts)
        r = subprocess.run(["node", "-e", program], capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = dict(zip(hosts, json.loads(r.stdout)))
        for h in hosts[:12]:
            self.assertEqual(got[h], "DIRECT", h)
        for h in hosts[12:]:
            self.assertEqual(got[h], proxy, h)
        d.close_input()
        self.assert_ends(d)


class SiteCheck(unittest.TestCase):
    """The command loop's site check against local HTTPS sites with a test authority, which the
    client is told to trust through SSL_CERT_FILE; the test server maps the sites' names."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = cls.tmp.name
        names = ["www.instagram.com", "www.youtube.com", "www.facebook.com", "web.telegram.org",
                 "x.com"]
        ca_key, ca = os.path.join(cls.folder, "ca.key"), os.path.join(cls.folder, "ca.pem")
        key, csr, cert = (os.path.join(cls.folder, n) for n in ("site.key", "site.csr", "site.pem"))
        ext = os.path.join(cls.folder, "site.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n"
                    % ",".join("DNS:" + n for n in names))
        openssl = ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes"]
        subprocess.run(openssl + ["-x509", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj",
                                  "/CN=site check test CA", "-addext",
                                  "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign"], check=True, capture_output=True)
        subprocess.run(openssl + ["-keyout", key, "-out", csr, "-subj", "/CN=sites"], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                        "-CAcreateserial", "-days", "2", "-out", cert, "-extfile", ext],
                       check=True, capture_output=True)
        cls.ca = ca
        cls.sites = []

        def site(*flags):
            p = subprocess.Popen([ARGS.webservice, "-listen", "127.0.0.1:0", "-cert", cert, "-key",
                                  key] + list(flags), stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            line = p.stdout.readline().decode()
            assert line.startswith("listening "), line
            cls.sites.append(p)
            return int(line.split(":")[-1])

        answering = site()
        slow = site("-delay-ms", "10000")
        redirecting = site("-site-status", "302")
        refusing = free_port()
        cls.maps = ["www.instagram.com:443=127.0.0.1:%d" % answering,
                    "www.youtube.com:443=127.0.0.1:%d" % slow,
                    "www.facebook.com:443=127.0.0.1:%d" % refusing,
                    "web.telegram.org:443=127.0.0.1:%d" % redirecting,
                    "x.com:443=127.0.0.1:%d" % answering]
        keygen = subprocess.run([ARGS.keygen], capture_output=True, check=True)
        cls.key = keygen.stdout.decode().split()[0]

    @classmethod
    def tearDownClass(cls):
        for p in cls.sites:
            p.terminate()
            p.wait()
        cls.tmp.cleanup()

    def start(self):
        extra = []
        for m in self.maps:
            extra += ["-map", m]
        server = TestServer(self.key, self.folder, extra)
        self.addCleanup(server.stop)
        d = Desktop("desktop-socks5", self.key, self.folder, server=server.address,
                    config=socks5_config(free_port()),
                    env={"SSL_CERT_FILE": self.ca, "SSL_CERT_DIR": self.folder + "/none"})
        self.addCleanup(d.stop)
        self.assertIn("proxyAddress", d.reply())
        return d

    def results(self, d, checks, seconds=20):
        wait_until(lambda: sum(1 for _, o in d.site_lines() if "check_done" in o) >= checks,
                   seconds, "check_done")
        return d.site_lines()

    def test_one_check_at_a_time_each_site_once(self):
        d = self.start()
        d.send("check-sites")
        d.send("check-sites\r")  # while the first runs: ignored
        d.send("other")
        lines = self.results(d, 1)
        self.assertEqual(len(lines), 6, lines)
        self.assertEqual(lines[-1][0], '{"check_done":true}')
        got = {o["host"]: o for _, o in lines[:-1]}
        for raw, o in lines[:-1]:
            self.assertEqual(list(o), ["host", "ms", "kind"], raw)
        self.assertEqual(got["www.instagram.com"]["kind"], "answered")
        self.assertEqual(got["x.com"]["kind"], "answered")
        self.assertEqual(got["web.telegram.org"]["kind"], "answered")
        self.assertEqual(got["www.facebook.com"], {"host": "www.facebook.com", "ms": 0,
                                                   "kind": "error"})
        self.assertEqual(got["www.youtube.com"], {"host": "www.youtube.com", "ms": 0,
                                                  "kind": "timeout"})
        self.assertEqual(lines[-2][1]["host"], "www.youtube.com", "the slow site comes last")

        # After check_done another check runs.
        d.send("check-sites")
        lines = self.results(d, 2)
        self.assertEqual(len(lines), 12)
        d.close_input()
        self.assertEqual(d.wait(), 0)

    def test_closing_the_input_while_a_check_runs(self):
        d = self.start()
        d.send("check-sites")
        time.sleep(0.5)
        d.close_input()
        self.assertEqual(d.wait(10), 0, d.text())
        lines = d.site_lines()
        self.assertEqual(lines[-1][0], '{"check_done":true}')
        self.assertNotIn("www.youtube.com", [o.get("host") for _, o in lines])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--keygen", required=True)
    parser.add_argument("--webservice", required=True)
    parser.add_argument("--status-client", default="")
    parser.add_argument("--status-key", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

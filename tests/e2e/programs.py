"""The real programs as child processes for the end-to-end tests: vantu-testserver and
vantu-client in plain mode, over loopback only, with their logs in files."""

import os
import signal
import socket
import subprocess
import time

# Paths of the programs, set by the test's main from its command line.
PATHS = {"client": None, "server": None}

# Leg modes: a name, the server's -mode, the client's extra flags.
LEG_MODES = [
    ("none", "none", []),
    ("http-chunked with gzip", "http-chunked-gzip", ["-obfs", "http-chunked"]),
    ("http-chunked without gzip", "http-chunked", ["-obfs", "http-chunked", "-gzip=false"]),
    ("video", "video", ["-obfs", "video"]),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Process:
    def __init__(self, argv, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.log)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, seconds=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.log.close()
        self.proc.stdout.close()
        return code


class TestServer(Process):
    def __init__(self, key, folder, extra=(), port=0):
        argv = [PATHS["server"], "-listen", "127.0.0.1:%d" % port, "-key", key, "-log-level", "info"]
        super().__init__(argv + list(extra), os.path.join(folder, "server-%d.log" % time.monotonic_ns()))
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening "):
            raise AssertionError("test server did not start: %r\n%s" % (line, self.text()))
        self.address = line.split()[1]
        self.port = int(self.address.rsplit(":", 1)[1])


class Client(Process):
    def __init__(self, key, server_address, folder, extra=()):
        self.socks = free_port()
        self.http = free_port()
        argv = [PATHS["client"], "-psk", key, "-server", server_address,
                "-socks", "127.0.0.1:%d" % self.socks, "-http", "127.0.0.1:%d" % self.http,
                "-log-level", "debug"]
        super().__init__(argv + list(extra), os.path.join(folder, "client-%d.log" % time.monotonic_ns()))

    def wait_started(self):
        wait_until(lambda: '"client_started"' in self.text() or self.proc.poll() is not None, 20,
                   "client start")
        if self.proc.poll() is not None:
            raise AssertionError("client ended early:\n" + self.text())

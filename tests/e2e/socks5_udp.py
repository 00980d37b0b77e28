"""The client side of SOCKS5 UDP ASSOCIATE for the end-to-end tests: the request on a control
connection, datagrams with the relay's header, and a UDP echo target, over loopback only."""

import socket
import struct
import threading

# The largest datagram payload the tunnel carries.
MAX_DATAGRAM = 16125
# A UDP ASSOCIATE request for 0.0.0.0:0 (the client does not know its UDP port yet).
ASSOCIATE_ANY = b"\x05\x03\x00\x01" + bytes(4) + b"\x00\x00"


class UDPEcho:
    """Sends every datagram back to its sender."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.received += 1
            try:
                self.sock.sendto(data, peer)
            except OSError:
                pass

    def stop(self):
        self.sock.close()


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise AssertionError("connection ended after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def socks_request(socks_port, request):
    """Greeting and one request on a fresh connection; returns (socket, reply)."""
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=10)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise AssertionError("method not accepted")
    s.sendall(request)
    head = recv_exact(s, 4)
    rest = recv_exact(s, 18 if head[3] == 4 else 6)
    return s, head + rest


def udp_associate(socks_port):
    """A UDP ASSOCIATE for 0.0.0.0:0; returns (control connection, relay address)."""
    control, reply = socks_request(socks_port, ASSOCIATE_ANY)
    if reply[:4] != b"\x05\x00\x00\x01":
        raise AssertionError("association refused: %r" % reply)
    return control, (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])


def header(port, host="127.0.0.1"):
    if host == "127.0.0.1":
        return b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port)
    return b"\x00\x00\x00\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)


def payload_of(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n))


class UDPClient:
    def __init__(self, relay):
        self.relay = relay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)

    def send(self, data):
        self.sock.sendto(data, self.relay)

    def receive(self, seconds):
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def drain(self):
        while self.receive(0.05) is not None:
            pass

    def echo(self, target_port, data, seconds=2.0, host="127.0.0.1"):
        """Sends `data` to the echo target and returns what came back (None when nothing)."""
        self.send(header(target_port, host) + data)
        return self.receive(seconds)

    def close(self):
        self.sock.close()

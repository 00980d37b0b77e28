#!/usr/bin/env python3
"""UDP through a SOCKS5 proxy by hand: a UDP echo target, and a client that sends datagrams
through a UDP ASSOCIATE and prints what comes back.

  socks5-udp.py echo 127.0.0.1:9000
  socks5-udp.py send --socks 127.0.0.1:1080 --to 127.0.0.1:9000 hello [more ...]
"""

import argparse
import ipaddress
import socket
import struct
import sys


def host_port(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def encode_addr(host, port):
    try:
        ip = ipaddress.ip_address(host)
        kind = b"\x01" if ip.version == 4 else b"\x04"
        return kind + ip.packed + struct.pack(">H", port)
    except ValueError:
        name = host.encode("idna")
        return b"\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            sys.exit("the proxy closed the connection")
        out += chunk
    return out


def echo(args):
    host, port = host_port(args.listen)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((host, port))
    print("echoing UDP on %s" % args.listen, flush=True)
    while True:
        data, peer = sock.recvfrom(65536)
        sock.sendto(data, peer)


def send(args):
    control = socket.create_connection(host_port(args.socks), timeout=args.timeout)
    control.sendall(b"\x05\x01\x00")
    if recv_exact(control, 2) != b"\x05\x00":
        sys.exit("the proxy wants authentication")
    # 0.0.0.0:0: this client's UDP port is learnt from its first datagram.
    control.sendall(b"\x05\x03\x00\x01" + bytes(6))
    head = recv_exact(control, 4)
    if head[1] != 0:
        sys.exit("UDP ASSOCIATE refused with code %d" % head[1])
    size = {1: 4, 4: 16}.get(head[3])
    if size is None:
        sys.exit("unexpected address type %d in the reply" % head[3])
    raw = recv_exact(control, size + 2)
    relay = (str(ipaddress.ip_address(raw[:size])), struct.unpack(">H", raw[size:])[0])
    family = socket.AF_INET6 if size == 16 else socket.AF_INET
    udp = socket.socket(family, socket.SOCK_DGRAM)
    udp.settimeout(args.timeout)
    header = b"\x00\x00\x00" + encode_addr(*host_port(args.to))
    lost = 0
    for text in args.text:
        udp.sendto(header + text.encode(), relay)
        try:
            answer = udp.recv(65536)
        except socket.timeout:
            print("(no answer to %r)" % text)
            lost += 1
            continue
        # Skip RSV, FRAG and the sender's address (type, address, port).
        kind = answer[3]
        at = 4 + (1 + answer[4] if kind == 3 else {1: 4, 4: 16}[kind]) + 2
        print(answer[at:].decode("utf-8", "replace"))
    # Closing the control connection ends the association.
    control.close()
    return 1 if lost else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    e = sub.add_parser("echo", help="a UDP echo target")
    e.add_argument("listen", help="HOST:PORT to listen on")
    s = sub.add_parser("send", help="send datagrams through the proxy and print the answers")
    s.add_argument("--socks", default="127.0.0.1:1080", help="the SOCKS5 proxy (default 127.0.0.1:1080)")
    s.add_argument("--to", required=True, help="HOST:PORT of the UDP target")
    s.add_argument("--timeout", type=float, default=3.0, help="seconds to wait for each answer")
    s.add_argument("text", nargs="+", help="one datagram per argument")
    args = parser.parse_args()
    if args.command == "echo":
        echo(args)
        return 0
    return send(args)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Plays the game's part on one side of the bridge: sends and receives the LAN
datagrams Tessaryn would, and prints one line for everything it saw, so the
test scripts can compare lines.

  serve        receive UDP datagrams on a port; optionally answer each one
  send         send one UDP datagram; optionally wait for the answer
  tcp-listen   accept TCP connections on a port and report them
  tcp-connect  try to open a TCP connection
  count        count the datagrams that arrive on a port for a while
  flood        send many datagrams, as fast as the socket takes them or paced
  host / join  the demo's match: announce and answer joins / find and join
"""

import argparse
import socket
import sys
import time

ANNOUNCEMENT_SIZE = 432
HOST_ADDRESS_OFFSET = 412


def out(text):
    print(text, flush=True)


def describe(payload):
    """One readable word for a payload: an announcement's host address, text
    as text, anything else as its first bytes in hex."""
    if len(payload) == ANNOUNCEMENT_SIZE:
        host = socket.inet_ntoa(payload[HOST_ADDRESS_OFFSET:HOST_ADDRESS_OFFSET + 4])
        return f"announcement host {host}"
    try:
        return payload.decode("ascii")
    except UnicodeDecodeError:
        return payload[:16].hex(" ")


def udp_socket(bind, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind((bind, port))
    return s


def announcement(game_name, host_address):
    """A 432-byte record shaped like the game's: names in UTF-16LE, the host
    address at offset 412 (the host writes its own LAN address there)."""
    record = bytearray(ANNOUNCEMENT_SIZE)
    name = game_name.encode("utf-16-le")[:94]
    record[0:len(name)] = name
    record[HOST_ADDRESS_OFFSET:HOST_ADDRESS_OFFSET + 4] = socket.inet_aton(host_address)
    return bytes(record)


def payload_of(args):
    if args.size is not None:
        if args.size == ANNOUNCEMENT_SIZE:
            return announcement("Skirmish at the Ford", args.lan_address)
        return bytes(i & 0xFF for i in range(args.size))
    return args.text.encode("ascii")


def cmd_serve(args):
    s = udp_socket(args.bind, args.port)
    out(f"listening on :{args.port}")
    s.settimeout(0.2)
    deadline = time.monotonic() + args.seconds
    seen = 0
    while time.monotonic() < deadline and (args.count is None or seen < args.count):
        try:
            payload, (ip, port) = s.recvfrom(65535)
        except socket.timeout:
            continue
        seen += 1
        out(f"got {ip}:{port} -> :{args.port} len {len(payload)} {describe(payload)}")
        if args.reply:
            s.sendto(b"re:" + payload[:32], (ip, port))
    return 0


def cmd_send(args):
    s = udp_socket(args.bind, args.bind_port)
    s.sendto(payload_of(args), (args.to, args.port))
    out(f"sent {args.to}:{args.port}")
    if args.expect_reply:
        s.settimeout(args.expect_reply)
        try:
            payload, (ip, port) = s.recvfrom(65535)
            out(f"reply {ip}:{port} {describe(payload)}")
        except socket.timeout:
            out("no reply")
    return 0


def cmd_tcp_listen(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", args.port))
    s.listen()
    out(f"listening on :{args.port}")
    s.settimeout(args.seconds)
    try:
        conn, (ip, port) = s.accept()
        out(f"tcp connection from {ip}:{port}")
        conn.close()
    except socket.timeout:
        out("no tcp connection")
    return 0


def cmd_tcp_connect(args):
    try:
        socket.create_connection((args.to, args.port), timeout=args.seconds).close()
        out("tcp connected")
    except socket.timeout:
        out("tcp no answer")
    except OSError as error:
        out(f"tcp failed: {error.strerror}")
    return 0


def cmd_count(args):
    s = udp_socket(args.bind, args.port)
    out(f"listening on :{args.port}")
    s.settimeout(0.2)
    deadline = time.monotonic() + args.seconds
    seen = []
    while time.monotonic() < deadline:
        try:
            payload, (ip, _) = s.recvfrom(65535)
            seen.append((ip, payload))
        except socket.timeout:
            pass
    out(f"received {len(seen)}")
    for ip, payload in seen[:1]:
        out(f"first from {ip} len {len(payload)} {describe(payload)}")
        if len(payload) == ANNOUNCEMENT_SIZE:
            out("game name " + payload[0:96].decode("utf-16-le").split("\0")[0])
    return 0


def cmd_flood(args):
    s = udp_socket(args.bind, args.bind_port)
    payload = bytes(args.size)
    start = time.monotonic()
    for i in range(args.count):
        if args.rate:
            # Paced: datagram i leaves at start + i / rate, as a game's steady stream.
            delay = start + i / args.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        s.sendto(payload, (args.to, args.port))
    out(f"flooded {args.count}")
    return 0


def cmd_host(args):
    """Announces a match to the LAN every half second and welcomes joiners."""
    announce = udp_socket(args.bind, 0)
    game = udp_socket(args.bind, 6112)
    game.settimeout(0.1)
    record = announcement(args.match, args.lan_address)
    deadline = time.monotonic() + args.seconds
    next_announcement = 0.0
    welcomed = False
    while time.monotonic() < deadline and not welcomed:
        if time.monotonic() >= next_announcement:
            announce.sendto(record, ("255.255.255.255", 10247))
            next_announcement = time.monotonic() + 0.5
        try:
            payload, (ip, port) = game.recvfrom(65535)
        except socket.timeout:
            continue
        if payload.startswith(b"JOIN "):
            player = payload[5:].decode("ascii", "replace")
            out(f"host: {player} asked to join from {ip}:{port}")
            game.sendto(b"WELCOME " + payload[5:], (ip, port))
            out(f"host: welcomed {player}")
            welcomed = True
    if not welcomed:
        out("host: nobody joined")
    return 0 if welcomed else 1


def cmd_join(args):
    """Hears a match announced, joins its host on 6112 and waits for the answer."""
    listen = udp_socket("0.0.0.0", 10247)
    listen.settimeout(args.seconds)
    try:
        while True:
            payload, (ip, _) = listen.recvfrom(65535)
            if len(payload) == ANNOUNCEMENT_SIZE:
                break
    except socket.timeout:
        out("join: heard no match")
        return 1
    match = payload[0:96].decode("utf-16-le").split("\0")[0]
    host = socket.inet_ntoa(payload[HOST_ADDRESS_OFFSET:HOST_ADDRESS_OFFSET + 4])
    out(f"join: heard match '{match}' hosted at {host} (datagram from {ip})")
    game = udp_socket(args.bind, 6112)
    game.settimeout(args.seconds)
    game.sendto(b"JOIN " + args.player.encode("ascii"), (host, 6112))
    try:
        answer, (ip, port) = game.recvfrom(65535)
    except socket.timeout:
        out("join: no answer from the host")
        return 1
    out(f"join: host {ip}:{port} answered '{answer.decode('ascii', 'replace')}'")
    return 0 if answer.startswith(b"WELCOME ") else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("serve")
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--count", type=int)
    p.add_argument("--reply", action="store_true")
    p.set_defaults(run=cmd_serve)

    p = sub.add_parser("send")
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--bind-port", type=int, default=0)
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--text", default="hello")
    p.add_argument("--size", type=int)
    p.add_argument("--lan-address", default="192.168.1.50")
    p.add_argument("--expect-reply", type=float)
    p.set_defaults(run=cmd_send)

    p = sub.add_parser("tcp-listen")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=3)
    p.set_defaults(run=cmd_tcp_listen)

    p = sub.add_parser("tcp-connect")
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=2)
    p.set_defaults(run=cmd_tcp_connect)

    p = sub.add_parser("count")
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=3)
    p.set_defaults(run=cmd_count)

    p = sub.add_parser("flood")
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--bind-port", type=int, default=6112)
    p.add_argument("--to", required=True)
    p.add_argument("--port", type=int, default=6112)
    p.add_argument("--size", type=int, default=1400)
    p.add_argument("--count", type=int, default=100000)
    p.add_argument("--rate", type=float, help="datagrams per second (default: as fast as the socket takes them)")
    p.set_defaults(run=cmd_flood)

    p = sub.add_parser("host")
    p.add_argument("--bind", required=True)
    p.add_argument("--match", default="Skirmish at the Ford")
    p.add_argument("--lan-address", default="192.168.1.50")
    p.add_argument("--seconds", type=float, default=20)
    p.set_defaults(run=cmd_host)

    p = sub.add_parser("join")
    p.add_argument("--bind", required=True)
    p.add_argument("--player", default="guest")
    p.add_argument("--seconds", type=float, default=20)
    p.set_defaults(run=cmd_join)

    args = parser.parse_args()
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())

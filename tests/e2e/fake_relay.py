#!/usr/bin/env python3
"""A relay of the test's own for the launcher's edge cases: it accepts one
WebSocket connection, answers Hello with Welcome carrying whatever peer id the
test asks for, and then closes, sends an Error, or holds the line. With
--no-upgrade it reads the upgrade request and never answers it.

Only what the launcher needs of RFC 6455 is here: the upgrade, unmasking the
client's frames, and unmasked binary and close frames from our side.
"""

import argparse
import base64
import hashlib
import socket
import struct
import sys
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("client went away")
        data += chunk
    return data


def read_frame(conn):
    first, second = read_exact(conn, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if second & 0x80 else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(conn, length)))
    return first & 0x0F, payload


def send_frame(conn, opcode, payload):
    header = bytes([0x80 | opcode])
    if len(payload) < 126:
        header += bytes([len(payload)])
    else:
        header += bytes([126]) + struct.pack("!H", len(payload))
    conn.sendall(header + payload)


def relay_string(text):
    data = text.encode("utf-8")
    return struct.pack("!H", len(data)) + data


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--listen", default="0.0.0.0")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--peer", type=int, default=0)
    parser.add_argument("--no-upgrade", action="store_true",
                        help="read the upgrade request, answer nothing until the client goes")
    parser.add_argument("--then", default="close", help="close | error:TEXT | hold")
    parser.add_argument("--after", type=float, default=1.0)
    parser.add_argument("--joined", action="append", default=[], metavar="NAME",
                        help="before the ending, a PeerJoined for NAME (peer ids after the player's)")
    args = parser.parse_args()

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.listen, args.port))
    server.listen(1)
    print(f"listening on {args.listen}:{args.port}", flush=True)
    conn, _ = server.accept()

    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    if args.no_upgrade:
        print("holding the upgrade", flush=True)
        while conn.recv(4096):
            pass
        print("the client went", flush=True)
        conn.close()
        return 0
    key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    opcode, hello = read_frame(conn)
    print(f"hello opcode {opcode} tag {hello[0] if hello else None}", flush=True)
    send_frame(conn, 2, bytes([2]) + struct.pack("!H", args.peer))
    print(f"welcomed as peer {args.peer}", flush=True)

    time.sleep(args.after)
    for i, name in enumerate(args.joined):
        send_frame(conn, 2, bytes([3]) + struct.pack("!H", args.peer + 1 + i) + relay_string(name))
    if args.then.startswith("error:"):
        send_frame(conn, 2, bytes([6]) + relay_string(args.then[len("error:"):]))
        print("sent error", flush=True)
    elif args.then == "close":
        send_frame(conn, 8, b"")
        print("sent close", flush=True)
    # The connection stays open until the launcher lets go: a launcher that
    # does not end by itself shows as one, not as a relay that hung up.
    conn.settimeout(60)
    try:
        while True:
            opcode, _ = read_frame(conn)
            if opcode == 8:
                break
    except (ConnectionError, socket.timeout, OSError):
        pass
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

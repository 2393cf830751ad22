#!/usr/bin/env python3
"""corvessa-relay against Python's websockets, an implementation that shares
no code with ours: start the built relay on a free loopback port, join two
clients, exchange a broadcast, and check every frame byte for byte; then stop
the relay with SIGTERM and check that both clients get a Close (1001) and the
relay exits 0.

usage: interop_websockets.py <path to corvessa-relay>
"""
import asyncio
import signal
import subprocess
import sys

import websockets


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def string(text):
    data = text.encode("utf-8")
    return len(data).to_bytes(2, "big") + data


async def expect(ws, expected, what):
    got = await asyncio.wait_for(ws.recv(), 5)
    if not isinstance(got, bytes):
        fail(f"{what}: expected a binary message, got text {got!r}")
    if got != expected:
        fail(f"{what}: expected {expected.hex(' ')}, got {got.hex(' ')}")
    print(f"ok: {what}: {got.hex(' ')}")


async def session(url, relay):
    async with websockets.connect(url, compression=None) as ann, \
               websockets.connect(url, compression=None) as bob:
        # Hello: tag 1, version 1, room "lan", player.
        await ann.send(b"\x01\x00\x01" + string("lan") + string("ann"))
        await expect(ann, b"\x02\x00\x00", "ann's Welcome (peer 0)")
        await bob.send(b"\x01\x00\x01" + string("lan") + string("bob"))
        await expect(bob, b"\x02\x00\x01", "bob's Welcome (peer 1)")
        await expect(bob, b"\x03\x00\x00" + string("ann"), "bob hears of ann")
        await expect(ann, b"\x03\x00\x01" + string("bob"), "ann hears of bob")

        # Datagram to every peer (65535), ports 6112 -> 10247, 4 payload bytes.
        sent = bytes.fromhex("05 ff ff 17 e0 28 07 00 00 00 04 de ad be ef")
        await ann.send(sent)
        await expect(bob, b"\x05\x00\x00" + sent[3:], "bob gets ann's broadcast with her id")

        # A unicast back, then a ping answered by a pong.
        await bob.send(bytes.fromhex("05 00 00 28 07 17 e0 00 00 00 01 2a"))
        await expect(ann, bytes.fromhex("05 00 01 28 07 17 e0 00 00 00 01 2a"), "ann gets bob's unicast")
        pong = await ann.ping()
        await asyncio.wait_for(pong, 5)
        print("ok: ping answered")

        relay.send_signal(signal.SIGTERM)
        # Whoever's connection ends first leaves the room, and the other may
        # hear of it before its own Close: one PeerLeft for the other's id is
        # allowed, nothing else.
        for name, ws, other_left in (("ann", ann, b"\x04\x00\x01"), ("bob", bob, b"\x04\x00\x00")):
            allowed = [other_left]
            try:
                while True:
                    got = await asyncio.wait_for(ws.recv(), 5)
                    if got not in allowed:
                        fail(f"{name}: expected the relay's Close, got {got!r}")
                    allowed.remove(got)
                    print(f"ok: {name} hears the other leave first: {got.hex(' ')}")
            except websockets.ConnectionClosed as closed:
                if closed.rcvd is None or closed.rcvd.code != 1001:
                    fail(f"{name}: expected Close 1001, got {closed.rcvd}")
                print(f"ok: {name} got Close {closed.rcvd.code} {closed.rcvd.reason!r}")


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    relay = subprocess.Popen([sys.argv[1], "--listen", "127.0.0.1:0", "--threads", "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = relay.stdout.readline().strip()
        prefix = "listening on ws://127.0.0.1:"
        if not line.startswith(prefix):
            fail(f"unexpected start line {line!r}; stderr: {relay.stderr.read()}")
        url = f"ws://127.0.0.1:{int(line[len(prefix):])}/"
        asyncio.run(session(url, relay))
        status = relay.wait(timeout=10)
        if status != 0:
            fail(f"relay exited with {status}")
        print("ok: relay exited 0")
    finally:
        if relay.poll() is None:
            relay.kill()
            relay.wait()


if __name__ == "__main__":
    main()

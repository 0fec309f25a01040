"""Peer socket figures of vorn_voice beside the server package's aioquic client.

Two peers of one room in this process, the reference server in its own process:
  - reliable socket: bytes moved from one peer to the other (64 KiB messages),
    as wall rate and per CPU-second of this process (both peers live in it);
    the baseline is two aioquic RoomClients, one writing the same bytes on a
    WebTransport uni stream with the socket hello, the other reading them;
  - unreliable socket: 100-byte messages per CPU-second, the same way;
  - Python-side cost of `VornSocket.send` for a 1 KiB message (queueing only).

Usage: python bench/sockets_bench.py [--mib 64] [--messages 20000]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "server"))

from vorn_server import RoomClient, ServerConfig, ServerProcess, wire  # noqa: E402
from vorn_server.client import session_path  # noqa: E402

CHUNK = 64 * 1024
ROUND = 8 << 20


def length_prefixed(payload: bytes) -> bytes:
    return wire.pack_uint(len(payload)) + payload


async def ours(server, mib: int, messages: int) -> dict:
    from vorn_voice import VornConnectionPool, VornSocketType

    out: dict = {}
    async with VornConnectionPool() as pool:
        a = pool.join_room(server.gateway_url, token=server.make_token("a", "bench"))
        b = pool.join_room(server.gateway_url, token=server.make_token("b", "bench"))
        await a.joined()
        b_id, _, _ = await b.joined()
        incoming = b.sockets()

        # Reliable bulk.
        total = mib << 20
        chunk = os.urandom(CHUNK)
        sock = a.create_socket(b_id)
        cpu0, wall0 = time.process_time(), time.perf_counter()

        async def receive(expected: int) -> None:
            got = 0
            async for m in incoming:
                got += len(m.data)
                if got >= expected:
                    return

        # In rounds of 8 MiB: the reference server resets a stream whose receiver
        # falls 16 MiB behind its sender.
        for _ in range(0, total, ROUND):
            receiver = asyncio.create_task(receive(ROUND))
            for _ in range(0, ROUND, CHUNK):
                sock.send(chunk)
                while sock.info.unsent_bytes > 16 * CHUNK:
                    await asyncio.sleep(0.001)
            await receiver
        cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
        out["reliable"] = {"mb_per_s": total / wall / 1e6, "mb_per_cpu_s": total / cpu / 1e6}

        # Unreliable messages, paced lightly so that the server keeps up.
        usock = a.create_socket(b_id, kind=VornSocketType.Unreliable)
        payload = os.urandom(100)
        got = 0

        async def count() -> None:
            nonlocal got
            async for _m in incoming:
                got += 1

        counter = asyncio.create_task(count())
        cpu0 = time.process_time()
        for i in range(messages):
            usock.send(payload)
            if i % 50 == 49:
                await asyncio.sleep(0.001)
        await asyncio.sleep(0.5)
        cpu = time.process_time() - cpu0
        counter.cancel()
        out["unreliable"] = {"sent": messages, "received": got, "per_cpu_s": got / cpu}

        # Python-side cost of send(): queueing a 1 KiB message.
        qsock = a.create_socket(b_id)
        kib = os.urandom(1024)
        n = 20000
        started = time.perf_counter()
        for _ in range(n):
            qsock.send(kib)
        out["send_us"] = (time.perf_counter() - started) / n * 1e6
        a.close()
        b.close()
    return out


async def aioquic(server, mib: int, messages: int) -> dict:
    host, port, ca = server.media_host, server.media_port, str(server.ca_file)
    a = await RoomClient.connect(host, port, ca_file=ca, path=session_path())
    b = await RoomClient.connect(host, port, ca_file=ca, path=session_path())
    assert await a.join(server.make_token("qa", "bench2")) == "Ok"
    assert await b.join(server.make_token("qb", "bench2")) == "Ok"
    joined = await b.next_event("Joined")
    b_id = joined["Joined"]["own_peer_id"]
    out: dict = {}

    total = mib << 20
    chunk = length_prefixed(os.urandom(CHUNK))
    address = wire.socket_address(b_id, 1)
    hello = wire.pack({"Socket": {"address": address, "priority": 0, "label": 0}})
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for _ in range(0, total, ROUND):
        sid = a.open_uni_stream(hello)
        for _ in range(0, ROUND, CHUNK):
            a.write_stream(sid, chunk)
            await asyncio.sleep(0)  # let the loop run, as a writer task would
        a.write_stream(sid, b"", end=True)
        incoming = await b.next_stream(timeout=60)
        await b.read_stream(incoming, timeout=300)
        del b.stream_data[incoming]
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    out["reliable"] = {"mb_per_s": total / wall / 1e6, "mb_per_cpu_s": total / cpu / 1e6}

    got = 0

    def on_datagram(_data: bytes) -> None:
        nonlocal got
        got += 1

    b.on_datagram = on_datagram
    datagram = b"\x02" + wire.pack_uint(wire.socket_address(b_id, 2)) + b"\x00\x00" + os.urandom(100)
    cpu0 = time.process_time()
    for i in range(messages):
        a.send_datagram(datagram)
        if i % 50 == 49:
            await asyncio.sleep(0.001)
    await asyncio.sleep(0.5)
    cpu = time.process_time() - cpu0
    out["unreliable"] = {"sent": messages, "received": got, "per_cpu_s": got / cpu}
    await a.close()
    await b.close()
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--messages", type=int, default=20000)
    args = parser.parse_args()
    with ServerProcess(ServerConfig(), extra_args=["--log-level", "warning"]).start() as server:
        os.environ["SSL_CERT_FILE"] = str(server.ca_file)
        o = asyncio.run(ours(server, args.mib, args.messages))
        t = asyncio.run(aioquic(server, args.mib, args.messages))
    print(f"reliable socket, {args.mib} MiB: ours {o['reliable']['mb_per_s']:.1f} MB/s wall, "
          f"{o['reliable']['mb_per_cpu_s']:.1f} MB per CPU-second; aioquic {t['reliable']['mb_per_s']:.1f} MB/s, "
          f"{t['reliable']['mb_per_cpu_s']:.1f} MB per CPU-second; ratio per CPU-second "
          f"{o['reliable']['mb_per_cpu_s'] / t['reliable']['mb_per_cpu_s']:.1f}x")
    print(f"unreliable socket, 100-byte messages: ours {o['unreliable']['per_cpu_s']:.0f} per CPU-second "
          f"({o['unreliable']['received']} of {o['unreliable']['sent']} arrived); aioquic "
          f"{t['unreliable']['per_cpu_s']:.0f} ({t['unreliable']['received']} of {t['unreliable']['sent']}); ratio "
          f"{o['unreliable']['per_cpu_s'] / t['unreliable']['per_cpu_s']:.1f}x")
    print(f"VornSocket.send, 1 KiB message: {o['send_us']:.2f} us per call")


if __name__ == "__main__":
    main()

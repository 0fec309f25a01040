"""Room figures of vorn_voice against the reference server, beside the server package's aioquic client.

Measured on 127.0.0.1 in one run, the server in its own process:
  - join latency: token in hand -> joined() resolves (ours), and the same hello
    with the aioquic RoomClient (connect, session, hello, "Joined" event); both
    wait on the same Python server, whose share of the latency is common to both,
    so the client's own CPU time per join is printed beside it;
  - time from a server restart, and from a kick, until the room reports
    "joined" again;
  - memory (RSS) and threads added by 200 idle joined rooms in one pool.

Usage: python bench/rooms_bench.py [--joins 20] [--rooms 200] [--json]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "server"))

from vorn_server import RoomClient, ServerConfig, ServerProcess  # noqa: E402
from vorn_server.client import session_path  # noqa: E402


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


async def wait_status(stream, status: str, timeout: float = 30.0) -> None:
    async def loop() -> None:
        async for item in stream:
            if item is None:
                raise RuntimeError("room went away")
            changed = item.get("RoomStatusChanged")
            if changed and changed["status"] == status:
                return
            if changed and changed["status"] == "closed":
                raise RuntimeError(f"room closed: {changed['message']}")
    await asyncio.wait_for(loop(), timeout)


async def ours_join(pool, gateway: str, token: str) -> float:
    started = time.perf_counter()
    room = pool.join_room(gateway, token=token)
    await room.joined()
    elapsed = time.perf_counter() - started
    room.close()
    return elapsed


async def aioquic_join(host: str, port: int, ca: str, token: str) -> float:
    started = time.perf_counter()
    client = await RoomClient.connect(host, port, ca_file=ca, path=session_path())
    answer = await client.join(token)
    assert answer == "Ok", answer
    await client.next_event("Joined")
    elapsed = time.perf_counter() - started
    await client.close()
    return elapsed


async def figures(server, args) -> dict:
    from vorn_voice import VornConnectionPool

    host, port, ca = server.media_host, server.media_port, str(server.ca_file)
    gateway = server.gateway_url or f"https://{host}:1"
    out: dict = {}
    async with VornConnectionPool() as pool:
        # Warm both paths once (TLS trust store, imports).
        await ours_join(pool, gateway, server.make_token("warm", "bench"))
        await aioquic_join(host, port, ca, server.make_token("warm2", "bench"))
        ours, theirs = [], []
        ours_cpu = theirs_cpu = 0.0
        for i in range(args.joins):
            tokens = server.make_token(f"o{i}", "bench"), server.make_token(f"a{i}", "bench")
            started = time.process_time()
            ours.append(await ours_join(pool, gateway, tokens[0]))
            ours_cpu += time.process_time() - started
            started = time.process_time()
            theirs.append(await aioquic_join(host, port, ca, tokens[1]))
            theirs_cpu += time.process_time() - started
        out["join_ms"] = {"ours": statistics.median(ours) * 1e3, "aioquic": statistics.median(theirs) * 1e3}
        # The client process's own CPU per join (the server runs in another process).
        out["join_cpu_ms"] = {"ours": ours_cpu / args.joins * 1e3, "aioquic": theirs_cpu / args.joins * 1e3}

        room = pool.join_room(gateway, token=server.make_token("restart", "bench"))
        stream = room.rpcs()
        own_peer_id, _, _ = await room.joined()
        await wait_status(stream, "joined")  # the initial statuses
        started = time.perf_counter()
        server.kick(own_peer_id, room="bench")
        await wait_status(stream, "joining")
        await wait_status(stream, "joined")
        out["rejoin_after_kick_ms"] = (time.perf_counter() - started) * 1e3
        started = time.perf_counter()
        server.restart(downtime=0.0, graceful=True)
        await wait_status(stream, "joining")
        await wait_status(stream, "joined")
        out["rejoin_after_restart_ms"] = (time.perf_counter() - started) * 1e3
        room.close()

    rss0, threads0 = rss_kib(), threads()
    async with VornConnectionPool() as pool:
        rooms = [pool.join_room(gateway, token=server.make_token(f"r{i}", f"idle{i % 10}")) for i in range(args.rooms)]
        await asyncio.gather(*(r.joined() for r in rooms))
        await asyncio.sleep(1.0)
        rss1, threads1 = rss_kib(), threads()
        out["rooms"] = args.rooms
        out["kib_per_room"] = (rss1 - rss0) / args.rooms
        out["threads_added"] = threads1 - threads0
        for r in rooms:
            r.close()
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--joins", type=int, default=20)
    parser.add_argument("--rooms", type=int, default=200)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    with ServerProcess(ServerConfig(), extra_args=["--log-level", "warning"]).start() as server:
        os.environ["SSL_CERT_FILE"] = str(server.ca_file)
        result = asyncio.run(figures(server, args))
    if args.json:
        print(json.dumps(result, indent=2))
        return
    j = result["join_ms"]
    print(f"join latency (median of {args.joins}): ours {j['ours']:.2f} ms, aioquic {j['aioquic']:.2f} ms, "
          f"ratio {j['aioquic'] / j['ours']:.2f}x")
    c = result["join_cpu_ms"]
    print(f"client CPU per join: ours {c['ours']:.2f} ms, aioquic {c['aioquic']:.2f} ms, "
          f"ratio {c['aioquic'] / c['ours']:.2f}x")
    print(f"rejoin after kick: {result['rejoin_after_kick_ms']:.0f} ms; "
          f"after restart: {result['rejoin_after_restart_ms']:.0f} ms")
    print(f"{result['rooms']} idle rooms: {result['kib_per_room']:.0f} KiB per room, "
          f"{result['threads_added']} thread(s) added")


if __name__ == "__main__":
    main()

"""Transport figures of vorn_voice beside an aioquic client, against the reference server.

Measured on 127.0.0.1 in one run, the room server in its own process:
  - time to an open WebTransport session (connect, control stream, CONNECT, 200);
  - datagram round-trip time between two peers of one room (client -> server ->
    other client -> server -> client);
  - bulk throughput of one socket stream between two peers (a WebTransport
    unidirectional stream through the server), as wall-clock rate and as bytes
    per CPU-second of the client process (both peers live in it).

Ours is the C++ driver (bench/transport/transport_driver.cpp, target
vorn_transport_driver); the baseline is the server package's aioquic RoomClient,
run in this process. The server is the same Python process for both, so the wall
rate of bulk transfers is bounded by it; the per-CPU-second figure is the client's
own cost.

Usage: python bench/transport_bench.py [--driver build/wt/bench/vorn_transport_driver]
                                       [--opens 10] [--pings 200] [--bulk-mib 12]
                                       [--bulk-streams 3] [--json]
Traffic stays on 127.0.0.1; the run stops by itself.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "server"))

from vorn_server import RoomClient, ServerConfig, ServerProcess  # noqa: E402
from vorn_server import wire  # noqa: E402
from vorn_server.client import session_path  # noqa: E402

MEDIA = b"\x00\x00\x90"  # media datagram, peer 0 (stamped by the server), no channels


def find_driver(given: str | None) -> Path:
    if given:
        return Path(given)
    found = sorted(ROOT.glob("build/*/bench/vorn_transport_driver"), key=lambda p: p.stat().st_mtime)
    if not found:
        raise SystemExit("vorn_transport_driver not found: build with -DVORN_BUILD_BENCH=ON or pass --driver")
    return found[-1]


async def aioquic_figures(server, tokens: dict[str, str], args) -> dict:
    host, port, ca = server.media_host, server.media_port, str(server.ca_file)
    out: dict = {}

    opens = []
    for _ in range(args.opens):
        t0 = time.perf_counter()
        client = await RoomClient.connect(host, port, ca_file=ca, path=session_path())
        opens.append((time.perf_counter() - t0) * 1000)
        await client.close()
    out["open_ms"] = opens

    alice = await RoomClient.connect(host, port, ca_file=ca)
    bob = await RoomClient.connect(host, port, ca_file=ca)
    assert await alice.join(tokens["alice"]) == "Ok"
    assert await bob.join(tokens["bob"]) == "Ok"
    bob_id = (await bob.next_event("Joined"))["Joined"]["own_peer_id"]
    bob.on_datagram = lambda data: bob.send_datagram(MEDIA)

    rtts, lost = [], 0
    for i in range(args.pings + 10):
        t0 = time.perf_counter()
        alice.send_datagram(MEDIA)
        try:
            await alice.next_datagram(timeout=1.0)
        except asyncio.TimeoutError:
            lost += 1
            continue
        if i >= 10:
            rtts.append((time.perf_counter() - t0) * 1e6)
    out["rtt"] = {"us": rtts, "lost": lost}

    hello = wire.pack({"Socket": {"address": wire.socket_address(bob_id, 1), "priority": 0, "label": 0}})
    block = bytes(i * 7 & 0xFF for i in range(64 * 1024))
    total = args.bulk_mib << 20
    runs = []
    for _ in range(args.bulk_streams):
        cpu0, t0 = time.process_time(), time.perf_counter()
        sid = alice.open_uni_stream(hello)
        for sent in range(0, total, len(block)):
            alice.write_stream(sid, block[: min(len(block), total - sent)])
            await asyncio.sleep(0)  # let the loop run as our driver's writer does
        alice.write_stream(sid, b"", end=True)
        incoming = await bob.next_stream(timeout=60)
        data = await bob.read_stream(incoming, timeout=120)
        received = len(data) - len(hello)
        runs.append({"bytes": received, "wall_s": time.perf_counter() - t0, "cpu_s": time.process_time() - cpu0})
        del bob.stream_data[incoming]
    out["bulk"] = runs
    await alice.close()
    await bob.close()
    return out


def summary(figures: dict) -> dict:
    bulk = figures["bulk"]
    nbytes = sum(r["bytes"] for r in bulk)
    wall = sum(r["wall_s"] for r in bulk)
    cpu = sum(r["cpu_s"] for r in bulk)
    rtt = sorted(figures["rtt"]["us"])
    return {
        "open_ms_median": statistics.median(figures["open_ms"]),
        "rtt_us_median": statistics.median(rtt),
        "rtt_us_p90": rtt[int(len(rtt) * 0.9) - 1],
        "rtt_lost": figures["rtt"]["lost"],
        "bulk_mb_s": nbytes / wall / 1e6,
        "bulk_mb_per_cpu_s": nbytes / cpu / 1e6,
        "bulk_bytes": nbytes,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver")
    parser.add_argument("--opens", type=int, default=10)
    parser.add_argument("--pings", type=int, default=200)
    parser.add_argument("--bulk-mib", type=int, default=12, help="per stream; stay below the server's 16 MiB backlog")
    parser.add_argument("--bulk-streams", type=int, default=3)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    driver = find_driver(args.driver)

    quiet = ["--log-level", "warning"]
    with ServerProcess(ServerConfig(gateway_port=None), extra_args=quiet).start() as server:
        tokens = {u: server.make_token(u, "bench") for u in ("alice", "bob", "carol", "dave")}
        config = {
            "host": server.media_host, "port": server.media_port,
            "tokens": {"alice": tokens["alice"], "bob": tokens["bob"]},
            "opens": args.opens, "pings": args.pings,
            "bulk_bytes": args.bulk_mib << 20, "bulk_streams": args.bulk_streams,
        }
        env = dict(os.environ, SSL_CERT_FILE=str(server.ca_file))
        env.pop("SSL_CERT_DIR", None)
        run = subprocess.run([str(driver), json.dumps(config)], env=env, capture_output=True, text=True, timeout=300)
        if run.returncode != 0:
            raise SystemExit(f"driver failed: {run.stderr.strip()}")
        ours = summary(json.loads(run.stdout))
        theirs = summary(asyncio.run(aioquic_figures(server, {"alice": tokens["carol"], "bob": tokens["dave"]}, args)))

    rows = [
        ("session open, median", "ms", "open_ms_median", False),
        ("datagram RTT, median", "us", "rtt_us_median", False),
        ("datagram RTT, p90", "us", "rtt_us_p90", False),
        ("bulk stream, wall rate", "MB/s", "bulk_mb_s", True),
        ("bulk stream, per client CPU-second", "MB/cpu-s", "bulk_mb_per_cpu_s", True),
    ]
    if args.json:
        print(json.dumps({"vorn": ours, "aioquic": theirs}))
        return
    load = os.getloadavg()[0]
    print(f"transport on 127.0.0.1 (load average {load:.2f}; datagrams lost: vorn {ours['rtt_lost']}, "
          f"aioquic {theirs['rtt_lost']})")
    print(f"{'figure':38} {'vorn_voice':>12} {'aioquic':>12} {'ratio':>8}")
    for name, unit, key, higher_better in rows:
        a, b = ours[key], theirs[key]
        ratio = a / b if higher_better else b / a
        print(f"{name + ' (' + unit + ')':38} {a:12.2f} {b:12.2f} {ratio:7.2f}x")
    print("ratio: how many times better vorn_voice is (lower time, higher rate)")


if __name__ == "__main__":
    main()

"""Load of one room on the reference server: many aioquic clients sending voice datagrams.

Every client joins one room and sends 50 audio datagrams per second (80-byte
payloads, like 32 kbit/s voice in 20 ms frames) for the measured window. The
server runs in its own process; the clients run in a few worker processes.

Reported:
  - server CPU share over the window (one core = 100 %), from /proc;
  - server forwarding delay percentiles (datagram read to datagram written),
    recorded by the server itself;
  - end-to-end delay percentiles (sender clock to receiver clock, same host),
    which add the clients' own QUIC processing;
  - delivered share of the datagrams the room should have carried.

Usage: python bench/server_load.py [--clients 50] [--rate 50] [--seconds 10] [--procs 2]
                                   [--flush-ms 0] [--json]
Traffic stays on 127.0.0.1; the run stops by itself. On a machine shared with other
work, `chrt -f 10 python bench/server_load.py` keeps that work from skewing the figures.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing as mp
import os
import random
import struct
import sys
import time
from array import array
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "server"))

from vorn_server import RoomClient, ServerConfig, ServerProcess  # noqa: E402

PAYLOAD = 80


def audio_datagram(seq: int, sent: float) -> bytes:
    payload = bytes(PAYLOAD - 8) + struct.pack("<d", sent)
    return (
        b"\x01\x00\x91\x90\x83\x01\xce" + seq.to_bytes(4, "big") + b"\x02\xce"
        + (seq * 1800 & 0xFFFFFFFF).to_bytes(4, "big") + b"\x04\xc4" + bytes([len(payload)])
        + payload
    )


async def worker_main(index: int, count: int, info: dict, tokens: list[str], args, barrier, results):
    delays = array("d")
    received = 0
    sent = 0

    def on_datagram(data: bytes) -> None:
        nonlocal received
        received += 1
        delays.append(time.monotonic() - struct.unpack_from("<d", data, len(data) - 8)[0])

    clients = []
    for token in tokens:
        client = await RoomClient.connect("127.0.0.1", info["media_port"], ca_file=info["ca_file"],
                                          timeout=30)
        answer = await client.join(token, timeout=30)
        assert answer == "Ok", answer
        client.on_raw_datagram = on_datagram
        clients.append(client)
    # Wait until each of ours has heard of every other peer.
    for client in clients:
        for _ in range(args.clients - 1):
            await client.next_event("PeerJoined", timeout=60)
    await asyncio.to_thread(barrier.wait)  # all joined
    await asyncio.to_thread(barrier.wait)  # measurement started
    period = 1.0 / args.rate
    start = time.monotonic() + 0.05
    end = start + args.seconds
    rng = random.Random(index)

    async def talk(client: RoomClient) -> None:
        nonlocal sent
        seq = 0
        tick = start + rng.random() * period
        while tick < end:
            delay = tick - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            client.send_datagram(audio_datagram(seq, time.monotonic()))
            sent += 1
            seq += 1
            tick += period

    await asyncio.gather(*(talk(c) for c in clients))
    # Let the last datagrams arrive: until a second passes without any (at most 10 s).
    for _ in range(10):
        seen = received
        await asyncio.sleep(1.0)
        if received == seen:
            break
    results.put({"sent": sent, "received": received, "delays": delays.tobytes()})
    await asyncio.to_thread(barrier.wait)
    for client in clients:
        await client.close()


def worker(index, count, info, tokens, args, barrier, results):
    asyncio.run(worker_main(index, count, info, tokens, args, barrier, results))


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentiles(values: array) -> dict[str, float]:
    ordered = sorted(values)
    if not ordered:
        return {}

    def at(p: float) -> float:
        return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))] * 1000

    return {"p50": at(50), "p90": at(90), "p99": at(99), "max": ordered[-1] * 1000}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--rate", type=float, default=50.0, help="datagrams per second per client")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--procs", type=int, default=2, help="client worker processes")
    parser.add_argument("--flush-ms", type=float, default=0.0,
                        help="server flush interval (0: after each read batch)")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = parser.parse_args()

    load_before = os.getloadavg()[0]
    server = ServerProcess(ServerConfig(measure_forwarding=True, gateway_port=None,
                                        flush_interval=args.flush_ms / 1000.0),
                           python=os.environ.get("VORN_BENCH_PYTHON", sys.executable)).start()
    try:
        info = server.info
        tokens = [server.make_token(f"user{i}", "load") for i in range(args.clients)]
        groups = [tokens[i :: args.procs] for i in range(args.procs)]
        ctx = mp.get_context("spawn")
        barrier = ctx.Barrier(args.procs + 1)
        results = ctx.Queue()
        workers = [
            ctx.Process(target=worker, args=(i, len(g), info, g, args, barrier, results))
            for i, g in enumerate(groups)
        ]
        for w in workers:
            w.start()
        barrier.wait(timeout=300)  # all joined
        server._command("measure", on=True)
        cpu0, wall0 = cpu_seconds(server.pid), time.monotonic()
        before = server.stats()
        barrier.wait(timeout=60)  # start sending
        time.sleep(args.seconds + 0.05)
        cpu1, wall1 = cpu_seconds(server.pid), time.monotonic()
        transport = server.stats()["transport"]
        reports = [results.get(timeout=120) for _ in workers]
        after = server.stats()
        barrier.wait(timeout=60)
        for w in workers:
            w.join(60)
    finally:
        server.close()

    sent = sum(r["sent"] for r in reports)
    received = sum(r["received"] for r in reports)
    delays = array("d")
    for r in reports:
        delays.frombytes(r["delays"])
    expected = sent * (args.clients - 1)
    figures = {
        "clients": args.clients,
        "rate_per_client": args.rate,
        "seconds": args.seconds,
        "datagrams_sent": sent,
        "datagrams_expected": expected,
        "datagrams_delivered": received,
        "delivered_share": received / expected if expected else 0.0,
        "server_in_per_s": (after["datagrams_in"] - before["datagrams_in"]) / args.seconds,
        "server_out_per_s": (after["datagrams_out"] - before["datagrams_out"]) / args.seconds,
        "server_dropped": after["datagrams_dropped"] - before["datagrams_dropped"],
        "server_cpu_share_of_one_core": (cpu1 - cpu0) / (wall1 - wall0),
        "server_forwarding_ms": after.get("forwarding_ms", {}),
        "end_to_end_ms": percentiles(delays),
        "server_transport_at_end": transport,
        "cores": os.cpu_count(),
        "load_average_before": load_before,
    }
    if args.json:
        print(json.dumps(figures, indent=2))
        return
    fw, e2e = figures["server_forwarding_ms"], figures["end_to_end_ms"]
    print(f"one room, {args.clients} clients x {args.rate:g} datagrams/s for {args.seconds:g} s "
          f"({os.cpu_count()} cores, clients in {args.procs} processes, "
          f"load average {load_before:.1f} before the run)")
    print(f"  server CPU             {100 * figures['server_cpu_share_of_one_core']:.1f} % of one core")
    print(f"  server in / out        {figures['server_in_per_s']:.0f} / {figures['server_out_per_s']:.0f} datagrams/s"
          f" ({figures['server_dropped']} dropped)")
    print(f"  delivered              {received} of {expected} ({100 * figures['delivered_share']:.1f} %)")
    if fw:
        print(f"  server forwarding      p50 {fw['p50']:.2f} ms  p90 {fw['p90']:.2f} ms  "
              f"p99 {fw['p99']:.2f} ms  ({fw['samples']} samples)")
    t = figures["server_transport_at_end"]
    if t.get("connections"):
        print(f"  server transport       srtt mean {t['srtt_ms_mean']:.1f} ms, max {t['srtt_ms_max']:.1f} ms;"
              f" cwnd mean {t['cwnd_bytes_mean'] / 1000:.1f} kB")
    if e2e:
        print(f"  end to end (clients)   p50 {e2e['p50']:.2f} ms  p90 {e2e['p90']:.2f} ms  "
              f"p99 {e2e['p99']:.2f} ms")


if __name__ == "__main__":
    main()

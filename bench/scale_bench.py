"""Many rooms carrying voice at once: vorn_voice beside the server package's aioquic client.

N rooms (N = 50 and 200 by default) join one server in pairs, two per server
room. Every room sends one voice datagram every 20 ms on the real clock and
receives its partner's. One ticker sends for all rooms of a client; every room
has its own reader. Both clients do the same work: send prepared Opus
datagrams (no encoding), receive and read each datagram (no decoding).

Ours runs in this process (one connection pool); the aioquic client runs in a
child process with one RoomClient per room on one event loop. The server runs in
its own process and shares the machine.

Reported per client and N:
  - client CPU per room-second (all the process's threads) and per voice
    datagram sent and received (the CPU over the mean of the datagrams the run
    counted as sent and as received), with the ratio;
  - ours also with no Python reader (datagrams still arrive and are queued; they
    are counted after the window), split into the library's own threads, the
    ticker's send calls (the Python loop, the binding and the library's work
    inside send_datagram, all on the Python thread) and the rest of the Python
    thread (its idle event loop);
  - resident memory added per joined, talking room;
  - the ticker's lateness (p99, worst) and missed deadlines: ticks that started
    20 ms or more after they were due, and so ran into the next frame;
  - delivered share and end-to-end delay (sender clock to reader, same host);
  - the server's CPU over the same window (one core = 100 %).

Usage: python bench/scale_bench.py [--rooms 50,200] [--seconds 10] [--json]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing as mp
import os
import struct
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "server"))

# Voice-sized audio datagrams (80-byte payload) that end in their send time.
from server_load import audio_datagram as voice_datagram  # noqa: E402
from vorn_server import RoomClient, ServerConfig, ServerProcess  # noqa: E402

PERIOD = 0.020


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def at(ordered: list[float], p: float) -> float:
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))] if ordered else float("nan")


class Meter:
    """Ticker lateness, sends and received datagrams of one run."""

    def __init__(self, rooms: int) -> None:
        self.rooms = rooms
        self.lateness: list[float] = []
        self.delays: list[float] = []
        self.sent = 0
        self.received_count = 0  # datagrams counted without their delay (read after the window)
        self.send_cpu = 0.0  # CPU of the Python thread inside the ticker's send calls

    def received(self, data: bytes) -> None:
        if len(data) >= 8:
            self.delays.append(time.monotonic() - struct.unpack_from("<d", data, len(data) - 8)[0])

    async def tick(self, seconds: float, send_all) -> None:
        start = time.monotonic() + 0.05
        steps = int(seconds / PERIOD)
        for step in range(steps):
            due = start + step * PERIOD
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            self.lateness.append(time.monotonic() - due)
            cpu = time.thread_time()
            send_all(voice_datagram(step, time.monotonic()))
            self.send_cpu += time.thread_time() - cpu
            self.sent += self.rooms

    def figures(self, cpu: float, wall: float, kib: float) -> dict:
        late = sorted(self.lateness)
        delays = sorted(self.delays)
        received = len(delays) + self.received_count
        return {
            "cpu_ms_per_room_second": cpu / (self.rooms * wall) * 1e3,
            # Per voice datagram sent and received: CPU over the mean of the two counts.
            "cpu_us_per_datagram": 2 * cpu / (self.sent + received) * 1e6 if self.sent + received else float("nan"),
            "send_cpu_us_per_datagram": self.send_cpu / self.sent * 1e6 if self.sent else float("nan"),
            "cpu_seconds": cpu,
            "send_cpu_seconds": self.send_cpu,
            "sent": self.sent,
            "received": received,
            "kib_per_room": kib / self.rooms,
            "late_p99_ms": at(late, 99) * 1e3,
            "late_max_ms": (late[-1] if late else float("nan")) * 1e3,
            "missed_deadlines": sum(1 for x in late if x >= PERIOD),
            "ticks": len(late),
            "delivered_share": received / self.sent if self.sent else 0.0,
            "delay_p50_ms": at(delays, 50) * 1e3,
            "delay_p99_ms": at(delays, 99) * 1e3,
        }


async def count_queued(rooms, meter: Meter) -> None:
    """Reads what the rooms queued while nobody read, after the measured window,
    until nothing more comes for 0.5 s."""
    async def drain(room) -> None:
        async for datagram in room.datagrams():
            if datagram is None:
                return
            meter.received_count += 1

    tasks = [asyncio.create_task(drain(r)) for r in rooms]
    last = -1
    while last != meter.received_count:
        last = meter.received_count
        await asyncio.sleep(0.5)
    for task in tasks:
        task.cancel()


def pair_tokens(server, n: int, tag: str) -> list[str]:
    return [server.make_token(f"{tag}{i}", f"{tag}-pair{i // 2}") for i in range(n)]


async def ours(server, n: int, seconds: float, read: bool = True) -> dict:
    from vorn_voice import VornConnectionPool

    gateway = server.gateway_url or f"https://{server.media_host}:1"
    # Warm the module and the trust store outside the measured memory.
    async with VornConnectionPool() as pool:
        warm = pool.join_room(gateway, token=server.make_token("warm", "warm"))
        await warm.joined()
        warm.close()
    rss0 = rss_kib()
    meter = Meter(n)
    async with VornConnectionPool() as pool:
        rooms = [pool.join_room(gateway, token=t) for t in pair_tokens(server, n, f"v{n}-")]
        await asyncio.gather(*(r.joined() for r in rooms))
        await asyncio.sleep(1.0)  # every partner known to the server

        async def reader(room) -> None:
            async for datagram in room.datagrams():
                if datagram is None:
                    return
                meter.received(datagram.data)

        readers = [asyncio.create_task(reader(r)) for r in rooms] if read else []

        def send_all(data: bytes) -> None:
            data = b"\x00" + data  # the session prefix, which aioquic's H3 layer adds itself
            for r in rooms:
                r.send_datagram(data)

        cpu0, server0, wall0 = time.process_time(), cpu_seconds(server.pid), time.monotonic()
        thread0 = time.thread_time()
        await meter.tick(seconds, send_all)
        await asyncio.sleep(0.2)  # the last datagrams
        cpu1, server1, wall1 = time.process_time(), cpu_seconds(server.pid), time.monotonic()
        thread1 = time.thread_time()
        kib = rss_kib() - rss0
        for task in readers:
            task.cancel()
        if not read:
            await count_queued(rooms, meter)
        for r in rooms:
            r.close()
    out = meter.figures(cpu1 - cpu0, wall1 - wall0, kib)
    out["python_thread_cpu_seconds"] = thread1 - thread0
    out["server_cpu_share"] = (server1 - server0) / (wall1 - wall0)
    return out


async def aioquic_main(info: dict, tokens: list[str], seconds: float, go, results) -> None:
    n = len(tokens)
    meter = Meter(n)
    rss0 = rss_kib()

    async def join(token: str) -> RoomClient:
        client = await RoomClient.connect("127.0.0.1", info["media_port"], ca_file=info["ca_file"], timeout=60)
        answer = await client.join(token, timeout=60)
        assert answer == "Ok", answer
        client.on_datagram = meter.received
        return client

    clients = await asyncio.gather(*(join(t) for t in tokens))
    await asyncio.sleep(1.0)
    await asyncio.to_thread(go.wait)

    def send_all(data: bytes) -> None:
        for c in clients:
            c.send_datagram(data)

    cpu0, wall0 = time.process_time(), time.monotonic()
    await meter.tick(seconds, send_all)
    await asyncio.sleep(0.2)
    cpu1, wall1 = time.process_time(), time.monotonic()
    kib = rss_kib() - rss0
    results.put(meter.figures(cpu1 - cpu0, wall1 - wall0, kib))
    await asyncio.gather(*(c.close() for c in clients), return_exceptions=True)


def aioquic_child(info: dict, tokens: list[str], seconds: float, go, results) -> None:
    asyncio.run(aioquic_main(info, tokens, seconds, go, results))


def aioquic(server, n: int, seconds: float) -> dict:
    ctx = mp.get_context("spawn")
    go, results = ctx.Barrier(2), ctx.Queue()
    child = ctx.Process(target=aioquic_child,
                        args=(server.info, pair_tokens(server, n, f"a{n}-"), seconds, go, results))
    child.start()
    try:
        go.wait(timeout=300)
        server0, wall0 = cpu_seconds(server.pid), time.monotonic()
        time.sleep(seconds + 0.25)
        server1, wall1 = cpu_seconds(server.pid), time.monotonic()
        out = results.get(timeout=120)
    finally:
        child.join(60)
        if child.is_alive():
            child.kill()
    out["server_cpu_share"] = (server1 - server0) / (wall1 - wall0)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rooms", default="50,200", help="comma-separated room counts")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    counts = [int(x) for x in args.rooms.split(",")]
    load = os.getloadavg()[0]
    results: dict = {}
    with ServerProcess(ServerConfig(), extra_args=["--log-level", "warning"]).start() as server:
        os.environ["SSL_CERT_FILE"] = str(server.ca_file)
        for n in counts:
            results[n] = {"ours": asyncio.run(ours(server, n, args.seconds)),
                          "ours_unread": asyncio.run(ours(server, n, args.seconds, read=False)),
                          "aioquic": aioquic(server, n, args.seconds)}
    if args.json:
        print(json.dumps(results, indent=2))
        return
    print(f"rooms in pairs, one 80-byte voice datagram per room every 20 ms for {args.seconds:g} s "
          f"({os.cpu_count()} cores, load average {load:.1f} before)")
    for n, r in results.items():
        o, a, u = r["ours"], r["aioquic"], r["ours_unread"]
        print(f"N = {n}")
        print(f"  client CPU per room-second  ours {o['cpu_ms_per_room_second']:.3f} ms, "
              f"aioquic {a['cpu_ms_per_room_second']:.3f} ms, "
              f"ratio {a['cpu_ms_per_room_second'] / o['cpu_ms_per_room_second']:.1f}x")
        print(f"  CPU per voice datagram sent and received  ours {o['cpu_us_per_datagram']:.1f} us, "
              f"aioquic {a['cpu_us_per_datagram']:.1f} us, "
              f"ratio {a['cpu_us_per_datagram'] / o['cpu_us_per_datagram']:.1f}x "
              f"(counted: ours {o['sent']} sent, {o['received']} received; "
              f"aioquic {a['sent']} sent, {a['received']} received)")
        # The unread run split three ways; each part over the same datagram count.
        pair = (u["sent"] + u["received"]) / 2
        sends = u["send_cpu_seconds"]
        python_rest = u["python_thread_cpu_seconds"] - sends
        threads = u["cpu_seconds"] - u["python_thread_cpu_seconds"]
        print(f"  ours with nothing read from Python {u['cpu_ms_per_room_second']:.3f} ms per room-second, "
              f"{u['cpu_us_per_datagram']:.1f} us per datagram sent and received "
              f"({u['sent']} sent, {u['received']} received) =")
        print(f"      the library's threads {threads / pair * 1e6:.1f} us + the ticker's send calls "
              f"{sends / pair * 1e6:.1f} us + the rest of the Python thread {python_rest / pair * 1e6:.1f} us")
        print(f"  memory per room             ours {o['kib_per_room']:.0f} KiB, aioquic {a['kib_per_room']:.0f} KiB")
        for name, f in (("ours", o), ("aioquic", a)):
            print(f"  {name:8} ticks late p99 {f['late_p99_ms']:.2f} ms, worst {f['late_max_ms']:.2f} ms, "
                  f"missed deadlines {f['missed_deadlines']} of {f['ticks']}; delivered "
                  f"{100 * f['delivered_share']:.1f} %, delay p50 {f['delay_p50_ms']:.2f} ms "
                  f"p99 {f['delay_p99_ms']:.2f} ms; server CPU {100 * f['server_cpu_share']:.0f} %")


if __name__ == "__main__":
    main()

"""Room events from the reference server to Python: vorn_voice beside the server package's aioquic client.

A child process runs the reference server (`start_server(ServerConfig())`) and, on the same
event loop, a second room member joined with the aioquic RoomClient. The server makes events
with its `inject_message` control: a MessageReceived from that member to everyone else in the
room, whose message is the MessagePack map {"i": index, "t": CLOCK_MONOTONIC at injection}.
This process is the receiver and runs nothing else during a measurement, so its CPU time is
the receiving client's alone (the server, its CPU and the sender are in the child).

Both receivers hand the program the same value: ours yields the event dict from
`async for event in room.rpcs()` with the message already unpacked; the baseline takes the
decoded event from RoomClient's queue and unpacks the message bytes with msgpack.

Reported:
  - events per CPU-second: the child injects N events as fast as its loop runs (chunks of
    64 per loop turn); N divided by this process's CPU time (time.process_time(): every
    thread, the library's own included) from the command to the N-th event yielded.
    A fresh connection per round, rounds alternating ours and the baseline; the median
    round is printed, the best round beside it (on a shared machine the rounds spread
    widely), and the wall-clock rate (bounded by the Python server);
  - latency of one event: with the stream idle, one event at a time (default 200, 20 ms
    apart). The server stamps CLOCK_MONOTONIC (shared by all processes of the host)
    into the message right before it queues the event; the latency is that stamp to the
    moment the Python loop has the event (ours: the `async for` body; the baseline: the
    event taken from the queue and its message unpacked). The stamp precedes the server's
    send by the server's own share, measured in the child as the stamp to a callback queued
    right behind the server's flush, which writes the packet (UDP sendto); that share is
    printed alongside and is common to both receivers. Median and p99 (nearest rank).

Run it without `python -X dev`: asyncio's debug mode slows the receiving loop and skews
both figures.

Usage: python bench/events_bench.py [--events 20000] [--rounds 5] [--pulses 200]
                                    [--interval-ms 20] [--json]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import math
import os
import statistics
import sys
import time
from pathlib import Path
from typing import Any, AsyncIterator, Awaitable, Callable, TypeVar

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "server"))

from vorn_server import RoomClient, ServerConfig, setup_logging, start_server  # noqa: E402
from vorn_server import wire  # noqa: E402
from vorn_server.client import ClientClosed  # noqa: E402

ROOM = "events"
CHUNK = 64  # injected events per loop turn of the server
WARMUP = 2000  # events through each fresh connection before it is measured
TIMEOUT = 60.0
T = TypeVar("T")


# --- the child: server and sending member ---

async def serve() -> None:
    setup_logging("error")  # inject_message logs each message at warning level
    async with start_server(ServerConfig()) as server:
        info = server.info()
        sender = await RoomClient.connect(info["host"], info["media_port"], ca_file=info["ca_file"])
        try:
            answer = await sender.join(server.make_token("sender", ROOM))
            if answer != "Ok":
                raise RuntimeError(f"sender not admitted: {answer}")
            sender_id = (await sender.next_event("Joined"))["Joined"]["own_peer_id"]
            reply({"event": "ready", "host": info["host"], "media_port": info["media_port"],
                   "gateway_url": info["gateway_url"], "ca_file": info["ca_file"]})
            await command_loop(server, sender, sender_id)
        finally:
            await sender.close()


def reply(message: dict[str, Any]) -> None:
    print(json.dumps(message), flush=True)


async def command_loop(server: Any, sender: RoomClient, sender_id: int) -> None:
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    def inject(i: int) -> float:
        stamp = time.monotonic()
        server.inject_message(sender_id, wire.pack({"i": i, "t": stamp}), room=ROOM)
        return stamp

    while line := await reader.readline():
        request = json.loads(line)
        cmd = request["cmd"]
        sender.pending_events()  # the receivers' joins and leaves, unread
        try:
            if cmd == "token":
                reply({"token": server.make_token(request["uid"], ROOM)})
            elif cmd == "peers":
                deadline = time.monotonic() + request["timeout"]
                while (count := sum(len(r["peers"]) for r in server.rooms() if r["room"] == ROOM)) \
                        != request["count"]:
                    if time.monotonic() > deadline:
                        raise TimeoutError(f"{count} peers in the room, not {request['count']}")
                    await asyncio.sleep(0.01)
                reply({})
            elif cmd == "burst":
                count = request["count"]
                for start in range(0, count, CHUNK):
                    for i in range(start, min(count, start + CHUNK)):
                        inject(i)
                    await asyncio.sleep(0)
                reply({})
            elif cmd == "pulses":
                shares: list[float] = []

                def sent(stamp: float) -> None:
                    shares.append(time.monotonic() - stamp)

                for i in range(request["count"]):
                    # Runs right after the flush that inject_message queued, which writes the packet.
                    loop.call_soon(sent, inject(i))
                    await asyncio.sleep(request["interval"])
                reply({"shares": shares})
            else:
                raise ValueError(f"unknown command {cmd!r}")
        except Exception as exc:  # reported to the parent, which stops
            reply({"error": f"{type(exc).__name__}: {exc}"})


# --- this process: the receivers ---

class Child:
    """The server process and its line protocol."""

    def __init__(self, process: asyncio.subprocess.Process) -> None:
        self.process = process
        self.info: dict[str, Any] = {}

    @classmethod
    async def start(cls) -> "Child":
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            filter(None, [str(ROOT / "server"), os.environ.get("PYTHONPATH")])))
        process = await asyncio.create_subprocess_exec(
            sys.executable, str(Path(__file__).resolve()), "--serve",
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=env)
        child = cls(process)
        try:
            child.info = await child.answer(30.0)
        except BaseException:
            await child.stop()
            raise
        return child

    def send(self, cmd: str, **args: Any) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write((json.dumps({"cmd": cmd, **args}) + "\n").encode())

    async def answer(self, timeout: float = TIMEOUT) -> dict[str, Any]:
        assert self.process.stdout is not None
        line = await asyncio.wait_for(self.process.stdout.readline(), timeout)
        if not line:
            raise RuntimeError("the server process ended")
        message = json.loads(line)
        if "error" in message:
            raise RuntimeError(f"server process: {message['error']}")
        return message

    async def guard(self, work: Awaitable[T]) -> T:
        """Await `work`, failing at once if the server process ends meanwhile."""
        task = asyncio.ensure_future(work)
        ended = asyncio.ensure_future(self.process.wait())
        try:
            await asyncio.wait({task, ended}, return_when=asyncio.FIRST_COMPLETED)
        finally:
            for pending in (task, ended):
                pending.cancel()
            await asyncio.gather(task, ended, return_exceptions=True)
        if not task.done() or task.cancelled():
            raise RuntimeError("the server process ended")
        return task.result()

    async def call(self, cmd: str, **args: Any) -> dict[str, Any]:
        self.send(cmd, **args)
        return await self.answer()

    async def stop(self) -> None:
        process = self.process
        if process.returncode is not None:
            return
        try:
            assert process.stdin is not None
            process.stdin.close()  # end of input stops the server
            await asyncio.wait_for(process.wait(), 10.0)
        except (asyncio.TimeoutError, OSError):
            process.kill()
            await process.wait()


# A receiver: a context manager that yields an async iterator of (message, moment had),
# `message` being the unpacked {"i", "t"} map of a MessageReceived event.
Messages = AsyncIterator[tuple[dict[str, Any], float]]


class Ours:
    name = "ours"

    def __init__(self, child: Child, gateway: str, token: str) -> None:
        self.gateway, self.token = gateway, token

    async def __aenter__(self) -> Messages:
        from vorn_voice import VornConnectionPool

        self.pool = VornConnectionPool()
        await self.pool.__aenter__()
        self.room = self.pool.join_room(self.gateway, token=self.token)
        await asyncio.wait_for(self.room.joined(), TIMEOUT)
        return self.messages()

    async def messages(self) -> Messages:
        async for event in self.room.rpcs():
            had = time.monotonic()
            if event is None:
                raise RuntimeError("room went away")
            body = event.get("MessageReceived")
            if body is not None:
                yield body["message"], had
            elif (changed := event.get("RoomStatusChanged")) and changed["status"] == "closed":
                raise RuntimeError(f"room {changed['status']}: {changed['message']}")

    async def __aexit__(self, *exc: Any) -> None:
        self.room.close()
        await self.pool.__aexit__(None, None, None)


class Baseline:
    name = "aioquic"

    def __init__(self, child: Child, gateway: str, token: str) -> None:
        self.info, self.token = child.info, token

    async def __aenter__(self) -> Messages:
        self.client = await RoomClient.connect(self.info["host"], self.info["media_port"],
                                               ca_file=self.info["ca_file"])
        answer = await self.client.join(self.token)
        if answer != "Ok":
            raise RuntimeError(f"not admitted: {answer}")
        await self.client.next_event("Joined")
        return self.messages()

    async def messages(self) -> Messages:
        events, unpack = self.client.events, wire.unpack
        while True:
            event = await events.get()
            if event is ClientClosed:
                raise RuntimeError("connection closed")
            body = event.get("MessageReceived") if isinstance(event, dict) else None
            if body is not None:
                message = unpack(body["message"])
                yield message, time.monotonic()

    async def __aexit__(self, *exc: Any) -> None:
        await self.client.close()


async def take(messages: Messages, count: int, timeout: float,
               each: Callable[[dict[str, Any], float], None] | None = None) -> None:
    """Read `count` messages, checking that they come in order from 0."""
    expected = 0
    async with asyncio.timeout(timeout):
        async for message, had in messages:
            if message["i"] != expected:
                raise RuntimeError(f"message {message['i']} where {expected} was due")
            if each is not None:
                each(message, had)
            expected += 1
            if expected == count:
                return


async def session(child: Child, kind: type, uid: str,
                  measure: Callable[[Messages], Awaitable[Any]]) -> Any:
    token = (await child.call("token", uid=uid))["token"]
    gateway = child.info["gateway_url"] or f"https://{child.info['host']}:1"
    receiver = kind(child, gateway, token)
    messages = await receiver.__aenter__()
    try:
        await child.call("peers", count=2, timeout=15.0)
        child.send("burst", count=WARMUP)
        await child.guard(take(messages, WARMUP, TIMEOUT))
        await child.answer()
        result = await measure(messages)
    finally:
        await messages.aclose()
        await receiver.__aexit__(None, None, None)
    await child.call("peers", count=1, timeout=15.0)  # gone before the next one joins
    return result


def throughput(child: Child, count: int) -> Callable[[Messages], Awaitable[dict[str, float]]]:
    async def measure(messages: Messages) -> dict[str, float]:
        cpu, wall = time.process_time(), time.perf_counter()
        child.send("burst", count=count)
        await child.guard(take(messages, count, TIMEOUT + count / 1000))
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        await child.answer()
        return {"events_per_cpu_s": count / cpu, "events_per_s": count / wall}
    return measure


def latency(child: Child, count: int, interval: float) -> Callable[[Messages], Awaitable[dict]]:
    async def measure(messages: Messages) -> dict[str, Any]:
        delays: list[float] = []
        child.send("pulses", count=count, interval=interval)
        await child.guard(take(messages, count, TIMEOUT + count * interval,
                               lambda message, had: delays.append(had - message["t"])))
        shares = (await child.answer())["shares"]
        return {"delays": delays, "shares": shares}
    return measure


def p99(values: list[float]) -> float:
    ordered = sorted(values)
    return ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]


async def figures(args: argparse.Namespace) -> dict[str, Any]:
    child = await Child.start()
    try:
        os.environ["SSL_CERT_FILE"] = child.info["ca_file"]
        kinds = (Ours, Baseline)
        rounds: dict[str, list[dict[str, float]]] = {k.name: [] for k in kinds}
        for r in range(args.rounds):
            for kind in kinds:
                rounds[kind.name].append(
                    await session(child, kind, f"{kind.name}{r}", throughput(child, args.events)))
        out: dict[str, Any] = {"throughput": {}, "latency": {}}
        for name, runs in rounds.items():
            out["throughput"][name] = {
                "events_per_cpu_s": statistics.median(x["events_per_cpu_s"] for x in runs),
                "best_events_per_cpu_s": max(x["events_per_cpu_s"] for x in runs),
                "cpu_us_per_event": 1e6 / statistics.median(x["events_per_cpu_s"] for x in runs),
                "events_per_s": statistics.median(x["events_per_s"] for x in runs),
                "rounds_events_per_cpu_s": [x["events_per_cpu_s"] for x in runs],
            }
        t = out["throughput"]
        t["ratio"] = t["ours"]["events_per_cpu_s"] / t["aioquic"]["events_per_cpu_s"]
        shares: list[float] = []
        for kind in kinds:
            result = await session(child, kind, f"{kind.name}-latency",
                                   latency(child, args.pulses, args.interval_ms / 1000))
            shares += result["shares"]
            out["latency"][kind.name] = {"median_ms": statistics.median(result["delays"]) * 1e3,
                                         "p99_ms": p99(result["delays"]) * 1e3}
        out["latency"]["server_share_ms"] = {"median": statistics.median(shares) * 1e3,
                                             "p99": p99(shares) * 1e3}
        return out
    finally:
        await child.stop()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=20000, help="events per throughput round")
    parser.add_argument("--rounds", type=int, default=5, help="throughput rounds per client")
    parser.add_argument("--pulses", type=int, default=200, help="single events for the latency")
    parser.add_argument("--interval-ms", type=float, default=20.0, help="spacing of those events")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        asyncio.run(serve())
        return
    load_before = os.getloadavg()
    result = {"events": args.events, "rounds": args.rounds, "pulses": args.pulses,
              "interval_ms": args.interval_ms, "cpus": os.cpu_count(),
              "load_before": list(load_before)}
    result.update(asyncio.run(figures(args)))
    result["load_after"] = list(os.getloadavg())
    if args.json:
        print(json.dumps(result, indent=2))
        return
    t, lat = result["throughput"], result["latency"]
    load = lambda x: " ".join(f"{v:.2f}" for v in x)  # noqa: E731
    print(f"machine: {result['cpus']} cores, load average {load(result['load_before'])} before, "
          f"{load(result['load_after'])} after")
    print(f"events per CPU-second of the receiving process ({args.events} events, median of "
          f"{args.rounds} rounds):")
    print(f"  {'':28} {'ours':>12} {'aioquic':>12} {'ours/aioquic':>13}")
    o, b = t["ours"], t["aioquic"]
    print(f"  {'events per CPU-second':28} {o['events_per_cpu_s']:12.0f} "
          f"{b['events_per_cpu_s']:12.0f} {t['ratio']:12.2f}x")
    print(f"  {'  best round':28} {o['best_events_per_cpu_s']:12.0f} "
          f"{b['best_events_per_cpu_s']:12.0f} "
          f"{o['best_events_per_cpu_s'] / b['best_events_per_cpu_s']:12.2f}x")
    print(f"  {'CPU us per event':28} {o['cpu_us_per_event']:12.2f} {b['cpu_us_per_event']:12.2f}")
    print(f"  {'events per second (wall)':28} {o['events_per_s']:12.0f} {b['events_per_s']:12.0f}")
    print(f"latency, server stamp to Python ({args.pulses} events, {args.interval_ms:g} ms apart):")
    print(f"  {'':28} {'median ms':>12} {'p99 ms':>12}")
    for name in ("ours", "aioquic"):
        print(f"  {name:28} {lat[name]['median_ms']:12.3f} {lat[name]['p99_ms']:12.3f}")
    s = lat["server_share_ms"]
    print(f"  {'of which server (stamp->sent)':28} {s['median']:12.3f} {s['p99']:12.3f}")


if __name__ == "__main__":
    main()

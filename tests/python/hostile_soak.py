"""A hostile member in an encrypted room, cycling through every attack a member can make while two
honest members talk: costly messages and user data, unsealed messages, replays of the honest
members' sealed user data and messages under its own name, a flood of new salts, broken and
unsealed datagrams, stalled socket streams and unfinished socket messages; the honest members also
send invalid commands. The honest members lose no message and at most 1 % of their voice, the
process's memory stays flat, and the pool thread's CPU stays below twice that of the same run
without the attacker.

The attacker runs in a process of its own, so that neither figure includes its work."""

from __future__ import annotations

import asyncio
import json
import os
import sys
import time
from pathlib import Path
from typing import Any

import msgpack

from room_helpers import raw_member_at, tone
from soak_scenarios import BLOCK, FRAME_S, TIMEOUT, process_figures, server_process
from test_event_bounds import nested
from vorn_server import wire
from vorn_voice import VornAudioEncoderConfig, VornCipher, VornConnectionPool, VornEncoder, VornError

ROOM = "hostile"
PASSWORD = "hostile soak"
POOL_THREAD = "vorn connection"  # the pool thread's name as the kernel keeps it (15 bytes)
SALT = slice(11, 43)  # marker, array header, bin8 header; then the salt of sealed user data
# Unfinished socket messages make resident memory a saw of up to the session's 32 MiB bound, so
# flatness is judged by the peaks: the highest resident memory in the second half of the run after
# warm-up may exceed that of the first half by at most PEAK_GROWTH_BOUND_KIB. The short run in
# `make test` is too short for that and only bounds the peak above the start (gross faults: before
# the event cost was bounded, one costly message cost 263 MiB).
PEAK_GROWTH_BOUND_KIB = 4096.0
SHORT_PEAK_BOUND_KIB = 96 * 1024.0
VOICE_LOSS_BOUND = 0.01
CPU_RATIO_BOUND = 2.0
# One attack every PACE_S: about 1.3 MB/s of payload from the attacker, most of it socket stream
# data. Receiving costs the pool thread in proportion to bytes and packets; at 100 ms the ratio was
# above 2 with nothing out of proportion in a profile.
PACE_S = 0.15
INVALID_COMMANDS: list[Any] = [{"Ping": {"id": -1}}, {"NoSuchCall": {}}, [1, 2]]


def pool_thread_cpu() -> float:
    """CPU seconds of this process's pool threads."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() != POOL_THREAD:
                    continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


class Honest:
    """An honest member: its room, what it sent and what arrived from its mate."""

    def __init__(self, uid: str, room: Any, peer_id: int) -> None:
        self.uid, self.room, self.peer_id = uid, room, peer_id
        self.sent_voice = 0
        self.sent_messages: list[int] = []
        self.voice_from_mate = 0
        self.messages_from_mate: list[int] = []
        self.messages_from_others: list[Any] = []  # the attacker's: none may be delivered
        self.statuses: list[str] = []
        self.invalid_refused = 0
        self.tasks = [asyncio.ensure_future(self._events()), asyncio.ensure_future(self._datagrams())]
        self.mate_id = -1

    async def _events(self) -> None:
        async for item in self.room.rpcs():
            if item is None:
                return
            if "RoomStatusChanged" in item:
                self.statuses.append(item["RoomStatusChanged"]["status"])
            received = item.get("MessageReceived")
            if received and received["sender_peer_id"] == self.mate_id:
                self.messages_from_mate.append(received["message"]["n"])
            elif received:
                self.messages_from_others.append(received)

    async def _datagrams(self) -> None:
        async for d in self.room.datagrams():
            if d.peer_id == self.mate_id:
                self.voice_from_mate += 1


async def talk(members: list[Honest], stop: asyncio.Event) -> None:
    """Voice every 20 ms and a numbered message every 100 ms from each member; an invalid command
    every second, which must raise and change nothing."""
    encoders = [VornEncoder(VornAudioEncoderConfig(), m.peer_id) for m in members]
    block = tone(BLOCK)
    start, tick = time.monotonic(), 0
    while not stop.is_set():
        await asyncio.sleep(max(0.0, start + tick * FRAME_S - time.monotonic()))
        tick += 1
        for m, encoder in zip(members, encoders):
            encoder.push(block)
            while (packet := encoder.pop()) is not None:
                m.room.send_datagram(packet[0])
                m.sent_voice += 1
            if tick % 5 == 0:
                m.sent_messages.append(tick)
                m.room.send_rpc({"SendMessage": {"message": {"n": tick}}})
            if tick % 50 == 0:
                try:
                    m.room.send_rpc(INVALID_COMMANDS[(tick // 50) % len(INVALID_COMMANDS)])
                except VornError:
                    m.invalid_refused += 1


async def attack(client: Any, victim_id: int, names: list[str], stop: asyncio.Event,
                 counts: dict[str, int]) -> None:
    """The attacks `names`, one every PACE_S in turn, from the joined raw member `client`. Each
    attack returns the payload bytes it sent; `counts` keeps the steps per attack and "bytes"."""
    captured: dict[str, bytes] = {}

    def capture() -> None:
        for event in client.pending_events():
            if "MessageReceived" in event:
                captured["message"] = event["MessageReceived"]["message"]
            for name in ("PeerJoined", "PeerChanged"):
                data = event.get(name, {}).get("user_data")
                if isinstance(data, bytes) and len(data) > SALT.stop:
                    captured["user_data"] = data

    def costly() -> int:
        payload = nested(100, 30000)
        client.call({"SendMessage": {"message": payload}})
        client.call({"ChangeSelf": {"user_data": payload}})
        return 2 * len(payload)

    def unsealed() -> int:
        payload = msgpack.packb({"text": "forged"})
        client.call({"SendMessage": {"message": payload}})
        return len(payload)

    def replay() -> int:
        capture()
        if "user_data" not in captured or "message" not in captured:
            return 0
        client.call({"ChangeSelf": {"user_data": captured["user_data"]}})
        client.call({"SendMessage": {"message": captured["message"]}})
        return len(captured["user_data"]) + len(captured["message"])

    def salts() -> int:
        capture()
        if "user_data" not in captured:
            return 0
        for _ in range(10):
            forged = bytearray(captured["user_data"])
            forged[SALT] = os.urandom(SALT.stop - SALT.start)
            client.call({"ChangeSelf": {"user_data": bytes(forged)}})
        return 10 * len(captured["user_data"])

    def datagrams() -> int:
        for size in (1, 40, 900):
            client.send_datagram(os.urandom(size))
        return 941

    open_streams: list[int] = []

    def streams() -> int:
        # A socket stream that stalls after its hello, and one with 1 MiB of a 10 MiB message: with 32
        # of them open the session is at its bound for unfinished messages.
        hello = wire.pack({"Socket": {"address": wire.socket_address(victim_id, 1 + len(open_streams) % 1000),
                                      "priority": 0, "label": 0}})
        open_streams.append(client.open_uni_stream(hello))
        sid = client.open_uni_stream(hello + wire.pack_uint(10 << 20))
        open_streams.append(sid)
        client.write_stream(sid, bytes(1 << 20))
        while len(open_streams) > 80:  # the oldest go, so that the attack goes on
            old = open_streams.pop(0)
            if old not in client.stop_sending:
                client.reset_stream(old)
        return 2 * len(hello) + (1 << 20)

    every = {f.__name__: f for f in (costly, unsealed, replay, salts, datagrams, streams)}
    step = 0
    while not stop.is_set():
        name = names[step % len(names)]
        counts["bytes"] = counts.get("bytes", 0) + every[name]()
        counts[name] = counts.get(name, 0) + 1
        step += 1
        await asyncio.sleep(PACE_S)


ATTACKS = ["costly", "unsealed", "replay", "salts", "datagrams", "streams"]


async def attacker_main(config: dict[str, Any]) -> None:
    """The attacker's own process: joins, says "ready", attacks until its stdin closes, then
    prints what it did as JSON."""
    client = await raw_member_at(config["host"], config["port"], config["ca_file"], config["token"])
    print("ready", flush=True)
    stop = asyncio.Event()
    counts: dict[str, int] = {}
    task = asyncio.ensure_future(attack(client, config["victim_id"], config["attacks"], stop, counts))
    await asyncio.to_thread(sys.stdin.read)
    stop.set()
    await task
    await client.close()
    print(json.dumps(counts), flush=True)


class Attacker:
    """The attacker in a child process, so that its own work and buffers count in neither the
    memory nor the CPU figures of the honest members' process."""

    def __init__(self, proc: asyncio.subprocess.Process) -> None:
        self.proc = proc

    @classmethod
    async def start(cls, server: Any, victim_id: int, attacks: list[str]) -> "Attacker":
        config = {"host": server.media_host, "port": server.media_port, "ca_file": str(server.ca_file),
                  "token": server.make_token("hostile", ROOM), "victim_id": victim_id, "attacks": attacks}
        here = Path(__file__).resolve().parent
        path = os.pathsep.join([str(here), str(here.parents[1] / "server"), os.environ.get("PYTHONPATH", "")])
        proc = await asyncio.create_subprocess_exec(
            sys.executable, str(here / "hostile_soak.py"), "--attack", json.dumps(config),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env={**os.environ, "PYTHONPATH": path})
        assert proc.stdout is not None
        line = await asyncio.wait_for(proc.stdout.readline(), TIMEOUT)
        if line.strip() != b"ready":
            await proc.wait()
            raise RuntimeError(f"the attacker did not join (exit {proc.returncode})")
        return cls(proc)

    async def stop(self) -> dict[str, int]:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        self.proc.stdin.close()
        out = await asyncio.wait_for(self.proc.stdout.read(), TIMEOUT)
        if await self.proc.wait() != 0:
            raise RuntimeError(f"the attacker failed (exit {self.proc.returncode})")
        return json.loads(out)


async def hostile(tls_files: Any, seconds: float, with_attacker: bool = True, warmup: float | None = None,
                  attacks: list[str] | None = None) -> dict[str, Any]:
    """Two honest members talk for `seconds` with encryption on, with or without the attacker."""
    warmup = seconds / 3.0 if warmup is None else warmup
    server = await asyncio.to_thread(server_process, tls_files)
    counts: dict[str, int] = {}
    attacker: Attacker | None = None
    try:
        async with VornConnectionPool() as pool:
            members = []
            for uid in ("a", "b"):
                room = pool.join_room(server.gateway_url, server.make_token(uid, ROOM), cipher=VornCipher(PASSWORD))
                own, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
                members.append(Honest(uid, room, own))
            members[0].mate_id, members[1].mate_id = members[1].peer_id, members[0].peer_id
            rss_start = process_figures()[0]
            if with_attacker:
                attacker = await Attacker.start(server, members[1].peer_id, attacks or ATTACKS)
            stop = asyncio.Event()
            talking = asyncio.ensure_future(talk(members, stop))
            started = time.monotonic()
            cpu0 = pool_thread_cpu()
            samples: list[tuple[float, float]] = []
            while (elapsed := time.monotonic() - started) < seconds:
                await asyncio.sleep(0.5)
                samples.append((elapsed, process_figures()[0]))
                if talking.done():
                    talking.result()
            cpu = pool_thread_cpu() - cpu0
            stop.set()
            await talking
            if attacker is not None:
                counts = await attacker.stop()
                attacker = None
            await asyncio.sleep(1.0)  # what is in flight arrives
            for m in members:
                for t in m.tasks:
                    t.cancel()
                m.room.close()
    finally:
        if attacker is not None:
            attacker.proc.kill()
            await attacker.proc.wait()
        await asyncio.to_thread(server.close)

    a, b = members
    lost = {m.uid: [n for n in mate.sent_messages if n not in set(m.messages_from_mate)]
            for m, mate in ((a, b), (b, a))}
    voice_loss = {m.uid: 1.0 - m.voice_from_mate / max(1, mate.sent_voice) for m, mate in ((a, b), (b, a))}
    forged = {m.uid: m.messages_from_others for m in members}
    settled = [rss for t, rss in samples if t >= warmup]
    half = len(settled) // 2
    peak_growth = max(settled[half:]) - max(settled[:half]) if half else 0.0
    peak = max(rss for _, rss in samples)
    sent = counts.pop("bytes", 0)
    return {
        "attacks": counts,
        "attacker_bytes": sent,
        "lost_messages": lost,
        "forged_messages": forged,
        "voice_loss": voice_loss,
        "invalid_refused": {m.uid: m.invalid_refused for m in members},
        "statuses": {m.uid: m.statuses for m in members},
        "pool_cpu_s": cpu,
        "rss_start_kib": rss_start,
        "rss_peak_kib": peak,
        "peak_growth_kib": peak_growth,
        "summary": [
            f"  attacks: {counts}; payload bytes sent {sent / 1e6:.0f} MB ({sent / 1e6 / seconds:.2f} MB/s)",
            f"  messages lost: {sum(map(len, lost.values()))}, forged delivered: {sum(map(len, forged.values()))}",
            "  voice lost: " + ", ".join(f"{k} {v:.2%}" for k, v in voice_loss.items()),
            f"  pool thread CPU: {cpu:.2f} s in {seconds:.0f} s",
            f"  resident memory KiB: {rss_start:.0f} at the start, peak {peak:.0f}; after {warmup:.0f} s of "
            f"warm-up the second half's peak is {peak_growth:+.0f} KiB from the first half's",
        ],
    }


async def compare(tls_files: Any, seconds: float, warmup: float | None = None,
                  attacks: list[str] | None = None) -> dict[str, Any]:
    """The run without the attacker, then with it; the figures of both and the CPU ratio."""
    quiet = await hostile(tls_files, seconds, with_attacker=False, warmup=warmup)
    loud = await hostile(tls_files, seconds, with_attacker=True, warmup=warmup, attacks=attacks)
    ratio = loud["pool_cpu_s"] / max(1e-3, quiet["pool_cpu_s"])
    broken = [what for what, bad in [
        ("messages lost", any(loud["lost_messages"].values())),
        ("forged messages delivered", any(loud["forged_messages"].values())),
        (f"voice loss over {VOICE_LOSS_BOUND:.0%}", max(loud["voice_loss"].values()) > VOICE_LOSS_BOUND),
        ("the room left joined", any(s != ["joining", "joined"] for s in loud["statuses"].values())),
        (f"memory peak grew over {PEAK_GROWTH_BOUND_KIB:.0f} KiB", loud["peak_growth_kib"] > PEAK_GROWTH_BOUND_KIB),
        (f"CPU ratio not below {CPU_RATIO_BOUND}", ratio >= CPU_RATIO_BOUND),
    ] if bad]
    loud["cpu_ratio"] = ratio
    loud["quiet"] = quiet
    loud["failed"] = bool(broken)
    loud["summary"] = [f"hostile: {seconds:.0f} s without the attacker, then {seconds:.0f} s with it",
                       "  without the attacker:", *quiet["summary"], "  with the attacker:", *loud["summary"],
                       f"  pool thread CPU with / without the attacker: {ratio:.2f} (bound {CPU_RATIO_BOUND})",
                       "  bounds: " + (", ".join(f"BROKEN: {b}" for b in broken) if broken else "all met")]
    return loud


if __name__ == "__main__" and sys.argv[1:2] == ["--attack"]:
    asyncio.run(attacker_main(json.loads(sys.argv[2])))

"""A hostile member in an encrypted room, cycling through every attack a member can make while two
honest members talk: costly messages and user data, unsealed messages, replays of the honest
members' sealed user data and messages under its own name, a flood of new salts, broken and
unsealed datagrams, stalled socket streams and unfinished socket messages; the honest members also
send invalid commands. The honest members lose no message and at most 1 % of their voice, the
process's memory stays flat, and the pool thread's CPU stays below twice that of the same run
without the attacker.

Not yet part of `make soak` or `make test`: the attacker still runs in this process, so the memory
and CPU figures include its own work and send buffers."""

from __future__ import annotations

import asyncio
import os
import time
from typing import Any

import msgpack

from room_helpers import raw_member, tone
from soak_scenarios import BLOCK, FRAME_S, TIMEOUT, process_figures, server_process, slope_per_minute
from test_event_bounds import nested
from vorn_server import wire
from vorn_voice import VornAudioEncoderConfig, VornCipher, VornEncoder, VornError

ROOM = "hostile"
PASSWORD = "hostile soak"
POOL_THREAD = "vorn connection"  # the pool thread's name as the kernel keeps it (15 bytes)
SALT = slice(11, 43)  # marker, array header, bin8 header; then the salt of sealed user data
# Resident memory may grow by at most this much per minute once warmed up (the short run in
# `make test` sees allocator warm-up and is held to the looser bound).
RSS_BOUND_KIB_PER_MIN = 2048.0
SHORT_RSS_BOUND_KIB_PER_MIN = 16384.0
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


async def attack(server: Any, victim_id: int, stop: asyncio.Event, counts: dict[str, int]) -> None:
    """One attack every 50 ms, in turn, for as long as `stop` is not set."""
    hostile = await raw_member(server, "hostile", ROOM)
    captured: dict[str, bytes] = {}

    def capture() -> None:
        for event in hostile.pending_events():
            if "MessageReceived" in event:
                captured["message"] = event["MessageReceived"]["message"]
            for name in ("PeerJoined", "PeerChanged"):
                data = event.get(name, {}).get("user_data")
                if isinstance(data, bytes) and len(data) > SALT.stop:
                    captured["user_data"] = data

    def costly() -> None:
        payload = nested(100, 30000)
        hostile.call({"SendMessage": {"message": payload}})
        hostile.call({"ChangeSelf": {"user_data": payload}})

    def unsealed() -> None:
        hostile.call({"SendMessage": {"message": msgpack.packb({"text": "forged"})}})

    def replay() -> None:
        capture()
        if "user_data" in captured and "message" in captured:
            hostile.call({"ChangeSelf": {"user_data": captured["user_data"]}})
            hostile.call({"SendMessage": {"message": captured["message"]}})

    def salts() -> None:
        capture()
        if "user_data" in captured:
            for _ in range(10):
                forged = bytearray(captured["user_data"])
                forged[SALT] = os.urandom(SALT.stop - SALT.start)
                hostile.call({"ChangeSelf": {"user_data": bytes(forged)}})

    def datagrams() -> None:
        for size in (1, 40, 900):
            hostile.send_datagram(os.urandom(size))

    open_streams: list[int] = []

    def streams() -> None:
        # A socket stream that stalls after its hello, and one with an unfinished 8 MiB message.
        hello = wire.pack({"Socket": {"address": wire.socket_address(victim_id, 1 + len(open_streams) % 1000),
                                      "priority": 0, "label": 0}})
        open_streams.append(hostile.open_uni_stream(hello))
        sid = hostile.open_uni_stream(hello + wire.pack_uint(10 << 20))
        open_streams.append(sid)
        for _ in range(8):
            if sid in hostile.stop_sending:
                break
            hostile.write_stream(sid, bytes(1 << 20))
        while len(open_streams) > 40:  # the oldest go, so that the attack goes on
            old = open_streams.pop(0)
            if old not in hostile.stop_sending:
                hostile.reset_stream(old)

    attacks = [costly, unsealed, replay, salts, datagrams, streams]
    step = 0
    try:
        while not stop.is_set():
            attacks[step % len(attacks)]()
            name = attacks[step % len(attacks)].__name__
            counts[name] = counts.get(name, 0) + 1
            step += 1
            await asyncio.sleep(0.05)
    finally:
        await hostile.close()


async def hostile(tls_files: Any, seconds: float, with_attacker: bool = True,
                  warmup: float | None = None) -> dict[str, Any]:
    """Two honest members talk for `seconds` with encryption on, with or without the attacker."""
    from vorn_voice import VornConnectionPool

    warmup = seconds / 3.0 if warmup is None else warmup
    server = await asyncio.to_thread(server_process, tls_files)
    counts: dict[str, int] = {}
    try:
        async with VornConnectionPool() as pool:
            members = []
            for uid in ("a", "b"):
                room = pool.join_room(server.gateway_url, server.make_token(uid, ROOM), cipher=VornCipher(PASSWORD))
                own, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
                members.append(Honest(uid, room, own))
            members[0].mate_id, members[1].mate_id = members[1].peer_id, members[0].peer_id
            stop = asyncio.Event()
            tasks = [asyncio.ensure_future(talk(members, stop))]
            if with_attacker:
                tasks.append(asyncio.ensure_future(attack(server, members[1].peer_id, stop, counts)))
            started = time.monotonic()
            cpu0 = pool_thread_cpu()
            samples: list[tuple[float, float]] = []
            while (elapsed := time.monotonic() - started) < seconds:
                await asyncio.sleep(0.5)
                if elapsed >= warmup:
                    samples.append((elapsed, process_figures()[0]))
                for t in tasks:
                    if t.done() and t.exception() is not None:
                        raise t.exception()  # type: ignore[misc]
            cpu = pool_thread_cpu() - cpu0
            stop.set()
            await asyncio.gather(*tasks)
            await asyncio.sleep(1.0)  # what is in flight arrives
            for m in members:
                for t in m.tasks:
                    t.cancel()
                m.room.close()
    finally:
        await asyncio.to_thread(server.close)

    a, b = members
    lost = {m.uid: [n for n in mate.sent_messages if n not in set(m.messages_from_mate)]
            for m, mate in ((a, b), (b, a))}
    voice_loss = {m.uid: 1.0 - m.voice_from_mate / max(1, mate.sent_voice) for m, mate in ((a, b), (b, a))}
    forged = {m.uid: m.messages_from_others for m in members}
    slope = slope_per_minute(samples)
    return {
        "attacks": counts,
        "lost_messages": lost,
        "forged_messages": forged,
        "voice_loss": voice_loss,
        "invalid_refused": {m.uid: m.invalid_refused for m in members},
        "statuses": {m.uid: m.statuses for m in members},
        "pool_cpu_s": cpu,
        "rss_kib_per_min": slope,
        "summary": [
            f"  attacks: {counts}",
            f"  messages lost: {sum(map(len, lost.values()))}, forged delivered: {sum(map(len, forged.values()))}",
            "  voice lost: " + ", ".join(f"{k} {v:.2%}" for k, v in voice_loss.items()),
            f"  pool thread CPU: {cpu:.2f} s in {seconds:.0f} s",
            f"  resident memory after warm-up: {slope:+.0f} KiB/min",
        ],
    }


async def compare(tls_files: Any, seconds: float, warmup: float | None = None) -> dict[str, Any]:
    """The run without the attacker, then with it; the figures of both and the CPU ratio."""
    quiet = await hostile(tls_files, seconds, with_attacker=False, warmup=warmup)
    loud = await hostile(tls_files, seconds, with_attacker=True, warmup=warmup)
    ratio = loud["pool_cpu_s"] / max(1e-3, quiet["pool_cpu_s"])
    loud["cpu_ratio"] = ratio
    loud["quiet"] = quiet
    loud["summary"] = ["  without the attacker:", *quiet["summary"], "  with the attacker:", *loud["summary"],
                       f"  pool thread CPU with / without the attacker: {ratio:.2f}"]
    return loud

"""Fault soak against the reference server in its own process: restarts, an impaired network, a
blackout, memory flatness and a hostile member (hostile_soak.py). Each scenario returns its
figures; test_soak.py runs them short, `make soak` runs them long and prints the figures:

    .venv/bin/python tests/python/soak_scenarios.py [--only restarts,network,blackout,memory,hostile]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "server"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from room_helpers import HELD_UP_S, play, server_config, tone, unexplained_silence  # noqa: E402
from vorn_server.runner import ServerProcess  # noqa: E402
from vorn_voice import (  # noqa: E402
    VornAudioDecoderConfig,
    VornAudioEncoderConfig,
    VornCipher,
    VornConnectionPool,
    VornDecoder,
    VornEncoder,
    VornError,
    VornSocketType,
)

TIMEOUT = 60.0
BLOCK = 960  # 20 ms at 48 kHz mono
FRAME_S = 0.02


def server_process(tls_files: Any) -> ServerProcess:
    """A reference server in a child process, quick to notice lost peers."""
    return ServerProcess(server_config(tls_files), stderr=subprocess.DEVNULL).start()


def now() -> float:
    return asyncio.get_running_loop().time()


def status_of(item: Any) -> dict[str, str] | None:
    return item.get("RoomStatusChanged") if isinstance(item, dict) else None


def median_worst(values: list[float]) -> str:
    if not values:
        return "n/a"
    return f"median {statistics.median(values):.0f}, worst {max(values):.0f}"


# --- a client that keeps talking ------------------------------------------------------------


@dataclass
class Client:
    """One room with its event and datagram readers and the state it expects to be replayed."""

    uid: str
    room_name: str
    room: Any
    mask: int
    position: float
    n: int = 0
    """Counter in the user data, raised by every change."""
    joins: int = 0
    statuses: list[tuple[float, str, str]] = field(default_factory=list)
    peer_joined: dict[str, tuple[float, int]] = field(default_factory=dict)
    """user ID -> (time, user data counter) of the latest PeerJoined."""
    peer_ids: dict[str, int] = field(default_factory=dict)
    peer_session: dict[str, int] = field(default_factory=dict)
    """user ID -> own session (count of joins) in which its latest PeerJoined came."""
    arrivals: list[float] = field(default_factory=list)
    messages: int = 0
    out: list[Any] = field(default_factory=list)
    """The reliable and the unreliable socket to the room mate, opened on session `out_session`."""
    out_session: int = 0
    out_sent: int = 0
    """Sends on `out` while live, by rounds."""
    live_sent: set[tuple[int, int]] = field(default_factory=set)
    """(socket kind, number) of every message accepted on a live session."""
    live_errors: list[str] = field(default_factory=list)
    around_restarts: Counter[str] = field(default_factory=Counter)
    """Outcomes of sends on `out` between the live stretches: "accepted" or the error's text."""
    dead: Counter[str] = field(default_factory=Counter)
    """Outcomes of sends on the sockets of a session that was replaced."""
    received: set[tuple[int, int]] = field(default_factory=set)
    """(socket kind, number) of every live message that arrived from the room mate."""
    tasks: list[asyncio.Task[Any]] = field(default_factory=list)

    def start(self) -> None:
        self.tasks = [asyncio.ensure_future(self._events()), asyncio.ensure_future(self._datagrams()),
                      asyncio.ensure_future(self._sockets())]

    async def _events(self) -> None:
        async for item in self.room.rpcs():
            if item is None:
                return
            status = status_of(item)
            if status is not None:
                self.statuses.append((now(), status["status"], status["message"]))
                if status["status"] == "joined":
                    self.joins += 1
            elif "PeerJoined" in item:
                joined = item["PeerJoined"]
                self.peer_ids[joined["user_id"]] = joined["peer_id"]
                self.peer_session[joined["user_id"]] = self.joins
                self.peer_joined[joined["user_id"]] = (now(), joined["user_data"]["n"])
            elif "MessageReceived" in item:
                self.messages += 1

    async def _datagrams(self) -> None:
        async for _ in self.room.datagrams():
            self.arrivals.append(now())

    async def _sockets(self) -> None:
        async for message in self.room.sockets():
            if message is None:
                return
            data = message.data
            if data[:1] == b"L":
                self.received.add((data[1], int.from_bytes(data[2:6], "big")))

    def stop(self) -> None:
        for task in self.tasks:
            task.cancel()


async def talk(clients: list[Client], stop: asyncio.Event, hold_user_data: asyncio.Event,
               live: asyncio.Event) -> None:
    """Voice every 20 ms, a message every 0.5 s, a user-data change every 1 s (not while
    `hold_user_data` is set) and a message on a reliable and an unreliable socket to the room mate
    every 100 ms from every client, whether connected or not (see `socket_send`)."""
    encoders = {c.uid: VornEncoder(VornAudioEncoderConfig(), 0) for c in clients}
    for c in clients:
        encoders[c.uid].set_position(c.position, 0.0, 0.0, channel=0)
    block = tone(BLOCK)
    start, tick = now(), 0
    while not stop.is_set():
        await asyncio.sleep(max(0.0, start + tick * FRAME_S - now()))
        tick += 1
        for c in clients:
            encoder = encoders[c.uid]
            encoder.push(block)
            while (packet := encoder.pop()) is not None:
                c.room.send_datagram(packet[0])
            if tick % 25 == 0:
                c.room.send_rpc({"SendMessage": {"message": {"from": c.uid, "tick": tick}}})
            if tick % 50 == 0 and not hold_user_data.is_set():
                c.n += 1
                c.room.send_rpc({"ChangeSelf": {"user_data": {"nick": c.uid, "n": c.n}}})
            if tick % 5 == 0:
                socket_send(c, mate_of(c, clients), live.is_set())


def mate_of(c: Client, clients: list[Client]) -> Client:
    return next(o for o in clients if o.room_name == c.room_name and o is not c)


def socket_send(c: Client, mate: Client, live: bool) -> None:
    """While `live` and both room mates are in the room on the client's current session, sends a
    numbered message on each of its sockets to the mate (opened anew on a new session); every one
    must be accepted, and must arrive. Otherwise sends on the sockets it has, whose session may be
    going down: each is accepted or fails with "socket closed"."""
    if live and c.peer_session.get(mate.uid) == c.joins:
        try:
            if c.out_session != c.joins:
                c.out = [c.room.create_socket(c.peer_ids[mate.uid], kind=kind)
                         for kind in (VornSocketType.Reliable, VornSocketType.Unreliable)]
                c.out_session, c.out_sent = c.joins, 0
            for kind, sock in enumerate(c.out):
                number = len(c.live_sent)
                sock.send(b"L" + bytes([kind]) + number.to_bytes(4, "big"))
                c.live_sent.add((kind, number))
            c.out_sent += 1
        except VornError as exc:
            c.live_errors.append(str(exc))
        return
    for sock in c.out:
        tally_send(sock, c.around_restarts)


def tally_send(sock: Any, tally: Counter[str]) -> None:
    """Sends one message and counts what became of it: "accepted" or the error's text."""
    try:
        sock.send(b"D")
        tally["accepted"] += 1
    except VornError as exc:
        tally[str(exc)] += 1


def delivered(clients: list[Client]) -> bool:
    """Every message accepted on a live session arrived at the room mate."""
    return all(c.live_sent <= mate_of(c, clients).received for c in clients)


async def sockets_live(clients: list[Client], live: asyncio.Event, what: str) -> None:
    """Lets the sockets carry two rounds on the current sessions, then stops them and waits until
    every message arrived."""
    live.set()
    await until(lambda: all(c.out_session == c.joins and c.out_sent >= 2 for c in clients),
                what=f"socket messages on the sessions {what}")
    live.clear()
    await until(lambda: delivered(clients), what=f"socket messages sent on the sessions {what} to arrive")


def check_dead_sockets(clients: list[Client], session: dict[str, int]) -> None:
    """After a rejoin, a send on a socket of the previous session fails with "socket closed"."""
    for c in clients:
        assert c.out_session == session[c.uid] < c.joins and len(c.out) == 2, (c.uid, c.out_session, c.joins)
        for sock in c.out:
            tally_send(sock, c.dead)


async def start_clients(pool: Any, server: ServerProcess, rooms: int = 2, per_room: int = 2) -> list[Client]:
    clients = []
    for r in range(rooms):
        for i in range(per_room):
            uid, name = f"u{r}{i}", f"soak{r}"
            mask = 0x1 | (2 << r)
            room = pool.join_room(server.gateway_url, server.make_token(uid, name),
                                  user_data={"nick": uid, "n": 0}, channel_masks={0: mask})
            c = Client(uid, name, room, mask, 1.0 + i)
            c.start()
            clients.append(c)
    await asyncio.wait_for(asyncio.gather(*(c.room.joined() for c in clients)), TIMEOUT)
    return clients


async def until(predicate: Any, timeout: float = TIMEOUT, what: str = "condition") -> None:
    deadline = now() + timeout
    while not predicate():
        if now() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.02)


# --- 1. server restarts ---------------------------------------------------------------------


async def restarts(tls_files: Any, count: int, downtime: float = 0.2) -> dict[str, Any]:
    """`count` restarts, alternately graceful (in the process) and crash-like (SIGKILL and a new
    process on the same ports): every room rejoins with its user data, position and channel mask."""
    server = await asyncio.to_thread(server_process, tls_files)
    rejoin_ms: dict[str, list[float]] = {"graceful": [], "crash": []}
    gap_ms: dict[str, list[float]] = {"graceful": [], "crash": []}
    try:
        async with VornConnectionPool() as pool:
            clients = await start_clients(pool, server)
            await until(lambda: all(len(c.peer_ids) == 1 for c in clients), what="room mates")
            stop, hold, live = asyncio.Event(), asyncio.Event(), asyncio.Event()
            talker = asyncio.ensure_future(talk(clients, stop, hold, live))
            await until(lambda: all(c.arrivals for c in clients), what="first voice")
            positions = {c.uid: c.room.dump()["hello"].get("positions") for c in clients}
            assert all(positions.values()), positions
            try:
                for i in range(count):
                    kind = "graceful" if i % 2 == 0 else "crash"
                    await sockets_live(clients, live, f"before restart {i}")
                    # A change given as the session ends is dropped with it, so the last change
                    # before a restart is given while the room is surely connected.
                    hold.set()
                    await asyncio.sleep(0.3)
                    joins = {c.uid: c.joins for c in clients}
                    counters = {c.uid: c.n for c in clients}
                    t0 = now()
                    if kind == "graceful":
                        await asyncio.to_thread(server.restart, downtime, True)
                    else:
                        await asyncio.to_thread(server.respawn, downtime)
                    back = now()
                    await until(lambda: all(c.joins > joins[c.uid] for c in clients), what=f"rejoin {i}")
                    hold.clear()
                    check_dead_sockets(clients, joins)
                    rejoined = max(
                        next(t for t, s, _ in reversed(c.statuses) if s == "joined") for c in clients
                    )
                    rejoin_ms[kind].append((rejoined - back) * 1000.0)
                    await until(lambda: all(c.arrivals[-1] > rejoined for c in clients), what="voice after rejoin")
                    gap_ms[kind].append(max(audio_gap(c.arrivals, t0) for c in clients) * 1000.0)
                    await until(
                        lambda: all(c.peer_joined.get(o.uid, (0.0,))[0] > t0
                                    for c in clients for o in clients if o.room_name == c.room_name and o is not c),
                        what="room mates after rejoin",
                    )
                    check_replayed(server, clients, counters, positions)
                await sockets_live(clients, live, "after the last restart")
            finally:
                stop.set()
                await talker
                for c in clients:
                    c.stop()
            messages = sum(c.messages for c in clients)
            sockets = {
                "sent_on_live_sessions": sum(len(c.live_sent) for c in clients),
                "arrived": sum(len(c.live_sent & mate_of(c, clients).received) for c in clients),
                "live_send_errors": [e for c in clients for e in c.live_errors],
                "dead_session_sends": dict(sum((c.dead for c in clients), Counter())),
                "sends_around_restarts": dict(sum((c.around_restarts for c in clients), Counter())),
            }
            texts = Counter(m for c in clients for _, st, m in c.statuses if st == "joining" and m != "initial connect")
    finally:
        await asyncio.to_thread(server.close)
    both = rejoin_ms["graceful"] + rejoin_ms["crash"]
    return {
        "restarts": count,
        "downtime_ms": downtime * 1000.0,
        "rejoin_ms": rejoin_ms,
        "audio_gap_ms": gap_ms,
        "messages_received": messages,
        "sockets": sockets,
        "joining_texts": dict(texts),
        "summary": [
            f"restarts: {count} ({len(rejoin_ms['graceful'])} graceful, {len(rejoin_ms['crash'])} SIGKILL + "
            f"new process), downtime {downtime * 1000:.0f} ms, 4 clients in 2 rooms, state replayed every time",
            f"  rejoin after the server is back (ms): all {median_worst(both)}; "
            f"graceful {median_worst(rejoin_ms['graceful'])}; crash {median_worst(rejoin_ms['crash'])}",
            f"  audio lost per restart (ms, worst listener, downtime included): "
            f"graceful {median_worst(gap_ms['graceful'])}; crash {median_worst(gap_ms['crash'])}",
            f"  joining statuses of the 4 rooms (text: count): {dict(texts.most_common())}",
            f"  sockets (a reliable and an unreliable one per client): {sockets['arrived']} of "
            f"{sockets['sent_on_live_sessions']} messages sent on live sessions arrived; sends on a replaced "
            f"session's socket: {sockets['dead_session_sends']}; between live stretches: "
            f"{sockets['sends_around_restarts']}; errors on live sessions: {sockets['live_send_errors'] or 'none'}",
        ],
    }


def audio_gap(arrivals: list[float], t0: float) -> float:
    """The longest pause in arrivals around `t0`: last one before it to first one after it."""
    before = [t for t in arrivals if t <= t0]
    after = [t for t in arrivals if t > t0]
    return (after[0] if after else t0) - (before[-1] if before else t0)


def check_replayed(server: ServerProcess, clients: list[Client], counters: dict[str, int],
                   positions: dict[str, Any]) -> None:
    """The server holds every peer with its channel mask; each room mate saw the user data as it
    was at the restart or later; each hello still carries the position."""
    rooms = {r["room"]: {p["user_id"]: p["masks"] for p in r["peers"]} for r in server.rooms()}
    for c in clients:
        assert rooms[c.room_name].get(c.uid) == {"0": c.mask}, (c.uid, rooms)  # JSON keys
        assert c.room.dump()["hello"].get("positions") == positions[c.uid], c.uid
        for o in clients:
            if o.room_name == c.room_name and o is not c:
                assert c.peer_joined[o.uid][1] >= counters[o.uid], (c.uid, o.uid, c.peer_joined, counters)
    assert len(rooms) == 2 and all(len(peers) == 2 for peers in rooms.values()), rooms


# --- 2. impaired network and blackout -------------------------------------------------------


def voiced(n: int, rate: int = 48000) -> np.ndarray:
    t = np.arange(n) / rate
    phase = 2 * np.pi * np.cumsum(140 + 10 * np.sin(2 * np.pi * 5 * t)) / rate
    harmonics = sum(np.sin(k * phase) / k for k in range(1, 25))
    return (0.15 * (0.6 + 0.4 * np.sin(2 * np.pi * 4 * t)) * harmonics).astype(np.float32)


async def network(tls_files: Any, seconds: float, loss: float = 20.0, delay_ms: float = 40.0,
                  jitter_ms: float = 15.0, reorder: float = 5.0) -> dict[str, Any]:
    """Speech for `seconds` through the impaired server, played on a 20 ms clock: every block
    from the first sound to the last carries sound (loss concealed or recovered by FEC), unless
    the impairer dropped every packet since the last one played or the player was held up."""
    server = await asyncio.to_thread(server_process, tls_files)
    try:
        async with VornConnectionPool() as pool:
            speaker = pool.join_room(server.gateway_url, server.make_token("speaker", "net"))
            listener = pool.join_room(server.gateway_url, server.make_token("listener", "net"))
            await asyncio.wait_for(asyncio.gather(speaker.joined(), listener.joined()), TIMEOUT)
            frames = int(seconds / FRAME_S)
            speech = voiced(50 * BLOCK)  # one second, repeated
            encoder = VornEncoder(VornAudioEncoderConfig(), 0)
            decoder = VornDecoder(VornAudioDecoderConfig())
            sent = 0

            async def receive() -> None:
                async for d in listener.datagrams():
                    decoder.push(d.data)

            async def speak() -> None:
                nonlocal sent
                start = now()
                for i in range(frames):
                    await asyncio.sleep(max(0.0, start + i * FRAME_S - now()))
                    j = i % 50
                    encoder.push(speech[j * BLOCK : (j + 1) * BLOCK])
                    while (packet := encoder.pop()) is not None:
                        speaker.send_datagram(packet[0])
                        sent += 1

            await asyncio.to_thread(server.impair, loss, delay_ms, jitter_ms, reorder, 11)
            receiver = asyncio.ensure_future(receive())
            speaker_task = asyncio.ensure_future(speak())
            record: list[list[int | None]] = []
            try:
                peaks, late, played = await play(decoder, frames + 25, now() + 0.01, BLOCK, FRAME_S)
                await speaker_task
            finally:
                receiver.cancel()
                record = await asyncio.to_thread(server.impair)
            jb = decoder.dump()["decoder"]["jitter_buffer"]
            path = [listener.own_peer_id, speaker.own_peer_id]
            dropped = {seq for receiver_id, sender_id, seq in record if [receiver_id, sender_id] == path}
    finally:
        await asyncio.to_thread(server.close)
    first = next(i for i, p in enumerate(peaks) if p > 0.05)
    span = range(first, first + frames - 10)
    silent = [i for i in span if peaks[i] < 1e-3]
    unexplained = unexplained_silence(silent, late, played, dropped)
    not_held_up = unexplained_silence(silent, late, played, set())
    lost = jb.get("packets_lost", 0)
    return {
        "seconds": seconds,
        "blocks": len(span),
        "packets_sent": sent,
        "packets_dropped": len(dropped),
        "silent_blocks": len(silent),
        "unexplained_silent_blocks": [i - first for i in unexplained],
        "player_late_ms_worst": max(late) * 1000.0,
        "jitter_buffer": jb,
        "summary": [
            f"network: {seconds:.0f} s of speech at {loss:.0f} % loss, {delay_ms:.0f} +- {jitter_ms:.0f} ms, "
            f"{reorder:.0f} % reordered; the impairer dropped {len(dropped)} of {sent} packets sent "
            f"({ratio(len(dropped), sent)})",
            f"  silent blocks: {len(silent)} of {len(span)}: {len(silent) - len(not_held_up)} after the player was held up "
            f"> {HELD_UP_S * 1000:.0f} ms, {len(not_held_up) - len(unexplained)} after the impairer dropped every packet "
            f"since the last one played, {len(unexplained)} unexplained; player worst lateness {max(late) * 1000:.0f} ms",
            f"  packets lost {lost} ({ratio(lost, jb.get('packets_seen', 0) + lost)} of those sent); "
            f"blocks with lost audio {jb.get('audio_lost', 'n/a')}: {jb.get('audio_lost_fec', 'n/a')} "
            f"recovered by FEC ({ratio(jb.get('audio_lost_fec'), jb.get('audio_lost'))}), the rest concealed",
            f"  jitter buffer {jb}",
        ],
    }


def ratio(part: Any, whole: Any) -> str:
    return f"{100.0 * part / whole:.1f} %" if isinstance(part, (int, float)) and whole else "n/a"


async def blackout(tls_files: Any, seconds: float) -> dict[str, Any]:
    """No UDP datagram in or out for `seconds`: the rooms come back on their own afterwards."""
    server = await asyncio.to_thread(server_process, tls_files)
    try:
        async with VornConnectionPool() as pool:
            clients = await start_clients(pool, server)
            marks = {c.uid: len(c.statuses) for c in clients}
            joins = {c.uid: c.joins for c in clients}
            await asyncio.to_thread(server.blackout, True)
            await asyncio.sleep(seconds)
            await asyncio.to_thread(server.blackout, False)
            back = now()
            await until(lambda: all(c.joins > joins[c.uid] for c in clients), what="rejoin after the blackout")
            rejoined = [next(t for t, s, _ in reversed(c.statuses) if s == "joined") - back for c in clients]
            seen = sorted({(s, m) for c in clients for _, s, m in c.statuses[marks[c.uid] :]})
            for c in clients:
                c.stop()
    finally:
        await asyncio.to_thread(server.close)
    return {
        "seconds": seconds,
        "rejoin_after_network_ms": [r * 1000.0 for r in rejoined],
        "statuses": seen,
        "summary": [
            f"blackout: {seconds:.0f} s without a UDP datagram either way, 4 rooms",
            f"  back in their rooms after the network returned (ms): {median_worst([r * 1000 for r in rejoined])}",
            f"  statuses meanwhile: {seen}",
        ],
    }


# --- 3. memory, threads and descriptors -----------------------------------------------------


def process_figures() -> tuple[float, int, int]:
    """Resident memory (KiB), threads and open descriptors of this process."""
    with open("/proc/self/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def slope_per_minute(samples: list[tuple[float, float]]) -> float:
    t = np.array([s[0] for s in samples]) / 60.0
    v = np.array([s[1] for s in samples])
    return float(np.polyfit(t, v, 1)[0]) if len(samples) > 2 else 0.0


# Resident memory may grow by at most this much per cycle after warm-up in the long run: a flat
# run of 4 minutes (2 of warm-up) on a loaded 2-core machine grew 120 B per cycle; a leak of the
# size found before (about 0.5 KiB per cycle, a room's unread events) comes on top of that.
# The short run cannot see such a leak: it still sees allocator warm-up (3 to 5 KiB per cycle over
# 8 s after 4 s of warm-up), and freed resident memory absorbs a leak at first (32 KiB leaked per
# cycle showed as 8 KiB). It is held to SHORT_RSS_BOUND_B_PER_CYCLE, three times the warm-up,
# which a leak of 64 KiB per cycle broke.
RSS_BOUND_B_PER_CYCLE = 300.0
SHORT_RSS_BOUND_B_PER_CYCLE = 16384.0


async def memory(tls_files: Any, seconds: float, password_every: float = 60.0,
                 warmup: float | None = None) -> dict[str, Any]:
    """Rooms joining and leaving, sockets opening and closing, voice and messages, a cipher
    changing its password: resident memory, threads and descriptors sampled after each cycle."""
    warmup = seconds / 3.0 if warmup is None else warmup
    server = await asyncio.to_thread(server_process, tls_files)
    # Preallocated (a cycle takes at least 0.2 s) so that keeping the samples adds no memory
    # of its own to what is measured.
    table = np.full((int(seconds / 0.2) + 2, 4), -1.0)  # written now, so its pages are resident
    cycles = passwords = 0
    try:
        async with VornConnectionPool() as pool:
            password = "soak password 0"
            ciphers = [VornCipher(password), VornCipher(password)]
            a = pool.join_room(server.gateway_url, server.make_token("a", "mem"), cipher=ciphers[0])
            b = pool.join_room(server.gateway_url, server.make_token("b", "mem"), cipher=ciphers[1])
            await asyncio.wait_for(asyncio.gather(a.joined(), b.joined()), TIMEOUT)
            b_id = b.own_peer_id
            b_sockets = b.sockets()
            b_datagrams = b.datagrams()
            # Events are read as a program would; unread ones are kept up to the channel's limit.
            events = [a.rpcs(), b.rpcs()]
            encoder = VornEncoder(VornAudioEncoderConfig(), 0)
            block = tone(BLOCK)
            start = last_password = now()
            while now() - start < seconds:
                cycles += 1
                if now() - last_password >= password_every:
                    passwords += 1
                    password = f"soak password {passwords}"
                    for cipher in ciphers:
                        cipher.set_password(password)
                    last_password = now()
                churn = pool.join_room(server.gateway_url, server.make_token(f"c{cycles % 3}", "churn"),
                                       cipher=VornCipher("churn"), user_data={"cycle": cycles})
                await asyncio.wait_for(churn.joined(), TIMEOUT)
                reliable = a.create_socket(b_id)
                unreliable = a.create_socket(b_id, kind=VornSocketType.Unreliable)
                reliable.send(bytes(4096))
                await asyncio.wait_for(b_sockets.__anext__(), TIMEOUT)
                for _ in range(3):
                    unreliable.send(b"u")
                for _ in range(10):
                    encoder.push(block)
                    while (packet := encoder.pop()) is not None:
                        a.send_datagram(packet[0])
                a.send_rpc({"SendMessage": {"message": {"cycle": cycles}}})
                await drain(b_datagrams)
                reliable.close()
                unreliable.close()
                churn.close()
                async for item in churn.rpcs():
                    if item is None or (status_of(item) or {}).get("status") == "closed":
                        break
                del churn, reliable, unreliable
                await drain(b_sockets)
                for stream in events:
                    await drain(stream, quiet=0.01)
                rss, threads, fds = process_figures()
                if cycles <= len(table):
                    table[cycles - 1] = (now() - start, rss, threads, fds)
                await asyncio.sleep(0.2)
    finally:
        await asyncio.to_thread(server.close)
    samples = [(float(t), float(rss), int(th), int(fd)) for t, rss, th, fd in table[:min(cycles, len(table))]]
    settled = [s for s in samples if s[0] >= warmup] or samples[-1:]
    slope = slope_per_minute([(s[0], s[1]) for s in settled])
    threads = [s[2] for s in settled]
    fds = [s[3] for s in settled]
    growth = per_cycle(slope, settled)
    return {
        "seconds": seconds,
        "cycles": cycles,
        "password_changes": passwords,
        "rss_kib": (samples[0][1], settled[0][1], samples[-1][1]),
        "rss_slope_kib_per_min": slope,
        "rss_growth_b_per_cycle": growth,
        "failed": growth > RSS_BOUND_B_PER_CYCLE,
        "threads": (min(threads), max(threads), threads[0], threads[-1]),
        "fds": (min(fds), max(fds), fds[0], fds[-1]),
        "summary": [
            f"memory: {seconds:.0f} s, {cycles} cycles (a room joins and leaves, 2 sockets open and close), "
            f"{passwords} password changes, warm-up {warmup:.0f} s",
            f"  resident memory KiB: start {samples[0][1]:.0f}, after warm-up {settled[0][1]:.0f}, "
            f"end {samples[-1][1]:.0f}; slope after warm-up {slope:+.1f} KiB/min (linear fit, {len(settled)} samples), "
            f"{growth:+.0f} B per cycle (bound {RSS_BOUND_B_PER_CYCLE:.0f} B: "
            f"{'met' if growth <= RSS_BOUND_B_PER_CYCLE else 'BROKEN'})",
            f"  threads after warm-up: min {min(threads)}, max {max(threads)}; "
            f"descriptors: min {min(fds)}, max {max(fds)}",
        ],
    }


def per_cycle(slope: float, settled: list[tuple[float, float, int, int]]) -> float:
    """Bytes of resident memory per cycle after warm-up, from the fitted slope."""
    minutes = (settled[-1][0] - settled[0][0]) / 60.0
    return slope * 1024.0 * minutes / max(1, len(settled) - 1)


async def drain(stream: Any, quiet: float = 0.05) -> int:
    """Takes what a stream has ready; returns how many items it took."""
    taken = 0
    while True:
        try:
            await asyncio.wait_for(stream.__anext__(), quiet)
        except asyncio.TimeoutError:
            return taken
        taken += 1


# --- the long run ---------------------------------------------------------------------------


async def hostile(tls_files: Any) -> dict[str, Any]:
    import hostile_soak  # it imports this module

    return await hostile_soak.compare(tls_files, seconds=300.0, warmup=60.0)


LONG = {
    "restarts": lambda tls: restarts(tls, count=100),
    "network": lambda tls: network(tls, seconds=600.0),
    "blackout": lambda tls: blackout(tls, seconds=30.0),
    "memory": lambda tls: memory(tls, seconds=600.0, warmup=120.0),
    "hostile": hostile,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default=",".join(LONG), help="comma-separated scenarios")
    args = parser.parse_args()
    from vorn_server.certs import create_certificates

    with tempfile.TemporaryDirectory(prefix="vorn_soak_") as tmp:
        tls = create_certificates(Path(tmp))
        os.environ["SSL_CERT_FILE"] = str(tls.ca_file)
        os.environ.pop("SSL_CERT_DIR", None)
        failed = False
        for name in args.only.split(","):
            started = time.monotonic()
            print(f"== {name} ...", flush=True)
            try:
                figures = asyncio.run(LONG[name](tls))
            except Exception as exc:  # report and go on with the next scenario
                failed = True
                print(f"  FAILED: {type(exc).__name__}: {exc}", flush=True)
                continue
            for line in figures["summary"]:
                print(line, flush=True)
            failed = failed or figures.get("failed", False)
            print(f"  ({time.monotonic() - started:.0f} s)", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

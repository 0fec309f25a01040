"""Peer sockets between two clients of one room, against the reference server."""

import asyncio
import collections
import functools
import inspect
import logging
import subprocess
import sys
from pathlib import Path

import pytest

import room_helpers
from room_helpers import messages, rejoined, until
from vorn_voice import (
    VornError,
    VornSocket,
    VornSocketInfo,
    VornSocketMessage,
    VornSocketStream,
    VornSocketType,
)

TIMEOUT = 30.0
LIMIT = 10485760


join = functools.partial(room_helpers.join, room="sockets", timeout=TIMEOUT)


def test_socket_type_and_docstrings():
    assert VornSocketType.Reliable == 0 and int(VornSocketType.Unreliable) == 1
    assert repr(VornSocketType.Unreliable) == "VornSocketType.Unreliable"
    assert VornSocketType.Reliable != VornSocketType.Unreliable
    with pytest.raises(TypeError):
        VornSocketType.Reliable < VornSocketType.Unreliable  # noqa: B015
    assert VornSocket.__doc__.startswith("A socket to one remote peer.\n\nSockets are bound to the connection")
    assert VornSocketInfo.__doc__ == "Snapshot of a socket's state"
    assert VornSocketMessage.__doc__.startswith("A message received on a socket.\n\n")
    assert VornSocketStream.__doc__ == "Async iterator over incoming socket messages."
    assert VornSocket.send.__text_signature__ == "($self, data)"
    assert "kind: Reliable (ordered, retransmitted) or Unreliable (default: Reliable)" in (
        inspect.getdoc(pool_room_type().create_socket))


def pool_room_type():
    from vorn_voice import VornRoom

    return VornRoom


async def test_reliable_messages_arrive_whole_and_in_order_and_can_be_answered(room_server, pool):
    a, a_id = await join(room_server, pool, "a")
    b, b_id = await join(room_server, pool, "b")
    a_in, b_in = a.sockets(), b.sockets()
    sock = a.create_socket(b_id, priority=3, label=7)
    assert isinstance(sock, VornSocket) and sock.remote_peer_id == b_id
    assert repr(sock) == f"VornSocket(id={sock.id}, remote_peer_id={b_id}, kind=0, inbound=false)"
    info = sock.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label) == (
        VornSocketType.Reliable, False, b_id, 3, 7)

    payloads = [b"", b"a", bytes(range(256)) * 256, bytes([7]) * LIMIT, b"bc"]
    for p in payloads:
        sock.send(p)
    with pytest.raises(VornError, match=f"^message can be at most {LIMIT} bytes long$"):
        sock.send(bytes(LIMIT + 1))
    with pytest.raises(TypeError):
        sock.send("text")
    got = await messages(b_in, len(payloads), timeout=60)
    assert [m.data for m in got] == payloads
    inbound = got[0].socket
    assert len({m.socket.id for m in got}) == 1
    assert repr(got[1]) == f"VornSocketMessage(socket_id={inbound.id}, peer_id={a_id}, len=1)"
    info = inbound.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label) == (
        VornSocketType.Reliable, True, a_id, 3, 7)
    await until(lambda: sock.info.unsent_bytes == 0)

    inbound.send(b"answer")
    (answer,) = await messages(a_in, 1)
    assert answer.data == b"answer" and answer.socket.id == sock.id

    # Closing: what was accepted still arrives, later sends fail, the other side keeps sending.
    sock.send(b"last")
    sock.close()
    sock.close()
    with pytest.raises(VornError, match="^socket closed$"):
        sock.send(b"late")
    (last,) = await messages(b_in, 1)
    assert last.data == b"last"
    inbound.send(b"still open")
    assert (await messages(a_in, 1))[0].data == b"still open"
    a.close()
    b.close()


async def test_unreliable_messages_and_their_size_limit(room_server, pool):
    a, _ = await join(room_server, pool, "a")
    b, b_id = await join(room_server, pool, "b")
    b_in = b.sockets()
    sock = a.create_socket(b_id, kind=VornSocketType.Unreliable, label=9)
    assert sock.info.kind == VornSocketType.Unreliable and sock.info.unsent_bytes == 0
    sent = [bytes([i]) * (i + 1) for i in range(20)]
    for p in sent:
        sock.send(p)
        await asyncio.sleep(0.002)
    got = await messages(b_in, len(sent))
    assert sorted(m.data for m in got) == sorted(sent)
    assert got[0].socket.info.kind == VornSocketType.Unreliable and got[0].socket.info.label == 9
    with pytest.raises(VornError, match=r"^message can be at most \d+ bytes long$"):
        sock.send(bytes(4000))
    sock.close()
    with pytest.raises(VornError, match="^socket closed$"):
        sock.send(b"x")
    for negative in ({"priority": -1}, {"label": -1}):
        with pytest.raises(VornError, match="^priority and label of an unreliable socket must not be negative$"):
            a.create_socket(b_id, kind=VornSocketType.Unreliable, **negative)
    a.close()
    b.close()


async def test_sockets_of_a_lost_session_are_closed(room_server, pool):
    a, a_id = await join(room_server, pool, "a")
    b, b_id = await join(room_server, pool, "b")
    b_in = b.sockets()
    old = a.create_socket(b_id)
    old.send(b"before")
    assert (await messages(b_in, 1))[0].data == b"before"
    events = a.rpcs()
    room_server.kick(a_id, room="sockets")

    await asyncio.wait_for(rejoined(events), TIMEOUT)
    with pytest.raises(VornError, match="^socket closed$"):
        old.send(b"after")
    new = a.create_socket(b_id)
    new.send(b"new")
    (got,) = await messages(b_in, 1)
    assert got.data == b"new" and got.socket.info.is_inbound
    a.close()
    b.close()


async def test_create_socket_needs_a_connection_and_has_a_million_numbers(room_server, pool, silent_token):
    room = pool.join_room(room_server.gateway_url, silent_token)  # never connects
    texts = collections.Counter()
    for _ in range(0xFFFFF):
        try:
            room.create_socket(1)
        except VornError as e:
            texts[str(e)] += 1
    # Every call fails and still uses up its number.
    assert texts == {"failed to create socket; the room is not connected": 0xFFFFF}
    with pytest.raises(VornError, match="^no socket ports left on this room$"):
        room.create_socket(1)
    room.close()


def test_file_transfer_example_verifies_its_checksum():
    example = Path(__file__).resolve().parents[2] / "examples" / "file_transfer.py"
    out = subprocess.run([sys.executable, str(example), "--size-mib", "3"], capture_output=True, text=True,
                         timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "random.bin: checksum verified" in out.stdout


async def test_the_higher_priority_socket_finishes_first(room_server, pool):
    a, _ = await join(room_server, pool, "a")
    b, b_id = await join(room_server, pool, "b")
    b_in = b.sockets()
    low = a.create_socket(b_id, priority=0, label=1)
    high = a.create_socket(b_id, priority=10, label=2)
    block = bytes(64 * 1024)
    # 6 MiB each, queued at once, the low one first (the server relays at most 16 MiB behind).
    for sock in (low, high):
        for _ in range(96):
            sock.send(block)
        sock.send(b"end")
    finished = []

    async def run():
        async for m in b_in:
            if m.data == b"end":
                finished.append(m.socket.info.label)
                if len(finished) == 2:
                    return

    await asyncio.wait_for(run(), 120)
    assert finished == [2, 1]
    a.close()
    b.close()


async def test_an_unread_room_holds_reliable_sockets_back_and_drops_only_unreliable_messages(
        room_server, pool, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger="vorn_voice")

    def logged(text):
        return any(text in r.getMessage() for r in caplog.records if r.name == "vorn_voice")

    a, _ = await join(room_server, pool, "a")
    # The receiver keeps at most 256 KiB of unread socket messages.
    monkeypatch.setenv("VORN_TEST_SOCKET_QUEUE_BYTES", str(256 << 10))
    b, b_id = await join(room_server, pool, "b")
    monkeypatch.delenv("VORN_TEST_SOCKET_QUEUE_BYTES")
    async def debug_logged():
        # The library logs debug records once it has seen the logger's level; a ping logs one.
        while not any(r.name == "vorn_voice" and r.levelno == logging.DEBUG for r in caplog.records):
            a.send_rpc({"Ping": {"id": 1}})
            await asyncio.sleep(0.1)

    await asyncio.wait_for(debug_logged(), TIMEOUT)

    # 4 MiB: far past the bound, within what the server relays for a slow receiver.
    block, count = 64 << 10, 64
    reliable = a.create_socket(b_id, label=1)
    for i in range(count):
        reliable.send(bytes([i]) * block)
    reliable.send(b"end")
    await until(lambda: logged("socket stream waits"), timeout=60)

    # Past the bound each unreliable message gives way to the next one.
    unreliable = a.create_socket(b_id, kind=VornSocketType.Unreliable, label=2)
    for i in range(50):
        unreliable.send(bytes([i]) * 100)
        await asyncio.sleep(0.002)
    await until(lambda: logged("unread unreliable socket messages (oldest first)"), timeout=60)

    reliable_got, unreliable_got = [], []

    async def run():
        async for m in b.sockets():
            if m.socket.info.label == 2:
                unreliable_got.append(m.data)
                continue
            reliable_got.append(m.data)
            if m.data == b"end":
                return

    await asyncio.wait_for(run(), 120)
    assert reliable_got == [bytes([i]) * block for i in range(count)] + [b"end"]
    assert len(unreliable_got) < 50
    a.close()
    b.close()

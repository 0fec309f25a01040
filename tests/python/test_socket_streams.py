"""Incoming socket streams held open by a hostile server or room member: a stream that stalls costs only
itself, and what a session holds of unfinished socket messages is bounded, the peer over the bound
having its streams stopped while the session stays joined."""

import asyncio
import logging

from room_helpers import join, messages, raw_member, until
from vorn_server import wire

TIMEOUT = 30.0
H3_EXCESSIVE_LOAD = 0x107


def socket_hello(peer_id, port):
    return wire.pack({"Socket": {"address": wire.socket_address(peer_id, port), "priority": 0, "label": port}})


class Statuses:
    """The status changes of a room as they come."""

    def __init__(self, room):
        self.items = []
        self.task = asyncio.ensure_future(self._read(room))

    async def _read(self, room):
        async for item in room.rpcs():
            if item is None:
                return
            if "RoomStatusChanged" in item:
                self.items.append(item["RoomStatusChanged"]["status"])


async def test_streams_the_server_stalls_in_their_headers_and_hellos_hold_up_no_socket(room_server, pool):
    room_server.hostile("wt_stalled_streams")  # each peer gets stalled streams right after its join
    speaker, _ = await join(room_server, pool, "speaker", "stalled")
    listener, listener_id = await join(room_server, pool, "listener", "stalled")
    incoming = listener.sockets()
    sock = speaker.create_socket(listener_id)
    sent = [b"message %d" % i for i in range(3)] + [bytes(300_000)]
    for data in sent:
        sock.send(data)
    assert [m.data for m in await messages(incoming, len(sent))] == sent
    room_server.hostile("off")
    speaker.close()
    listener.close()


async def test_a_member_stalling_its_socket_streams_holds_up_no_other(room_server, pool):
    listener, listener_id = await join(room_server, pool, "listener", "stall")
    honest, _ = await join(room_server, pool, "honest", "stall")
    incoming = listener.sockets()
    async with await raw_member(room_server, "hostile", "stall") as hostile:
        hello = socket_hello(listener_id, 2)
        hostile.open_uni_stream()  # nothing at all
        hostile.open_uni_stream(socket_hello(listener_id, 1)[:3])  # half a hello
        hostile.open_uni_stream(hello)  # a socket with no message
        hostile.open_uni_stream(socket_hello(listener_id, 3) + wire.pack_uint(1000) + b"x" * 10)  # never finished
        sock = honest.create_socket(listener_id)
        sock.send(b"still here")
        (got,) = await messages(incoming, 1)
        assert got.data == b"still here"
        # The stalled socket still works once its peer goes on.
        stalled = hostile.open_uni_stream(hello + wire.pack_uint(5) + b"later")
        (late,) = await messages(incoming, 1)
        assert (late.data, late.socket.info.label, late.socket.remote_peer_id) == (b"later", 2, hostile.peer_id)
        hostile.write_stream(stalled, b"", end=True)
    listener.close()
    honest.close()


async def test_unfinished_messages_past_the_session_bound_stop_that_member_s_streams(room_server, pool, caplog):
    caplog.set_level(logging.WARNING, logger="vorn_voice")
    listener, listener_id = await join(room_server, pool, "listener", "partial")
    honest, _ = await join(room_server, pool, "honest", "partial")
    statuses = Statuses(listener)
    incoming = listener.sockets()
    async with await raw_member(room_server, "hostile", "partial") as hostile:
        # Four sockets, each announcing a 10 MiB message and sending 9 MiB of it: past the 32 MiB a
        # session holds of unfinished messages, which four such sockets of one peer would otherwise take.
        streams = [hostile.open_uni_stream(socket_hello(listener_id, port) + wire.pack_uint(10 << 20))
                   for port in range(1, 5)]
        chunk = bytes(64 << 10)
        for _ in range((9 << 20) // len(chunk)):
            for sid in streams:
                if sid not in hostile.stop_sending:
                    hostile.write_stream(sid, chunk)
            await asyncio.sleep(0)
        await until(lambda: all(sid in hostile.stop_sending for sid in streams), timeout=60)
        assert {hostile.stop_sending[sid] for sid in streams} == {H3_EXCESSIVE_LOAD}
        stops = [r.getMessage() for r in caplog.records
                 if r.name == "vorn_voice" and "socket streams of peer" in r.getMessage()]
        assert len(stops) == 1 and stops[0].startswith(f"stopped 4 socket streams of peer {hostile.peer_id} "), stops

        # The listener's session goes on: a message of the largest size still arrives whole.
        sock = honest.create_socket(listener_id)
        largest = bytes([7]) * (10 << 20)
        sock.send(largest)
        sock.send(b"after")
        got = await messages(incoming, 2, timeout=60)
        assert [m.data for m in got] == [largest, b"after"]
        assert statuses.items == ["joining", "joined"]
    listener.close()
    honest.close()

"""Rooms against the reference server's hostile mode: broken HTTP/3 answers to the session request,
stalls, room stream garbage and garbage datagrams. The client survives each, names what went wrong
in its status texts and logs, keeps its memory bounded, and recovers once the server behaves."""

import asyncio
import logging
import re

import msgpack
import numpy as np
import pytest

from room_helpers import join, packets, raw_member, tone, until
from soak_scenarios import process_figures
from vorn_server import ServerThread
from vorn_voice import VornAudioDecoderConfig, VornAudioEncoderConfig, VornDecoder, VornEncoder, VornError

TIMEOUT = 30.0
INITIAL = ("joining", "initial connect")


class Statuses:
    """(status, message) of every status change of a room, read as they come, and the names of
    the other events."""

    def __init__(self, room):
        self.items = []
        self.events = []
        self.task = asyncio.ensure_future(self._read(room))

    async def _read(self, room):
        async for item in room.rpcs():
            if item is None:
                return
            self.events.extend(item)
            if "RoomStatusChanged" in item:
                changed = item["RoomStatusChanged"]
                self.items.append((changed["status"], changed["message"]))

    async def wait_for(self, count, timeout=TIMEOUT):
        await until(lambda: len(self.items) >= count, timeout)
        return self.items[:count]


@pytest.mark.parametrize(
    "mode, message",
    [
        ("h3_bad_headers", "failed parsing headers(not supported)"),
        ("h3_huge_frame", "frame of 4611686018427387912 bytes exceeds the limit of 1048576 bytes"),
        # A DATA frame is no answer: read like an answer without a status.
        ("h3_data_first", '"444"'),
    ],
)
async def test_broken_answers_to_the_session_request_end_the_first_join_with_their_reason(
        room_server, pool, mode, message):
    room_server.hostile(mode)
    room = pool.join_room(room_server.gateway_url, room_server.make_token("h", "hostile"))
    statuses = Statuses(room)
    with pytest.raises(VornError, match=f"^failed to join room: {re.escape(message)}$"):
        await asyncio.wait_for(room.joined(), TIMEOUT)
    assert await statuses.wait_for(4) == [INITIAL] + [("joining", message)] * 2 + [("closed", message)]
    room_server.hostile("off")
    await join(room_server, pool, "after", "hostile")  # the pool is unharmed


async def test_stalled_session_request_half_frame_and_hello_time_out_and_recover(room_server, pool):
    """Each stall costs one attempt its 5 s limit; the next attempt, to a server that behaves, joins."""
    modes = ["stall_connect", "h3_half_frame", "stall_join"]
    servers = [room_server] + [ServerThread(room_server.config).start() for _ in modes[1:]]
    try:
        rooms = []
        for server, mode in zip(servers, modes):
            server.hostile(mode)
            room = pool.join_room(server.gateway_url, server.make_token("h", "stall"))
            rooms.append((room, Statuses(room)))
        for server, (room, statuses) in zip(servers, rooms):
            assert await statuses.wait_for(2) == [INITIAL, ("joining", "connect timeout")]
        for server in servers:
            server.hostile("off")
        for room, statuses in rooms:
            await asyncio.wait_for(room.joined(), TIMEOUT)
            # The joined status may reach the reader after joined() resolved.
            await until(lambda: statuses.items[-1][0] == "joined", TIMEOUT)
            # An attempt under way when the server turned good may time out as well.
            *failed, last = statuses.items[1:]
            assert last == ("joined", "") and set(failed) == {("joining", "connect timeout")}, statuses.items
    finally:
        for server in servers:
            server.close()


@pytest.mark.parametrize(
    "mode, reason",
    [
        ("room_malformed", "room stream unreadable: "),
        ("room_oversized",
         "room stream unreadable: message of at least 2147483652 bytes exceeds the limit of 16777216 bytes"),
    ],
)
async def test_room_stream_garbage_drops_the_session_without_buffering_it(room_server, pool, caplog, mode, reason):
    rss_before = process_figures()[0]
    room_server.hostile(mode)
    room = pool.join_room(room_server.gateway_url, room_server.make_token("h", "garbage"))
    statuses = Statuses(room)
    # Every session ends at the garbage after its join; the room keeps trying.
    items = await statuses.wait_for(6)
    assert items == [INITIAL] + [("joined", ""), ("joining", "connection lost")] * 2 + [("joined", "")], items
    assert any(r.getMessage().startswith(reason) for r in caplog.records), [r.getMessage() for r in caplog.records]
    # The 2 GiB that the oversized message announces are never held.
    assert process_figures()[0] - rss_before < 64 << 10
    room_server.hostile("off")
    await until(lambda: statuses.items[-1] == ("joined", "") and len(room_server.rooms()) == 1)
    settled = len(statuses.items)
    await asyncio.sleep(0.5)
    assert len(statuses.items) == settled


@pytest.mark.parametrize(
    "mode, logged",
    [
        ("garbage_datagrams", "dropped datagram: invalid datagram ("),
        ("wt_bad_streams", "reading hello for new uni stream failed; "),
    ],
)
async def test_garbage_datagrams_and_streams_are_dropped_and_the_room_keeps_its_voice(
        room_server, pool, caplog, mode, logged):
    room_server.hostile(mode)  # garbage to each peer after its join
    speaker, speaker_id = await join(room_server, pool, "speaker", "junk")
    listener, _ = await join(room_server, pool, "listener", "junk")
    statuses = Statuses(listener)
    stream = listener.datagrams()
    encoder = VornEncoder(VornAudioEncoderConfig(), 0)
    voice = packets(encoder, tone(960 * 5))
    heard = []

    async def hear():
        async for d in stream:
            if d.peer_id == speaker_id:
                heard.append(d.data)
                if len(heard) == len(voice):
                    return

    listening = asyncio.ensure_future(hear())
    for data in voice:
        speaker.send_datagram(data)
        await asyncio.sleep(0.02)
    await asyncio.wait_for(listening, TIMEOUT)
    speaker.send_rpc({"SendMessage": {"message": "still here"}})
    await until(lambda: "MessageReceived" in statuses.events)
    assert statuses.items == [INITIAL, ("joined", "")]
    if logged:
        assert any(r.getMessage().startswith(logged) for r in caplog.records)


def with_opus_payload(datagram, payload):
    """An encoder's audio datagram, without its session prefix, carrying another Opus payload."""
    unpacker = msgpack.Unpacker(strict_map_key=False)
    unpacker.feed(datagram[1:])
    kind, peer_id, channels, audio = unpacker
    audio[4] = payload
    return b"".join(msgpack.packb(v, use_bin_type=True) for v in (kind, peer_id, channels, audio))


async def test_a_member_s_corrupt_opus_payload_is_concealed_by_the_listener(room_server, pool, caplog):
    listener, _ = await join(room_server, pool, "listener", "opus")
    stream = listener.datagrams()
    member = await raw_member(room_server, "member", "opus")
    try:
        member_id = member.peer_id
        voice = packets(VornEncoder(VornAudioEncoderConfig(), member_id), tone(960 * 12))
        # Payloads libopus refuses: 63 frames of 20 ms, and a frame count byte missing.
        sent = [d[1:] for d in voice]
        sent[4] = with_opus_payload(voice[4], b"\xff\xff")
        sent[8] = with_opus_payload(voice[8], b"\x03")
        decoder = VornDecoder(VornAudioDecoderConfig())
        out = np.zeros(960, np.float32)
        played = []

        async def play():
            async for d in stream:
                if d.peer_id == member_id:
                    decoder.push(d.data)
                    played.append(decoder.pop_into(out))
                    if len(played) == len(sent):
                        return

        playing = asyncio.ensure_future(play())
        for data in sent:
            member.send_datagram(data)
            await asyncio.sleep(0.02)
        await asyncio.wait_for(playing, TIMEOUT)
        for _ in range(3):
            played.append(decoder.pop(960)[1])
        # Voice from the first packet on, the refused ones concealed.
        assert not any(played[1:-1]), played
        assert decoder.dump()["decoder"]["jitter_buffer"]["packets_corrupt"] == 2

        def warned():
            return [r.getMessage() for r in caplog.records
                    if r.levelno == logging.WARNING and r.getMessage().startswith("concealed a packet")]

        await until(warned)  # log records reach Python from a thread of their own
        assert warned() == ["concealed a packet that cannot be decoded (opus_decode_float: corrupted stream); "
                            "later ones are only counted"]
    finally:
        await member.close()

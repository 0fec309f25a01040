"""A hostile media server: broken bytes and stalls in place of correct answers, to test clients against.

Each mode changes one thing a client relies on; the rest of the server works as usual, so a
client that survives the fault can be seen to recover once the mode is turned off.
"""

from __future__ import annotations

import logging
import random
from typing import Any

from aioquic.h3.events import HeadersReceived

from . import wire
from .logs import get_logger, log_event
from .media import RoomServerProtocol

log = get_logger("hostile")

# Answers to the session request (CONNECT) written as raw HTTP/3 bytes on the request stream.
CONNECT_ANSWERS: dict[str, bytes] = {
    # A HEADERS frame whose field section names a dynamic table that was never set up.
    "h3_bad_headers": b"\x01\x04\xff\xff\xff\xff",
    # A HEADERS frame announcing 2^62 - 1 bytes of payload.
    "h3_huge_frame": b"\x01\xff\xff\xff\xff\xff\xff\xff\xff" + b"\x00" * 1024,
    # A DATA frame before any HEADERS frame.
    "h3_data_first": b"\x00\x03abc",
    # The first half of a well-formed `:status 200` HEADERS frame; the rest never comes.
    "h3_half_frame": b"\x01\x03\x00",
}

# Room stream bytes sent right after a successful join.
ROOM_STREAM_GARBAGE: dict[str, bytes] = {
    # 0xc1 is never used by MessagePack.
    "room_malformed": b"\xc1\xc1\xc1",
    # A bin32 header announcing 2 GiB, followed by some of it.
    "room_oversized": b"\xc6\x7f\xff\xff\xff" + b"\x00" * 65536,
}

MODES: tuple[str, ...] = (
    "off",
    *CONNECT_ANSWERS,
    "stall_connect",  # the QUIC handshake completes, the session request is never answered
    "stall_join",  # the session opens, the room hello is never answered
    *ROOM_STREAM_GARBAGE,
    "garbage_datagrams",  # a burst of random and oversized datagrams after each join
    "wt_bad_streams",  # streams with broken HTTP/3 and WebTransport headers after each join
    "wt_stalled_streams",  # streams that stop inside their headers or hellos after each join, never ended
)

GARBAGE_BURST = 200
GARBAGE_MAX_SIZE = 1100


class HostileProtocol(RoomServerProtocol):
    """A connection that misbehaves as the hub's `hostile_mode` says."""

    @property
    def mode(self) -> str:
        return self.hub.hostile_mode

    def _request(self, event: HeadersReceived) -> None:
        mode = self.mode
        if self.session_stream is not None or (mode not in CONNECT_ANSWERS and mode != "stall_connect"):
            super()._request(event)
            return
        log_event(log, logging.INFO, "hostile_connect_answer", mode=mode)
        self._hello_timer.cancel()
        # Claim the stream so later requests are refused as usual.
        self.session_stream = event.stream_id
        self.refused = True  # room bytes are ignored
        if mode in CONNECT_ANSWERS:
            self.quic.send_stream_data(event.stream_id, CONNECT_ANSWERS[mode])
            self.schedule_flush()

    def _hello(self, message: bytes) -> None:
        mode = self.mode
        if mode == "stall_join":
            log_event(log, logging.INFO, "hostile_join_stall")
            self._hello_timer.cancel()
            self.refused = True  # later room bytes are ignored
            return
        super()._hello(message)
        if self.peer is None or self.room_stream is None or self.dead:
            return
        if mode in ROOM_STREAM_GARBAGE:
            log_event(log, logging.INFO, "hostile_room_bytes", mode=mode)
            self.quic.send_stream_data(self.room_stream, ROOM_STREAM_GARBAGE[mode])
            self.schedule_flush()
        elif mode == "garbage_datagrams":
            self._send_garbage_datagrams()
        elif mode == "wt_bad_streams":
            self._open_bad_streams()
        elif mode == "wt_stalled_streams":
            self._open_stalled_streams()

    def _open_bad_streams(self) -> None:
        assert self.session_stream is not None
        for uni, data in _bad_streams(self.session_stream):
            sid = self.quic.get_next_available_stream_id(is_unidirectional=uni)
            self.quic.send_stream_data(sid, data, end_stream=True)
        log_event(log, logging.INFO, "hostile_streams")
        self.schedule_flush()

    def _open_stalled_streams(self) -> None:
        assert self.session_stream is not None
        for data in _stalled_streams(self.session_stream):
            sid = self.quic.get_next_available_stream_id(is_unidirectional=True)
            self.quic.send_stream_data(sid, data)
        log_event(log, logging.INFO, "hostile_stalled_streams")
        self.schedule_flush()

    def _send_garbage_datagrams(self) -> None:
        rng = random.Random(self.peer.peer_id if self.peer else 0)
        prefix = self._datagram_prefix
        sent = 0
        for i in range(GARBAGE_BURST):
            kind = i % 4
            if kind == 0:  # random bytes behind the session prefix
                data = prefix + rng.randbytes(rng.randrange(0, 64))
            elif kind == 1:  # as large as fits, behind the session prefix
                data = prefix + rng.randbytes(GARBAGE_MAX_SIZE - len(prefix))
            elif kind == 2:  # a voice header whose lengths claim more than follows
                data = prefix + b"\x01\x05\xdd\xff\xff\xff\xff" + rng.randbytes(rng.randrange(0, 32))
            else:  # a session that does not exist
                data = b"\x3f" + rng.randbytes(rng.randrange(0, 200))
            try:
                self.quic.send_datagram_frame(data)
                sent += 1
            except Exception:  # aioquic refuses what cannot fit a packet
                pass
        log_event(log, logging.INFO, "hostile_datagrams", sent=sent)
        self.schedule_flush()


def _bad_streams(session_id: int) -> list[tuple[bool, bytes]]:
    """(unidirectional, bytes up to the end) of each stream the wt_bad_streams mode opens."""
    uni, bidi = wire.encode_varint(0x54), wire.encode_varint(0x41)
    session = wire.encode_varint(session_id)
    return [
        (True, uni + wire.encode_varint(session_id + 4) + b"data"),  # a session that does not exist
        (True, uni + b"\x40"),  # the session ID cut short
        (True, wire.encode_varint(0x21) + bytes(64)),  # an unknown stream type
        (True, b"\x01" + bytes(16)),  # a push stream, which no client asked for
        (True, uni + session + b"\xc1\xc1\xc1"),  # a socket stream with a garbage hello
        (True, uni + session + b"\xc6\x7f\xff\xff\xff"),  # a hello announcing 2 GiB
        (False, bidi + session + b"bidi"),  # a bidirectional WebTransport stream
    ]


STALLED_ROUNDS = 5


def _stalled_streams(session_id: int) -> list[bytes]:
    """The first bytes of each stream the wt_stalled_streams mode opens; nothing follows them."""
    uni, session = wire.encode_varint(0x54), wire.encode_varint(session_id)
    hello = wire.pack({"Socket": {"address": 0, "priority": 0, "label": 0}})
    return [
        b"\x40",  # a two-byte stream type cut after its first byte
        uni,  # the session ID never comes
        uni + session,  # the hello never comes
        uni + session + hello[: len(hello) // 2],  # half a hello
    ] * STALLED_ROUNDS


def set_mode(hub: Any, mode: str) -> None:
    """Make new connections of `hub` behave as `mode` says; "off" restores the normal server."""
    if mode not in MODES:
        raise ValueError(f"unknown hostile mode {mode!r}; one of {', '.join(MODES)}")
    hub.hostile_mode = mode
    hub.protocol_class = RoomServerProtocol if mode == "off" else HostileProtocol
    log_event(log, logging.WARNING if mode != "off" else logging.INFO, "hostile_mode", mode=mode)

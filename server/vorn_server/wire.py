"""Byte-level formats: MessagePack stream framing, datagram headers, socket addresses."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import msgpack

MAX_CHANNELS = 12
MAX_CHANNEL = 63
ALL_CHANNELS = (1 << 64) - 1

KIND_MEDIA = 0
KIND_AUDIO = 1
KIND_SOCKET = 2


class WireError(ValueError):
    """Input that does not follow the wire format."""


# --- MessagePack primitives -------------------------------------------------

_INT_FORMS = {
    0xCC: (1, False),
    0xCD: (2, False),
    0xCE: (4, False),
    0xCF: (8, False),
    0xD0: (1, True),
    0xD1: (2, True),
    0xD2: (4, True),
    0xD3: (8, True),
}
_FIXED = {0xCA: 4, 0xCB: 8, 0xD4: 2, 0xD5: 3, 0xD6: 5, 0xD7: 9, 0xD8: 17}
_FIXED.update({marker: size for marker, (size, _) in _INT_FORMS.items()})
# marker -> (width of the length field, extra bytes before the payload)
_SIZED = {
    0xC4: (1, 0), 0xC5: (2, 0), 0xC6: (4, 0),
    0xD9: (1, 0), 0xDA: (2, 0), 0xDB: (4, 0),
    0xC7: (1, 1), 0xC8: (2, 1), 0xC9: (4, 1),
}
_CONTAINERS = {0xDC: (2, 1), 0xDD: (4, 1), 0xDE: (2, 2), 0xDF: (4, 2)}


def read_int(buf: bytes, pos: int) -> tuple[int, int]:
    if pos >= len(buf):
        raise WireError("unexpected end of data")
    marker = buf[pos]
    if marker <= 0x7F:
        return marker, pos + 1
    if marker >= 0xE0:
        return marker - 0x100, pos + 1
    form = _INT_FORMS.get(marker)
    if form is None:
        raise WireError("expected an integer")
    size, signed = form
    end = pos + 1 + size
    if end > len(buf):
        raise WireError("unexpected end of data")
    return int.from_bytes(buf[pos + 1 : end], "big", signed=signed), end


def read_array_header(buf: bytes, pos: int) -> tuple[int, int]:
    if pos >= len(buf):
        raise WireError("unexpected end of data")
    marker = buf[pos]
    if 0x90 <= marker <= 0x9F:
        return marker & 0x0F, pos + 1
    width = {0xDC: 2, 0xDD: 4}.get(marker)
    if width is None:
        raise WireError("expected an array")
    if pos + 1 + width > len(buf):
        raise WireError("unexpected end of data")
    return int.from_bytes(buf[pos + 1 : pos + 1 + width], "big"), pos + 1 + width


def read_map_header(buf: bytes, pos: int) -> tuple[int, int]:
    if pos >= len(buf):
        raise WireError("unexpected end of data")
    marker = buf[pos]
    if 0x80 <= marker <= 0x8F:
        return marker & 0x0F, pos + 1
    width = {0xDE: 2, 0xDF: 4}.get(marker)
    if width is None:
        raise WireError("expected a map")
    if pos + 1 + width > len(buf):
        raise WireError("unexpected end of data")
    return int.from_bytes(buf[pos + 1 : pos + 1 + width], "big"), pos + 1 + width


def pack_uint(value: int) -> bytes:
    if value < 0:
        raise ValueError("negative value")
    if value <= 0x7F:
        return bytes([value])
    if value <= 0xFF:
        return b"\xcc" + value.to_bytes(1, "big")
    if value <= 0xFFFF:
        return b"\xcd" + value.to_bytes(2, "big")
    if value <= 0xFFFFFFFF:
        return b"\xce" + value.to_bytes(4, "big")
    return b"\xcf" + value.to_bytes(8, "big")


def encode_varint(value: int) -> bytes:
    """QUIC variable-length integer."""
    if value < 0x40:
        return bytes([value])
    if value < 0x4000:
        return (value | 0x4000).to_bytes(2, "big")
    if value < 0x40000000:
        return (value | 0x80000000).to_bytes(4, "big")
    return (value | 0xC000000000000000).to_bytes(8, "big")


def skip_object(buf: bytes, pos: int = 0) -> int | None:
    """End offset of the MessagePack object at `pos`, None if incomplete; WireError on 0xc1."""
    end, remaining = ObjectScanner().scan(buf, pos, 1)
    return end if remaining == 0 and end <= len(buf) else None


class ObjectScanner:
    """Resumable walk over MessagePack objects without building them."""

    def scan(self, buf: bytes, pos: int, remaining: int) -> tuple[int, int]:
        """Advance while objects remain; return (position, objects still to skip).

        A returned position may lie past the buffered bytes (a payload not yet
        complete); a header that is only partly buffered is not consumed.
        """
        n = len(buf)
        while remaining:
            if pos >= n:
                return pos, remaining
            marker = buf[pos]
            if marker <= 0x7F or marker >= 0xE0 or marker in (0xC0, 0xC2, 0xC3):
                pos += 1
            elif marker <= 0x8F:
                pos += 1
                remaining += 2 * (marker & 0x0F)
            elif marker <= 0x9F:
                pos += 1
                remaining += marker & 0x0F
            elif marker <= 0xBF:
                pos += 1 + (marker & 0x1F)
            elif marker == 0xC1:
                raise WireError("invalid MessagePack marker 0xc1")
            elif marker in _FIXED:
                pos += 1 + _FIXED[marker]
            elif marker in _SIZED:
                width, extra = _SIZED[marker]
                if pos + 1 + width > n:
                    return pos, remaining
                length = int.from_bytes(buf[pos + 1 : pos + 1 + width], "big")
                pos += 1 + width + extra + length
            else:
                width, per_entry = _CONTAINERS[marker]
                if pos + 1 + width > n:
                    return pos, remaining
                count = int.from_bytes(buf[pos + 1 : pos + 1 + width], "big")
                pos += 1 + width
                remaining += per_entry * count
            remaining -= 1
        return pos, 0


class MessageFramer:
    """Cuts a byte stream into whole MessagePack objects (no length prefix, no separator)."""

    def __init__(self, max_message_size: int) -> None:
        self.max_message_size = max_message_size
        self._buffer = bytearray()
        self._pos = 0
        self._remaining = 1
        self._scanner = ObjectScanner()

    @property
    def buffered(self) -> int:
        return len(self._buffer)

    def feed(self, data: bytes, limit: int | None = None) -> list[bytes]:
        """Return the objects completed by `data` (at most `limit`, the rest stays buffered).

        Raises WireError for invalid or oversized input.
        """
        self._buffer += data
        out: list[bytes] = []
        while self._buffer and (limit is None or len(out) < limit):
            self._pos, self._remaining = self._scanner.scan(
                self._buffer, self._pos, self._remaining
            )
            if self._remaining or self._pos > len(self._buffer):
                if max(self._pos, len(self._buffer)) > self.max_message_size:
                    raise WireError("message too large")
                break
            if self._pos > self.max_message_size:
                raise WireError("message too large")
            out.append(bytes(self._buffer[: self._pos]))
            del self._buffer[: self._pos]
            self._pos, self._remaining = 0, 1
        return out

    def take_rest(self) -> bytes:
        rest = bytes(self._buffer)
        self._buffer.clear()
        self._pos, self._remaining = 0, 1
        return rest


def unpack(data: bytes) -> Any:
    """Decode one MessagePack object (bins stay bytes, strings must be UTF-8)."""
    try:
        return msgpack.unpackb(data, raw=False, strict_map_key=False, use_list=True)
    except Exception as exc:  # msgpack raises several unrelated types
        raise WireError(f"invalid MessagePack: {exc}") from None


def pack(value: Any) -> bytes:
    return msgpack.packb(value, use_bin_type=True)


# --- records and externally tagged enums -------------------------------------


def decode_variant(value: Any, names: tuple[str, ...]) -> tuple[str, Any]:
    """(variant name, payload) of an externally tagged value; names give index order."""
    if isinstance(value, str):
        key, payload = value, None
    elif isinstance(value, dict) and len(value) == 1:
        ((key, payload),) = value.items()
    else:
        raise WireError("expected an externally tagged variant")
    if isinstance(key, int) and not isinstance(key, bool) and 0 <= key < len(names):
        key = names[key]
    if not isinstance(key, str):
        raise WireError("invalid variant tag")
    return key, payload


_MISSING = object()


def record_field(record: Any, name: str, index: int, default: Any = _MISSING) -> Any:
    """A field of a record sent as a map (by name or index) or as an array."""
    if isinstance(record, dict):
        if name in record:
            return record[name]
        if index in record:
            return record[index]
    elif isinstance(record, list):
        if index < len(record):
            return record[index]
    else:
        raise WireError("expected a record")
    if default is _MISSING:
        raise WireError(f"missing field `{name}`")
    return default


def as_uint(value: Any, bits: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < (1 << bits):
        raise WireError(f"invalid {what}")
    return value


def as_int32(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not -(2**31) <= value < 2**31:
        raise WireError(f"invalid {what}")
    return value


# --- socket addresses ---------------------------------------------------------

# (first address bit, number of bits) of each peer ID group and each port group, low bits first
_PEER_GROUPS = ((1, 4), (8, 4), (24, 8), (37, 16))
_PORT_GROUPS = ((5, 3), (12, 12), (32, 5))
ADDRESS_LIMIT = 1 << 53


def _gather(address: int, groups: tuple[tuple[int, int], ...]) -> int:
    value, shift = 0, 0
    for start, width in groups:
        value |= ((address >> start) & ((1 << width) - 1)) << shift
        shift += width
    return value


def _scatter(value: int, groups: tuple[tuple[int, int], ...]) -> int:
    address, shift = 0, 0
    for start, width in groups:
        address |= ((value >> shift) & ((1 << width) - 1)) << start
        shift += width
    return address


def socket_address(peer_id: int, port: int, reply: bool = False) -> int:
    return _scatter(peer_id, _PEER_GROUPS) | _scatter(port, _PORT_GROUPS) | int(reply)


def address_peer(address: int) -> int:
    return _gather(address, _PEER_GROUPS)


def address_port(address: int) -> int:
    return _gather(address, _PORT_GROUPS)


def address_is_reply(address: int) -> bool:
    return bool(address & 1)


def address_with_peer(address: int, peer_id: int) -> int:
    """Same port and reply bit, another peer; bits 53 and up cleared."""
    return socket_address(peer_id, address_port(address), address_is_reply(address))


# --- datagrams ----------------------------------------------------------------


@dataclass
class MediaDatagram:
    """A forwardable media datagram (kind 0, 1 or an unknown kind with a media header)."""

    kind: int
    peer_id: int
    peer_span: tuple[int, int]  # offsets of the peer ID integer
    channels: list[int]


@dataclass
class SocketDatagram:
    address: int
    address_span: tuple[int, int]
    priority: int
    label: int


def _read_media_header(buf: bytes, pos: int) -> tuple[int, tuple[int, int], list[int], int]:
    start = pos
    peer_id, pos = read_int(buf, pos)
    if not 0 <= peer_id <= 0xFFFFFFFF:
        raise WireError("peer id out of range")
    span = (start, pos)
    count, pos = read_array_header(buf, pos)
    if count > MAX_CHANNELS:
        raise WireError("too many channels")
    channels = []
    for _ in range(count):
        elements, pos = read_array_header(buf, pos)
        if elements > 4:
            raise WireError("only 3d position supported")
        channel = 0
        for index in range(elements):
            value, pos = read_int(buf, pos)
            if index == 0:
                if not 0 <= value <= MAX_CHANNEL:
                    raise WireError("invalid channel")
                channel = value
            elif not -(2**31) <= value < 2**31:
                raise WireError("position out of range")
        channels.append(channel)
    return peer_id, span, channels, pos


def _check_audio(buf: bytes, pos: int) -> int:
    entries, pos = read_map_header(buf, pos)
    for _ in range(entries):
        if pos >= len(buf) or buf[pos] > 0x7F:
            raise WireError("audio key is not a positive fixint")
        key = buf[pos]
        pos += 1
        if key in (1, 2):
            value, pos = read_int(buf, pos)
            if not 0 <= value <= 0xFFFFFFFF:
                raise WireError("audio counter out of range")
        elif key == 3:
            if pos >= len(buf) or buf[pos] not in (0xC2, 0xC3):
                raise WireError("end of spurt is not a boolean")
            pos += 1
        elif key == 4:
            if pos >= len(buf) or buf[pos] not in (0xC4, 0xC5, 0xC6):
                raise WireError("payload is not binary")
            end = skip_object(buf, pos)
            if end is None:
                raise WireError("unexpected end of data")
            pos = end
        else:
            end = skip_object(buf, pos)
            if end is None:
                raise WireError("unexpected end of data")
            pos = end
    return pos


def parse_datagram(buf: bytes) -> MediaDatagram | SocketDatagram:
    """Validate a datagram (without its session prefix) as a receiving client would read it.

    Raises WireError for anything a client would refuse, and for unknown kinds
    that carry no media header (nothing to forward).
    """
    if not buf or buf[0] > 0x7F:
        raise WireError("invalid kind")
    kind = buf[0]
    if kind == KIND_SOCKET:
        start = 1
        address, pos = read_int(buf, 1)
        if not 0 <= address < ADDRESS_LIMIT:
            raise WireError("socket address out of range")
        span = (start, pos)
        priority, pos = read_int(buf, pos)
        label, pos = read_int(buf, pos)
        if not (-(2**31) <= priority < 2**31 and -(2**31) <= label < 2**31):
            raise WireError("socket priority or label out of range")
        return SocketDatagram(address, span, priority, label)
    peer_id, span, channels, pos = _read_media_header(buf, 1)
    if kind == KIND_AUDIO:
        pos = _check_audio(buf, pos)
    if kind in (KIND_MEDIA, KIND_AUDIO) and pos != len(buf):
        raise WireError("trailing bytes")
    return MediaDatagram(kind, peer_id, span, channels)


def audio_origin(buf: bytes) -> tuple[int, int] | None:
    """(sender peer ID, sequence number) of an audio datagram without session prefix; None for
    any other datagram."""
    unpacker = msgpack.Unpacker(strict_map_key=False)
    unpacker.feed(buf)
    try:
        kind, peer_id, _, audio = (unpacker.unpack() for _ in range(4))
    except (ValueError, msgpack.UnpackException):
        return None
    if kind != KIND_AUDIO or not isinstance(audio, dict):
        return None
    return peer_id, audio.get(1, 0)


def replace_span(buf: bytes, span: tuple[int, int], value: bytes) -> bytes:
    return buf[: span[0]] + value + buf[span[1] :]


def channel_set(channels: list[int]) -> int:
    """Channel bits of a media header; a header without entries counts as channel 0."""
    if not channels:
        return 1
    bits = 0
    for channel in channels:
        bits |= 1 << channel
    return bits

import msgpack
import pytest

from server_helpers import address, audio, media_header, socket_datagram
from vorn_server import wire
from vorn_server.media import classify_request


def test_framer_joins_fragments_and_splits_batches():
    framer = wire.MessageFramer(1 << 20)
    ping = msgpack.packb({"Ping": {"id": 7}})
    assert ping == bytes.fromhex("81a450696e6781a26964") + b"\x07"
    assert framer.feed(ping[:2]) == []
    assert framer.feed(ping[2:6]) == []
    assert framer.feed(ping[6:]) == [ping]
    big = msgpack.packb({"SendMessage": {"peer_ids": [], "message": b"x" * 70000}})
    out = []
    for i in range(0, len(big), 1000):
        out += framer.feed(big[i : i + 1000])
    assert out == [big]
    assert framer.feed(ping + ping + ping[:3]) == [ping, ping]
    assert framer.feed(ping[3:]) == [ping]


def test_framer_limit_leaves_the_rest():
    framer = wire.MessageFramer(4096)
    hello = msgpack.packb({"Socket": {"address": 0x22, "priority": 0, "label": 0}})
    assert framer.feed(hello + b"\x01a\xc1\x00", limit=1) == [hello]
    assert framer.take_rest() == b"\x01a\xc1\x00"


@pytest.mark.parametrize(
    "data",
    [b"\xc1", b"\x92\x01\xc1", b"\xc5\xff\xff" + b"x" * 10, b"\xdd\xff\xff\xff\xff" + b"\x00" * 200],
    ids=["never-used-marker", "nested-never-used", "oversized-bin", "huge-array"],
)
def test_framer_refuses_invalid_or_oversized(data):
    framer = wire.MessageFramer(128)
    with pytest.raises(wire.WireError):
        framer.feed(data)


@pytest.mark.parametrize(
    "value",
    [None, True, -33, 2**63, 1.5, "é" * 40, b"\x00" * 300, [1, [2, [3]]], {"a": {"b": []}},
     msgpack.ExtType(5, b"abc"), msgpack.ExtType(1, b"x" * 16), msgpack.ExtType(2, b"y" * 300)],
)
def test_skip_object_matches_the_encoding_length(value):
    data = msgpack.packb(value, use_bin_type=True)
    assert wire.skip_object(data + b"\xff") == len(data)
    assert wire.skip_object(data[:-1]) is None


SEALED = b"\x01" + media_header(3) + b"\x81\x06\x93\xce\x56\x4f\x52\x4e\x01\xc4\x12" + b"t" * 18


@pytest.mark.parametrize(
    "data, kind, peer, channels",
    [
        (bytes.fromhex("010091908301ce0000000102ce0000000204c400"), 1, 0, [0]),
        (b"\x00" + media_header(7, [(c, c, -c, 2**31 - 1) for c in range(12)]), 0, 7, list(range(12))),
        (b"\x00" + media_header(2**32 - 1, [(63,)]), 0, 2**32 - 1, [63]),
        (b"\x00\xd2\x00\x00\x00\x05\xdc\x00\x01\x94\x05\x00\x00\x01", 0, 5, [5]),
        (b"\x01" + media_header(1, [(3,)]) + b"\x84\x01\xce\x00\x00\x00\x01\x02\xce\x00\x00\x07\x08"
         b"\x09\x92\x01\x02\x04\xc4\x04opus", 1, 1, [3]),
        (audio(4) + b"", 1, 4, [0]),
        (SEALED, 1, 3, [0]),
        (b"\x03" + media_header(9, [(2,)]) + b"\xc1 anything", 3, 9, [2]),
    ],
    ids=["smallest-audio", "12-channels", "max-peer", "long-forms", "extra-key",
         "audio", "sealed", "unknown-kind-with-header"],
)
def test_forwardable_media_datagrams(data, kind, peer, channels):
    parsed = wire.parse_datagram(data)
    assert isinstance(parsed, wire.MediaDatagram)
    assert (parsed.kind, parsed.peer_id, parsed.channels) == (kind, peer, channels)


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"\x80" + media_header(1),
        b"\x00" + media_header(1, [(0,)] * 13),
        b"\x00" + media_header(1, [(64,)]),
        b"\x00" + media_header(1, [(63, 1, 2, 3, 4)]),
        b"\x00" + media_header(1, [(1, 2**31)]),
        b"\x00" + media_header(-1),
        b"\x00" + media_header(2**32),
        b"\x00" + media_header(1) + b"\x00",
        audio(1) + b"\x00",
        audio(1)[:-1],
        b"\x01" + media_header(1) + b"\x81\xa1k\x01",
        b"\x01" + media_header(1) + b"\x81\x04\xa1x",
        b"\x01" + media_header(1) + b"\x81\x03\x01",
        b"\x01" + media_header(1) + b"\x81\x01\xcf" + b"\x01" * 8,
        b"\x01" + media_header(1) + b"\x81\x07\xc1",
        b"\x03",
        b"\x04\xc0",
        socket_datagram(2**53, b""),
        socket_datagram(address(1, 1), b"")[:-1],
        b"\x02\xce\x00\x00\x00\x22\x00\xd3" + (2**40).to_bytes(8, "big"),
    ],
    ids=["empty", "kind-0x80", "13-channels", "channel-64", "5-elements", "x-beyond-i32",
         "negative-peer", "peer-beyond-u32", "media-trailing", "audio-trailing", "audio-cut",
         "string-key", "payload-not-bin", "spurt-not-bool", "counter-beyond-u32", "skip-invalid",
         "unknown-without-header", "unknown-bad-header", "address-2^53", "socket-cut",
         "label-beyond-i32"],
)
def test_datagrams_a_client_would_refuse(data):
    with pytest.raises(wire.WireError):
        wire.parse_datagram(data)


def test_socket_datagram_and_addresses():
    parsed = wire.parse_datagram(socket_datagram(address(1, 1), b"payload", 3, 4))
    assert isinstance(parsed, wire.SocketDatagram)
    assert (parsed.address, parsed.priority, parsed.label) == (0x22, 3, 4)
    assert wire.socket_address(1, 1) == 0x22 == address(1, 1)
    assert wire.socket_address(1, 1, reply=True) == 0x23
    for peer, port in [(0xFFFFFFFF, 0xFFFFF), (0x12345678, 0x9ABCD), (5, 0)]:
        for reply in (False, True):
            value = address(peer, port, reply)
            assert wire.socket_address(peer, port, reply) == value < 2**53
            assert (wire.address_peer(value), wire.address_port(value)) == (peer, port)
            moved = wire.address_with_peer(value | (1 << 60), 42)
            assert moved == address(42, port, reply)


@pytest.mark.parametrize(
    "headers, status",
    [
        ({":path": "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=X"}, "200"),
        ({":path": "/room?uid=a&api-version=v2&api-version=v1"}, "200"),
        ({":path": "/?api-version=v1&version=2.1.0"}, "501"),
        ({":path": "/?version=2.1.0"}, "501"),
        ({":path": "/?api-version=v3"}, "501"),
        ({":path": "/"}, "501"),
        ({":path": "/?api-version=v2&version=2.1"}, "400"),
        ({":path": "/?api-version=v2&version=abc"}, "400"),
        ({":path": "/?api-version=v2&uid=\x7f"}, "400"),
        ({":path": "/?api-version=v2&uid=%ff"}, "400"),
        ({":path": "nopath?api-version=v2"}, "400"),
        ({":method": "GET", ":path": "/?api-version=v2"}, "421"),
        ({":protocol": None, ":path": "/?api-version=v2"}, "421"),
        ({":scheme": "http", ":path": "/?api-version=v2"}, "421"),
        ({":path": None}, "421"),
    ],
)
def test_request_classification(headers, status):
    base = {":method": "CONNECT", ":scheme": "https", ":authority": ".", ":protocol": "webtransport"}
    base.update(headers)
    pairs = [(k.encode(), v.encode("latin-1")) for k, v in base.items() if v is not None]
    assert classify_request(pairs)[0] == status

import asyncio
import msgpack
import pytest

from server_helpers import address, audio, connect, join, join_all, roundtrip, socket_datagram, until

pytestmark = pytest.mark.asyncio


def socket_hello(addr: int, priority: int = 0, label: int = 0) -> bytes:
    return msgpack.packb({"Socket": {"address": addr, "priority": priority, "label": label}})


def split_hello(data: bytes):
    unpacker = msgpack.Unpacker(raw=False)
    unpacker.feed(data)
    hello = next(unpacker)
    return hello, data[unpacker.tell():]


async def test_socket_datagram_reaches_the_addressed_peer_with_the_sender_in_it(server):
    alice, bob, carol = await join_all(server, 3)
    for reply in (False, True):
        alice.send_datagram(socket_datagram(address(bob.peer_id, 0xABCDE, reply), b"hi", 3, 9))
        assert await bob.next_datagram() == socket_datagram(
            address(alice.peer_id, 0xABCDE, reply), b"hi", 3, 9)
    # Nobody else hears it; unknown, own and zero targets are dropped.
    for target in (99, alice.peer_id, 0):
        alice.send_datagram(socket_datagram(address(target, 1), b"nowhere"))
    alice.send_datagram(audio(0, b"marker"))
    assert (await carol.next_datagram()).endswith(b"marker")
    assert (await bob.next_datagram()).endswith(b"marker")


async def test_reliable_stream_is_piped_byte_for_byte(server):
    alice, bob = await join_all(server, 2)
    body = b"\x01a\x00\x02bc" + b"\xce\x00\x01\x00\x00" + bytes(range(256)) * 256
    stream = alice.open_uni_stream(socket_hello(address(bob.peer_id, 7), priority=2, label=5))
    for i in range(0, len(body), 5000):
        alice.write_stream(stream, body[i : i + 5000])
    alice.write_stream(stream, b"", end=True)
    incoming = await bob.next_stream()
    hello, rest = split_hello(await bob.read_stream(incoming))
    assert hello == {"Socket": {"address": address(alice.peer_id, 7), "priority": 2, "label": 5}}
    assert rest == body
    # The answer goes back on a stream of its own, reply bit kept.
    reply = bob.open_uni_stream(socket_hello(address(alice.peer_id, 7, reply=True)) + b"\x02ok", end=True)
    assert reply is not None
    back = await alice.next_stream()
    hello, rest = split_hello(await alice.read_stream(back))
    assert hello["Socket"]["address"] == address(bob.peer_id, 7, reply=True) and rest == b"\x02ok"


async def test_hello_in_array_form_and_split_across_writes(server):
    alice, bob = await join_all(server, 2)
    hello = msgpack.packb({0: [address(bob.peer_id, 1), -1, 2**31 - 1]})
    stream = alice.open_uni_stream(hello[:3])
    alice.write_stream(stream, hello[3:] + b"\x00", end=True)
    data = await bob.read_stream(await bob.next_stream())
    assert split_hello(data) == (
        {"Socket": {"address": address(alice.peer_id, 1), "priority": -1, "label": 2**31 - 1}}, b"\x00")


async def test_reset_of_the_sending_side_reaches_the_receiver(server):
    alice, bob = await join_all(server, 2)
    stream = alice.open_uni_stream(socket_hello(address(bob.peer_id, 1)) + b"\x05ab")
    incoming = await bob.next_stream()
    alice.reset_stream(stream, 0x10C)
    await asyncio.wait_for(bob.stream_ended[incoming].wait(), 10)
    assert bob.stream_resets[incoming] == 0x10C


async def test_receiver_leaving_stops_the_sender_stream(server):
    alice, bob = await join_all(server, 2)
    stream = alice.open_uni_stream(socket_hello(address(bob.peer_id, 1)) + b"\x01a")
    await bob.next_stream()
    await bob.close()
    await alice.next_event("PeerLeft")
    await until(lambda: stream in alice.stop_sending)


@pytest.mark.parametrize(
    "first",
    [
        socket_hello(address(99, 1)),
        msgpack.packb({"Room": {"token": "x"}}),
        msgpack.packb({"Socket": {"address": 2**53}}),
        b"\xc1",
    ],
    ids=["unknown-peer", "not-a-socket", "bad-address", "not-msgpack"],
)
async def test_bad_stream_hello_costs_only_that_stream(server, first):
    alice, bob = await join_all(server, 2)
    alice.open_uni_stream(first + b"\x01a", end=True)
    good = alice.open_uni_stream(socket_hello(address(bob.peer_id, 2)) + b"\x01z", end=True)
    assert good is not None
    hello, rest = split_hello(await bob.read_stream(await bob.next_stream()))
    assert hello["Socket"]["address"] == address(alice.peer_id, 2) and rest == b"\x01z"
    await roundtrip(alice)


async def test_streams_before_joining_are_refused(server):
    bob = await join(server, "bob")
    early = await connect(server)
    early.open_uni_stream(socket_hello(address(bob.peer_id, 1)) + b"\x01a", end=True)
    assert await early.join(server.make_token("late", "room")) == "Ok"
    await roundtrip(early)
    assert bob.uni_streams.empty()

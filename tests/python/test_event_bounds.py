"""A hostile member's messages and user data shaped to cost a listener far more than their size
(deep one-key maps around a key repeated thousands of times): the honest listener's memory stays
within a small multiple of what it was sent, it stays joined and hears what comes next."""

import asyncio

import msgpack

from room_helpers import join, raw_member

TIMEOUT = 30.0


def nested(depth, repeats):
    """`depth` one-key maps {"a": ...} around a map that gives "k" `repeats` times, the values
    counting up to 127 at the last one. Packed by hand: a packer would keep one "k"."""
    out = bytearray(b"\x81\xa1a" * depth)
    out += b"\xdf" + repeats.to_bytes(4, "big")
    for i in range(repeats):
        out += b"\xa1k" + bytes([127 - (repeats - 1 - i) % 128])
    return bytes(out)


def innermost(value, depth):
    for _ in range(depth):
        assert list(value) == ["a"], list(value)
        value = value["a"]
    return value


def reset_peak_memory():
    """Starts the peak resident memory afresh where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def memory_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


async def read_events(stream, wanted, timeout=TIMEOUT):
    """Events of `stream` until `wanted(events)` holds; every one read is returned."""
    events = []

    async def read():
        while not wanted(events):
            item = await stream.__anext__()
            events.append(item)

    await asyncio.wait_for(read(), timeout)
    return events


def named(events, name):
    return [e[name] for e in events if name in e]


async def test_hostile_payloads_cost_the_listener_a_small_multiple_of_their_size(room_server, pool):
    listener, _ = await join(room_server, pool, "honest", "bounds")
    stream = listener.rpcs()
    hostile = await raw_member(room_server, "hostile", "bounds")
    try:
        hostile_id = hostile.peer_id
        await read_events(stream, lambda events: named(events, "PeerJoined"))

        shapes = [(100, 30000), (1000, 3000)]
        payloads = [nested(depth, repeats) for depth, repeats in shapes]
        reset_peak_memory()
        peak_before = memory_kib("VmHWM")
        for payload in payloads:
            hostile.call({"SendMessage": {"message": payload}})
            hostile.call({"ChangeSelf": {"user_data": payload}})
        events = await read_events(
            stream, lambda events: len(named(events, "MessageReceived")) == len(shapes)
            and len(named(events, "PeerChanged")) == len(shapes))
        # About 200 KiB sent: a few MiB at most, where copying the path of every repeated key took
        # hundreds of MiB per message.
        grown = memory_kib("VmHWM") - peak_before
        assert grown < 32 << 10, f"peak memory grew by {grown} KiB"

        # Delivered as dicts, the last of the repeated keys winning.
        received = named(events, "MessageReceived") + named(events, "PeerChanged")
        values = [r["message"] for r in received[:2]] + [r["user_data"] for r in received[2:]]
        # The event's own keys in the order the server wrote them.
        assert [list(r) for r in received] == [["sender_peer_id", "message"]] * 2 + [["peer_id", "user_data"]] * 2
        for value, (depth, _) in zip(values, shapes * 2):
            assert innermost(value, depth) == {"k": 127}
        assert all(r.get("sender_peer_id", r.get("peer_id")) == hostile_id for r in received)

        # Still joined, and the next message arrives.
        hostile.call({"SendMessage": {"message": msgpack.packb({"text": "after"})}})
        after = await read_events(stream, lambda events: named(events, "MessageReceived"))
        assert named(after, "MessageReceived") == [{"sender_peer_id": hostile_id, "message": {"text": "after"}}]
        assert named(events + after, "RoomStatusChanged") == []
    finally:
        await hostile.close()
        listener.close()

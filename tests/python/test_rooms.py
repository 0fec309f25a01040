"""Rooms end to end against the reference server: joins, status items, faults and rejoins,
commands, the pool's life cycle, and how the event streams hand out items."""

import asyncio
import functools
import gc
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import msgpack
import pytest

from room_helpers import raw_member, until
from vorn_voice import VornConnectionPool, VornConnectionStats, VornError, VornRoom, VornRpcStream

TIMEOUT = 20.0
JOINING_INITIAL = {"RoomStatusChanged": {"message": "initial connect", "status": "joining"}}
JOINED = {"RoomStatusChanged": {"message": "", "status": "joined"}}
CLOSED_BY_USER = {"RoomStatusChanged": {"message": "room closed by user request", "status": "closed"}}


def status_of(item):
    changed = item.get("RoomStatusChanged") if isinstance(item, dict) else None
    return changed["status"] if changed else None


async def read_until(stream, predicate, timeout=TIMEOUT):
    """Items of `stream` up to and including the first one matching `predicate` (or None)."""
    seen = []

    async def run():
        async for item in stream:
            seen.append(item)
            if item is None or predicate(item):
                return

    await asyncio.wait_for(run(), timeout)
    return seen


def has_status(status):
    return lambda item: status_of(item) == status


def event_named(name):
    return lambda item: isinstance(item, dict) and name in item


async def nothing_within(awaitable, seconds=0.5):
    """True when `awaitable` is still pending after `seconds` (it is cancelled then)."""
    try:
        await asyncio.wait_for(awaitable, seconds)
    except asyncio.TimeoutError:
        return True
    return False


def record_hellos(server):
    """Every hello the server accepts a join for, in order."""
    hellos = []
    registry = server.server.registry
    original = registry.join

    def join(link, hello):
        peer = original(link, hello)
        hellos.append(hello)
        return peer

    server.call(setattr, registry, "join", join)
    return hellos


def record_calls(server):
    """Every command the server receives, as (sender peer ID, its bytes), in order."""
    calls = []
    registry = server.server.registry
    original = registry.handle_call

    def handle_call(peer, message):
        calls.append((peer.peer_id, bytes(message)))
        original(peer, message)

    server.call(setattr, registry, "handle_call", handle_call)
    return calls


def in_order(value):
    """`value` with each dict as the list of its items: equal only with the keys in the same order."""
    if isinstance(value, dict):
        return [(k, in_order(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [in_order(v) for v in value]
    return value


def peers_of(server, room):
    return [p for r in server.rooms() if r["room"] == room for p in r["peers"]]


# --- joining -------------------------------------------------------------------------------


@pytest.mark.parametrize("path", ["direct", "gateway"])
async def test_join_reports_status_items_and_the_join_result(room_server, pool, path):
    if path == "gateway":
        token = room_server.make_token("alice", "lobby", audience="gateway", address=None)
    else:
        token = room_server.make_token("alice", "lobby")
    room = pool.join_room(room_server.gateway_url, token)
    assert isinstance(room, VornRoom)
    assert (room.own_peer_id, room.customer, room.stats) == (None, None, None)
    stream = room.rpcs()
    assert isinstance(stream, VornRpcStream) and stream.__aiter__() is stream

    assert await stream.__anext__() == JOINING_INITIAL
    joined = await asyncio.wait_for(room.joined(), TIMEOUT)
    assert joined == (room.own_peer_id, "lobby", "local")
    assert await room.joined() == joined
    assert (room.name, room.customer) == ("lobby", "local")

    items = await read_until(stream, event_named("NewReconnectToken"))
    assert JOINED in items
    server_joined = [i["Joined"] for i in items if "Joined" in i]
    assert server_joined == [{"own_peer_id": joined[0], "room_id": "lobby", "customer": "local", "user_id": "alice"}]
    assert [p["peer_id"] for p in peers_of(room_server, "lobby")] == [joined[0]]

    stats = room.stats
    assert isinstance(stats, VornConnectionStats)
    assert stats.udp_tx_datagrams > 0 and stats.udp_rx_bytes > 0 and stats.rtt > 0
    assert 0.0 <= stats.udp_tx_loss <= 100.0

    room.close()
    assert (await read_until(stream, has_status("closed")))[-1] == CLOSED_BY_USER
    await until(lambda: room.stats is None)
    with pytest.raises(VornError, match="^failed to join room: room closed by user request$"):
        await room.joined()
    await until(lambda: not peers_of(room_server, "lobby"))


async def test_first_join_rejected_fails_after_one_attempt(room_server, pool):
    room_server.reject_next_join("not today", count=5)
    room = pool.join_room(room_server.gateway_url, room_server.make_token())
    message = "open room was rejected: not today"
    with pytest.raises(VornError, match=f"^failed to join room: {message}$"):
        await asyncio.wait_for(room.joined(), TIMEOUT)
    items = await read_until(room.rpcs(), has_status("closed"))
    assert items == [JOINING_INITIAL, {"RoomStatusChanged": {"message": message, "status": "closed"}}]
    assert len(room_server.server.join_rejections) == 4
    assert room.dump()["join"] == f"failed: {message}"


async def test_rejection_during_a_reconnect_closes_the_room_after_three_attempts(room_server, pool):
    room = pool.join_room(room_server.gateway_url, room_server.make_token())
    stream = room.rpcs()
    own, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
    await read_until(stream, event_named("NewReconnectToken"))

    room_server.reject_next_join("go away", count=10)
    room_server.kick(own)
    items = await read_until(stream, has_status("closed"))
    statuses = [i["RoomStatusChanged"] for i in items if status_of(i)]
    rejected = "open room was rejected: go away"
    assert [s["status"] for s in statuses] == ["joining", "joining", "joining", "closed"]
    assert [s["message"] for s in statuses[1:]] == [rejected] * 3
    assert len(room_server.server.join_rejections) == 7
    with pytest.raises(VornError, match=f"^failed to join room: {rejected}$"):
        await room.joined()


@pytest.mark.parametrize("fault", ["kick", "restart", "crash"])
async def test_rejoin_replays_the_latest_join_data(room_server, pool, fault):
    hellos = record_hellos(room_server)
    room = pool.join_room(room_server.gateway_url, room_server.make_token("bob", ["a", "b"]), room_name="b",
                          user_data={"v": 1}, parameters={"p": 1}, channel_masks={0: 3, 7: 1})
    stream = room.rpcs()
    own, room_id, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
    assert room_id == "b"
    fresh_token = (await read_until(stream, event_named("NewReconnectToken")))[-1]["NewReconnectToken"]["token"]
    room.send_rpc({"ChangeSelf": {"user_data": {"v": 2}}})
    room.set_channel_masks({0: 5, 9: 2})
    room.send_rpc({"Ping": {"id": 1}})  # answered after the commands before it took effect
    await read_until(stream, event_named("Pong"))
    assert peers_of(room_server, "b")[0]["masks"] == {0: 5, 9: 2}

    if fault == "kick":
        room_server.kick(own)
    else:
        room_server.restart(graceful=fault == "restart")
    items = await read_until(stream, has_status("joining"))
    assert items[-1]["RoomStatusChanged"]["message"] != "initial connect"
    await read_until(stream, has_status("joined"))
    own_again, room_again, _ = await asyncio.wait_for(room.joined(), TIMEOUT)

    assert len(hellos) == 2
    first, again = hellos
    assert first.token != fresh_token and again.token == fresh_token
    assert (first.room_id, again.room_id) == ("b", "b")
    assert msgpack.unpackb(first.user_data) == {"v": 1} and msgpack.unpackb(again.user_data) == {"v": 2}
    # Masks for single peers are never carried into a session, the first one included.
    assert first.channel_masks == [(0, 3)] and again.channel_masks == [(0, 5)]
    assert again.parameters == {"p": 1} and again.platform_identifiers == first.platform_identifiers
    assert peers_of(room_server, "b") == [{"peer_id": own_again, "user_id": "bob", "masks": {0: 5}}]
    assert room_again == "b" and room.own_peer_id == own_again


# --- the gateway on a rejoin ----------------------------------------------------------------

SIMILAR = "received similar token"
LOST = "connection lost"


async def statuses_until(stream, done, timeout=TIMEOUT):
    """The room's status reports as (status, message), read until `done(reports)` holds."""
    got = []

    async def run():
        async for item in stream:
            if status_of(item):
                got.extend(statuses_in([item]))
                if done(got):
                    return

    await asyncio.wait_for(run(), timeout)
    return got


def statuses_in(items):
    return [(i["RoomStatusChanged"]["status"], i["RoomStatusChanged"]["message"]) for i in items if status_of(i)]


def refused(server):
    """The HTTPS client's own text for the gateway's port when nothing listens there."""
    port = server.info["gateway_port"]
    return re.compile(rf"Failed to connect to 127\.0\.0\.1 port {port} after \d+ ms: Could(n't| not) connect to server")


def rejoins_through_the_gateway(server):
    """From now on the server's reconnect tokens name no media server: every rejoin asks the gateway first."""

    def send_reconnect_token(peer):
        token = server.make_token(peer.claims.uid, peer.room.name, audience="gateway", address=None)
        peer.link.send_event({"NewReconnectToken": {"token": token}})

    server.call(setattr, server.server.registry, "send_reconnect_token", send_reconnect_token)


def record_gateway_requests(server):
    """(monotonic time, Authorization header) of each request the running gateway answers, in order."""
    requests = []
    gateway = server.server._gateway
    answer = gateway._handle

    def handle(method, headers, body):
        requests.append((time.monotonic(), headers.get("authorization")))
        return answer(method, headers, body)

    server.call(setattr, gateway, "_handle", handle)
    return requests


async def join_through_the_gateway(server, pool, uid):
    """A room joined with a token for the gateway alone; its stream (read past the server's reconnect
    token), own peer ID and that token."""
    rejoins_through_the_gateway(server)
    room = pool.join_room(server.gateway_url, server.make_token(uid, "gw", audience="gateway", address=None))
    stream = room.rpcs()
    own, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
    items = await read_until(stream, event_named("NewReconnectToken"))
    return room, stream, own, items[-1]["NewReconnectToken"]["token"]


@pytest.mark.parametrize("fault, texts", [
    ("invalid_token", ["gateway returned invalid token"]),
    ("same_token", [SIMILAR] * 3),
    ("down", ["refused"] * 3),
])
async def test_first_join_through_a_faulty_gateway_gives_up_as_its_failures_count(room_server, pool, fault, texts):
    # A failure that counts ends the first join at once; one that does not, after three attempts.
    room_server.gateway_fault(fault)
    room = pool.join_room(room_server.gateway_url, room_server.make_token("f", "gw", audience="gateway", address=None))
    got = await statuses_until(room.rpcs(), lambda got: got[-1][0] == "closed")
    if fault == "down":
        assert all(refused(room_server).fullmatch(m) for _, m in got[1:]), got
        got = got[:1] + [(s, "refused") for s, _ in got[1:]]
    assert got == [("joining", "initial connect")] + [("joining", t) for t in texts[:-1]] + [("closed", texts[-1])]
    with pytest.raises(VornError, match="^failed to join room: "):
        await room.joined()


@pytest.mark.parametrize("fault, loss", [("same_token", "kick"), ("down", "restart")])
async def test_rejoin_retries_a_gateway_that_fails_softly_until_it_answers_again(room_server, pool, fault, loss):
    room, stream, own, reconnect_token = await join_through_the_gateway(room_server, pool, "soft")
    requests = record_gateway_requests(room_server)
    room_server.gateway_fault(fault)
    if loss == "kick":
        room_server.kick(own)
    else:
        room_server.restart()
    failing = await statuses_until(stream, lambda got: len(got) == 7)
    room_server.gateway_fault("off")
    got = failing + await statuses_until(stream, lambda got: got[-1][0] != "joining")

    assert got[0] == ("joining", LOST)
    assert got[-1] == ("joined", "")
    failure = re.compile(SIMILAR) if fault == "same_token" else refused(room_server)
    assert all(s == "joining" and failure.fullmatch(m) for s, m in got[1:-1]), got
    own_again, _, _ = await room.joined()
    await until(lambda: [p["peer_id"] for p in peers_of(room_server, "gw")] == [own_again])

    if fault == "same_token":
        # Each attempt presented the server's reconnect token, the one the gateway kept handing back.
        assert {auth for _, auth in requests[:6]} == {f"Bearer {reconnect_token}"}
        # The back-off waits between the requests. Over five gaps its climbing tiers give at least
        # 0.1 + 0.2 + 0.2 + 0.5 s less 10 % jitter, even if one attempt took 5 s and so lowered the tier.
        # A lower bound only: a slow machine lengthens the gaps; a busy loop or a flat back-off falls short.
        assert requests[5][0] - requests[0][0] >= 0.9


@pytest.mark.parametrize("recovers", [False, True])
async def test_rejoin_after_the_gateway_returns_an_invalid_token(room_server, pool, recovers):
    room, stream, own, reconnect_token = await join_through_the_gateway(room_server, pool, "hard")
    requests = record_gateway_requests(room_server)
    room_server.gateway_fault("invalid_token")
    room_server.kick(own)
    invalid = ("joining", "gateway returned invalid token")
    if recovers:
        # The malformed answer is not kept: once the gateway answers well, the room's own token admits it.
        got = await statuses_until(stream, lambda got: got[-1] == invalid)
        room_server.gateway_fault("off")
        got += await statuses_until(stream, lambda got: got[-1][0] != "joining")
        assert got[0] == ("joining", LOST) and got[-1] == ("joined", "")
        assert set(got[1:-1]) == {invalid}, got
        await room.joined()
    else:
        # Each failure counts: the third ends the room.
        got = await statuses_until(stream, lambda got: got[-1][0] == "closed")
        assert got == [("joining", LOST), invalid, invalid, ("closed", "gateway returned invalid token")]
        with pytest.raises(VornError, match="^failed to join room: gateway returned invalid token$"):
            await room.joined()
    # Every request presented the server's reconnect token.
    assert {auth for _, auth in requests} == {f"Bearer {reconnect_token}"}


async def test_rejoin_waits_for_a_stalled_gateway_and_close_does_not(room_server, pool):
    room, stream, own, _ = await join_through_the_gateway(room_server, pool, "stall")

    def held():
        gateway = room_server.server._gateway
        return gateway.held if gateway is not None else 0

    room_server.gateway_fault("stall")
    room_server.kick(own)
    assert await statuses_until(stream, lambda got: True) == [("joining", LOST)]
    await until(lambda: held() == 1)
    room_server.gateway_fault("off")  # the held request is answered
    items = await read_until(stream, event_named("NewReconnectToken"))
    assert statuses_in(items) == [("joined", "")]
    own, _, _ = await room.joined()

    # close() ends a room whose exchange hangs without waiting for the HTTPS client's 30 s time-out
    # (the wait for the status gives up sooner).
    room_server.gateway_fault("stall")
    room_server.kick(own)
    await until(lambda: held() == 1)
    room.close()
    assert await statuses_until(stream, lambda got: got[-1][0] == "closed") == [
        ("joining", LOST), ("closed", "room closed by user request")]


# --- commands ------------------------------------------------------------------------------


async def test_two_rooms_in_one_pool_exchange_messages_and_commands_while_connecting_are_dropped(room_server, pool):
    a = pool.join_room(room_server.gateway_url, room_server.make_token("a", "chat"))
    a_id, _, _ = await asyncio.wait_for(a.joined(), TIMEOUT)
    b = pool.join_room(room_server.gateway_url, room_server.make_token("b", "chat"))
    b.send_rpc({"SendMessage": {"message": "too early"}})  # still connecting: dropped
    b_id, _, _ = await asyncio.wait_for(b.joined(), TIMEOUT)
    assert a_id != b_id and a.id != b.id

    a_events = a.rpcs()
    joined = await read_until(a_events, event_named("PeerJoined"))
    assert joined[-1]["PeerJoined"]["peer_id"] == b_id
    b.send_rpc({"SendMessage": {"message": {"text": "hi"}}})
    received = await read_until(a_events, event_named("MessageReceived"))
    assert received[-1] == {"MessageReceived": {"sender_peer_id": b_id, "message": {"text": "hi"}}}
    assert not any("MessageReceived" in i for i in received[:-1])

    b.send_rpc({"ChangeSelf": {"user_data": [1, 2]}})
    changed = await read_until(a_events, event_named("PeerChanged"))
    assert changed[-1] == {"PeerChanged": {"peer_id": b_id, "user_data": [1, 2]}}

    b.close()
    left = await read_until(a_events, event_named("PeerLeft"))
    assert left[-1] == {"PeerLeft": {"peer_id": b_id}}


async def test_maps_keep_their_key_order_from_member_to_server_to_member(room_server, pool):
    hellos, calls = record_hellos(room_server), record_calls(room_server)
    user_data = {"zeta": "z", "alpha": {"ü": 1, "a": [True, {"b": 0, "a": None}]}}
    parameters = {"p": 1, "b": {"d": 1, "c": 2}}
    message = {"name": "x", "n": 1, "nested": {"z": [{"y": 1, "x": 2}], "a": None}, "é": {"ß": 2, "Z": 3}}
    changed = {"v": 2, "u": {"t": 3, "s": 4}}
    a = pool.join_room(room_server.gateway_url, room_server.make_token("a", "order"))
    a_events = a.rpcs()
    await asyncio.wait_for(a.joined(), TIMEOUT)
    b = pool.join_room(room_server.gateway_url, room_server.make_token("b", "order"), user_data=user_data,
                       parameters=parameters)
    b_id, _, _ = await asyncio.wait_for(b.joined(), TIMEOUT)
    joined = (await read_until(a_events, event_named("PeerJoined")))[-1]["PeerJoined"]
    b.send_rpc({"SendMessage": {"message": message}})
    b.send_rpc({"ChangeSelf": {"user_data": changed}})
    items = await read_until(a_events, event_named("PeerChanged"))

    # The other member gets the maps in the order they were given, the events' own keys in the
    # server's order.
    assert in_order(joined["user_data"]) == in_order(user_data)
    received = [i for i in items if "MessageReceived" in i or "PeerChanged" in i]
    assert [in_order(i) for i in received] == in_order([
        {"MessageReceived": {"sender_peer_id": b_id, "message": message}},
        {"PeerChanged": {"peer_id": b_id, "user_data": changed}},
    ])

    # The server received them packed in that order.
    assert hellos[-1].user_data == msgpack.packb(user_data)
    assert in_order(hellos[-1].parameters) == in_order(parameters)
    sent = [msgpack.unpackb(m) for peer, m in calls if peer == b_id]
    assert sent == [{"SendMessage": {"peer_ids": [], "message": msgpack.packb(message)}},
                    {"ChangeSelf": {"user_data": msgpack.packb(changed)}}]
    a.close()
    b.close()


def typed(value):
    """`value` with each dict as its items and each scalar with its type: equal only when the keys
    come in the same order and 1.0 stays a float."""
    if isinstance(value, dict):
        return ("dict", [(k, typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return [typed(v) for v in value]
    return (type(value).__name__, value)


def depth_of(value):
    """How many one-item lists nest around None (read without recursion)."""
    depth = 0
    while isinstance(value, list):
        assert len(value) == 1
        value, depth = value[0], depth + 1
    assert value is None
    return depth


F64_NAN = b"\xcb\x7f\xf8" + bytes(6)
F64_ONE = b"\xcb\x3f\xf0" + bytes(6)
F32_TENTH = b"\xca\x3d\xcc\xcc\xcd"
F32_MINUS_INF = b"\xca\xff\x80\x00\x00"

# A peer's packed message as the listener reads it.
PACKED_VALUES = [
    ("binary", b"\xc4\x02\x00\xff", [0, 255]),
    ("extension", b"\x92\xd6\x05\x01\x02\x03\x04\xc7\x00\xfe", [[5, [1, 2, 3, 4]], [-2, []]]),
    ("keys that are not strings", b"\x85\x01\xa1x\xff\xc0\xc3\x00\xc0\x00\xca\x3f\xc0\x00\x00\x01",
     {"1": "x", "-1": None, "true": 0, "null": 0, "1.5": 1}),
    ("keys that hold values", b"\x82\x92\x01\xa1k\x81\xc4\x01\x07" + F64_ONE + b"\x81\xa2\"\n\x00\x01",
     {'[1,"k"]': {"[7]": 1.0}, '{"\\"\\n":0}': 1}),
    ("a key text and a string key", b"\x82\x01\xa1a\xa11\xa1b", {"1": "b"}),
    ("a key repeated", b"\x83\xa1b\x01\xa1a\x02\xa1b\x03", {"b": 3, "a": 2}),
    ("floats", b"\x95" + F64_NAN + F32_MINUS_INF + F64_ONE + F32_TENTH + b"\xca\x3f\x80\x00\x00",
     [None, None, 1.0, 0.1, 1.0]),
    ("integers", b"\x94\xcf" + b"\xff" * 8 + b"\xd3\x80" + bytes(7) + b"\xd0\x05\xe0",
     [2**64 - 1, -2**63, 5, -32]),
    ("invalid UTF-8", b"\x82\xa2k\xff\xa3\xed\xa0\x80\xa4a\xf0\x9f\x98\xa4\xf0\x9f\x98\x80",
     {"k\ufffd": "\ufffd\ufffd\ufffd", "a\ufffd": "\U0001F600"}),
    ("controls and quotes", b"\xa4\x00\"\\\x1f", "\x00\"\\\x1f"),
    ("not one value", b"\x01\x02", [1, 2]),
    ("a reserved marker", b"\x92\xc1\x01", [146, 193, 1]),
    ("a key inside a key", b"\x81\x81\x81\xc0\x00\x00\x00", [129, 129, 129, 192, 0, 0, 0]),
]


async def test_values_reach_python_as_their_json_would(room_server, pool):
    listener = pool.join_room(room_server.gateway_url, room_server.make_token("a", "values"))
    await asyncio.wait_for(listener.joined(), TIMEOUT)
    events = listener.rpcs()
    member = await raw_member(room_server, "m", "values")
    try:
        await read_until(events, event_named("PeerJoined"))
        deep = [b"\x91" * 1024 + b"\xc0", b"\x91" * 1025 + b"\xc0"]
        for payload in [p for _, p, _ in PACKED_VALUES] + deep:
            member.call({"SendMessage": {"message": payload}})
        # Values the server itself writes into an event, not packed by the peer.
        parameters = {"p": [b"\x00\xff", msgpack.ExtType(5, b"\x01"), {1: "x", None: 0, 2.5: 1.0}, float("nan")]}
        member.call({"ChangeSelf": {"parameters": parameters}})

        items = await read_until(events, event_named("PeerChanged"))
        received = [i["MessageReceived"]["message"] for i in items if "MessageReceived" in i]
        assert len(received) == len(PACKED_VALUES) + 2
        for (what, _, expected), got in zip(PACKED_VALUES, received):
            assert typed(got) == typed(expected), what
        assert depth_of(received[-2]) == 1024
        assert received[-1] == [0x91] * 1025 + [0xc0]
        changed = items[-1]["PeerChanged"]
        assert typed(changed["parameters"]) == typed(
            {"p": [[0, 255], [5, [1]], {"1": "x", "null": 0, "2.5": 1.0}, None]})
    finally:
        await member.close()
        listener.close()


async def test_set_channel_masks_reaches_the_server(room_server, pool):
    room = pool.join_room(room_server.gateway_url, room_server.make_token("m", "masks"))
    stream = room.rpcs()
    await asyncio.wait_for(room.joined(), TIMEOUT)
    for masks, reset, expected in [
        ({0: 1}, True, {0: 1}),
        ({4: 2**64 - 1}, False, {0: 1, 4: 2**64 - 1}),
        ({}, True, {}),
    ]:
        room.set_channel_masks(masks, reset=reset)
        room.send_rpc({"Ping": {"id": 7}})
        await read_until(stream, event_named("Pong"))
        assert peers_of(room_server, "masks")[0]["masks"] == expected


async def test_an_invalid_command_raises_and_the_session_and_its_sockets_stay(room_server, pool):
    a = pool.join_room(room_server.gateway_url, room_server.make_token("a", "invalid"))
    events = a.rpcs()
    await asyncio.wait_for(a.joined(), TIMEOUT)
    b = pool.join_room(room_server.gateway_url, room_server.make_token("b", "invalid"))
    b_id, _, _ = await asyncio.wait_for(b.joined(), TIMEOUT)
    b_sockets = b.sockets()
    sock = a.create_socket(b_id)
    sock.send(b"before")
    assert (await asyncio.wait_for(b_sockets.__anext__(), TIMEOUT)).data == b"before"

    variants = "expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"
    for rpc, reason in [
        ({"Ping": {"id": -1}}, "invalid value: integer `-1`, expected u32"),
        ({"Ping": {"id": 2**32}}, "invalid value: integer `4294967296`, expected u32"),
        ({"Ping": {}}, "missing field `id`"),
        ({"Pong": {"id": 1}}, f"unknown variant `Pong`, {variants}"),
        ("Ping", "invalid type: unit variant, expected struct variant"),
        ([{"Ping": {"id": 1}}], "invalid type: sequence, expected enum Call"),
        ({"Ping": {"id": 1}, "SendMessage": {"message": 1}},
         "invalid length 2, expected enum Call as a map with a single key"),
        ({"SendMessage": {"peer_ids": [-2], "message": 1}}, "invalid value: integer `-2`, expected u32"),
        ({"SetChannelMasks": {"masks": [[0]]}}, "invalid length 1, expected a tuple of size 2"),
        ({"ChangeSelf": {"tags": "t"}}, 'invalid type: string "t", expected a sequence'),
        ({"SendMessage": {"message": functools.reduce(lambda v, _: [v], range(200), 0)}}, None),
    ]:
        with pytest.raises(VornError, match=f"^invalid rpc format: {re.escape(reason or '')}") as raised:
            a.send_rpc(rpc)
        assert reason is None or str(raised.value) == f"invalid rpc format: {reason}"

    # The session is the one joined before: a command still goes through, no status changed, the
    # socket still carries messages.
    a.send_rpc({"Ping": {"id": 3}})
    items = await read_until(events, event_named("Pong"))
    assert [i for i in items if status_of(i)] == [JOINING_INITIAL, JOINED]
    sock.send(b"after")
    assert (await asyncio.wait_for(b_sockets.__anext__(), TIMEOUT)).data == b"after"
    assert len(peers_of(room_server, "invalid")) == 2


async def test_close_while_connecting_ends_the_room_at_once(room_server, pool, silent_token):
    room = pool.join_room(room_server.gateway_url, silent_token)
    await asyncio.sleep(0.2)
    room.close()
    items = await read_until(room.rpcs(), has_status("closed"), timeout=5.0)
    assert items == [JOINING_INITIAL, CLOSED_BY_USER]
    with pytest.raises(VornError, match="^failed to join room: room closed by user request$"):
        await room.joined()
    assert room.dump()["is_closed"]


# --- the pool ------------------------------------------------------------------------------


@pytest.mark.parametrize("when", ["connecting", "joined"])
async def test_pool_shutdown_stops_its_rooms(room_server, silent_token, when):
    pool = VornConnectionPool()
    token = silent_token if when == "connecting" else room_server.make_token("s", "shut")
    room = pool.join_room(room_server.gateway_url, token)
    stream = room.rpcs()
    assert await stream.__anext__() == JOINING_INITIAL
    if when == "joined":
        await asyncio.wait_for(room.joined(), TIMEOUT)
        await read_until(stream, event_named("NewReconnectToken"))
    pending = asyncio.ensure_future(room.joined()) if when == "connecting" else None
    pool.shutdown()
    pool.shutdown()
    with pytest.raises(VornError, match="^connection pool has been shut down$"):
        pool.join_room(room_server.gateway_url, room_server.make_token())
    if when == "joined":
        await until(lambda: not peers_of(room_server, "shut"))
    else:
        # A join still pending stays pending while the room object exists...
        assert await nothing_within(asyncio.shield(pending))
    # ... no status is reported once the runtime has stopped ...
    assert await nothing_within(stream.__anext__())
    # ... and releasing the room ends the waits.
    del room
    gc.collect()
    assert await asyncio.wait_for(stream.__anext__(), TIMEOUT) is None
    if pending is not None:
        with pytest.raises(VornError, match="^room has been closed$"):
            await asyncio.wait_for(pending, TIMEOUT)


async def test_pool_as_async_context_manager(room_server):
    async with VornConnectionPool() as pool:
        assert isinstance(pool, VornConnectionPool)
        room = pool.join_room(room_server.gateway_url, room_server.make_token("c", "ctx"))
        await asyncio.wait_for(room.joined(), TIMEOUT)
    with pytest.raises(VornError, match="has been shut down"):
        pool.join_room(room_server.gateway_url, room_server.make_token())
    await until(lambda: not peers_of(room_server, "ctx"))
    assert await pool.__aexit__(None, None, None) is False


# --- streams -------------------------------------------------------------------------------


async def test_streams_of_a_room_share_items_without_duplicates_or_losses(room_server, pool):
    room = pool.join_room(room_server.gateway_url, room_server.make_token("p", "pings"))
    first = room.rpcs()
    await asyncio.wait_for(room.joined(), TIMEOUT)
    await read_until(first, event_named("NewReconnectToken"))

    # Waits that are cancelled or time out take nothing with them.
    for _ in range(20):
        assert await nothing_within(first.__anext__(), 0.01)
    cancelled = asyncio.ensure_future(first.__anext__())
    await asyncio.sleep(0)
    cancelled.cancel()

    count = 200
    got = []

    async def consume(stream):
        while len(got) < count:
            item = await stream.__anext__()
            got.append(item["Pong"]["id"])
            await asyncio.sleep(0)

    consumers = [asyncio.ensure_future(consume(s)) for s in (first, room.rpcs(), room.rpcs())]
    for i in range(count):
        room.send_rpc({"Ping": {"id": i}})
    await asyncio.wait_for(until(lambda: len(got) >= count), TIMEOUT)
    await asyncio.sleep(0.2)
    for c in consumers:
        c.cancel()
    assert sorted(got) == list(range(count))
    assert await nothing_within(first.__anext__(), 0.2)


def test_waiters_on_a_closed_loop_lose_nothing(room_server):
    pool = VornConnectionPool()
    room = pool.join_room(room_server.gateway_url, room_server.make_token("l", "loops"))
    stream = room.rpcs()

    async def call(method):
        return method()

    def on_a_closed_loop(method):
        loop = asyncio.new_event_loop()
        try:
            return loop.run_until_complete(call(method))
        finally:
            loop.close()

    stale_join = on_a_closed_loop(room.joined)

    async def drain():
        await asyncio.wait_for(room.joined(), TIMEOUT)
        await read_until(stream, event_named("NewReconnectToken"))

    asyncio.run(drain())
    stale_item = on_a_closed_loop(stream.__anext__)

    async def ping():
        room.send_rpc({"Ping": {"id": 5}})
        return await asyncio.wait_for(stream.__anext__(), TIMEOUT)

    # The answer goes to the waiter on the closed loop first, then back to the queue.
    assert asyncio.run(ping()) == {"Pong": {"id": 5}}
    assert not stale_join.done() and not stale_item.done()
    pool.shutdown()


def test_interpreter_exits_cleanly_with_rooms_and_waits_left_open(silent_token):
    code = """if True:
        import asyncio, os, vorn_voice
        pool = vorn_voice.VornConnectionPool()
        room = pool.join_room("127.0.0.1:9", os.environ["VORN_TEST_TOKEN"])
        other = vorn_voice.VornConnectionPool().join_room("127.0.0.1:9", os.environ["VORN_TEST_TOKEN"])
        stream = room.rpcs()

        async def main():
            print(await stream.__anext__())
            return stream.__anext__(), room.joined(), other.joined()

        pending = asyncio.run(main())
        print("exiting")
    """
    env = {**os.environ, "VORN_TEST_TOKEN": silent_token}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [str(JOINING_INITIAL), "exiting"]


async def test_an_unread_room_keeps_the_newest_64_mib_of_events(room_server, pool, caplog):
    reader = pool.join_room(room_server.gateway_url, room_server.make_token("reader", "flood"))
    await asyncio.wait_for(reader.joined(), TIMEOUT)
    writer = pool.join_room(room_server.gateway_url, room_server.make_token("writer", "flood"))
    await asyncio.wait_for(writer.joined(), TIMEOUT)
    pad = "x" * (900 << 10)
    count = 80  # about 70 MiB of events
    for i in range(count):
        writer.send_rpc({"SendMessage": {"message": {"i": i, "pad": pad}}})
    writer.send_rpc({"SendMessage": {"message": {"i": count}}})

    def dropped():
        return any("dropped" in r.getMessage() and "unread room events" in r.getMessage() for r in caplog.records)

    await until(dropped, timeout=60.0)
    stream = reader.rpcs()
    received = []
    while not received or received[-1] != count:
        item = await asyncio.wait_for(stream.__anext__(), TIMEOUT)
        if "MessageReceived" in item:
            received.append(item["MessageReceived"]["message"]["i"])
    assert received == list(range(received[0], count + 1))
    assert 0 < received[0] < count - 60


async def test_releasing_the_room_closes_it_and_ends_every_stream(room_server, pool):
    room = pool.join_room(room_server.gateway_url, room_server.make_token("r", "release"))
    streams = [room.rpcs(), room.rpcs()]
    await asyncio.wait_for(room.joined(), TIMEOUT)
    await read_until(streams[0], event_named("NewReconnectToken"))
    room.close()
    assert (await read_until(streams[0], has_status("closed")))[-1] == CLOSED_BY_USER
    # Drained after close(): the streams keep waiting while the room object exists.
    waiting = [asyncio.ensure_future(s.__anext__()) for s in streams]
    assert await nothing_within(asyncio.shield(waiting[0]), 0.3)

    joined = room.joined()
    del room
    gc.collect()
    assert await asyncio.wait_for(asyncio.gather(*waiting), TIMEOUT) == [None, None]
    assert [await s.__anext__() for s in streams for _ in range(2)] == [None] * 4
    with pytest.raises(VornError, match="^failed to join room"):
        await joined


async def test_releasing_a_joined_room_without_close_leaves_the_server(room_server, pool):
    room = pool.join_room(room_server.gateway_url, room_server.make_token("q", "drop"))
    stream = room.rpcs()
    await asyncio.wait_for(room.joined(), TIMEOUT)
    del room
    gc.collect()
    await until(lambda: not peers_of(room_server, "drop"))
    assert (await read_until(stream, lambda item: False))[-1] is None


async def test_with_block_closes_the_room_and_lets_the_exception_through(room_server, pool):
    room = pool.join_room(room_server.gateway_url, room_server.make_token("w", "with"))
    await asyncio.wait_for(room.joined(), TIMEOUT)
    with pytest.raises(KeyError):
        with room as entered:
            assert entered is None
            raise KeyError("boom")
    assert (await read_until(room.rpcs(), has_status("closed")))[-1] == CLOSED_BY_USER


# --- arguments, dump, docs -----------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"token": None}, TypeError, "^join_room\\(\\) needs either `token` or `authorization`$"),
        ({"cipher": object()}, TypeError, "^cipher must be a VornCipher$"),
        ({"token": 5}, TypeError, "'token' must be str"),
        ({"gateway": None}, TypeError, "'gateway' must be str"),
        ({"rom_name": "x"}, TypeError, "unexpected keyword argument 'rom_name'"),
        ({"gateway": "https://"}, VornError, "^invalid gateway URL: "),
        ({"channel_masks": {-1: 1}}, OverflowError, None),
        ({"channel_masks": {2**32: 1}}, OverflowError, None),
        ({"channel_masks": [(0, 1)]}, TypeError, "'channel_masks' must be dict"),
        ({"user_data": object()}, TypeError, None),
        ({"parameters": {1: 2}}, TypeError, None),
    ],
)
def test_join_room_argument_errors(kwargs, error, message):
    pool = VornConnectionPool()
    arguments = {"gateway": "gateway.example.com", "token": "secret-token", **kwargs}
    with pytest.raises(error, match=message) as raised:
        pool.join_room(**arguments)
    assert "secret" not in str(raised.value)
    pool.shutdown()


def test_command_argument_errors():
    pool = VornConnectionPool()
    room = pool.join_room("127.0.0.1:9", "t")
    for call, error in [
        (lambda: room.set_channel_masks([(0, 1)]), TypeError),
        (lambda: room.set_channel_masks({0: -1}), OverflowError),
        (lambda: room.set_channel_masks({0: 2**64}), OverflowError),
        (lambda: room.send_rpc({"a": {1, 2}}), TypeError),
    ]:
        with pytest.raises(error):
            call()
    nested = []
    nested.append(nested)
    with pytest.raises(ValueError):
        room.send_rpc(nested)
    pool.shutdown()


def test_dump_shows_the_join_data_with_the_token_redacted(silent_token):
    pool = VornConnectionPool()
    room = pool.join_room("127.0.0.1:9", silent_token, room_name="silent", user_data={"u": 1},
                          parameters={"k": [1, "x"]}, channel_masks={0: 6})
    dump = room.dump()
    assert list(dump) == ["cipher", "gateway", "hello", "id", "is_closed", "join", "own_peer_id", "server_address"]
    assert silent_token not in repr(dump)
    hello = dump.pop("hello")
    assert hello["token"] == "<redacted>"
    assert (hello["room_id"], hello["parameters"], hello["channel_masks"]) == ("silent", {"k": [1, "x"]}, [[0, 6]])
    assert msgpack.unpackb(hello["user_data"]) == {"u": 1}
    assert hello["platform_identifiers"] == ["brelp-2.0.0", "linux-x86_64"]
    assert dump == {"cipher": False, "gateway": dump["gateway"], "id": room.id, "is_closed": False,
                    "join": "pending", "own_peer_id": None, "server_address": None}
    assert dump["gateway"].startswith("https://127.0.0.1:9")
    other = pool.join_room("http://example.com", "ignored", room_name="ignored",
                           authorization={"token": silent_token, "room_id": "silent", "parameters": {"a": 1}})
    hello = other.dump()["hello"]
    assert (hello["room_id"], hello["parameters"], other.name) == ("silent", {"a": 1}, "silent")
    assert other.dump()["gateway"].startswith("http://example.com") and other.id > room.id
    text = pool.join_room("gateway.example.com", authorization=f'{{"token": "{silent_token}"}}')
    assert text.name is None and text.dump()["hello"]["platform_identifiers"][-1] == "linux-x86_64"
    pool.shutdown()


@pytest.mark.parametrize("obj, signature, opening", [
    (VornConnectionPool, "()", "VORN connection pool for managing room connections.\n\n"
     "Supports async context manager for automatic cleanup:"),
    (VornConnectionPool.join_room,
     "($self, gateway, token=None, room_name=None, user_data=None, parameters=None, channel_masks=None, "
     "cipher=None, authorization=None)", "Join a room on the VORN server."),
    (VornConnectionPool.shutdown, "($self)", "Shut down the connection pool and all rooms."),
    (VornConnectionPool.__aexit__, "($self, _exc_type, _exc_val, _exc_tb)", None),
    (VornRoom.joined, "($self)", "Wait for the room to be joined."),
    (VornRoom.send_rpc, "($self, rpc)", "Send an RPC command to the room."),
    (VornRoom.set_channel_masks, "($self, masks, reset=True)",
     "Tell the server which channels of which peers to receive."),
    (VornRoom.close, "($self)", "Close the room connection."),
    (VornRoom.rpcs, "($self)", "Get an async iterator for RPCs and status changes, delivered as dicts."),
    (VornRoom.dump, "($self)", "Dump the room state for debugging.\n\nMirrors what the C API's state dump"),
    (VornRoom.__exit__, "($self, exc_type, exc_value, traceback)", None),
])
def test_text_signatures_and_docstrings(obj, signature, opening):
    assert obj.__text_signature__ == signature
    assert opening is None or obj.__doc__.startswith(opening)


def test_class_and_property_docstrings():
    assert VornRoom.__doc__.startswith("VORN room for voice chat communication.\n\nReceive events using separate streams:")
    assert '# Receive RPCs (returned as Python dicts, e.g. {"PeerJoined": {...}})' in VornRoom.__doc__
    assert "async with VornConnectionPool() as pool:" in VornConnectionPool.__doc__
    assert "gateway: The gateway URL (" in VornConnectionPool.join_room.__doc__
    assert ("Returns:\n    An VornRoom instance; await room.joined() for the connection to be established"
            in VornConnectionPool.join_room.__doc__)
    assert "Raises:\n    VornError: If the room is closed before it was joined" in VornRoom.joined.__doc__
    assert VornRoom.name.__doc__.startswith("Get the room name, once known.\n\nSet from the join call")
    for name, doc in [("id", "Get the room's unique reference ID."),
                      ("customer", "Get the customer the room belongs to, once joined."),
                      ("own_peer_id", "Get the own peer ID, once joined."),
                      ("stats", "Get current connection statistics for the room, if connected.")]:
        assert getattr(VornRoom, name).__doc__ == doc
    assert VornConnectionStats.__doc__ == "Statistics for the underlying connection of a room."
    assert VornConnectionStats.rtt.__doc__ == (
        "Current best estimate of the connection latency (round-trip-time) in milliseconds")
    assert VornRpcStream.__doc__ == (
        "Async iterator over incoming RPCs, each a dict with the event name as its only key.")


def test_chat_example_runs_through_a_server_restart():
    example = Path(__file__).resolve().parents[2] / "examples" / "chat.py"
    out = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    for expected in ["alice joined room 'chat' of 'local' as peer", "the server restarts", "both bots are back",
                     "both leave", "done"]:
        assert any(line.startswith(expected) for line in lines), expected
    assert any("'text': 'still there?'" in line and line.strip().startswith("bob <-") for line in lines)
    assert "eyJ" not in out.stdout  # no token is printed

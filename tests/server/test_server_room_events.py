import asyncio

import msgpack
import pytest

from server_helpers import join, join_all, roundtrip
from vorn_server import ServerConfig, start_server
from vorn_server.tokens import verify_token

pytestmark = pytest.mark.asyncio


async def test_peer_joined_goes_both_ways_and_peer_left_follows_close(server):
    alice = await join(server, "alice", user_data=b"A")
    bob = await join(server, "bob", user_data=b"B")
    assert (await alice.next_event("PeerJoined"))["PeerJoined"] == {
        "peer_id": bob.peer_id, "user_id": "bob", "user_data": b"B"}
    assert (await bob.next_event("PeerJoined"))["PeerJoined"]["peer_id"] == alice.peer_id
    assert (alice.peer_id, bob.peer_id) == (1, 2)
    await bob.close()
    assert await alice.next_event("PeerLeft") == {"PeerLeft": {"peer_id": 2}}
    # IDs are not handed out again within the room's life.
    carol = await join(server, "carol")
    assert carol.peer_id == 3


async def test_finishing_the_room_stream_leaves_the_room(server):
    alice, bob = await join_all(server, 2)
    bob.send_raw(b"", end=True)
    assert await alice.next_event("PeerLeft") == {"PeerLeft": {"peer_id": bob.peer_id}}
    assert (await bob.wait_closed()).error_code == 0x100


@pytest.mark.parametrize("how", ["finish-session", "reset-session", "reset-room-stream"])
async def test_ending_the_session_or_room_stream_leaves(server, how):
    alice, bob = await join_all(server, 2)
    if how == "finish-session":
        bob.quic.send_stream_data(bob.session_stream, b"", end_stream=True)
    else:
        bob.quic.reset_stream(bob.room_stream if how == "reset-room-stream" else bob.session_stream, 0x10C)
    bob.transmit()
    assert await alice.next_event("PeerLeft") == {"PeerLeft": {"peer_id": bob.peer_id}}
    assert (await bob.wait_closed()).error_code == 0x100


async def test_change_self_reports_only_what_changed(server):
    alice, bob = await join_all(server, 2)
    bob.call({"ChangeSelf": {"user_data": {"mood": "ok"}}})
    bob.call({"ChangeSelf": {"tags": ["x"], "parameters": {"p": [1, 2]}}})
    first = (await alice.next_event("PeerChanged"))["PeerChanged"]
    second = (await alice.next_event("PeerChanged"))["PeerChanged"]
    assert first.keys() == {"peer_id", "user_data"}
    assert msgpack.unpackb(first["user_data"]) == {"mood": "ok"}
    assert second == {"peer_id": bob.peer_id, "tags": ["x"], "parameters": {"p": [1, 2]}}
    # A later joiner sees the current state.
    carol = await join(server, "carol")
    for _ in range(2):
        joined = (await carol.next_event("PeerJoined"))["PeerJoined"]
        if joined["peer_id"] == bob.peer_id:
            assert joined["tags"] == ["x"] and msgpack.unpackb(joined["user_data"]) == {"mood": "ok"}
    await roundtrip(bob)
    assert not any("PeerChanged" in e for e in bob.pending_events())


async def test_send_message_to_listed_peers_or_all_others(server):
    a, b, c = await join_all(server, 3)
    a.call({"SendMessage": {"peer_ids": [c.peer_id, 77], "message": b"\x81\xa4text\xa2hi"}})
    a.call({"SendMessage": {"peer_ids": [], "message": {"text": "all"}}})
    assert await c.next_event("MessageReceived") == {
        "MessageReceived": {"sender_peer_id": a.peer_id, "message": b"\x81\xa4text\xa2hi"}}
    to_all = (await c.next_event("MessageReceived"))["MessageReceived"]
    assert msgpack.unpackb(to_all["message"]) == {"text": "all"}
    only = (await b.next_event("MessageReceived"))["MessageReceived"]
    assert msgpack.unpackb(only["message"]) == {"text": "all"}
    await roundtrip(a)
    await roundtrip(b)
    assert not any("MessageReceived" in e for e in a.pending_events() + b.pending_events())


@pytest.mark.parametrize(
    "call",
    [
        {"Dance": {}},
        {"Ping": {}},
        {"Ping": {"id": -1}},
        {"SetChannelMasks": {"masks": [[1, -1]], "reset": True}},
        {"SendMessage": {"peer_ids": "all", "message": b""}},
        {"ChangeSelf": {"tags": "x"}},
        [1, 2, 3],
        "Ping",
    ],
)
async def test_unusable_commands_are_dropped_and_the_peer_stays(server, call):
    alice, bob = await join_all(server, 2)
    alice.call(call)
    await roundtrip(alice, 5)
    assert server.rooms()[0]["peers"][0]["masks"] == {}
    assert bob.pending_events() == []


async def test_ping_answers_in_index_and_array_forms(server):
    alice = await join(server)
    alice.send_raw(msgpack.packb({0: [41]}))
    assert await alice.next_event("Pong") == {"Pong": {"id": 41}}


async def test_reconnect_tokens_arrive_periodically():
    config = ServerConfig(reconnect_token_interval=0.1, token_ttl=120)
    async with start_server(config) as server:
        alice = await join(server)
        tokens = [(await alice.next_event("NewReconnectToken"))["NewReconnectToken"]["token"]
                  for _ in range(2)]
        for token in tokens:
            assert verify_token(token, server.keys, "sfu", 0.0).claims.uid == "user"
        await alice.close()


async def test_events_reach_many_peers_in_order(server):
    clients = await join_all(server, 6)
    speaker = clients[0]
    for i in range(20):
        speaker.call({"SendMessage": {"peer_ids": [], "message": bytes([i])}})
    for listener in clients[1:]:
        got = [(await listener.next_event("MessageReceived"))["MessageReceived"]["message"]
               for _ in range(20)]
        assert got == [bytes([i]) for i in range(20)]
    await asyncio.gather(*(c.close() for c in clients))

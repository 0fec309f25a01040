import asyncio
import time

import msgpack
import pytest

from server_helpers import connect, join
from vorn_server import AccessKey
from vorn_server.tokens import verify_token

pytestmark = pytest.mark.asyncio


async def test_join_answers_ok_then_joined_then_reconnect_token(server):
    client = await connect(server)
    token = server.make_token("alice", "lobby")
    assert await client.join(token) == "Ok"
    assert await client.next_event() == {
        "Joined": {"own_peer_id": 1, "room_id": "lobby", "customer": "local", "user_id": "alice"}
    }
    fresh = (await client.next_event())["NewReconnectToken"]["token"]
    verified = verify_token(fresh, server.keys, "sfu", 0.0)
    assert verified.key is server.keys.first()
    assert verified.claims.uid == "alice" and verified.claims.rid == "lobby"
    assert verified.claims.adr == server.media_address and verified.claims.cid == "local"
    # The reconnect token admits to the same room.
    again = await connect(server)
    assert await again.join(fresh) == "Ok"
    assert (await again.next_event("Joined"))["Joined"]["own_peer_id"] == 2
    await client.close()
    await again.close()


def _token(server, **overrides):
    key = server.keys.first()
    claims = {"uid": "u", "rid": "lobby", "aud": "sfu", "exp": int(time.time()) + 60}
    claims.update(overrides)
    return key.sign({k: v for k, v in claims.items() if v is not None})


@pytest.mark.parametrize(
    "make, room_id, message",
    [
        (lambda s: _token(s, exp=int(time.time()) - 60), None, "token has expired; PT"),
        (lambda s: _token(s, nbf=int(time.time()) + 60), None, "token is not yet valid; PT"),
        (lambda s: _token(s, aud="gateway"), None, "token has invalid audience"),
        (lambda s: AccessKey.generate().sign({"uid": "u", "rid": "lobby"}), None, "token with unknown key id"),
        (lambda s: "garbage", None, "token is not formatted correctly"),
        (lambda s: _token(s), "other", "token does not admit to this room"),
        (lambda s: _token(s, rid=["a", "b"]), None, "room_id is required"),
    ],
    ids=["expired", "not-yet-valid", "gateway-audience", "unknown-key", "garbage", "other-room",
         "several-rooms"],
)
async def test_join_rejections(server, make, room_id, message):
    client = await connect(server)
    answer = await client.join(make(server), room_id=room_id)
    assert answer["Rejected"]["message"].startswith(message)
    # The answer ends the stream; the server then lets the connection go.
    await asyncio.wait_for(client.room_stream_ended.wait(), 10)
    await client.wait_closed()
    assert server.rooms() == []


@pytest.mark.parametrize(
    "hello, message",
    [
        ({"Socket": {"address": 1, "priority": 0, "label": 0}}, "unsupported hello"),
        ({"Room": {"room_id": "lobby"}}, "missing field `token`"),
        ({"Room": {"token": 5}}, "token must be a string"),
        ({"Room": {"token": "t", "parameters": [1]}}, "parameters must be a map"),
        ({"Room": {"token": "t", "channel_masks": [[1]]}}, "(peer id, mask) pair"),
        (["Room"], "externally tagged"),
    ],
)
async def test_malformed_hello_is_rejected(server, hello, message):
    client = await connect(server)
    answer = await client.join("", hello=hello)
    assert answer["Rejected"]["message"].startswith("invalid hello")
    assert message in answer["Rejected"]["message"]


async def test_hello_in_array_and_index_forms(server):
    token = server.make_token("arr", ["a", "b"])
    client = await connect(server)
    # Variant by index, record as an array of fields in declaration order.
    assert await client.join("", hello={0: [token, "b", b"\x01", {"k": 1}, [[0, 5]], [], ["py"]]}) == "Ok"
    assert (await client.next_event("Joined"))["Joined"]["room_id"] == "b"
    assert server.rooms()[0]["peers"][0]["masks"] == {0: 5}
    other = await join(server, "other", "b")
    joined = (await other.next_event("PeerJoined"))["PeerJoined"]
    assert joined["user_data"] == b"\x01" and joined["parameters"] == {"k": 1}


async def test_room_name_comes_from_room_id_within_the_token(server):
    token = server.make_token("u", ["a", "b"])
    first, second = await connect(server), await connect(server)
    assert await first.join(token, room_id="a") == "Ok"
    assert await second.join(token, room_id="b") == "Ok"
    ids = [(await c.next_event("Joined"))["Joined"]["own_peer_id"] for c in (first, second)]
    assert ids == [1, 1]  # peer IDs are per room
    rooms = sorted((r["room"], len(r["peers"])) for r in server.rooms())
    assert rooms == [("a", 1), ("b", 1)]


async def test_customers_separate_rooms(server):
    clients = []
    for customer in ("acme", "globex"):
        client = await connect(server)
        token = server.make_token("u", "same", customer=customer)
        assert await client.join(token) == "Ok"
        assert (await client.next_event("Joined"))["Joined"]["customer"] == customer
        clients.append(client)
    assert len(server.rooms()) == 2


async def test_structured_user_data_is_carried_as_msgpack_bytes(server):
    first = await join(server, "a", user_data={"name": "a"})
    second = await join(server, "b")
    joined = (await second.next_event("PeerJoined"))["PeerJoined"]
    assert joined["peer_id"] == first.peer_id
    assert msgpack.unpackb(joined["user_data"]) == {"name": "a"}

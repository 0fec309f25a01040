"""An encrypted room against hostile members and a hostile server: a member without the password
that speaks the wire formats itself, and the reference server forging and replaying what peers
announced and sent. Nothing unsealed is delivered, and nothing sealed is delivered twice."""

import asyncio
import functools

import msgpack

import room_helpers
from room_helpers import rejoined, send_paced, until
from test_cipher import drain, recorder, voice
from vorn_voice import VornCipher, VornCryptoPeerStatus

TIMEOUT = 20.0
S = VornCryptoPeerStatus
ROOM = "secret"
UNSEALED = "received unecrypted data in an encrypted room"

join = functools.partial(room_helpers.join, room=ROOM)


async def member(server, uid, user_data=None):
    """A member without the password, speaking the wire formats itself."""
    return await room_helpers.raw_member(server, uid, ROOM, user_data=user_data)


async def handled(client):
    """Returns once the server has handled every command the client sent before."""
    client.call({"Ping": {"id": 7}})
    await client.next_event("Pong")


async def captured(client, name, sender):
    """The raw body of the next `name` event about `sender` that the member receives."""
    key = "sender_peer_id" if name == "MessageReceived" else "peer_id"
    while True:
        event = (await client.next_event(name))[name]
        if event[key] == sender:
            return event["message" if name == "MessageReceived" else "user_data"]


async def delivered_until(events, marker):
    """The (event name, body) of every message and user data change a room delivers, up to the
    message `marker`."""
    seen = []

    async def run():
        async for item in events:
            for name in ("MessageReceived", "PeerChanged", "PeerJoined"):
                if item is not None and name in item:
                    seen.append((name, item[name]))
                    if name == "MessageReceived" and item[name]["message"] == marker:
                        return seen

    return await asyncio.wait_for(run(), TIMEOUT)


async def test_unsealed_messages_never_reach_an_encrypted_room(room_server, pool, caplog):
    listener = VornCipher("pw")
    a, _ = await join(room_server, pool, "a", cipher=listener)
    events = a.rpcs()
    b, b_id = await join(room_server, pool, "b", cipher=VornCipher("pw"))
    hostile = await member(room_server, "h", user_data=msgpack.packb({"name": "h"}))
    await until(lambda: listener.peer_status(b_id) == S.Encrypted)
    await until(lambda: listener.peer_status(hostile.peer_id) == S.PasswordMismatch)

    forged = msgpack.packb({"text": "forged"})
    hostile.call({"SendMessage": {"message": forged}})  # a member without the password
    await handled(hostile)
    room_server.set_user_data(b_id, b"")  # the server blanks a keyed peer's user data
    room_server.inject_message(b_id, forged)  # and speaks in its name
    room_server.inject_message(hostile.peer_id, forged)
    # The keyed peer announces itself again and speaks: that arrives, nothing before it did.
    b.send_rpc({"ChangeSelf": {"user_data": {"back": True}}})
    b.send_rpc({"SendMessage": {"message": {"text": "sealed"}}})
    seen = await delivered_until(events, {"text": "sealed"})
    assert [body for name, body in seen if name == "MessageReceived"] == [
        {"sender_peer_id": b_id, "message": {"text": "sealed"}}]
    assert ("PeerChanged", {"peer_id": b_id, "user_data": {"back": True}}) in seen

    # Counted, and logged once by each of the two ciphers that dropped it: the later ones are not.
    first = f"dropped message from peer {hostile.peer_id}: {UNSEALED} (only the first is logged)"
    await until(lambda: caplog.messages.count(first) == 2)
    assert [m for m in caplog.messages if m.startswith("dropped message")] == [first] * 2
    await hostile.close()
    a.close()
    b.close()


async def test_without_a_password_unsealed_messages_pass_as_before(room_server, pool):
    a, _ = await join(room_server, pool, "a", cipher=VornCipher())
    events = a.rpcs()
    hostile = await member(room_server, "h")
    hostile.call({"SendMessage": {"message": msgpack.packb({"text": "plain"})}})
    seen = await delivered_until(events, {"text": "plain"})
    assert seen[-1] == ("MessageReceived", {"sender_peer_id": hostile.peer_id, "message": {"text": "plain"}})
    await hostile.close()
    a.close()


async def test_old_sealed_user_data_messages_and_datagrams_are_not_accepted_twice(room_server, pool):
    seen_datagrams, _, forward = recorder(room_server)
    listener = VornCipher("pw")
    a, a_id = await join(room_server, pool, "a", cipher=listener)
    events = a.rpcs()
    b, b_id = await join(room_server, pool, "b", cipher=VornCipher("pw"), user_data={"v": 1})
    hostile = await member(room_server, "h")  # sees every sealed thing the server relays
    first_user_data = await captured(hostile, "PeerJoined", b_id)
    await until(lambda: listener.peer_status(b_id) == S.Encrypted)

    # What the listener accepted once: a message, a datagram, user data later replaced.
    stream = a.datagrams()
    b.send_rpc({"SendMessage": {"message": {"n": 1}}})
    m1 = await captured(hostile, "MessageReceived", b_id)
    await send_paced(b, voice(5))
    assert len(await drain(stream, 0.5)) > 0
    (sender, d1), *_ = [(s, d) for s, d in seen_datagrams if s.peer_id == b_id]
    b.send_rpc({"ChangeSelf": {"user_data": {"v": 2}}})
    b.send_rpc({"SendMessage": {"message": {"n": 2}}})
    m2 = await captured(hostile, "MessageReceived", b_id)
    await captured(hostile, "PeerChanged", b_id)
    assert [body for _, body in await delivered_until(events, {"n": 2})][-3:] == [
        {"sender_peer_id": b_id, "message": {"n": 1}},
        {"peer_id": b_id, "user_data": {"v": 2}},
        {"sender_peer_id": b_id, "message": {"n": 2}},
    ]

    # The server announces the old user data again and replays the message and the datagram.
    room_server.set_user_data(b_id, first_user_data)
    room_server.inject_message(b_id, m1)
    room_server.call(forward, sender, d1, None)
    assert await drain(stream, 0.5) == []
    assert await captured(hostile, "PeerChanged", b_id) == first_user_data
    assert await captured(hostile, "MessageReceived", b_id) == m1
    b.send_rpc({"ChangeSelf": {"user_data": {"v": 3}}})
    b.send_rpc({"SendMessage": {"message": {"n": 3}}})
    m3 = await captured(hostile, "MessageReceived", b_id)
    assert await delivered_until(events, {"n": 3}) == [
        ("PeerChanged", {"peer_id": b_id, "user_data": {"v": 3}}),
        ("MessageReceived", {"sender_peer_id": b_id, "message": {"n": 3}}),
    ]
    third_user_data = await captured(hostile, "PeerChanged", b_id)

    # After a reconnection every peer is forgotten; the keys are not.
    room_server.kick(a_id)
    await asyncio.wait_for(rejoined(events), TIMEOUT)
    await until(lambda: listener.peer_status(b_id) == S.Encrypted)
    for message in (m1, m2, m3):
        room_server.inject_message(b_id, message)
    room_server.set_user_data(b_id, first_user_data)
    room_server.call(forward, sender, d1, None)
    assert await drain(stream, 0.5) == []

    # A member announces the peer's user data as its own, then sends its messages as its own.
    hostile.call({"ChangeSelf": {"user_data": third_user_data}})
    for message in (m1, m2, m3):
        hostile.call({"SendMessage": {"message": message}})
    await handled(hostile)
    b.send_rpc({"ChangeSelf": {"user_data": {"v": 4}}})
    b.send_rpc({"SendMessage": {"message": {"n": 4}}})
    seen = await delivered_until(events, {"n": 4})
    assert [body for name, body in seen if name == "MessageReceived"] == [
        {"sender_peer_id": b_id, "message": {"n": 4}}]
    assert ("PeerChanged", {"peer_id": b_id, "user_data": {"v": 1}}) not in seen
    await hostile.close()
    a.close()
    b.close()

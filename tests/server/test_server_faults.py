import asyncio

import pytest

from server_helpers import audio, connect, join, join_all, roundtrip
from vorn_server.client import ClientClosed

pytestmark = pytest.mark.asyncio


async def test_reject_next_join_then_accept(server):
    server.reject_next_join("room is closed for maintenance", count=2)
    for _ in range(2):
        client = await connect(server)
        answer = await client.join(server.make_token())
        assert answer == {"Rejected": {"message": "room is closed for maintenance"}}
    client = await connect(server)
    assert await client.join(server.make_token()) == "Ok"


async def test_kick_closes_only_that_peer(server):
    alice, bob, carol = await join_all(server, 3)
    server.kick(bob.peer_id)
    assert (await bob.wait_closed()).reason_phrase == "kicked"
    for other in (alice, carol):
        assert await other.next_event("PeerLeft") == {"PeerLeft": {"peer_id": bob.peer_id}}
    alice.send_datagram(audio(0, b"still"))
    assert (await carol.next_datagram()).endswith(b"still")
    with pytest.raises(LookupError):
        server.kick(bob.peer_id)


async def test_kick_needs_the_room_when_ids_repeat(server):
    await join(server, "a", room_id=None)
    other = await connect(server)
    assert await other.join(server.make_token("b", "elsewhere")) == "Ok"
    with pytest.raises(LookupError, match="several rooms"):
        server.kick(1)
    server.kick(1, room="elsewhere")
    await other.wait_closed()


@pytest.mark.parametrize("graceful", [True, False])
async def test_stop_and_restart_on_the_same_ports(server, graceful):
    alice, bob = await join_all(server, 2)
    media, gateway = server.port, server.gateway_port
    await server.stop(graceful=graceful)
    if graceful:
        assert (await alice.wait_closed()).reason_phrase == "server stopping"
    assert not server.running and server.rooms() == []
    with pytest.raises((asyncio.TimeoutError, ConnectionError, ClientClosed)):
        await connect(server, timeout=0.5)
    await server.start()
    assert (server.port, server.gateway_port) == (media, gateway)
    again = await join(server, "again")
    assert again.peer_id == 1  # a restarted server starts with empty rooms
    if not graceful:
        # The old connection is unknown to the new server: its traffic goes nowhere.
        alice.send_datagram(audio(0, b"ghost"))
        late = await join(server, "late")
        again.send_datagram(audio(0, b"live"))
        assert (await late.next_datagram()).endswith(b"live")


async def test_restart_with_downtime(server):
    client = await join(server)
    task = asyncio.ensure_future(server.restart(downtime=0.2))
    await client.wait_closed()
    await task
    assert (await join(server)).peer_id == 1


async def test_blackout_drops_every_datagram_both_ways_until_lifted(server):
    alice, bob = await join_all(server, 2)
    server.blackout(True)
    alice.send_datagram(audio(0, b"dark"))
    with pytest.raises(asyncio.TimeoutError):
        await bob.next_datagram(timeout=0.5)
    with pytest.raises((asyncio.TimeoutError, ConnectionError, ClientClosed)):
        await connect(server, timeout=0.5)
    server.blackout(False)
    alice.send_datagram(audio(0, b"light"))
    assert (await bob.next_datagram()).endswith(b"light")
    # A blackout outlives a restart of the server.
    server.blackout(True)
    await server.restart()
    with pytest.raises((asyncio.TimeoutError, ConnectionError, ClientClosed)):
        await connect(server, timeout=0.5)
    server.blackout(False)
    assert (await join(server, "after")).peer_id == 1


async def test_forged_user_data_and_injected_messages_reach_the_others_in_a_peers_name(server):
    alice, bob, carol = await join_all(server, 3)
    server.set_user_data(bob.peer_id, b"\x93captured")
    server.inject_message(bob.peer_id, b"\x92replayed")
    server.set_user_data(bob.peer_id, b"")  # blanked
    for other in (alice, carol):
        assert await other.next_event("PeerChanged") == {
            "PeerChanged": {"peer_id": bob.peer_id, "user_data": b"\x93captured"}}
        assert await other.next_event("MessageReceived") == {
            "MessageReceived": {"sender_peer_id": bob.peer_id, "message": b"\x92replayed"}}
        assert await other.next_event("PeerChanged") == {"PeerChanged": {"peer_id": bob.peer_id, "user_data": b""}}
    # Not to the peer itself; a later joiner gets the forged state.
    await roundtrip(bob)
    assert not [e for e in bob.pending_events() if "PeerChanged" in e or "MessageReceived" in e]
    late = await join(server, "late")
    joined = [e["PeerJoined"] for e in [await late.next_event("PeerJoined") for _ in range(3)]]
    assert {"peer_id": bob.peer_id, "user_id": "user1", "user_data": b""} in joined
    with pytest.raises(LookupError):
        server.inject_message(99, b"x")

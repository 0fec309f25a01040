import asyncio
import io
import json
import logging

import msgpack
import pytest

from server_helpers import address, audio, connect, join, join_all, post, roundtrip, until
from vorn_server import ServerConfig, setup_logging, start_server

pytestmark = pytest.mark.asyncio


@pytest.mark.parametrize(
    "garbage",
    [b"\xc1", b"\x92\x01\xc1", b"\xc6\x7f\xff\xff\xff"],
    ids=["never-used-marker", "nested", "oversized"],
)
async def test_malformed_room_stream_closes_only_the_offender(server, garbage):
    alice, bob, carol = await join_all(server, 3)
    bob.send_raw(garbage)
    assert (await bob.wait_closed()).error_code == 0x101
    assert await alice.next_event("PeerLeft") == {"PeerLeft": {"peer_id": bob.peer_id}}
    carol.send_datagram(audio(0, b"fine"))
    assert (await alice.next_datagram()).endswith(b"fine")
    await roundtrip(carol)


async def test_garbage_before_the_hello_closes_the_connection(server):
    client = await connect(server)
    client.open_room_stream()
    client.send_raw(b"\xc1")
    assert (await client.wait_closed()).error_code == 0x101


async def test_garbage_datagram_flood_does_not_disturb_the_room(server):
    alice, bob = await join_all(server, 2)
    junk = [bytes([k]) * n for k in (0, 1, 2, 0x41, 0x7F, 0xC1) for n in (1, 7, 300)]
    for i in range(300):
        alice.send_datagram(junk[i % len(junk)])
    alice.send_datagram(audio(0, b"after"))
    assert (await bob.next_datagram()).endswith(b"after")
    assert server.stats.datagrams_dropped >= 250


async def test_stalled_streams_do_not_block_others(server):
    alice, bob, carol = await join_all(server, 3)
    # Half a command on alice's room stream and half a socket hello on a stream of hers.
    alice.send_raw(msgpack.packb({"SendMessage": {"peer_ids": [], "message": b"x" * 100}})[:20])
    hello = msgpack.packb({"Socket": {"address": address(bob.peer_id, 1), "priority": 0, "label": 0}})
    alice.open_uni_stream(hello[:5])
    carol.call({"SendMessage": {"peer_ids": [], "message": b"hi"}})
    assert (await bob.next_event("MessageReceived"))["MessageReceived"]["message"] == b"hi"
    stream = carol.open_uni_stream(msgpack.packb(
        {"Socket": {"address": address(bob.peer_id, 2), "priority": 0, "label": 0}}) + b"\x00", end=True)
    assert stream is not None
    assert await bob.read_stream(await bob.next_stream())


async def test_extra_bidirectional_streams_are_refused(server):
    alice = await join(server)
    extra = alice.h3.create_webtransport_stream(alice.session_stream)
    alice.quic.send_stream_data(extra, b"\x81\xa4Ping\x81\xa2id\x01")
    alice.transmit()
    await until(lambda: extra in alice.stop_sending)
    await roundtrip(alice)


async def test_slow_socket_receiver_loses_the_stream_not_the_room():
    async with start_server(ServerConfig(max_socket_backlog=4096)) as server:
        alice, bob = await join_all(server, 2)
        hello = msgpack.packb({"Socket": {"address": address(bob.peer_id, 1), "priority": 0, "label": 0}})
        stream = alice.open_uni_stream(hello)
        alice.write_stream(stream, b"\xce\x00\x10\x00\x00" + b"z" * 300_000)
        await until(lambda: stream in alice.stop_sending)
        incoming = await bob.next_stream()
        await asyncio.wait_for(bob.stream_ended[incoming].wait(), 10)
        assert bob.stream_resets.get(incoming) == 0x10C
        await roundtrip(alice)


async def test_logs_are_json_and_never_hold_tokens_or_keys():
    sink = io.StringIO()
    handler = setup_logging("debug", sink)
    try:
        async with start_server(ServerConfig(reconnect_token_interval=0.05)) as server:
            secrets = [server.access_key]
            token = server.make_token("alice", "lobby")
            secrets.append(token)
            alice = await join(server, "alice", "lobby")
            fresh = (await alice.next_event("NewReconnectToken"))["NewReconnectToken"]["token"]
            secrets.append(fresh)
            bad = token[:-4] + "AAAA"
            secrets.append(bad)
            refused = await connect(server)
            await refused.join(bad)
            gateway_token = server.make_token(audience="gateway")
            secrets.append(gateway_token)
            status, reply = await post(server, gateway_token)
            secrets.append(reply["result"]["token"])
            await post(server, gateway_token[:-3] + "xyz")
            alice.call({"Dance": {"token": token}})
            await roundtrip(alice)
    finally:
        logging.getLogger("vorn_server").removeHandler(handler)
    text = sink.getvalue()
    lines = text.splitlines()
    events = {json.loads(line)["event"] for line in lines}
    assert {"peer_joined", "join_rejected", "gateway_token_issued", "gateway_refused",
            "call_dropped"} <= events
    for secret in secrets:
        for piece in secret.split("."):
            assert piece not in text


async def test_a_peer_that_stops_its_room_stream_leaves_and_later_joins_still_work(server):
    alice, bob = await join_all(server, 2)
    alice.quic.stop_stream(alice.room_stream, 0x10C)
    alice.transmit()
    assert await bob.next_event("PeerLeft") == {"PeerLeft": {"peer_id": alice.peer_id}}
    assert (await alice.wait_closed()).reason_phrase == "room stream stopped"
    carol = await join(server, "carol")
    assert (await bob.next_event("PeerJoined"))["PeerJoined"]["peer_id"] == carol.peer_id

import asyncio

import pytest

from server_helpers import audio, connect, join, join_all, media_header, roundtrip, until
from vorn_server import ServerConfig, start_server

pytestmark = pytest.mark.asyncio


async def test_sender_id_is_stamped_and_foreign_claims_are_dropped(server):
    alice, bob = await join_all(server, 2)
    alice.send_datagram(audio(0, b"stamped"))
    alice.send_datagram(audio(bob.peer_id, b"forged"))
    alice.send_datagram(audio(alice.peer_id, b"own"))
    assert await bob.next_datagram() == audio(alice.peer_id, b"stamped")
    assert await bob.next_datagram() == audio(alice.peer_id, b"own")
    assert bob.datagrams.empty() and alice.datagrams.empty()


class FakeLink:
    def __init__(self):
        self.datagrams = []

    def send_datagram(self, data, received_at):
        self.datagrams.append(data)

    def send_event(self, event):
        pass


async def test_stamping_rewrites_only_the_peer_id():
    from vorn_server.faults import Impairer
    from vorn_server.room import Peer, Room
    from vorn_server.server import RoomServer

    server = RoomServer()
    server.context.impairer = Impairer(asyncio.get_running_loop())
    room = Room("c", "r")
    room._next_id = 300
    peers = []
    for _ in range(2):
        peer = Peer(room, room.allocate_id(), FakeLink(), "u", None, None)
        room.peers[peer.peer_id] = peer
        peers.append(peer)
    sealed_tail = b"\x81\x06\x93\xce\x56\x4f\x52\x4e\x05\xc4\x12" + bytes(range(18))
    server.registry.forward_datagram(
        peers[0], b"\x01" + media_header(0, [(3, 16, -16, 1)]) + sealed_tail, None
    )
    assert peers[1].link.datagrams == [b"\x01\xcd\x01\x2c\x91\x94\x03\x10\xf0\x01" + sealed_tail]


async def test_unknown_kind_with_header_is_forwarded(server):
    alice, bob = await join_all(server, 2)
    alice.send_datagram(b"\x05" + media_header(0) + b"future")
    assert await bob.next_datagram() == b"\x05" + media_header(alice.peer_id) + b"future"


@pytest.mark.parametrize(
    "bad",
    [b"", b"\xff", b"\x00" + media_header(0, [(64,)]), audio(0) + b"\x00", b"\x07", b"\x01\x00\x91",
     audio(0, b"x" * 1400)],
    ids=["empty", "kind-0xff", "channel-64", "trailing", "unknown-bare", "cut", "oversized"],
)
async def test_datagrams_a_client_would_refuse_are_not_forwarded(server, bad):
    bob = await join(server, "bob")
    alice = await connect(server, max_datagram_size=4000)
    assert await alice.join(server.make_token("alice", "room")) == "Ok"
    alice.peer_id = (await alice.next_event("Joined"))["Joined"]["own_peer_id"]
    alice.send_datagram(bad)
    alice.send_datagram(audio(0, b"next"))
    assert await bob.next_datagram() == audio(alice.peer_id, b"next")


async def test_channel_masks(server):
    alice, bob, carol = await join_all(server, 3)

    async def heard(sender, channels):
        """Which datagram of `sender` on `channels` reach bob (then a marker that always does)."""
        sender.send_datagram(audio(0, b"probe", channels=[(c,) for c in channels]))
        sender.send_datagram(audio(0, b"marker", channels=[(c,) for c in range(12)]))
        first = await bob.next_datagram()
        if first.endswith(b"marker"):
            return False
        assert (await bob.next_datagram()).endswith(b"marker")
        return True

    # Default for everyone: channels 1 and 2; alice: only channel 5.
    bob.call({"SetChannelMasks": {"masks": [[0, 0b110], [alice.peer_id, 1 << 5]], "reset": True}})
    await roundtrip(bob)
    assert await heard(carol, [1]) and await heard(carol, [2, 9])
    assert not await heard(carol, [0])
    assert await heard(alice, [5]) and not await heard(alice, [1])
    # Without reset only the named entries change.
    bob.call({"SetChannelMasks": {"masks": [[carol.peer_id, 1 << 7]], "reset": False}})
    await roundtrip(bob)
    assert await heard(carol, [7]) and not await heard(carol, [1])
    assert await heard(alice, [5])
    # Reset drops everything not named: back to all channels.
    bob.call({"SetChannelMasks": {"masks": [], "reset": True}})
    await roundtrip(bob)
    assert await heard(alice, [0]) and await heard(carol, [63 % 12])
    # A header without channels counts as channel 0.
    bob.call({"SetChannelMasks": {"masks": [[0, 1]], "reset": True}})
    await roundtrip(bob)
    carol.send_datagram(b"\x00" + media_header(0, []))
    assert await bob.next_datagram() == b"\x00" + media_header(carol.peer_id, [])


async def test_masks_from_the_hello_apply_at_once(server):
    quiet = await join(server, "quiet", channel_masks=[[0, 1 << 4]])
    talker = await join(server, "talker")
    talker.send_datagram(audio(0, b"a", channels=[(0,)]))
    talker.send_datagram(audio(0, b"b", channels=[(4,)]))
    assert (await quiet.next_datagram()).endswith(b"b")


async def test_impairment_loss_is_seeded_and_repeatable():
    patterns = []
    for _ in range(2):
        async with start_server(ServerConfig(seed=7)) as server:
            alice, bob = await join_all(server, 2)
            server.impair(loss=50)
            for i in range(60):
                alice.send_datagram(audio(0, bytes([i]), seq=i))
            await until(lambda: server.stats.datagrams_in == 60)
            server.impair()
            alice.send_datagram(audio(0, b"end"))
            got = []
            while not (data := await bob.next_datagram()).endswith(b"end"):
                got.append(data[-1])
            patterns.append(got)
    assert patterns[0] == patterns[1]
    assert 10 < len(patterns[0]) < 50


async def test_impairment_total_loss_and_reordering(server):
    alice, bob = await join_all(server, 2)
    server.impair(loss=100)
    alice.send_datagram(audio(0, b"lost"))
    await until(lambda: server.stats.datagrams_in == 1)
    server.impair(reorder=100, seed=1)
    for i in range(4):
        alice.send_datagram(audio(0, bytes([i]), seq=i))
    got = [(await bob.next_datagram())[-1] for _ in range(4)]
    assert got == [1, 0, 3, 2]


async def test_impairment_delay_holds_datagrams_back(server):
    alice, bob = await join_all(server, 2)
    server.impair(delay_ms=300, jitter_ms=50)
    loop = asyncio.get_running_loop()
    sent = loop.time()
    alice.send_datagram(audio(0, b"late"))
    assert (await bob.next_datagram()).endswith(b"late")
    assert loop.time() - sent >= 0.25


async def test_batched_flushing_forwards_everything_in_order():
    async with start_server(ServerConfig(flush_interval=0.005)) as server:
        alice, bob, carol = await join_all(server, 3)
        for i in range(30):
            alice.send_datagram(audio(0, bytes([i]), seq=i))
        for listener in (bob, carol):
            assert [(await listener.next_datagram())[-1] for _ in range(30)] == list(range(30))

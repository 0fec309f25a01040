"""Voice datagrams in rooms against the reference server: sender stamping, delivery with the
sender and the hearing mask, channel masks on the server, statistics and the datagram streams."""

import asyncio
import gc

import msgpack
import numpy as np
import pytest

from room_helpers import join, packets, play, rejoined, send_paced, tone, unexplained_silence, until
from vorn_voice import (
    VornAudioDecoderConfig,
    VornAudioEncoderConfig,
    VornDatagram,
    VornDatagramStream,
    VornDecoder,
    VornEncoder,
    VornError,
    VornRoom,
)

TIMEOUT = 20.0
BLOCK = 960  # 20 ms at 48 kHz mono


async def sync(room):
    """Returns once the server has applied every command the room sent before."""
    stream = room.rpcs()
    room.send_rpc({"Ping": {"id": 99}})
    async for item in stream:
        if "Pong" in item:
            return


def voiced(n, rate=48000):
    """Speech-like sound: a 140 Hz harmonic series with vibrato, in syllables of 250 ms."""
    t = np.arange(n) / rate
    phase = 2 * np.pi * np.cumsum(140 + 10 * np.sin(2 * np.pi * 5 * t)) / rate
    harmonics = sum(np.sin(k * phase) / k for k in range(1, 25))
    syllables = 0.6 + 0.4 * np.sin(2 * np.pi * 4 * t)
    return (0.15 * syllables * harmonics).astype(np.float32)


def encoder_at(positions=None, peer_id=0):
    """An encoder whose datagrams carry `positions` ({channel: x}) instead of channel 0 at the origin."""
    encoder = VornEncoder(VornAudioEncoderConfig(), peer_id)
    if positions is not None:
        for channel, x in positions.items():
            encoder.set_position(float(x), 0.0, 0.0, channel=channel)
        if 0 not in positions:
            encoder.clear_position(0)
    return encoder


def packet(encoder):
    (data,) = packets(encoder, tone(BLOCK))
    return data


async def next_datagram(stream, timeout=TIMEOUT):
    return await asyncio.wait_for(stream.__anext__(), timeout)


def stamped(data, peer_id):
    """An encoder datagram (one-byte prefix, sender 0) as it leaves with the sender `peer_id`."""
    return data[:2] + msgpack.packb(peer_id) + data[3:]


def record_datagrams(server):
    """(sender peer ID, datagram without its session prefix) of every datagram the server receives."""
    seen = []
    registry = server.server.registry
    original = registry.forward_datagram

    def forward(sender, data, received_at):
        seen.append((sender.peer_id, bytes(data)))
        original(sender, data, received_at)

    server.call(setattr, registry, "forward_datagram", forward)
    return seen


def aligned_correlation(reference, output, max_lag):
    """Pearson correlation of `output` against `reference` at the best lag in 0..max_lag."""
    size = 1 << (len(reference) + len(output) - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(output, size) * np.conj(np.fft.rfft(reference, size)), size)
    lag = int(np.argmax(xc[: max_lag + 1]))
    a = reference[: len(output) - lag]
    return float(np.corrcoef(a, output[lag : lag + len(a)])[0, 1])


# --- sending -------------------------------------------------------------------------------


async def test_datagrams_leave_stamped_with_the_own_peer_id(room_server, pool):
    seen = record_datagrams(room_server)
    room = pool.join_room(room_server.gateway_url, room_server.make_token("s", "stamp"))
    early = packet(VornEncoder(VornAudioEncoderConfig(), 0))
    room.send_datagram(early)  # before the join: unchanged, or dropped while not connected
    own, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
    assert all(data == early[1:] for _, data in seen)
    seen.clear()

    body = packet(VornEncoder(VornAudioEncoderConfig(), 0))[1:]
    assert body[:2] == b"\x01\x00"  # audio kind, sender 0
    stamped = body[:1] + msgpack.packb(own) + body[2:]
    unreadable = b"\x7f\xc1\xc1"
    cases = [
        (b"\x00" + body, stamped),
        (bytearray(b"\x40\x00" + body), stamped),  # a two-byte session prefix is kept
        (memoryview(b"\x00" + stamped), stamped),  # already the own ID
        (b"\x00" + unreadable, unreadable),
    ]
    for data, _ in cases:
        room.send_datagram(data)
    foreign = packet(VornEncoder(VornAudioEncoderConfig(), own + 1))
    with pytest.raises(VornError, match=f"^datagram claims sender {own + 1}, but own peer id is {own}$"):
        room.send_datagram(foreign)
    room.send_datagram(b"\x00" + stamped)
    expected = [(own, out) for _, out in cases] + [(own, stamped)]
    await until(lambda: len(seen) >= len(expected))
    await asyncio.sleep(0.1)
    assert seen == expected
    with pytest.raises(TypeError):
        room.send_datagram("text")


# --- receiving -----------------------------------------------------------------------------


async def test_a_tone_crosses_the_room_and_decodes(room_server, pool):
    speaker, speaker_id = await join(room_server, pool, "speaker", "voice")
    listener, _ = await join(room_server, pool, "listener", "voice")
    stream = listener.datagrams()
    assert isinstance(stream, VornDatagramStream) and stream.__aiter__() is stream

    reference = tone(50 * BLOCK)
    sent = packets(VornEncoder(VornAudioEncoderConfig(), 0), reference)
    await send_paced(speaker, sent)
    received = []
    while len(received) < len(sent):
        try:
            received.append(await next_datagram(stream, 2.0))
        except asyncio.TimeoutError:
            break
    assert len(received) >= len(sent) * 9 // 10

    first = received[0]
    assert isinstance(first, VornDatagram)
    assert {(d.peer_id, d.room_ref, d.ssrc_id, d.channel_mask) for d in received} == {(speaker_id, listener.id, 0, 1)}
    assert first.data == stamped(sent[0], speaker_id)
    assert repr(first) == f"VornDatagram(peer_id={speaker_id}, ssrc_id=0, channel_mask=0x1, len={len(first.data)})"

    decoder = VornDecoder(VornAudioDecoderConfig())
    out = np.zeros((len(received) + 10) * BLOCK, np.float32)
    for i in range(len(received) + 10):
        if i < len(received):
            decoder.push(received[i].data)
        decoder.pop_into(out[i * BLOCK : (i + 1) * BLOCK])
    assert decoder.peer_id == speaker_id
    assert aligned_correlation(reference, out, 48000 // 5) > 0.8


async def test_playback_stays_continuous_under_loss_delay_and_jitter(room_server, pool):
    """10 % loss, 40 ms delay and 10 ms jitter on the server: played on the real 20 ms clock, every
    block after the start carries the tone, and in-band FEC recovers most of the lost packets."""
    speaker, speaker_id = await join(room_server, pool, "speaker", "impaired")
    listener, listener_id = await join(room_server, pool, "listener", "impaired")
    stream = listener.datagrams()
    decoder = VornDecoder(VornAudioDecoderConfig())
    frames = 200
    # Opus adds its in-band FEC to what it takes for speech.
    encoder = VornEncoder(VornAudioEncoderConfig(), 0)
    reference = voiced(frames * BLOCK)
    first = asyncio.Event()

    async def receive():
        async for d in stream:
            decoder.push(d.data)
            first.set()

    async def speak():
        start = asyncio.get_running_loop().time()
        for i in range(frames):
            await asyncio.sleep(max(0.0, start + i * 0.02 - asyncio.get_running_loop().time()))
            for data in packets(encoder, reference[i * BLOCK : (i + 1) * BLOCK]):
                speaker.send_datagram(data)

    room_server.impair(loss=10.0, delay_ms=40.0, jitter_ms=10.0, seed=7)
    receiver = asyncio.create_task(receive())
    record = []
    try:
        # The player's clock runs from the start, as a sound device's would, half a block out of
        # phase with the speaker's: aligned with it, 40 +- 10 ms of delay puts every arrival on a
        # block boundary, the buffer's worst case.
        speaker_task = asyncio.create_task(speak())
        peaks, late, played = await play(decoder, frames + 25, asyncio.get_running_loop().time() + 0.01)
        await speaker_task
        assert first.is_set()
    finally:
        record = room_server.impair()
        receiver.cancel()

    # The jitter buffer fills to its target first; from the first sound on, no block is silent
    # until the speaker stopped (concealment may fade a block, an empty buffer would zero it),
    # unless the impairer dropped every packet since the last one played, or the player was held
    # up on its own clock (a loaded machine may stall it, and the speaker and server with it, for
    # longer than the buffer covers). What arrived excuses nothing.
    jb = decoder.dump()["decoder"]["jitter_buffer"]
    dropped = {seq for receiver_id, sender_id, seq in record if (receiver_id, sender_id) == (listener_id, speaker_id)}
    start = next(i for i, peak in enumerate(peaks) if peak > 0.05)
    silent = [i for i in range(start, start + frames - 10) if peaks[i] < 1e-3]
    unexplained = [i - start for i in unexplained_silence(silent, late, played, dropped)]
    assert unexplained == [], f"silent blocks {[i - start for i in silent]}, {jb}, late {max(late):.3f} s"
    assert jb["packets_lost"] >= 5 and len(dropped) >= 5, (jb, len(dropped))
    assert jb["audio_lost_fec"] > jb["packets_lost"] // 2, jb


# Listener and speaker positions as {channel: x}; within 1.2 on a channel is near.
@pytest.mark.parametrize(
    "listener_at, speaker_at, mask",
    [
        ({0: 0, 4: 0}, {0: 1}, 0x1),  # near
        ({0: 0, 4: 0}, {0: 1, 4: 5}, 0x1),  # mixed: only the near channel
        ({0: 0, 4: 0}, {0: 5, 4: 5}, 0x11),  # all far: every channel carried
        ({0: 0, 4: 5}, {0: 5, 4: 5}, 0x10),  # the listener's own position counts
    ],
    ids=["near", "mixed", "far", "listener-moved"],
)
async def test_hearing_mask_follows_positions(room_server, pool, listener_at, speaker_at, mask):
    speaker, speaker_id = await join(room_server, pool, "speaker", "near")
    listener, _ = await join(room_server, pool, "listener", "near")
    stream = listener.datagrams()
    listener.send_datagram(packet(encoder_at(listener_at)))  # its positions are remembered
    speaker.send_datagram(packet(encoder_at(speaker_at)))
    got = await next_datagram(stream)
    assert (got.peer_id, got.channel_mask) == (speaker_id, mask)
    assert f"channel_mask={mask:#x}," in repr(got)


async def test_positions_are_replayed_after_a_server_restart(room_server, pool):
    speaker, _ = await join(room_server, pool, "speaker", "replay")
    listener, _ = await join(room_server, pool, "listener", "replay")
    listener.send_datagram(packet(encoder_at({0: 0, 4: 5})))
    positions = listener.dump()["hello"]["positions"]
    assert [p["channel"] for p in positions] == [4] and positions[0]["x"]["bits"] > 0  # the origin is implied

    events = [speaker.rpcs(), listener.rpcs()]
    room_server.restart()
    await asyncio.wait_for(asyncio.gather(*(rejoined(e) for e in events)), TIMEOUT)
    speaker_id, _, _ = await speaker.joined()
    assert listener.dump()["hello"]["positions"] == positions

    stream = listener.datagrams()
    speaker.send_datagram(packet(encoder_at({0: 5, 4: 5})))
    got = await next_datagram(stream)
    assert (got.peer_id, got.channel_mask) == (speaker_id, 0x10)


@pytest.mark.parametrize(
    "masks, channel, heard",
    [
        ("speaker:0", 0, False),
        ("speaker:2", 0, False),
        ("speaker:2", 1, True),
        ("default:2", 0, False),
        ("default:2 speaker:1", 0, True),
    ],
)
async def test_channel_masks_decide_what_the_server_forwards(room_server, pool, masks, channel, heard):
    speaker, speaker_id = await join(room_server, pool, "speaker", "masks")
    listener, _ = await join(room_server, pool, "listener", "masks")
    stream = listener.datagrams()
    ids = {"speaker": speaker_id, "default": 0}
    listener.set_channel_masks({ids[k]: int(v) for k, v in (m.split(":") for m in masks.split())})
    await sync(listener)
    probe = packet(encoder_at({channel: 0}))
    speaker.send_datagram(probe)

    listener.set_channel_masks({})
    await sync(listener)
    marker = packet(encoder_at())
    speaker.send_datagram(marker)
    got = []
    while not got or got[-1] != stamped(marker, speaker_id):
        got.append((await next_datagram(stream)).data)
    assert len(got) == (2 if heard else 1)


async def test_stats_move_while_voice_flows(room_server, pool):
    speaker, _ = await join(room_server, pool, "speaker", "stats")
    listener, _ = await join(room_server, pool, "listener", "stats")
    stream = listener.datagrams()
    before = (speaker.stats, listener.stats)
    sent = packets(VornEncoder(VornAudioEncoderConfig(), 0), tone(20 * BLOCK))
    await send_paced(speaker, sent)
    for _ in sent:
        await next_datagram(stream)
    tx, rx = speaker.stats, listener.stats
    volume = sum(len(d) for d in sent)
    # Several voice datagrams may share one UDP datagram: the bytes tell.
    assert tx.udp_tx_datagrams > before[0].udp_tx_datagrams and tx.udp_tx_bytes >= before[0].udp_tx_bytes + volume
    assert rx.udp_rx_datagrams > before[1].udp_rx_datagrams and rx.udp_rx_bytes >= before[1].udp_rx_bytes + volume
    for s in (tx, rx):
        assert s.rtt > 0 and s.cwnd > 0 and 0.0 <= s.udp_tx_loss <= 100.0


# --- streams -------------------------------------------------------------------------------


async def test_datagram_streams_share_items_and_end_when_the_room_is_released(room_server, pool):
    speaker, speaker_id = await join(room_server, pool, "speaker", "share")
    listener, _ = await join(room_server, pool, "listener", "share")
    streams = [listener.datagrams(), listener.datagrams()]
    sent = packets(VornEncoder(VornAudioEncoderConfig(), 0), tone(60 * BLOCK))
    got = []

    async def consume(stream):
        while True:
            got.append((await stream.__anext__()).data)
            await asyncio.sleep(0)

    consumers = [asyncio.ensure_future(consume(s)) for s in streams]
    await send_paced(speaker, sent)
    await until(lambda: len(got) >= len(sent))
    await asyncio.sleep(0.2)
    for c in consumers:
        c.cancel()
    assert sorted(got) == sorted(stamped(d, speaker_id) for d in sent)

    waiting = asyncio.ensure_future(streams[0].__anext__())
    del listener
    gc.collect()
    assert await asyncio.wait_for(waiting, TIMEOUT) is None
    assert await streams[1].__anext__() is None


def test_text_signatures_and_docstrings():
    assert VornRoom.send_datagram.__text_signature__ == "($self, data)"
    assert VornRoom.send_datagram.__doc__.startswith(
        "Send a voice datagram to the room.\n\nDatagrams from an encoder created with peer_id 0 get the own "
        "peer ID stamped in here. A\ndatagram claiming a different sender is rejected.")
    assert "data: Encoded datagram bytes (from VornEncoder.pop())" in VornRoom.send_datagram.__doc__
    assert VornRoom.datagrams.__text_signature__ == "($self)"
    assert VornRoom.datagrams.__doc__ == "Get an async iterator for datagrams."
    assert VornDatagram.__doc__.startswith("A voice datagram received from a peer.\n\n")
    assert "decoders[datagram.peer_id].push(datagram.data)" in VornDatagram.__doc__
    assert VornDatagramStream.__doc__ == "Async iterator over incoming datagrams."
    for name, doc in [
        ("peer_id", "The peer ID of the sender"),
        ("ssrc_id", "Identifier of the media source, distinguishing successive streams of the same peer"),
        ("channel_mask", "Bitmask of the channels the datagram was transmitted on"),
        ("room_ref", "The room reference ID"),
        ("data", "Get the raw datagram data as bytes."),
    ]:
        assert getattr(VornDatagram, name).__doc__ == doc

"""Helpers the room tests share: a server config, joining, polling, reading a rejoin, a tone and its
paced datagrams, members that speak the wire formats themselves."""

import asyncio

import numpy as np
from vorn_server import RoomClient, ServerConfig

TIMEOUT = 20.0


def server_config(tls_files) -> ServerConfig:
    # A short idle time-out lets a client notice a crashed server within seconds.
    return ServerConfig(
        cert_file=str(tls_files.cert_file), key_file=str(tls_files.key_file), ca_file=str(tls_files.ca_file),
        hello_timeout=5.0, reject_linger=0.2, idle_timeout=2.0, keepalive_interval=0.5,
    )


async def join(server, pool, uid, room, timeout=TIMEOUT, **kwargs):
    """A room of `pool` joined as `uid` in `room` through the server's gateway, and the own peer ID."""
    r = pool.join_room(server.gateway_url, server.make_token(uid, room), **kwargs)
    own, _, _ = await asyncio.wait_for(r.joined(), timeout)
    return r, own


async def raw_member(server, uid, room, **join_fields):
    """A member speaking the wire formats itself (aioquic), joined to `room`; `peer_id` is its own ID."""
    return await raw_member_at(server.media_host, server.media_port, server.ca_file, server.make_token(uid, room),
                               **join_fields)


async def raw_member_at(host, port, ca_file, token, **join_fields):
    """`raw_member` for a server known only by its address, CA file and a token."""
    client = await RoomClient.connect(host, port, ca_file=ca_file)
    assert await client.join(token, **join_fields) == "Ok"
    client.peer_id = (await client.next_event("Joined"))["Joined"]["own_peer_id"]
    return client


async def messages(stream, count, timeout=30.0):
    """The next `count` items of `stream`."""
    out = []

    async def run():
        async for item in stream:
            out.append(item)
            if len(out) == count:
                return

    await asyncio.wait_for(run(), timeout)
    return out


async def until(predicate, timeout=TIMEOUT):
    async def poll():
        while not predicate():
            await asyncio.sleep(0.02)

    await asyncio.wait_for(poll(), timeout)


async def rejoined(events):
    """Reads a room's events past its next reconnect and rejoin."""
    reconnecting = False
    async for item in events:
        status = item.get("RoomStatusChanged", {})
        if status.get("status") == "joining" and status["message"] != "initial connect":
            reconnecting = True
        elif reconnecting and status.get("status") == "joined":
            return


def tone(n, level=0.3, rate=48000):
    t = np.arange(n) / rate
    return (level * np.sin(2 * np.pi * 440 * t)).astype(np.float32)


def packets(encoder, samples):
    """The datagrams an encoder makes of `samples`."""
    encoder.push(samples)
    out = []
    while (packet := encoder.pop()) is not None:
        out.append(packet[0])
    return out


async def send_paced(room, datagrams):
    for i, data in enumerate(datagrams):
        room.send_datagram(data)
        if i % 5 == 4:
            await asyncio.sleep(0.01)


async def play(decoder, blocks, start, block=960, frame=0.02):
    """Pops `blocks` blocks of `block` samples from `decoder` on a `frame` clock from `start`, as a
    sound device would. Per block: its peak, how late the pop came on the player's own clock, and
    the sequence number of the last packet played by then (None before the first)."""
    loop = asyncio.get_running_loop()
    out = np.zeros(block, np.float32)
    peaks, late, played = [], [], []
    while len(peaks) < blocks:
        due = start + len(peaks) * frame
        await asyncio.sleep(max(0.0, due - loop.time()))
        late.append(loop.time() - due)
        decoder.pop_into(out)
        peaks.append(float(np.max(np.abs(out))))
        played.append(decoder.dump()["decoder"]["sequence_number"])
    return peaks, late, played


# The player counts as held up when a pop came this late ...
HELD_UP_S = 0.06
# ... within this many blocks up to a silent one: the packets in flight, the jitter buffer's
# target and the ten concealed frames before silence.
HELD_UP_WINDOW = 12


def unexplained_silence(silent, late, played, dropped):
    """The silent blocks of `silent` (indexes) that neither the network nor a held-up player
    explains. A block is silent only after every frame since the last played packet went
    missing; the network explains it when the impairer dropped every one of those packets
    (`dropped`: their sequence numbers), the player when its own pops came more than HELD_UP_S
    late within HELD_UP_WINDOW blocks. Arrivals count for nothing: a receive path that stops
    delivering leaves its silence unexplained."""
    unexplained = []
    for i in silent:
        last = played[i]
        since = i
        while since > 0 and played[since - 1] == last:
            since -= 1
        missing = [] if last is None else [(last + k) & 0xFFFFFFFF for k in range(1, i - since + 1)]
        lost = last is not None and all(seq in dropped for seq in missing)
        held_up = max(late[max(0, i - HELD_UP_WINDOW) : i + 1]) > HELD_UP_S
        if not (lost or held_up):
            unexplained.append(i)
    return unexplained

"""Helpers the room tests share: a server config, joining, polling, reading a rejoin, a tone and its
paced datagrams."""

import asyncio

import numpy as np
from vorn_server import ServerConfig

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

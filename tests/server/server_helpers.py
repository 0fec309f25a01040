"""Test helpers: joined clients and datagrams built byte by byte."""

from __future__ import annotations

import asyncio
import json
import ssl

import msgpack

from vorn_server import RoomClient, RoomServer

TIMEOUT = 10.0


async def connect(server: RoomServer, **kwargs) -> RoomClient:
    return await RoomClient.connect("127.0.0.1", server.port, ca_file=str(server.ca_file), **kwargs)


async def join(server: RoomServer, uid: str = "user", room: str = "room", **hello) -> RoomClient:
    """A client joined to `room`, with its join events consumed; `.peer_id` is set."""
    client = await connect(server)
    answer = await client.join(server.make_token(uid, room), **hello)
    assert answer == "Ok", answer
    joined = await client.next_event("Joined")
    client.peer_id = joined["Joined"]["own_peer_id"]
    await client.next_event("NewReconnectToken")
    return client


async def join_all(server: RoomServer, count: int, room: str = "room") -> list[RoomClient]:
    clients = [await join(server, f"user{i}", room) for i in range(count)]
    # Every client hears of each other one once.
    for client in clients:
        for _ in range(count - 1):
            await client.next_event("PeerJoined")
    return clients


def media_header(peer: int, channels=((0,),)) -> bytes:
    return msgpack.packb(peer) + msgpack.packb([list(entry) for entry in channels])


def audio(peer: int = 0, payload: bytes = b"opus", channels=((0,),), seq: int = 1) -> bytes:
    body = (
        b"\x83\x01\xce" + seq.to_bytes(4, "big") + b"\x02\xce" + (seq * 1800).to_bytes(4, "big")
        + b"\x04" + msgpack.packb(payload, use_bin_type=True)
    )
    return b"\x01" + media_header(peer, channels) + body


def socket_datagram(address: int, payload: bytes, priority: int = 0, label: int = 0) -> bytes:
    return b"\x02" + msgpack.packb(address) + msgpack.packb(priority) + msgpack.packb(label) + payload


def address(peer: int, port: int, reply: bool = False) -> int:
    """Socket address, bit by bit from the layout table."""
    bits = [(reply, 0)]
    for i in range(32):
        position = (1 + i) if i < 4 else (8 + i - 4) if i < 8 else (24 + i - 8) if i < 16 else (37 + i - 16)
        bits.append(((peer >> i) & 1, position))
    for i in range(20):
        position = (5 + i) if i < 3 else (12 + i - 3) if i < 15 else (32 + i - 15)
        bits.append(((port >> i) & 1, position))
    return sum(int(bool(value)) << position for value, position in bits)


async def until(predicate, timeout: float = TIMEOUT) -> None:
    """Wait until predicate() holds, checking every few milliseconds."""
    async def poll():
        while not predicate():
            await asyncio.sleep(0.005)

    await asyncio.wait_for(poll(), timeout)


async def no_datagram(client: RoomClient, wait: float = 0.3) -> bool:
    """True when nothing arrives within `wait` (used only for negative checks)."""
    try:
        await asyncio.wait_for(client.datagrams.get(), wait)
    except asyncio.TimeoutError:
        return True
    return False


async def roundtrip(client: RoomClient, ping_id: int = 99) -> None:
    """Ping the server: everything the server sent before the answer has arrived."""
    client.call({"Ping": {"id": ping_id}})
    await client.next_event("Pong")


BODY = b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'


async def post(server, token=None, body=BODY, method="POST", extra=b""):
    context = ssl.create_default_context(cafile=str(server.ca_file))
    reader, writer = await asyncio.open_connection(
        "127.0.0.1", server.gateway_port, ssl=context, server_hostname="127.0.0.1")
    head = f"{method} / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    if token is not None:
        head += f"Authorization: Bearer {token}\r\n"
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n"
    writer.write(head.encode() + extra + b"\r\n" + body)
    response = await asyncio.wait_for(reader.read(), 10)
    writer.close()
    status_line, _, rest = response.partition(b"\r\n")
    _, _, payload = rest.partition(b"\r\n\r\n")
    return int(status_line.split()[1]), json.loads(payload)

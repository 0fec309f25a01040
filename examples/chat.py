"""Two bots chat in one room on a local reference server.

Starts the reference server from server/ in a background thread, joins two bots
through its gateway, lets them exchange messages and user-data changes, restarts
the server under them (they rejoin by themselves) and leaves. Every event a bot
receives is printed as it arrives.

    .venv/bin/python examples/chat.py
"""

from __future__ import annotations

import asyncio
import os
import sys
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "server"))

from vorn_server import ServerConfig, ServerThread  # noqa: E402

from vorn_voice import VornConnectionPool, VornRoom  # noqa: E402

if TYPE_CHECKING:
    from vorn_voice import VornRoomEvent

TIMEOUT = 30.0


class Bot:
    """A room and a task that prints its events and hands them to whoever waits."""

    def __init__(self, name: str, room: VornRoom) -> None:
        self.name = name
        self.room = room
        self.events: asyncio.Queue[VornRoomEvent] = asyncio.Queue()
        self.reader = asyncio.ensure_future(self.read())

    async def read(self) -> None:
        async for event in self.room.rpcs():
            if event is None:  # the room object is gone
                return
            if "NewReconnectToken" in event:
                event = {"NewReconnectToken": {"token": "..."}}
            print(f"  {self.name:>5} <- {event}")
            await self.events.put(event)

    async def expect(self, name: str, **fields: Any) -> dict[str, Any]:
        """The next event called `name` whose body has `fields`; earlier ones are skipped."""

        async def wait() -> dict[str, Any]:
            while True:
                event: Mapping[str, Any] = await self.events.get()
                body = event.get(name)
                if isinstance(body, dict) and all(body.get(k) == v for k, v in fields.items()):
                    return body

        return await asyncio.wait_for(wait(), TIMEOUT)

    async def status(self, status: str) -> None:
        await self.expect("RoomStatusChanged", status=status)


async def chat(server: ServerThread) -> None:
    async with VornConnectionPool() as pool:
        gateway = server.gateway_url
        assert gateway is not None  # the server runs its gateway by default

        def join(uid: str, nick: str) -> Bot:
            token = server.make_token(uid, "chat", audience="gateway", address=None)
            return Bot(uid, pool.join_room(gateway, token=token, user_data={"nick": nick}))

        alice = join("alice", "Alice")
        alice_id, room_id, customer = await asyncio.wait_for(alice.room.joined(), TIMEOUT)
        print(f"alice joined room {room_id!r} of {customer!r} as peer {alice_id}")
        bob = join("bob", "Bob")
        bob_id, _, _ = await asyncio.wait_for(bob.room.joined(), TIMEOUT)
        print(f"bob joined as peer {bob_id}")
        await alice.expect("PeerJoined", peer_id=bob_id)

        print("alice says hello")
        alice.room.send_rpc({"SendMessage": {"message": {"text": "hello bob"}}})
        await bob.expect("MessageReceived", sender_peer_id=alice_id)
        bob.room.send_rpc({"SendMessage": {"peer_ids": [alice_id], "message": {"text": "hi alice"}}})
        await alice.expect("MessageReceived", sender_peer_id=bob_id)

        print("bob changes his user data")
        bob.room.send_rpc({"ChangeSelf": {"user_data": {"nick": "Bob", "mood": "cheerful"}}})
        await alice.expect("PeerChanged", peer_id=bob_id)

        print("the server restarts")
        await asyncio.to_thread(server.restart)
        await asyncio.gather(alice.status("joining"), bob.status("joining"))
        # joined() waits for the new join once a room reports "joining"; peer IDs may change.
        (alice_id, _, _), (bob_id, _, _) = await asyncio.wait_for(
            asyncio.gather(alice.room.joined(), bob.room.joined()), TIMEOUT)
        print(f"both bots are back, as peers {alice_id} and {bob_id}")
        alice.room.send_rpc({"SendMessage": {"message": {"text": "still there?"}}})
        await bob.expect("MessageReceived", sender_peer_id=alice_id)

        print("both leave")
        for bot in (alice, bob):
            bot.room.close()
            await bot.status("closed")
            bot.reader.cancel()
    print("done")


def main() -> int:
    server = ServerThread(ServerConfig()).start()
    with server:
        # The client trusts the server's throwaway CA (read when connections open).
        os.environ["SSL_CERT_FILE"] = str(server.ca_file)
        asyncio.run(chat(server))
    return 0


if __name__ == "__main__":
    sys.exit(main())

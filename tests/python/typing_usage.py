"""Type-checked only, never run: how a program reads room events, and mistakes the types catch.

Each mistake carries the ignore for the error it must raise; under --strict an ignore that no
longer meets its error fails the check, so a looser stub shows up here.
"""

from __future__ import annotations

from typing_extensions import assert_type

from vorn_voice import VornRoom, VornRoomEvent, VornRoomStatus


async def follow(room: VornRoom, peers: set[int]) -> str:
    async for event in room.rpcs():
        match event:
            case None:
                return "room gone"
            case {"PeerJoined": {"peer_id": peer_id}}:
                peers.add(peer_id)
            case {"PeerLeft": {"peer_id": peer_id}}:
                peers.discard(peer_id)
            case {"RoomStatusChanged": {"status": "closed", "message": message}}:
                return str(message)
    return "stream ended"


def read(event: VornRoomEvent) -> None:
    if (changed := event.get("RoomStatusChanged")) is not None:
        assert_type(changed["status"], VornRoomStatus)
        assert_type(changed["message"], str)
    if (joined := event.get("Joined")) is not None:
        assert_type(joined["own_peer_id"], int)
        assert_type(joined["room_id"], str)
        assert_type(joined.get("user_id"), str | None)
    if (left := event.get("PeerLeft")) is not None:
        assert_type(left["peer_id"], int)
    if (message := event.get("MessageReceived")) is not None:
        assert_type(message["sender_peer_id"], int)
    if (token := event.get("NewReconnectToken")) is not None:
        assert_type(token["token"], str)
    if (pong := event.get("Pong")) is not None:
        assert_type(pong["id"], int)
    if "PeerChanged" in event:
        assert_type(event["PeerChanged"]["peer_id"], int)
    assert_type(event.get("NoSuchEvent"), None)


def mistakes(event: VornRoomEvent) -> None:
    changed = event.get("RoomStatusChanged")
    if changed is not None and changed["status"] == "disconnected":  # type: ignore[comparison-overlap]
        pass
    joined = event.get("Joined")
    if joined is not None:
        room: int = joined["room_id"]  # type: ignore[assignment]
        joined["peer_id"]  # type: ignore[typeddict-item]
    event["PeerLeft"]  # type: ignore[typeddict-item]

"""Rooms, peers, join checks, room commands and media forwarding."""

from __future__ import annotations

import logging
import time
from dataclasses import dataclass, field
from typing import Any, Protocol

from . import wire
from .context import ServerContext
from .logs import get_logger, log_event
from .tokens import AccessKey, Claims, TokenError, verify_token
from .wire import WireError

log = get_logger("room")

CALLS = ("Ping", "ChangeSelf", "SetChannelMasks", "SendMessage")
HELLO_FIELDS = (
    "token", "room_id", "user_data", "parameters", "channel_masks", "positions",
    "platform_identifiers",
)


class PeerLink(Protocol):
    """What a room needs of a peer's connection."""

    def send_event(self, event: dict[str, Any]) -> None: ...
    def send_datagram(self, data: bytes, received_at: float | None) -> None: ...
    def close(self, error_code: int, reason: str) -> None: ...


class JoinRejected(Exception):
    pass


@dataclass
class Hello:
    token: str = field(repr=False)
    room_id: str | None
    user_data: bytes
    parameters: dict[str, Any]
    channel_masks: list[tuple[int, int]]
    platform_identifiers: list[str]


def user_data_bytes(value: Any) -> bytes:
    """User data on the wire is binary; a structured value is carried as its MessagePack bytes."""
    if value is None:
        return b""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return wire.pack(value)


def _string_map(value: Any, what: str) -> dict[str, Any]:
    if not isinstance(value, dict) or not all(isinstance(k, str) for k in value):
        raise WireError(f"{what} must be a map with string keys")
    return value


def _string_list(value: Any, what: str) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise WireError(f"{what} must be a list of strings")
    return value


def _mask_pairs(value: Any) -> list[tuple[int, int]]:
    if not isinstance(value, list):
        raise WireError("masks must be a list")
    pairs = []
    for item in value:
        if not isinstance(item, list) or len(item) != 2:
            raise WireError("a mask entry must be a (peer id, mask) pair")
        pairs.append((wire.as_uint(item[0], 32, "peer id"), wire.as_uint(item[1], 64, "mask")))
    return pairs


def parse_hello(message: bytes) -> Hello:
    name, payload = wire.decode_variant(wire.unpack(message), ("Room",))
    if name != "Room":
        raise WireError(f"unsupported hello `{name}`")
    get = lambda i, default=None: wire.record_field(payload, HELLO_FIELDS[i], i, default)  # noqa: E731
    token = wire.record_field(payload, "token", 0)
    if not isinstance(token, str):
        raise WireError("token must be a string")
    room_id = get(1)
    if room_id is not None and not isinstance(room_id, str):
        raise WireError("room_id must be a string")
    parameters = get(3)
    masks = get(4)
    positions = get(5)
    if positions is not None and not isinstance(positions, list):
        raise WireError("positions must be a list")
    platforms = get(6)
    return Hello(
        token=token,
        room_id=room_id,
        user_data=user_data_bytes(get(2)),
        parameters=_string_map(parameters, "parameters") if parameters is not None else {},
        channel_masks=_mask_pairs(masks) if masks is not None else [],
        platform_identifiers=(
            _string_list(platforms, "platform_identifiers") if platforms is not None else []
        ),
    )


@dataclass(eq=False)
class Peer:
    room: "Room"
    peer_id: int
    link: PeerLink
    uid: str
    key: AccessKey
    claims: Claims
    user_data: bytes = b""
    tags: list[str] = field(default_factory=list)
    parameters: dict[str, Any] = field(default_factory=dict)
    platform_identifiers: list[str] = field(default_factory=list)
    masks: dict[int, int] = field(default_factory=dict)
    joined_at: float = field(default_factory=time.monotonic)

    def mask_for(self, sender_id: int) -> int:
        mask = self.masks.get(sender_id)
        if mask is None:
            mask = self.masks.get(0, wire.ALL_CHANNELS)
        return mask

    def set_masks(self, pairs: list[tuple[int, int]], reset: bool) -> None:
        if reset:
            self.masks = {}
        for peer_id, mask in pairs:
            self.masks[peer_id] = mask

    def describe(self) -> dict[str, Any]:
        fields: dict[str, Any] = {"peer_id": self.peer_id, "user_id": self.uid}
        fields["user_data"] = self.user_data
        if self.tags:
            fields["tags"] = self.tags
        if self.parameters:
            fields["parameters"] = self.parameters
        return fields


class Room:
    def __init__(self, customer: str, name: str) -> None:
        self.customer = customer
        self.name = name
        self.peers: dict[int, Peer] = {}
        self._next_id = 1

    def allocate_id(self) -> int:
        peer_id = self._next_id
        self._next_id = self._next_id + 1 if self._next_id < 0xFFFFFFFF else 1
        while peer_id in self.peers:
            peer_id = self.allocate_id()
        return peer_id

    def others(self, peer: Peer) -> list[Peer]:
        return [p for p in self.peers.values() if p is not peer]


class RoomRegistry:
    """All rooms of one server run; joins, commands and forwarding."""

    def __init__(self, context: ServerContext) -> None:
        self.context = context
        self.rooms: dict[tuple[str, str], Room] = {}

    # --- join and leave ---

    def join(self, link: PeerLink, hello: Hello) -> Peer:
        context = self.context
        config = context.config
        scripted = context.join_rejections.pop()
        if scripted is not None:
            raise JoinRejected(scripted)
        try:
            verified = verify_token(hello.token, context.keys, "sfu", config.token_leeway)
        except TokenError as exc:
            raise JoinRejected(str(exc)) from None
        claims = verified.claims
        allowed = claims.rooms()
        if hello.room_id is not None:
            if hello.room_id not in allowed:
                raise JoinRejected("token does not admit to this room")
            room_name = hello.room_id
        elif len(allowed) == 1:
            room_name = allowed[0]
        else:
            raise JoinRejected("room_id is required when the token names several rooms")
        customer = claims.cid if claims.cid is not None else config.default_customer
        room = self.rooms.get((customer, room_name))
        if room is None:
            room = self.rooms[(customer, room_name)] = Room(customer, room_name)
        if len(room.peers) >= config.max_peers_per_room:
            raise JoinRejected("room is full")
        peer = Peer(
            room=room,
            peer_id=room.allocate_id(),
            link=link,
            uid=claims.uid,
            key=verified.key,
            claims=claims,
            user_data=hello.user_data,
            tags=list(claims.tgs or []),
            parameters=hello.parameters,
            platform_identifiers=hello.platform_identifiers,
        )
        peer.set_masks(hello.channel_masks, reset=True)
        room.peers[peer.peer_id] = peer

        link.send_event("Ok")  # type: ignore[arg-type]
        link.send_event(
            {
                "Joined": {
                    "own_peer_id": peer.peer_id,
                    "room_id": room.name,
                    "customer": room.customer,
                    "user_id": peer.uid,
                }
            }
        )
        for other in room.others(peer):
            link.send_event({"PeerJoined": other.describe()})
            other.link.send_event({"PeerJoined": peer.describe()})
        self.send_reconnect_token(peer)
        log_event(
            log, logging.INFO, "peer_joined",
            customer=customer, room=room.name, peer_id=peer.peer_id, user_id=peer.uid,
            key_id=verified.key.key_id, platforms=hello.platform_identifiers,
        )
        return peer

    def leave(self, peer: Peer, reason: str) -> None:
        room = peer.room
        if room.peers.get(peer.peer_id) is not peer:
            return
        del room.peers[peer.peer_id]
        for other in room.peers.values():
            other.link.send_event({"PeerLeft": {"peer_id": peer.peer_id}})
        if not room.peers:
            self.rooms.pop((room.customer, room.name), None)
        log_event(
            log, logging.INFO, "peer_left",
            customer=room.customer, room=room.name, peer_id=peer.peer_id, reason=reason,
        )

    def send_reconnect_token(self, peer: Peer) -> None:
        token = self.context.issue_sfu_token(peer.key, peer.claims, peer.room.name, peer.room.customer)
        peer.link.send_event({"NewReconnectToken": {"token": token}})

    def find_peer(self, peer_id: int, room: str | None = None, customer: str | None = None) -> Peer:
        found = [
            r.peers[peer_id]
            for r in self.rooms.values()
            if peer_id in r.peers
            and (room is None or r.name == room)
            and (customer is None or r.customer == customer)
        ]
        if not found:
            raise LookupError(f"no peer {peer_id}")
        if len(found) > 1:
            raise LookupError(f"peer {peer_id} is in several rooms; name the room")
        return found[0]

    def snapshot(self) -> list[dict[str, Any]]:
        return [
            {
                "customer": room.customer,
                "room": room.name,
                "peers": [
                    {"peer_id": p.peer_id, "user_id": p.uid, "masks": dict(p.masks)}
                    for p in room.peers.values()
                ],
            }
            for room in self.rooms.values()
        ]

    # --- commands ---

    def handle_call(self, peer: Peer, message: bytes) -> None:
        """Apply one command; a malformed or unknown one is dropped with a warning."""
        try:
            name, payload = wire.decode_variant(wire.unpack(message), CALLS)
            handler = getattr(self, f"_call_{name}", None)
            if handler is None:
                raise WireError(f"unknown command `{name}`")
            handler(peer, payload)
        except WireError as exc:
            log_event(
                log, logging.WARNING, "call_dropped",
                room=peer.room.name, peer_id=peer.peer_id, error=str(exc),
            )

    def _call_Ping(self, peer: Peer, payload: Any) -> None:
        ping_id = wire.as_uint(wire.record_field(payload, "id", 0), 32, "ping id")
        peer.link.send_event({"Pong": {"id": ping_id}})

    def _call_ChangeSelf(self, peer: Peer, payload: Any) -> None:
        if payload is None:
            payload = {}
        user_data = wire.record_field(payload, "user_data", 0, None)
        tags = wire.record_field(payload, "tags", 1, None)
        parameters = wire.record_field(payload, "parameters", 2, None)
        change: dict[str, Any] = {"peer_id": peer.peer_id}
        if tags is not None:
            tags = _string_list(tags, "tags")
        if parameters is not None:
            parameters = _string_map(parameters, "parameters")
        if user_data is not None:
            peer.user_data = user_data_bytes(user_data)
            change["user_data"] = peer.user_data
        if tags is not None:
            peer.tags = tags
            change["tags"] = tags
        if parameters is not None:
            peer.parameters = parameters
            change["parameters"] = parameters
        for other in peer.room.others(peer):
            other.link.send_event({"PeerChanged": change})

    def _call_SetChannelMasks(self, peer: Peer, payload: Any) -> None:
        pairs = _mask_pairs(wire.record_field(payload, "masks", 0))
        reset = wire.record_field(payload, "reset", 1, False)
        if not isinstance(reset, bool):
            raise WireError("reset must be a boolean")
        peer.set_masks(pairs, reset)

    def _call_SendMessage(self, peer: Peer, payload: Any) -> None:
        peer_ids = wire.record_field(payload, "peer_ids", 0, [])
        if not isinstance(peer_ids, list):
            raise WireError("peer_ids must be a list")
        targets = [wire.as_uint(p, 32, "peer id") for p in peer_ids]
        message = user_data_bytes(wire.record_field(payload, "message", 1))
        event = {"MessageReceived": {"sender_peer_id": peer.peer_id, "message": message}}
        room = peer.room
        if targets:
            receivers = [room.peers[t] for t in dict.fromkeys(targets) if t in room.peers]
        else:
            receivers = room.others(peer)
        for receiver in receivers:
            receiver.link.send_event(event)

    # --- datagrams ---

    def forward_datagram(self, sender: Peer, data: bytes, received_at: float | None) -> None:
        stats = self.context.stats
        stats.datagrams_in += 1
        if len(data) > self.context.max_forward_size:
            stats.datagrams_dropped += 1
            return
        try:
            parsed = wire.parse_datagram(data)
        except WireError:
            stats.datagrams_dropped += 1
            return
        room = sender.room
        if isinstance(parsed, wire.MediaDatagram):
            sender_id = sender.peer_id
            if parsed.peer_id == 0:
                data = wire.replace_span(data, parsed.peer_span, wire.pack_uint(sender_id))
            elif parsed.peer_id != sender_id:
                stats.datagrams_dropped += 1
                return
            channels = wire.channel_set(parsed.channels)
            impaired = self.context.impairer.active
            for receiver in room.peers.values():
                if receiver is sender:
                    continue
                masks = receiver.masks
                if masks:
                    mask = masks.get(sender_id)
                    if mask is None:
                        mask = masks.get(0, wire.ALL_CHANNELS)
                    if not mask & channels:
                        continue
                if impaired:
                    self._deliver(receiver, data, received_at)
                else:
                    receiver.link.send_datagram(data, received_at)
            return
        target = room.peers.get(wire.address_peer(parsed.address))
        if target is None or target is sender:
            stats.datagrams_dropped += 1
            return
        address = wire.address_with_peer(parsed.address, sender.peer_id)
        self._deliver(
            target, wire.replace_span(data, parsed.address_span, wire.pack_uint(address)), received_at
        )

    def _deliver(self, receiver: Peer, data: bytes, received_at: float | None) -> None:
        impairer = self.context.impairer
        if impairer.active:
            impairer.submit(id(receiver), lambda: receiver.link.send_datagram(data, received_at),
                            (receiver.peer_id, data))
        else:
            receiver.link.send_datagram(data, received_at)

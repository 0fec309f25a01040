"""The media server's QUIC connections (HTTP/3, a WebTransport session and its streams) and their hub."""

from __future__ import annotations

import asyncio
import logging
import re
import time
import weakref
from typing import Any
from urllib.parse import unquote_to_bytes

from aioquic.asyncio import QuicConnectionProtocol
from aioquic.asyncio.protocol import QuicStreamHandler
from aioquic.h3.connection import H3Connection
from aioquic.h3.events import (
    DataReceived,
    DatagramReceived,
    H3Event,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.connection import QuicConnection
from aioquic.quic.events import (
    ConnectionTerminated,
    QuicEvent,
    StopSendingReceived,
    StreamReset,
)

from . import quic_internals, wire
from .context import ServerContext
from .logs import get_logger, log_event
from .room import JoinRejected, Peer, RoomRegistry, parse_hello
from .wire import WireError

log = get_logger("media")

H3_NO_ERROR = 0x100
H3_GENERAL_PROTOCOL_ERROR = 0x101
H3_INTERNAL_ERROR = 0x102
H3_REQUEST_REJECTED = 0x10B
H3_REQUEST_CANCELLED = 0x10C
H3_EXCESSIVE_LOAD = 0x107

SEMVER = re.compile(
    r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)"
    r"(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?"
)
ACCEPTED_API_VERSIONS = ("v2",)
MAX_PENDING_STREAM_BYTES = 65536
MAX_SOCKET_HELLO = 4096
MAX_PENDING_DATAGRAMS = 128


def is_client_uni(stream_id: int) -> bool:
    return stream_id % 4 == 2


def is_client_bidi(stream_id: int) -> bool:
    return stream_id % 4 == 0


def classify_request(headers: list[tuple[bytes, bytes]]) -> tuple[str, dict[str, str]]:
    """Status for a request on a new request stream and the query parameters read."""
    first: dict[bytes, bytes] = {}
    for key, value in headers:
        first.setdefault(key, value)
    if (
        first.get(b":method") != b"CONNECT"
        or first.get(b":scheme") != b"https"
        or first.get(b":protocol") != b"webtransport"
        or b":path" not in first
    ):
        return "421", {}
    path = first[b":path"]
    if not path.startswith(b"/") or any((c < 0x20 and c != 0x09) or c > 0x7E for c in path):
        return "400", {}
    params: dict[str, str] = {}
    _, _, query = path.partition(b"?")
    try:
        for item in query.split(b"&") if query else []:
            key, _, value = item.partition(b"=")
            name = unquote_to_bytes(key.replace(b"+", b" ")).decode("utf-8")
            params.setdefault(name, unquote_to_bytes(value.replace(b"+", b" ")).decode("utf-8"))
    except UnicodeDecodeError:
        return "400", {}
    version = params.get("version")
    if version is not None and not SEMVER.fullmatch(version):
        return "400", params
    if params.get("api-version") not in ACCEPTED_API_VERSIONS:
        return "501", params
    return "200", params


class SocketPipe:
    """A reliable socket stream from one peer, copied onto a stream to another."""

    def __init__(self, source: "RoomServerProtocol", in_stream: int) -> None:
        self.source = source
        self.in_stream = in_stream
        self.framer = wire.MessageFramer(MAX_SOCKET_HELLO)
        self.target: RoomServerProtocol | None = None
        self.out_stream: int | None = None
        self.finished = False


class RoomServerProtocol(QuicConnectionProtocol):
    """One client's QUIC connection: its HTTP/3 layer, WebTransport session, room and socket streams."""

    def __init__(
        self, quic: QuicConnection, stream_handler: QuicStreamHandler | None = None, *,
        hub: "ConnectionHub",
    ) -> None:
        super().__init__(quic, stream_handler)
        self.quic = quic
        self.loop = asyncio.get_running_loop()
        self.hub = hub
        self.context = hub.context
        self.config = hub.context.config
        self.registry = hub.registry
        self.h3 = H3Connection(quic, enable_webtransport=True)
        hub.protocols.add(self)
        if self.config.flush_interval > 0:
            # Let acknowledgements wait for the next flush and share its packets.
            quic_internals.set_ack_delay(quic, min(self.config.flush_interval, 0.02))
        self.session_stream: int | None = None
        self.room_stream: int | None = None
        self.room_framer = wire.MessageFramer(self.config.max_message_size)
        self.peer: Peer | None = None
        self.refused = False
        self.dead = False
        self.released = False
        self._rx_time = 0.0
        self.query: dict[str, str] = {}
        self._early: list[WebTransportStreamDataReceived] = []
        self._early_bytes = 0
        self._inbound: dict[int, SocketPipe] = {}
        self._outbound: dict[int, SocketPipe] = {}
        self._ignored_streams: set[int] = set()
        self._flush_scheduled = False
        self._sent_times: list[float] = []
        self._out_datagrams: list[bytes] = []
        self._out_times: list[float] = []
        self._datagram_prefix = b""
        # aioquic's queue of DATAGRAM frames not yet packed (for bounds and timing)
        self._pending_datagrams = quic_internals.pending_datagrams(quic)
        self._hello_timer = self.loop.call_later(self.config.hello_timeout, self._hello_expired)
        self._token_timer: Any = None
        hub.connections.add(self)

    # --- output ---

    def send_event(self, event: Any) -> None:
        if self.room_stream is None or self.dead:
            return
        self.quic.send_stream_data(self.room_stream, wire.pack(event))
        self.schedule_flush()

    def send_datagram(self, data: bytes, received_at: float | None) -> None:
        """Queue a datagram (without session prefix); it leaves with the next flush."""
        self._out_datagrams.append(data)
        if received_at is not None:
            self._out_times.append(received_at)
        if not self._flush_scheduled:
            self._flush_scheduled = True
            self.hub.schedule_datagram_flush(self)

    def ping(self) -> None:
        if not self.dead:
            self.quic.send_ping(0)
            self.schedule_flush()

    def schedule_flush(self) -> None:
        if not self._flush_scheduled and not self.dead:
            self._flush_scheduled = True
            self.loop.call_soon(self.flush)

    def flush(self) -> None:
        self._flush_scheduled = False
        if self.dead:
            return
        out = self._out_datagrams
        if out:
            # Voice is perishable: what does not fit the queue is dropped, not delayed.
            room = max(0, MAX_PENDING_DATAGRAMS - len(self._pending_datagrams))
            stats = self.context.stats
            if len(out) > room:
                stats.datagrams_dropped += len(out) - room
                del out[room:]
                del self._out_times[room:]
            prefix = self._datagram_prefix
            send = self.quic.send_datagram_frame
            for data in out:
                send(prefix + data)
            stats.datagrams_out += len(out)
            out.clear()
            if self._out_times:
                self._sent_times += self._out_times
                self._out_times.clear()
        self.transmit()

    def transmit(self) -> None:
        if self.dead:
            return
        super().transmit()
        if self._sent_times:
            sent = len(self._sent_times) - len(self._pending_datagrams)
            if sent > 0:
                self.context.stats.record_forwarding(self._sent_times[:sent], time.monotonic())
                del self._sent_times[:sent]

    def close(self, error_code: int = H3_NO_ERROR, reason: str = "") -> None:
        if self.dead:
            return
        super().close(error_code=error_code, reason_phrase=reason)
        self._release(f"closed by server: {reason}")

    def abandon(self) -> None:
        """Forget the connection without telling the peer (a crashed server)."""
        quic_internals.cancel_timer(self)
        self._release("server stopped")
        self.dead = True

    # --- input ---

    def datagram_received(self, data: bytes | str, addr: Any) -> None:
        if self.dead:
            return
        self._rx_time = time.monotonic()
        self.quic.receive_datagram(data, addr, now=self.loop.time())  # type: ignore[arg-type]
        self._process_events()
        # One transmit per read batch (or flush interval) instead of one per packet.
        if not self._flush_scheduled and not self.dead:
            self._flush_scheduled = True
            if self.peer is not None:
                self.hub.schedule_datagram_flush(self)
            else:
                self.loop.call_soon(self.flush)

    def quic_event_received(self, event: QuicEvent) -> None:
        if self.dead:
            return
        if isinstance(event, ConnectionTerminated):
            self._release(f"connection closed: {event.reason_phrase or event.error_code}")
            self.dead = True
            return
        if isinstance(event, StreamReset):
            self._on_stream_reset(event.stream_id, event.error_code)
        elif isinstance(event, StopSendingReceived):
            self._on_stop_sending(event.stream_id, event.error_code)
        for h3_event in self.h3.handle_event(event):
            try:
                self._h3_event(h3_event)
            except Exception:
                log.exception("internal error", extra={"vorn_fields": {"peer": self._who()}})
                self.close(H3_INTERNAL_ERROR, "internal error")
                return

    def _h3_event(self, event: H3Event) -> None:
        if isinstance(event, DatagramReceived):
            if self.peer is not None and event.stream_id == self.session_stream:
                self.registry.forward_datagram(
                    self.peer, event.data, self._rx_time if self.context.stats.measuring else None
                )
        elif isinstance(event, WebTransportStreamDataReceived):
            self._wt_data(event)
        elif isinstance(event, HeadersReceived):
            self._request(event)
        elif isinstance(event, DataReceived):
            if event.stream_id == self.session_stream:
                if event.data:
                    log_event(log, logging.WARNING, "session_stream_data", peer=self._who())
                if event.stream_ended:
                    self.close(H3_NO_ERROR, "webtransport session was closed")

    def _request(self, event: HeadersReceived) -> None:
        if self.session_stream is not None or event.stream_ended:
            status, params = ("429" if self.session_stream is not None else "400"), {}
        else:
            status, params = classify_request(event.headers)
        log_event(
            log, logging.INFO if status == "200" else logging.WARNING, "session_request",
            status=status, api_version=params.get("api-version"), version=params.get("version"),
            platform=params.get("platform"), client_id=params.get("uid"),
        )
        if status != "200":
            try:
                self.h3.send_headers(
                    event.stream_id, [(b":status", status.encode())], end_stream=True
                )
            except Exception:  # the request stream may already be gone
                pass
            self.schedule_flush()
            return
        self.query = params
        self.session_stream = event.stream_id
        self._datagram_prefix = wire.encode_varint(event.stream_id // 4)
        self.h3.send_headers(
            event.stream_id,
            [(b":status", b"200"), (b"sec-webtransport-http3-draft", b"draft02")],
        )
        self.schedule_flush()
        early, self._early = self._early, []
        for item in early:
            self._wt_data(item)

    def _wt_data(self, event: WebTransportStreamDataReceived) -> None:
        sid = event.stream_id
        if sid in self._ignored_streams:
            return
        if self.session_stream is None:
            self._early_bytes += len(event.data)
            if self._early_bytes > MAX_PENDING_STREAM_BYTES:
                self.close(H3_EXCESSIVE_LOAD, "too much data before the session")
                return
            self._early.append(event)
            return
        if event.session_id != self.session_stream:
            log_event(log, logging.WARNING, "stream_for_unknown_session", peer=self._who())
            self._refuse_stream(sid, H3_REQUEST_REJECTED)
            return
        if is_client_uni(sid):
            self._socket_stream_data(sid, event.data, event.stream_ended)
        elif is_client_bidi(sid):
            if self.room_stream is None:
                self.room_stream = sid
            if sid == self.room_stream:
                self._room_data(event.data, event.stream_ended)
            else:
                self._refuse_stream(sid, H3_REQUEST_REJECTED)

    def _refuse_stream(self, sid: int, code: int) -> None:
        self._ignored_streams.add(sid)
        try:
            self.quic.stop_stream(sid, code)
            if is_client_bidi(sid):
                self.quic.reset_stream(sid, code)
        except Exception:  # the stream may already be gone
            pass
        self.schedule_flush()

    # --- room stream ---

    def _room_data(self, data: bytes, ended: bool) -> None:
        if self.refused:
            return
        try:
            messages = self.room_framer.feed(data)
        except WireError as exc:
            log_event(log, logging.WARNING, "bad_room_stream", peer=self._who(), error=str(exc))
            self.close(H3_GENERAL_PROTOCOL_ERROR, "malformed message on room stream")
            return
        for message in messages:
            if self.dead or self.refused:
                return
            if self.peer is None:
                self._hello(message)
            else:
                self.registry.handle_call(self.peer, message)
        if ended and not self.dead:
            self.close(H3_NO_ERROR, "room stream closed")

    def _hello(self, message: bytes) -> None:
        try:
            hello = parse_hello(message)
            self.peer = self.registry.join(self, hello)
        except (WireError, JoinRejected) as exc:
            text = str(exc) if isinstance(exc, JoinRejected) else f"invalid hello: {exc}"
            log_event(log, logging.WARNING, "join_rejected", peer=self._who(), reason=text)
            self.refused = True
            self.quic.send_stream_data(
                self.room_stream, wire.pack({"Rejected": {"message": text}}), end_stream=True
            )
            self.schedule_flush()
            self._hello_timer.cancel()
            # Give the answer time to arrive before the connection goes.
            self._hello_timer = self.loop.call_later(
                self.config.reject_linger, self.close, H3_NO_ERROR, "join rejected"
            )
            return
        self._hello_timer.cancel()
        interval = self.config.reconnect_token_interval
        if interval and interval > 0:
            self._token_timer = self.loop.call_later(interval, self._refresh_token)

    def _refresh_token(self) -> None:
        if self.peer is None or self.dead:
            return
        self.registry.send_reconnect_token(self.peer)
        self._token_timer = self.loop.call_later(
            self.config.reconnect_token_interval, self._refresh_token
        )

    def _hello_expired(self) -> None:
        if self.peer is None and not self.dead:
            log_event(log, logging.WARNING, "hello_timeout", peer=self._who())
            self.close(H3_REQUEST_REJECTED, "no room hello in time")

    # --- reliable socket streams ---

    def _socket_stream_data(self, sid: int, data: bytes, ended: bool) -> None:
        pipe = self._inbound.get(sid)
        if pipe is None:
            if self.peer is None:
                self._refuse_stream(sid, H3_REQUEST_REJECTED)
                return
            pipe = self._inbound[sid] = SocketPipe(self, sid)
        if pipe.target is None:
            try:
                messages = pipe.framer.feed(data, limit=1)
            except WireError:
                messages = None
            if messages is None or (not messages and ended):
                self._drop_inbound(pipe, "bad socket hello")
                return
            if not messages:
                return
            if not self._connect_pipe(pipe, messages[0]):
                return
            data = pipe.framer.take_rest()
        self._pipe_write(pipe, data, ended)

    def _connect_pipe(self, pipe: SocketPipe, hello: bytes) -> bool:
        try:
            name, payload = wire.decode_variant(wire.unpack(hello), ("Socket",))
            if name != "Socket":
                raise WireError(f"unsupported stream hello `{name}`")
            address = wire.as_uint(wire.record_field(payload, "address", 0), 53, "address")
            priority = wire.as_int32(wire.record_field(payload, "priority", 1), "priority")
            label = wire.as_int32(wire.record_field(payload, "label", 2), "label")
        except WireError as exc:
            self._drop_inbound(pipe, f"bad socket hello: {exc}")
            return False
        assert self.peer is not None
        target_peer = self.peer.room.peers.get(wire.address_peer(address))
        if target_peer is None or target_peer is self.peer:
            self._drop_inbound(pipe, "socket target is not in the room")
            return False
        target: RoomServerProtocol = target_peer.link  # type: ignore[assignment]
        pipe.target = target
        pipe.out_stream = target.h3.create_webtransport_stream(
            target.session_stream, is_unidirectional=True
        )
        target._outbound[pipe.out_stream] = pipe
        rewritten = wire.address_with_peer(address, self.peer.peer_id)
        target.quic.send_stream_data(
            pipe.out_stream,
            wire.pack({"Socket": {"address": rewritten, "priority": priority, "label": label}}),
        )
        return True

    def _pipe_write(self, pipe: SocketPipe, data: bytes, ended: bool) -> None:
        target = pipe.target
        if target is None or target.dead or pipe.out_stream is None:
            return
        if data or ended:
            target.quic.send_stream_data(pipe.out_stream, data, end_stream=ended)
            target.schedule_flush()
        if ended:
            pipe.finished = True
            self._inbound.pop(pipe.in_stream, None)
            target._outbound.pop(pipe.out_stream, None)
            return
        if target.stream_backlog(pipe.out_stream) > self.config.max_socket_backlog:
            log_event(log, logging.WARNING, "socket_stream_overrun", peer=self._who())
            target._reset_out(pipe.out_stream, H3_REQUEST_CANCELLED)
            self._drop_inbound(pipe, "receiver too slow", H3_REQUEST_CANCELLED)

    def stream_backlog(self, sid: int) -> int:
        return quic_internals.stream_backlog(self.quic, sid)

    def _reset_out(self, sid: int, code: int) -> None:
        pipe = self._outbound.pop(sid, None)
        if self.dead:
            return
        try:
            self.quic.reset_stream(sid, code)
        except Exception:
            pass
        if pipe is not None:
            self.schedule_flush()

    def _drop_inbound(self, pipe: SocketPipe, why: str, code: int = H3_REQUEST_REJECTED) -> None:
        if pipe.target is None:
            log_event(log, logging.WARNING, "socket_stream_refused", peer=self._who(), reason=why)
        self._inbound.pop(pipe.in_stream, None)
        self._refuse_stream(pipe.in_stream, code)

    def _on_stream_reset(self, sid: int, code: int) -> None:
        if sid == self.session_stream:
            self.close(H3_NO_ERROR, "webtransport session was closed")
            return
        if sid == self.room_stream:
            self.close(H3_NO_ERROR, "room stream reset")
            return
        pipe = self._inbound.pop(sid, None)
        if pipe is not None and pipe.target is not None and pipe.out_stream is not None:
            pipe.target._reset_out(pipe.out_stream, code)

    def _on_stop_sending(self, sid: int, code: int) -> None:
        if sid == self.room_stream:
            # Nothing more can be written to it; events for this peer would raise.
            self.close(H3_NO_ERROR, "room stream stopped")
            return
        pipe = self._outbound.pop(sid, None)
        if pipe is not None and not pipe.source.dead:
            pipe.source._inbound.pop(pipe.in_stream, None)
            pipe.source._refuse_stream(pipe.in_stream, code)

    # --- teardown ---

    def _release(self, reason: str) -> None:
        if self.released:
            return
        self.released = True
        self._hello_timer.cancel()
        if self._token_timer is not None:
            self._token_timer.cancel()
        for pipe in list(self._inbound.values()):
            if pipe.target is not None and pipe.out_stream is not None and not pipe.finished:
                pipe.target._reset_out(pipe.out_stream, H3_REQUEST_CANCELLED)
        for pipe in list(self._outbound.values()):
            if not pipe.source.dead:
                pipe.source._inbound.pop(pipe.in_stream, None)
                pipe.source._refuse_stream(pipe.in_stream, H3_REQUEST_CANCELLED)
        self._inbound.clear()
        self._outbound.clear()
        if self.peer is not None:
            self.registry.leave(self.peer, reason)
        self.hub.connections.discard(self)

    def _who(self) -> dict[str, Any]:
        if self.peer is None:
            return {}
        return {"room": self.peer.room.name, "peer_id": self.peer.peer_id}


class ConnectionHub:
    """The server's connections with what they share: rooms, the flush timer and keep-alive pings."""

    def __init__(self, context: ServerContext, registry: RoomRegistry) -> None:
        self.context = context
        self.registry = registry
        self.connections: set[RoomServerProtocol] = set()
        """Connections that have not been released (closed, terminated or abandoned)."""
        self.protocols: weakref.WeakSet[RoomServerProtocol] = weakref.WeakSet()
        """Every connection made, including those still closing."""
        self._dirty: list[RoomServerProtocol] = []
        self._flush_timer: asyncio.TimerHandle | None = None
        self._keepalive: asyncio.Task[None] | None = None
        self.protocol_class: type[RoomServerProtocol] = RoomServerProtocol
        """The class of new connections (a hostile one in hostile mode)."""
        self.hostile_mode = "off"

    def create_protocol(
        self, quic: QuicConnection, stream_handler: QuicStreamHandler | None = None
    ) -> RoomServerProtocol:
        return self.protocol_class(quic, stream_handler, hub=self)

    def schedule_datagram_flush(self, conn: RoomServerProtocol) -> None:
        interval = self.context.config.flush_interval
        if interval <= 0:
            conn.loop.call_soon(conn.flush)
            return
        self._dirty.append(conn)
        if self._flush_timer is None:
            self._flush_timer = conn.loop.call_later(interval, self._flush_dirty)

    def _flush_dirty(self) -> None:
        self._flush_timer = None
        dirty, self._dirty = self._dirty, []
        for conn in dirty:
            conn.flush()

    def start_keepalive(self) -> None:
        if self.context.config.keepalive_interval > 0 and self._keepalive is None:
            self._keepalive = asyncio.ensure_future(self._keep_alive())

    async def _keep_alive(self) -> None:
        while True:
            await asyncio.sleep(self.context.config.keepalive_interval)
            for conn in list(self.connections):
                conn.ping()

    def stop_timers(self) -> None:
        if self._keepalive is not None:
            self._keepalive.cancel()
            self._keepalive = None
        if self._flush_timer is not None:
            self._flush_timer.cancel()
            self._flush_timer = None
        self._dirty.clear()

    def close_all(self, graceful: bool) -> None:
        """End every connection; graceful=False tells no peer, as a crash would."""
        for conn in list(self.connections):
            if graceful:
                conn.close(H3_NO_ERROR, "server stopping")
            conn.abandon()
        self.connections.clear()
        # Connections still closing send nothing more either.
        for conn in list(self.protocols):
            conn.abandon()

"""A small room client on aioquic, for tests, benchmarks and trying a server out."""

from __future__ import annotations

import asyncio
import ssl
import uuid
from collections import defaultdict
from typing import Any, Callable

from aioquic.asyncio import QuicConnectionProtocol, connect
from aioquic.asyncio.protocol import QuicStreamHandler
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import (
    DatagramReceived,
    H3Event,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import QuicConnection
from aioquic.quic.events import (
    ConnectionTerminated,
    DatagramFrameReceived,
    QuicEvent,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)

from . import wire

DEFAULT_TIMEOUT = 10.0


def session_path(api_version: str | None = "v2", version: str = "2.1.0") -> str:
    query = []
    if api_version is not None:
        query.append(f"api-version={api_version}")
    query += [f"version={version}", "platform=x86_64-linux", f"uid={str(uuid.uuid4()).upper()}"]
    return "/?" + "&".join(query)


class ClientClosed(Exception):
    pass


class RoomClientProtocol(QuicConnectionProtocol):
    """The test client's QUIC connection; hands events to its RoomClient."""

    def __init__(
        self, quic: QuicConnection, stream_handler: QuicStreamHandler | None = None
    ) -> None:
        super().__init__(quic, stream_handler)
        self.quic = quic
        self.h3 = H3Connection(quic, enable_webtransport=True)
        self.client: "RoomClient | None" = None

    def quic_event_received(self, event: QuicEvent) -> None:
        client = self.client
        if isinstance(event, ConnectionTerminated):
            if client is not None:
                client._terminated(event)
        elif isinstance(event, StreamReset) and client is not None:
            client._on_stream_reset(event.stream_id, event.error_code)
        elif (
            isinstance(event, DatagramFrameReceived)
            and client is not None
            and client.on_raw_datagram is not None
        ):
            client.on_raw_datagram(event.data)  # session prefix included, H3 layer skipped
            return
        elif isinstance(event, StopSendingReceived) and client is not None:
            client.stop_sending[event.stream_id] = event.error_code
        elif (
            isinstance(event, StreamDataReceived)
            and client is not None
            and event.stream_id == client.room_stream
        ):
            # H3Connection does not parse replies on bidirectional streams we opened.
            client._room_data(event.data, event.end_stream)
            return
        for h3_event in self.h3.handle_event(event):
            if client is not None:
                client._h3_event(h3_event)


class RoomClient:
    """One QUIC connection with one WebTransport session and, after `join`, one room stream.

    Events arrive decoded on `events`, datagrams (without their session prefix) on
    `datagrams`, and reliable streams opened by the server in `uni_streams`.
    """

    def __init__(self, protocol: RoomClientProtocol, closer: Any) -> None:
        self.protocol = protocol
        self.quic = protocol.quic
        self.h3 = protocol.h3
        self._closer = closer
        self.session_stream: int | None = None
        self.room_stream: int | None = None
        self._response: asyncio.Future[str] = asyncio.get_running_loop().create_future()
        self._framer = wire.MessageFramer(16 << 20)
        self.events: asyncio.Queue[Any] = asyncio.Queue()
        self._backlog: list[Any] = []
        self.datagrams: asyncio.Queue[bytes] = asyncio.Queue()
        self.on_datagram: Callable[[bytes], None] | None = None
        self.on_raw_datagram: Callable[[bytes], None] | None = None
        self.uni_streams: asyncio.Queue[int] = asyncio.Queue()
        self.stream_data: dict[int, bytearray] = defaultdict(bytearray)
        self.stream_ended: dict[int, asyncio.Event] = defaultdict(asyncio.Event)
        self.stream_resets: dict[int, int] = {}
        self.stop_sending: dict[int, int] = {}
        self.room_stream_ended = asyncio.Event()
        self.closed = asyncio.Event()
        self.close_reason: ConnectionTerminated | None = None
        protocol.client = self

    @classmethod
    async def connect(
        cls,
        host: str,
        port: int,
        *,
        ca_file: str | None = None,
        server_name: str | None = None,
        timeout: float = DEFAULT_TIMEOUT,
        path: str | None = None,
        open_session: bool = True,
        max_datagram_size: int = 1452,
        idle_timeout: float = 30.0,
    ) -> "RoomClient":
        configuration = QuicConfiguration(
            is_client=True,
            alpn_protocols=H3_ALPN,
            max_datagram_frame_size=65536,
            server_name=server_name or host,
            max_datagram_size=max_datagram_size,
            idle_timeout=idle_timeout,
        )
        if ca_file:
            configuration.load_verify_locations(ca_file)
        else:
            configuration.verify_mode = ssl.CERT_NONE
        closer = connect(
            host, port, configuration=configuration, create_protocol=RoomClientProtocol,
            wait_connected=True,
        )
        protocol = await asyncio.wait_for(closer.__aenter__(), timeout)
        client = cls(protocol, closer)
        if open_session:
            status = await client.request_session(path or session_path(), timeout=timeout)
            if status != "200":
                await client.close()
                raise ClientClosed(f"session refused with status {status}")
        return client

    # --- session ---

    async def request_session(
        self, path: str, headers: list[tuple[bytes, bytes]] | None = None,
        timeout: float = DEFAULT_TIMEOUT,
    ) -> str:
        stream_id = self.quic.get_next_available_stream_id()
        if headers is None:
            headers = [
                (b":method", b"CONNECT"),
                (b":scheme", b"https"),
                (b":authority", b"."),
                (b":path", path.encode()),
                (b":protocol", b"webtransport"),
                (b"origin", b"null"),
            ]
        self._response = asyncio.get_running_loop().create_future()
        self._request_stream = stream_id
        self.h3.send_headers(stream_id, headers)
        self.transmit()
        status = await asyncio.wait_for(asyncio.shield(self._response), timeout)
        if status == "200":
            self.session_stream = stream_id
        return status

    async def join(
        self,
        token: str,
        room_id: str | None = None,
        user_data: Any = None,
        *,
        hello: Any = None,
        timeout: float = DEFAULT_TIMEOUT,
        **fields: Any,
    ) -> Any:
        """Send the room hello and return the server's answer ("Ok" or {"Rejected": ...})."""
        if hello is None:
            room: dict[str, Any] = {"token": token}
            if room_id is not None:
                room["room_id"] = room_id
            if user_data is not None:
                room["user_data"] = user_data
            room.update(fields)
            hello = {"Room": room}
        self.open_room_stream()
        self.send_raw(hello if isinstance(hello, bytes) else wire.pack(hello))
        return await self.next_event(timeout=timeout)

    def open_room_stream(self) -> int:
        assert self.session_stream is not None, "no session"
        self.room_stream = self.h3.create_webtransport_stream(self.session_stream)
        return self.room_stream

    def send_raw(self, data: bytes, end: bool = False) -> None:
        assert self.room_stream is not None
        self.quic.send_stream_data(self.room_stream, data, end_stream=end)
        self.transmit()

    def call(self, call: dict[str, Any]) -> None:
        self.send_raw(wire.pack(call))

    async def next_event(self, name: str | None = None, timeout: float = DEFAULT_TIMEOUT) -> Any:
        """Next event, or the next one named `name`; skipped events stay queued in order."""
        for index, event in enumerate(self._backlog):
            if name is None or (isinstance(event, dict) and name in event):
                return self._backlog.pop(index)

        async def wait() -> Any:
            while True:
                event = await self.events.get()
                if event is ClientClosed:
                    self.events.put_nowait(ClientClosed)
                    raise ClientClosed(self._close_text())
                if name is None or (isinstance(event, dict) and name in event):
                    return event
                self._backlog.append(event)

        return await asyncio.wait_for(wait(), timeout)

    def pending_events(self) -> list[Any]:
        """Every event received and not yet taken, without waiting."""
        items, self._backlog = self._backlog, []
        while not self.events.empty():
            item = self.events.get_nowait()
            if item is not ClientClosed:
                items.append(item)
        return items

    # --- datagrams ---

    def send_datagram(self, data: bytes) -> None:
        assert self.session_stream is not None
        self.h3.send_datagram(self.session_stream, data)
        self.transmit()

    async def next_datagram(self, timeout: float = DEFAULT_TIMEOUT) -> bytes:
        return await asyncio.wait_for(self.datagrams.get(), timeout)

    # --- reliable streams ---

    def open_uni_stream(self, first: bytes = b"", end: bool = False) -> int:
        assert self.session_stream is not None
        stream_id = self.h3.create_webtransport_stream(self.session_stream, is_unidirectional=True)
        if first or end:
            self.quic.send_stream_data(stream_id, first, end_stream=end)
        self.transmit()
        return stream_id

    def write_stream(self, stream_id: int, data: bytes, end: bool = False) -> None:
        self.quic.send_stream_data(stream_id, data, end_stream=end)
        self.transmit()

    def reset_stream(self, stream_id: int, code: int = 0x10C) -> None:
        self.quic.reset_stream(stream_id, code)
        self.transmit()

    async def next_stream(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """The next reliable stream the server opened to us."""
        return await asyncio.wait_for(self.uni_streams.get(), timeout)

    async def read_stream(self, stream_id: int, timeout: float = DEFAULT_TIMEOUT) -> bytes:
        """All bytes of a server-opened stream once it has ended."""
        await asyncio.wait_for(self.stream_ended[stream_id].wait(), timeout)
        return bytes(self.stream_data[stream_id])

    # --- teardown ---

    def transmit(self) -> None:
        self.protocol.transmit()

    async def close(self, code: int = 0x100, reason: str = "") -> None:
        if not self.closed.is_set():
            self.protocol.close(error_code=code, reason_phrase=reason)
        try:
            await asyncio.wait_for(self._closer.__aexit__(None, None, None), 5.0)
        except (asyncio.TimeoutError, ConnectionError):
            pass

    async def wait_closed(self, timeout: float = DEFAULT_TIMEOUT) -> ConnectionTerminated | None:
        await asyncio.wait_for(self.closed.wait(), timeout)
        return self.close_reason

    async def __aenter__(self) -> "RoomClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    # --- event plumbing ---

    def _close_text(self) -> str:
        reason = self.close_reason
        if reason is None:
            return "connection closed"
        return f"connection closed ({reason.error_code:#x}, {reason.reason_phrase!r})"

    def _terminated(self, event: ConnectionTerminated) -> None:
        self.close_reason = event
        self.closed.set()
        self.events.put_nowait(ClientClosed)
        if not self._response.done():
            self._response.set_exception(ClientClosed(self._close_text()))

    def _on_stream_reset(self, stream_id: int, code: int) -> None:
        if stream_id % 4 == 3 and stream_id not in self.stream_data:
            self.stream_data[stream_id] = bytearray()
            self.uni_streams.put_nowait(stream_id)
        self.stream_resets[stream_id] = code
        self.stream_ended[stream_id].set()

    def _room_data(self, data: bytes, ended: bool) -> None:
        for message in self._framer.feed(data):
            self.events.put_nowait(wire.unpack(message))
        if ended:
            self.room_stream_ended.set()

    def _h3_event(self, event: H3Event) -> None:
        if isinstance(event, DatagramReceived):
            if event.stream_id == self.session_stream:
                if self.on_datagram is not None:
                    self.on_datagram(event.data)
                else:
                    self.datagrams.put_nowait(event.data)
        elif isinstance(event, WebTransportStreamDataReceived):
            if event.stream_id == self.room_stream:
                self._room_data(event.data, event.stream_ended)
            else:
                if event.stream_id not in self.stream_data:
                    self.uni_streams.put_nowait(event.stream_id)
                self.stream_data[event.stream_id] += event.data
                if event.stream_ended:
                    self.stream_ended[event.stream_id].set()
        elif isinstance(event, HeadersReceived):
            if not self._response.done():
                status = dict(event.headers).get(b":status", b"444").decode()
                self.response_headers = event.headers
                self._response.set_result(status)

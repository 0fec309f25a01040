"""The room server: media endpoint, gateway, keys, certificates, faults and statistics."""

from __future__ import annotations

import asyncio
import contextlib
import errno
import logging
import os
import shutil
import socket
import ssl
import tempfile
from array import array
from dataclasses import replace
from pathlib import Path
from typing import Any, AsyncIterator

from aioquic.asyncio.server import QuicServer
from aioquic.h3.connection import H3_ALPN
from aioquic.quic.configuration import QuicConfiguration

from . import hostile, wire
from .certs import create_certificates
from .context import ServerConfig, ServerContext, Stats
from .faults import Impairer, Impairment, RejectQueue
from .gateway import FAULTS as GATEWAY_FAULTS, Gateway
from .logs import get_logger, log_event
from .media import H3_NO_ERROR, ConnectionHub, RoomServerProtocol
from .quic_internals import path_estimate
from .room import RoomRegistry
from .tokens import AccessKey, KeySet, make_claims

log = get_logger("server")


class SwitchedTransport:
    """The endpoint's transport with a switch that drops every outgoing datagram (a blackout)."""

    def __init__(self, transport: asyncio.DatagramTransport) -> None:
        self._transport = transport
        self.dark = False

    def sendto(self, data: bytes, addr: Any = None) -> None:
        if not self.dark:
            self._transport.sendto(data, addr)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._transport, name)


class DrainingQuicServer(QuicServer):
    """Reads every datagram waiting on the socket in one turn of the loop.

    The loop's transport hands over one datagram per turn; taking all that are
    queued lets the forwards they cause leave together, several per packet.
    While `switch.dark` is set nothing is read or sent, as if the network were cut.
    """

    MAX_BATCH = 32

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.switch = SwitchedTransport(transport)  # type: ignore[arg-type]
        super().connection_made(self.switch)  # type: ignore[arg-type]
        fd = transport.get_extra_info("socket").fileno()
        self.drain_socket = socket.socket(fileno=os.dup(fd))
        self.drain_socket.setblocking(False)
        try:
            self.drain_socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        except OSError:
            pass

    def datagram_received(self, data: bytes | str, addr: Any) -> None:
        if self.switch.dark:
            return
        super().datagram_received(data, addr)
        for _ in range(self.MAX_BATCH):
            try:
                data, addr = self.drain_socket.recvfrom(65536)
            except OSError:  # nothing left (or the socket is closing)
                return
            super().datagram_received(data, addr)

    def close(self) -> None:
        super().close()
        self.drain_socket.close()


def _format_host(host: str) -> str:
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


class RoomServer:
    """A media server with its gateway, run on the current asyncio loop.

    Use `async with start_server(config) as server:` or `await server.start()` /
    `await server.stop()`. Fault controls are plain methods on the loop's thread.
    """

    def __init__(self, config: ServerConfig | None = None) -> None:
        self.context = ServerContext(replace(config) if config is not None else ServerConfig())
        self.context.stats.measuring = self.config.measure_forwarding
        self.registry = RoomRegistry(self.context)
        self.hub = ConnectionHub(self.context, self.registry)
        self.port: int = self.config.port
        self.gateway_port: int | None = None
        self._endpoint: DrainingQuicServer | None = None
        self._gateway: Gateway | None = None
        self._owned_dir: str | None = None
        self._prepared = False
        self._dark = False
        self.state_dir: Path | None = None
        self.cert_file = self.key_file = self.ca_file = self.access_key_file = None
        self._update_media_address()

    # The parts' shared state, by the names the server has always offered.

    @property
    def config(self) -> ServerConfig:
        return self.context.config

    @property
    def keys(self) -> KeySet:
        return self.context.keys

    @property
    def stats(self) -> Stats:
        return self.context.stats

    @property
    def impairer(self) -> Impairer | None:
        return self.context.impairer

    @property
    def join_rejections(self) -> RejectQueue:
        return self.context.join_rejections

    @property
    def gateway_rejections(self) -> RejectQueue:
        return self.context.gateway_rejections

    @property
    def connections(self) -> set[RoomServerProtocol]:
        return self.hub.connections

    @property
    def max_forward_size(self) -> int:
        return self.context.max_forward_size

    # --- set-up ---

    def _prepare(self) -> None:
        config = self.config
        if config.state_dir is None:
            self._owned_dir = tempfile.mkdtemp(prefix="vorn_server_")
            self.state_dir = Path(self._owned_dir)
        else:
            self.state_dir = Path(config.state_dir)
            self.state_dir.mkdir(parents=True, exist_ok=True)
        if config.cert_file and config.key_file:
            self.cert_file, self.key_file = Path(config.cert_file), Path(config.key_file)
            self.ca_file = Path(config.ca_file) if config.ca_file else None
        else:
            files = create_certificates(self.state_dir, config.cert_names)
            self.cert_file, self.key_file, self.ca_file = files.cert_file, files.key_file, files.ca_file
        texts = list(config.access_keys)
        if not texts:
            texts = [AccessKey.create()]
            self.access_key_file = self.state_dir / "access_key"
            fd = os.open(self.access_key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as handle:
                handle.write(texts[0] + "\n")
        for text in texts:
            self.keys.add(AccessKey.parse(text))
        self._prepared = True

    def _quic_configuration(self) -> QuicConfiguration:
        config = self.config
        quic = QuicConfiguration(
            is_client=False,
            alpn_protocols=H3_ALPN,
            max_datagram_frame_size=65536,
            idle_timeout=config.idle_timeout,
            max_datagram_size=config.max_udp_payload,
            max_data=64 << 20,
            max_stream_data=8 << 20,
        )
        quic.load_cert_chain(str(self.cert_file), str(self.key_file))
        return quic

    async def start(self) -> "RoomServer":
        """Start listening (again, on the same ports after a stop)."""
        if self._endpoint is not None:
            return self
        if not self._prepared:
            self._prepare()
        loop = asyncio.get_running_loop()
        if self.context.impairer is None:
            self.context.impairer = Impairer(loop, self.config.seed)
        for attempt in range(50):
            try:
                configuration = self._quic_configuration()
                transport, self._endpoint = await loop.create_datagram_endpoint(
                    lambda: DrainingQuicServer(
                        configuration=configuration, create_protocol=self.hub.create_protocol
                    ),
                    local_addr=(self.config.host, self.port),
                )
                break
            except OSError as exc:
                # The socket of a stop just before may not be released yet.
                if exc.errno != errno.EADDRINUSE or not self.port or attempt == 49:
                    raise
                await asyncio.sleep(0.05)
        self._endpoint.switch.dark = self._dark
        self.port = transport.get_extra_info("sockname")[1]
        self._update_media_address()
        if self.config.gateway_port is not None and self.context.gateway_fault != "down":
            try:
                await self._start_gateway()
            except BaseException:
                await self.stop()
                raise
        self.hub.start_keepalive()
        log_event(
            log, logging.INFO, "server_started",
            media=self.media_address, gateway=self.gateway_url, key_ids=[k.key_id for k in self.keys],
        )
        return self

    async def _start_gateway(self) -> None:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(str(self.cert_file), str(self.key_file))
        tls.set_alpn_protocols(["http/1.1"])
        self._gateway = Gateway(self.context)
        port = self.gateway_port if self.gateway_port is not None else self.config.gateway_port
        self.gateway_port = await self._gateway.start(self.config.host, port, tls)

    async def stop(self, graceful: bool = True) -> None:
        """Stop listening and end every connection; the ports are kept for `start`.

        graceful=False drops connections without telling the peers, as a crash would.
        """
        self.hub.stop_timers()
        if self.impairer is not None:
            self.impairer.flush()
        self.hub.close_all(graceful)
        if self._endpoint is not None:
            self._endpoint.close()
            self._endpoint = None
            await asyncio.sleep(0)  # the transport releases its socket on the next turn
        if self._gateway is not None:
            await self._gateway.stop()
            self._gateway = None
        self.registry.rooms.clear()
        log_event(log, logging.INFO, "server_stopped", graceful=graceful)

    async def restart(self, downtime: float = 0.0, graceful: bool = True) -> None:
        await self.stop(graceful=graceful)
        if downtime > 0:
            await asyncio.sleep(downtime)
        await self.start()

    def cleanup(self) -> None:
        """Remove generated files (the temporary state directory)."""
        if self._owned_dir is not None:
            shutil.rmtree(self._owned_dir, ignore_errors=True)
            self._owned_dir = None

    @property
    def running(self) -> bool:
        return self._endpoint is not None

    # --- information ---

    @property
    def advertised_host(self) -> str:
        host = self.config.advertised_host or self.config.host
        if host in ("0.0.0.0", "::", ""):
            host = "localhost"
        return host

    @property
    def media_address(self) -> str:
        return f"{_format_host(self.advertised_host)}:{self.port}"

    def _update_media_address(self) -> None:
        self.context.media_address = self.media_address

    @property
    def gateway_url(self) -> str | None:
        if self.gateway_port is None:
            return None
        return f"https://{_format_host(self.advertised_host)}:{self.gateway_port}"

    @property
    def access_key(self) -> str:
        return self.keys.first().text

    @property
    def key_id(self) -> str:
        return self.keys.first().key_id

    def info(self, include_secret: bool = False) -> dict[str, Any]:
        """Ports, addresses and file paths; the access key only when asked for."""
        result: dict[str, Any] = {
            "host": self.config.host,
            "media_port": self.port,
            "media_address": self.media_address,
            "gateway_port": self.gateway_port,
            "gateway_url": self.gateway_url,
            "ca_file": str(self.ca_file) if self.ca_file else None,
            "cert_file": str(self.cert_file),
            "key_ids": [k.key_id for k in self.keys],
            "access_key_file": str(self.access_key_file) if self.access_key_file else None,
            "default_customer": self.config.default_customer,
            "pid": os.getpid(),
        }
        if include_secret:
            result["access_key"] = self.access_key
        return result

    # --- tokens ---

    def make_token(self, uid: str = "user", room: str | list[str] = "room", **kwargs: Any) -> str:
        """Sign a token with the first access key (see `mint_token`)."""
        return mint_token(
            self.keys.first(), self.media_address, self.config.default_customer, uid, room, **kwargs
        )

    # --- faults ---

    def reject_next_join(self, message: str = "rejected by test", count: int = 1) -> None:
        self.join_rejections.push(message, count)

    def reject_next_gateway(self, message: str = "rejected by test", count: int = 1) -> None:
        self.gateway_rejections.push(message, count)

    def kick(self, peer_id: int, room: str | None = None, customer: str | None = None,
             reason: str = "kicked") -> None:
        peer = self.registry.find_peer(peer_id, room, customer)
        log_event(log, logging.INFO, "peer_kicked", room=peer.room.name, peer_id=peer_id)
        peer.link.close(H3_NO_ERROR, reason)

    def set_user_data(self, peer_id: int, user_data: bytes, room: str | None = None,
                      customer: str | None = None) -> None:
        """Replace a peer's user data with `user_data` (b"" blanks it) and announce it to the
        others, as a server that forges or replays what a peer announced would."""
        peer = self.registry.find_peer(peer_id, room, customer)
        peer.user_data = bytes(user_data)
        log_event(log, logging.WARNING, "user_data_forged", room=peer.room.name, peer_id=peer_id,
                  size=len(peer.user_data))
        for other in peer.room.others(peer):
            other.link.send_event({"PeerChanged": {"peer_id": peer_id, "user_data": peer.user_data}})

    def inject_message(self, sender_peer_id: int, message: bytes, room: str | None = None,
                       customer: str | None = None) -> None:
        """Deliver `message` to the other peers of the sender's room as a message from it: a
        captured message replayed, or one the peer never sent."""
        peer = self.registry.find_peer(sender_peer_id, room, customer)
        log_event(log, logging.WARNING, "message_injected", room=peer.room.name,
                  peer_id=sender_peer_id, size=len(message))
        event = {"MessageReceived": {"sender_peer_id": sender_peer_id, "message": bytes(message)}}
        for other in peer.room.others(peer):
            other.link.send_event(event)

    def impair(self, loss: float = 0.0, delay_ms: float = 0.0, jitter_ms: float = 0.0,
               reorder: float = 0.0, seed: int | None = None) -> list[list[int | None]]:
        """Impair forwarded datagrams; all zero turns impairment off.

        Returns what the loss of the settings replaced dropped, oldest first: per datagram the
        receiver's peer ID, and the sender's peer ID and sequence number of an audio datagram
        (None for others).
        """
        settings = Impairment(loss=loss, delay_ms=delay_ms, jitter_ms=jitter_ms, reorder=reorder)
        if self.impairer is None:
            raise RuntimeError("server is not started")
        dropped = self.impairer.configure(settings, seed)
        log_event(log, logging.INFO, "impairment_set", seed=self.impairer.seed, **settings.as_dict())
        return [[receiver, *(wire.audio_origin(data) or (None, None))] for receiver, data in dropped]

    def blackout(self, on: bool = True) -> None:
        """Drop every UDP datagram in and out (connections are kept) until called with on=False.

        Only the media server goes dark; the gateway's TCP port keeps answering.
        """
        self._dark = bool(on)
        if self._endpoint is not None:
            self._endpoint.switch.dark = self._dark
        log_event(log, logging.INFO, "blackout", on=self._dark)

    async def gateway_fault(self, mode: str = "off") -> None:
        """Let the gateway misbehave as `mode` says (see `gateway.FAULTS`); "off" ends it.

        Requests held by "stall" are answered as the new mode says; "down" closes the
        gateway's port and a later mode opens it again.
        """
        if mode not in GATEWAY_FAULTS:
            raise ValueError(f"unknown gateway fault {mode!r}; one of {', '.join(GATEWAY_FAULTS)}")
        if self.config.gateway_port is None:
            raise RuntimeError("the server runs no gateway")
        self.context.gateway_fault = mode
        log_event(log, logging.WARNING if mode != "off" else logging.INFO, "gateway_fault", mode=mode)
        if self._gateway is not None:
            if mode == "down":
                await self._gateway.stop()
                self._gateway = None
            else:
                self._gateway.fault_changed()
        elif mode != "down" and self.running:
            await self._start_gateway()

    def hostile(self, mode: str = "off") -> None:
        """Let new connections misbehave as `mode` says (see `hostile.MODES`); "off" ends it."""
        hostile.set_mode(self.hub, mode)

    def transport_summary(self) -> dict[str, Any]:
        """Congestion state of the open connections (smoothed RTT, window), for diagnosis."""
        rtts, windows = [], []
        for conn in self.connections:
            estimate = path_estimate(conn.quic)
            if estimate is not None:
                rtts.append(estimate[0] * 1000.0)
                windows.append(estimate[1])
        if not rtts:
            return {"connections": 0}
        return {
            "connections": len(rtts),
            "srtt_ms_mean": sum(rtts) / len(rtts),
            "srtt_ms_max": max(rtts),
            "cwnd_bytes_mean": sum(windows) / len(windows),
        }

    def rooms(self) -> list[dict[str, Any]]:
        return self.registry.snapshot()

    def set_measuring(self, on: bool) -> None:
        self.stats.measuring = on
        if on:
            self.stats.delays = array("d")


@contextlib.asynccontextmanager
async def start_server(config: ServerConfig | None = None) -> AsyncIterator[RoomServer]:
    """Run a server on the current loop for the duration of the block."""
    server = RoomServer(config)
    await server.start()
    try:
        yield server
    finally:
        await server.stop()
        server.cleanup()



def mint_token(
    key: AccessKey,
    media_address: str,
    default_customer: str,
    uid: str = "user",
    room: str | list[str] = "room",
    *,
    audience: str | list[str] | None = "sfu",
    customer: str | None = None,
    address: str | None | bool = True,
    ttl: float | None = 3600.0,
    **extra: Any,
) -> str:
    """Sign a token for tests and tools.

    address=True names the media server and, for tokens that admit to it, the
    customer defaults to the server's default customer: such a token lets a client
    go straight to the media server. address=None leaves "adr" out.
    """
    if address is True:
        address = media_address
    audiences = [audience] if isinstance(audience, str) else list(audience or [])
    if customer is None and address and "sfu" in audiences:
        customer = default_customer
    claims = make_claims(
        uid, room, audience=audience, customer=customer, address=address or None, ttl=ttl, **extra
    )
    return key.sign(claims)

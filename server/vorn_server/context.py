"""Configuration and the state that the server's parts share, handed to them by the server."""

from __future__ import annotations

from array import array
from dataclasses import dataclass, field
from typing import Any

from .certs import DEFAULT_NAMES
from .faults import Impairer, RejectQueue
from .tokens import AccessKey, Claims, KeySet, make_claims

# Short header, connection ID, packet number, AEAD tag and DATAGRAM frame header.
DATAGRAM_OVERHEAD = 48


@dataclass
class ServerConfig:
    host: str = "127.0.0.1"
    port: int = 0
    """UDP port of the media server; 0 picks a free one."""
    gateway_port: int | None = 0
    """TCP port of the HTTPS gateway; 0 picks a free one, None runs no gateway."""
    advertised_host: str | None = None
    """Host written into issued tokens ("adr"); defaults to the listening host."""
    cert_file: str | None = None
    key_file: str | None = None
    ca_file: str | None = None
    state_dir: str | None = None
    """Where generated certificates and keys go; a fresh temporary directory when None."""
    cert_names: tuple[str, ...] = DEFAULT_NAMES
    access_keys: list[str] = field(default_factory=list, repr=False)
    """Access key texts whose tokens are accepted; one is generated when empty."""
    default_customer: str = "local"
    token_leeway: float = 5.0
    token_ttl: float = 3600.0
    reconnect_token_interval: float = 300.0
    hello_timeout: float = 10.0
    reject_linger: float = 5.0
    idle_timeout: float = 30.0
    flush_interval: float = 0.0
    """Seconds that forwarded datagrams may wait to share packets; 0 sends after each read batch."""
    keepalive_interval: float = 10.0
    """Seconds between QUIC pings to every peer, so quiet rooms outlive the idle time-out."""
    max_udp_payload: int = 1452
    max_message_size: int = 1 << 20
    max_socket_backlog: int = 16 << 20
    max_peers_per_room: int = 1000
    seed: int = 0
    measure_forwarding: bool = False


class Stats:
    def __init__(self) -> None:
        self.datagrams_in = 0
        self.datagrams_out = 0
        self.datagrams_dropped = 0
        self.measuring = False
        self.delays = array("d")

    def record_forwarding(self, received: list[float], now: float) -> None:
        if self.measuring and len(self.delays) < 5_000_000:
            self.delays.extend(now - t for t in received)

    def summary(self) -> dict[str, Any]:
        result: dict[str, Any] = {
            "datagrams_in": self.datagrams_in,
            "datagrams_out": self.datagrams_out,
            "datagrams_dropped": self.datagrams_dropped,
        }
        if self.delays:
            ordered = sorted(self.delays)

            def pct(p: float) -> float:
                return ordered[min(len(ordered) - 1, int(p / 100.0 * len(ordered)))] * 1000.0

            result["forwarding_ms"] = {
                "samples": len(ordered), "p50": pct(50), "p90": pct(90), "p99": pct(99),
                "max": ordered[-1] * 1000.0,
            }
        return result


@dataclass(eq=False)
class ServerContext:
    """What the media connections, rooms and gateway of one server share.

    The server owns it and keeps `media_address` current; `impairer` exists once
    the server has started on a loop.
    """

    config: ServerConfig
    keys: KeySet = field(default_factory=KeySet)
    stats: Stats = field(default_factory=Stats)
    join_rejections: RejectQueue = field(default_factory=RejectQueue)
    gateway_rejections: RejectQueue = field(default_factory=RejectQueue)
    gateway_fault: str = "off"
    impairer: Impairer | None = None
    media_address: str = ""

    @property
    def max_forward_size(self) -> int:
        """Largest datagram payload that still fits one packet to every receiver."""
        return self.config.max_udp_payload - DATAGRAM_OVERHEAD

    def issue_sfu_token(
        self, key: AccessKey, claims: Claims, room: str | list[str], customer: str
    ) -> str:
        """A media server token for the same user and room(s), signed with `key`."""
        extra = {name: claims.raw[name] for name in ("nsp", "ups", "tgs") if name in claims.raw}
        payload = make_claims(
            claims.uid, room, audience="sfu", customer=customer,
            address=self.media_address, ttl=self.config.token_ttl, **extra,
        )
        return key.sign(payload)

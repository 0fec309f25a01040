"""The few pieces of aioquic state that aioquic offers no public API for.

Every read or write of an underscore attribute of an aioquic object lives here, so
that an aioquic release that renames one breaks this module alone. Each access
falls back to a neutral value when the attribute is missing.
"""

from __future__ import annotations

from typing import Sized

from aioquic.asyncio import QuicConnectionProtocol
from aioquic.quic.connection import QuicConnection


def pending_datagrams(quic: QuicConnection) -> Sized:
    """The live queue of DATAGRAM frames that are sent but not yet packed (read only)."""
    return getattr(quic, "_datagrams_pending", ())


def stream_backlog(quic: QuicConnection, stream_id: int) -> int:
    """Bytes written to a stream that the peer has not acknowledged yet."""
    stream = getattr(quic, "_streams", {}).get(stream_id)
    sender = getattr(stream, "sender", None)
    return len(getattr(sender, "_buffer", b""))


def set_ack_delay(quic: QuicConnection, seconds: float) -> None:
    """How long acknowledgements may wait to share a packet (aioquic's default: 1 ms)."""
    if hasattr(quic, "_ack_delay"):
        quic._ack_delay = seconds


def path_estimate(quic: QuicConnection) -> tuple[float, int] | None:
    """Smoothed round-trip time in seconds and congestion window in bytes."""
    loss = getattr(quic, "_loss", None)
    if loss is None:
        return None
    return loss._rtt_smoothed, loss.congestion_window


def cancel_timer(protocol: QuicConnectionProtocol) -> None:
    """Stop the protocol's loss and idle timer, so an abandoned connection sends nothing more."""
    timer = getattr(protocol, "_timer", None)
    if timer is not None:
        timer.cancel()

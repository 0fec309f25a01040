"""Seeded, deterministic impairment of forwarded datagrams and scripted join rejections."""

from __future__ import annotations

import asyncio
import random
from collections import deque
from dataclasses import asdict, dataclass
from typing import Any, Callable, Hashable


@dataclass(frozen=True)
class Impairment:
    """loss and reorder are percentages; delay and jitter are milliseconds."""

    loss: float = 0.0
    delay_ms: float = 0.0
    jitter_ms: float = 0.0
    reorder: float = 0.0

    def __post_init__(self) -> None:
        for name in ("loss", "reorder"):
            if not 0.0 <= getattr(self, name) <= 100.0:
                raise ValueError(f"{name} must be a percentage between 0 and 100")
        for name in ("delay_ms", "jitter_ms"):
            if not 0.0 <= getattr(self, name) <= 60_000.0:
                raise ValueError(f"{name} must be between 0 and 60000 ms")

    @property
    def active(self) -> bool:
        return any((self.loss, self.delay_ms, self.jitter_ms, self.reorder))

    def as_dict(self) -> dict[str, float]:
        return asdict(self)


# A held-back datagram is released after the next one on its path, or after this long.
REORDER_HOLD_S = 0.05
# The record of dropped datagrams keeps the latest this many.
DROP_RECORD = 100_000


class Impairer:
    """Applies an Impairment to datagrams on their way to one receiver (a path).

    Every decision is drawn from one random generator seeded at configuration time,
    so the same traffic in the same order meets the same fate. What the loss dropped is
    recorded (the `record` given with each datagram), for tests to tell the network's losses
    from the receiver's.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, seed: int = 0) -> None:
        self._loop = loop
        self.seed = seed
        self.settings = Impairment()
        self.active = False
        self._rng = random.Random(seed)
        self._held: dict[Hashable, tuple[asyncio.TimerHandle, Callable[[], None]]] = {}
        self.dropped: deque[Any] = deque(maxlen=DROP_RECORD)

    def configure(self, settings: Impairment, seed: int | None = None) -> list[Any]:
        """Applies `settings`; returns what the previous settings dropped, oldest first."""
        self.flush()
        dropped, self.dropped = list(self.dropped), deque(maxlen=DROP_RECORD)
        self.settings = settings
        self.active = settings.active
        if seed is not None:
            self.seed = seed
        self._rng = random.Random(self.seed)
        return dropped

    def submit(self, path: Hashable, deliver: Callable[[], None], record: Any = None) -> None:
        settings = self.settings
        if not settings.active:
            deliver()
            return
        rng = self._rng
        if settings.loss and rng.random() * 100.0 < settings.loss:
            if record is not None:
                self.dropped.append(record)
            return
        delay = settings.delay_ms
        if settings.jitter_ms:
            delay += rng.uniform(-settings.jitter_ms, settings.jitter_ms)
        delay = max(0.0, delay) / 1000.0
        hold = bool(settings.reorder) and rng.random() * 100.0 < settings.reorder

        def release() -> None:
            held = self._held.pop(path, None)
            # A datagram is held back only while none is, so a held one is always passed.
            if hold and held is None:
                timer = self._loop.call_later(REORDER_HOLD_S, self._release_held, path)
                self._held[path] = (timer, deliver)
                return
            deliver()
            if held is not None:
                held[0].cancel()
                held[1]()

        if delay > 0:
            self._loop.call_later(delay, release)
        else:
            release()

    def _release_held(self, path: Hashable) -> None:
        held = self._held.pop(path, None)
        if held is not None:
            held[1]()

    def flush(self) -> None:
        for timer, deliver in self._held.values():
            timer.cancel()
            deliver()
        self._held.clear()


class RejectQueue:
    """Messages for the next joins (or gateway requests) to refuse, oldest first."""

    def __init__(self) -> None:
        self._messages: deque[str] = deque()

    def push(self, message: str, count: int = 1) -> None:
        if count < 1:
            raise ValueError("count must be at least 1")
        self._messages.extend([message] * count)

    def pop(self) -> str | None:
        return self._messages.popleft() if self._messages else None

    def clear(self) -> None:
        self._messages.clear()

    def __len__(self) -> int:
        return len(self._messages)


def impairment_from(args: dict[str, Any]) -> Impairment:
    return Impairment(
        loss=float(args.get("loss", 0.0)),
        delay_ms=float(args.get("delay_ms", 0.0)),
        jitter_ms=float(args.get("jitter_ms", 0.0)),
        reorder=float(args.get("reorder", 0.0)),
    )

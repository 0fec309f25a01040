"""Structured logging: one JSON object per line, event name plus fields."""

from __future__ import annotations

import json
import logging
import sys
import time
from typing import Any, TextIO

# Field names whose values are never written, whatever a caller passes.
SECRET_FIELDS = frozenset({"token", "access_key", "authorization", "key", "password", "secret"})


def get_logger(name: str) -> logging.Logger:
    return logging.getLogger(f"vorn_server.{name}")


def log_event(logger: logging.Logger, level: int, event: str, **fields: Any) -> None:
    if logger.isEnabledFor(level):
        logger.log(level, event, extra={"vorn_fields": fields})


class JsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        entry: dict[str, Any] = {
            "ts": round(record.created, 6),
            "level": record.levelname.lower(),
            "logger": record.name,
            "event": record.getMessage(),
        }
        for key, value in getattr(record, "vorn_fields", {}).items():
            entry[key] = "[redacted]" if key in SECRET_FIELDS else value
        if record.exc_info:
            entry["exception"] = self.formatException(record.exc_info)
        return json.dumps(entry, default=str, separators=(",", ":"))


def setup_logging(level: str | int = "info", stream: TextIO | None = None) -> logging.Handler:
    """Send the server's records as JSON lines to `stream` (stderr by default)."""
    handler = logging.StreamHandler(stream or sys.stderr)
    handler.setFormatter(JsonFormatter())
    logger = logging.getLogger("vorn_server")
    logger.addHandler(handler)
    logger.setLevel(level.upper() if isinstance(level, str) else level)
    logger.propagate = False
    return handler


def monotonic_ms() -> float:
    return time.monotonic() * 1000.0

"""HTTPS gateway: one JSON-RPC call that trades a token for a media server token."""

from __future__ import annotations

import asyncio
import json
import logging
import ssl
from typing import Any

from .context import ServerContext
from .logs import get_logger, log_event
from .tokens import TokenError, verify_token

log = get_logger("gateway")

MAX_HEADER_BYTES = 16384
MAX_BODY_BYTES = 65536
READ_TIMEOUT_S = 10.0

# JSON-RPC error codes
PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
UNAUTHORIZED = -32001
REFUSED = -32002

# Faults the gateway can be switched to (RoomServer.gateway_fault), to test clients against.
FAULTS: tuple[str, ...] = (
    "off",
    "invalid_token",  # success replies carry a token that is not a token
    "same_token",  # success replies carry the very token the request presented
    "stall",  # requests are read and held unanswered until the fault changes
    "down",  # nothing listens on the gateway port (connections are refused); the port is kept
)
NOT_A_TOKEN = "not-a-token"

REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found",
           405: "Method Not Allowed", 411: "Length Required", 413: "Payload Too Large",
           431: "Request Header Fields Too Large"}


class HttpError(Exception):
    def __init__(self, status: int, code: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.code = code


def rpc_error(request_id: Any, code: int, message: str) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": request_id, "error": {"code": code, "message": message}}


class Gateway:
    def __init__(self, context: ServerContext) -> None:
        self.context = context
        self._server: asyncio.base_events.Server | None = None
        self._writers: set[asyncio.StreamWriter] = set()
        self._fault_changed = asyncio.Event()
        self.held = 0
        """Requests held unanswered by the "stall" fault."""

    async def start(self, host: str, port: int, context: ssl.SSLContext) -> int:
        self._server = await asyncio.start_server(
            self._serve, host, port, ssl=context, reuse_address=True,
            ssl_handshake_timeout=READ_TIMEOUT_S,
        )
        return self._server.sockets[0].getsockname()[1]

    async def stop(self) -> None:
        if self._server is None:
            return
        server, self._server = self._server, None
        server.close()
        self.fault_changed()
        for writer in list(self._writers):
            writer.transport.abort()
        await server.wait_closed()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._writers.add(writer)
        try:
            keep_alive = True
            while keep_alive:
                try:
                    request = await asyncio.wait_for(self._read_request(reader), READ_TIMEOUT_S)
                except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
                    return
                except HttpError as exc:
                    await self._respond(writer, exc.status, rpc_error(None, exc.code, str(exc)), False)
                    return
                if request is None:
                    return
                method, headers, body = request
                await self._hold_while_stalled()
                keep_alive = headers.get("connection", "").lower() != "close"
                status, reply = self._handle(method, headers, body)
                await self._respond(writer, status, reply, keep_alive)
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            self._writers.discard(writer)
            writer.close()

    def fault_changed(self) -> None:
        """Lets held requests go on, answered as the fault now says."""
        self._fault_changed.set()
        self._fault_changed = asyncio.Event()

    async def _hold_while_stalled(self) -> None:
        while self.context.gateway_fault == "stall" and self._server is not None:
            self.held += 1
            try:
                await self._fault_changed.wait()
            finally:
                self.held -= 1

    async def _read_request(
        self, reader: asyncio.StreamReader
    ) -> tuple[str, dict[str, str], bytes] | None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.LimitOverrunError:
            raise HttpError(431, INVALID_REQUEST, "request head too large") from None
        except asyncio.IncompleteReadError as exc:
            if not exc.partial:
                return None
            raise
        if len(head) > MAX_HEADER_BYTES:
            raise HttpError(431, INVALID_REQUEST, "request head too large")
        try:
            lines = head.decode("latin-1").split("\r\n")
            method, _target, version = lines[0].split(" ")
        except ValueError:
            raise HttpError(400, INVALID_REQUEST, "malformed request line") from None
        if not version.startswith("HTTP/1."):
            raise HttpError(400, INVALID_REQUEST, "unsupported HTTP version")
        headers: dict[str, str] = {}
        for line in lines[1:]:
            if not line:
                continue
            name, sep, value = line.partition(":")
            if not sep or not name or name != name.strip():
                raise HttpError(400, INVALID_REQUEST, "malformed header")
            headers[name.lower()] = value.strip()
        if "transfer-encoding" in headers:
            raise HttpError(411, INVALID_REQUEST, "a Content-Length is required")
        try:
            length = int(headers.get("content-length", "0"))
        except ValueError:
            raise HttpError(400, INVALID_REQUEST, "invalid Content-Length") from None
        if length < 0:
            raise HttpError(400, INVALID_REQUEST, "invalid Content-Length")
        if length > MAX_BODY_BYTES:
            raise HttpError(413, INVALID_REQUEST, "request body too large")
        body = await reader.readexactly(length) if length else b""
        return method, headers, body

    async def _respond(
        self, writer: asyncio.StreamWriter, status: int, reply: dict[str, Any], keep_alive: bool
    ) -> None:
        body = json.dumps(reply, separators=(",", ":")).encode()
        head = (
            f"HTTP/1.1 {status} {REASONS.get(status, 'Error')}\r\n"
            "Content-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n"
            f"Connection: {'keep-alive' if keep_alive else 'close'}\r\n\r\n"
        )
        writer.write(head.encode("ascii") + body)
        await writer.drain()

    def _handle(self, method: str, headers: dict[str, str], body: bytes) -> tuple[int, dict[str, Any]]:
        request_id: Any = None
        try:
            if method != "POST":
                raise HttpError(405, INVALID_REQUEST, "only POST is supported")
            try:
                call = json.loads(body)
            except (UnicodeDecodeError, ValueError):
                raise HttpError(400, PARSE_ERROR, "request body is not valid json") from None
            if not isinstance(call, dict):
                raise HttpError(400, INVALID_REQUEST, "request is not a JSON-RPC call")
            request_id = call.get("id")
            if call.get("jsonrpc") != "2.0" or not isinstance(call.get("method"), str):
                raise HttpError(400, INVALID_REQUEST, "request is not a JSON-RPC 2.0 call")
            if call["method"] != "Connect":
                raise HttpError(404, METHOD_NOT_FOUND, f"unknown method {call['method'][:64]!r}")
            params = call.get("params")
            if not isinstance(params, dict) or params.get("protocol") != "quic":
                raise HttpError(400, INVALID_PARAMS, "only the quic protocol is offered")
            auth = headers.get("authorization", "")
            scheme, _, token = auth.partition(" ")
            if scheme.lower() != "bearer" or not token.strip():
                raise HttpError(401, UNAUTHORIZED, "missing bearer token")
            scripted = self.context.gateway_rejections.pop()
            if scripted is not None:
                raise HttpError(401, REFUSED, scripted)
            try:
                verified = verify_token(
                    token.strip(), self.context.keys, "gateway", self.context.config.token_leeway
                )
            except TokenError as exc:
                raise HttpError(401, UNAUTHORIZED, str(exc)) from None
        except HttpError as exc:
            log_event(log, logging.WARNING, "gateway_refused", status=exc.status, reason=str(exc))
            return exc.status, rpc_error(request_id, exc.code, str(exc))
        fault = self.context.gateway_fault
        if fault in ("invalid_token", "same_token"):
            bad = NOT_A_TOKEN if fault == "invalid_token" else token.strip()
            log_event(log, logging.WARNING, "gateway_fault_answer", fault=fault)
            return 200, {"jsonrpc": "2.0", "id": request_id, "result": {"token": bad}}
        claims = verified.claims
        customer = claims.cid if claims.cid is not None else self.context.config.default_customer
        new_token = self.context.issue_sfu_token(verified.key, claims, claims.rid, customer)
        log_event(
            log, logging.INFO, "gateway_token_issued",
            user_id=claims.uid, customer=customer, key_id=verified.key.key_id,
        )
        return 200, {"jsonrpc": "2.0", "id": request_id, "result": {"token": new_token}}

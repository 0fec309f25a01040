#!/usr/bin/env python3
"""Runs the reference room server (server/vorn_server) on loopback for the C++ tests.

Prints one JSON line with the media port, the CA path, room tokens for a few users
and the port of a control socket, and runs until stdin closes.

The control socket takes one JSON object per line and answers {"ok": true} (or
{"error": text}):
  {"reject": reason}           the next join is rejected with `reason`
  {"next_hello": "silent"}     the next hello gets no answer: the room stream is finished
  {"next_hello": "foreign_uni"} after the next join the server opens a uni stream naming
                               another session (socket address 1), then one of the
                               joined session (socket address 2)
  {"kick": peer_id}            the server removes that peer from its room
"""

import argparse
import asyncio
import json
import os
import sys
from collections import deque

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "server"))

try:
    from vorn_server import ServerConfig, start_server
    from vorn_server import media, wire
    from vorn_server.logs import setup_logging
except ImportError as e:  # the C++ tests skip on this
    print(f"SKIP missing python module: {e}", flush=True)
    sys.exit(77)

NEXT_HELLOS: deque = deque()


def _socket_hello(address: int) -> bytes:
    return wire.pack({"Socket": {"address": address, "priority": 0, "label": 0}})


def script_hellos() -> None:
    """Lets the control socket choose how the next hellos are answered."""
    answer = media.RoomServerProtocol._hello

    def _hello(self, message: bytes) -> None:
        action = NEXT_HELLOS.popleft() if NEXT_HELLOS else None
        if action == "silent":
            self.refused = True
            self.quic.send_stream_data(self.room_stream, b"", end_stream=True)
            self.schedule_flush()
            return
        answer(self, message)
        if action == "foreign_uni" and self.peer is not None:
            foreign = self.h3.create_webtransport_stream(self.session_stream + 4, is_unidirectional=True)
            self.quic.send_stream_data(foreign, _socket_hello(1) + b"foreign", end_stream=True)
            own = self.h3.create_webtransport_stream(self.session_stream, is_unidirectional=True)
            self.quic.send_stream_data(own, _socket_hello(2) + b"own", end_stream=True)
            self.schedule_flush()

    media.RoomServerProtocol._hello = _hello


async def serve_control(server, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while line := await reader.readline():
            try:
                command = json.loads(line)
                if "reject" in command:
                    server.reject_next_join(str(command["reject"]))
                elif "kick" in command:
                    server.kick(int(command["kick"]))
                elif command.get("next_hello") in ("silent", "foreign_uni"):
                    NEXT_HELLOS.append(command["next_hello"])
                else:
                    raise ValueError(f"unknown command {command!r}")
                reply = {"ok": True}
            except (ValueError, TypeError, LookupError) as exc:
                reply = {"error": str(exc)}
            writer.write(json.dumps(reply).encode() + b"\n")
            await writer.drain()
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    setup_logging("error")
    script_hellos()
    async with start_server(ServerConfig(gateway_port=None, state_dir=args.dir)) as server:
        control = await asyncio.start_server(lambda r, w: serve_control(server, r, w), "127.0.0.1", 0)
        users = ("alice", "bob", "carol")
        tokens = {u: server.make_token(u, "lobby") for u in users}
        print(
            json.dumps(
                {
                    "port": server.port,
                    "ca": str(server.ca_file),
                    "tokens": tokens,
                    "control": control.sockets[0].getsockname()[1],
                }
            ),
            flush=True,
        )
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)  # until the test process goes away
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())

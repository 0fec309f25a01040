#!/usr/bin/env python3
"""Runs the reference server's HTTPS gateway on loopback for the C++ tests, with a
scripted HTTPS peer on the same certificate for replies the gateway never gives.

Scripted paths: /echo answers a token that is the raw request (head and body),
/same answers the bearer token it was sent, /html answers an HTML error page, /hang never answers.

Prints one JSON line with the ports, the CA path and tokens, and runs until stdin closes.
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "server"))

try:
    from vorn_server import ServerConfig, start_server
    from vorn_server.logs import setup_logging
except ImportError as e:  # the C++ tests skip on this
    print(f"SKIP missing python module: {e}", flush=True)
    sys.exit(77)

HTML = b"<html><body><h1>502 Bad Gateway</h1></body></html>"


async def scripted(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        length, bearer = 0, ""
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
            elif name.strip().lower() == b"authorization":
                bearer = value.strip().decode("latin-1").removeprefix("Bearer ")
        body = await reader.readexactly(length)
        path = head.split(b" ")[1]
        if path == b"/hang":
            await reader.read()  # until the client gives up
            return
        if path == b"/html":
            status, kind, reply = b"502 Bad Gateway", b"text/html", HTML
        else:
            token = bearer if path == b"/same" else (head + body).decode("latin-1")
            status, kind = b"200 OK", b"application/json"
            reply = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {"token": token}}).encode()
        writer.write(b"HTTP/1.1 " + status + b"\r\nContent-Type: " + kind + b"\r\nContent-Length: "
                     + str(len(reply)).encode() + b"\r\nConnection: close\r\n\r\n" + reply)
        await writer.drain()
    except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError, ValueError, IndexError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    setup_logging("error")
    async with start_server(ServerConfig(state_dir=args.dir)) as server:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(str(server.cert_file), str(server.key_file))
        peer = await asyncio.start_server(scripted, "127.0.0.1", 0, ssl=context)
        tokens = {
            "valid": server.make_token("alice", "lobby", audience="gateway", address=None),
            "expired": server.make_token("alice", "lobby", audience="gateway", ttl=-60),
        }
        print(json.dumps({
            "ca": str(server.ca_file),
            "gateway": server.gateway_port,
            "scripted": peer.sockets[0].getsockname()[1],
            "tokens": tokens,
        }), flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)  # until the test process goes away
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())

#!/usr/bin/env python3
"""Runs the reference room server (server/vorn_server) on loopback for the C++ tests.

Prints one JSON line with the media port, the CA path and room tokens for a few users,
and runs until stdin closes.
"""

import argparse
import asyncio
import json
import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "server"))

try:
    from vorn_server import ServerConfig, start_server
    from vorn_server.logs import setup_logging
except ImportError as e:  # the C++ tests skip on this
    print(f"SKIP missing python module: {e}", flush=True)
    sys.exit(77)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    setup_logging("error")
    async with start_server(ServerConfig(gateway_port=None, state_dir=args.dir)) as server:
        users = ("alice", "bob", "carol")
        tokens = {u: server.make_token(u, "lobby") for u in users}
        print(json.dumps({"port": server.port, "ca": str(server.ca_file), "tokens": tokens}), flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)  # until the test process goes away
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())

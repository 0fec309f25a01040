"""One bot sends a file to another over a peer socket, with status updates on a second one.

Starts the reference server from server/ in a background thread and joins two bots
to one room. The sender streams the file in 64 KiB chunks over a reliable socket
(a header first: name, size, SHA-256) and reports its progress over an unreliable
socket; the receiver prints a progress bar from those updates, writes the file and
checks the SHA-256 at the end.

    .venv/bin/python examples/file_transfer.py [FILE] [--size-mib 16]

Without FILE it sends that many MiB of random bytes.
"""

from __future__ import annotations

import argparse
import asyncio
import hashlib
import json
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "server"))

from vorn_server import ServerConfig, ServerThread  # noqa: E402

from vorn_voice import VornConnectionPool, VornRoom, VornSocketType  # noqa: E402

TIMEOUT = 30.0
CHUNK = 64 * 1024


def bar(done: int, total: int, width: int = 40) -> str:
    share = done / total if total else 1.0
    filled = int(share * width)
    return f"[{'#' * filled}{'.' * (width - filled)}] {100 * share:5.1f} %"


async def send_file(room: VornRoom, peer_id: int, path: Path) -> None:
    data_socket = room.create_socket(peer_id, kind=VornSocketType.Reliable, label=1)
    status_socket = room.create_socket(peer_id, kind=VornSocketType.Unreliable, label=2)
    size = path.stat().st_size
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    data_socket.send(json.dumps({"name": path.name, "size": size, "sha256": digest}).encode())
    sent = 0
    with path.open("rb") as f:
        while chunk := f.read(CHUNK):
            data_socket.send(chunk)
            sent += len(chunk)
            # send() only queues; let the writer drain before queueing much more.
            while data_socket.info.unsent_bytes > 8 * CHUNK:
                await asyncio.sleep(0.005)
            status_socket.send(json.dumps({"sent": sent, "size": size}).encode())
    while data_socket.info.unsent_bytes:
        await asyncio.sleep(0.01)
    data_socket.close()
    status_socket.send(json.dumps({"sent": size, "size": size, "done": True}).encode())


async def receive_file(room: VornRoom, out_dir: Path) -> tuple[Path, bool]:
    header: dict[str, Any] | None = None
    received = 0
    sha = hashlib.sha256()
    started = time.perf_counter()
    target: Path | None = None
    async for message in room.sockets():
        if message is None:
            raise RuntimeError("room went away")
        if message.socket.info.kind == VornSocketType.Unreliable:
            status = json.loads(message.data)
            print(f"\r  sender reports {bar(status['sent'], status['size'])}", end="", flush=True)
            continue
        if header is None or target is None:
            header = json.loads(message.data)
            target = out_dir / header["name"]
            target.write_bytes(b"")
            continue
        with target.open("ab") as f:
            f.write(message.data)
        sha.update(message.data)
        received += len(message.data)
        if received >= header["size"]:
            break
    seconds = time.perf_counter() - started
    print(f"\r  received {received} bytes in {seconds:.2f} s ({received / seconds / 1e6:.1f} MB/s)" + " " * 20)
    if header is None or target is None:
        raise RuntimeError("the socket stream ended before the file's header arrived")
    return target, sha.hexdigest() == header["sha256"]


async def transfer(server: ServerThread, path: Path, out_dir: Path) -> bool:
    gateway = server.gateway_url
    assert gateway is not None  # the server runs its gateway by default
    async with VornConnectionPool() as pool:
        sender = pool.join_room(gateway, token=server.make_token("sender", "files"))
        receiver = pool.join_room(gateway, token=server.make_token("receiver", "files"))
        await asyncio.wait_for(sender.joined(), TIMEOUT)
        receiver_id, _, _ = await asyncio.wait_for(receiver.joined(), TIMEOUT)
        print(f"sending {path.name} ({path.stat().st_size} bytes) to peer {receiver_id}")
        receiving = asyncio.create_task(receive_file(receiver, out_dir))
        await send_file(sender, receiver_id, path)
        target, ok = await asyncio.wait_for(receiving, 300)
        print(f"{target.name}: checksum {'verified' if ok else 'MISMATCH'}")
        sender.close()
        receiver.close()
        return ok


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("file", nargs="?")
    parser.add_argument("--size-mib", type=float, default=16.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp_dir = Path(tmp)
        if args.file:
            path = Path(args.file)
        else:
            path = tmp_dir / "random.bin"
            path.write_bytes(os.urandom(int(args.size_mib * 1024 * 1024)))
        out_dir = tmp_dir / "received"
        out_dir.mkdir()
        server = ServerThread(ServerConfig()).start()
        with server:
            os.environ["SSL_CERT_FILE"] = str(server.ca_file)
            ok = asyncio.run(transfer(server, path, out_dir))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""Command line: python -m vorn_server [options]."""

from __future__ import annotations

import argparse
import asyncio
import json
import signal
import sys
from pathlib import Path
from typing import Any

from .hostile import MODES
from .logs import setup_logging
from .runner import dispatch
from .server import RoomServer, ServerConfig
from .tokens import AccessKey, KeyFormatError


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="python -m vorn_server",
        description="Room server (QUIC, HTTP/3, WebTransport) with an HTTPS gateway.",
    )
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=4433, help="UDP port of the media server (0: any)")
    p.add_argument("--gateway-port", type=int, default=4443, help="TCP port of the gateway (0: any)")
    p.add_argument("--no-gateway", action="store_true", help="run without the gateway")
    p.add_argument("--advertised-host", help="host name written into issued tokens")
    p.add_argument("--cert", help="certificate chain (PEM); a throwaway one is made when absent")
    p.add_argument("--key", help="private key of --cert (PEM)")
    p.add_argument("--ca", help="CA certificate that clients should trust, for display")
    p.add_argument("--state-dir", help="directory for generated files (default: a new temp dir)")
    p.add_argument(
        "--access-key-file", action="append", default=[],
        help="file with access keys, one per line ('#' starts a comment); may repeat. "
        "Without one a key is generated and written to the state directory",
    )
    p.add_argument("--customer", default="local", help="customer for tokens without 'cid'")
    p.add_argument("--token-ttl", type=float, default=3600.0, help="lifetime of issued tokens (s)")
    p.add_argument("--leeway", type=float, default=5.0, help="clock leeway for nbf/exp (s)")
    p.add_argument("--reconnect-token-interval", type=float, default=300.0,
                   help="seconds between NewReconnectToken events (0: only after the join)")
    p.add_argument("--seed", type=int, default=0, help="seed of the impairment random generator")
    p.add_argument("--loss", type=float, default=0.0, help="datagram loss in percent")
    p.add_argument("--delay-ms", type=float, default=0.0, help="datagram delay in ms")
    p.add_argument("--jitter-ms", type=float, default=0.0, help="datagram delay jitter in ms")
    p.add_argument("--reorder", type=float, default=0.0, help="datagram reordering in percent")
    p.add_argument("--flush-interval-ms", type=float, default=0.0,
                   help="let forwarded datagrams wait this long to share packets (0: no wait)")
    p.add_argument("--idle-timeout", type=float, default=30.0, help="QUIC idle time-out (s)")
    p.add_argument("--keepalive-interval", type=float, default=10.0,
                   help="seconds between QUIC pings to every peer (0: none)")
    p.add_argument("--hello-timeout", type=float, default=10.0,
                   help="seconds a new connection has to send its room hello")
    p.add_argument("--reject-linger", type=float, default=5.0,
                   help="seconds a refused connection stays open for the answer to arrive")
    p.add_argument("--hostile", default="off", choices=list(MODES),
                   help="misbehave towards clients in this way (for client tests; default off)")
    p.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    p.add_argument("--json", action="store_true", help="print the ready line as JSON")
    p.add_argument("--control", action="store_true",
                   help="read JSON commands from stdin, answer on stdout; end of input stops")
    p.add_argument("--measure-forwarding", action="store_true",
                   help="record forwarding delays (see the 'stats' control command)")
    return p.parse_args(argv)


def read_key_files(paths: list[str]) -> list[str]:
    keys = []
    for path in paths:
        for line in Path(path).read_text().splitlines():
            line = line.split("#", 1)[0].strip()
            if line:
                AccessKey.parse(line)
                keys.append(line)
    return keys


def config_from(args: argparse.Namespace) -> ServerConfig:
    if bool(args.cert) != bool(args.key):
        raise SystemExit("--cert and --key go together")
    try:
        keys = read_key_files(args.access_key_file)
    except (OSError, KeyFormatError) as exc:
        raise SystemExit(f"cannot use access key file: {exc}") from None
    return ServerConfig(
        host=args.host,
        port=args.port,
        gateway_port=None if args.no_gateway else args.gateway_port,
        advertised_host=args.advertised_host,
        cert_file=args.cert,
        key_file=args.key,
        ca_file=args.ca,
        state_dir=args.state_dir,
        access_keys=keys,
        default_customer=args.customer,
        token_ttl=args.token_ttl,
        token_leeway=args.leeway,
        reconnect_token_interval=args.reconnect_token_interval,
        seed=args.seed,
        measure_forwarding=args.measure_forwarding,
        flush_interval=args.flush_interval_ms / 1000.0,
        idle_timeout=args.idle_timeout,
        keepalive_interval=args.keepalive_interval,
        hello_timeout=args.hello_timeout,
        reject_linger=args.reject_linger,
    )


def describe(server: RoomServer) -> str:
    info = server.info()
    lines = [
        "vorn_server is running",
        f"  media server    {info['media_address']} (QUIC/UDP, WebTransport)",
        f"  gateway         {info['gateway_url'] or 'off'}",
    ]
    if info["ca_file"]:
        lines.append(f"  CA certificate  {info['ca_file']}")
        lines.append(f"                  clients trust it with: export SSL_CERT_FILE={info['ca_file']}")
    lines.append(f"  key IDs         {', '.join(info['key_ids'])}")
    if info["access_key_file"]:
        lines.append(f"  access key      in {info['access_key_file']} (keep it secret)")
    lines.append("  stop with Ctrl-C")
    return "\n".join(lines)


async def control_loop(server: RoomServer) -> None:
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 20)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        reply: dict[str, Any]
        try:
            request = json.loads(line)
            reply = {"id": request.get("id"), "ok": True}
            reply["result"] = await dispatch(server, request["cmd"], request.get("args") or {})
        except Exception as exc:  # reported to the controller, the server keeps running
            reply = {"id": locals().get("request", {}).get("id"), "ok": False, "error": str(exc)}
        print(json.dumps(reply, default=str), flush=True)


async def main_async(args: argparse.Namespace) -> None:
    server = RoomServer(config_from(args))
    await server.start()
    if any((args.loss, args.delay_ms, args.jitter_ms, args.reorder)):
        server.impair(args.loss, args.delay_ms, args.jitter_ms, args.reorder, args.seed)
    if args.hostile != "off":
        server.hostile(args.hostile)
    if args.json:
        print(json.dumps({"event": "ready", **server.info()}), flush=True)
    else:
        print(describe(server), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    waiters = [asyncio.ensure_future(stop.wait())]
    if args.control:
        waiters.append(asyncio.ensure_future(control_loop(server)))
    try:
        await asyncio.wait(waiters, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for waiter in waiters:
            waiter.cancel()
        await server.stop()
        server.cleanup()


def main(argv: list[str] | None = None) -> None:
    args = parse_args(argv)
    setup_logging(args.log_level)
    asyncio.run(main_async(args))


if __name__ == "__main__":
    main()

"""Running a server in a background thread or a child process, and its control commands."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import replace
from pathlib import Path
from typing import Any, Callable

from .server import RoomServer, ServerConfig, mint_token
from .tokens import AccessKey


async def dispatch(server: RoomServer, cmd: str, args: dict[str, Any]) -> Any:
    """Carry out one control command on the server's loop."""
    if cmd == "info":
        return server.info()
    if cmd == "reject_next_join":
        return server.reject_next_join(**args)
    if cmd == "reject_next_gateway":
        return server.reject_next_gateway(**args)
    if cmd == "kick":
        return server.kick(**args)
    if cmd == "impair":
        return server.impair(**args)
    if cmd == "set_user_data":
        return server.set_user_data(**{**args, "user_data": bytes.fromhex(args["user_data"])})
    if cmd == "inject_message":
        return server.inject_message(**{**args, "message": bytes.fromhex(args["message"])})
    if cmd == "stop_serving":
        return await server.stop(**args)
    if cmd == "resume_serving":
        await server.start()
        return None
    if cmd == "restart":
        return await server.restart(**args)
    if cmd == "blackout":
        return server.blackout(**args)
    if cmd == "hostile":
        return server.hostile(**args)
    if cmd == "gateway_fault":
        return await server.gateway_fault(**args)
    if cmd == "rooms":
        return server.rooms()
    if cmd == "stats":
        return {**server.stats.summary(), "transport": server.transport_summary()}
    if cmd == "measure":
        return server.set_measuring(bool(args.get("on", True)))
    raise ValueError(f"unknown command {cmd!r}")


class _Controls:
    """Fault and inspection methods shared by the thread and process handles."""

    info: dict[str, Any]
    _key: AccessKey

    def _command(self, cmd: str, **args: Any) -> Any:
        raise NotImplementedError

    @property
    def media_host(self) -> str:
        return self.info["host"]

    @property
    def media_port(self) -> int:
        return self.info["media_port"]

    @property
    def media_address(self) -> str:
        return self.info["media_address"]

    @property
    def gateway_url(self) -> str | None:
        return self.info["gateway_url"]

    @property
    def ca_file(self) -> str | None:
        return self.info["ca_file"]

    @property
    def access_key(self) -> str:
        return self._key.text

    @property
    def key_id(self) -> str:
        return self._key.key_id

    def make_token(self, uid: str = "user", room: str | list[str] = "room", **kwargs: Any) -> str:
        return mint_token(
            self._key, self.media_address, self.info["default_customer"], uid, room, **kwargs
        )

    def reject_next_join(self, message: str = "rejected by test", count: int = 1) -> None:
        self._command("reject_next_join", message=message, count=count)

    def reject_next_gateway(self, message: str = "rejected by test", count: int = 1) -> None:
        self._command("reject_next_gateway", message=message, count=count)

    def kick(self, peer_id: int, room: str | None = None, customer: str | None = None) -> None:
        self._command("kick", peer_id=peer_id, room=room, customer=customer)

    def impair(self, loss: float = 0.0, delay_ms: float = 0.0, jitter_ms: float = 0.0,
               reorder: float = 0.0, seed: int | None = None) -> list[list[int | None]]:
        """Sets the impairment; returns what the one it replaces dropped (see RoomServer.impair)."""
        return self._command("impair", loss=loss, delay_ms=delay_ms, jitter_ms=jitter_ms,
                      reorder=reorder, seed=seed)

    def set_user_data(self, peer_id: int, user_data: bytes, room: str | None = None,
                      customer: str | None = None) -> None:
        """Forges a peer's user data (see RoomServer.set_user_data)."""
        self._command("set_user_data", peer_id=peer_id, user_data=bytes(user_data).hex(), room=room,
                      customer=customer)

    def inject_message(self, sender_peer_id: int, message: bytes, room: str | None = None,
                       customer: str | None = None) -> None:
        """Delivers a message in a peer's name (see RoomServer.inject_message)."""
        self._command("inject_message", sender_peer_id=sender_peer_id, message=bytes(message).hex(),
                      room=room, customer=customer)

    def stop_serving(self, graceful: bool = True) -> None:
        self._command("stop_serving", graceful=graceful)

    def resume_serving(self) -> None:
        self._command("resume_serving")

    def restart(self, downtime: float = 0.0, graceful: bool = True) -> None:
        self._command("restart", downtime=downtime, graceful=graceful)

    def blackout(self, on: bool = True) -> None:
        self._command("blackout", on=on)

    def hostile(self, mode: str = "off") -> None:
        self._command("hostile", mode=mode)

    def gateway_fault(self, mode: str = "off") -> None:
        self._command("gateway_fault", mode=mode)

    def rooms(self) -> list[dict[str, Any]]:
        return self._command("rooms")

    def stats(self) -> dict[str, Any]:
        return self._command("stats")

    def __enter__(self) -> "_Controls":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        raise NotImplementedError


class ServerThread(_Controls):
    """A server on its own event loop in a daemon thread.

    >>> with ServerThread().start() as server:
    ...     token = server.make_token("alice", "lobby")
    """

    def __init__(self, config: ServerConfig | None = None) -> None:
        self.config = config or ServerConfig()
        self.server: RoomServer | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._stopped: asyncio.Event | None = None

    def start(self, timeout: float = 30.0) -> "ServerThread":
        ready = threading.Event()
        failure: list[BaseException] = []

        async def main() -> None:
            self._stopped = asyncio.Event()
            self.server = RoomServer(self.config)
            try:
                await self.server.start()
            except BaseException as exc:
                failure.append(exc)
                ready.set()
                return
            ready.set()
            await self._stopped.wait()
            await self.server.stop()
            self.server.cleanup()

        def run() -> None:
            self._loop = asyncio.new_event_loop()
            try:
                self._loop.run_until_complete(main())
            finally:
                self._loop.close()

        self._thread = threading.Thread(target=run, name="vorn_server", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise TimeoutError("server did not start")
        if failure:
            raise failure[0]
        assert self.server is not None
        self._key = self.server.keys.first()
        self.info = self.server.info()
        return self

    def call(self, fn: Callable[..., Any], *args: Any, timeout: float = 30.0, **kwargs: Any) -> Any:
        """Run fn(*args, **kwargs) on the server's loop (awaiting it if it is a coroutine)."""
        assert self._loop is not None

        async def invoke() -> Any:
            result = fn(*args, **kwargs)
            if asyncio.iscoroutine(result):
                result = await result
            return result

        return asyncio.run_coroutine_threadsafe(invoke(), self._loop).result(timeout)

    def _command(self, cmd: str, **args: Any) -> Any:
        assert self.server is not None
        return self.call(dispatch, self.server, cmd, args)

    def close(self) -> None:
        if self._thread is None:
            return
        if self._loop is not None and self._stopped is not None and not self._loop.is_closed():
            try:
                self._loop.call_soon_threadsafe(self._stopped.set)
            except RuntimeError:
                pass
        self._thread.join(30)
        self._thread = None


class ServerProcess(_Controls):
    """A server in a child process (`python -m vorn_server --json --control`).

    The access key reaches the child in a file readable only by this user, never on
    the command line or in its output.
    """

    def __init__(
        self,
        config: ServerConfig | None = None,
        *,
        python: str = sys.executable,
        extra_args: list[str] | None = None,
        stderr: Any = None,
    ) -> None:
        self.config = config or ServerConfig()
        self.python = python
        self.extra_args = extra_args or []
        self.stderr = stderr
        self.process: subprocess.Popen[str] | None = None
        self._next_id = 0
        self._lock = threading.Lock()
        self._workdir: tempfile.TemporaryDirectory[str] | None = None

    def command_line(self, key_file: Path, state_dir: Path) -> list[str]:
        c = self.config
        args = [
            self.python, "-m", "vorn_server", "--json", "--control",
            "--host", c.host, "--port", str(c.port),
            "--access-key-file", str(key_file), "--state-dir", str(state_dir),
            "--customer", c.default_customer, "--seed", str(c.seed),
            "--token-ttl", str(c.token_ttl), "--leeway", str(c.token_leeway),
            "--reconnect-token-interval", str(c.reconnect_token_interval),
            "--idle-timeout", str(c.idle_timeout), "--keepalive-interval", str(c.keepalive_interval),
            "--hello-timeout", str(c.hello_timeout), "--reject-linger", str(c.reject_linger),
        ]
        args += ["--no-gateway"] if c.gateway_port is None else ["--gateway-port", str(c.gateway_port)]
        if c.advertised_host:
            args += ["--advertised-host", c.advertised_host]
        if c.cert_file and c.key_file:
            args += ["--cert", c.cert_file, "--key", c.key_file]
            if c.ca_file:
                args += ["--ca", c.ca_file]
        if c.measure_forwarding:
            args.append("--measure-forwarding")
        if c.flush_interval:
            args += ["--flush-interval-ms", str(c.flush_interval * 1000.0)]
        return args + self.extra_args

    def start(self, timeout: float = 30.0) -> "ServerProcess":
        self._workdir = tempfile.TemporaryDirectory(prefix="vorn_server_")
        workdir = Path(self._workdir.name)
        keys = list(self.config.access_keys) or [AccessKey.create()]
        self._key = AccessKey.parse(keys[0])
        key_file = workdir / "access_keys"
        fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as handle:
            handle.write("\n".join(keys) + "\n")
        return self._spawn(timeout)

    def respawn(self, downtime: float = 0.0, timeout: float = 30.0) -> "ServerProcess":
        """Kill the process (SIGKILL, as a crash) and start a new one on the same ports and keys."""
        assert self.process is not None and self._workdir is not None
        process, self.process = self.process, None
        process.kill()
        process.wait()
        if process.stdout:
            process.stdout.close()
        if process.stdin:
            process.stdin.close()
        if downtime > 0:
            time.sleep(downtime)
        config = replace(self.config, port=self.info["media_port"], gateway_port=self.info["gateway_port"])
        if not (config.cert_file and config.key_file):
            # Keep the certificate the first process made, which clients already trust.
            cert = Path(self.info["cert_file"])
            config = replace(config, cert_file=str(cert), key_file=str(cert.with_name("server.key")),
                             ca_file=self.info["ca_file"])
        self.config = config
        return self._spawn(timeout)

    def _spawn(self, timeout: float) -> "ServerProcess":
        assert self._workdir is not None
        workdir = Path(self._workdir.name)
        key_file = workdir / "access_keys"
        env = dict(os.environ)
        package_root = str(Path(__file__).resolve().parent.parent)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
        self.process = subprocess.Popen(
            self.command_line(key_file, workdir / "state"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
            text=True, bufsize=1, env=env,
        )
        line = self._read_line(timeout)
        if not line:
            self.close()
            raise RuntimeError("server process ended before it was ready")
        message = json.loads(line)
        if message.get("event") != "ready":
            self.close()
            raise RuntimeError(f"unexpected first line from server: {line!r}")
        self.info = message
        return self

    def _read_line(self, timeout: float) -> str:
        assert self.process is not None and self.process.stdout is not None
        result: list[str] = []
        reader = threading.Thread(target=lambda: result.append(self.process.stdout.readline()))
        reader.daemon = True
        reader.start()
        reader.join(timeout)
        if reader.is_alive():
            raise TimeoutError("no answer from the server process")
        return result[0]

    def _command(self, cmd: str, timeout: float = 60.0, **args: Any) -> Any:
        assert self.process is not None and self.process.stdin is not None
        with self._lock:
            self._next_id += 1
            request_id = self._next_id
            self.process.stdin.write(json.dumps({"id": request_id, "cmd": cmd, "args": args}) + "\n")
            self.process.stdin.flush()
            while True:
                line = self._read_line(timeout)
                if not line:
                    raise RuntimeError("server process ended")
                reply = json.loads(line)
                if reply.get("id") == request_id:
                    break
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error", "command failed"))
        return reply.get("result")

    @property
    def pid(self) -> int | None:
        return self.process.pid if self.process else None

    def close(self, timeout: float = 10.0) -> None:
        process = self.process
        if process is None:
            return
        self.process = None
        try:
            if process.stdin:
                process.stdin.close()  # end of input shuts the server down
            process.wait(timeout)
        except (subprocess.TimeoutExpired, OSError):
            process.terminate()
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        finally:
            if process.stdout:
                process.stdout.close()
            if self._workdir is not None:
                self._workdir.cleanup()
                self._workdir = None

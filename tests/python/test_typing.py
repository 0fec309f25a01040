"""The stub's types against the module: mypy --strict on the stub, the examples and a usage file,
and the room events of a real session checked against the event types the stub declares."""

import ast
import asyncio
import os
import subprocess
import sys
from pathlib import Path

import pytest

from room_helpers import join

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "python" / "vorn_voice.pyi"
TIMEOUT = 20.0


def test_stub_examples_and_event_usage_pass_mypy_strict():
    pytest.importorskip("mypy")
    # The in-tree stub comes first on the search path; the reference server's modules are
    # followed for their types but not reported on.
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(STUB.parent), str(ROOT / "server")]))
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-error-summary",
         "--cache-dir", str(ROOT / "build" / "mypy-cache"),
         str(STUB), str(ROOT / "examples"), str(Path(__file__).with_name("typing_usage.py"))],
        capture_output=True, text=True, cwd=ROOT, env=env, timeout=300,
    )
    assert out.returncode == 0, out.stdout + out.stderr


# --- the stub's event types, read from its source --------------------------------------------


class StubTypes:
    """Checks values against the TypedDicts, aliases and annotations of the stub."""

    def __init__(self, source):
        tree = ast.parse(source)
        self.typed_dicts = {}
        self.aliases = {}
        for node in tree.body:
            if isinstance(node, ast.ClassDef) and any(ast.unparse(b) == "TypedDict" for b in node.bases):
                self.typed_dicts[node.name] = {
                    f.target.id: f.annotation for f in node.body if isinstance(f, ast.AnnAssign)
                }
            elif isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "TypeAlias":
                self.aliases[node.target.id] = node.value

    def problems(self, value, annotation, where="event"):
        """What in `value` does not fit `annotation` (an AST node or a name), as texts."""
        if isinstance(annotation, str):
            annotation = ast.Name(annotation)
        if isinstance(annotation, ast.Name):
            name = annotation.id
            if name in self.aliases:
                return self.problems(value, self.aliases[name], where)
            if name in self.typed_dicts:
                return self._typed_dict(value, name, where)
            if name == "Any":
                return []
            expected = {"int": int, "str": str}[name]
            ok = isinstance(value, expected) and not isinstance(value, bool)
            return [] if ok else [f"{where}: {value!r} is not {name}"]
        assert isinstance(annotation, ast.Subscript), ast.unparse(annotation)
        kind = ast.unparse(annotation.value)
        args = annotation.slice.elts if isinstance(annotation.slice, ast.Tuple) else [annotation.slice]
        if kind == "Literal":
            allowed = [a.value for a in args]
            return [] if value in allowed else [f"{where}: {value!r} is not one of {allowed}"]
        if kind == "Union":
            found = [self.problems(value, a, where) for a in args]
            return [] if any(not f for f in found) else [p for f in found for p in f]
        if kind == "list":
            if not isinstance(value, list):
                return [f"{where}: {value!r} is not a list"]
            return [p for i, v in enumerate(value) for p in self.problems(v, args[0], f"{where}[{i}]")]
        if kind == "dict":
            if not isinstance(value, dict) or not all(isinstance(k, str) for k in value):
                return [f"{where}: {value!r} is not a dict with str keys"]
            return [p for k, v in value.items() for p in self.problems(v, args[1], f"{where}[{k!r}]")]
        raise AssertionError(f"unhandled annotation {ast.unparse(annotation)}")

    def _typed_dict(self, value, name, where):
        if not isinstance(value, dict):
            return [f"{where}: {value!r} is not a dict ({name})"]
        found = []
        for key, annotation in self.typed_dicts[name].items():
            optional = isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "NotRequired"
            if key not in value:
                if not optional:
                    found.append(f"{where}: {name} lacks {key!r}")
                continue
            found += self.problems(value[key], annotation.slice if optional else annotation, f"{where}[{key!r}]")
        return found


def event_names(types):
    union = types.aliases["VornRoomEvent"]
    return {next(iter(types.typed_dicts[e.id])) for e in union.slice.elts}


def test_the_checker_rejects_what_the_stub_does_not_allow():
    types = StubTypes(STUB.read_text())
    for bad in [
        {"RoomStatusChanged": {"message": "", "status": "disconnected"}},
        {"RoomStatusChanged": {"status": "joined"}},
        {"Joined": {"own_peer_id": "7", "room_id": "r", "customer": "c"}},
        {"PeerJoined": {"peer_id": 1, "tags": ["a", 2]}},
        {"Unknown": {}},
    ]:
        assert types.problems(bad, "VornRoomEvent"), bad
    assert not types.problems({"PeerJoined": {"peer_id": 1, "user_data": {"x": [1]}}}, "VornRoomEvent")


async def test_every_event_of_a_session_fits_the_stub(room_server, pool):
    """Each kind of event a room yields, from a real session, against the stub's VornRoomEvent."""
    types = StubTypes(STUB.read_text())
    a, _ = await join(room_server, pool, "alice", "typed")
    events = a.rpcs()
    b, _ = await join(room_server, pool, "bob", "typed", user_data={"nick": "Bob"})
    b.send_rpc({"SendMessage": {"message": {"text": "hi"}}})
    b.send_rpc({"ChangeSelf": {"user_data": {"nick": "B"}, "tags": ["t"], "parameters": {"k": "v"}}})
    a.send_rpc({"Ping": {"id": 7}})
    seen = []

    async def read_until(done):
        async for event in events:
            seen.append(event)
            if done():
                return

    def names():
        return {next(iter(e)) for e in seen}

    await asyncio.wait_for(read_until(lambda: {"PeerJoined", "MessageReceived", "PeerChanged", "Pong"} <= names()),
                           TIMEOUT)
    b.close()
    await asyncio.wait_for(read_until(lambda: "PeerLeft" in seen[-1]), TIMEOUT)
    a.close()
    await asyncio.wait_for(read_until(lambda: seen[-1].get("RoomStatusChanged", {}).get("status") == "closed"),
                           TIMEOUT)

    for event in seen:
        assert types.problems(event, "VornRoomEvent") == [], event
    assert names() == event_names(types)

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from vorn_server import AccessKey, RoomClient, ServerConfig, ServerProcess, ServerThread

SERVER_DIR = str(Path(__file__).resolve().parents[2] / "server")


async def joined_client(handle, uid="u"):
    client = await RoomClient.connect("127.0.0.1", handle.media_port, ca_file=handle.ca_file)
    assert await client.join(handle.make_token(uid, "room")) == "Ok"
    client.peer_id = (await client.next_event("Joined"))["Joined"]["own_peer_id"]
    return client


async def exercise(handle):
    """Join, kick, scripted rejection and restart through a handle's blocking methods."""
    alice = await joined_client(handle, "alice")
    bob = await joined_client(handle, "bob")
    assert [p["user_id"] for p in (await asyncio.to_thread(handle.rooms))[0]["peers"]] == ["alice", "bob"]
    # Bytes cross the control channel as they are.
    await asyncio.to_thread(handle.set_user_data, alice.peer_id, b"\x00forged")
    assert (await bob.next_event("PeerChanged"))["PeerChanged"] == {"peer_id": alice.peer_id, "user_data": b"\x00forged"}
    await asyncio.to_thread(handle.inject_message, alice.peer_id, b"\xc1again")
    assert (await bob.next_event("MessageReceived"))["MessageReceived"] == {
        "sender_peer_id": alice.peer_id, "message": b"\xc1again"}
    await asyncio.to_thread(handle.kick, bob.peer_id)
    await bob.wait_closed()
    await asyncio.to_thread(handle.reject_next_join, "nope")
    refused = await RoomClient.connect("127.0.0.1", handle.media_port, ca_file=handle.ca_file)
    assert await refused.join(handle.make_token()) == {"Rejected": {"message": "nope"}}
    await asyncio.to_thread(handle.impair, loss=100.0)
    await asyncio.to_thread(handle.impair)
    await asyncio.to_thread(handle.restart)
    await alice.wait_closed()
    again = await joined_client(handle)
    assert again.peer_id == 1
    stats = await asyncio.to_thread(handle.stats)
    assert stats["datagrams_in"] == 0
    await again.close()


@pytest.mark.asyncio
async def test_server_thread_handle():
    with ServerThread(ServerConfig(reject_linger=0.2)).start() as handle:
        assert handle.gateway_url.startswith("https://127.0.0.1:")
        assert AccessKey.parse(handle.access_key).key_id == handle.key_id
        await exercise(handle)
    assert not os.path.exists(handle.ca_file)  # generated files are removed on close


@pytest.mark.asyncio
async def test_server_process_handle_keeps_the_key_out_of_its_output():
    key = AccessKey.create()
    handle = ServerProcess(ServerConfig(access_keys=[key]), stderr=subprocess.PIPE).start()
    try:
        assert handle.access_key == key and handle.info["key_ids"] == [handle.key_id]
        assert os.path.exists(handle.ca_file) and handle.info["pid"] == handle.pid
        await exercise(handle)
    finally:
        process = handle.process
        handle.close()
    assert process.returncode == 0
    logs = process.stderr.read()
    process.stderr.close()
    assert key not in logs and "peer_kicked" in logs
    assert key not in json.dumps(handle.info)


@pytest.mark.asyncio
async def test_server_process_respawns_on_the_same_ports_and_keys_after_a_kill():
    handle = ServerProcess(ServerConfig(reject_linger=0.2, idle_timeout=1.0), stderr=subprocess.DEVNULL).start()
    try:
        alice = await joined_client(handle, "alice")
        token = handle.make_token("bob", "room")
        old_pid, ports = handle.pid, (handle.media_port, handle.info["gateway_port"])
        ca = Path(handle.ca_file).read_bytes()
        await asyncio.to_thread(handle.respawn, 0.1)
        assert handle.pid != old_pid and (handle.media_port, handle.info["gateway_port"]) == ports
        assert Path(handle.ca_file).read_bytes() == ca  # clients keep trusting it
        await alice.wait_closed()  # its idle time-out: the new process does not know it
        bob = await RoomClient.connect("127.0.0.1", handle.media_port, ca_file=handle.ca_file)
        assert await bob.join(token) == "Ok"
        assert [p["user_id"] for p in (await asyncio.to_thread(handle.rooms))[0]["peers"]] == ["bob"]
        await bob.close()
    finally:
        handle.close()


@pytest.mark.asyncio
async def test_hostile_switch_on_the_command_line_and_through_the_control_socket():
    handle = ServerProcess(ServerConfig(), extra_args=["--hostile", "stall_join"], stderr=subprocess.DEVNULL).start()
    try:
        client = await RoomClient.connect("127.0.0.1", handle.media_port, ca_file=handle.ca_file)
        with pytest.raises(asyncio.TimeoutError):
            await client.join(handle.make_token(), timeout=1.0)
        with pytest.raises(RuntimeError, match="^unknown hostile mode 'bogus'; one of off, "):
            await asyncio.to_thread(handle.hostile, "bogus")
        await asyncio.to_thread(handle.hostile, "off")
        await joined_client(handle)
    finally:
        handle.close()


def test_cli_prints_how_to_connect(tmp_path):
    env = dict(os.environ, PYTHONPATH=SERVER_DIR)
    process = subprocess.Popen(
        [sys.executable, "-m", "vorn_server", "--port", "0", "--gateway-port", "0",
         "--state-dir", str(tmp_path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    try:
        lines = [process.stdout.readline() for _ in range(5)]
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()
        process.stderr.close()
    text = "".join(lines)
    assert "media server    127.0.0.1:" in text and "SSL_CERT_FILE=" in text
    key_text = (tmp_path / "access_key").read_text().strip()
    assert oct((tmp_path / "access_key").stat().st_mode & 0o777) == "0o600"
    assert AccessKey.parse(key_text) and key_text not in text
    assert process.returncode in (0, -15)


def test_cli_refuses_a_bad_key_file(tmp_path):
    bad = tmp_path / "keys"
    bad.write_text("# comment\nnot-a-key\n")
    result = subprocess.run(
        [sys.executable, "-m", "vorn_server", "--access-key-file", str(bad), "--port", "0"],
        capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=SERVER_DIR), timeout=30,
    )
    assert result.returncode != 0 and "access key" in result.stderr
    assert "not-a-key" not in result.stderr

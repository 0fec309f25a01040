"""End-to-end encryption: VornCipher and VornCryptoPeerStatus, and rooms whose traffic is sealed
with a room password, against the reference server."""

import asyncio
import functools
import inspect
import logging
import os
import subprocess
import sys
import textwrap

import msgpack
import numpy as np
import pytest

import room_helpers
from room_helpers import packets, send_paced, tone, until
from vorn_voice import (
    VornAudioDecoderConfig,
    VornAudioEncoderConfig,
    VornCipher,
    VornCryptoPeerStatus,
    VornDecoder,
    VornEncoder,
    VornError,
)

TIMEOUT = 20.0
BLOCK = 960
S = VornCryptoPeerStatus


# --- the classes ---------------------------------------------------------------------------


def test_cipher_reads_passwords_and_refuses_other_types_without_showing_them():
    assert VornCipher().peer_status(5) is S.Unknown
    assert VornCipher(None).peer_status(5) is S.Unknown
    for password in ("pässword", b"p\xc3\xa4ssword", bytearray(b"x"), memoryview(b"x"), [1, 2, 3], ""):
        VornCipher(password)
    VornCipher(password="x").set_password(None)
    for bad in (123, 1.5, object(), ["a"], [256]):
        with pytest.raises(TypeError, match="^password must be str or bytes$"):
            VornCipher(bad)
    with pytest.raises(TypeError) as caught:
        VornCipher(pasword="secret-value")
    assert "secret-value" not in str(caught.value)
    with pytest.raises(TypeError, match="^password must be str or bytes$"):
        VornCipher().set_password(123)
    for peer_id in (-1, 2**32):
        with pytest.raises(TypeError):
            VornCipher().peer_status(peer_id)


def test_a_password_sequence_handing_out_new_int_objects_is_read_while_each_lives():
    """Each item is held while it is read. The debug allocator overwrites freed memory at once, so
    an item read after its release shows (a crash, or a wrong TypeError)."""
    code = textwrap.dedent("""
        from vorn_voice import VornCipher

        class Byte(int):
            pass

        class Fresh:
            def __init__(self, values):
                self.values = values

            def __len__(self):
                return len(self.values)

            def __getitem__(self, i):
                return Byte(self.values[i])  # a new object, owned only by the reader

        VornCipher(Fresh(b"secret"))
        VornCipher().set_password(Fresh(list(range(256))))
        try:
            VornCipher(Fresh([1, 256]))
        except TypeError as e:
            assert str(e) == "password must be str or bytes", e
        else:
            raise AssertionError("256 accepted")
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", code], env={**os.environ, "PYTHONMALLOC": "debug"},
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-3000:]


async def test_the_empty_password_turns_encryption_on_with_a_warning(caplog):
    caplog.set_level(logging.WARNING, logger="vorn_voice")
    warning = "the empty password turns encryption on with a key anyone can derive; None turns it off"
    VornCipher(None).set_password(None)
    VornCipher(b"x")
    await asyncio.sleep(0.2)  # records reach Python through the log bridge's thread
    assert warning not in caplog.messages
    for make in (lambda: VornCipher(""), lambda: VornCipher(b""), lambda: VornCipher().set_password([])):
        caplog.clear()
        make()
        await until(lambda: warning in caplog.messages)


def test_peer_status_members():
    assert [(m, int(m)) for m in (S.Unknown, S.Unencrypted, S.Encrypted, S.PasswordMismatch)] == [
        (S.Unknown, 0), (S.Unencrypted, 1), (S.Encrypted, 2), (S.PasswordMismatch, -1)]
    assert S.Encrypted == 2 and S.PasswordMismatch != 0 and S.Unknown != S.Encrypted
    assert repr(S.Unknown) == "VornCryptoPeerStatus.Unknown"
    assert repr(S.PasswordMismatch) == "VornCryptoPeerStatus.PasswordMismatch"
    with pytest.raises(TypeError):
        S.Unknown < S.Encrypted  # noqa: B015


def test_signatures_and_docstrings():
    assert str(inspect.signature(VornCipher)) == "(password=None)"
    assert VornCipher.set_password.__text_signature__ == "($self, password)"
    assert VornCipher.peer_status.__text_signature__ == "($self, peer_id)"
    assert VornCipher.__doc__.startswith(
        "End-to-end encryption cipher for VORN rooms.\n\nProvides password-based encryption for voice "
        "datagrams, messages and peer user data. All peers\nmust use the same password to communicate "
        "securely.\n\nA cipher instance serves one room. Pass it to `join_room()`; attaching it to a "
        "second room\nraises an error.")
    assert VornCipher.set_password.__doc__.startswith("Change the encryption password.\n")
    assert VornCipher.peer_status.__doc__.startswith("Get the encryption status of a peer.\n")
    assert VornCryptoPeerStatus.__doc__.startswith(
        "Encryption status of a peer in an encrypted room.\n\nUse this to determine whether "
        "communication with a specific peer is secure.")


# --- in rooms ------------------------------------------------------------------------------


join = functools.partial(room_helpers.join, room="secret")


async def next_event(stream, name, timeout=TIMEOUT):
    async def run():
        async for item in stream:
            if item is not None and name in item:
                return item[name]

    return await asyncio.wait_for(run(), timeout)


def stamped(data, peer_id):
    """An encoder datagram (one-byte prefix, sender 0) as it arrives from `peer_id`."""
    return data[:2] + msgpack.packb(peer_id) + data[3:]


def voice(frames):
    return packets(VornEncoder(VornAudioEncoderConfig(), 0), tone(frames * BLOCK))


async def drain(stream, seconds=1.0):
    out = []
    try:
        while True:
            out.append(await asyncio.wait_for(stream.__anext__(), seconds))
    except asyncio.TimeoutError:
        return out


def recorder(server):
    """What the server receives: (sender peer ID, datagram) and (sender peer ID, command bytes)."""
    registry = server.server.registry
    datagrams, calls = [], []
    forward, handle = registry.forward_datagram, registry.handle_call

    def on_datagram(sender, data, received_at):
        datagrams.append((sender, bytes(data)))
        forward(sender, data, received_at)

    def on_call(peer, message):
        calls.append((peer.peer_id, bytes(message)))
        handle(peer, message)

    server.call(setattr, registry, "forward_datagram", on_datagram)
    server.call(setattr, registry, "handle_call", on_call)
    return datagrams, calls, forward


async def test_same_password_exchanges_sealed_voice_messages_and_user_data(room_server, pool):
    seen_datagrams, seen_calls, forward = recorder(room_server)
    a, a_id = await join(room_server, pool, "a", cipher=VornCipher("hunter2"), user_data={"name": "alice"})
    a_cipher = VornCipher(b"hunter2")  # the same password as bytes
    a_events = a.rpcs()
    b, b_id = await join(room_server, pool, "b", cipher=a_cipher, user_data={"name": "bob"})
    b_events = b.rpcs()
    joined = await next_event(a_events, "PeerJoined")
    assert (joined["peer_id"], joined["user_data"]) == (b_id, {"name": "bob"})
    await until(lambda: a_cipher.peer_status(a_id) == S.Encrypted)

    # Voice: sealed on the wire, opened and decodable at the listener.
    stream = b.datagrams()
    sent = voice(40)
    await send_paced(a, sent)
    received = await drain(stream)
    assert len(received) >= len(sent) * 9 // 10
    assert all(d.peer_id == a_id for d in received)
    decoder = VornDecoder(VornAudioDecoderConfig())
    out = np.zeros(len(received) * BLOCK, np.float32)
    for i, d in enumerate(received):
        decoder.push(d.data)
        decoder.pop_into(out[i * BLOCK : (i + 1) * BLOCK])
    assert np.sqrt(np.mean(out[10 * BLOCK :] ** 2)) > 0.1
    on_wire = [data for sender, data in seen_datagrams if sender.peer_id == a_id]
    payloads = {bytes(p[-60:]) for p in sent}
    assert on_wire and not any(bytes(d[-60:]) in payloads for d in on_wire)
    assert all(b"\xce\x56\x4f\x52\x4e" in d for d in on_wire)

    # A replayed datagram (the server forwards one again) never reaches the listener.
    await drain(stream, 0.3)
    sender, data = next((s, d) for s, d in seen_datagrams if s.peer_id == a_id)
    room_server.call(forward, sender, data, None)
    assert await drain(stream, 0.5) == []

    # Messages and user data: readable at the peer, sealed at the server.
    a.send_rpc({"SendMessage": {"message": {"text": "the plan"}}})
    message = await next_event(b_events, "MessageReceived")
    assert message == {"sender_peer_id": a_id, "message": {"text": "the plan"}}
    b.send_rpc({"ChangeSelf": {"user_data": {"name": "robert"}}})
    changed = await next_event(a_events, "PeerChanged")
    assert changed == {"peer_id": b_id, "user_data": {"name": "robert"}}
    wire = b"".join(m for _, m in seen_calls)
    for plain in (b"the plan", b"robert", b"alice", b"bob"):
        assert plain not in wire
    a.close()
    b.close()


@pytest.mark.parametrize(
    "mine, theirs, status",
    [
        ("same", "same", S.Encrypted),
        ("one", "other", S.PasswordMismatch),
        ("one", None, S.PasswordMismatch),
        (None, "one", S.PasswordMismatch),
        (None, None, S.Unencrypted),
    ],
)
async def test_peer_status_follows_the_passwords(room_server, pool, mine, theirs, status):
    cipher = VornCipher(mine)
    a, _ = await join(room_server, pool, "a", cipher=cipher)
    b, b_id = await join(room_server, pool, "b", cipher=VornCipher(theirs))
    assert cipher.peer_status(b_id) in (S.Unknown, status)
    await until(lambda: cipher.peer_status(b_id) == status)
    if status == S.PasswordMismatch:
        # Nothing of a peer one cannot read arrives.
        stream = a.datagrams()
        await send_paced(b, voice(10))
        assert all(d.peer_id != b_id for d in await drain(stream, 0.5))
    b.close()
    await until(lambda: cipher.peer_status(b_id) == S.Unknown)
    a.close()


async def test_a_password_change_rekeys_both_sides_and_voice_continues(room_server, pool):
    mine, theirs = VornCipher("old"), VornCipher("new")
    a, a_id = await join(room_server, pool, "a", cipher=mine)
    events = a.rpcs()
    b, b_id = await join(room_server, pool, "b", cipher=theirs, user_data={"k": 1})
    await until(lambda: mine.peer_status(b_id) == S.PasswordMismatch)
    await next_event(events, "PeerJoined")

    mine.set_password("new")
    assert mine.peer_status(b_id) == S.Encrypted  # at once, from the kept keying material
    assert await next_event(events, "PeerChanged") == {"peer_id": b_id, "user_data": {"k": 1}}
    await until(lambda: theirs.peer_status(a_id) == S.Encrypted)
    stream = b.datagrams()
    sent = voice(20)
    await send_paced(a, sent)
    assert len(await drain(stream)) >= len(sent) * 9 // 10

    mine.set_password("other")
    assert mine.peer_status(b_id) == S.PasswordMismatch
    await until(lambda: theirs.peer_status(a_id) == S.PasswordMismatch)
    a.close()
    b.close()


async def test_a_cipher_serves_one_room(room_server, pool):
    cipher = VornCipher("x")
    a, _ = await join(room_server, pool, "a", cipher=cipher)
    assert a.dump()["cipher"] is True
    with pytest.raises(VornError, match="^cipher is already bound to another room$"):
        pool.join_room(room_server.gateway_url, room_server.make_token("b", "secret"), cipher=cipher)
    with pytest.raises(TypeError, match="^cipher must be a VornCipher$"):
        pool.join_room(room_server.gateway_url, room_server.make_token("c", "secret"), cipher="x")
    a.close()


async def test_voice_stays_continuous_across_key_rotations(room_server, pool, monkeypatch):
    monkeypatch.setenv("VORN_TEST_KEY_ROTATION_SEALS", "40")  # read when a cipher is bound
    a, a_id = await join(room_server, pool, "a", cipher=VornCipher("r"))
    listener = VornCipher("r")
    b, _ = await join(room_server, pool, "b", cipher=listener)
    await until(lambda: listener.peer_status(a_id) == S.Encrypted)
    stream = b.datagrams()
    registry = room_server.server.registry

    def own_salt():
        (peer,) = [p for r in registry.rooms.values() for p in r.peers.values() if p.peer_id == a_id]
        return bytes(peer.user_data)[11:43]  # after the marker, the array and the binary header

    # Loopback loses nothing: every datagram sealed around each rotation, under
    # the old key or the new one, reaches the listener as it was sent.
    encoder = VornEncoder(VornAudioEncoderConfig(), 0)
    salts, sent, received = {room_server.call(own_salt)}, [], []

    async def rotate(times):
        while len(salts) <= times:
            chunk = packets(encoder, tone(10 * BLOCK))
            await send_paced(a, chunk)
            sent.extend(chunk)
            while len(received) < len(sent):
                received.append(await asyncio.wait_for(stream.__anext__(), TIMEOUT))
            salts.add(room_server.call(own_salt))

    try:
        await rotate(5)
    except asyncio.TimeoutError:
        pass  # one did not arrive: the comparison shows which
    assert [(d.peer_id, d.data) for d in received] == [(a_id, stamped(p, a_id)) for p in sent]
    assert len(salts) == 6
    assert await drain(stream, 0.3) == []

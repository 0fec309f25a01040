"""No secret of a session shows in anything written about it: the library's log records at every
level, the process's output, dump() and repr() texts, the texts of raised errors, and the log of
the server and its gateway (a child process)."""

import asyncio
import base64
import contextlib
import hashlib
import importlib.util
import json
import logging
import re
import secrets
import traceback
from pathlib import Path

import pytest

from room_helpers import packets, send_paced, tone, until
from vorn_server import ServerConfig, ServerProcess, wire
from vorn_server.room import parse_hello
from vorn_server.tokens import AccessKey
from vorn_voice import (
    VornAudioDecoderConfig,
    VornAudioEncoderConfig,
    VornCipher,
    VornConnectionPool,
    VornCryptoPeerStatus,
    VornDecoder,
    VornEncoder,
    VornError,
    VornSocketType,
    VornTokenGenerator,
)

TIMEOUT = 20.0
TRACE = 5

_spec = importlib.util.spec_from_file_location(
    "crypto_reference", Path(__file__).resolve().parents[1] / "crypto_reference.py")
crypto_reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(crypto_reference)


# --- what a secret looks like when written ----------------------------------------------------


def byte_forms(secret: bytes) -> set[str]:
    """Texts that carry `secret`: hex, Base64 and Base64url at every alignment inside a longer
    encoding, byte lists as JSON or Python print them, and the escaped bytes of a repr."""
    forms = {secret.hex(), secret.hex().upper(), ",".join(map(str, secret)), ", ".join(map(str, secret)),
             repr(secret)[2:-1]}
    for lead in range(3):
        for encode in (base64.b64encode, base64.urlsafe_b64encode):
            text = encode(bytes(lead) + secret).decode()
            # Only the characters whose six bits all come from the secret.
            forms.add(text[-(-lead * 8 // 6) : (lead + len(secret)) * 8 // 6])
    with contextlib.suppress(UnicodeDecodeError):
        forms.add(secret.decode())
    return forms


def text_forms(secret: str) -> set[str]:
    return {secret} | byte_forms(secret.encode())


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def token_forms(token: str) -> set[str]:
    """A token whole, and its signature: the part that makes it valid."""
    signature = token.rsplit(".", 1)[-1]
    return text_forms(token) | text_forms(signature) | byte_forms(b64url_decode(signature))


SIGNING_INPUT = re.compile(r"eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}")


def leaks(sources: dict[str, str], secret_forms: dict[str, set[str]]) -> list[str]:
    found = []
    for source, text in sources.items():
        for name, forms in secret_forms.items():
            for form in forms:
                at = text.find(form)
                if len(form) >= 12 and at >= 0:
                    found.append(f"{name} in {source}: ...{text[max(0, at - 60) : at + len(form) + 20]!r}")
                    break
    return found


# --- the session ------------------------------------------------------------------------------


class Records(logging.Handler):
    """Every record of the library's logger, as a formatter would write it."""

    def __init__(self):
        super().__init__(level=1)
        self.lines = []

    def emit(self, record):
        self.lines.append(f"{record.levelno} {getattr(record, 'target', '')} {record.getMessage()}")


@pytest.fixture
def library_log():
    logger = logging.getLogger("vorn_voice")
    records, level = Records(), logger.level
    logger.addHandler(records)
    logger.setLevel(TRACE)
    yield records
    logger.removeHandler(records)
    logger.setLevel(level)


async def through_the_bridge(records, rate):
    """Returns once a debug record made here has come through the log bridge.

    The record is the one an encoder for `rate` logs; it is made again until the library's level lets it
    through. The bridge delivers records in the order they were made, so everything logged before it has come
    through too, and it re-reads the logger's level after each batch it delivers.
    """
    line = f" ingress resampler sample_rate={rate} "

    async def wait():
        while not any(line in entry for entry in records.lines):
            VornEncoder(VornAudioEncoderConfig(sample_rate=rate, stereo=False))
            await asyncio.sleep(0.05)

    await asyncio.wait_for(wait(), TIMEOUT)


@pytest.fixture
def server_process(tls_files, tmp_path):
    """A server in a child process logging at debug level into a file."""
    with (tmp_path / "server.log").open("w+") as log:
        config = ServerConfig(cert_file=str(tls_files.cert_file), key_file=str(tls_files.key_file),
                              ca_file=str(tls_files.ca_file))
        server = ServerProcess(config, extra_args=["--log-level", "debug"], stderr=log)
        with server.start():
            yield server, log


class Peer:
    """A room with its events gathered in the background."""

    def __init__(self, room):
        self.room = room
        self.events = []
        self.task = asyncio.ensure_future(self._gather())

    async def _gather(self):
        async for item in self.room.rpcs():
            if item is None:
                return
            self.events.append(item)

    def named(self, name):
        return [e[name] for e in self.events if name in e]

    async def next(self, name, after=0):
        await until(lambda: len(self.named(name)) > after)
        return self.named(name)[after]

    def rejoin(self):
        """Waits for a reconnect that starts after this call, and its rejoin."""
        start = len(self.events)

        def back():
            statuses = [e["RoomStatusChanged"] for e in self.events[start:] if "RoomStatusChanged" in e]
            left = [i for i, s in enumerate(statuses) if s["status"] == "joining"]
            return bool(left) and any(s["status"] == "joined" for s in statuses[left[0] :])

        return until(back, timeout=30)


def sealed_salt(value):
    """The salt of sealed user data as a peer without the password sees it, or None."""
    data = bytes(value) if isinstance(value, (bytes, list)) else None
    if not data or not data.startswith(crypto_reference.PAYLOAD_MARKER) or data[8] != 0x93:
        return None
    cursor = crypto_reference.Cursor(data[9:])
    return cursor.take(cursor.bin_len())


def error_text(error):
    return "\n".join((str(error), repr(error), "".join(traceback.format_exception(error))))


def opens(user_data, password):
    with contextlib.suppress(ValueError, crypto_reference.InvalidTag):
        crypto_reference.open_({"password": password.encode().hex(), "kind": "user_data", "data": user_data.hex()})
        return True
    return False


async def test_no_secret_reaches_logs_dumps_reprs_errors_or_the_server_log(
        server_process, library_log, capfd, monkeypatch):
    server, server_log = server_process
    monkeypatch.setenv("VORN_TEST_KEY_ROTATION_SEALS", "40")  # the own key is replaced during the voice
    # Two batches through the bridge: the second starts after the bridge re-read the trace level.
    await through_the_bridge(library_log, 8000)
    await through_the_bridge(library_log, 11025)
    shown, errors = [], []

    def show(*objects):
        shown.extend(repr(o) for o in objects)

    # The errors are kept as texts: a kept traceback would hold the test's frame, and with it the
    # encoder, until a garbage collection on whatever thread runs one.
    def expect(error, call, *args, **kwargs):
        try:
            call(*args, **kwargs)
        except error as e:
            errors.append(error_text(e))
        else:
            pytest.fail(f"no {error.__name__} from {call.__name__}")

    async def expect_failed_join(room):
        try:
            await asyncio.wait_for(room.joined(), TIMEOUT)
        except VornError as e:
            errors.append(error_text(e))
        else:
            pytest.fail("the room joined")

    passwords = [f"pw-{secrets.token_urlsafe(18)}" for _ in range(2)]
    access_key = server.access_key
    generator = VornTokenGenerator.from_access_key(access_key)
    # Alice's token is exchanged at the gateway, Bob's goes straight to the media server.
    token_a = server.make_token("alice", "vault", audience="gateway", address=None)
    token_b = server.make_token("bob", "vault")
    token_c = generator.sign(json.dumps({"uid": "carol", "rid": "vault", "aud": "gateway"}))
    wrong_key_token = VornTokenGenerator.generate().sign(json.dumps({"uid": "x", "rid": "vault", "aud": "gateway"}))
    tampered_token = token_a[:-6] + ("AAAAAA" if not token_a.endswith("AAAAAA") else "BBBBBB")
    show(generator, generator.key_id, generator.public_key)

    # Wrong input on the way in.
    expect(TypeError, VornCipher, 12.5)
    expect(TypeError, VornCipher, pasword=passwords[0])
    expect(TypeError, VornCipher, [1, 2, 300])
    expect(TypeError, VornCipher().set_password, object())
    expect(TypeError, VornTokenGenerator.from_access_key, access_key.encode())
    expect(TypeError, VornTokenGenerator.from_access_key, key=access_key)
    expect(VornError, VornTokenGenerator.from_access_key, access_key[:-4] + "AAA=")
    expect(VornError, VornTokenGenerator.from_access_key, access_key + "x")

    async with VornConnectionPool() as pool, VornConnectionPool() as other_pool:
        url = server.gateway_url
        expect(TypeError, pool.join_room, url, token_a.encode())
        expect(TypeError, pool.join_room, url, tokn=token_a)
        expect(TypeError, pool.join_room, url, token_a, user_data={"x": object()})
        expect(TypeError, pool.join_room, url, token_a, cipher=passwords[0])
        refused = [
            pool.join_room(url, wrong_key_token),
            pool.join_room(url, tampered_token),
            pool.join_room(url, authorization={"token": token_a, "room_id": 5}),
        ]
        for room in refused:
            await expect_failed_join(room)
            show(room.dump())

        ciphers = [VornCipher(passwords[0]), VornCipher(passwords[0].encode())]
        a = Peer(pool.join_room(url, token_a, user_data={"nick": "alice"}, cipher=ciphers[0]))
        show(a.room, a.room.dump())
        b = Peer(other_pool.join_room(url, authorization=json.dumps(
            {"token": token_b, "room_id": "vault", "user_data": {"nick": "bob"}}), cipher=ciphers[1]))
        observer = Peer(pool.join_room(url, authorization={"token": token_c, "user_data": "carol"}))
        a_id, _, _ = await asyncio.wait_for(a.room.joined(), TIMEOUT)
        b_id, _, _ = await asyncio.wait_for(b.room.joined(), TIMEOUT)
        await asyncio.wait_for(observer.room.joined(), TIMEOUT)
        expect(VornError, pool.join_room, url, token_a, cipher=ciphers[0])
        await until(lambda: ciphers[0].peer_status(b_id) == VornCryptoPeerStatus.Encrypted)
        await until(lambda: ciphers[1].peer_status(a_id) == VornCryptoPeerStatus.Encrypted)
        show(a.room.dump(), b.room.dump(), a.room.stats, ciphers[0], ciphers[0].peer_status(b_id))

        # Voice, messages and user data, sealed.
        encoder, decoder = VornEncoder(VornAudioEncoderConfig(), 0), VornDecoder(VornAudioDecoderConfig())
        voice = b.room.datagrams()
        await send_paced(a.room, packets(encoder, tone(60 * 960)))
        datagram = await asyncio.wait_for(voice.__anext__(), TIMEOUT)
        decoder.push(datagram.data)
        show(datagram, encoder.dump(), decoder.dump(), encoder.pipeline.dump())
        a.room.send_rpc({"SendMessage": {"message": {"text": "hello"}}})
        await b.next("MessageReceived")
        b.room.send_rpc({"ChangeSelf": {"user_data": {"nick": "robert"}}})
        await a.next("PeerChanged")

        # Sockets of both kinds.
        inbox = b.room.sockets()
        for kind in (VornSocketType.Reliable, VornSocketType.Unreliable):
            sock = a.room.create_socket(b_id, kind=kind)
            sock.send(b"over the socket")
            message = await asyncio.wait_for(inbox.__anext__(), TIMEOUT)
            show(sock, sock.info, message, message.socket)
            sock.close()

        # A password change re-keys both sides.
        changes = len(observer.named("PeerChanged"))
        ciphers[0].set_password(passwords[1])
        ciphers[1].set_password(passwords[1].encode())
        await until(lambda: len(observer.named("PeerChanged")) >= changes + 2)
        await until(lambda: ciphers[0].peer_status(b_id) == VornCryptoPeerStatus.Encrypted)
        received = len(b.named("MessageReceived"))
        a.room.send_rpc({"SendMessage": {"message": {"text": "re-keyed"}}})
        await b.next("MessageReceived", received)

        # A kick, then a server restart: the rooms rejoin with their reconnect tokens.
        rejoined = a.rejoin()
        server.kick(a_id)
        await rejoined
        rejoins = [a.rejoin(), b.rejoin(), observer.rejoin()]
        server.restart(downtime=0.3)
        await asyncio.gather(*rejoins)
        show(a.room.dump(), b.room.dump(), observer.room.dump())
        received = len(a.named("MessageReceived"))
        b.room.send_rpc({"SendMessage": {"message": {"text": "back"}}})
        await a.next("MessageReceived", received)

        for peer in (a, b, observer):
            peer.room.close()
        for peer in (a, b, observer):
            await until(lambda: any(s.get("status") == "closed" for s in peer.named("RoomStatusChanged")))
            peer.task.cancel()
        show(a.room.dump())
        await expect_failed_join(a.room)
    expect(VornError, pool.join_room, url, token_a)
    await through_the_bridge(library_log, 12000)  # the pools have stopped: this record comes last
    rooms = server.rooms()

    # --- what was written, and the secrets it must not carry ---
    server.close()
    server_log.seek(0)
    out, err = capfd.readouterr()
    sources = {
        "library log": "\n".join(library_log.lines),
        "stdout": out,
        "stderr": err,
        "server log": server_log.read(),
        "server info": json.dumps([server.info, rooms]),
        "repr and dump": "\n".join(shown),
        "errors": "\n".join(errors),
    }
    assert any(line.startswith(f"{TRACE} ") for line in library_log.lines)
    assert "<redacted>" in sources["library log"] and "gateway_token_issued" in sources["server log"]

    key = AccessKey.parse(access_key)
    raw_key = base64.b64decode(access_key)
    secret_forms = {
        "access key": text_forms(access_key) | byte_forms(raw_key[1:33]),
        "expanded signing key": byte_forms(hashlib.sha512(raw_key[1:33]).digest()[:32]),
    }
    tokens = {"token a": token_a, "token b": token_b, "token c": token_c, "token of another key": wrong_key_token,
              "tampered token": tampered_token}
    for i, peer in enumerate((a, b, observer)):
        for j, event in enumerate(peer.named("NewReconnectToken")):
            tokens[f"reconnect token {i}.{j}"] = event["token"]
    assert all(len(peer.named("NewReconnectToken")) >= 2 for peer in (a, b, observer))  # before and after the restart
    # The tokens the gateway issued are seen nowhere whole; any signed part that shows is signed
    # again here to find its signature.
    signed_parts = {signed for text in sources.values() for signed in SIGNING_INPUT.findall(text)}
    assert signed_parts  # the gateway's tokens, logged without their signatures
    for i, signed in enumerate(sorted(signed_parts)):
        signature = base64.urlsafe_b64encode(key.private_key.sign(signed.encode())).decode().rstrip("=")
        tokens[f"signed part {i}"] = f"{signed}.{signature}"
    for name, token in tokens.items():
        secret_forms[name] = token_forms(token)

    masters = {}
    for i, password in enumerate(passwords):
        masters[password] = crypto_reference.master_key(password.encode())
        secret_forms[f"password {i}"] = text_forms(password)
        secret_forms[f"master key {i}"] = byte_forms(masters[password])
    sealed = [bytes(event["user_data"]) for name in ("PeerJoined", "PeerChanged")
              for event in observer.named(name) if sealed_salt(event.get("user_data"))]
    salts = {sealed_salt(data) for data in sealed}
    assert len(salts) >= 4  # both peers, before and after the password change
    for data in sealed:  # the salts are the real ones: each user data opens with a password
        assert any(opens(data, password) for password in passwords)
    for i, salt in enumerate(sorted(salts)):
        for j, master in enumerate(masters.values()):
            secret_forms[f"derived key {i}/{j}"] = byte_forms(hashlib.pbkdf2_hmac("sha256", master, salt, 600, 32))

    found = leaks(sources, secret_forms)
    assert not found, "\n".join(found)


def test_server_objects_holding_a_key_or_a_token_do_not_show_it():
    key = AccessKey.generate()
    token = key.sign({"uid": "u", "rid": "r", "aud": "sfu"})
    hello = parse_hello(wire.pack({"Room": {"token": token, "room_id": "r"}}))
    assert hello.token == token
    shown = {type(o).__name__: f"{o!r} {o!s}" for o in (key, hello, ServerConfig(access_keys=[key.text]))}
    secret_forms = {"access key": text_forms(key.text) | byte_forms(base64.b64decode(key.text)[1:33]),
                    "token": token_forms(token)}
    found = leaks(shown, secret_forms)
    assert not found, "\n".join(found)

import base64
import hashlib
import inspect
import json
import time

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from vorn_voice import VornError, VornTokenGenerator


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def crc8_nrsc5(data):
    crc = 0xFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def access_key_from(random31, version=1, crc=None):
    crc = crc8_nrsc5(random31) if crc is None else crc
    return base64.b64encode(bytes([version]) + random31 + bytes([crc])).decode()


def private_key_of(generator):
    return Ed25519PrivateKey.from_private_bytes(base64.b64decode(generator.access_key)[1:33])


@pytest.fixture(scope="module")
def generator():
    return VornTokenGenerator.generate()


def test_key_material_matches_an_independent_derivation(generator):
    assert len(generator.access_key) == 44
    again = VornTokenGenerator.from_access_key(generator.access_key)
    assert again.access_key == generator.access_key

    public = private_key_of(generator).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert generator.public_key == base64.urlsafe_b64encode(public).rstrip(b"=").decode()
    assert len(generator.public_key) == 43 and "=" not in generator.public_key

    digest = hashlib.sha512(public).digest()
    folded = bytearray(8)
    for i, byte in enumerate(digest):
        folded[i % 8] ^= byte
    assert generator.key_id == base64.b64encode(b"\x01" + bytes(folded)).decode()
    assert len(generator.key_id) == 12 and generator.key_id.startswith("A")
    assert (again.key_id, again.public_key) == (generator.key_id, generator.public_key)


def test_generated_keys_differ():
    assert VornTokenGenerator.generate().access_key != VornTokenGenerator.generate().access_key


RANDOM31 = bytes(range(40, 71))


@pytest.mark.parametrize(
    "access_key, inner",
    [
        (access_key_from(RANDOM31, crc=crc8_nrsc5(RANDOM31) ^ 1), "token is not formatted correctly"),
        (access_key_from(RANDOM31, version=2), "token is not formatted correctly"),
        (base64.b64encode(bytes(36)).decode(), "token is not formatted correctly"),
        (access_key_from(RANDOM31)[:43], "token contains invalid base64 encoding (Invalid padding)"),
        ("", "token is not formatted correctly"),
        ("A" * 43 + "!", "token contains invalid base64 encoding (Invalid symbol 33, offset 43.)"),
    ],
)
def test_invalid_access_keys_raise_vorn_error(access_key, inner):
    VornTokenGenerator.from_access_key(access_key_from(RANDOM31))  # the unaltered key is fine
    with pytest.raises(VornError) as info:
        VornTokenGenerator.from_access_key(access_key)
    assert str(info.value) == "invalid access key: " + inner
    assert type(info.value) is VornError


SECRET = access_key_from(RANDOM31)


@pytest.mark.parametrize(
    "call",
    [
        lambda: VornTokenGenerator.from_access_key(SECRET.encode()),
        lambda: VornTokenGenerator.from_access_key(None),
        lambda: VornTokenGenerator.from_access_key(SECRET, SECRET),
        lambda: VornTokenGenerator.from_access_key(key=SECRET),
        lambda: VornTokenGenerator.from_access_key(),
        lambda: VornTokenGenerator.generate(SECRET),
        lambda: VornTokenGenerator.from_access_key(SECRET).sign(b"{}"),
        lambda: VornTokenGenerator.from_access_key(SECRET).sign(payload=1),
        lambda: VornTokenGenerator(),
    ],
)
def test_wrong_arguments_raise_type_error_without_echoing_the_key(call):
    with pytest.raises(TypeError) as info:
        call()
    assert SECRET not in str(info.value)
    assert repr(SECRET.encode()) not in str(info.value)


def test_type_errors_name_the_argument():
    with pytest.raises(TypeError, match="access_key"):
        VornTokenGenerator.from_access_key(b"x")
    with pytest.raises(TypeError, match="payload"):
        VornTokenGenerator.generate().sign(b"x")
    assert VornTokenGenerator.from_access_key(access_key=SECRET).access_key == SECRET


def test_repr_shows_only_the_key_id(generator):
    assert repr(generator) == f"VornTokenGenerator(key_id='{generator.key_id}')"
    assert generator.access_key not in str(generator)


PAYLOADS = ['{"uid": "u", "rid": "r"}', "not json \u00e9 \U0001f600", ""]


@pytest.mark.parametrize("payload", PAYLOADS)
def test_sign_layout(generator, payload):
    token = generator.sign(payload)
    header, body, signature = token.split(".")
    assert b64url_decode(header) == json.dumps(
        {"alg": "EdDSA", "kid": generator.key_id}, separators=(",", ":")
    ).encode()
    assert b64url_decode(body) == payload.encode()
    assert len(b64url_decode(signature)) == 64
    assert "=" not in token


@pytest.mark.parametrize("payload", PAYLOADS)
def test_pyjwt_signs_the_same_token(generator, payload):
    # Ed25519 is deterministic, so PyJWT with the seed from the access key and
    # the same header members must produce our token byte for byte.
    theirs = jwt.api_jws.PyJWS().encode(
        payload.encode(), private_key_of(generator), algorithm="EdDSA",
        headers={"kid": generator.key_id, "typ": None})
    assert theirs == generator.sign(payload)


def test_pyjwt_verifies_our_tokens(generator):
    now = int(time.time())
    claims = {"uid": "user1", "rid": ["a", "b"], "aud": "gateway", "sub": "connect",
              "nbf": now - 10, "exp": now + 600, "pid": 2**64 - 1}
    token = generator.sign(json.dumps(claims))

    public_key = Ed25519PublicKey.from_public_bytes(b64url_decode(generator.public_key))
    decoded = jwt.decode(token, key=public_key, algorithms=["EdDSA"], audience="gateway")
    assert decoded == claims
    assert jwt.get_unverified_header(token) == {"alg": "EdDSA", "kid": generator.key_id}


def test_signing_surrogates_is_a_value_error(generator):
    with pytest.raises(ValueError):
        generator.sign("\ud800")


def test_text_signatures_and_docstrings():
    G = VornTokenGenerator
    assert str(inspect.signature(G.from_access_key)) == "(access_key)"
    assert str(inspect.signature(G.generate)) == "()"
    assert G.sign.__text_signature__ == "($self, payload)"
    assert G.__module__ == "builtins"

    assert G.__doc__.startswith(
        "VORN token generator for creating authentication tokens.\n\n"
        "The token generator creates JWT tokens for VORN room authentication.\n"
        "It can be created from an existing access key or generate a new one.\n\n"
        "Security Note:\n"
        "    Access keys are sensitive credentials. Never embed them in client code.\n"
        "    Token generation should be performed on a secure server.\n"
    )
    for line in ['VornTokenGenerator.from_access_key("your-access-key")',
                 "# Create from existing access key", "# Or generate a new one",
                 "VornTokenGenerator.generate()", "# Create a token",
                 """'{"room": "test", "sub": "user1", ...}'""", "generator.sign(payload)"]:
        assert line in G.__doc__.split("Example:")[1], line

    assert G.from_access_key.__doc__.startswith(
        "Create a new token generator from an existing access key.")
    assert "access_key: A 44-character Base64 string containing the access key" in (
        G.from_access_key.__doc__)
    assert "VornError: If the access key is invalid or malformed" in G.from_access_key.__doc__
    assert "VornError: If key generation fails" in G.generate.__doc__
    assert G.sign.__doc__.startswith("Sign a token payload and return the complete JWT.")
    assert G.key_id.__doc__.startswith(
        "Get the key ID.\n\nThe key ID is embedded in generated tokens and is used to identify\n"
        "which public key should be used for verification.")
    assert G.access_key.__doc__.startswith(
        "Get the access key string.\n\n"
        "The access key is a 44-character Base64 string that should be kept secret.")
    assert G.public_key.__doc__.startswith("Get the public key as a Base64-encoded string.")


def test_properties_are_read_only(generator):
    for name in ("key_id", "access_key", "public_key"):
        with pytest.raises(AttributeError):
            setattr(generator, name, "x")

import base64
import json
import time

import pytest

from vorn_server.tokens import (
    AccessKey,
    KeySet,
    TokenError,
    b64url_encode,
    crc8,
    format_duration,
    verify_token,
)

NOW = 1_700_000_000
NOW_NS = NOW * 1_000_000_000


def test_crc8_check_value():
    assert crc8(b"123456789") == 0xF7


def test_access_key_round_trip_and_key_id_shape():
    text = AccessKey.create()
    key = AccessKey.parse(text)
    assert len(text) == 44 and key.text == text
    raw_id = base64.b64decode(key.key_id)
    assert len(key.key_id) == 12 and key.key_id.startswith("A") and raw_id[0] == 1
    assert AccessKey.parse(text).key_id == key.key_id
    assert len(key.public_key_b64url) == 43


def _altered(index: int, value: int) -> str:
    raw = bytearray(base64.b64decode(AccessKey.create()))
    raw[index] = value if value >= 0 else raw[index] ^ 0x01
    return base64.b64encode(bytes(raw)).decode()


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(_altered(32, -1), id="checksum-byte-altered"),
        pytest.param(_altered(0, 2), id="version-2"),
        pytest.param(AccessKey.create()[:43], id="43-characters"),
        pytest.param(base64.b64encode(b"\x01" * 32).decode(), id="32-bytes"),
        pytest.param("not base64 at all!!", id="garbage"),
    ],
)
def test_malformed_access_keys_are_refused(text):
    with pytest.raises(TokenError):
        AccessKey.parse(text)


@pytest.fixture
def key():
    return AccessKey.generate()


def sign(key, claims, header=None):
    if header is None:
        return key.sign(claims)
    head = b64url_encode(json.dumps(header).encode())
    body = b64url_encode(json.dumps(claims).encode())
    signature = key.private_key.sign(f"{head}.{body}".encode())
    return f"{head}.{body}.{b64url_encode(signature)}"


def check(key, token, audience="sfu", leeway=5.0, keys=None):
    return verify_token(token, keys or KeySet([key]), audience, leeway, now_ns=NOW_NS)


@pytest.mark.parametrize(
    "claims",
    [
        {"uid": "u", "rid": "r"},
        {"uid": "u", "rid": ["a", "b"], "aud": "sfu", "sub": "connect"},
        {"uid": "u", "rid": "r", "aud": ["gateway", "sfu"], "sub": ["connect"]},
        {"uid": "u", "rid": "r", "exp": NOW + 1, "nbf": NOW + 5},  # inside the 5 s leeway
        {"uid": "u", "rid": "r", "exp": None, "nbf": None, "tsp": None, "pid": 2**64 - 1},
        {"uid": "u", "rid": "r", "unknown": {"anything": 1}},
    ],
)
def test_valid_tokens(key, claims):
    verified = check(key, sign(key, claims))
    assert verified.claims.uid == "u" and verified.key.key_id == key.key_id


@pytest.mark.parametrize(
    "claims, audience, leeway, message",
    [
        ({"uid": "u", "rid": "r", "exp": NOW - 5}, "sfu", 5.0, "token has expired; PT5S too late"),
        ({"uid": "u", "rid": "r", "exp": NOW}, "sfu", 0.0, "token has expired; P0D too late"),
        ({"uid": "u", "rid": "r", "nbf": NOW + 7}, "sfu", 5.0, "token is not yet valid; PT7S too early"),
        ({"uid": "u", "rid": "r", "aud": "gateway"}, "sfu", 5.0, "token has invalid audience"),
        ({"uid": "u", "rid": "r", "aud": ["gateway"]}, "sfu", 5.0, "token has invalid audience"),
        ({"uid": "u", "rid": "r", "sub": []}, "sfu", 5.0, "token has invalid subject"),
        ({"uid": "u", "rid": "r", "aud": "other"}, "sfu", 5.0, "OneOrMany"),
        ({"uid": "u", "rid": "r", "sub": "other"}, "sfu", 5.0, "OneOrMany"),
        ({"rid": "r"}, "sfu", 5.0, "missing field `uid`"),
        ({"uid": "u"}, "sfu", 5.0, "missing field `rid`"),
        ({"uid": 5, "rid": "r"}, "sfu", 5.0, "invalid json"),
    ],
)
def test_claim_failures(key, claims, audience, leeway, message):
    with pytest.raises(TokenError, match=message.replace("(", r"\(").replace(")", r"\)")):
        check(key, sign(key, claims), audience, leeway)


def test_signature_and_header_failures(key):
    claims = {"uid": "u", "rid": "r"}
    good = sign(key, claims)
    other = AccessKey.generate()
    head, body, signature = good.split(".")
    forged_body = b64url_encode(json.dumps({"uid": "admin", "rid": "r"}).encode())
    cases = {
        "token with unknown key id": [
            sign(key, claims, {"alg": "EdDSA"}),
            sign(key, claims, {"alg": "EdDSA", "kid": other.key_id}),
        ],
        "token has invalid signature": [
            f"{head}.{forged_body}.{signature}",
            sign(other, claims, {"alg": "EdDSA", "kid": key.key_id}),
        ],
        "algorithm used for signing the token is not supported": [
            sign(key, claims, {"alg": "none", "kid": key.key_id}).rsplit(".", 1)[0] + ".",
        ],
        "token is not formatted correctly": ["nodots", "one.dot", ""],
        "invalid base64": [f"{head}.{body}.!!!", f"{head}.a.b.{signature}"],
        "missing field `alg`": [sign(key, claims, {"kid": key.key_id})],
    }
    for message, tokens in cases.items():
        for token in tokens:
            with pytest.raises(TokenError, match=message):
                check(key, token)


def test_duplicate_claim_is_refused(key):
    head = b64url_encode(json.dumps({"alg": "EdDSA", "kid": key.key_id}).encode())
    body = b64url_encode(b'{"uid":"u","rid":"r","uid":"v"}')
    token = f"{head}.{body}." + b64url_encode(key.private_key.sign(f"{head}.{body}".encode()))
    with pytest.raises(TokenError, match="duplicate field"):
        check(key, token)


def test_signed_payload_is_kept_verbatim(key):
    payload = '{"uid": "u",  "rid": "r"}'
    token = key.sign(payload)
    head, body, _ = token.split(".")
    assert json.loads(base64.urlsafe_b64decode(head + "==")) == {"alg": "EdDSA", "kid": key.key_id}
    assert base64.urlsafe_b64decode(body + "==").decode() == payload
    assert verify_token(token, KeySet([key]), "sfu", 5.0).claims.rid == "r"


@pytest.mark.parametrize(
    "nanos, text",
    [(0, "P0D"), (42_000_000_000, "PT42S"), (1_500_000_000, "PT1.5S"), (-3_000_000_000, "-PT3S"),
     (1_000_000_001, "PT1.000000001S")],
)
def test_duration_text(nanos, text):
    assert format_duration(nanos) == text


def test_current_time_is_used_by_default(key):
    token = key.sign({"uid": "u", "rid": "r", "exp": int(time.time()) + 60})
    verify_token(token, KeySet([key]), "sfu", 0.0)

"""Access keys and signed access tokens (compact JWT, EdDSA over Ed25519)."""

from __future__ import annotations

import base64
import binascii
import hashlib
import json
import os
import time
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)

AUDIENCES = ("sfu", "gateway")
SUBJECTS = ("connect",)
ONE_OR_MANY_ERROR = "data did not match any variant of untagged enum OneOrMany"


class TokenError(Exception):
    """A token or access key that cannot be used; the text is safe to show and log."""


class KeyFormatError(TokenError):
    pass


def _crc8_table() -> list[int]:
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        table.append(crc)
    return table


_CRC8 = _crc8_table()


def crc8(data: bytes) -> int:
    """CRC-8 with polynomial 0x31, initial value 0xFF, no reflection, no final XOR."""
    crc = 0xFF
    for byte in data:
        crc = _CRC8[crc ^ byte]
    return crc


def b64url_encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    if "=" in text:
        raise TokenError("token contains invalid base64 encoding (padding)")
    try:
        raw = text.encode("ascii").translate(bytes.maketrans(b"-_", b"+/"))
        return base64.b64decode(raw + b"=" * (-len(raw) % 4), validate=True)
    except (UnicodeEncodeError, binascii.Error, ValueError) as exc:
        raise TokenError(f"token contains invalid base64 encoding ({exc})") from None


def derive_key_id(public_key: bytes) -> str:
    digest = hashlib.sha512(public_key).digest()
    folded = bytearray(8)
    for block in range(8):
        for i in range(8):
            folded[i] ^= digest[block * 8 + i]
    return base64.b64encode(b"\x01" + bytes(folded)).decode("ascii")


@dataclass(frozen=True)
class AccessKey:
    """A parsed access key: 33 bytes (version 1, 31 random bytes, CRC-8) in standard Base64."""

    text: str = field(repr=False)
    key_id: str
    private_key: Ed25519PrivateKey = field(repr=False, compare=False)
    public_key: bytes = field(repr=False)

    @staticmethod
    def create() -> str:
        body = os.urandom(31)
        return base64.b64encode(b"\x01" + body + bytes([crc8(body)])).decode("ascii")

    @classmethod
    def generate(cls) -> "AccessKey":
        return cls.parse(cls.create())

    @classmethod
    def parse(cls, text: str) -> "AccessKey":
        text = text.strip()
        try:
            raw = base64.b64decode(text.encode("ascii"), validate=True)
        except (UnicodeEncodeError, binascii.Error, ValueError):
            raise KeyFormatError("access key is not valid base64") from None
        if base64.b64encode(raw).decode("ascii") != text:
            raise KeyFormatError("access key is not valid base64")
        if len(raw) != 33 or raw[0] != 1 or raw[32] != crc8(raw[1:32]):
            raise KeyFormatError("access key is not formatted correctly")
        private_key = Ed25519PrivateKey.from_private_bytes(raw[1:33])
        public_key = private_key.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw
        )
        return cls(text, derive_key_id(public_key), private_key, public_key)

    @property
    def public_key_b64url(self) -> str:
        return b64url_encode(self.public_key)

    def sign(self, payload: bytes | str | Mapping[str, Any]) -> str:
        """Sign a payload (bytes as given, text as UTF-8, a mapping as compact JSON)."""
        if isinstance(payload, Mapping):
            payload = json.dumps(payload, separators=(",", ":"))
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        header = json.dumps({"alg": "EdDSA", "kid": self.key_id}, separators=(",", ":"))
        signing_input = b64url_encode(header.encode()) + "." + b64url_encode(payload)
        signature = self.private_key.sign(signing_input.encode("ascii"))
        return signing_input + "." + b64url_encode(signature)


class KeySet:
    """Verifying keys by key ID, each with the access key it came from."""

    def __init__(self, keys: Iterable[AccessKey] = ()) -> None:
        self._keys: dict[str, AccessKey] = {}
        for key in keys:
            self.add(key)

    def add(self, key: AccessKey) -> None:
        self._keys[key.key_id] = key

    def get(self, key_id: str) -> AccessKey | None:
        return self._keys.get(key_id)

    def first(self) -> AccessKey:
        return next(iter(self._keys.values()))

    def __len__(self) -> int:
        return len(self._keys)

    def __iter__(self):
        return iter(self._keys.values())


def format_duration(nanos: int) -> str:
    """ISO 8601 seconds duration: P0D, PT42S, PT1.5S, -PT3S."""
    sign = "-" if nanos < 0 else ""
    nanos = abs(nanos)
    if nanos == 0:
        return "P0D"
    secs, frac = divmod(nanos, 1_000_000_000)
    text = str(secs)
    if frac:
        text += "." + f"{frac:09d}".rstrip("0")
    return f"{sign}PT{text}S"


def _reject_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result: dict[str, Any] = {}
    for key, value in pairs:
        if key in result:
            raise TokenError(f"token contains invalid json (duplicate field `{key}`)")
        result[key] = value
    return result


def _load_json_object(raw: bytes) -> dict[str, Any]:
    try:
        value = json.loads(raw.decode("utf-8"), object_pairs_hook=_reject_duplicates)
    except TokenError:
        raise
    except (UnicodeDecodeError, ValueError) as exc:
        raise TokenError(f"token contains invalid json ({exc})") from None
    if not isinstance(value, dict):
        raise TokenError("token contains invalid json (expected an object)")
    return value


def _one_or_many(value: Any, allowed: tuple[str, ...] | None) -> str | list[str]:
    def ok(item: Any) -> bool:
        return isinstance(item, str) and (allowed is None or item in allowed)

    if ok(value):
        return value
    if isinstance(value, list) and all(ok(item) for item in value):
        return list(value)
    raise TokenError(f"token contains invalid json ({ONE_OR_MANY_ERROR})")


def _timestamp(claims: dict[str, Any], name: str) -> int | None:
    value = claims.get(name)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TokenError(f"token contains invalid json (invalid type for `{name}`)")
    return value


@dataclass
class Claims:
    uid: str
    rid: str | list[str]
    raw: dict[str, Any]
    cid: str | None = None
    adr: str | None = None
    aud: str | list[str] | None = None
    sub: str | list[str] | None = None
    exp: int | None = None
    nbf: int | None = None
    tgs: list[str] | None = None

    @classmethod
    def from_json(cls, raw: dict[str, Any]) -> "Claims":
        for name in ("uid", "rid"):
            if name not in raw:
                raise TokenError(f"token contains invalid json (missing field `{name}`)")
        for name in ("uid", "cid", "nsp", "adr", "ups"):
            if name in raw and not isinstance(raw[name], str):
                raise TokenError(f"token contains invalid json (invalid type for `{name}`)")
        tgs = raw.get("tgs")
        if tgs is not None and not (
            isinstance(tgs, list) and all(isinstance(t, str) for t in tgs)
        ):
            raise TokenError("token contains invalid json (invalid type for `tgs`)")
        pid = raw.get("pid")
        if pid is not None and (
            isinstance(pid, bool) or not isinstance(pid, int) or not 0 <= pid < 2**64
        ):
            raise TokenError("token contains invalid json (invalid type for `pid`)")
        _timestamp(raw, "tsp")
        return cls(
            uid=raw["uid"],
            rid=_one_or_many(raw["rid"], None),
            raw=raw,
            cid=raw.get("cid"),
            adr=raw.get("adr"),
            aud=_one_or_many(raw["aud"], AUDIENCES) if "aud" in raw else None,
            sub=_one_or_many(raw["sub"], SUBJECTS) if "sub" in raw else None,
            exp=_timestamp(raw, "exp"),
            nbf=_timestamp(raw, "nbf"),
            tgs=tgs,
        )

    def in_audience(self, audience: str, if_absent: bool) -> bool:
        if self.aud is None:
            return if_absent
        if isinstance(self.aud, str):
            return self.aud == audience
        return audience in self.aud

    def rooms(self) -> list[str]:
        return [self.rid] if isinstance(self.rid, str) else list(self.rid)

    def verify(self, audience: str, leeway: float, now_ns: int | None = None) -> None:
        if isinstance(self.sub, list) and not self.sub:
            raise TokenError("token has invalid subject")
        if self.aud is not None and not self.in_audience(audience, False):
            raise TokenError("token has invalid audience")
        now_ns = time.time_ns() if now_ns is None else now_ns
        leeway_ns = int(leeway * 1_000_000_000)
        if self.nbf is not None:
            early = self.nbf * 1_000_000_000 - now_ns
            if early > leeway_ns:
                raise TokenError(f"token is not yet valid; {format_duration(early)} too early")
        if self.exp is not None:
            late = now_ns - self.exp * 1_000_000_000
            if late >= leeway_ns:
                raise TokenError(f"token has expired; {format_duration(late)} too late")


@dataclass
class VerifiedToken:
    claims: Claims
    key: AccessKey


def verify_token(
    text: str,
    keys: KeySet,
    audience: str,
    leeway: float,
    now_ns: int | None = None,
) -> VerifiedToken:
    """Check signature and claims of a token; raise TokenError with a display text."""
    if not isinstance(text, str) or len(text) > 16384:
        raise TokenError("token is not formatted correctly")
    last = text.rfind(".")
    first = text.rfind(".", 0, last) if last > 0 else -1
    if last < 0 or first < 0:
        raise TokenError("token is not formatted correctly")
    header = _load_json_object(b64url_decode(text[:first]))
    if "alg" not in header:
        raise TokenError("token contains invalid json (missing field `alg`)")
    signature = b64url_decode(text[last + 1 :])
    if header["alg"] != "EdDSA":
        raise TokenError("algorithm used for signing the token is not supported")
    kid = header.get("kid")
    key = keys.get(kid) if isinstance(kid, str) else None
    if key is None:
        raise TokenError("token with unknown key id")
    try:
        Ed25519PublicKey.from_public_bytes(key.public_key).verify(
            signature, text[:last].encode("ascii", "replace")
        )
    except InvalidSignature:
        raise TokenError("token has invalid signature") from None
    claims = Claims.from_json(_load_json_object(b64url_decode(text[first + 1 : last])))
    claims.verify(audience, leeway, now_ns)
    return VerifiedToken(claims, key)


def make_claims(
    uid: str,
    room: str | list[str],
    *,
    audience: str | list[str] | None = "sfu",
    customer: str | None = None,
    address: str | None = None,
    ttl: float | None = 3600.0,
    not_before: int | None = None,
    tags: list[str] | None = None,
    now: float | None = None,
    **extra: Any,
) -> dict[str, Any]:
    """Build a claims object for `AccessKey.sign`."""
    now = time.time() if now is None else now
    claims: dict[str, Any] = {"uid": uid}
    if customer is not None:
        claims["cid"] = customer
    claims["rid"] = room
    if address is not None:
        claims["adr"] = address
    if audience is not None:
        claims["aud"] = audience
    if ttl is not None:
        claims["exp"] = int(now + ttl)
    if not_before is not None:
        claims["nbf"] = not_before
    if tags is not None:
        claims["tgs"] = tags
    claims.update(extra)
    return claims

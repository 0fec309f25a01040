"""Independent reference for the sealed payload formats, used by the C++ interop test.

Reads one JSON request per line on stdin and answers each with one JSON line on
stdout, after a first line {"ready": true} (or {"unavailable": reason} when the
cryptography package is missing). Byte strings travel as hex.

  {"op": "seal", "password", "salt", "kind", "counter", "payload", "header"?}
      -> {"data"}: the payload sealed with counter `counter`; for datagrams
         `header` is the kind byte and media header written in the clear.
  {"op": "open", "password", "kind", "data", "salt"?}
      -> {"header"?, "payload", "counter", "salt", "resealed"} or {"error"}: for
         user data the salt is read from the data, the others take it from the
         request; "resealed" is the payload sealed again here with that salt and counter.
"""

import hashlib
import json
import struct
import sys

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError as e:  # pragma: no cover - reported to the test
    print(json.dumps({"unavailable": f"cryptography missing: {e}"}), flush=True)
    sys.exit(0)

MASTER_SALT = b"qwex_plumb_tarn_visage"
PAYLOAD_MARKER = b"VORN\x01Qel"
DATAGRAM_MARKER = b"\xce" + b"VORN"
KIND_INDEX = {"datagram": 0, "user_data": 1, "message": 2}
TAG = 16

_master_keys: dict[bytes, bytes] = {}


def master_key(password: bytes) -> bytes:
    if password not in _master_keys:
        _master_keys[password] = hashlib.pbkdf2_hmac("sha256", password, MASTER_SALT, 600000, 32)
    return _master_keys[password]


def peer_key(password: bytes, salt: bytes) -> AESGCM:
    return AESGCM(hashlib.pbkdf2_hmac("sha256", master_key(password), salt, 600, 32))


def nonce(counter: int, kind: str) -> bytes:
    return struct.pack("<I", counter) + bytes([0, KIND_INDEX[kind] + 1]) + bytes(6)


def uint(v: int) -> bytes:
    if v <= 0x7F:
        return bytes([v])
    if v <= 0xFF:
        return b"\xcc" + struct.pack(">B", v)
    if v <= 0xFFFF:
        return b"\xcd" + struct.pack(">H", v)
    return b"\xce" + struct.pack(">I", v)


def bin_header(n: int) -> bytes:
    if n <= 0xFF:
        return b"\xc4" + struct.pack(">B", n)
    if n <= 0xFFFF:
        return b"\xc5" + struct.pack(">H", n)
    return b"\xc6" + struct.pack(">I", n)


def seal_record(prefix: bytes, aead: AESGCM, kind: str, counter: int, payload: bytes) -> bytes:
    """`prefix` is everything before the record that the associated data covers."""
    head = prefix + uint(counter) + bin_header(len(payload) + TAG)
    return head + aead.encrypt(nonce(counter, kind), payload, head)


class Cursor:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise ValueError("unexpected end")
        out = self.data[self.pos : self.pos + n]
        self.pos += n
        return out

    def byte(self) -> int:
        return self.take(1)[0]

    def uint(self) -> int:
        m = self.byte()
        if m <= 0x7F:
            return m
        widths = {0xCC: ">B", 0xCD: ">H", 0xCE: ">I", 0xCF: ">Q"}
        if m not in widths:
            raise ValueError("not an unsigned integer")
        fmt = widths[m]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def bin_len(self) -> int:
        m = self.byte()
        widths = {0xC4: ">B", 0xC5: ">H", 0xC6: ">I"}
        if m not in widths:
            raise ValueError("not a binary")
        fmt = widths[m]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def skip(self) -> None:
        """Skips one value of the kinds a media header holds: integers, nil, booleans and arrays."""
        m = self.byte()
        if m <= 0x7F or m >= 0xE0 or m in (0xC0, 0xC2, 0xC3):
            return
        sizes = {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8, 0xD0: 1, 0xD1: 2, 0xD2: 4, 0xD3: 8, 0xCA: 4, 0xCB: 8}
        if m in sizes:
            self.take(sizes[m])
            return
        if 0x90 <= m <= 0x9F:
            n = m & 0x0F
        elif m == 0xDC:
            n = struct.unpack(">H", self.take(2))[0]
        else:
            raise ValueError(f"unexpected marker {m:#x} in a media header")
        for _ in range(n):
            self.skip()


def open_record(cur: Cursor, aead: AESGCM, kind: str) -> tuple[int, bytes]:
    counter = cur.uint()
    n = cur.bin_len()
    if n < TAG or len(cur.data) - cur.pos != n:
        raise ValueError("invalid format")
    ad = cur.data[: cur.pos]
    return counter, aead.decrypt(nonce(counter, kind), cur.take(n), ad)


def seal(req: dict) -> dict:
    password, salt = bytes.fromhex(req["password"]), bytes.fromhex(req["salt"])
    kind, counter, payload = req["kind"], req["counter"], bytes.fromhex(req["payload"])
    aead = peer_key(password, salt)
    if kind == "message":
        prefix = PAYLOAD_MARKER + b"\x92"
    elif kind == "user_data":
        prefix = PAYLOAD_MARKER + b"\x93" + bin_header(len(salt)) + salt
    else:
        prefix = bytes.fromhex(req["header"]) + b"\x81\x06\x93" + DATAGRAM_MARKER
    return {"data": seal_record(prefix, aead, kind, counter, payload).hex()}


def open_(req: dict) -> dict:
    password, kind = bytes.fromhex(req["password"]), req["kind"]
    cur = Cursor(bytes.fromhex(req["data"]))
    out: dict = {}
    if kind == "datagram":
        cur.take(1)
        cur.skip()
        cur.skip()
        out["header"] = cur.data[: cur.pos].hex()
        if cur.take(8) != b"\x81\x06\x93" + DATAGRAM_MARKER:
            raise ValueError("not a sealed datagram")
        salt = bytes.fromhex(req["salt"])
    else:
        if cur.take(8) != PAYLOAD_MARKER:
            raise ValueError("no payload marker")
        if kind == "message":
            if cur.byte() != 0x92:
                raise ValueError("invalid format")
            salt = bytes.fromhex(req["salt"])
        else:
            if cur.byte() != 0x93:
                raise ValueError("invalid format")
            salt = cur.take(cur.bin_len())
    counter, payload = open_record(cur, peer_key(password, salt), kind)
    out.update({"payload": payload.hex(), "counter": counter, "salt": salt.hex()})
    # The same payload sealed here, for a byte-for-byte comparison.
    again = {"password": req["password"], "salt": salt.hex(), "kind": kind, "counter": counter}
    again.update({"payload": payload.hex(), "header": out.get("header", "")})
    out["resealed"] = seal(again)["data"]
    return out


def main() -> None:
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        try:
            resp = seal(req) if req["op"] == "seal" else open_(req)
        except (ValueError, InvalidTag) as e:
            resp = {"error": f"{type(e).__name__}: {e}"}
        print(json.dumps(resp), flush=True)


if __name__ == "__main__":
    main()

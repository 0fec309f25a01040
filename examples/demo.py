"""A short tour of what vorn_voice does today.

Creates an access key, signs a room token with it and shows the token's
parts, writes and reads a voice datagram with the native example program
built beside the module, then lets two bots talk through the local reference
server (examples/voice_demo.py).

Usage: python examples/demo.py [--out DIR] [--short]   (both passed on to the voice demo)
"""

import argparse
import base64
import json
import pathlib
import subprocess
import sys

import vorn_voice
from vorn_voice import VornTokenGenerator

ROOT = pathlib.Path(__file__).resolve().parents[1]


def b64url_decode(part: str) -> bytes:
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def tokens() -> None:
    print("== Access key and token")
    generator = VornTokenGenerator.generate()
    print(f"key id      {generator.key_id}")
    print(f"public key  {generator.public_key}  (share this with the server operator)")
    print("access key  (kept secret, not shown)")
    payload = json.dumps({"uid": "demo-user", "rid": "demo-room", "aud": "gateway"})
    token = generator.sign(payload)
    header, claims, signature = token.split(".")
    print(f"header      {b64url_decode(header).decode()}")
    print(f"claims      {b64url_decode(claims).decode()}")
    print(f"signature   {len(b64url_decode(signature))} bytes of Ed25519")
    again = VornTokenGenerator.from_access_key(generator.access_key)
    assert again.key_id == generator.key_id
    try:
        VornTokenGenerator.from_access_key("not a key")
    except vorn_voice.VornError as e:
        print(f"bad key     VornError: {e}")


def datagrams() -> None:
    print("\n== Voice datagram")
    program = ROOT / "build" / "py" / "examples" / "datagram_demo"
    if not program.exists():
        print("(datagram example not built)")
        return
    subprocess.run([str(program)], check=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", help="where the voice demo writes its WAV files")
    parser.add_argument("--short", action="store_true", help="a greeting from each bot instead of a sentence")
    args = parser.parse_args()
    voice_args = (["--out", args.out] if args.out else []) + (["--short"] if args.short else [])
    print(f"vorn_voice {vorn_voice.__version__}\n")
    tokens()
    datagrams()
    print("\n== Two bots talk through the local server")
    subprocess.run([sys.executable, str(ROOT / "examples" / "voice_demo.py"), *voice_args], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

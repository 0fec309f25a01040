"""Checks an installed vorn_voice wheel from inside the virtual environment it went into.

Run with that environment's Python, outside the source tree: the module must come from the
environment, carry its stubs, and sign a token and carry voice through an encoder and decoder.
"""

import sys
from pathlib import Path

import vorn_voice
from vorn_voice import (VornAudioDecoderConfig, VornAudioEncoderConfig, VornDecoder, VornEncoder,
                        VornTokenGenerator)


def main() -> int:
    module = Path(vorn_voice.__file__).resolve()
    if not module.is_relative_to(Path(sys.prefix).resolve()):
        sys.exit(f"vorn_voice was imported from {module}, not from the environment at {sys.prefix}")
    site = module.parent
    for stub in ("vorn_voice.pyi", "vorn_voice-stubs/__init__.pyi", "vorn_voice-stubs/py.typed"):
        if not (site / stub).is_file():
            sys.exit(f"the wheel did not install {stub}")

    token = VornTokenGenerator.generate().sign('{"uid": "u", "rid": "r", "aud": "gateway"}')
    if token.count(".") != 2:
        sys.exit(f"unexpected token {token!r}")

    encoder = VornEncoder(VornAudioEncoderConfig(sample_rate=48000, stereo=False))
    decoder = VornDecoder(VornAudioDecoderConfig(sample_rate=48000, stereo=False))
    datagrams = 0
    for _ in range(10):
        encoder.push([0.1] * 960)
        while (packet := encoder.pop()) is not None:
            decoder.push(packet[0])
            datagrams += 1
    samples, _ = decoder.pop(960)
    if datagrams == 0 or len(samples) != 960:
        sys.exit(f"voice round trip failed: {datagrams} datagrams, {len(samples)} samples")
    print(f"vorn_voice {vorn_voice.__version__} from {module.name}: imports, signs, encodes and decodes")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Master-key derivation of vorn_voice beside Python's hashlib (OpenSSL).

A password becomes the room's master key with PBKDF2-HMAC-SHA-256 and 600000
iterations when a `VornCipher` is created or its password changes; the same
derivation with `hashlib.pbkdf2_hmac` is the baseline. Both run on this thread
(ours releases the GIL while it derives). Median of a few runs each.

Usage: python bench/crypto_bench.py [--runs 5]
"""

from __future__ import annotations

import argparse
import hashlib
import statistics
import time


def median_seconds(fn, runs: int) -> float:
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    from vorn_voice import VornCipher

    password = "correct horse battery staple"
    salt = b"qwex_plumb_tarn_visage"
    ours = median_seconds(lambda: VornCipher(password), args.runs)
    theirs = median_seconds(lambda: hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 600000, 32), args.runs)
    print(f"master key (PBKDF2-HMAC-SHA-256, 600000 iterations): ours {ours * 1e3:.0f} ms, "
          f"hashlib {theirs * 1e3:.0f} ms, ours/hashlib {ours / theirs:.2f}x")


if __name__ == "__main__":
    main()

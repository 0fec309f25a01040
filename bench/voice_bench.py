"""Voice figures of vorn_voice rooms against the reference server.

Measured on 127.0.0.1 in one run, the server in its own process:
  - mouth-to-ear latency without effects: from a sample entering
    `encoder.push` to the same sample leaving `decoder.pop`, two rooms paced on
    the real 20 ms clock (median and 95th percentile);
  - Python-side cost per call of `room.send_datagram`, and of the receive path
    up to the Python iterator (`async for datagram in room.datagrams()` over
    datagrams already queued).

Usage: python bench/voice_bench.py [--seconds 6] [--calls 20000]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "server"))

from vorn_server import ServerConfig, ServerProcess  # noqa: E402

RATE = 48000
FRAME = RATE // 50


def chirps(seconds: float) -> np.ndarray:
    """Distinct tone bursts, so that the delay has one clear correlation peak."""
    rng = np.random.default_rng(3)
    t = np.arange(int(RATE * seconds)) / RATE
    out = np.zeros_like(t, dtype=np.float32)
    for start in np.arange(0.2, seconds - 0.4, 0.5):
        f = rng.uniform(300, 1500)
        seg = (t >= start) & (t < start + 0.25)
        out[seg] = 0.4 * np.sin(2 * np.pi * f * (t[seg] - start))
    return out


def best_lag(reference: np.ndarray, output: np.ndarray, max_lag: int) -> int:
    n = len(reference) + len(output)
    size = 1 << (n - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(output, size) * np.conj(np.fft.rfft(reference, size)), size)
    return int(np.argmax(xc[:max_lag + 1]))


async def join_two(pool, server, room: str):
    """Two joined rooms of one pool, both in `room` on the server."""
    gateway = server.gateway_url or "https://127.0.0.1:1"
    rooms = [pool.join_room(gateway, token=server.make_token(uid, room)) for uid in ("first", "second")]
    for r in rooms:
        await r.joined()
    return rooms


async def latency(vorn, pool, server, seconds: float) -> tuple[float, float]:
    talker, listener = await join_two(pool, server, "lat")
    encoder = vorn.VornEncoder(vorn.VornAudioEncoderConfig(sample_rate=RATE, stereo=False))
    decoder = vorn.VornDecoder(vorn.VornAudioDecoderConfig(sample_rate=RATE, stereo=False))

    async def listen() -> None:
        async for datagram in listener.datagrams():
            if datagram is None:
                return
            decoder.push(datagram.data)

    task = asyncio.create_task(listen())
    mouth = chirps(seconds)
    steps = len(mouth) // FRAME + 25
    push_times, pop_times, heard = [], [], []
    started = time.perf_counter()
    for step in range(steps):
        due = started + step * 0.020
        delay = due - time.perf_counter()
        await asyncio.sleep(max(0.0, delay))
        push_times.append(time.perf_counter())
        block = mouth[step * FRAME:(step + 1) * FRAME]
        if len(block) < FRAME:
            block = np.zeros(FRAME, dtype=np.float32)
        encoder.push(block)
        while (packet := encoder.pop()) is not None:
            talker.send_datagram(packet[0])
        out = np.zeros(FRAME, dtype=np.float32)
        decoder.pop_into(out)
        heard.append(out)
        pop_times.append(time.perf_counter())
    task.cancel()
    talker.close()
    listener.close()
    lag = best_lag(mouth, np.concatenate(heard), RATE)
    lat = [(pop_times[(k + lag) // FRAME] - push_times[k // FRAME]) * 1e3
           for k in range(0, len(mouth), FRAME) if (k + lag) // FRAME < len(pop_times)]
    return statistics.median(lat), float(np.percentile(lat, 95))


async def per_call(vorn, pool, server, calls: int) -> tuple[float, float]:
    a, b = await join_two(pool, server, "calls")
    encoder = vorn.VornEncoder(vorn.VornAudioEncoderConfig(sample_rate=RATE, stereo=False))
    encoder.push(chirps(0.5)[:FRAME])
    packet = encoder.pop()[0]
    started = time.perf_counter()
    for _ in range(calls):
        a.send_datagram(packet)
    send_us = (time.perf_counter() - started) / calls * 1e6

    # Receive: let datagrams queue up, then time the iterator over what is queued.
    batch = 2000
    for i in range(batch):
        a.send_datagram(packet)
        if i % 100 == 0:
            await asyncio.sleep(0.001)
    await asyncio.sleep(1.0)
    stream = b.datagrams()
    stamps: list[float] = []

    async def drain() -> None:
        async for _item in stream:
            stamps.append(time.perf_counter())
            if len(stamps) == batch:
                return

    try:
        await asyncio.wait_for(drain(), 5.0)
    except asyncio.TimeoutError:
        pass
    # Items were queued before the loop started: the gap between two is the cost of one.
    gaps = np.diff(stamps)
    recv_us = float(np.median(gaps)) * 1e6 if len(gaps) else float("nan")
    a.close()
    b.close()
    return send_us, recv_us


async def figures(args) -> dict:
    import vorn_voice as vorn

    with ServerProcess(ServerConfig(), extra_args=["--log-level", "warning"]).start() as server:
        os.environ["SSL_CERT_FILE"] = str(server.ca_file)
        async with vorn.VornConnectionPool() as pool:
            median, p95 = await latency(vorn, pool, server, args.seconds)
            send_us, recv_us = await per_call(vorn, pool, server, args.calls)
    return {"latency_ms": {"median": median, "p95": p95}, "send_us": send_us, "recv_us": recv_us}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()
    r = asyncio.run(figures(args))
    print(f"mouth-to-ear latency, no effects: median {r['latency_ms']['median']:.0f} ms, "
          f"p95 {r['latency_ms']['p95']:.0f} ms")
    print(f"send_datagram: {r['send_us']:.2f} us per call; receive up to the iterator: {r['recv_us']:.2f} us per item")


if __name__ == "__main__":
    main()

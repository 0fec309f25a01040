"""Voice figures of vorn_voice rooms against the reference server.

Measured on 127.0.0.1 in one run, the server in its own process:
  - mouth-to-ear latency without effects: from a sample entering
    `encoder.push` to the same sample leaving `decoder.pop`, two rooms paced on
    the real 20 ms clock. A short tone starts every 200 ms, neighbours at
    different pitches; each marker's arrival is found on its own, so the
    figures (min, median, 95th percentile, max over the markers heard) are a
    distribution of real delays, jitter-buffer changes included;
  - Python-side cost per call of `room.send_datagram`, and of the receive path
    up to the Python iterator (`async for datagram in room.datagrams()` over
    datagrams already queued).

Usage: python bench/voice_bench.py [--seconds 10] [--calls 20000]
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

MARKER_EVERY = 10  # blocks between marker onsets (200 ms)
MARKER_BLOCKS = 3  # marker length (60 ms)
MARKER_LEVEL = 0.4
MARKER_TONES = (500, 700, 900, 1100, 1300, 1500)  # Hz, cycled: neighbours differ
MAX_LAG = RATE // 2  # latest arrival searched for, in samples
SMOOTH = RATE // 200  # 5 ms: its moving average has nulls at the other tones
MIN_LEVEL = 0.25  # share of the sent tone level a marker needs to count as heard


def markers(seconds: float) -> tuple[np.ndarray, list[tuple[int, float]]]:
    """Audio with a short tone starting on every tenth block boundary, and the
    (onset sample, frequency) of each. Neighbouring markers have different tones,
    so each is found on its own even when the delay exceeds their spacing; a
    speech codec keeps a tone's frequency and onset where it does not keep a
    waveform's phase."""
    out = np.zeros(int(RATE * seconds), dtype=np.float32)
    length = MARKER_BLOCKS * FRAME
    t = np.arange(length) / RATE
    ramp = np.minimum(1.0, np.minimum(t, t[::-1]) / 0.002)  # 2 ms edges
    placed = []
    for k, onset in enumerate(range(10 * FRAME, len(out) - length - MAX_LAG, MARKER_EVERY * FRAME)):
        f = MARKER_TONES[k % len(MARKER_TONES)]
        out[onset:onset + length] = MARKER_LEVEL * ramp * np.sin(2 * np.pi * f * t)
        placed.append((onset, f))
    return out, placed


def arrival(output: np.ndarray, onset: int, freq: float) -> int | None:
    """Samples from the marker's onset to where its tone is first at half its
    peak level, or None when the tone never comes up in the window."""
    window = output[onset:onset + MAX_LAG + MARKER_BLOCKS * FRAME].astype(np.float64)
    t = np.arange(len(window)) / RATE
    mixed = window * np.exp(-2j * np.pi * freq * t)
    level = np.abs(np.convolve(mixed, np.ones(SMOOTH) / SMOOTH, mode="same"))
    peak = float(level.max()) if len(level) else 0.0
    if peak < MIN_LEVEL * MARKER_LEVEL / 2:
        return None
    return int(np.argmax(level >= peak / 2))


async def join_two(pool, server, room: str):
    """Two joined rooms of one pool, both in `room` on the server."""
    gateway = server.gateway_url or "https://127.0.0.1:1"
    rooms = [pool.join_room(gateway, token=server.make_token(uid, room)) for uid in ("first", "second")]
    for r in rooms:
        await r.joined()
    return rooms


async def latency(vorn, pool, server, seconds: float) -> dict:
    """Mouth-to-ear time of every marker: from the push of the block holding its
    onset to the pop of the block in which that onset is heard."""
    talker, listener = await join_two(pool, server, "lat")
    encoder = vorn.VornEncoder(vorn.VornAudioEncoderConfig(sample_rate=RATE, stereo=False))
    decoder = vorn.VornDecoder(vorn.VornAudioDecoderConfig(sample_rate=RATE, stereo=False))

    async def listen() -> None:
        async for datagram in listener.datagrams():
            if datagram is None:
                return
            decoder.push(datagram.data)

    task = asyncio.create_task(listen())
    mouth, placed = markers(seconds)
    steps = len(mouth) // FRAME
    push_times, pop_times, heard = [], [], []
    started = time.perf_counter()
    for step in range(steps):
        due = started + step * 0.020
        delay = due - time.perf_counter()
        await asyncio.sleep(max(0.0, delay))
        push_times.append(time.perf_counter())
        encoder.push(mouth[step * FRAME:(step + 1) * FRAME])
        while (packet := encoder.pop()) is not None:
            talker.send_datagram(packet[0])
        out = np.zeros(FRAME, dtype=np.float32)
        decoder.pop_into(out)
        heard.append(out)
        pop_times.append(time.perf_counter())
    task.cancel()
    talker.close()
    listener.close()
    output = np.concatenate(heard)
    lat = []
    for onset, freq in placed:
        lag = arrival(output, onset, freq)
        if lag is not None:
            lat.append((pop_times[(onset + lag) // FRAME] - push_times[onset // FRAME]) * 1e3)
    return {"markers": len(placed), "heard": len(lat), "ms": sorted(lat)}


async def per_call(vorn, pool, server, calls: int) -> tuple[float, float]:
    a, b = await join_two(pool, server, "calls")
    encoder = vorn.VornEncoder(vorn.VornAudioEncoderConfig(sample_rate=RATE, stereo=False))
    encoder.push((0.3 * np.sin(2 * np.pi * 440 * np.arange(FRAME) / RATE)).astype(np.float32))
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
            lat = await latency(vorn, pool, server, args.seconds)
            send_us, recv_us = await per_call(vorn, pool, server, args.calls)
    return {"latency": lat, "send_us": send_us, "recv_us": recv_us}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()
    r = asyncio.run(figures(args))
    lat = r["latency"]
    ms = lat["ms"]
    if ms:
        print(f"mouth-to-ear latency, no effects, over {lat['heard']} of {lat['markers']} markers: "
              f"min {ms[0]:.0f} ms, median {statistics.median(ms):.0f} ms, "
              f"p95 {float(np.percentile(ms, 95)):.0f} ms, max {ms[-1]:.0f} ms")
    else:
        print(f"mouth-to-ear latency: none of {lat['markers']} markers heard")
    print(f"send_datagram: {r['send_us']:.2f} us per call; receive up to the iterator: {r['recv_us']:.2f} us per item")


if __name__ == "__main__":
    main()

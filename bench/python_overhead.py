"""Per-call cost of the Python encoder and decoder calls.

Part 1 times calls whose native work is next to nothing (a few copies, no codec), so
the figure is the binding's own per-call overhead: argument conversion, buffer access,
thread check, GIL hand-over and result objects. Goal: at most 5 us per call.

Part 2 times one 20 ms block through Python (encoder push + pop, decoder push + pop_into
at 48 kHz stereo) beside raw libopus encode + decode of the same blocks called through
ctypes, and prints ours / raw / ratio. The difference divided by the four calls is the
Python overhead per call on the real path (ctypes adds its own call cost to the raw side).

Each figure is the best of several repeats, in microseconds per call.

    PYTHONPATH=build/codec/src/python python3 bench/python_overhead.py
"""

import ctypes
import ctypes.util
import os
import sys
import time

import numpy as np

from vorn_voice import VornAudioDecoderConfig, VornAudioEncoderConfig, VornDecoder, VornEncoder

REPEATS = 7
GOAL_US = 5.0


def best_us(make_call, number):
    """Best time per call over REPEATS runs; make_call() gives a fresh callable per run."""
    best = float("inf")
    for _ in range(REPEATS):
        call = make_call()
        start = time.perf_counter()
        for _ in range(number):
            call()
        best = min(best, time.perf_counter() - start)
    return best / number * 1e6


def voice(frames, channels, rate=48000):
    t = np.arange(frames) / rate
    v = sum(np.sin(2 * np.pi * 170 * h * t) / h for h in range(1, 7))
    v *= 0.15 * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * t))
    return np.repeat(v, channels).astype(np.float32)


def part1():
    print("Part 1: per-call overhead (native work next to nothing)")
    ten_ms = voice(480, 1)
    as_f64 = ten_ms.astype(np.float64)
    as_list = ten_ms.tolist()
    empty = np.empty(0, np.float32)
    out = np.empty(480, np.float32)
    positions_only = b"\x00\x00\x00\x91\x90"  # kind 0: positions, no audio

    def encoder_call(method, *args):
        def make():
            fn = getattr(VornEncoder(VornAudioEncoderConfig()), method)
            return lambda: fn(*args)
        return make

    def decoder_call(method, *args):
        def make():
            fn = getattr(VornDecoder(VornAudioDecoderConfig()), method)
            return lambda: fn(*args)
        return make

    # 10 ms pushes at 48 kHz mono copy into the block and complete one every second
    # call; 400 calls per run stay below the queue bound.
    rows = [
        ("reference: [].__len__()", lambda: [].__len__, 20000),
        ("encoder.push(float32[0])", encoder_call("push", empty), 20000),
        ("encoder.push(float32[480])", encoder_call("push", ten_ms), 400),
        ("encoder.push(float64[480])", encoder_call("push", as_f64), 400),
        ("encoder.push(list[480])", encoder_call("push", as_list), 400),
        ("encoder.pop() -> None", encoder_call("pop"), 20000),
        ("decoder.push(positions only)", decoder_call("push", positions_only), 20000),
        ("decoder.pop_into(float32[480]) silence", decoder_call("pop_into", out), 5000),
        ("decoder.pop(0)", decoder_call("pop", 0), 20000),
        ("decoder.pop(480) -> list, silence", decoder_call("pop", 480), 5000),
    ]
    worst = 0.0
    for name, make, number in rows:
        us = best_us(make, number)
        if not name.startswith("reference") and "pop(480)" not in name and "list" not in name:
            worst = max(worst, us)
        print(f"  {name:42s} {us:8.3f} us")
    print(f"  worst buffer call: {worst:.3f} us ({'within' if worst <= GOAL_US else 'ABOVE'} the "
          f"{GOAL_US:g} us goal; list arguments and results cost per item)")
    return worst


def raw_opus():
    name = ctypes.util.find_library("opus") or "libopus.so.0"
    lib = ctypes.CDLL(name)
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int32]
    lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                                      ctypes.c_int, ctypes.c_int]
    err = ctypes.c_int()
    enc = lib.opus_encoder_create(48000, 2, 2048, ctypes.byref(err))  # OPUS_APPLICATION_VOIP
    dec = lib.opus_decoder_create(48000, 2, ctypes.byref(err))
    # The encoder's controls: in-band FEC, CBR, 15 % loss, 128 kbit/s, voice.
    for request, value in ((4012, 1), (4006, 0), (4020, 0), (4014, 15), (4002, 128000), (4024, 3001)):
        lib.opus_encoder_ctl(ctypes.c_void_p(enc), request, ctypes.c_int(value))
    return lib, enc, dec


def part2():
    print("Part 2: one 20 ms block, 48 kHz stereo, encoder push + pop and decoder push + pop_into")
    blocks = [voice(960 * 50, 2)[i * 1920:(i + 1) * 1920].copy() for i in range(50)]
    config = VornAudioEncoderConfig(sample_rate=48000, stereo=True, bitrate_bps=128000)
    encoder = VornEncoder(config)
    decoder = VornDecoder(VornAudioDecoderConfig(48000, True))
    out = np.empty(1920, np.float32)
    state = {"i": 0}

    def ours():
        i = state["i"]
        state["i"] = i + 1
        encoder.push(blocks[i % 50])
        data, _, _ = encoder.pop()
        decoder.push(data)
        decoder.pop_into(out)

    lib, enc, dec = raw_opus()
    packet = (ctypes.c_ubyte * 1275)()
    pcm = np.empty(1920, np.float32)
    pointers = [b.ctypes.data for b in blocks]
    raw_state = {"i": 0}

    def raw():
        i = raw_state["i"]
        raw_state["i"] = i + 1
        n = lib.opus_encode_float(enc, pointers[i % 50], 960, packet, 1275)
        lib.opus_decode_float(dec, packet, n, pcm.ctypes.data, 960, 0)

    number = 200
    ours_us = best_us(lambda: ours, number)
    raw_us = best_us(lambda: raw, number)
    per_call = (ours_us - raw_us) / 4
    print(f"  ours {ours_us:9.2f} us   raw libopus {raw_us:9.2f} us   ratio {ours_us / raw_us:.3f}")
    print(f"  overhead per Python call on this path: {per_call:.2f} us "
          f"(load average {os.getloadavg()[0]:.1f}; noise of the codec time dominates under load)")
    return per_call


def main():
    worst = part1()
    part2()
    return 0 if worst <= GOAL_US else 1


if __name__ == "__main__":
    sys.exit(main())

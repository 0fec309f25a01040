"""Per-call cost of the Python encoder and decoder calls.

Part 1 times calls whose native work is next to nothing (a few copies, no codec), so
the figure is the binding's own per-call overhead: argument conversion, buffer access,
thread check, GIL hand-over and result objects. Goal: at most 5 us per call.

Part 2 times one 20 ms block through Python (encoder push + pop, decoder push + pop_into
at 48 kHz stereo) beside raw libopus encode + decode of the same blocks called through
ctypes, and prints ours / raw / ratio. The raw encoder gets the library's controls in the
library's order (in-band FEC mode 2, else 1), and both sides are checked to produce the
same packets. The difference divided by the four calls is the Python overhead per call
on the real path (ctypes adds its own call cost to the raw side).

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


# libopus control requests (opus_defines.h).
OPUS_OK = 0
OPUS_APPLICATION_VOIP = 2048
OPUS_SIGNAL_VOICE = 3001
OPUS_SET_BITRATE = 4002
OPUS_SET_VBR = 4006
OPUS_SET_INBAND_FEC = 4012
OPUS_GET_INBAND_FEC = 4013
OPUS_SET_PACKET_LOSS_PERC = 4014
OPUS_SET_VBR_CONSTRAINT = 4020
OPUS_SET_SIGNAL = 4024


def raw_opus(bitrate, packet_loss_perc=15):
    """libopus configured as the library configures it: the same controls in the same order,
    in-band FEC mode 2 where libopus knows it, else mode 1. Returns the FEC mode in effect."""
    name = ctypes.util.find_library("opus") or "libopus.so.0"
    lib = ctypes.CDLL(name)
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int32]
    lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                                      ctypes.c_int, ctypes.c_int]
    err = ctypes.c_int()
    enc = lib.opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, ctypes.byref(err))
    dec = lib.opus_decoder_create(48000, 2, ctypes.byref(err))

    def ctl(request, value):
        return lib.opus_encoder_ctl(ctypes.c_void_p(enc), request, ctypes.c_int32(value))

    if ctl(OPUS_SET_INBAND_FEC, 2) != OPUS_OK and ctl(OPUS_SET_INBAND_FEC, 1) != OPUS_OK:
        raise RuntimeError("libopus refuses in-band FEC")
    for request, value in ((OPUS_SET_VBR, 0), (OPUS_SET_VBR_CONSTRAINT, 0),
                           (OPUS_SET_PACKET_LOSS_PERC, packet_loss_perc), (OPUS_SET_BITRATE, bitrate),
                           (OPUS_SET_SIGNAL, OPUS_SIGNAL_VOICE)):
        if ctl(request, value) != OPUS_OK:
            raise RuntimeError(f"libopus refuses control {request}")
    fec = ctypes.c_int32()
    lib.opus_encoder_ctl(ctypes.c_void_p(enc), OPUS_GET_INBAND_FEC, ctypes.byref(fec))
    return lib, enc, dec, fec.value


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

    lib, enc, dec, raw_fec = raw_opus(config.bitrate_bps, config.packet_loss_perc)
    packet = (ctypes.c_ubyte * 1275)()
    pcm = np.empty(1920, np.float32)
    pointers = [b.ctypes.data for b in blocks]
    raw_state = {"i": 0}

    def raw():
        i = raw_state["i"]
        raw_state["i"] = i + 1
        n = lib.opus_encode_float(enc, pointers[i % 50], 960, packet, 1275)
        lib.opus_decode_float(dec, packet, n, pcm.ctypes.data, 960, 0)

    # Both sides must produce the same packets from the same blocks: a fresh pair of
    # encoders, the library's packet being the tail of its datagram.
    check_encoder = VornEncoder(config)
    _, check_enc, check_dec, _ = raw_opus(config.bitrate_bps, config.packet_loss_perc)
    same = 0
    for block in blocks:
        check_encoder.push(block)
        datagram = check_encoder.pop()[0]
        n = lib.opus_encode_float(check_enc, block.ctypes.data, 960, packet, 1275)
        same += n > 0 and datagram.endswith(bytes(packet[:n]))
    lib.opus_encoder_destroy(ctypes.c_void_p(check_enc))
    lib.opus_decoder_destroy(ctypes.c_void_p(check_dec))
    ours_fec = check_encoder.dump()["encoder"]["opus"]["inband_fec"]
    print(f"  in-band FEC mode: ours {ours_fec}, raw {raw_fec}; identical packets {same} of {len(blocks)}")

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

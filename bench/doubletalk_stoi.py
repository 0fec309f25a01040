"""Near-end speech through the encoder's effects while the far end talks.

A talker (espeak-ng, 48 kHz mono, white noise added) goes through an encoder
and a decoder in 20 ms steps; before each step the far end's 20 ms are fed to
the audio processing effect as playback. The output is aligned to the clean
sentence and scored with STOI at 16 kHz. Far-end cases:
  silent  - the playback is zeros;
  talking - another sentence is played, with no path into the microphone;
  echo    - the far end also reaches the microphone: 40 ms, gain 0.3, one
            reflection at 0.1 five milliseconds later. From cold, both start
            together; "after the far end spoke", the far end first says a
            sentence alone (echo only), as in a conversation, and only the
            talker's part is scored.
ERLE is measured on the echo path alone (no talker) after the first five
seconds, as the power of the microphone over that of the decoded output.
The codec alone moves STOI by about 0.01 to 0.03 from one noise draw to the
next, so every score is the mean over several draws (--draws).

Needs espeak-ng, sox, numpy, scipy and pystoi. Run:
  python bench/doubletalk_stoi.py [--draws N] [--rows apm|all] [--json]
"""

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

try:
    from pystoi import stoi
    from scipy.signal import resample_poly
except ImportError:
    print("doubletalk_stoi: needs pystoi and scipy; skipped")
    sys.exit(0)

from vorn_voice import (VornApmConfig, VornAudioDecoderConfig, VornAudioEncoderConfig, VornDecoder, VornEncoder,
                        VornVadConfig, VornVadSensitivity, VornViConfig)

RATE = 48000
STEP = RATE // 50
NEAR_TEXT = ("The quick brown fox jumps over the lazy dog. "
             "Voice chat needs clear speech, even when some packets are lost on the way.")
FAR_INTRO = "Hello there, can you hear me well? I am calling from the other room."
FAR_TEXT = ("A journey of a thousand miles begins with a single step, "
            "and the longest road is shorter with a friend beside you.")
NOISE_SIGMA = 0.01
ECHO_DELAY_MS = 40
ECHO_GAIN = 0.3
REFLECTION_MS = 5
REFLECTION_GAIN = 0.1
PLAYBACK_DELAY_MS = 20  # what the host reports as playback-to-capture delay


def synthesize(text, voice, workdir):
    wav = Path(workdir) / f"{voice}.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-w", str(wav), text], check=True, capture_output=True)
    raw = subprocess.run(["sox", str(wav), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", str(RATE),
                          "-c", "1", "-", "vol", "0.5"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).copy()


def echo_of(far):
    out = np.zeros_like(far)
    d = ECHO_DELAY_MS * RATE // 1000
    r = d + REFLECTION_MS * RATE // 1000
    out[d:] += ECHO_GAIN * far[:len(far) - d]
    out[r:] += REFLECTION_GAIN * far[:len(far) - r]
    return out


def run_chain(mic, far, vad=False, apm=True, vi=False):
    """Decoded output of `mic` through the chosen encoder effects, `far` fed as playback."""
    encoder = VornEncoder(VornAudioEncoderConfig(sample_rate=RATE))
    decoder = VornDecoder(VornAudioDecoderConfig(sample_rate=RATE))
    pipeline = encoder.pipeline
    index = 0
    if vad:
        pipeline.insert_vad(index, VornVadConfig(voice_activity=VornVadSensitivity(0.9, 0.8)))
        index += 1
    apm_id = None
    if apm:
        apm_id = pipeline.insert_apm(index, RATE, False, VornApmConfig(echo_canceller=True, high_pass_filter=True))
        index += 1
    if vi:
        pipeline.insert_vi(index, VornViConfig())
    tail = 25 * STEP  # room to flush codec and jitter buffer
    n = (len(mic) + tail) // STEP * STEP
    mic = np.pad(mic, (0, n - len(mic)))
    far = np.pad(far, (0, n - len(far)))
    out = np.zeros(n, np.float32)
    for start in range(0, n, STEP):
        if apm_id is not None:
            pipeline.update_apm_playback(apm_id, far[start:start + STEP], PLAYBACK_DELAY_MS)
        encoder.push(mic[start:start + STEP])
        while (packet := encoder.pop()) is not None:
            decoder.push(packet[0])
        decoder.pop_into(out[start:start + STEP])
    return out


def aligned(reference, output, max_lag=RATE // 5):
    """`output` shifted by the lag (0..max_lag) that best matches `reference`, cut to its length."""
    size = 1 << (len(reference) + len(output) - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(output, size) * np.conj(np.fft.rfft(reference, size)), size)
    lag = int(np.argmax(xc[:max_lag + 1]))
    shifted = output[lag:lag + len(reference)]
    return np.pad(shifted, (0, len(reference) - len(shifted)))


def score(clean, output):
    ref = resample_poly(clean.astype(np.float64), 1, 3)
    out = resample_poly(aligned(clean, output).astype(np.float64), 1, 3)
    return float(stoi(ref, out, 16000, extended=False))


def erle_db(mic, output, skip):
    a = mic[skip:].astype(np.float64)
    b = output[skip:len(mic)].astype(np.float64)
    return float(10 * np.log10(np.sum(a * a) / max(np.sum(b * b), 1e-20)))


def backend():
    encoder = VornEncoder(VornAudioEncoderConfig(sample_rate=RATE))
    encoder.pipeline.insert_apm(0, RATE, False, VornApmConfig(echo_canceller=True))
    return json.loads(encoder.pipeline.dump())[0]["backend"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=4, help="noise draws to average over")
    parser.add_argument("--rows", choices=("apm", "all"), default="all",
                        help="apm: only the audio processing rows without an echo path")
    parser.add_argument("--json", action="store_true", help="print the results as one JSON object")
    args = parser.parse_args()
    if not (shutil.which("espeak-ng") and shutil.which("sox")):
        print("doubletalk_stoi: needs espeak-ng and sox; skipped")
        return

    with tempfile.TemporaryDirectory() as tmp:
        clean = synthesize(NEAR_TEXT, "en", tmp)
        far = synthesize(FAR_TEXT, "en+f3", tmp)
        intro = synthesize(FAR_INTRO, "en+f3", tmp)
    n = max(len(clean), len(far))
    clean = np.pad(clean, (0, n - len(clean)))
    far = np.pad(far, (0, n - len(far)))
    silent = np.zeros(n, np.float32)
    echo = echo_of(far)
    # The far end's sentence alone, then the conversation above.
    far_warm = np.concatenate([intro, far])
    echo_warm = echo_of(far_warm)
    lead = len(intro)

    def warm(mic, **effects):
        return run_chain(np.concatenate([np.zeros(lead, np.float32), mic]) + echo_warm, far_warm, **effects)[lead:]

    full = dict(vad=True, apm=True, vi=True)
    rows = [
        ("apm, far end silent", lambda mic: run_chain(mic, silent)),
        ("apm, both talking", lambda mic: run_chain(mic, far)),
        ("vad+apm+vi, far end silent", lambda mic: run_chain(mic, silent, **full)),
        ("vad+apm+vi, both talking", lambda mic: run_chain(mic, far, **full)),
    ]
    if args.rows == "all":
        rows = [
            ("noisy input", None),
            ("no effects", lambda mic: run_chain(mic, silent, apm=False)),
            ("no effects, echo path", lambda mic: run_chain(mic + echo, far, apm=False)),
            *rows,
            ("apm, echo path, from cold", lambda mic: run_chain(mic + echo, far)),
            ("apm, echo path, after the far end spoke", lambda mic: warm(mic)),
            ("vad+apm+vi, echo path, from cold", lambda mic: run_chain(mic + echo, far, **full)),
            ("vad+apm+vi, echo path, after the far end spoke", lambda mic: warm(mic, **full)),
        ]
    results = {name: 0.0 for name, _ in rows}
    for draw in range(args.draws):
        noisy = (clean + np.random.default_rng(draw).normal(0, NOISE_SIGMA, n)).astype(np.float32)
        for name, chain in rows:
            results[name] += score(clean, noisy if chain is None else chain(noisy)) / args.draws

    for chain in ("apm", "vad+apm+vi"):
        results[f"{chain}: both talking - far end silent"] = (results[f"{chain}, both talking"]
                                                             - results[f"{chain}, far end silent"])

    if args.rows == "all":
        # Echo alone: a long far end (the sentence three times) and a quiet microphone floor.
        far_long = np.tile(far, 3)
        floor = np.random.default_rng(args.draws).normal(0, 1e-4, len(far_long))
        mic_echo = (echo_of(far_long) + floor).astype(np.float32)
        results["ERLE dB, apm, after 5 s"] = erle_db(mic_echo, run_chain(mic_echo, far_long), 5 * RATE)

    if args.json:
        print(json.dumps({"backend": backend(), **{k: round(v, 4) for k, v in results.items()}}))
    else:
        print(f"STOI of the near-end talker (mean of {args.draws} noise draws); {backend()}")
        for name, value in results.items():
            print(f"{name:48s} {value:7.3f}")


if __name__ == "__main__":
    main()

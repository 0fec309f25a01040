"""Speech through encoder and decoder, compared with what went in.

The speech is synthesised with espeak-ng and converted with sox at test time.
Quality is measured (correlation after alignment), never timed.
"""

import random
import shutil
import subprocess

import numpy as np
import pytest

from vorn_voice import VornAudioDecoderConfig, VornAudioEncoderConfig, VornDecoder, VornEncoder

pytestmark = pytest.mark.skipif(
    not (shutil.which("espeak-ng") and shutil.which("sox")), reason="needs espeak-ng and sox"
)

TEXT = ("The quick brown fox jumps over the lazy dog. "
        "Voice chat needs clear speech, even when some packets are lost on the way.")


@pytest.fixture(scope="module")
def speech_wav(tmp_path_factory):
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(path), TEXT], check=True, capture_output=True)
    return path


def speech(wav, rate, stereo):
    """Interleaved float32 samples at `rate`; the right channel is the left at half level."""
    remix = ["remix", "1", "1v0.5"] if stereo else []
    out = subprocess.run(
        ["sox", str(wav), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", str(rate),
         "-c", "2" if stereo else "1", "-", "vol", "0.5", *remix],
        check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype=np.float32)


def aligned_correlation(reference, output, max_lag):
    """Pearson correlation of `output` against `reference` at the best lag in 0..max_lag."""
    n = len(reference) + len(output)
    size = 1 << (n - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(output, size) * np.conj(np.fft.rfft(reference, size)), size)
    lag = int(np.argmax(xc[:max_lag + 1]))
    a = reference[:len(output) - lag]
    b = output[lag:lag + len(a)]
    return float(np.corrcoef(a, b)[0, 1]), lag


def run(samples, rate, stereo, network=None):
    """Encoder to decoder in 20 ms steps on one clock. `network(step, datagrams)` returns what
    arrives at that step; by default everything arrives at once. Returns the output and the
    is_silent flag of every pop."""
    channels = 2 if stereo else 1
    step = rate // 50 * channels
    encoder = VornEncoder(VornAudioEncoderConfig(sample_rate=rate, stereo=stereo))
    decoder = VornDecoder(VornAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    whole = len(samples) // step * step + 25 * step  # with room to flush the delays
    padded = np.zeros(whole, np.float32)
    padded[:len(samples)] = samples
    out = np.empty(whole, np.float32)
    silent = []
    for i, start in enumerate(range(0, len(padded) - step + 1, step)):
        encoder.push(padded[start:start + step])
        sent = []
        while (packet := encoder.pop()) is not None:
            sent.append(packet[0])
        for datagram in (network(i, sent) if network else sent):
            decoder.push(datagram)
        silent.append(decoder.pop_into(out[start:start + step]))
    return out, silent, decoder


def channel(samples, stereo, c):
    return samples[c::2] if stereo else samples


# Opus is not waveform-exact: raw libopus at these settings scores about 0.87 for mono
# speech at 32 kbit/s and 0.96 for stereo at 128 kbit/s on the same input.
@pytest.mark.parametrize("rate,stereo,minimum", [
    (48000, False, 0.8),
    (44100, True, 0.9),
    (16000, False, 0.8),
])
def test_speech_round_trip_correlates(speech_wav, record_property, rate, stereo, minimum):
    samples = speech(speech_wav, rate, stereo)
    out, silent, decoder = run(samples, rate, stereo)
    assert decoder.dump()["decoder"]["jitter_buffer"]["audio_lost"] == 0
    for c in range(2 if stereo else 1):
        corr, lag = aligned_correlation(channel(samples, stereo, c), channel(out, stereo, c), rate // 5)
        record_property(f"correlation_{rate}_{'stereo' if stereo else 'mono'}_{c}", round(corr, 4))
        print(f"{rate} Hz {'stereo' if stereo else 'mono'} channel {c}: "
              f"correlation {corr:.4f} at {lag / rate * 1000:.1f} ms")
        assert corr > minimum
    # Once playing, the stream never falls silent: no silence suppression without an effect.
    first = silent.index(False)
    assert not any(silent[first:len(samples) * 50 // (rate * (2 if stereo else 1))])


def test_loss_and_reordering_are_concealed(speech_wav, record_property):
    rate = 48000
    samples = speech(speech_wav, rate, False)
    rng = random.Random(5)
    in_flight = []  # (arrival in ms, datagram)

    def network(step, sent):
        now = step * 20
        for datagram in sent:
            if rng.random() >= 0.10:  # 10 % lost
                in_flight.append((now + rng.uniform(0, 40), datagram))  # reordered within 40 ms
        in_flight.sort(key=lambda item: item[0])
        arrived = [d for t, d in in_flight if t <= now]
        del in_flight[:len(arrived)]
        return arrived

    out, silent, decoder = run(samples, rate, False, network)
    stats = decoder.dump()["decoder"]["jitter_buffer"]
    corr, _ = aligned_correlation(samples, out, rate // 5)
    record_property("correlation_lossy", round(corr, 4))
    print(f"10% loss, 40 ms reordering: correlation {corr:.4f}; {stats}")

    assert stats["audio_lost"] > 0
    assert stats["audio_lost_fec"] > 0  # the next packet's FEC data restored lost frames
    first = silent.index(False)
    speech_steps = len(samples) // (rate // 50)
    assert not any(silent[first:speech_steps])  # playback never fell silent
    assert corr > 0.75

import array
import gc
import json
import os
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import vorn_voice
from vorn_voice import (
    VornAudioDecoderConfig,
    VornAudioEncoderConfig,
    VornDecoder,
    VornEffectType,
    VornEncoder,
    VornError,
    VornPipeline,
    VornPosition,
)

BLOCK = 960  # 20 ms at 48 kHz mono


def tone(n, level=0.3, rate=48000):
    t = np.arange(n) / rate
    return (level * np.sin(2 * np.pi * 440 * t)).astype(np.float32)


def encode(samples, encoder=None):
    encoder = encoder or VornEncoder(VornAudioEncoderConfig())
    encoder.push(samples)
    out = []
    while (packet := encoder.pop()) is not None:
        out.append(packet)
    return out


def in_other_thread(fn):
    result = {}

    def run():
        try:
            result["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return result


# ---- configurations ----

@pytest.mark.parametrize("make,expected", [
    (lambda: VornAudioEncoderConfig(),
     dict(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=32000,
          packet_loss_perc=15, position_update_interval_ms=0)),
    (lambda: VornAudioEncoderConfig(stereo=True), dict(stereo=True, bitrate_bps=128000)),
    (lambda: VornAudioEncoderConfig(stereo=True, bitrate_bps=64000), dict(bitrate_bps=64000)),
    (lambda: VornAudioEncoderConfig.voice_mono(16000),
     dict(sample_rate=16000, stereo=False, application_voip=True, bitrate_bps=32000,
          packet_loss_perc=15, position_update_interval_ms=0)),
    (lambda: VornAudioEncoderConfig.music_stereo(44100),
     dict(sample_rate=44100, stereo=True, application_voip=False, bitrate_bps=128000,
          packet_loss_perc=15, position_update_interval_ms=0)),
    (lambda: VornAudioDecoderConfig(), dict(sample_rate=48000, stereo=False)),
    (lambda: VornAudioDecoderConfig(sample_rate=16000, stereo=True), dict(sample_rate=16000, stereo=True)),
])
def test_config_values(make, expected):
    config = make()
    assert {k: getattr(config, k) for k in expected} == expected


def test_config_attributes_are_writable_and_typed():
    config = VornAudioEncoderConfig()
    config.stereo = True  # a later layout change keeps the stored bitrate
    assert config.bitrate_bps == 32000
    config.position_update_interval_ms = 2**64 - 1
    with pytest.raises(TypeError):
        config.sample_rate = -1
    with pytest.raises(TypeError):
        config.bitrate_bps = None


@pytest.mark.parametrize("config,text", [
    (VornAudioEncoderConfig(bitrate_bps=0), "opus_encoder_ctl(OPUS_SET_BITRATE): "),
    (VornAudioEncoderConfig(sample_rate=0), "unsupported sample rate 0; must be in range 188..=12288000"),
])
def test_encoder_creation_errors(config, text):
    with pytest.raises(VornError) as e:
        VornEncoder(config)
    assert str(e.value).startswith(text)


def test_decoder_creation_error():
    with pytest.raises(VornError, match=r"^unsupported sample rate 13000000; "):
        VornDecoder(VornAudioDecoderConfig(sample_rate=13_000_000))


# ---- encoder ----

def test_encoder_first_datagram():
    encoder = VornEncoder(VornAudioEncoderConfig(), peer_id=0)
    assert encoder.pop() is None and encoder.is_silent
    encoder.push([0.0] * BLOCK)
    data, changed, silent = encoder.pop()
    assert isinstance(data, bytes)
    assert data[:6] == bytes([0x00, 0x01, 0x00, 0x91, 0x90, 0x83])
    assert (changed, silent) == (True, False)  # remembered state starts silent
    assert encoder.pop() is None
    encoder.push([0.0] * BLOCK)
    assert encoder.pop()[1:] == (False, False)
    assert (encoder.sample_rate, encoder.stereo, encoder.is_silent) == (48000, False, False)


def test_encoder_peer_id_is_written():
    (data, _, _), = encode(tone(BLOCK), VornEncoder(VornAudioEncoderConfig(), 70000))
    assert data[2:7] == bytes([0xCE, 0x00, 0x01, 0x11, 0x70])
    with pytest.raises(TypeError):
        VornEncoder(VornAudioEncoderConfig(), -1)


REFERENCE = tone(3 * BLOCK)


@pytest.mark.parametrize("samples", [
    REFERENCE.tolist(),
    tuple(REFERENCE.tolist()),
    array.array("f", REFERENCE.tolist()),
    array.array("d", REFERENCE.tolist()),
    REFERENCE.astype(np.float64),
    np.repeat(REFERENCE, 2)[::2],         # strided float32
    memoryview(REFERENCE),
    REFERENCE.astype(">f4"),               # non-native byte order, read item by item
], ids=["list", "tuple", "array-f", "array-d", "float64", "strided", "memoryview", "big-endian"])
def test_push_accepts_sequences_and_buffers(samples):
    # Opus is deterministic: equal input gives equal packets after the random header fields.
    expected = [p[0][18:] for p in encode(REFERENCE)]
    assert [p[0][18:] for p in encode(samples)] == expected


@pytest.mark.parametrize("samples,error", [
    ("0.1 0.2", TypeError),
    (None, TypeError),
    ([0.1, "x"], TypeError),
    (np.zeros((BLOCK, 2), np.float32), ValueError),
    (np.float32(0.5), ValueError),  # a 0-dimensional buffer
])
def test_push_rejects(samples, error):
    encoder = VornEncoder(VornAudioEncoderConfig())
    with pytest.raises(error):
        encoder.push(samples)
    assert encoder.dump()["queue"]["entries"] == 0


def test_push_in_odd_sized_pieces():
    # Samples split across pushes at odd sizes still make whole blocks.
    encoder = VornEncoder(VornAudioEncoderConfig(stereo=True))
    samples = tone(10 * 2 * BLOCK)
    for start in range(0, len(samples), 333):
        encoder.push(samples[start:start + 333])
    assert encoder.dump()["queue"] == {"entries": 10, "size": 19200, "dropped": 0}


def test_queue_is_bounded():
    encoder = VornEncoder(VornAudioEncoderConfig())
    encoder.push(np.zeros(300 * BLOCK, np.float32))  # 6 s without a pop
    assert encoder.dump()["queue"] == {"entries": 250, "size": 250 * 1920, "dropped": 50}


def test_positions_reach_the_decoder_sorted():
    encoder = VornEncoder(VornAudioEncoderConfig())
    decoder = VornDecoder(VornAudioDecoderConfig())
    encoder.set_position(1.0, -2.5, 0.03125, channel=9)  # 1/32 rounds to even: 0
    encoder.set_position(0.0625, 0.0, 3.0, channel=3)
    encoder.clear_position(0)
    (data, _, _), = encode(tone(BLOCK), encoder)
    assert decoder.push(data) is True
    assert [repr(p) for p in decoder.positions] == [
        "VornPosition(channel=3, x=0.0625, y=0, z=3)",
        "VornPosition(channel=9, x=1, y=-2.5, z=0)",
    ]
    p = decoder.position(9)
    assert isinstance(p, VornPosition) and (p.channel, p.x, p.y, p.z) == (9, 1.0, -2.5, 0.0)
    assert decoder.position(0) is None
    assert decoder.active_channels == (1 << 3) | (1 << 9)
    assert decoder.push(data) is False


def test_position_errors():
    encoder = VornEncoder(VornAudioEncoderConfig())
    with pytest.raises(VornError, match=r"^invalid channel; must be in range 0\.\.=63$"):
        encoder.set_position(1.0, 2.0, 3.0, channel=64)
    with pytest.raises(VornError, match=r"^invalid channel; must be in range 0\.\.=63$"):
        encoder.clear_position(64)
    with pytest.raises(TypeError):
        encoder.set_position(1.0, 2.0, 3.0, channel=256)
    with pytest.raises(RuntimeError):
        encoder.set_position(float("nan"), 0.0, 0.0)
    with pytest.raises(RuntimeError):
        encoder.set_position(1e39, 0.0, 0.0)  # infinite as a 32-bit float
    for c in range(1, 12):
        encoder.set_position(0.0, 0.0, 0.0, channel=c)
    with pytest.raises(VornError, match=r"^position limit reached \(12\)$"):
        encoder.set_position(0.0, 0.0, 0.0, channel=40)
    encoder.set_position(5.0, 0.0, 0.0, channel=11)  # replacing still works


def test_position_change_without_audio_is_sent():
    encoder = VornEncoder(VornAudioEncoderConfig())
    encode(tone(BLOCK), encoder)
    encoder.set_position(1.0, 0.0, 0.0, channel=2)
    assert encoder.pop() is None  # nothing queued: nothing sent
    packets = encode(tone(BLOCK), encoder)
    assert len(packets) == 1 and packets[0][0][1] == 0x01  # the change rides with the audio


# ---- decoder ----

def test_fresh_decoder():
    decoder = VornDecoder(VornAudioDecoderConfig())
    assert decoder.pop(0) == ([], True)
    samples, silent = decoder.pop(480)
    assert samples == [0.0] * 480 and silent is True
    assert (decoder.peer_id, decoder.ssrc_id, decoder.positions, decoder.active_channels) == (0, 0, [], 0)
    assert decoder.is_silent and decoder.position(5) is None
    with pytest.raises(VornError, match=r"^invalid channel; must be in range 0\.\.=63$"):
        decoder.position(64)


@pytest.mark.parametrize("datagram,error", [
    (b"", "failed to decode packet; h3 frame id must be zero"),
    (b"\x01\x01\x00\x91\x90", "failed to decode packet; h3 frame id must be zero"),
    (b"\x00\x02\x01\x00\x00payload", "failed to decode packet; not a media datagram"),
    (b"\x00\x00\x00\x91\x90\x00", "failed to decode packet; trailing bytes"),
])
def test_decoder_push_errors(datagram, error):
    decoder = VornDecoder(VornAudioDecoderConfig())
    with pytest.raises(VornError) as e:
        decoder.push(datagram)
    assert str(e.value) == error


def test_decoder_push_takes_bytes_only():
    decoder = VornDecoder(VornAudioDecoderConfig())
    with pytest.raises(TypeError):
        decoder.push(bytearray(b"\x00\x00\x00\x90"))
    assert decoder.push(b"\x00\x07\x00\x90") is False  # unknown kind: ignored


@pytest.mark.parametrize("rate,stereo", [(48000, False), (44100, True), (16000, False)])
def test_pop_and_pop_into_agree(rate, stereo):
    channels = 2 if stereo else 1
    packets = [p[0] for p in encode(tone(25 * BLOCK), VornEncoder(VornAudioEncoderConfig()))]
    listed, filled = VornDecoder(VornAudioDecoderConfig(rate, stereo)), VornDecoder(VornAudioDecoderConfig(rate, stereo))
    step = rate // 100 * channels + (1 if stereo else 0)  # odd sizes split stereo frames
    out = np.empty(step, np.float32)
    for packet in packets:
        listed.push(packet)
        filled.push(packet)
        for _ in range(2):
            samples, silent = listed.pop(step)
            assert filled.pop_into(out) == silent
            assert len(samples) == step
            np.testing.assert_array_equal(np.array(samples, np.float32), out)
    assert not listed.is_silent
    assert listed.dump()["decoder"]["jitter_buffer"]["audio_voice"] >= len(packets) - 1


def test_jitter_log_is_written_where_the_environment_says(tmp_path):
    script = (
        "from vorn_voice import *\n"
        "encoder = VornEncoder(VornAudioEncoderConfig())\n"
        f"encoder.push([0.1] * {BLOCK})\n"
        "decoder = VornDecoder(VornAudioDecoderConfig())\n"
        "decoder.push(encoder.pop()[0])\n"
        f"decoder.pop({BLOCK})\n")
    logs, not_a_dir = tmp_path / "logs", tmp_path / "file"
    logs.mkdir()
    not_a_dir.write_text("")
    for target in (logs, not_a_dir):
        env = dict(os.environ, VORN_JITTER_LOG=str(target))
        subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True)
    files = list(logs.iterdir())
    assert len(files) == 1 and files[0].name.startswith("jitter_")
    assert len(json.loads(files[0].read_text().splitlines()[0])["pushes"]) == 1
    assert not_a_dir.read_text() == ""


def test_each_decoder_logs_where_the_environment_said_when_it_was_created(tmp_path, monkeypatch):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    monkeypatch.chdir(tmp_path)
    packets = [data for data, _, _ in encode(tone(6 * BLOCK))]
    assert len(packets) == 6

    def feed(decoder, some):
        for packet in some:
            decoder.push(packet)
            decoder.pop(BLOCK)

    monkeypatch.setenv("VORN_JITTER_LOG", str(a))
    first = VornDecoder(VornAudioDecoderConfig())
    feed(first, packets[:2])
    monkeypatch.setenv("VORN_JITTER_LOG", str(b))
    second = VornDecoder(VornAudioDecoderConfig())
    feed(second, packets[4:])
    feed(first, packets[2:4])  # keeps the directory it was created with
    monkeypatch.delenv("VORN_JITTER_LOG")
    feed(VornDecoder(VornAudioDecoderConfig()), packets)

    logged = []  # per pop, the sequence numbers pushed before it
    for directory in (a, b):
        files = list(directory.iterdir())
        assert len(files) == 1 and files[0].name.startswith("jitter_")
        lines = files[0].read_text().splitlines()
        logged += [[push["sequence_number"] for push in json.loads(line)["pushes"]] for line in lines]
    assert logged == [[logged[0][0] + i] for i in range(6)]  # a: packets 0-3, b: packets 4-5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b"]


@pytest.mark.parametrize("out,error", [
    (np.empty(BLOCK, np.float64), ValueError),
    (np.empty((BLOCK, 1), np.float32), ValueError),
    (np.empty(2 * BLOCK, np.float32)[::2], ValueError),
    (b"\x00" * 16, TypeError),
    ([0.0] * BLOCK, TypeError),
])
def test_pop_into_rejects(out, error):
    decoder = VornDecoder(VornAudioDecoderConfig())
    with pytest.raises(error):
        decoder.pop_into(out)


def test_pop_into_read_only_buffer():
    out = np.zeros(BLOCK, np.float32)
    out.flags.writeable = False
    with pytest.raises(TypeError):
        VornDecoder(VornAudioDecoderConfig()).pop_into(out)


def test_dumps():
    encoder = VornEncoder(VornAudioEncoderConfig())
    decoder = VornDecoder(VornAudioDecoderConfig(16000, True))
    e, d = encoder.dump(), decoder.dump()
    assert list(e) == ["sample_rate", "stereo", "queue", "encoder", "pipeline"]
    assert list(e["encoder"]) == ["timestamp", "sequence_number", "is_silent", "opus"]
    assert e["encoder"]["opus"]["bitrate"] == "Bits(32000)" and e["pipeline"] == []
    assert list(d) == ["sample_rate", "stereo", "decoder", "pipeline"]
    assert (d["sample_rate"], d["stereo"]) == (16000, True)
    assert d["decoder"]["sequence_number"] is None
    assert list(d["decoder"]["jitter_buffer"])[:2] == ["packets_seen", "packets_invalid"]


# ---- thread binding ----

@pytest.mark.parametrize("call", [
    lambda e, d: e.push([0.0] * BLOCK),
    lambda e, d: e.pop(),
    lambda e, d: e.set_position(0.0, 0.0, 0.0),
    lambda e, d: e.is_silent,
    lambda e, d: e.pipeline,
    lambda e, d: d.push(b"\x00\x00\x00\x90"),
    lambda e, d: d.pop(960),
    lambda e, d: d.pop_into(np.empty(960, np.float32)),
    lambda e, d: d.positions,
    lambda e, d: d.dump(),
])
def test_codecs_are_bound_to_their_thread(call):
    encoder = VornEncoder(VornAudioEncoderConfig())
    decoder = VornDecoder(VornAudioDecoderConfig())
    result = in_other_thread(lambda: call(encoder, decoder))
    error = result.get("error")
    assert isinstance(error, RuntimeError) and not isinstance(error, VornError)
    assert str(error).endswith("is unsendable, but sent to another thread")
    call(encoder, decoder)  # still fine on the creating thread


def test_release_on_another_thread_warns():
    holder = [VornDecoder(VornAudioDecoderConfig())]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        in_other_thread(lambda: (holder.clear(), gc.collect()))
    assert any("VornDecoder is unsendable, but is being dropped on another thread" in str(w.message)
               for w in caught)


def test_pipeline_handles_work_from_any_thread():
    encoder = VornEncoder(VornAudioEncoderConfig())
    pipeline = encoder.pipeline
    assert in_other_thread(lambda: pipeline.effect_count) == {"value": 0}


# ---- pipeline ----

def test_pipeline_core():
    encoder = VornEncoder(VornAudioEncoderConfig())
    pipeline = encoder.pipeline
    assert isinstance(pipeline, VornPipeline) and pipeline is not encoder.pipeline
    assert pipeline.effect_count == 0 and pipeline.dump() == "[]"
    decoder = VornDecoder(VornAudioDecoderConfig())
    assert decoder.pipeline.dump() == "[]"


@pytest.mark.parametrize("call,text", [
    (lambda p: p.remove_effect(7), "effect with id 7 not found"),
    (lambda p: p.get_effect_type(7), "effect with id 7 not found"),
    (lambda p: p.get_effect_index(7), "effect with id 7 not found"),
    (lambda p: p.get_effect_id(0), "index 0 out of bounds for index (max: 0)"),
    (lambda p: p.move_effect(7, 1), "index 1 out of bounds for new_index (max: 0)"),
    (lambda p: p.move_effect(7, 0), "effect with id 7 not found"),
])
def test_pipeline_errors(call, text):
    pipeline = VornEncoder(VornAudioEncoderConfig()).pipeline
    with pytest.raises(VornError) as e:
        call(pipeline)
    assert str(e.value) == text


def test_pipeline_argument_errors():
    pipeline = VornEncoder(VornAudioEncoderConfig()).pipeline
    with pytest.raises(TypeError):
        pipeline.get_effect_id(-1)
    with pytest.raises(TypeError):
        pipeline.remove_effect(2**32)


def test_effect_type_enumeration():
    members = [VornEffectType.Vad, VornEffectType.Apm, VornEffectType.Vi, VornEffectType.Custom]
    assert [int(m) for m in members] == [0, 1, 2, 3]
    assert [repr(m) for m in members] == [
        "VornEffectType.Vad", "VornEffectType.Apm", "VornEffectType.Vi", "VornEffectType.Custom"]
    assert VornEffectType.Vi == 2 and 2 == VornEffectType.Vi and VornEffectType.Vi != 1
    assert VornEffectType.Vi == VornEffectType.Vi and VornEffectType.Vi != VornEffectType.Vad
    assert VornEffectType.Vad != "Vad" and VornEffectType.Apm != True  # noqa: E712
    assert len({VornEffectType.Vad, VornEffectType.Vad, VornEffectType.Custom}) == 2
    with pytest.raises(TypeError):
        VornEffectType.Vad < VornEffectType.Apm  # noqa: B015
    with pytest.raises(TypeError):
        VornEffectType.Vad >= 0  # noqa: B015


# ---- signatures and docstrings ----

@pytest.mark.parametrize("obj,signature,opening", [
    (VornEncoder, "(config, peer_id=0)", "VORN audio encoder for encoding audio samples into Opus packets."),
    (VornEncoder.push, "($self, samples)", "Push raw audio samples into the encoder."),
    (VornEncoder.pop, "($self)", "Pop an encoded datagram from the encoder."),
    (VornEncoder.set_position, "($self, x, y, z, channel=0)", "Set the 3D position for a channel."),
    (VornEncoder.clear_position, "($self, channel)", "Stop transmitting on a channel and drop its position."),
    (VornEncoder.dump, "($self)", "Dump the encoder state for debugging."),
    (VornDecoder, "(config)", "VORN audio decoder for decoding Opus packets into audio samples."),
    (VornDecoder.push, "($self, datagram)", "Push an incoming datagram into the decoder."),
    (VornDecoder.pop, "($self, num_samples)", "Pop decoded audio samples from the decoder."),
    (VornDecoder.pop_into, "($self, out)", "Pop decoded audio samples into a caller's buffer"),
    (VornDecoder.position, "($self, channel)",
     "Position of a single channel from the most recently pushed datagram, if it is active."),
    (VornDecoder.dump, "($self)", "Dump the decoder state for debugging, including jitter buffer statistics."),
    (VornAudioEncoderConfig,
     "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, packet_loss_perc=15, "
     "position_update_interval_ms=0)", "Configuration for creating an VORN audio encoder."),
    (VornAudioEncoderConfig.voice_mono, "(sample_rate)", "Create configuration optimized for mono voice."),
    (VornAudioEncoderConfig.music_stereo, "(sample_rate)", "Create configuration optimized for stereo music/audio."),
    (VornAudioDecoderConfig, "(sample_rate=48000, stereo=False)", "Configuration for creating an VORN audio decoder."),
    (VornPipeline.get_effect_type, "($self, effect_id)", "Get the type of an effect."),
    (VornPipeline.remove_effect, "($self, effect_id)", "Remove an effect from the pipeline."),
    (VornPipeline.move_effect, "($self, effect_id, new_index)", "Move an effect"),
    (VornPipeline.get_effect_id, "($self, index)", "Get the ID of the effect at an index."),
    (VornPipeline.get_effect_index, "($self, effect_id)", "Get the index of an effect."),
    (VornPipeline.dump, "($self)", "Dump the pipeline configuration as a JSON string."),
])
def test_text_signatures_and_docstrings(obj, signature, opening):
    assert obj.__text_signature__ == signature
    assert obj.__doc__.startswith(opening)


def test_class_docstrings_carry_the_usage_notes():
    assert ("Which channels a peer transmits on is decided by the positions set on the encoder; a fresh\n"
            "encoder sends on channel 0 at the origin.") in VornEncoder.__doc__
    assert "while (packet := encoder.pop()) is not None:" in VornEncoder.__doc__
    assert ("A decoder belongs to one remote peer. It learns the peer's ID, stream ID and channel positions\n"
            "from the datagrams pushed into it and handles jitter buffering, Opus decoding, the audio\n"
            "processing pipeline and resampling to the desired output format.") in VornDecoder.__doc__
    assert ("Setting a position also makes the encoder transmit on that channel. Up to twelve channels\n"
            "can be active at once. Coordinates are stored as fixed point with 1/16 resolution.") \
        in VornEncoder.set_position.__doc__
    assert "channel: Channel index in range 0..=63 (default: 0)" in VornEncoder.set_position.__doc__
    assert ("A tuple of (datagram_bytes, silence_changed, is_silent) or None if nothing is pending."
            in VornEncoder.pop.__doc__)
    assert "A tuple of (samples, is_silent) where:" in VornDecoder.pop.__doc__
    assert VornPipeline.__doc__.startswith("VORN audio processing pipeline.")
    assert VornPipeline.effect_count.__doc__ == "Get the number of effects in the pipeline."
    for cls in (VornEncoder, VornDecoder, VornAudioEncoderConfig, VornAudioDecoderConfig, VornPosition,
                VornPipeline, VornEffectType):
        assert cls.__module__ == "builtins"
        assert getattr(vorn_voice, cls.__name__) is cls

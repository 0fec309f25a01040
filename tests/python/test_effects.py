"""Effect configuration classes and the effects in encoder and decoder pipelines."""

import inspect
import json
import operator
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

from vorn_voice import (
    VornApmConfig,
    VornAudioDecoderConfig,
    VornAudioEncoderConfig,
    VornDecoder,
    VornEffectType,
    VornEncoder,
    VornError,
    VornGainControllerVersion,
    VornNoiseSuppressionLevel,
    VornPipeline,
    VornVadConfig,
    VornVadSensitivity,
    VornViConfig,
)

NS_NONE = getattr(VornNoiseSuppressionLevel, "None")
GC_NONE = getattr(VornGainControllerVersion, "None")


def pipeline() -> VornPipeline:
    return VornEncoder(VornAudioEncoderConfig()).pipeline


# ---- enumerations ----

@pytest.mark.parametrize("cls,members", [
    (VornNoiseSuppressionLevel, ["None", "Low", "Moderate", "High", "VeryHigh"]),
    (VornGainControllerVersion, ["None", "V1", "V2"]),
])
def test_enumerations(cls, members):
    values = [getattr(cls, name) for name in members]
    assert [int(v) for v in values] == list(range(len(members)))
    assert [repr(v) for v in values] == [f"{cls.__name__}.{name}" for name in members]
    for i, v in enumerate(values):
        assert v == i and i == v and v != i + 1 and v == getattr(cls, members[i])
        assert v != str(i) and v != float(i) + 0.5
    assert values[0] != values[1]
    for compare in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            compare(values[0], values[1])
        with pytest.raises(TypeError):
            compare(values[1], 0)


def test_enumeration_values_and_reprs():
    assert int(VornEffectType.Vi) == 2
    assert (VornNoiseSuppressionLevel.High == 3) is True
    assert repr(VornGainControllerVersion.V2) == "VornGainControllerVersion.V2"


# ---- configuration classes ----

def test_configuration_defaults_and_factories():
    s = VornVadSensitivity()
    assert (s.attack_threshold, s.release_threshold) == pytest.approx((0.9, 0.8))
    c = VornVadConfig()
    assert c.voice_activity is None and c.volume_gate is None
    d = VornVadConfig.disabled()
    assert d.voice_activity is None and d.volume_gate is None

    a = VornApmConfig()
    assert (a.echo_canceller, a.high_pass_filter, a.transient_suppressor) == (False, False, False)
    assert a.noise_suppression_level == NS_NONE and a.gain_controller_version == GC_NONE
    n = VornApmConfig.with_noise_suppression(VornNoiseSuppressionLevel.VeryHigh)
    assert n.noise_suppression_level == VornNoiseSuppressionLevel.VeryHigh
    assert (n.echo_canceller, n.gain_controller_version) == (False, GC_NONE)

    v = VornViConfig()
    assert v.enabled is True and v.attenuation_limit_db == 100.0


def test_configuration_attributes_are_writable_and_checked():
    c = VornVadConfig(volume_gate=VornVadSensitivity(-30, -40))
    c.voice_activity = VornVadSensitivity()
    c.voice_activity.attack_threshold = 0.5  # the nested object is held, not copied
    assert c.voice_activity.attack_threshold == 0.5
    c.volume_gate = None
    assert repr(c) == ("VornVadConfig(voice_activity=VornVadSensitivity(attack_threshold=0.5, "
                       "release_threshold=0.8), volume_gate=None)")
    with pytest.raises(TypeError):
        c.voice_activity = 0.5
    with pytest.raises(TypeError):
        VornVadConfig(voice_activity=(0.9, 0.8))

    a = VornApmConfig(echo_canceller=True, gain_controller_version=VornGainControllerVersion.V2)
    a.noise_suppression_level = VornNoiseSuppressionLevel.Low
    assert repr(a) == ("VornApmConfig(echo_canceller=True, high_pass_filter=False, transient_suppressor=False, "
                       "noise_suppression_level=VornNoiseSuppressionLevel.Low, "
                       "gain_controller_version=VornGainControllerVersion.V2)")
    with pytest.raises(TypeError):
        a.noise_suppression_level = 2
    with pytest.raises(TypeError):
        VornApmConfig(noise_suppression_level=VornGainControllerVersion.V1)

    v = VornViConfig(False, 12.5)
    v.attenuation_limit_db = 30
    assert repr(v) == "VornViConfig(enabled=False, attenuation_limit_db=30.0)"


@pytest.mark.parametrize("obj,signature,opening", [
    (VornVadSensitivity, "(attack_threshold=0.9, release_threshold=0.8)", "Voice activity threshold configuration."),
    (VornVadConfig, "(voice_activity=None, volume_gate=None)", "Configuration for Voice Activity Detection effect."),
    (VornVadConfig.disabled, "()", "Create a configuration that disables VAD entirely."),
    (VornApmConfig, "(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
                    "noise_suppression_level=..., gain_controller_version=...)",
     "Configuration for Audio Processing Module effect."),
    (VornApmConfig.with_noise_suppression, "(level)", "Create a configuration with noise suppression enabled."),
    (VornViConfig, "(enabled=True, attenuation_limit_db=100.0)",
     "Configuration for the Voice Isolation effect.\n\nThe effect is based on DeepFilterNet and separates speech "
     "from background sound. The first\ninstance loads the inference model, additional instances share it."),
    (VornPipeline.insert_vad, "($self, index, config)", "Insert a voice activity detection effect."),
    (VornPipeline.insert_apm, "($self, index, playback_sample_rate, playback_stereo, config)",
     "Insert an audio processing module effect."),
    (VornPipeline.insert_vi, "($self, index, config)", "Insert a voice isolation effect."),
    (VornPipeline.update_apm_playback, "($self, effect_id, samples, delay_ms)", "Feed played-out audio"),
    (VornPipeline.set_vad_config, "($self, effect_id, config)", "Replace the configuration of a VAD effect."),
    (VornPipeline.set_apm_config, "($self, effect_id, config)", "Replace the configuration of an APM effect."),
    (VornPipeline.set_vi_config, "($self, effect_id, config)", "Replace the configuration of a voice isolation"),
])
def test_text_signatures_and_docstrings(obj, signature, opening):
    assert obj.__text_signature__ == signature
    assert obj.__doc__.startswith(opening)
    inspect.signature(obj)  # readable by inspect


@pytest.mark.parametrize("cls,attr,doc", [
    (VornVadSensitivity, "attack_threshold", "Threshold for triggering voice activity detection"),
    (VornVadSensitivity, "release_threshold", "Threshold for releasing voice activity detection"),
    (VornVadConfig, "voice_activity", "Voice activity sensitivity (None to disable)"),
    (VornVadConfig, "volume_gate", "Volume gate sensitivity (None to disable)"),
    (VornApmConfig, "echo_canceller", "Enable echo cancellation"),
    (VornApmConfig, "noise_suppression_level", "Noise suppression level"),
    (VornApmConfig, "gain_controller_version", "Gain controller version"),
    (VornViConfig, "enabled", "Whether the effect is active"),
    (VornViConfig, "attenuation_limit_db", "Upper bound for how much background sound is attenuated, in dB"),
])
def test_attribute_docstrings(cls, attr, doc):
    assert getattr(cls, attr).__doc__ == doc


# ---- pipeline methods ----

def test_insert_configure_and_dump():
    encoder = VornEncoder(VornAudioEncoderConfig())
    p = encoder.pipeline
    vad_config = VornVadConfig(voice_activity=VornVadSensitivity())
    vad = p.insert_vad(0, vad_config)
    assert isinstance(vad, int) and vad > 0
    assert encoder.pipeline.effect_count == 1  # every handle shares the codec's pipeline
    apm = p.insert_apm(1, 44100, False, VornApmConfig(echo_canceller=True))
    vi = p.insert_vi(2, VornViConfig(attenuation_limit_db=24.5))
    assert [p.get_effect_type(i) for i in (vad, apm, vi)] == [VornEffectType.Vad, VornEffectType.Apm,
                                                               VornEffectType.Vi]
    vad_config.voice_activity.attack_threshold = 0.1  # copied when passed: no effect
    dump = json.loads(p.dump())
    assert [list(e) for e in dump] == [
        ["type", "voice_activity", "volume_gate", "buffer_size"],
        ["type", "sample_rate", "stereo", "config", "backend"],
        ["type", "enabled", "attenuation_limit_db", "failed"]]
    assert dump[0]["voice_activity"] == {"attack_threshold": 0.9, "release_threshold": 0.8}
    assert dump[1]["sample_rate"] == 44100 and dump[1]["stereo"] is False
    assert dump[1]["config"]["echo_canceller_enabled"] is True
    assert dump[1]["backend"].startswith("webrtc-audio-processing")
    assert dump[2] == {"type": "vi", "enabled": True, "attenuation_limit_db": 24.5, "failed": False}
    assert encoder.dump()["pipeline"] == dump

    p.set_vad_config(vad, VornVadConfig(volume_gate=VornVadSensitivity(-30, -40)))
    p.set_apm_config(apm, VornApmConfig.with_noise_suppression(VornNoiseSuppressionLevel.High))
    p.set_vi_config(vi, VornViConfig(False, 10))
    dump = json.loads(p.dump())
    assert dump[0]["voice_activity"] is None and dump[0]["volume_gate"] == {
        "attack_threshold": -30.0, "release_threshold": -40.0}
    assert dump[1]["config"]["noise_suppression_level"] == "High"
    assert dump[1]["config"]["echo_canceller_enabled"] is False
    assert dump[2]["enabled"] is False and dump[2]["attenuation_limit_db"] == 10.0


def test_wrong_kind_and_failures():
    p = pipeline()
    vad = p.insert_vad(0, VornVadConfig())
    apm = p.insert_apm(1, 48000, True, VornApmConfig())
    vi = p.insert_vi(2, VornViConfig(enabled=False))
    cases = [
        (lambda: p.set_vi_config(apm, VornViConfig()), "effect is not of type Vi"),
        (lambda: p.set_apm_config(vi, VornApmConfig()), "effect is not of type Apm"),
        (lambda: p.set_vad_config(apm, VornVadConfig()), "effect is not of type Vad"),
        (lambda: p.update_apm_playback(vad, [0.0] * 960, 0), "effect is not of type Apm"),
        (lambda: p.set_vad_config(7, VornVadConfig()), "effect with id 7 not found"),
        (lambda: p.insert_vad(4, VornVadConfig()), "index 4 out of bounds for index (max: 3)"),
        (lambda: p.insert_vi(4, VornViConfig()), "index 4 out of bounds for index (max: 3)"),
        (lambda: p.insert_apm(0, 0, True, VornApmConfig()),
         "failed to initialize apm (unsupported sample rate 0; must be in range 188..=12288000)"),
    ]
    for call, text in cases:
        with pytest.raises(VornError) as e:
            call()
        assert str(e.value) == text
    assert p.effect_count == 3

    for call in (lambda: p.insert_vad(-1, VornVadConfig()), lambda: p.insert_vad(0, VornViConfig()),
                 lambda: p.insert_apm(0, -1, True, VornApmConfig()),
                 lambda: p.update_apm_playback(apm, "samples", 0),
                 lambda: p.update_apm_playback(apm, [0.0], -1)):
        with pytest.raises(TypeError):
            call()


def test_playback_takes_sequences_and_buffers():
    p = pipeline()
    apm = p.insert_apm(0, 16000, False, VornApmConfig(echo_canceller=True))
    for samples in ([0.0] * 160, np.zeros(160, np.float32), np.zeros(320, np.float64)[::2], (0.0,) * 160):
        p.update_apm_playback(apm, samples, 40)
    with pytest.raises(ValueError):
        p.update_apm_playback(apm, np.zeros((2, 160), np.float32), 40)


def test_vad_without_its_library_fails_clearly(tmp_path):
    script = (
        "from vorn_voice import *\n"
        "p = VornEncoder(VornAudioEncoderConfig()).pipeline\n"
        "p.insert_vad(0, VornVadConfig())  # no speech test: nothing to load\n"
        "try:\n"
        "    p.insert_vad(0, VornVadConfig(voice_activity=VornVadSensitivity()))\n"
        "except VornError as e:\n"
        "    print(e)\n"
        "print(p.effect_count)\n")
    env = dict(os.environ, VORN_RNNOISE_LIBRARY=str(tmp_path / "librnnoise.so"))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert lines[0].startswith("failed to initialize voice activity detection (")
    assert str(tmp_path / "librnnoise.so") in lines[0]
    assert lines[1] == "1"


# ---- effects on running codecs ----

TEXT = "Voice chat needs clear speech. The detector lets it through and keeps the silence quiet."


@pytest.fixture(scope="module")
def speech_48k(tmp_path_factory):
    if not (shutil.which("espeak-ng") and shutil.which("sox")):
        pytest.skip("needs espeak-ng and sox")
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(path), TEXT], check=True, capture_output=True)
    raw = subprocess.run(["sox", str(path), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000",
                          "-c", "1", "-", "vol", "0.5"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32)


def test_round_trip_through_effects_on_both_sides(speech_48k):
    """Encoder: VAD + APM + voice isolation; decoder: voice isolation + APM fed with its own output."""
    rng = np.random.default_rng(3)
    lead = np.zeros(48000, np.float32)  # one second of near silence before and after
    signal = np.concatenate([lead, speech_48k, lead])
    signal = (signal + rng.normal(0, 1e-4, len(signal))).astype(np.float32)
    step = 960

    encoder = VornEncoder(VornAudioEncoderConfig())
    ep = encoder.pipeline
    ep.insert_vad(0, VornVadConfig(voice_activity=VornVadSensitivity()))
    ep.insert_apm(1, 48000, False, VornApmConfig(high_pass_filter=True,
                                                noise_suppression_level=VornNoiseSuppressionLevel.Moderate))
    ep.insert_vi(2, VornViConfig())
    decoder = VornDecoder(VornAudioDecoderConfig())
    dp = decoder.pipeline
    dp.insert_vi(0, VornViConfig(attenuation_limit_db=20))
    apm = dp.insert_apm(1, 48000, False, VornApmConfig(echo_canceller=True))

    sent_per_step = []
    out = np.zeros(len(signal) + 50 * step, np.float32)
    for i, start in enumerate(range(0, len(out) - step + 1, step)):
        chunk = signal[start:start + step]
        encoder.push(chunk if len(chunk) == step else np.zeros(step, np.float32))
        sent = 0
        while (packet := encoder.pop()) is not None:
            decoder.push(packet[0])
            sent += 0 if packet[2] else 1
        sent_per_step.append(sent)
        decoder.pop_into(out[start:start + step])
        dp.update_apm_playback(apm, out[start:start + step], 20)

    lead_steps = len(lead) // step
    speech_steps = len(speech_48k) // step
    assert sum(sent_per_step[5:lead_steps - 5]) == 0  # the VAD keeps the lead-in quiet
    during = sent_per_step[lead_steps:lead_steps + speech_steps]
    assert sum(during) > 0.6 * speech_steps  # and lets the speech through

    assert np.all(np.isfinite(out))
    segment = out[len(lead):len(lead) + len(speech_48k) + 24000]
    assert np.sqrt(np.mean(segment ** 2)) > 0.3 * np.sqrt(np.mean(speech_48k ** 2))
    for name, p in (("encoder", encoder.dump()["pipeline"]), ("decoder", decoder.dump()["pipeline"])):
        assert not any(e.get("failed") for e in p), name


def test_effects_reconfigured_from_another_thread_while_codecs_run():
    encoder = VornEncoder(VornAudioEncoderConfig(sample_rate=16000))
    decoder = VornDecoder(VornAudioDecoderConfig(sample_rate=16000))
    ep, dp = encoder.pipeline, decoder.pipeline
    vad = ep.insert_vad(0, VornVadConfig())
    apm = ep.insert_apm(1, 16000, False, VornApmConfig())
    vi = dp.insert_vi(0, VornViConfig())
    errors = []
    stop = threading.Event()

    def host():
        levels = [getattr(VornNoiseSuppressionLevel, n) for n in ("None", "Low", "Moderate", "High", "VeryHigh")]
        i = 0
        try:
            while not stop.is_set():
                ep.set_vad_config(vad, VornVadConfig(voice_activity=VornVadSensitivity() if i % 2 else None))
                ep.set_apm_config(apm, VornApmConfig.with_noise_suppression(levels[i % 5]))
                ep.update_apm_playback(apm, np.zeros(160, np.float32), 30)
                dp.set_vi_config(vi, VornViConfig(enabled=i % 3 != 0, attenuation_limit_db=float(i % 40)))
                i += 1
            ep.set_vad_config(vad, VornVadConfig.disabled())
            dp.set_vi_config(vi, VornViConfig(True, 6))
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    thread = threading.Thread(target=host)
    thread.start()
    t = np.arange(320, dtype=np.float32)
    out = np.zeros(320, np.float32)
    try:
        for n in range(150):
            encoder.push(0.2 * np.sin(0.07 * (t + 320 * n)).astype(np.float32))
            while (packet := encoder.pop()) is not None:
                decoder.push(packet[0])
            decoder.pop_into(out)
            assert np.all(np.isfinite(out))
    finally:
        stop.set()
        thread.join()
    assert not errors
    assert json.loads(ep.dump())[0]["voice_activity"] is None
    assert json.loads(dp.dump())[0]["attenuation_limit_db"] == 6.0

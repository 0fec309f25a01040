"""Two bots talk through the local reference server.

Starts the reference server and gateway, joins two bots to one room through
the gateway and lets each speak a sentence of espeak-ng speech, with its own
noise mixed in, through the effect chain (voice activity, audio processing with
echo cancellation fed by what the bot plays, voice isolation). Everything runs
on the real clock in 20 ms steps. Each bot writes what it heard to a WAV file;
the demo prints what arrived, how much was concealed or recovered by FEC, the
intelligibility of what it heard (STOI against the other bot's clean speech,
aligned) and the mouth-to-ear latency: from a sample entering `encoder.push` to
the same sample leaving `decoder.pop`. Then it runs once more with the server impairing
the network (10 % loss, 40 ms delay, 10 ms jitter).

Usage: python examples/voice_demo.py [--out DIR] [--short]

With --short each bot says only a greeting, which keeps a run to a few seconds.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import time
import wave
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "server"))

from vorn_server import ServerConfig, ServerProcess  # noqa: E402

if TYPE_CHECKING:
    from vorn_voice import VornConnectionPool, VornDecoder, VornEncoder, VornRoom

RATE = 48000
FRAME = RATE // 50  # 20 ms, mono
LINES = {
    "alice": "Hello Bob. This is Alice, speaking through the voice server on this machine.",
    "bob": "Hi Alice. I can hear you well; the network is doing its best today.",
}
SHORT_LINES = {"alice": "Hello Bob.", "bob": "Hi Alice."}


def speech(text: str, workdir: Path) -> np.ndarray:
    wav = workdir / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(wav), text], check=True, capture_output=True)
    raw = subprocess.run(["sox", str(wav), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", str(RATE),
                          "-c", "1", "-", "vol", "0.5"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32)


def write_wav(path: Path, samples: np.ndarray) -> None:
    pcm = (np.clip(samples, -1.0, 1.0) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def intelligibility(clean: np.ndarray, heard: np.ndarray, lag: int) -> float:
    """STOI of `heard`, `lag` samples behind `clean`, against `clean`."""
    from pystoi import stoi  # type: ignore[import-untyped]

    aligned = heard[lag:lag + len(clean)]
    aligned = np.concatenate([aligned, np.zeros(len(clean) - len(aligned), dtype=np.float32)])
    return float(stoi(clean, aligned, RATE))


def best_lag(reference: np.ndarray, output: np.ndarray, max_lag: int) -> tuple[int, float]:
    """The delay of `output` against `reference` (samples) and the correlation there."""
    n = len(reference) + len(output)
    size = 1 << (n - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(output, size) * np.conj(np.fft.rfft(reference, size)), size)
    lag = int(np.argmax(xc[:max_lag + 1]))
    a = reference[:max(0, len(output) - lag)]
    b = output[lag:lag + len(a)]
    corr = float(np.corrcoef(a, b)[0, 1]) if len(a) > FRAME and a.std() > 0 and b.std() > 0 else 0.0
    return lag, corr


class Bot:
    def __init__(self, vorn: ModuleType, name: str, room: VornRoom, voice: np.ndarray, seed: int) -> None:
        self.name = name
        self.room = room
        self.vorn = vorn
        self.encoder: VornEncoder = vorn.VornEncoder(vorn.VornAudioEncoderConfig(sample_rate=RATE, stereo=False))
        pipeline = self.encoder.pipeline
        self.effects: list[str] = []
        self.apm: int | None = None
        inserts: tuple[tuple[str, Callable[[int], int]], ...] = (
            ("voice activity", lambda i: pipeline.insert_vad(i, vorn.VornVadConfig())),
            ("audio processing", lambda i: pipeline.insert_apm(
                i, RATE, False, vorn.VornApmConfig(echo_canceller=True, high_pass_filter=True))),
            ("voice isolation", lambda i: pipeline.insert_vi(i, vorn.VornViConfig())),
        )
        for label, insert in inserts:
            try:
                effect_id = insert(pipeline.effect_count)
                self.effects.append(label)
                if label == "audio processing":
                    self.apm = effect_id
            except vorn.VornError as e:
                print(f"  {name}: {label} unavailable ({e})")
        noise = np.random.default_rng(seed).normal(0.0, 0.01, len(voice) + RATE).astype(np.float32)
        lead = np.zeros(RATE // 2, dtype=np.float32)
        self.clean = np.concatenate([lead, voice, np.zeros(RATE // 2, dtype=np.float32)])
        self.mouth = self.clean + noise[:len(self.clean)]
        self.decoder: VornDecoder | None = None
        self.sender: int | None = None
        self.received = 0
        self.heard: list[np.ndarray] = []
        self.pop_times: list[float] = []

    def block(self, step: int) -> np.ndarray:
        chunk = self.mouth[step * FRAME:(step + 1) * FRAME]
        if len(chunk) < FRAME:
            chunk = np.concatenate([chunk, np.zeros(FRAME - len(chunk), dtype=np.float32)])
        return chunk

    async def listen(self) -> None:
        async for datagram in self.room.datagrams():
            if datagram is None:
                return
            if self.decoder is None:
                self.decoder = self.vorn.VornDecoder(self.vorn.VornAudioDecoderConfig(sample_rate=RATE,
                                                                                       stereo=False))
                self.sender = datagram.peer_id
            if datagram.peer_id == self.sender and self.decoder is not None:
                self.decoder.push(datagram.data)
                self.received += 1


async def talk(vorn: ModuleType, server: ServerProcess, pool: VornConnectionPool, workdir: Path,
               label: str, lines: dict[str, str]) -> list[Bot]:
    gateway = server.gateway_url
    assert gateway is not None  # the server runs its gateway by default
    bots = []
    for seed, name in enumerate(lines):
        token = server.make_token(name, "demo", audience="gateway", address=None)
        room = pool.join_room(gateway, token=token, user_data={"name": name})
        bots.append(Bot(vorn, name, room, speech(lines[name], workdir), seed))
    for bot in bots:
        await asyncio.wait_for(bot.room.joined(), 20)
    listeners = [asyncio.create_task(bot.listen()) for bot in bots]

    steps = max(len(bot.mouth) for bot in bots) // FRAME + 25  # room to drain the delays
    push_times: list[float] = []
    started = time.perf_counter()
    for step in range(steps):
        due = started + step * 0.020
        now = time.perf_counter()
        if due > now:
            await asyncio.sleep(due - now)
        else:
            await asyncio.sleep(0)
        push_times.append(time.perf_counter())
        for bot in bots:
            bot.encoder.push(bot.block(step))
            while (packet := bot.encoder.pop()) is not None:
                bot.room.send_datagram(packet[0])
        for bot in bots:
            out = np.zeros(FRAME, dtype=np.float32)
            if bot.decoder is not None:
                bot.decoder.pop_into(out)
                if bot.apm is not None:
                    bot.encoder.pipeline.update_apm_playback(bot.apm, out, 20)
            bot.heard.append(out)
            bot.pop_times.append(time.perf_counter())

    for task in listeners:
        task.cancel()
    print(f"\n== {label}")
    for bot in bots:
        other = next(b for b in bots if b is not bot)
        heard = np.concatenate(bot.heard)
        write_wav(workdir / f"{label.split()[0]}-{bot.name}-heard.wav", heard)
        lag, corr = best_lag(other.mouth, heard, RATE)
        # The first step whose output holds sample `k` of the other bot's mouth pops at
        # pop_times[(k + lag) // FRAME]; that sample entered encoder.push at push_times[k // FRAME].
        latencies = []
        for k in range(0, len(other.mouth), FRAME):
            out_step = (k + lag) // FRAME
            if out_step < len(bot.pop_times):
                latencies.append((bot.pop_times[out_step] - push_times[k // FRAME]) * 1e3)
        jb: dict[str, Any] = bot.decoder.dump()["decoder"]["jitter_buffer"] if bot.decoder else {}
        print(f"{bot.name} heard {other.name}: {bot.received} datagrams, correlation {corr:.2f}, "
              f"STOI {intelligibility(other.clean, heard, lag):.2f}, "
              f"mouth-to-ear latency median {statistics.median(latencies):.0f} ms "
              f"(p95 {np.percentile(latencies, 95):.0f} ms)")
        print(f"  lost {jb.get('packets_lost', 0)} packets: {jb.get('audio_lost_fec', 0)} frames recovered by FEC, "
              f"{jb.get('audio_lost', 0)} concealed; effects: {', '.join(bot.effects) or 'none'}")
    for bot in bots:
        bot.room.close()
    return bots


async def main(out: Path, lines: dict[str, str]) -> None:
    import vorn_voice as vorn

    server = ServerProcess(ServerConfig(), extra_args=["--log-level", "warning"]).start()
    with server:
        os.environ["SSL_CERT_FILE"] = str(server.ca_file)
        async with vorn.VornConnectionPool() as pool:
            await talk(vorn, server, pool, out, "clear network", lines)
            server.impair(loss=10.0, delay_ms=40.0, jitter_ms=10.0, seed=7)  # loss in percent
            await talk(vorn, server, pool, out, "impaired network (10% loss, 40 ms delay, 10 ms jitter)", lines)
    print(f"\nWAV files in {out}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "demo")
    parser.add_argument("--short", action="store_true", help="only a greeting from each bot")
    args = parser.parse_args()
    if not (shutil.which("espeak-ng") and shutil.which("sox")):
        sys.exit("the voice demo needs espeak-ng and sox (make deps installs them)")
    args.out.mkdir(parents=True, exist_ok=True)
    asyncio.run(main(args.out, SHORT_LINES if args.short else LINES))

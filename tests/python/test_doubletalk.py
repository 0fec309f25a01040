"""The echo canceller keeps the near-end talker while the far end talks without an echo path.

Runs the double-talk benchmark's audio processing rows (speech through the encoder's
effects and a decoder, scored with STOI). The figures come from fixed noise draws and
no clock, so they repeat exactly; the bound is the quality goal itself.
"""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench" / "doubletalk_stoi.py"
MAX_LOSS = 0.03


@pytest.mark.skipif(not (shutil.which("espeak-ng") and shutil.which("sox")), reason="needs espeak-ng and sox")
def test_far_end_talk_without_an_echo_path_keeps_the_talker_intelligible():
    pytest.importorskip("pystoi")
    run = subprocess.run([sys.executable, str(BENCH), "--rows", "apm", "--draws", "2", "--json"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    figures = json.loads(run.stdout)
    for chain in ("apm", "vad+apm+vi"):
        loss = figures[f"{chain}, far end silent"] - figures[f"{chain}, both talking"]
        assert loss < MAX_LOSS, (chain, figures)
        # The chain itself still lets speech through.
        assert figures[f"{chain}, far end silent"] > 0.8, (chain, figures)

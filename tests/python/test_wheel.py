"""The wheel of the module installs into a fresh virtual environment and works there.

`make wheel-check` makes the wheel from the existing build directory (seconds, no rebuild),
installs it into a new venv without an index and runs scripts/check_wheel.py with it.
"""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")
def test_wheel_installs_and_works_in_a_fresh_venv():
    out = subprocess.run(["make", "-s", "--no-print-directory", "wheel-check"], cwd=ROOT, capture_output=True,
                         text=True, timeout=900)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "imports, signs, encodes and decodes" in out.stdout

"""Every program in examples/ runs in the tests, in a short mode where it has one."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parents[1] / "examples"

# The test that runs each example; the C++ one is built with the module and run by the demo.
RUN_BY = {
    "chat.py": "test_rooms.py::test_chat_example_runs_through_a_server_restart",
    "file_transfer.py": "test_sockets.py::test_file_transfer_example_verifies_its_checksum",
    "demo.py": "test_examples.py::test_demo_runs_in_its_short_mode",
    "voice_demo.py": "test_examples.py::test_demo_runs_in_its_short_mode",
    "datagram_demo.cpp": "test_examples.py::test_demo_runs_in_its_short_mode",
}


def test_every_example_is_run_by_a_test():
    assert {p.name for p in EXAMPLES.iterdir() if p.suffix in (".py", ".cpp")} == set(RUN_BY)
    for example, test in RUN_BY.items():
        file, name = test.split("::")
        assert f"def {name}(" in (HERE / file).read_text(), example


@pytest.mark.skipif(not (shutil.which("espeak-ng") and shutil.which("sox")),
                    reason="the voice demo needs espeak-ng and sox (make deps installs them)")
def test_demo_runs_in_its_short_mode(tmp_path):
    out = subprocess.run([sys.executable, str(EXAMPLES / "demo.py"), "--short", "--out", str(tmp_path)],
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    text = out.stdout
    assert "signature   64 bytes of Ed25519" in text
    assert "(datagram example not built)" not in text
    assert "read back: peer_id=42" in text  # the C++ example's second datagram came back
    sections = text.split("\n== ")
    for label in ("clear network", "impaired network"):
        [section] = [s for s in sections if s.startswith(label)]
        heard = re.findall(r"^(\w+) heard (\w+): (\d+) datagrams", section, re.MULTILINE)
        assert sorted(h[:2] for h in heard) == [("alice", "bob"), ("bob", "alice")], section
        assert all(int(n) > 0 for _, _, n in heard), section
    assert len(list(tmp_path.glob("*-heard.wav"))) == 4

"""The API reference that `make docs` writes from the built module."""

import re
import subprocess
import sys
from html import unescape
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "docs.py"


def test_reference_has_the_module_docstrings_and_the_stub_signatures(tmp_path):
    pytest.importorskip("pdoc")
    out = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "Warning" not in out.stderr, out.stderr
    text = unescape(re.sub(r"<[^>]+>", "", (tmp_path / "vorn_voice.html").read_text()))
    for expected in [
        "Provides Python bindings for VORN voice chat SDK",  # the module's docstring, not the stub's
        "Receive events using separate streams:",  # a class docstring longer than the stub's
        "Join a room on the VORN server.",  # a method's
        "Get the room's unique reference ID.",  # a property's
        "joined(self) -> Awaitable[tuple[int, str, str]]",  # a signature typed by the stub
        "status: Literal['joining', 'joined', 'closed']",  # the event types, from the stub only
    ]:
        assert expected in text, expected
    # Attributes declared without a value read as None in the stub; None's own docstring is not theirs.
    assert type(None).__doc__ is None or type(None).__doc__ not in text

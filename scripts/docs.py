"""Writes the API reference of the installed vorn_voice module as HTML, with pdoc.

Usage: python scripts/docs.py OUTPUT_DIR

Descriptions come from the module's docstrings, signatures with their types from the stub
installed beside it (vorn_voice.pyi). The room event types, which only the stub has, are listed
too, with the stub's comments on them.
"""

from __future__ import annotations

import importlib.util
import sys
import typing
from pathlib import Path
from types import ModuleType
from typing import Any

import pdoc
import pdoc.doc
import pdoc.doc_pyi
import pdoc.render

# pdoc runs the stub as Python; this decorator exists for type checkers only.
if not hasattr(typing, "type_check_only"):
    typing.type_check_only = lambda obj: obj  # type: ignore[attr-defined]

import vorn_voice  # noqa: E402


def load_stub() -> ModuleType:
    stub = pdoc.doc_pyi.find_stub_file("vorn_voice")
    if stub is None:
        sys.exit("vorn_voice.pyi is not installed beside the module")
    loader = importlib.machinery.SourceFileLoader("vorn_voice_stub", str(stub))
    spec = importlib.util.spec_from_loader("vorn_voice_stub", loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def prefer_module_docstrings() -> None:
    """The stub's short docstrings fill in only where the module has none."""
    patch = pdoc.doc_pyi._patch_doc

    def patched(target: pdoc.doc.Doc[Any], stub: pdoc.doc.Module) -> None:
        own = target.docstring
        patch(target, stub)
        if own:
            target.docstring = own

    pdoc.doc_pyi._patch_doc = patched


def main(out: Path) -> int:
    # The classes report the module "builtins"; listing them in __all__ makes them the module's own.
    names = [name for name in vars(vorn_voice) if name.startswith("Vorn")]
    stub = load_stub()
    extra = [name for name in vars(stub) if name.startswith("Vorn") and not hasattr(vorn_voice, name)]
    for name in extra:
        setattr(vorn_voice, name, getattr(stub, name))
    vorn_voice.__all__ = names + extra  # type: ignore[attr-defined]

    prefer_module_docstrings()
    pdoc.render.configure(docformat="google", show_source=False)
    pdoc.pdoc("vorn_voice", output_directory=out)
    print(f"API reference in {out / 'vorn_voice.html'}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1])))

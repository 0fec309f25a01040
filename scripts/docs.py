"""Writes the API reference of the installed vorn_voice module as HTML, with pdoc.

Usage: python scripts/docs.py OUTPUT_DIR

Descriptions come from the module's docstrings, signatures with their types from the stub
installed beside it (vorn_voice.pyi). The room event types, which only the stub has, are listed
too, with the stub's docstrings.
"""

from __future__ import annotations

import importlib.machinery
import sys
import typing
import warnings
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
    module = ModuleType("vorn_voice_stub")
    module.__file__ = str(stub)
    sys.modules[module.__name__] = module  # where the annotations' forward references resolve
    loader.exec_module(module)
    return module


def module_docstring(target: pdoc.doc.Doc[Any]) -> str:
    """The docstring of the module's own object; for a property, the property's own."""
    if not isinstance(target, pdoc.doc.Variable):
        return target.docstring
    owner, _, name = target.qualname.rpartition(".")
    raw = vars(getattr(vorn_voice, owner, None) or object).get(name)
    if isinstance(raw, property):
        return raw.__doc__ or ""
    # A variable without a value reads as None, whose type has a docstring from Python 3.13 on.
    return "" if target.docstring == type(None).__doc__ else target.docstring


def prefer_module_docstrings() -> None:
    """The stub gives signatures and types; its short docstrings fill in where the module has none."""
    patch = pdoc.doc_pyi._patch_doc
    kinds = (pdoc.doc.Function, pdoc.doc.Variable, pdoc.doc.Namespace)

    def patched(target: pdoc.doc.Doc[Any], stub: pdoc.doc.Module) -> None:
        counterpart = stub.get(target.qualname) if target.qualname else stub
        if counterpart is not None and not any(isinstance(target, k) and isinstance(counterpart, k) for k in kinds):
            return  # VornError: a class in the stub, an alias of PyVornError in the module
        own = module_docstring(target)
        patch(target, stub)
        if own:
            target.docstring = own
        elif target.docstring == type(None).__doc__:
            target.docstring = ""

    pdoc.doc_pyi._patch_doc = patched


def main(out: Path) -> int:
    # The classes report the module "builtins"; listing them in __all__ makes them the module's own.
    names = [name for name in vars(vorn_voice) if name.startswith("Vorn")]
    stub = load_stub()
    extra = [name for name in vars(stub) if name.startswith("Vorn") and not hasattr(vorn_voice, name)]
    for name in extra:
        obj = getattr(stub, name)
        if isinstance(obj, type):
            obj.__module__ = "vorn_voice"
        setattr(vorn_voice, name, obj)
    vorn_voice.__all__ = names + extra  # type: ignore[attr-defined]

    prefer_module_docstrings()
    # Members of the compiled module have no source file; pdoc says so for each of them.
    warnings.filterwarnings("ignore", message="Cannot determine where .* is taken from")
    pdoc.render.configure(docformat="google", show_source=False)
    pdoc.pdoc("vorn_voice", output_directory=out)
    print(f"API reference in {out / 'vorn_voice.html'}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1])))

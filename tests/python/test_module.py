import ast
import importlib
import logging
import pathlib
import subprocess
import sys

import vorn_voice

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "vorn_voice.pyi"

# The module's attribute order; classes that do not exist yet are skipped, the
# relative order of those present must hold.
ATTRIBUTE_ORDER = [
    "VornError", "VornConnectionPool", "VornRoom", "VornConnectionStats", "VornDatagram",
    "VornDatagramStream", "VornRpcStream", "VornSocket", "VornSocketInfo", "VornSocketMessage",
    "VornSocketStream", "VornSocketType", "VornEncoder", "VornDecoder", "VornAudioEncoderConfig",
    "VornAudioDecoderConfig", "VornPosition", "VornPipeline", "VornVadConfig", "VornVadSensitivity",
    "VornApmConfig", "VornNoiseSuppressionLevel", "VornGainControllerVersion", "VornViConfig",
    "VornEffectType", "VornTokenGenerator", "VornCipher", "VornCryptoPeerStatus", "__version__",
]


def public_attributes():
    return [k for k in vorn_voice.__dict__ if k.startswith("Vorn") or k == "__version__"]


def test_attributes_in_registration_order_with_version_last():
    names = public_attributes()
    assert names[0] == "VornError"
    assert names[-1] == "__version__"
    assert names == [n for n in ATTRIBUTE_ORDER if n in names]
    assert vorn_voice.__version__ == "2.0.0"


def test_exception_type():
    err = vorn_voice.VornError
    assert issubclass(err, Exception) and err.__bases__ == (Exception,)
    assert err.__name__ == "PyVornError"
    assert err.__module__ == "vorn_voice"
    assert not err.__doc__
    assert str(err("some text")) == "some text"


def test_classes_are_unqualified():
    for name in public_attributes():
        obj = getattr(vorn_voice, name)
        if isinstance(obj, type) and name != "VornError":
            assert obj.__module__ == "builtins", name


def test_reimport_is_same_module_and_type():
    err = vorn_voice.VornError
    again = importlib.import_module("vorn_voice")
    assert again is vorn_voice and again.VornError is err


def test_module_docstring():
    doc = vorn_voice.__doc__
    assert doc.startswith(
        "VORN Python module.\n\n"
        "Provides Python bindings for VORN voice chat SDK, including:\n"
        "- Room connections and networking\n"
        "- Audio encoding/decoding with Opus codec\n"
        "- Audio processing pipeline (VAD, APM, VI, custom effects)\n"
        "- Token generation for authentication\n"
    )
    assert "Example:" in doc and "asyncio.run(main())" in doc
    assert "# Generate a token (server-side only!)" in doc


def test_stub_names_match_module():
    # Type aliases and classes marked type_check_only exist for type checkers only.
    tree = ast.parse(STUB.read_text())
    stubbed = {n.name for n in tree.body if isinstance(n, ast.ClassDef)
               and "type_check_only" not in [ast.unparse(d) for d in n.decorator_list]}
    stubbed |= {t.id for n in tree.body if isinstance(n, (ast.Assign, ast.AnnAssign))
                and not (isinstance(n, ast.AnnAssign) and ast.unparse(n.annotation) == "TypeAlias")
                for t in (n.targets if isinstance(n, ast.Assign) else [n.target])
                if isinstance(t, ast.Name)}
    assert set(public_attributes()) == stubbed


def test_module_has_no_functions():
    assert not [k for k, v in vorn_voice.__dict__.items()
                if callable(v) and not isinstance(v, type)]


def test_interpreter_exits_cleanly_with_logging_configured():
    # The log bridge thread must stop at exit without hanging or crashing.
    code = ("import logging; logging.basicConfig(level=logging.DEBUG); "
            "import vorn_voice; print('ok')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_methods_show_their_text_signatures_like_builtin_types():
    import inspect
    import types

    checked = 0
    for name in public_attributes():
        cls = getattr(vorn_voice, name)
        if not isinstance(cls, type) or issubclass(cls, BaseException):
            continue
        for attr, value in vars(cls).items():
            if attr.startswith("_") or not callable(value):
                continue
            if isinstance(value, (staticmethod, classmethod)):
                continue
            assert isinstance(value, types.MethodDescriptorType), f"{name}.{attr}"
            text = value.__text_signature__
            assert text and text.startswith("($self"), f"{name}.{attr}: {text}"
            params = list(inspect.signature(value).parameters)
            assert params[0] == "self", f"{name}.{attr}"
            checked += 1
    assert checked > 0

"""A skipped test fails when the test dependencies are required (as `make test` requires them)."""

from pathlib import Path

import pytest

pytest_plugins = ["pytester"]

SHARED_CONFTEST = Path(__file__).resolve().parents[1] / "conftest.py"

SKIPPING = '''
import pytest

@pytest.mark.skipif(True, reason="needs espeak-ng")
def test_marked():
    pass

@pytest.fixture
def runtime():
    pytest.skip("runtime refused")

def test_fixture(runtime):
    pass

def test_import():
    pytest.importorskip("surely_not_installed_module")

def test_inside():
    pytest.skip("tool missing")

@pytest.mark.xfail(reason="known")
def test_expected_failure():
    assert False
'''


@pytest.mark.parametrize("required", [True, False])
def test_skips_fail_only_when_dependencies_are_required(pytester, monkeypatch, required):
    if required:
        monkeypatch.setenv("VORN_REQUIRE_TEST_DEPS", "1")
    else:
        monkeypatch.delenv("VORN_REQUIRE_TEST_DEPS", raising=False)
    pytester.makeconftest(SHARED_CONFTEST.read_text())
    pytester.makepyfile(test_skipping=SKIPPING)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-rA")
    if required:
        result.assert_outcomes(failed=2, errors=2, xfailed=1)
        for reason in ("needs espeak-ng", "runtime refused", "surely_not_installed_module", "tool missing"):
            result.stdout.fnmatch_lines([f"*test dependency missing: *{reason}*"])
        assert result.ret != 0
    else:
        result.assert_outcomes(skipped=4, xfailed=1)
        assert result.ret == 0

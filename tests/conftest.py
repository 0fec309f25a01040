"""Shared by every Python test directory.

Tests that need something outside the build (espeak-ng and sox, an effect runtime, mypy, pdoc, make) skip
without it; under `make test` (VORN_REQUIRE_TEST_DEPS set) every skip fails instead, so a broken set-up cannot
pass as skipped tests.
"""

import os

import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.skipped or hasattr(report, "wasxfail") or not os.environ.get("VORN_REQUIRE_TEST_DEPS"):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    report.outcome = "failed"
    report.longrepr = f"test dependency missing: {reason}"

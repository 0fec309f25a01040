import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "server"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import pytest_asyncio  # noqa: E402

from vorn_server import ServerConfig, start_server  # noqa: E402


@pytest_asyncio.fixture
async def server():
    config = ServerConfig(hello_timeout=5.0, reject_linger=0.2, reconnect_token_interval=300.0)
    async with start_server(config) as running:
        yield running

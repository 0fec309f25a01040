import os
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "server"))

from room_helpers import server_config  # noqa: E402
from vorn_server import ServerThread  # noqa: E402
from vorn_server.certs import create_certificates  # noqa: E402

from vorn_voice import VornConnectionPool  # noqa: E402


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """One throwaway CA for every server of the session, trusted through SSL_CERT_FILE.

    The variable is set once, before any pool thread could read it, and restored at the end.
    """
    files = create_certificates(tmp_path_factory.mktemp("tls"))
    saved = {name: os.environ.get(name) for name in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    os.environ["SSL_CERT_FILE"] = str(files.ca_file)
    os.environ.pop("SSL_CERT_DIR", None)
    yield files
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


@pytest.fixture
def room_server(tls_files):
    """A reference server (media server and gateway) in a background thread."""
    with ServerThread(server_config(tls_files)).start() as server:
        yield server


@pytest.fixture
async def pool():
    async with VornConnectionPool() as p:
        yield p


@pytest.fixture
def silent_token(room_server):
    """A token for a media server address that swallows every packet: joins stay connecting."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
        sink.bind(("127.0.0.1", 0))
        yield room_server.make_token("silent", "silent", address=f"127.0.0.1:{sink.getsockname()[1]}")

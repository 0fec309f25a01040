import asyncio

import pytest

from server_helpers import connect
from vorn_server import RoomClient, ServerConfig, start_server
from vorn_server.client import session_path

pytestmark = pytest.mark.asyncio

CONNECT = [(b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
           (b":protocol", b"webtransport")]
ORIGIN = [(b"origin", b"null")]


async def test_accepted_session_answers_draft02(server):
    client = await connect(server, open_session=False)
    status = await client.request_session(session_path())
    assert status == "200"
    assert (b"sec-webtransport-http3-draft", b"draft02") in client.response_headers
    # One session per connection.
    assert await client.request_session(session_path()) == "429"
    await client.close()


@pytest.mark.parametrize(
    "headers, status",
    [
        (CONNECT + [(b":path", session_path(api_version="v1").encode())] + ORIGIN, "501"),
        (CONNECT + [(b":path", session_path(api_version=None).encode())] + ORIGIN, "501"),
        (CONNECT + [(b":path", b"/?api-version=v2&version=two")] + ORIGIN, "400"),
        (CONNECT + [(b":path", "/?api-version=v2&uid=é".encode())] + ORIGIN, "400"),
        ([(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"."), (b":path", b"/")], "421"),
    ],
    ids=["v1", "no-api-version", "bad-version", "non-ascii-path", "plain-get"],
)
async def test_refused_requests(server, headers, status):
    client = await connect(server, open_session=False)
    assert await client.request_session("", headers=headers) == status
    # A refused request leaves the connection usable for a proper one.
    assert await client.request_session(session_path()) == "200"
    await client.close()


async def test_connection_without_hello_is_closed(server):
    server.config.hello_timeout = 0.3
    client = await connect(server)
    reason = await client.wait_closed()
    assert reason.error_code == 0x10B


async def test_quiet_connections_are_kept_alive():
    config = ServerConfig(keepalive_interval=0.1)
    async with start_server(config) as server:
        client = await connect(server, idle_timeout=1.5)
        assert await client.join(server.make_token()) == "Ok"
        await asyncio.sleep(3.5)  # more than twice the idle time-out without any traffic of ours
        assert not client.closed.is_set()
        client.call({"Ping": {"id": 1}})
        assert await client.next_event("Pong")


async def test_ipv6_loopback():
    async with start_server(ServerConfig(host="::1")) as server:
        assert server.media_address == f"[::1]:{server.port}"
        assert server.gateway_url == f"https://[::1]:{server.gateway_port}"
        client = await RoomClient.connect("::1", server.port, ca_file=str(server.ca_file))
        assert await client.join(server.make_token()) == "Ok"
        await client.close()

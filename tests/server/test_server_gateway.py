import asyncio
import ssl
import time

import pytest

from server_helpers import BODY, connect, post
from vorn_server.tokens import verify_token

pytestmark = pytest.mark.asyncio

async def test_gateway_trades_a_token_for_a_media_token(server):
    assert len(BODY) == 72
    token = server.make_token("alice", "lobby", audience="gateway", customer="acme", address=None,
                              tgs=["t"])
    status, reply = await post(server, token)
    assert status == 200 and reply["id"] == 1 and reply["jsonrpc"] == "2.0"
    claims = verify_token(reply["result"]["token"], server.keys, "sfu", 0.0).claims
    assert (claims.uid, claims.rid, claims.cid, claims.aud) == ("alice", "lobby", "acme", "sfu")
    assert claims.adr == server.media_address and claims.tgs == ["t"]
    assert claims.exp > time.time() + 60
    # The issued token admits to the media server.
    client = await connect(server)
    assert await client.join(reply["result"]["token"]) == "Ok"
    assert (await client.next_event("Joined"))["Joined"]["customer"] == "acme"


@pytest.mark.parametrize("audience", [None, ["sfu", "gateway"]])
async def test_tokens_without_or_with_several_audiences_are_accepted(server, audience):
    status, reply = await post(server, server.make_token(audience=audience, address=None))
    assert status == 200 and "token" in reply["result"]
    assert verify_token(reply["result"]["token"], server.keys, "sfu", 0.0).claims.cid == "local"


@pytest.mark.parametrize(
    "token, body, method, status, message",
    [
        (None, BODY, "POST", 401, "missing bearer token"),
        ("sfu-only", BODY, "POST", 401, "token has invalid audience"),
        ("expired", BODY, "POST", 401, "token has expired"),
        ("garbage", BODY, "POST", 401, "token is not formatted correctly"),
        ("ok", b"{not json", "POST", 400, "request body is not valid json"),
        ("ok", b'{"jsonrpc":"2.0","id":1,"method":"Nope","params":{}}', "POST", 404, "unknown method"),
        ("ok", b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"tcp"}}', "POST",
         400, "only the quic protocol"),
        ("ok", b"[1]", "POST", 400, "not a JSON-RPC call"),
        ("ok", b"", "GET", 405, "only POST"),
    ],
)
async def test_gateway_refusals_are_json_rpc_errors(server, token, body, method, status, message):
    tokens = {
        "sfu-only": server.make_token(audience="sfu"),
        "expired": server.make_token(audience="gateway", ttl=-60),
        "ok": server.make_token(audience="gateway"),
        "garbage": "garbage",
    }
    got_status, reply = await post(server, tokens.get(token), body, method)
    assert got_status == status
    assert "result" not in reply and message in reply["error"]["message"]
    assert isinstance(reply["error"]["code"], int)


async def test_scripted_gateway_refusal_then_recovery(server):
    server.reject_next_gateway("maintenance")
    token = server.make_token(audience="gateway")
    assert (await post(server, token))[1]["error"]["message"] == "maintenance"
    assert "result" in (await post(server, token))[1]


async def test_keep_alive_serves_several_requests_and_bad_heads_are_refused(server):
    context = ssl.create_default_context(cafile=str(server.ca_file))
    reader, writer = await asyncio.open_connection(
        "localhost", server.gateway_port, ssl=context, server_hostname="localhost")
    token = server.make_token(audience="gateway")
    request = (f"POST /any/path HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
               f"Content-Length: {len(BODY)}\r\n\r\n").encode() + BODY
    for _ in range(2):
        writer.write(request)
        head = await reader.readuntil(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        assert b" 200 " in head and b"token" in await reader.readexactly(length)
    writer.write(b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
    head = await reader.readuntil(b"\r\n\r\n")
    assert b" 411 " in head
    writer.close()

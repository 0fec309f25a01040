#!/usr/bin/env python3
"""Scripted QUIC and HTTPS peers for the transport tests, on loopback only.

Makes a throwaway CA and server certificates (right name, another name, expired),
starts QUIC servers (ALPN h3, datagrams on) and HTTPS servers with them, prints one
JSON line with the CA path and the ports, and runs until stdin closes.

QUIC behaviour:
- client bidi stream: echoed; a stream starting with "!" carries one command line
  (see Peer._command);
- client uni stream: its content comes back on a new server uni stream;
- datagrams: echoed;
- the "lossy" server drops every 8th datagram it receives after the first 16.

HTTPS: POST answers a JSON object describing the request.
"""

import argparse
import asyncio
import datetime
import http.server
import ipaddress
import json
import os
import random
import socket
import ssl
import sys
import threading

try:
    from aioquic.asyncio import QuicConnectionProtocol, serve
    from aioquic.quic.configuration import QuicConfiguration
    from aioquic.quic.events import (
        ConnectionTerminated,
        DatagramFrameReceived,
        StopSendingReceived,
        StreamDataReceived,
        StreamReset,
    )
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
except ImportError as e:  # the C++ tests skip on this
    print(f"SKIP missing python module: {e}", flush=True)
    sys.exit(77)

CLOSES = []  # how client connections ended, as the peer saw it
STREAM_EVENTS = []  # resets and stop requests the clients sent


def make_certs(directory):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vorn test ca")])
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .sign(ca_key, hashes.SHA256())
    )
    paths = {"ca": os.path.join(directory, "ca.pem")}
    with open(paths["ca"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))

    def leaf(label, names, ips, not_before, not_after):
        key = ec.generate_private_key(ec.SECP256R1())
        san = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName(san), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256())
        )
        cert_path = os.path.join(directory, f"{label}.pem")
        key_path = os.path.join(directory, f"{label}.key")
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as f:
            f.write(
                key.private_bytes(
                    serialization.Encoding.PEM,
                    serialization.PrivateFormat.PKCS8,
                    serialization.NoEncryption(),
                )
            )
        paths[label] = (cert_path, key_path)

    day = datetime.timedelta(days=1)
    leaf("right", ["localhost"], ["127.0.0.1", "::1"], now - day, now + 30 * day)
    leaf("wrong", ["other.invalid"], [], now - day, now + 30 * day)
    leaf("expired", ["localhost"], ["127.0.0.1", "::1"], now - 30 * day, now - 2 * day)
    return paths


class Peer(QuicConnectionProtocol):
    lossy = False

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._pending = {}  # stream id -> bytearray (command or uni content)
        self._mode = {}  # stream id -> "echo" | "command" | "done"
        self._received = 0

    def datagram_received(self, data, addr):
        self._received += 1
        if self.lossy and self._received > 16 and self._received % 8 == 0:
            return
        super().datagram_received(data, addr)

    def _addr(self):
        return self._quic._network_paths[0].addr

    def quic_event_received(self, event):
        quic = self._quic
        if isinstance(event, DatagramFrameReceived):
            quic.send_datagram_frame(event.data)
        elif isinstance(event, StreamDataReceived):
            self._stream_data(event)
        elif isinstance(event, StreamReset):
            self._mode[event.stream_id] = "done"
            STREAM_EVENTS.append({"kind": "reset", "stream": event.stream_id, "code": event.error_code})
        elif isinstance(event, StopSendingReceived):
            STREAM_EVENTS.append({"kind": "stop", "stream": event.stream_id, "code": event.error_code})
        elif isinstance(event, ConnectionTerminated):
            CLOSES.append({"code": event.error_code, "reason": event.reason_phrase})
        self.transmit()

    def _stream_data(self, event):
        quic = self._quic
        sid = event.stream_id
        client_initiated = sid % 2 == 0
        uni = sid % 4 >= 2
        if uni:
            if client_initiated:
                buf = self._pending.setdefault(sid, bytearray())
                buf += event.data
                if event.end_stream:
                    out = quic.get_next_available_stream_id(is_unidirectional=True)
                    quic.send_stream_data(out, bytes(buf), end_stream=True)
                    del self._pending[sid]
            return
        mode = self._mode.get(sid)
        if mode is None:
            mode = "command" if client_initiated and event.data[:1] == b"!" else "echo"
            self._mode[sid] = mode
        if mode == "echo":
            if event.data or event.end_stream:
                try:
                    quic.send_stream_data(sid, event.data, end_stream=event.end_stream)
                except (RuntimeError, ValueError):  # the client stopped or reset it
                    self._mode[sid] = "done"
            return
        if mode == "command":
            buf = self._pending.setdefault(sid, bytearray())
            buf += event.data
            if b"\n" in buf:
                line = bytes(buf[: buf.index(b"\n")]).decode()
                self._mode[sid] = "done"
                del self._pending[sid]
                self._command(sid, line[1:].split(" ", 2))

    def _reply(self, sid, text):
        self._quic.send_stream_data(sid, text.encode(), end_stream=True)

    def _command(self, sid, words):
        quic = self._quic
        name = words[0]
        if name == "reset":  # RESET_STREAM on our sending side
            quic.send_stream_data(sid, b"partial")
            quic.reset_stream(sid, int(words[1]))
        elif name == "stop":  # STOP_SENDING towards the client's sending side
            quic.stop_stream(sid, int(words[1]))
        elif name == "close":
            quic.close(error_code=int(words[1]), reason_phrase=words[2] if len(words) > 2 else "")
        elif name == "uni":  # opens N uni streams, one byte each, finished
            for i in range(int(words[1])):
                out = quic.get_next_available_stream_id(is_unidirectional=True)
                quic.send_stream_data(out, bytes([i % 256]), end_stream=True)
            self._reply(sid, "ok")
        elif name == "limits":
            self._reply(sid, f"{quic._remote_max_streams_uni} {quic._remote_max_streams_bidi}")
        elif name == "bidi":  # opens a bidi stream that greets and then echoes
            out = quic.get_next_available_stream_id()
            self._mode[out] = "echo"
            quic.send_stream_data(out, b"hello from server")
            self._reply(sid, "ok")
        elif name == "big":  # sends N bytes of a counting pattern
            n = int(words[1])
            quic.send_stream_data(sid, bytes(i % 251 for i in range(n)), end_stream=True)
        elif name == "garbage":  # raw UDP noise to the client's address
            rng = random.Random(int(words[1]))
            sock = self._transport
            for i in range(int(words[1])):
                size = rng.randrange(1, 1400)
                data = bytes(rng.randrange(256) for _ in range(size))
                if i % 3 == 0:  # looks like a short-header packet
                    data = bytes([0x40 | (data[0] & 0x3F)]) + data[1:]
                sock.sendto(data, self._addr())
            self._reply(sid, "ok")
        elif name == "closes":
            self._reply(sid, json.dumps(CLOSES))
        elif name == "stream_events":
            self._reply(sid, json.dumps(STREAM_EVENTS))
        else:
            self._reply(sid, f"unknown command {name}")


class LossyPeer(Peer):
    lossy = True


class HttpsHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        out = json.dumps(
            {
                "method": "POST",
                "path": self.path,
                "user_agent": self.headers.get("User-Agent"),
                "authorization": self.headers.get("Authorization"),
                "content_type": self.headers.get("Content-Type"),
                "body": body,
            }
        ).encode()
        status = 418 if self.path == "/teapot" else 200
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


def start_https(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HttpsHandler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


async def start_quic(cert, key, host, protocol=Peer):
    config = QuicConfiguration(is_client=False, alpn_protocols=["h3"], max_datagram_frame_size=65536)
    config.load_cert_chain(cert, key)
    server = await serve(host, 0, configuration=config, create_protocol=protocol)
    return server._transport.get_extra_info("sockname")[1]


def ipv6_loopback():
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    paths = make_certs(args.dir)

    quic = {}
    for label in ("right", "wrong", "expired"):
        quic[label] = await start_quic(*paths[label], "127.0.0.1")
    quic["lossy"] = await start_quic(*paths["right"], "127.0.0.1", LossyPeer)
    quic["right6"] = await start_quic(*paths["right"], "::1") if ipv6_loopback() else None
    https = {label: start_https(*paths[label]) for label in ("right", "wrong", "expired")}
    print(json.dumps({"ca": paths["ca"], "quic": quic, "https": https}), flush=True)

    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)  # until the test process goes away
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())

#!/usr/bin/env python3
"""Scripted HTTP/3 + WebTransport server for the transport tests, on loopback only.

HTTP/3 is spoken by hand on aioquic's QUIC layer so that every misbehaviour can be
produced. The path of the client's CONNECT picks what the server does (the query is
ignored); the server answers from its own control stream and streams:

  /echo                 a well-behaved server
  /status/<s>           answers <s> (404, 501, 201), "none" (no :status), "data" (a DATA
                        frame first), "extra" (200 with extra headers)
  /control/<c>          its control stream: goaway, second, no-datagram, draft-datagram,
                        reserved-first, end, garbage
  /uni/streams          opens push, reserved-type, QPACK and WebTransport uni streams (one
                        with a bad hello), then data on the QPACK encoder stream
  /uni/stalled          opens uni streams that stall inside their stream type, session ID
                        and hello and never end, then a WebTransport uni stream with hello 5
  /bidi/streams         opens bidi streams: foreign session, own session, CONNECT with a
                        query, GET, DATA first
  /finish               data on the request stream, then its end
  /garbage              random bytes on new streams, on the request stream and as
                        datagrams, then a valid WebTransport uni stream, then garbage on
                        its control stream

In every session: datagrams are echoed; a client WebTransport uni stream comes back
on a server WebTransport uni stream once finished; a client WebTransport bidi stream
is echoed, unless it starts with "!" and a command line:
  !report N     waits until N stream events were seen on server-opened streams
                (or 5 s) and answers them as JSON
  !control      answers the client's control stream bytes in hex

Prints one JSON line with the CA path and the port, and runs until stdin closes.
"""

import argparse
import asyncio
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import pylsqpack
    from aioquic.asyncio import QuicConnectionProtocol
    from aioquic.quic.events import (
        DatagramFrameReceived,
        StopSendingReceived,
        StreamDataReceived,
        StreamReset,
    )

    from quic_echo_peer import make_certs, start_quic
except ImportError as e:  # the C++ tests skip on this
    print(f"SKIP missing python module: {e}", flush=True)
    sys.exit(77)


TRICKLED_STREAMS = 20


def varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return (0x4000 | v).to_bytes(2, "big")
    if v < 0x40000000:
        return (0x80000000 | v).to_bytes(4, "big")
    return (0xC000000000000000 | v).to_bytes(8, "big")


def read_varint(buf, pos):
    if pos >= len(buf):
        return None, pos
    n = 1 << (buf[pos] >> 6)
    if pos + n > len(buf):
        return None, pos
    v = buf[pos] & 0x3F
    for b in buf[pos + 1 : pos + n]:
        v = v << 8 | b
    return v, pos + n


def frame(ftype, payload):
    return varint(ftype) + varint(len(payload)) + payload


def settings(pairs):
    return frame(0x04, b"".join(varint(k) + varint(v) for k, v in pairs))


GOOD_SETTINGS = [(0x1, 0), (0x8, 1), (0x33, 1), (0x2B603742, 1), (0x1F * 7 + 0x21, 9)]


def headers_frame(stream_id, headers):
    _, block = pylsqpack.Encoder().encode(stream_id, headers)
    return frame(0x01, block)


def msgpack_hello(address):
    # {"Socket": {"address": a, "priority": 0, "label": 0}} with a < 128
    return (
        b"\x81\xa6Socket\x83\xa7address" + bytes([address]) + b"\xa8priority\x00\xa5label\x00"
    )


class H3Peer(QuicConnectionProtocol):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._rx = {}  # stream id -> bytearray
        self._kind = {}  # stream id -> what the stream is
        self._session = None  # request stream id
        self._labels = {}  # server-opened bidi stream id -> label
        self._events = []
        self._waiters = []
        self._control_bytes = bytearray()
        self._rng = random.Random(7)
        self._qpack_encoder_stream = None

    # --- helpers ---

    def _uni(self, data, end=False):
        sid = self._quic.get_next_available_stream_id(is_unidirectional=True)
        self._quic.send_stream_data(sid, data, end_stream=end)
        return sid

    def _bidi(self, label, data, end=False):
        sid = self._quic.get_next_available_stream_id()
        self._labels[sid] = label
        self._quic.send_stream_data(sid, data, end_stream=end)
        return sid

    def _event(self, **kw):
        self._events.append(kw)
        for w in self._waiters:
            w.set()

    def _later(self, delay, fn):
        def run():
            try:
                fn()
            except Exception:  # the connection may be gone
                return
            self.transmit()

        asyncio.get_running_loop().call_later(delay, run)

    # --- events ---

    def quic_event_received(self, event):
        if isinstance(event, DatagramFrameReceived):
            self._quic.send_datagram_frame(event.data)
        elif isinstance(event, StreamDataReceived):
            self._data(event.stream_id, event.data, event.end_stream)
        elif isinstance(event, StreamReset):
            if event.stream_id in self._labels:
                self._event(label=self._labels[event.stream_id], kind="reset", code=event.error_code)
        elif isinstance(event, StopSendingReceived):
            if event.stream_id in self._labels:
                self._event(label=self._labels[event.stream_id], kind="stop", code=event.error_code)
            elif self._kind.get(event.stream_id, "").startswith("uni:"):
                self._event(label=self._kind[event.stream_id], kind="stop", code=event.error_code)
        self.transmit()

    def _data(self, sid, data, end):
        buf = self._rx.setdefault(sid, bytearray())
        buf += data
        client = sid % 2 == 0
        uni = sid % 4 >= 2
        if not client:
            if sid in self._labels:
                self._server_bidi_reply(sid, buf, end)
            return
        if uni:
            self._client_uni(sid, buf, end)
        elif sid == 0 or self._kind.get(sid) == "request":
            self._request(sid, buf, end)
        else:
            self._client_bidi(sid, buf, end)

    def _client_uni(self, sid, buf, end):
        kind = self._kind.get(sid)
        if kind is None:
            t, pos = read_varint(buf, 0)
            if t is None:
                return
            kind = self._kind[sid] = "control" if t == 0 else "wt" if t == 0x54 else "other"
        if kind == "control":
            self._control_bytes = buf
        elif kind == "wt" and end:
            # Send the content (after type and session ID) back on a new stream.
            _, pos = read_varint(buf, 0)
            _, pos = read_varint(buf, pos)
            self._uni(varint(0x54) + varint(self._session or 0) + bytes(buf[pos:]), end=True)

    def _client_bidi(self, sid, buf, end):
        kind = self._kind.get(sid)
        if kind is None:
            t, pos = read_varint(buf, 0)
            s, pos = read_varint(buf, pos)
            if s is None:
                return
            del buf[:pos]
            kind = self._kind[sid] = "command" if buf[:1] == b"!" else "echo"
            if kind == "echo" and not buf and not end:
                return
        if kind == "echo":
            self._quic.send_stream_data(sid, bytes(buf), end_stream=end)
            buf.clear()
            return
        if b"\n" in buf and kind == "command":
            self._kind[sid] = "done"
            words = bytes(buf[1 : buf.index(b"\n")]).decode().split()
            asyncio.ensure_future(self._command(sid, words))

    async def _command(self, sid, words):
        if words[0] == "report":
            want = int(words[1])
            waiter = asyncio.Event()
            self._waiters.append(waiter)
            deadline = asyncio.get_running_loop().time() + 5
            while len(self._events) < want and asyncio.get_running_loop().time() < deadline:
                waiter.clear()
                try:
                    await asyncio.wait_for(waiter.wait(), 0.5)
                except asyncio.TimeoutError:
                    pass
            reply = json.dumps(sorted(self._events, key=lambda e: (e["label"], e["kind"])))
        elif words[0] == "control":
            reply = bytes(self._control_bytes).hex()
        else:
            reply = "unknown command"
        try:
            self._quic.send_stream_data(sid, reply.encode(), end_stream=True)
            self.transmit()
        except Exception:
            pass

    def _server_bidi_reply(self, sid, buf, end):
        label = self._labels[sid]
        t, pos = read_varint(buf, 0)
        n, pos = read_varint(buf, pos)
        if t == 0x01 and n is not None and len(buf) >= pos + n:
            _, headers = pylsqpack.Decoder(0, 0).feed_header(sid, bytes(buf[pos : pos + n]))
            status = dict(headers).get(b":status", b"").decode()
            self._event(label=label, kind="reply", status=status)
            del buf[: pos + n]
        if end:
            self._event(label=label, kind="fin", extra=len(buf))

    # --- the session ---

    def _request(self, sid, buf, end):
        if self._session is not None:
            return
        t, pos = read_varint(buf, 0)
        n, pos = read_varint(buf, pos)
        if t is None or n is None or len(buf) < pos + n:
            return
        _, headers = pylsqpack.Decoder(0, 0).feed_header(sid, bytes(buf[pos : pos + n]))
        path = dict(headers).get(b":path", b"/").decode().split("?")[0]
        self._session = sid
        self._kind[sid] = "request"
        self._scenario(sid, path)

    def _control(self, body, end=False):
        return self._uni(varint(0) + body, end=end)

    def _scenario(self, sid, path):
        quic = self._quic
        ok = [(b":status", b"200"), (b"sec-webtransport-http3-draft", b"draft02")]
        good = settings(GOOD_SETTINGS) + frame(0x21, b"hi")
        parts = path.strip("/").split("/")
        if parts[0] == "status":
            self._control(good)
            what = parts[1]
            if what == "none":
                quic.send_stream_data(sid, headers_frame(sid, [(b"server", b"h3 peer")]))
            elif what == "data":
                quic.send_stream_data(sid, frame(0x00, b"hello"))
            elif what == "extra":
                quic.send_stream_data(sid, headers_frame(sid, ok + [(b"x-extra", b"1")]))
            else:
                quic.send_stream_data(sid, headers_frame(sid, [(b":status", what.encode())]))
            return
        if parts[0] == "control":
            what = parts[1]
            if what == "goaway":
                self._control(good + frame(0x07, varint(0)))
            elif what == "second":
                self._control(good)
                self._later(0.05, lambda: self._control(settings(GOOD_SETTINGS)))
            elif what == "no-datagram":
                self._control(settings([(0x8, 1), (0x2B603742, 1)]))
            elif what == "draft-datagram":
                self._control(settings([(0xFFD277, 1), (0x2B603742, 1)]))
            elif what == "reserved-first":
                self._control(frame(0x21, b"") + settings(GOOD_SETTINGS))
            elif what == "end":
                self._control(good, end=True)
            elif what == "garbage":
                self._control(good + bytes([0x02, 0x05, 1, 2, 3, 4, 5]))
            quic.send_stream_data(sid, headers_frame(sid, ok))
            return

        ctrl = self._control(good)
        quic.send_stream_data(sid, headers_frame(sid, ok))
        wt = varint(0x54) + varint(sid // 4)
        if path == "/uni/streams":
            push = self._uni(varint(0x01) + b"push data")
            reserved = self._uni(varint(0x21) + b"reserved")
            self._kind[push] = "uni:push"
            self._kind[reserved] = "uni:reserved"
            enc = self._uni(varint(0x02))
            self._kind[enc] = "uni:qpack-encoder"
            dec = self._uni(varint(0x03))
            self._kind[dec] = "uni:qpack-decoder"
            self._uni(wt + b"\xc1 not a hello", end=True)
            self._uni(wt + msgpack_hello(5) + b"first payload", end=True)
            self._later(0.2, lambda: quic.send_stream_data(enc, b"\x3f\xe1\x1f"))
        elif path == "/uni/trickle":
            # Session streams whose stream type, session ID and content arrive
            # in separate packets, one stream every 15 ms.
            def trickle(i):
                uni = self._uni(wt[:1])
                self._later(0.005, lambda: quic.send_stream_data(uni, wt[1:]))
                content = msgpack_hello(i) + b"stream %d" % i
                self._later(0.010, lambda: quic.send_stream_data(uni, content, end_stream=True))

            for i in range(TRICKLED_STREAMS):
                self._later(0.015 * i, lambda i=i: trickle(i))
        elif path == "/uni/stalled":
            hello = msgpack_hello(6)
            for stalled in (b"\x40", varint(0x54), wt, wt + hello[: len(hello) // 2]):
                self._uni(stalled)
            self._later(0.05, lambda: self._uni(wt + msgpack_hello(5) + b"after the stalled ones", end=True))
        elif path == "/bidi/streams":
            self._bidi("foreign-session", varint(0x41) + varint(sid // 4 + 1) + b"data")
            self._bidi("own-session", varint(0x41) + varint(sid // 4) + b"data")
            self._bidi(
                "connect",
                headers_frame(
                    0,
                    [
                        (b":method", b"CONNECT"),
                        (b":scheme", b"https"),
                        (b":authority", b"x"),
                        (b":path", b"/room?api-version=v2&version=2.1.0&uid=u"),
                        (b":protocol", b"webtransport"),
                    ],
                ),
            )
            self._bidi(
                "get",
                headers_frame(
                    0, [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"x"), (b":path", b"/")]
                ),
            )
            self._bidi("data-first", frame(0x00, b"body"))
        elif path == "/finish":
            self._later(0.1, lambda: quic.send_stream_data(sid, frame(0x00, b"late") + b"\x99\x98", end_stream=True))
        elif path == "/garbage":
            rng = self._rng

            def noise(n):
                return bytes(rng.randrange(256) for _ in range(rng.randrange(8, n)))

            for _ in range(6):
                # Any type but control, which is a connection error of its own.
                first = noise(200)
                if first[0] == 0:
                    first = b"\x3f" + first[1:]
                self._uni(first, end=rng.random() < 0.5)
                self._uni(wt + noise(200), end=True)
                self._bidi("garbage", noise(200))
                quic.send_stream_data(sid, noise(200))
                quic.send_datagram_frame(noise(1000))
            self._uni(wt + b"\x92\x01", end=True)  # the stream ends inside its hello
            self._later(0.1, lambda: self._uni(wt + msgpack_hello(9) + b"after garbage", end=True))
            self._later(0.3, lambda: quic.send_stream_data(ctrl, bytes([0x02, 0x05, 1, 2, 3, 4, 5])))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    paths = make_certs(args.dir)
    port = await start_quic(*paths["right"], "127.0.0.1", H3Peer)
    print(json.dumps({"ca": paths["ca"], "port": port}), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)  # until the test process goes away
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())

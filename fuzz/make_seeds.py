#!/usr/bin/env python3
"""Writes the small seed corpora in fuzz/corpus/NAME; run again after changing a seed."""
import json
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(name, label, data):
    d = os.path.join(here, "corpus", name)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, label), "wb") as f:
        f.write(data)


put("pt_args", "client", r"shared-secret=ab\;c;k=v=w;k=second")
put("pt_args", "server", r"zarn4:cert=AAAA\=;zarn4:iat-mode=0;zarn2:k=\\v")
put("pt_args", "escape", "a=b\\")

for i, u in enumerate([
        "socks5://user:secret-password@127.0.0.1:1080",
        "http://[::1]:8080/a%20b/c?q=1&r#frag",
        "https://h.example/p",
        "//host:1/path",
        "mailto:x@y",
        "http://%zz@h/",
]):
    put("pt_url", f"u{i}", u)

put("flags", "ok", b"-enable=true\0--logLevel\0INFO\0-port=99\0rest\0more")
put("flags", "dashes", b"--\0-enable")
put("flags", "bad", b"-port=x\0-h")

for i, a in enumerate(["127.0.0.1:80", "[::1]:443", "[fe80::1%eth0]:1",
                       "::ffff:192.0.2.1", "1.2.3.04", "2001:db8::1:0:0:1",
                       "host\0" + "65535", "a:b:c"]):
    put("addr", f"a{i}", a)

# SOCKS5: read size, then a greeting and a CONNECT request.
no_auth = bytes([5, 1, 0]) + bytes([5, 1, 0, 1, 127, 0, 0, 1]) + struct.pack(">H", 80)
creds = b"shared-secret=ab;k=v"
user_pass = (bytes([5, 1, 2]) + bytes([1, len(creds)]) + creds + bytes([1, 1, 0]) +
             bytes([5, 1, 0, 3, 11]) + b"example.com" + struct.pack(">H", 443))
v6 = bytes([5, 2, 0, 2]) + bytes([5, 1, 0, 4]) + bytes(15) + b"\x01" + struct.pack(">H", 22)
for name in ("socks_pt", "socks_zarn4"):
    put(name, "noauth", b"\x10" + no_auth)
    put(name, "userpass", b"\x02" + user_pass)
    put(name, "ipv6", b"\x00" + v6)

for i, (mode, text) in enumerate([(0, "aGVsbG8gd29ybGQ="), (1, "aGVsbG8\r\nd29ybGQ"),
                                   (2, "-_-_"), (4, "nbswy3dp"), (0, "00ff\nAB")]):
    put("encoding", f"e{i}", bytes([mode, 3]) + text.encode())

state = {"node-id": "00" * 20, "private-key": "11" * 32, "public-key": "22" * 32,
         "drbg-seed": "33" * 24, "iat-mode": 0}
put("zarn4_state", "state", b"\x00" + json.dumps(state).encode())
put("zarn4_state", "cert", b"\x02" + b"A" * 70)

import base64
raw = bytes(range(144))
ticket = {"127.0.0.1:443": {"key-ticket": base64.b32encode(raw).decode(), "issuedAt": 1699990000},
          "[::1]:80": {"key-ticket": "AAAA", "issuedAt": 1}}
put("drovik_tickets", "one", json.dumps(ticket))
put("drovik_tickets", "empty", "{}")

# wendle: records, broker messages and offers.
put("wendle_encapsulation", "records", b"\x00\x00\x81a\x40\x05\x00\x00\x00\x00\x00\xc0\x40" + b"x" * 64)
put("wendle_encapsulation", "too_long", b"\x03\x40\x80\x80\x01")
put("wendle_messages", "answer", json.dumps({"answer": json.dumps({"type": "answer", "sdp": "v=0\r\n"})}))
put("wendle_messages", "desc", json.dumps({"type": "offer", "sdp": "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}))
put("wendle_messages", "error", '{"error":"no proxies","x":[1,2,{}]}')
with open(os.path.join(here, "..", "tests", "data", "wendle", "offer_aiortc.sdp"), "rb") as f:
    put("wendle_strip", "aiortc", f.read())
put("wendle_strip", "kinds",
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP x\r\n"
    "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host generation 0\r\n"
    "a=candidate:2 1 udp 1686052607 203.0.113.9 40000 typ srflx raddr 10.0.0.1 rport 5\r\n"
    "a=candidate:3 1 udp 2122260223 abc.local 50000 typ host\r\n")
put("wendle_armor", "page", b"\x07<!doctype html><html><head><style>pre{}</style></head><body>"
    b"<pre>\n0eyJhbnN3ZXIiOiJ4In0=\n</pre><!-- c --></body></html>")
put("wendle_armor", "errors", b"\x01<pre>1AAA</pre><pre><pre>&amp;&#x30;</PRE>")
put("html_tokenizer", "mixed", b"\x03<!DOCTYPE html><p class='a>b'>x&notin;&#x41;</p><br/>"
    b"<script>a<b</script><!-- c --!><?pi?></>")

# Names with bytes a resolver would treat specially: the SOCKS servers refuse them.
nul_name = b"127.0.0.1\0.evil.example"
for name in ("socks_pt", "socks_zarn4"):
    put(name, "nul_name", b"\x10" + bytes([5, 1, 0]) + bytes([5, 1, 0, 3, len(nul_name)]) + nul_name +
        struct.pack(">H", 80))
put("pt_url", "password_like_error", "http://user:invalid URL escape@h:1/")
put("pt_url", "password_escape", "socks5://u:pa%zzss-word@[::1]:1080")

# The inputs below are the fuzz targets' own little programs (a mode byte, sizes as
# big-endian u16s, then data), set up as the unit tests exercise each codec.
u16 = lambda v: struct.pack(">H", v)


def framing_packets(chunk, packets):
    out = b"\x00" + u16(chunk)
    for ptype, payload, pad in packets:
        out += bytes([ptype]) + u16(len(payload)) + payload + u16(pad)
    return out


put("zarn4_framing", "small", framing_packets(7, [(0, b"hello", 0), (1, b"", 100), (0, b"x", 3)]))
put("zarn4_framing", "full", framing_packets(1448, [(0, bytes(range(256)) * 5 + bytes(147), 0)]))
put("zarn4_framing", "byte_reads", framing_packets(0, [(0, b"a" * 600, 200), (2, b"\x00" * 24, 0)]))
put("zarn4_framing", "garbage", b"\x01" + u16(100) + bytes((i * 37) & 0xFF for i in range(300)))

put("zarn4_handshake", "garbage", b"\x00" + bytes((i * 11) & 0xFF for i in range(200)))
put("zarn4_handshake", "cut", b"\x01" + u16(0) + u16(0) + u16(100))
put("zarn4_handshake", "tail", b"\x01" + u16(1000) + u16(100) + u16(0xFFFF) + b"extra")
put("zarn4_handshake", "exchange", b"\x02" + u16(77) + u16(300) + u16(50) + b"\x00" * 40)

vectors = os.path.join(here, "..", "tests", "zarn4", "internal", "x25519ell2", "dirty_vectors.inc")
with open(vectors) as f:
    for i, line in enumerate(f):
        fields = [x.strip(' "{}\n') for x in line.split(",")]
        if len(fields) >= 2 and len(fields[0]) == 64 and i < 4:
            put("x25519ell2", f"v{i}", bytes.fromhex(fields[0]) + bytes([int(fields[1], 16)]))
put("x25519ell2", "zero", bytes(33))
put("x25519ell2", "top", b"\xff" * 33)

# zarn2/short-padding-length is not written here: its four bytes after the cut announce no
# padding under the fixed stream's genuine message (a shorter script that makes a handshake).
for name in ("zarn2", "zarn3"):
    put(name, "garbage", b"\x00" + u16(512) + bytes((i * 29) & 0xFF for i in range(400)))
    put(name, "cut", b"\x01" + u16(64) + u16(150) + b"\x00")
    put(name, "flip", b"\x02" + u16(2047) + u16(20) + b"\x80" + b"after")

put("drovik_packet", "bursts", b"\x00" + u16(1400) + b"\x07" + b"\x01" + u16(1000) + b"p" * 1000 +
    b"\x00" + b"\x02" + u16(10) + b"0123456789")
put("drovik_packet", "small_reads", b"\x00" + u16(2) + b"\x02" + b"\x03" + u16(300) + b"q" * 300)
put("drovik_packet", "garbage", b"\x01" + u16(64) + b"\x00" + bytes((i * 53) & 0xFF for i in range(500)))

put("stun", "rfc5769_response", bytes.fromhex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "00200008" "0001a147e112a643" "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96"))
put("stun", "other_address", bytes.fromhex(
    "010100182112a442000000000000000000000000"
    "0020000800010000e112a643" "802c000800010d977f000002"))
put("wendle_scrub", "lines", "2026/12/22 07:40:01 dial 10.0.0.1:5000 failed\n"
    "to [2001:db8::1]:443 ok, fe80::1 up\n10.0.0.1 10.0.0.2\nversion 1.2.3.4:\n12:30:45 a:b:c:d:e:f\n")


# http1_response: read size (u16), a HEAD flag byte (0xff), then the server's bytes.
put("http1_response", "length", u16(16) + b"\x00" + b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
put("http1_response", "chunked", u16(3) + b"\x00" +
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
put("http1_response", "interim", u16(256) + b"\x00" +
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 503 Service Unavailable\r\n\r\nbye")
put("http1_response", "head", u16(7) + b"\xff" + b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n")
put("http1_response", "two_digit_status", u16(3) + b"\x00" +
    b"HTTP/1.1 20 OK\r\nTransfer-Encoding: ch}nked\r\n\r\n3\r`abc\r\n0\r\n\r\n")

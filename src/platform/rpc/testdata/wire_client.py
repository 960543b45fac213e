#!/usr/bin/python3
"""A client of the remote-object wire, written from its description alone.

Usage: wire_client.py PORT TUBID SWISSNUM CLIENT_PEM

Talks to a tub on 127.0.0.1:PORT that serves the test interface (add, echo,
fail, make_thing, call_thing, is_mine, take_share) under SWISSNUM and
accepts frames of at most 65536 bytes. Prints "all ok" when every check
passed; any failed check ends it with a traceback.
"""
import base64
import hashlib
import socket
import ssl
import struct
import sys

import cbor2

UPGRADE = b"Upgrade: TLS/1.3, QRPC/1\r\n"
SWITCHING = b"HTTP/1.1 101 Switching Protocols\r\n" + UPGRADE + b"Connection: Upgrade\r\n\r\n"
REF, RETURNED_REF = 40100, 40101
TEST, THING = "RITest.rpc-test.example", "RIThing.rpc-test.example"


def b32(data):
    return base64.b32encode(data).decode().rstrip("=").lower()


def tlv(der, i):
    """(content start, end) of the DER item at i."""
    length, i = der[i + 1], i + 2
    if length & 0x80:
        n = length & 0x7F
        length, i = int.from_bytes(der[i:i + n], "big"), i + n
    return i, i + length


def spki_of(cert_der):
    """The DER SubjectPublicKeyInfo of a DER certificate."""
    tbs, _ = tlv(cert_der, 0)
    i, _ = tlv(cert_der, tbs)
    fields = []
    while len(fields) < 7:
        _, end = tlv(cert_der, i)
        fields.append((cert_der[i], i, end))
        i = end
    if fields[0][0] == 0xA0:  # explicit version
        fields = fields[1:]
    _, start, end = fields[5]  # serial, signature, issuer, validity, subject, key
    return cert_der[start:end]


def preamble(tubid):
    return (f"GET /id/{tubid} HTTP/1.1\r\nHost: {tubid}\r\n".encode() + UPGRADE +
            b"Connection: Upgrade\r\n\r\n")


def read_head(sock):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        c = sock.recv(1)
        if not c:
            break
        head += c
    return head


class Conn:
    def __init__(self, port, tubid, pem, hello=None):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        raw.sendall(preamble(tubid))
        assert read_head(raw) == SWITCHING
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the peer is checked by its key below
        if pem:
            ctx.load_cert_chain(pem)
        self.s = ctx.wrap_socket(raw)
        der = self.s.getpeercert(binary_form=True)
        assert b32(hashlib.sha256(spki_of(der)).digest()[:20]) == tubid
        self.buf = b""
        self.reqid = 0
        self.decrefs = []
        self.send(hello or ["hello", {"v": 1, "max-message": 1 << 30}])
        self.hello = self.recv()

    def send(self, message):
        data = cbor2.dumps(message)
        self.s.sendall(struct.pack(">I", len(data)) + data)

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def recv(self):
        (n,) = struct.unpack(">I", self.read(4))
        return cbor2.loads(self.read(n))

    def handle(self, m):
        if m[0] == "call":  # the server calls our object 7
            _, rid, clid, method, args = m
            assert (clid, method, args) == (7, "get_value", [])
            self.send(["answer", rid, 42])
        elif m[0] == "decref":
            self.decrefs.append(m[1:])
        elif m[0] == "ping":
            self.send(["pong", m[1]])
        else:
            raise AssertionError(f"unexpected {m!r}")

    def call(self, target, method, *args):
        self.reqid += 1
        self.send(["call", self.reqid, target, method, list(args)])
        while True:
            m = self.recv()
            if m[0] in ("answer", "error") and m[1] == self.reqid:
                return m
            self.handle(m)

    def answer(self, target, method, *args):
        m = self.call(target, method, *args)
        assert m[0] == "answer", m
        return m[2]

    def refused(self, target, method, *args):
        m = self.call(target, method, *args)
        assert m[0] == "error" and m[2]["violation"] is True, m
        return m[2]


def expect_eof(conn):
    try:
        while True:
            m = conn.recv()
            assert m[0] == "close", m
    except (EOFError, ConnectionResetError, ssl.SSLError):
        return


def main(port, tubid, swissnum, pem):
    port = int(port)
    for request, status in ((preamble("a" * 32), b"HTTP/1.1 404 "),
                            (b"GET / HTTP/1.0\r\n\r\n", b"HTTP/1.1 400 ")):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            raw.sendall(request)
            assert read_head(raw).startswith(status)
            assert raw.recv(1) == b""
    print("ok preamble refusals")

    c = Conn(port, tubid, pem)
    assert c.hello[0] == "hello" and c.hello[1]["v"] == 1 and c.hello[1]["max-message"] == 65536
    ref = c.answer(0, "resolve", swissnum)
    assert isinstance(ref, cbor2.CBORTag) and ref.tag == REF and ref.value[0] == TEST, ref
    t = ref.value[1]
    assert c.call(0, "resolve", "nosuchname")[2] == {"type": "KeyError", "text": "unknown name",
                                                     "violation": False}
    print("ok resolve")

    assert c.answer(t, "add", 2, 3) == 5
    assert c.answer(t, "add", 2) == 7
    assert c.answer(t, "take_share", b"abc", {1, 2}) == 5
    assert c.answer(t, "echo", 2 ** 64) == 2 ** 64
    assert c.answer(t, "echo", {b"k": [None, True, -1, "x"]}) == {b"k": [None, True, -1, "x"]}
    print("ok calls")

    err = c.refused(t, "add", "x", 1)
    assert err["type"] == "platform.rpc.errors.Violation" and "expected int" in err["text"], err
    c.refused(t, "take_share", b"", set(range(257)))
    c.refused(t, "echo", cbor2.CBORTag(99, 1))
    c.refused(t, "no_such_method")
    c.refused(12345, "add", 1, 2)
    assert c.call(t, "fail", "KeyError")[2] == {"type": "KeyError", "text": "no such key",
                                                "violation": False}
    print("ok refusals and remote errors")

    # Our object 7 goes to the server, which calls it back and then lets go.
    assert c.answer(t, "call_thing", cbor2.CBORTag(REF, [THING, 7])) == 420
    while not c.decrefs:
        c.handle(c.recv())
    assert c.decrefs == [[7, 1]], c.decrefs
    thing = c.answer(t, "make_thing", 5)
    again = c.answer(t, "make_thing", 5)
    assert thing.tag == REF and thing.value == again.value == [THING, thing.value[1]]
    clid = thing.value[1]
    assert c.answer(clid, "get_value") == 5
    assert c.answer(t, "is_mine", cbor2.CBORTag(RETURNED_REF, [clid])) is True
    c.send(["decref", clid, 1])  # received twice: one more holder remains
    assert c.answer(clid, "get_value") == 5
    c.send(["decref", clid, 1])
    c.refused(clid, "get_value")
    print("ok references")

    c.send(["ping", 17])
    while True:
        m = c.recv()
        if m[0] == "pong":
            assert m[1] == 17
            break
        c.handle(m)
    c.s.sendall(struct.pack(">I", 65537))  # over the limit: the connection ends
    expect_eof(c)
    print("ok ping and frame limit")

    old = Conn(port, tubid, pem, hello=["hello", {"v": 2, "max-message": 1000}])
    assert old.hello[0] == "hello"
    assert old.recv() == ["close", "unsupported version"]
    expect_eof(old)
    try:
        anonymous = Conn(port, tubid, None)
        expect_eof(anonymous)
    except (EOFError, ConnectionResetError, ssl.SSLError):
        pass
    print("ok version and client certificate required")
    print("all ok")


if __name__ == "__main__":
    main(*sys.argv[1:])

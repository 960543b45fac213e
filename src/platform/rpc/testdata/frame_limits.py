#!/usr/bin/python3
"""A peer that sends frames at and past what a tub accepts.

Usage: frame_limits.py PORT TUBID CLIENT_PEM SCENARIO ARGS...

  unresolved
      Before resolving anything, a frame of 65536 bytes is answered and a
      header announcing 65537 ends the connection.
  oversized SWISSNUM LIMIT
      After resolving SWISSNUM (an object whose calls take at most LIMIT
      bytes), a call of LIMIT - 100 bytes is answered and a header
      announcing LIMIT + 100000 ends the connection before any body.
  budget SWISSNUM FRAME N
      One connection sends a third of a FRAME-byte take_share call and then
      nothing; N others send whole FRAME-byte calls in interleaved pieces.
      Prints "answered N" when all N were answered.

Prints "ok" and the scenario's lines; a failed check ends with a traceback.
"""
import struct
import sys
import threading
import time

import cbor2

from wire_client import Conn, expect_eof

TEST = "RITest.rpc-test.example"


def frame(message):
    data = cbor2.dumps(message)
    return struct.pack(">I", len(data)) + data


def padded_call(reqid, target, method, size, tail_args=()):
    """A call frame of exactly `size` bytes (header included) whose first
    argument is a byte string."""
    body = size - 4
    base = len(cbor2.dumps(["call", reqid, target, method, [b"", *tail_args]]))
    for head_growth in (0, 1, 2, 4, 8):  # a longer string has a longer head
        pad = body - base - head_growth
        data = cbor2.dumps(["call", reqid, target, method, [b"x" * pad, *tail_args]])
        if len(data) == body:
            return struct.pack(">I", len(data)) + data
    raise AssertionError(f"no padding gives {size} bytes")


def unresolved(port, tubid, pem):
    c = Conn(port, tubid, pem)
    c.reqid += 1
    data = cbor2.dumps(["call", c.reqid, 0, "resolve", ["n" * (65536 - 40)]])
    data = cbor2.dumps(["call", c.reqid, 0, "resolve", ["n" * (65536 - 40 + 65536 - len(data))]])
    assert len(data) == 65536, len(data)
    c.s.sendall(struct.pack(">I", len(data)) + data)
    m = c.recv()
    assert m[0] == "error" and m[2]["text"] == "unknown name", m
    print("answered at 65536")
    c.s.sendall(struct.pack(">I", 65537) + b"\0" * 1000)
    expect_eof(c)
    print("closed at 65537")


def oversized(port, tubid, pem, swissnum, limit):
    limit = int(limit)
    c = Conn(port, tubid, pem)
    ref = c.answer(0, "resolve", swissnum)
    target = ref.value[1]
    c.reqid += 1
    c.s.sendall(padded_call(c.reqid, target, "put", limit - 100))
    m = c.recv()
    assert m[0] == "answer" and m[1] == c.reqid, m
    print("answered below the limit")
    c.s.sendall(struct.pack(">I", limit + 100000))
    expect_eof(c)
    print("closed at the header")


def budget(port, tubid, pem, swissnum, size, n):
    size, n = int(size), int(n)
    staller = Conn(port, tubid, pem)
    t = staller.answer(0, "resolve", swissnum).value[1]
    staller.s.sendall(padded_call(1000, t, "take_share", size, (set(),))[: size // 3])

    conns = [Conn(port, tubid, pem) for _ in range(n)]
    targets = [c.answer(0, "resolve", swissnum).value[1] for c in conns]
    answers = []

    def send_and_wait(c, target):
        c.reqid += 1
        whole = padded_call(c.reqid, target, "take_share", size, (set(),))
        for i in range(0, len(whole), 64 * 1024):
            c.s.sendall(whole[i:i + 64 * 1024])
            time.sleep(0.002)
        while True:
            m = c.recv()
            if m[0] == "answer" and m[1] == c.reqid:
                answers.append(m[2])
                return
            c.handle(m)

    threads = [threading.Thread(target=send_and_wait, args=(c, t)) for c, t in zip(conns, targets)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert len(answers) == n, answers
    print(f"answered {n}")


def main(port, tubid, pem, scenario, *args):
    {"unresolved": unresolved, "oversized": oversized, "budget": budget}[scenario](
        int(port), tubid, pem, *args)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:])

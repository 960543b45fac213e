#!/usr/bin/python3
"""An HTTPS server that gives wrong answers to HTTP storage clients, one
kind of wrong per path (standard library ssl and http.server only).

Usage: misbehaving_https_server.py CERT_PEM KEY_PEM

Prints its port on the first line of standard output, then serves until its
standard input closes. Share reads of immutable share N answer:
  1  206 with two bytes more than its Content-Range says
  2  206 without Content-Range
  3  206 labelled text/html
  4  206 with a Content-Range longer than asked
  5  206 with fewer bytes than its Content-Range says
  6  206 with a Content-Range that starts elsewhere
and GET /storage/v1/version answers 200 labelled text/html,
GET .../immutable/<si>/shares announces a CBOR body of 30 MiB and a byte,
GET .../mutable/<si>/shares answers CBOR of the wrong shape,
every PUT answers 500 with a body of 20000 bytes,
and every POST (a corruption advisory) 200 with a body of 20000 bytes.
"""
import http.server
import re
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, content_type, body, headers=(), length=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        if length is not None and length != len(body):
            self.close_connection = True

    def do_GET(self):
        path = self.path
        if path == "/storage/v1/version":
            return self.answer(200, "text/html", b"<html></html>")
        if re.fullmatch(r"/storage/v1/immutable/\w+/shares", path):
            return self.answer(200, "application/cbor", b"\xd9\x01\x02\x80",
                               length=30 * 1024 * 1024 + 1)
        if re.fullmatch(r"/storage/v1/mutable/\w+/shares", path):
            return self.answer(200, "application/cbor", b"\x80")  # an array, not a set
        m = re.fullmatch(r"/storage/v1/immutable/\w+/(\d+)", path)
        if not m:
            return self.answer(404, None, b"")
        first, last = map(int, re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers["Range"]).groups())
        octets = "application/octet-stream"
        case = int(m.group(1))
        cr = [("Content-Range", f"bytes {first}-{last}/*")]
        data = b"x" * (last - first + 1)
        if case == 1:
            return self.answer(206, octets, data + b"yy", cr)
        if case == 2:
            return self.answer(206, octets, data)
        if case == 3:
            return self.answer(206, "text/html", data, cr)
        if case == 4:
            return self.answer(206, octets, data + b"x" * 10,
                               [("Content-Range", f"bytes {first}-{last + 10}/*")])
        if case == 5:
            return self.answer(206, octets, data[:5], cr)
        if case == 6:
            return self.answer(206, octets, data, [("Content-Range", f"bytes {first + 1}-{last + 1}/*")])
        return self.answer(404, None, b"")

    def do_PUT(self):
        return self.answer(500, None, b"e" * 20000)

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        return self.answer(200, None, b"a" * 20000)


def main(cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main(*sys.argv[1:])

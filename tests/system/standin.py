"""A stand-in for a node's web server, for what a real node will not do on demand.

    with StandIn() as s:                       # http://127.0.0.1:<port>/
        s.route("GET", "/uri/...", 200, b"body")
        s.route("GET", "/x", handler=lambda h: ...)   # writes the answer itself
        ... run quarn with --node-url s.url ...
        s.requests                             # [(method, target, [(name, value)], body)]

StandIn(tls=(certfile, keyfile)) serves HTTPS.
"""

import http.server
import socket
import ssl
import threading
import urllib.parse


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        standin = self.server.standin
        standin.requests.append((self.command, self.path, list(self.headers.items()), body))
        path = urllib.parse.urlsplit(self.path).path
        answer = standin.routes.get((self.command, self.path)) or \
            standin.routes.get((self.command, path))
        if answer is None:
            answer = (404, {}, b"Not Found")
        if callable(answer):
            answer(self)
            self.close_connection = True
            return
        status, headers, data = answer
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if "Content-Length" not in headers:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    do_GET = do_PUT = do_POST = do_DELETE = _serve


class StandIn:
    def __init__(self, tls=None):
        self.routes = {}
        self.requests = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.standin = self
        scheme = "http"
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.port = self.server.server_address[1]
        self.url = f"{scheme}://127.0.0.1:{self.port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def route(self, method, target, status=200, body=b"", headers=None, handler=None):
        self.routes[(method, target)] = handler or (status, headers or {}, body)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def closed_port():
    """A loopback port with nothing listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

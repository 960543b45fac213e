#!/usr/bin/python3
"""An HTTPS front for one storage node (standard library only). It presents
the node's own certificate and key, so a client that pins the node's key
takes it for the node, and passes every request on to the node.

Usage: https_front.py NODE_PEM NODE_PORT

Prints its port on the first line of standard output. Each line on standard
input changes what it does and is answered with the same word on standard
output once it is in force:
  fail   requests for mutable shares (paths under /storage/v1/mutable/)
         answer 500 without reaching the node
  pass   every request reaches the node again
It ends when its standard input closes.
"""
import http.client
import http.server
import ssl
import sys
import threading

MUTABLE = "/storage/v1/mutable/"
# Headers that belong to one connection, not to the request or answer.
HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding",
       "upgrade", "content-length"}
# Headers the front's own answer carries already.
OWN = {"date", "server"}


class Front:
    failing = False
    node_port = 0
    upstream_tls = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()
        self.upstream = None

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else None

    def answer(self, status, reason, headers, body):
        self.send_response(status, reason)
        for name, value in headers:
            if name.lower() not in HOP and name.lower() not in OWN:
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        body = self.read_body()
        if Front.failing and self.path.startswith(MUTABLE):
            return self.answer(500, "Internal Server Error", [("Content-Type", "text/plain")],
                               b"the front was told to fail mutable calls")
        try:
            if self.upstream is None:
                self.upstream = http.client.HTTPSConnection(
                    "127.0.0.1", Front.node_port, timeout=self.timeout,
                    context=Front.upstream_tls)
            up = self.upstream
            up.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            # Every header as it came, repeated ones too.
            for name, value in self.headers.items():
                if name.lower() not in HOP:
                    up.putheader(name, value)
            if body is not None:
                up.putheader("Content-Length", str(len(body)))
            up.endheaders(body)
            got = up.getresponse()
            data = got.read()
        except (OSError, http.client.HTTPException):
            # The node is gone or broke the connection: so does the front.
            self.upstream = None
            self.close_connection = True
            return
        self.answer(got.status, got.reason, got.getheaders(), data)

    do_GET = do_PUT = do_POST = do_PATCH = do_DELETE = do_HEAD = serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that broke its connection (or its handshake) is no news


def control(server):
    for line in sys.stdin:
        word = line.strip()
        if word in ("fail", "pass"):
            Front.failing = word == "fail"
            print(word, flush=True)
    server.shutdown()


def main():
    pem, node_port = sys.argv[1], int(sys.argv[2])
    Front.node_port = node_port
    upstream = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    upstream.check_hostname = False
    upstream.verify_mode = ssl.CERT_NONE
    Front.upstream_tls = upstream
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(pem)
    server = Server(("127.0.0.1", 0), Handler)
    # The handshake runs in each connection's own thread, so one slow client
    # holds up no other.
    server.socket = tls.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    threading.Thread(target=control, args=(server,), daemon=True).start()
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()

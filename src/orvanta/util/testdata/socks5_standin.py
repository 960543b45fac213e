"""A SOCKS5 proxy stand-in for tests: every CONNECT, whatever host it names
(an onion name, say), is carried to 127.0.0.1 at the requested port.

Usage: socks5_standin.py PORTFILE LOGFILE
Listens on 127.0.0.1 at a free port, writes that port to PORTFILE, and
appends "host:port" to LOGFILE for every CONNECT. Runs until killed.
"""
import socket
import socketserver
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        version, nmethods = read_exact(s, 2)
        read_exact(s, nmethods)
        s.sendall(b"\x05\x00")
        _, cmd, _, atyp = read_exact(s, 4)
        if atyp != 3 or cmd != 1:
            s.sendall(b"\x05\x07\x00\x01" + b"\x00" * 6)
            return
        host = read_exact(s, read_exact(s, 1)[0]).decode()
        port = int.from_bytes(read_exact(s, 2), "big")
        with open(sys.argv[2], "a") as log:
            log.write("%s:%d\n" % (host, port))
        try:
            upstream = socket.create_connection(("127.0.0.1", port))
        except OSError:
            s.sendall(b"\x05\x05\x00\x01" + b"\x00" * 6)
            return
        s.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
        t = threading.Thread(target=pump, args=(upstream, s), daemon=True)
        t.start()
        pump(s, upstream)
        t.join()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()

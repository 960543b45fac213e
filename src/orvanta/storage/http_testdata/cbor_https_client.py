#!/usr/bin/python3
"""An outside HTTPS client for the HTTP storage protocol, written with the
standard library's ssl and http.client and with cbor2, so that a server's
CBOR is read and written by an encoder other than the node's own.

Usage: cbor_https_client.py PORT

Reads one JSON request per line on standard input and answers one JSON line
on standard output, over one kept-alive connection (made again when the
server closes it):

  {"method": "POST", "path": "/storage/v1/...", "headers": [["Name", "value"]],
   "cbor": VALUE}                      body: VALUE encoded with cbor2
   or "body_hex": "00ff"               body: raw bytes
   or "body_fill": [byte, count]       body: count copies of byte
   "send_length": N                    announce N bytes but send only the body
   "hang_up": true                     drop the connection after the body
                                       instead of reading the answer

  -> {"status": 200, "headers": [["name", "value"], ...], "body_hex": "...",
      "cbor": VALUE or null}

VALUE is JSON with these forms for what JSON lacks: {"$bytes": "hex"},
{"$set": [...]}, {"$map": [[key, value], ...]} (keys that are not text),
{"$tag": n, "value": v} and {"$int": "decimal"} (integers beyond 2^63).
Header values may be {"$bytes": "hex"} to send bytes that are not text.
"""
import http.client
import json
import socket
import ssl
import sys

import cbor2


def to_python(v):
    if isinstance(v, list):
        return [to_python(x) for x in v]
    if isinstance(v, dict):
        if "$bytes" in v:
            return bytes.fromhex(v["$bytes"])
        if "$set" in v:
            return set(to_python(x) for x in v["$set"])
        if "$map" in v:
            return {to_python(k): to_python(x) for k, x in v["$map"]}
        if "$tag" in v:
            return cbor2.CBORTag(v["$tag"], to_python(v["value"]))
        if "$int" in v:
            return int(v["$int"])
        return {k: to_python(x) for k, x in v.items()}
    return v


def to_json(v):
    if isinstance(v, bytes):
        return {"$bytes": v.hex()}
    if isinstance(v, (set, frozenset)):
        return {"$set": sorted(to_json(x) for x in v)}
    if isinstance(v, dict):
        if all(isinstance(k, str) for k in v):
            return {k: to_json(x) for k, x in v.items()}
        return {"$map": [[to_json(k), to_json(x)] for k, x in v.items()]}
    if isinstance(v, list):
        return [to_json(x) for x in v]
    if isinstance(v, cbor2.CBORTag):
        return {"$tag": v.tag, "value": to_json(v.value)}
    if isinstance(v, int) and not isinstance(v, bool) and abs(v) >= 2**63:
        return {"$int": str(v)}
    return v


class Client:
    def __init__(self, port):
        self.port = port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.conn = None

    def connection(self):
        if self.conn is None:
            self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                                    timeout=30)
        return self.conn

    def request(self, r):
        if "cbor" in r:
            body = cbor2.dumps(to_python(r["cbor"]))
        elif "body_hex" in r:
            body = bytes.fromhex(r["body_hex"])
        elif "body_fill" in r:
            body = bytes([r["body_fill"][0]]) * r["body_fill"][1]
        else:
            body = None
        conn = self.connection()
        conn.putrequest(r["method"], r["path"], skip_accept_encoding=True)
        for name, value in r.get("headers", []):
            conn.putheader(name, to_python(value))
        if "send_length" in r:
            conn.putheader("Content-Length", str(r["send_length"]))
        elif body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        if body is not None:
            conn.send(body)
        if r.get("hang_up"):
            conn.sock.shutdown(socket.SHUT_RDWR)
            conn.close()
            self.conn = None
            return {"status": None}
        resp = conn.getresponse()
        data = resp.read()
        if resp.will_close:
            conn.close()
            self.conn = None
        out = {"status": resp.status, "headers": [[k.lower(), v] for k, v in resp.getheaders()],
               "body_hex": data.hex(), "cbor": None}
        if resp.getheader("Content-Type") == "application/cbor":
            out["cbor"] = to_json(cbor2.loads(data))
        return out


def main(port):
    client = Client(int(port))
    for line in sys.stdin:
        try:
            answer = client.request(json.loads(line))
        except Exception as e:  # the test sees what went wrong
            client.conn = None
            answer = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main(*sys.argv[1:])

"""A rendezvous peer built on the independent Python relay client, for
interoperability tests.

    peer.py RELAY_URL APPID CODE|allocate

Prints one JSON object a line: {"code"}, {"versions"}, then {"message"} for
each message received, or {"error": <class name>}; exits 0 on success.
The side that allocates sends the messages "py0" and "py1" and receives one;
the side given a code sends "py0" and receives two.
"""
import json
import sys

from twisted.internet import defer, task

import wormhole


def emit(obj):
    print(json.dumps(obj), flush=True)


@defer.inlineCallbacks
def main(reactor, url, appid, code):
    w = wormhole.create(appid, url, reactor, versions={"peer": "python"})
    allocating = code == "allocate"
    if allocating:
        w.allocate_code(2)
    else:
        w.set_code(code)
    emit({"code": (yield w.get_code())})
    try:
        emit({"versions": (yield w.get_versions())})
        w.send_message(b"py0")
        if allocating:
            w.send_message(b"py1")
        for _ in range(1 if allocating else 2):
            emit({"message": (yield w.get_message()).decode("utf-8")})
        yield w.close()
    except Exception as e:
        emit({"error": type(e).__name__})
        try:
            yield w.close()
        except Exception:
            pass
        raise


if __name__ == "__main__":
    task.react(main, sys.argv[1:])

"""The other side of an invitation, built on Debian's Python relay client,
for the invitation tests.

    invite_peer.py RELAY APPID join CODE INTRO [settings]
    invite_peer.py RELAY APPID invite INTRO SETTINGS

`join` uses CODE, sends INTRO (JSON text), and prints the inviter's
introduction and, with "settings", the settings that follow. `invite`
allocates a code and prints it, sends INTRO, prints the joiner's
introduction, then sends SETTINGS (both as given, raw text). Output: one JSON
object a line, {"code"}, {"received": <object>}, or {"error": <class name>}.
"""
import json
import sys

from twisted.internet import defer, task

import wormhole


def emit(obj):
    print(json.dumps(obj), flush=True)


@defer.inlineCallbacks
def main(reactor, relay, appid, role, *args):
    w = wormhole.create(appid, relay, reactor)
    try:
        if role == "join":
            code, intro = args[0], args[1]
            w.set_code(code)
            w.send_message(intro.encode("utf-8"))
            emit({"received": json.loads((yield w.get_message()))})
            if args[2:] == ("settings",):
                emit({"received": json.loads((yield w.get_message()))})
        else:
            intro, settings = args
            w.allocate_code(2)
            emit({"code": (yield w.get_code())})
            w.send_message(intro.encode("utf-8"))
            emit({"received": json.loads((yield w.get_message()))})
            w.send_message(settings.encode("utf-8"))
        yield w.close()
    except Exception as e:
        emit({"error": type(e).__name__})
        raise


if __name__ == "__main__":
    task.react(main, sys.argv[1:])

"""Invitations over a local rendezvous relay: `quarn invite` and node
creation with --join, against each other and against a peer built on
Debian's Python relay client."""

import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

QUARN = os.environ.get("QUARN")
PEER = str(Path(__file__).with_name("invite_peer.py"))
APPID = "quarn-vesk.net/invite/v1"
FURL = "pb://abcdefghijklmnopqrstuvwxyz234567@tcp:127.0.0.1:1234/introducer"

pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")


@pytest.fixture(scope="module")
def relay(tmp_path_factory):
    """The URL of a local relay on a port the kernel picks."""
    d = tmp_path_factory.mktemp("relay")
    log = d / "relay.log"
    with open(log, "w") as out:
        proc = subprocess.Popen(
            ["twist3", "wormhole-mailbox", "--port=tcp:0:interface=127.0.0.1",
             f"--channel-db={d / 'relay.sqlite'}"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while not (m := re.search(r"Site starting on (\d+)", log.read_text())):
            assert proc.poll() is None, log.read_text()
            assert time.monotonic() < deadline, log.read_text()
            time.sleep(0.02)
        yield f"ws://127.0.0.1:{m.group(1)}/v1"
    finally:
        proc.terminate()
        proc.wait()


def quarn(relay, *args):
    """A quarn process using the relay, its output read line by line."""
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    env["HOME"] = "/home/user"
    return subprocess.Popen(["quarn", "--wormhole-server", relay, *args], executable=QUARN,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def peer(relay, *args):
    return subprocess.Popen(["/usr/bin/python3", PEER, relay, APPID, *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def read_code(proc, prefix):
    """The code from the line of `proc` that starts with `prefix`, and the
    lines before it."""
    lines = []
    for line in proc.stdout:
        lines.append(line)
        if line.startswith(prefix):
            return line[len(prefix):].strip(), lines
    pytest.fail(f"no code printed: {lines} {proc.stderr.read()}")


def finish(proc, timeout=60):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err


def peer_output(proc):
    status, out, err = finish(proc)
    return status, [json.loads(l) for l in out.splitlines() if l.startswith("{")], err


def inviting_node(path, introducer="yaml"):
    path.mkdir()
    (path / "private").mkdir()
    (path / "quarn-client.tac").write_text("")
    (path / "quarn.cfg").write_text(
        "[client]\nshares.needed = 2\nshares.happy = 4\nshares.total = 5\n")
    if introducer == "yaml":
        (path / "private" / "introducers.yaml").write_text(
            f'introducers:\n  default:\n    furl: "{FURL}"\n')
    elif introducer == "file":
        (path / "private" / "introducer.furl").write_text(FURL + "\n")
    return path


@pytest.mark.parametrize("introducer", ["yaml", "file"])
def test_invite_sends_the_grid_settings(relay, tmp_path, introducer):
    node = inviting_node(tmp_path / "node", introducer)
    inviter = quarn(relay, "-d", str(node), "invite", "--shares-happy", "3", "  bob  ")
    code, before = read_code(inviter, "Invite Code for client: ")
    joiner = peer(relay, "join", code, '{"abilities": {"client-v1": {}}}', "settings")
    status, out, err = finish(inviter)
    assert (status, err) == (0, "")
    assert "".join(before) + out == (
        f"Connecting to '{relay}'...\n"
        "Connected to wormhole server\n"
        f"Invite Code for client: {code}\n"
        "  received client introduction\n"
        "  transmitting configuration\n"
        "Completed successfully\n")
    assert re.fullmatch(r"\d+-[a-z]+-[a-z]+", code)
    status, lines, err = peer_output(joiner)
    assert status == 0, err
    assert lines == [
        {"received": {"abilities": {"server-v1": {}}}},
        {"received": {"shares-needed": "2", "shares-total": "5", "shares-happy": "3",
                      "nickname": "bob", "introducer": FURL}},
    ]


@pytest.mark.parametrize("intro, message", [
    ('{"hello": 1}', "No 'abilities' from client"),
    ('{"abilities": {"client-v2": {}}}', "No 'client-v1' in abilities from client"),
    ("not json", "No 'abilities' from client"),
])
def test_invite_refuses_a_client_without_its_ability(relay, tmp_path, intro, message):
    node = inviting_node(tmp_path / "node")
    inviter = quarn(relay, "-d", str(node), "invite", "bob")
    code, _ = read_code(inviter, "Invite Code for client: ")
    joiner = peer(relay, "join", code, intro)
    status, out, err = finish(inviter)
    assert (status, out, err) == (1, "  received client introduction\n", message + "\n")
    assert peer_output(joiner)[1] == [{"received": {"abilities": {"server-v1": {}}}}]


def test_invite_needs_the_introducer_and_the_share_counts(relay, tmp_path):
    node = inviting_node(tmp_path / "node", introducer=None)
    status, out, err = finish(quarn(relay, "-d", str(node), "invite", "bob"))
    assert (status, out) == (1, "")
    assert err == (f"Can't find introducer FURL for node '{node}': Can't find introducer FURL "
                   f"in quarn.cfg nor {node}/private/introducer.furl\n")

    (node / "quarn.cfg").write_text("[client]\nshares.needed = 2\n")
    (node / "private" / "introducer.furl").write_text(FURL)
    status, out, err = finish(quarn(relay, "-d", str(node), "invite", "bob"))
    assert (status, out) == (1, "")
    assert "is missing the [client]shares.total entry" in err


def test_invite_usage_and_an_unreachable_relay(tmp_path):
    status, out, err = finish(quarn("ws://127.0.0.1:9/v1", "invite"))
    assert status == 1
    assert out.endswith("\nquarn:  Provide a single argument: the new node's nickname\n\n")
    assert out.startswith("Usage:  quarn [global-options] invite [options] <nickname>\n")

    node = inviting_node(tmp_path / "node")
    status, out, err = finish(quarn("ws://127.0.0.1:9/v1", "-d", str(node), "invite", "bob"))
    assert (status, out) == (1, "Connecting to 'ws://127.0.0.1:9/v1'...\n")
    assert "Could not connect to the relay at ws://127.0.0.1:9/v1" in err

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

    joining = tmp_path / "joining"
    status, out, err = finish(quarn("ws://127.0.0.1:9/v1", "create-client", "--join", "4-a-b",
                                    str(joining)))
    assert status == 1
    assert "Could not connect to the relay at ws://127.0.0.1:9/v1" in err
    assert sorted(p.name for p in joining.iterdir()) == ["quarn-client.tac"]


SETTINGS = {"shares-needed": "3", "shares-total": "10", "shares-happy": "7",
            "nickname": "bob", "introducer": FURL}
SERVER_INTRO = '{"abilities": {"server-v1": {}}}'


def config_lines(node):
    return (node / "quarn.cfg").read_text().splitlines()


def test_join_writes_the_received_settings(relay, tmp_path):
    inviter = peer(relay, "invite", SERVER_INTRO, json.dumps(SETTINGS))
    code = json.loads(inviter.stdout.readline())["code"]
    node = tmp_path / "node"
    status, out, err = finish(quarn(relay, "create-client", "--join", code, str(node)))
    assert (status, err) == (0, "")
    assert out == (
        f"Opening wormhole with code '{code}'\n"
        f"Connecting to '{relay}'\n"
        "Connected to wormhole server\n"
        "  received server introduction\n"
        "  received configuration\n"
        "Encoding: 3 of 10 shares, on at least 7 servers\n"
        "Overriding the following config:\n"
        "  introducer: [sensitive data; see quarn.cfg]\n"
        "  nickname: bob\n"
        f"Node created in '{node}'\n")
    lines = config_lines(node)
    for line in ["nickname = bob", "shares.needed = 3", "shares.happy = 7", "shares.total = 10"]:
        assert line in lines
    assert FURL in (node / "private" / "introducers.yaml").read_text()
    status, received, err = peer_output(inviter)
    assert status == 0, err
    assert received == [{"received": {"abilities": {"client-v1": {}}}}]


@pytest.mark.parametrize("intro, settings, message", [
    ('{"hello": 1}', SETTINGS, "  Expected 'abilities' in server introduction"),
    ('{"abilities": {"server-v2": {}}}', SETTINGS, "  Expected 'server-v1' in server abilities"),
    (SERVER_INTRO, dict(SETTINGS, **{"shares-needed": "11"}),
     "The invitation's share counts do not fit: 11 needed and 7 happy of 10 in total"),
    (SERVER_INTRO, dict(SETTINGS, **{"shares-total": "1000"}),
     "The invitation's 'shares-total' is not a whole number from 1 to 256: \"1000\""),
    (SERVER_INTRO, dict(SETTINGS, nickname="bob\n[storage]\nenabled = true"),
     "The invitation's 'nickname' is not one line of text"),
    (SERVER_INTRO, dict(SETTINGS, introducer="http://elsewhere/"),
     "The invitation's 'introducer' is not a pb:// reference"),
])
def test_join_refuses_bad_introductions_and_settings(relay, tmp_path, intro, settings, message):
    inviter = peer(relay, "invite", intro, json.dumps(settings))
    code = json.loads(inviter.stdout.readline())["code"]
    node = tmp_path / "node"
    status, out, err = finish(quarn(relay, "create-client", "--join", code, str(node)))
    assert (status, err) == (1, message + "\n")
    assert "Node created" not in out
    # Only the node-type marker was written.
    assert sorted(p.name for p in node.iterdir()) == ["quarn-client.tac"]
    inviter.kill()
    inviter.wait()


def test_join_with_a_wrong_code(relay, tmp_path):
    inviter = peer(relay, "invite", SERVER_INTRO, json.dumps(SETTINGS))
    code = json.loads(inviter.stdout.readline())["code"]
    wrong = code.split("-")[0] + "-wrong-guess"
    node = tmp_path / "node"
    status, out, err = finish(quarn(relay, "create-client", "--join", wrong, str(node)))
    assert status == 1
    assert err.startswith("Key confirmation failed: the two sides used different codes")
    assert not (node / "quarn.cfg").exists()
    assert peer_output(inviter)[1] == [{"error": "WrongPasswordError"}]


def test_invite_and_join_between_two_nodes(relay, tmp_path):
    grid = inviting_node(tmp_path / "grid")
    inviter = quarn(relay, "-d", str(grid), "invite", "carol")
    code, _ = read_code(inviter, "Invite Code for client: ")
    node = tmp_path / "carol"
    status, out, err = finish(quarn(relay, "create-node", "--hostname", "h", "--join", code,
                                    str(node)))
    assert (status, err) == (0, "")
    assert "Encoding: 2 of 5 shares, on at least 4 servers\n" in out
    assert finish(inviter)[0] == 0
    lines = config_lines(node)
    for line in ["nickname = carol", "shares.needed = 2", "shares.happy = 4", "shares.total = 5"]:
        assert line in lines
    assert FURL in (node / "private" / "introducers.yaml").read_text()

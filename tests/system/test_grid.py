"""A grid of real nodes: the client reaches every storage server over HTTPS, nodes keep
their identities across restarts, and an idle node's log does not fill with its polls."""

import json
import time

import yaml


def storage_announcements(client):
    cache = client.dir / "private" / "introducer_default_cache.yaml"
    return [e["ann"] for e in yaml.safe_load(cache.read_text())
            if e["ann"]["service-name"] == "storage"]


def test_client_sees_every_storage_server(grid):
    for node in grid.nodes:
        pid, _started = (node.dir / "running.process").read_text().split()
        assert int(pid) == node.pid
    anns = storage_announcements(grid.client)
    assert sorted(a["nickname"] for a in anns) == ["storage0", "storage1", "storage2"]
    for a in anns:
        assert a["anonymous-storage-FURL"].startswith("pb://")
        assert [n.startswith("pb://") for n in a["anonymous-storage-NURLs"]] == [True]
    # The client stores nothing and announces nothing.
    assert not (grid.client.dir / "private" / "storage.furl").exists()


IDENTITY = ["my_nodeid", "node.pubkey", "private/node.privkey", "private/node.pem",
            "private/secret", "private/convergence", "private/introducer.furl",
            "private/storage.furl", "permutation-seed"]


def identity(node):
    return {f: (node.dir / f).read_text() for f in IDENTITY if (node.dir / f).exists()}


def test_restarts_keep_identities_and_renew_the_api_token(make_grid):
    g = make_grid(storage_nodes=2)
    before = {n.name: identity(n) for n in g.nodes}
    token = (g.client.dir / "private" / "api_auth_token").read_text()
    assert len(before["introducer"]) == 3 and len(before["storage0"]) == 8
    g.stop()
    assert not any((n.dir / "running.process").exists() for n in g.nodes)
    g.start()
    assert {n.name: identity(n) for n in g.nodes} == before
    assert (g.client.dir / "private" / "api_auth_token").read_text() != token


POLL_CLIENT = "orvanta:storage:http-client:get-version"
POLL_SERVER = "orvanta:storage:http-server:handle-request"


def messages(path):
    """The structured-log messages of a file written so far (a last line still being written
    is left out)."""
    out = []
    for line in path.read_text().splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def poll_tasks(path):
    """The tasks of version polls in a structured log: asked of servers, or answered."""
    return {m["task_uuid"] for m in messages(path)
            if m.get("action_type") == POLL_CLIENT
            or (m.get("action_type") == POLL_SERVER and m.get("path") == "/storage/v1/version")}


def test_an_idle_node_logs_its_polls_only_where_asked(make_grid):
    g = make_grid(storage_nodes=2, routine_logs=True)
    watched = [g.client, g.storage[0]]
    plain = {n.name: g.root / f"{n.name}.eliot" for n in watched}
    routine = {n.name: g.root / f"{n.name}.routine.eliot" for n in watched}
    sizes = {n.name: plain[n.name].stat().st_size for n in watched}
    polls = {n.name: len(poll_tasks(routine[n.name])) for n in watched}
    # The polls go on, once a second to each server, and the log that asks for them has them.
    deadline = time.monotonic() + 90
    while any(len(poll_tasks(routine[n.name])) < polls[n.name] + 10 for n in watched):
        assert time.monotonic() < deadline, "no polls in the routine logs"
        time.sleep(0.5)
    for n in watched:
        assert not poll_tasks(plain[n.name]), n.name
        assert plain[n.name].stat().st_size - sizes[n.name] < 1000, n.name

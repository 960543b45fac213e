"""A grid of real nodes: the client reaches every storage server over HTTPS, and nodes keep
their identities across restarts."""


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

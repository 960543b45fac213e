"""The upload helper on a storage node of a real grid: its reference across restarts, its
working directories, and its status page as uploads go through it."""

import os
import time

import pytest
import requests

from grid import Grid, _set_config, free_port

COUNTERS = ("upload_requests", "upload_already_present", "upload_need_upload", "resumes",
            "fetched_bytes", "encoded_bytes")
FIGURES = ("active_uploads", "incoming_count", "incoming_size", "incoming_size_old",
           "encoding_count", "encoding_size", "encoding_size_old")


class HelperGrid(Grid):
    """storage0 runs the upload helper and a web server."""

    def _created(self, node, proc):
        super()._created(node, proc)
        if proc is None or node is not self.storage[0]:
            return
        node.web_port = free_port()
        _set_config(node.dir, "node", "web.port", f"tcp:{node.web_port}:interface=127.0.0.1")
        _set_config(node.dir, "helper", "enabled", "true")


@pytest.fixture(scope="module")
def helper_grid(tmp_path_factory):
    g = HelperGrid(tmp_path_factory.mktemp("grid"), shares=(2, 3, 3))
    try:
        yield g.start()
    finally:
        g.stop()


def _url(node, timeout=30):
    """The node's web address, once it has written node.url."""
    deadline = time.monotonic() + timeout
    while not (node.dir / "node.url").exists():
        assert time.monotonic() < deadline, f"{node.name} wrote no node.url"
        time.sleep(0.05)
    return node.url


def _helper_stats(node):
    r = requests.get(_url(node) + "helper_status", params={"t": "json"})
    assert r.status_code == 200
    return {k.removeprefix("chk_upload_helper."): v for k, v in r.json().items()}


def test_helper_node_keeps_its_reference_and_reports_its_figures(helper_grid):
    helper = helper_grid.storage[0]
    furl = (helper.dir / "private" / "helper.furl").read_text().strip()
    assert furl.startswith("pb://")
    assert (helper.dir / "helper" / "CHK_incoming").is_dir()
    assert (helper.dir / "helper" / "CHK_encoding").is_dir()

    stats = _helper_stats(helper)
    assert set(stats) == set(COUNTERS) | set(FIGURES)
    assert all(v == 0 for v in stats.values())
    page = requests.get(_url(helper) + "helper_status").text
    assert "Helper Status" in page and "Active Uploads: 0" in page
    j = requests.get(_url(helper) + "statistics", params={"t": "json"}).json()
    assert j["stats"]["chk_upload_helper.upload_requests"] == 0

    # A stale working file counts among the old bytes.
    stale = helper.dir / "helper" / "CHK_incoming" / "aaaaaaaaaaaaaaaaaaaaaaaaaa"
    stale.write_bytes(b"c" * 1000)
    old = time.time() - 3 * 24 * 3600
    os.utime(stale, (old, old))
    stats = _helper_stats(helper)
    assert (stats["incoming_count"], stats["incoming_size"], stats["incoming_size_old"]) == \
        (1, 1000, 1000)
    stale.unlink()

    helper_grid.stop_node(helper)
    helper_grid.start_node(helper)
    assert (helper.dir / "private" / "helper.furl").read_text().strip() == furl


def test_uploads_through_the_helper_read_back_and_show_on_its_page(helper_grid):
    helper = helper_grid.storage[0]
    client = helper_grid.client
    furl = (helper.dir / "private" / "helper.furl").read_text().strip()
    _set_config(client.dir, "client", "helper.furl", furl)
    helper_grid.stop_node(client)
    helper_grid.start_node(client)
    helper_grid.wait_for_servers(len(helper_grid.storage))
    base = _url(client)

    # Uploads go direct until the client holds its connection to the helper.
    deadline = time.monotonic() + 60
    attempt = 0
    while _helper_stats(helper)["upload_requests"] == 0:
        assert time.monotonic() < deadline, "no upload went through the helper"
        attempt += 1
        r = requests.put(base + "uri", data=b"warm-up %d " % attempt * 20)
        assert r.status_code in (200, 201), r.text
        time.sleep(0.2)

    before = _helper_stats(helper)
    data = os.urandom(300000)
    r = requests.put(base + "uri", data=data)
    assert r.status_code in (200, 201), r.text
    cap = r.text.strip()
    after = _helper_stats(helper)
    assert after["upload_requests"] == before["upload_requests"] + 1
    assert after["upload_need_upload"] == before["upload_need_upload"] + 1
    assert after["fetched_bytes"] - before["fetched_bytes"] == len(data)
    assert after["encoded_bytes"] - before["encoded_bytes"] == len(data)
    assert (after["active_uploads"], after["incoming_count"], after["encoding_count"]) == (0, 0, 0)
    assert requests.get(base + "uri/" + cap).content == data

    # The same file again: already in the grid, nothing fetched.
    r = requests.put(base + "uri", data=data)
    assert r.text.strip() == cap
    again = _helper_stats(helper)
    assert again["upload_already_present"] == after["upload_already_present"] + 1
    assert again["fetched_bytes"] == after["fetched_bytes"]

"""The informational pages of real nodes: welcome, storage, introducer, status, statistics."""

import html.parser
import json
import subprocess
import time

import pytest
import requests
from prometheus_client.openmetrics.parser import text_string_to_metric_families

from browser import load, needs_chromium, screenshot
from grid import Grid, _set_config, free_port

EVIL_NICKNAME = '<b onmouseover="x()">evil</b> & <script>alert(1)</script>'


class PagesGrid(Grid):
    """The shared grid, with web servers on the introducer and on storage0, whose nickname
    holds markup."""

    def _created(self, node, proc):
        super()._created(node, proc)
        if proc is None:
            return
        if node is self.introducer or node is self.storage[0]:
            node.web_port = free_port()
            _set_config(node.dir, "node", "web.port",
                        f"tcp:{node.web_port}:interface=127.0.0.1")
        if node is self.storage[0]:
            _set_config(node.dir, "node", "nickname", EVIL_NICKNAME)


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    g = PagesGrid(tmp_path_factory.mktemp("pages"), shares=(2, 3, 3))
    try:
        yield g.start()
    finally:
        g.stop()


def _url_when_listening(node, timeout=60):
    deadline = time.monotonic() + timeout
    while not (node.dir / "node.url").exists():
        assert time.monotonic() < deadline, f"{node.name} wrote no node.url"
        time.sleep(0.05)
    return node.url


class _Tags(html.parser.HTMLParser):
    """The start tags and attribute names of a page."""

    def __init__(self):
        super().__init__()
        self.tags = []
        self.attributes = set()

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attributes.update(name for name, _ in attrs)


def _parse(page):
    p = _Tags()
    p.feed(page)
    p.close()
    return p


def _assert_no_injected_markup(page):
    tags = _parse(page)
    assert "script" not in tags.tags
    assert "b" not in tags.tags
    assert "onmouseover" not in tags.attributes


def _connected(status):
    return status.lower().startswith("connected")


def test_welcome_json_lists_connected_servers(grid):
    r = requests.get(grid.client.url + "?t=json")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.text.endswith("\n")
    j = r.json()
    assert len(j["introducers"]["statuses"]) == 1
    assert _connected(j["introducers"]["statuses"][0])
    servers = j["servers"]
    assert len(servers) == 3
    assert all(_connected(s["connection_status"]) for s in servers)
    assert all(s["nodeid"].startswith("v0-") for s in servers)
    assert all(s["version"] and s["version"].startswith("quarn-vesk/") for s in servers)
    assert EVIL_NICKNAME in {s["nickname"] for s in servers}
    page = requests.post(grid.client.url).text
    _assert_no_injected_markup(page)
    assert page.count('<tr class="server yes"') == 3


def test_storage_page_and_json(grid):
    base = _url_when_listening(grid.storage[0])
    r = requests.get(base + "storage?t=json")
    assert r.headers["Content-Type"] == "text/plain"
    j = r.json()
    assert set(j) == {"stats", "bucket-counter", "lease-checker", "lease-checker-progress"}
    assert j["stats"]["storage_server.accepting_immutable_shares"] == 1
    page = requests.get(base + "storage").text
    assert "Accepting new shares: Yes" in page
    assert "Disabled: scan-only mode, no leases will be removed" in page
    _assert_no_injected_markup(page)
    _assert_no_injected_markup(requests.get(base).text)


def test_introducer_page_and_json(grid):
    base = _url_when_listening(grid.introducer)
    j = requests.get(base + "?t=json").json()
    assert j["announcement_summary"] == {"storage": 3}
    # The client and every storage node subscribe to storage announcements.
    assert j["subscription_summary"] == {"storage": 4}
    page = requests.get(base).text
    assert "Announcement Summary: storage: 3" in page
    _assert_no_injected_markup(page)


def _put(base, data, **args):
    r = requests.put(base + "uri", data=data, params=args)
    assert r.status_code in (200, 201), r.text
    return r.text.strip()


def test_status_lists_real_operations(grid):
    base = grid.client.url
    chk = _put(base, b"x" * 100000)
    assert requests.get(base + "uri/" + chk).content == b"x" * 100000
    ssk = _put(base, b"mutable contents", format="SDMF")
    assert requests.get(base + "uri/" + ssk).content == b"mutable contents"

    r = requests.post(base + "status", data={"t": "json", "token": "ignored"})
    assert r.headers["Content-Type"] == "application/json"
    j = r.json()
    types = {item["type"] for item in j["active"] + j["recent"]}
    assert {"upload", "download", "publish", "retrieve", "mapupdate"} <= types

    listing = requests.get(base + "status").text
    _assert_no_injected_markup(listing)
    links = [href for href in _links(listing) if href.startswith("/status/")]
    kinds = {href.split("/")[2].split("-")[0] for href in links}
    assert {"up", "down", "publish", "retrieve", "mapupdate"} <= kinds
    for href in links:
        r = requests.get(base + href.lstrip("/"))
        assert r.status_code == 200, href
        _assert_no_injected_markup(r.text)
        if href.startswith("/status/down-"):
            assert "DYHB Requests:" in r.text
            timeline = requests.get(base + href.lstrip("/") + "/event_json").json()
            assert timeline["num_serverids"] >= 1
            assert timeline["block"], "the download read blocks"
    assert requests.get(base + "status/nodash").status_code == 400
    assert requests.get(base + "status/bogus-1").status_code == 404


def _links(page):
    class Links(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.hrefs = []

        def handle_starttag(self, tag, attrs):
            if tag == "a":
                self.hrefs += [v for k, v in attrs if k == "href"]

    p = Links()
    p.feed(page)
    return p.hrefs


def test_statistics_json_and_openmetrics(grid):
    base = grid.client.url
    _put(base, b"counted upload")
    j = requests.get(base + "statistics?t=json").json()
    assert j["counters"]["uploader.files_uploaded"] >= 1
    r = requests.get(base + "statistics?t=openmetrics")
    assert r.headers["Content-Type"] == \
        "application/openmetrics-text; version=1.0.0; charset=utf-8"
    assert r.text.endswith("# EOF\n")
    samples = {s.name: s for f in text_string_to_metric_families(r.text) for s in f.samples}
    assert samples["quarn_counters_uploader_files_uploaded"].value >= 1
    assert "quarn_stats_cpu_monitor_total" in samples
    assert "No helper is running" in requests.get(base + "helper_status").text
    assert requests.get(base + "helper_status?t=json").text == "{}\n"


def test_client_without_introducers(grid, tmp_path):
    node = tmp_path / "lonely"
    port = free_port()
    subprocess.run([grid.quarn, "create-client", "--webport",
                    f"tcp:{port}:interface=127.0.0.1", str(node)],
                   check=True, capture_output=True, timeout=60)
    proc = subprocess.Popen([grid.quarn, "run", str(node)], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not (node / "node.url").exists():
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        base = (node / "node.url").read_text().strip()
        assert requests.get(base + "?t=json").json() == {"introducers": {"statuses": []},
                                                          "servers": []}
        assert "No introducers" in requests.get(base).text
        assert "No Storage Server Running" in requests.get(base + "storage").text
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)


@needs_chromium
def test_pages_in_a_browser(grid):
    pages = {
        "welcome": grid.client.url,
        "storage": _url_when_listening(grid.storage[0]) + "storage",
        "status": grid.client.url + "status",
    }
    for name, url in pages.items():
        dom = load(url)
        assert "<script" not in dom
        if name == "welcome":
            assert dom.count('<tr class="server yes"') == 3
        screenshot(url, name)


def test_server_not_heard_from_yet_has_null_version(grid):
    """A restarted client knows a stopped server from its announcement cache only."""
    gone = grid.storage[2]
    grid.stop_node(gone)
    grid.stop_node(grid.client)
    (grid.client.dir / "node.url").unlink()
    grid.start_node(grid.client)
    base = _url_when_listening(grid.client)
    deadline = time.monotonic() + 60
    while True:
        servers = requests.get(base + "?t=json").json()["servers"]
        if len(servers) == 3 and sum(_connected(s["connection_status"]) for s in servers) == 2:
            break
        assert time.monotonic() < deadline, servers
        time.sleep(0.2)
    unheard = [s for s in servers if not _connected(s["connection_status"])]
    assert [s["nickname"] for s in unheard] == [gone.name]
    assert unheard[0]["version"] is None
    assert unheard[0]["last_received_data"] is None
    _assert_no_injected_markup(requests.get(base).text)

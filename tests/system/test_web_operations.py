"""Slow operations under handles and streamed manifests, through the client node's web API
with requests, as a user's tools would."""

import html
import html.parser
import json
import re
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote, urljoin

import pytest
import requests

from browser import load, needs_chromium, screenshot

DATA_A = b"a" * 1000
DATA_C = b"c" * 2000


@pytest.fixture(scope="module")
def grid(grid_of_three):
    return grid_of_three


@pytest.fixture(scope="module")
def tree(grid):
    """A directory holding a file "a" and a subdirectory "b" with a file "c"."""
    base = grid.client.url
    d = requests.post(base + "uri", params={"t": "mkdir"}).text.strip()
    durl = base + "uri/" + quote(d, safe="") + "/"
    r = requests.put(durl + "a", data=DATA_A)
    assert r.status_code in (200, 201), r.text[-600:]
    assert requests.put(durl + "b/c", data=DATA_C).status_code in (200, 201)
    return base, durl


def start(durl, t, handle, **args):
    r = requests.post(durl, params={"t": t, "ophandle": handle, **args}, allow_redirects=False)
    assert r.status_code == 302, r.text
    return r.headers["Location"]


def poll(location, finished):
    """The answer at `location` once `finished(answer)` holds."""
    for _ in range(200):
        r = requests.get(location)
        assert r.status_code == 200, r.text
        if finished(r):
            return r
        time.sleep(0.05)
    raise AssertionError("the operation did not finish")


def test_manifest_in_each_output(tree):
    base, durl = tree
    loc = start(durl, "start-manifest", "m-json", output="JSON")
    assert loc == base + "operations/m-json?output=JSON"
    answer = poll(loc, lambda r: r.json()["finished"])
    doc = answer.json()
    assert list(doc) == ["stats", "finished", "origin", "manifest", "verifycaps", "storage-index"]
    assert answer.text == json.dumps(doc, indent=1)
    assert [p for p, _ in doc["manifest"]] == [[], ["a"], ["b"], ["b", "c"]]
    assert len(doc["storage-index"]) == 4 and len(doc["verifycaps"]) == 4
    assert doc["origin"] in doc["storage-index"]
    assert doc["stats"]["count-files"] == 2 and doc["stats"]["count-directories"] == 2
    caps = dict((tuple(p), c) for p, c in doc["manifest"])

    loc = start(durl, "start-manifest", "m-text", output="text")
    text = poll(loc, lambda r: r.text.startswith("finished: yes")).text
    assert text.splitlines() == ["finished: yes", " " + caps[()], "a " + caps[("a",)],
                                 "b " + caps[("b",)], "b/c " + caps[("b", "c")]]

    loc = start(durl, "start-manifest", "m-html")
    page = poll(loc, lambda r: "Operation still running" not in r.text).text
    assert "Manifest of SI=" + doc["origin"][:6] in page
    hrefs = re.findall(r'href="([^"]*)"', page)
    assert base + "file/" + quote(caps[("b", "c")], safe="") + "/c" in [urljoin(loc, h) for h in hrefs]
    assert base + "uri/" + quote(caps[("b",)], safe="") in [urljoin(loc, h) for h in hrefs]


def test_deep_size_and_stats(tree):
    _, durl = tree
    loc = start(durl, "start-deep-size", "s-text", output="text")
    text = poll(loc, lambda r: r.text.startswith("finished: yes")).text
    lines = text.splitlines()
    assert lines[0] == "finished: yes" and lines[1].startswith("size: ")
    size = int(lines[1][len("size: "):])
    assert size > len(DATA_A) + len(DATA_C)  # the directories count too

    loc = start(durl, "start-deep-size", "s-json", output="json")
    doc = poll(loc, lambda r: r.json()["finished"]).json()
    assert doc["size"]["size-immutable-files"] == len(DATA_A) + len(DATA_C)

    loc = start(durl, "start-deep-stats", "st")
    doc = poll(loc, lambda r: r.json()["finished"]).json()
    assert doc["count-files"] == 2 and doc["count-immutable-files"] == 2
    assert doc["largest-immutable-file"] == len(DATA_C)


def test_handle_lifetimes_and_cancel(tree):
    base, durl = tree
    loc = start(durl, "start-deep-stats", "rel")
    poll(loc, lambda r: r.json()["finished"])
    assert requests.get(loc, params={"release-after-complete": "true"}).status_code == 200
    assert requests.get(loc).status_code == 404

    loc = start(durl, "start-deep-stats", "short", **{"retain-for": "1"})
    assert requests.get(loc).status_code == 200
    time.sleep(1.5)
    assert requests.get(loc).status_code == 404

    loc = start(durl, "start-deep-stats", "cxl")
    assert requests.get(loc, params={"t": "cancel"}).status_code == 200
    assert requests.post(loc, params={"t": "cancel"}).status_code == 200
    assert requests.get(loc).status_code == 404


@pytest.mark.parametrize("method,path,status,text", [
    ("POST", "dir?t=start-manifest", 400, "slow operation requires ophandle="),
    ("GET", "operations/nope", 404, "unknown/expired handle 'nope'"),
    ("GET", "operations/%3Cb%3E", 404, "unknown/expired handle '<b>'"),
    ("POST", "dir?t=start-deep-stats&ophandle=x&retain-for=soon", 500, None),
])
def test_refusals(tree, method, path, status, text):
    base, durl = tree
    url = durl + path[len("dir"):] if path.startswith("dir") else base + path
    r = requests.request(method, url)
    assert r.status_code == status
    if text is not None:
        assert text in html.unescape(r.text)
        assert "<b>" not in r.text


def test_stream_manifest_line_by_line(tree):
    _, durl = tree
    with requests.post(durl, params={"t": "stream-manifest"}, stream=True) as r:
        assert r.status_code == 200
        lines = [line for line in r.iter_lines() if line]
    keys = [[k for k, _ in json.loads(line, object_pairs_hook=list)] for line in lines[:-1]]
    assert keys == [["path", "cap", "type", "verifycap", "repaircap", "storage-index"]] * 4
    nodes, stats = [json.loads(line) for line in lines[:-1]], json.loads(lines[-1])
    assert [n["path"] for n in nodes] == [[], ["a"], ["b"], ["b", "c"]]
    assert [n["type"] for n in nodes] == ["directory", "file", "directory", "file"]
    assert all(n["storage-index"] and n["verifycap"] for n in nodes)
    assert stats["type"] == "stats" and stats["stats"]["count-files"] == 2


def share_files(grid, si):
    return sorted(p for n in grid.storage for p in (n.dir / "storage" / "shares").glob(f"*/{si}/*"))


def stream(durl, t, **args):
    """The node lines of a streamed traversal as they arrive, and its stats line."""
    with requests.post(durl, params={"t": t, **args}, stream=True) as r:
        assert r.status_code == 200, r.text
        assert "Content-Length" not in r.headers
        lines = [line for line in r.iter_lines() if line]
    assert all(line.isascii() for line in lines)
    return lines[:-1], json.loads(lines[-1])


NODE_KEYS = ["path", "cap", "type", "verifycap", "repaircap", "storage-index"]


@pytest.mark.parametrize("args,results_key", [
    ({}, "check-results"),
    ({"verify": "true", "add-lease": "true"}, "check-results"),
    ({"repair": "true"}, "check-and-repair-results"),
])
def test_stream_deep_check_of_a_healthy_tree(tree, args, results_key):
    _, durl = tree
    nodes, stats = stream(durl, "stream-deep-check", **args)
    keys = [[k for k, _ in json.loads(n, object_pairs_hook=list)] for n in nodes]
    assert keys == [NODE_KEYS + [results_key]] * 4
    nodes = [json.loads(n) for n in nodes]
    assert [n["path"] for n in nodes] == [[], ["a"], ["b"], ["b", "c"]]
    for n in nodes:
        doc = n[results_key]
        if results_key == "check-and-repair-results":
            assert doc["repair-attempted"] is False
            doc = doc["post-repair-results"]
        assert doc["storage-index"] == n["storage-index"]
        assert doc["results"]["healthy"] is True and doc["results"]["count-shares-good"] == 3
    assert stats == {"type": "stats", "stats": stats["stats"]}
    assert stats["stats"]["count-files"] == 2 and stats["stats"]["count-directories"] == 2


@pytest.fixture
def damaged(grid):
    """A directory holding a literal file "lit" and a file "x" with one of its shares gone."""
    base = grid.client.url
    d = requests.post(base + "uri", params={"t": "mkdir"}).text.strip()
    durl = base + "uri/" + quote(d, safe="") + "/"
    assert requests.put(durl + "lit", data=b"tiny").status_code in (200, 201)
    x = requests.put(durl + "x", data=b"x" * 3000).text.strip()
    si = requests.post(base + "uri/" + quote(x, safe=""),
                       params={"t": "check", "output": "json"}).json()["storage-index"]
    files = share_files(grid, si)
    assert len(files) == 3
    files[0].unlink()
    return durl, si


def test_stream_deep_check_finds_and_repairs_damage(grid, damaged):
    durl, si = damaged
    nodes, _ = stream(durl, "stream-deep-check")
    by_path = {tuple(n["path"]): n for n in map(json.loads, nodes)}
    assert list(by_path) == [(), ("lit",), ("x",)]
    assert by_path[("lit",)]["check-results"] == {"storage-index": "", "results": {"healthy": True}}
    x = by_path[("x",)]["check-results"]["results"]
    assert (x["healthy"], x["recoverable"], x["count-shares-good"]) == (False, True, 2)

    nodes, _ = stream(durl, "stream-deep-check", repair="true")
    x = json.loads(nodes[2])["check-and-repair-results"]
    assert (x["repair-attempted"], x["repair-successful"]) == (True, True)
    assert x["pre-repair-results"]["results"]["count-shares-good"] == 2
    assert x["post-repair-results"]["results"]["healthy"] is True
    assert len(share_files(grid, si)) == 3


@pytest.fixture
def unreadable_subdirectory(grid):
    """A directory of subdirectories "d0", "d1" and "d2", with every share of "d1" gone."""
    base = grid.client.url
    d = requests.post(base + "uri", params={"t": "mkdir"}).text.strip()
    durl = base + "uri/" + quote(d, safe="") + "/"
    for name in ("d0", "d1", "d2"):
        assert requests.post(durl + name, params={"t": "mkdir"}).status_code == 200
    si = requests.post(durl + "d1", params={"t": "check", "output": "json"}).json()["storage-index"]
    files = share_files(grid, si)
    assert len(files) == 3
    for f in files:
        f.unlink()
    return durl


@pytest.mark.parametrize("t", ["stream-manifest", "stream-deep-check"])
def test_a_stream_that_fails_part_way_ends_with_the_error(unreadable_subdirectory, t):
    with requests.post(unreadable_subdirectory, params={"t": t}, stream=True) as r:
        assert r.status_code == 200
        body = b"".join(r.iter_content(None))  # a chunked answer finished normally
    head, sep, tail = body.partition(b"ERROR: ")
    assert sep, body[-600:]
    # Every line written before the failure is whole: the walk handed over "d1" and failed
    # reading its children.
    assert head.endswith(b"\n")
    nodes = [json.loads(line) for line in head.splitlines()]
    assert [n["path"] for n in nodes] == [[], ["d0"], ["d1"]]
    if t == "stream-deep-check":
        d1 = nodes[2]["check-results"]["results"]
        assert (d1["healthy"], d1["recoverable"]) == (False, False)
    first, report = tail.decode().split("\n", 1)
    short, message = re.fullmatch(r"(\w+)\((.*)\)", first).groups()
    assert report == f"{report.split(': ', 1)[0]}: {message}\n"
    assert report.split(": ", 1)[0].split(".")[-1] == short


DEEP_CHECK_KEYS = ["finished", "root-storage-index", "count-objects-checked",
                   "count-objects-healthy", "count-objects-unhealthy", "count-corrupt-shares",
                   "list-corrupt-shares", "list-unhealthy-files", "stats"]
DEEP_REPAIR_KEYS = [
    "finished", "root-storage-index", "count-objects-checked", "count-objects-healthy-pre-repair",
    "count-objects-unhealthy-pre-repair", "count-objects-healthy-post-repair",
    "count-objects-unhealthy-post-repair", "count-repairs-attempted", "count-repairs-successful",
    "count-repairs-unsuccessful", "count-corrupt-shares-pre-repair",
    "count-corrupt-shares-post-repair", "list-corrupt-shares", "list-remaining-corrupt-shares",
    "list-unhealthy-files", "stats"]


class Page(html.parser.HTMLParser):
    """The text and the links of a page."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.parts, self.links = [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.links.append(dict(attrs)["href"])

    def handle_data(self, data):
        self.parts.append(data)

    @property
    def text(self):
        return " ".join(" ".join(self.parts).split())


def test_start_deep_check_finds_the_damage(grid, damaged):
    durl, si = damaged
    base = grid.client.url
    loc = start(durl, "start-deep-check", "dc", output="json")
    r = poll(loc, lambda r: r.json()["finished"])
    assert r.text.endswith("}\n")
    assert [k for k, _ in json.loads(r.text, object_pairs_hook=list)] == DEEP_CHECK_KEYS
    doc = r.json()
    # The directory and "x"; a literal file has nothing to check.
    assert (doc["count-objects-checked"], doc["count-objects-healthy"],
            doc["count-objects-unhealthy"]) == (2, 1, 1)
    [[path, x]] = doc["list-unhealthy-files"]
    assert path == ["x"] and x["storage-index"] == si and x["results"]["count-shares-good"] == 2
    assert doc["stats"]["count-literal-files"] == 1

    one = requests.get(base + "operations/dc/" + si, params={"output": "json"})
    assert one.status_code == 200 and one.json() == x
    missing = requests.get(base + "operations/dc/" + "a" * 26)
    assert missing.status_code == 404 and "No detailed results for SI " + "a" * 26 in missing.text

    r = requests.get(base + "operations/dc", params={"return_to": "/back"})
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/html")
    page = Page(r.text)
    assert "Objects Checked: 2" in page.text and "Objects Unhealthy: 1" in page.text
    assert f"x: {x['summary']} [SI: {si}]" in page.text
    assert "Operation still running" not in page.text and "runtime: " in page.text
    assert "/back" in page.links
    link = [urljoin(r.url, h) for h in page.links if h.endswith("/" + si)]
    assert link == [base + "operations/dc/" + si]
    assert "Not Healthy! : " in Page(requests.get(link[0]).text).text


def test_start_deep_check_and_repair(grid, damaged):
    durl, si = damaged
    base = grid.client.url
    loc = start(durl, "start-deep-check", "dr", repair="true", output="JSON")
    r = poll(loc, lambda r: r.json()["finished"])
    assert [k for k, _ in json.loads(r.text, object_pairs_hook=list)] == DEEP_REPAIR_KEYS
    doc = r.json()
    assert (doc["count-objects-checked"], doc["count-objects-unhealthy-pre-repair"],
            doc["count-objects-unhealthy-post-repair"], doc["count-repairs-attempted"],
            doc["count-repairs-successful"]) == (2, 1, 0, 1, 1)
    [[path, pre]] = doc["list-unhealthy-files"]
    assert path == ["x"] and pre["results"]["count-shares-good"] == 2
    assert len(share_files(grid, si)) == 3

    one = requests.get(base + "operations/dr/" + si, params={"output": "json"}).json()
    assert (one["repair-attempted"], one["repair-successful"]) == (True, True)
    assert one["post-repair-results"]["results"]["healthy"] is True

    page = Page(requests.get(base + "operations/dr").text)
    assert "Repairs Successful: 1" in page.text
    assert "Objects Unhealthy (after repair): 0" in page.text
    assert f"x: {pre['summary']} [SI: {si}]" in page.text
    assert "Still Have Problems" not in page.text


EVIL = '<script>alert(1)</script><img src=x onerror="alert(2)"> & "q"'.replace("/", "|")


class Cells(html.parser.HTMLParser):
    """The tags of a page and the cell texts of each row of its "All Results" table."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.rows, self._in_results = set(), [], False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        self.tags.update(name for name, _ in attrs if name.startswith("on"))
        if tag == "div":
            self._in_results = dict(attrs).get("class") == "all-objects"
        elif tag == "tr" and self._in_results:
            self.rows.append([])
        elif tag in ("td", "th") and self._in_results:
            self.rows[-1].append("")

    def handle_data(self, data):
        if self._in_results and self.rows and self.rows[-1]:
            self.rows[-1][-1] += data


@pytest.fixture
def hostile_damaged(grid):
    """A directory holding "ok" and a file named with markup, one of whose shares is gone."""
    base = grid.client.url
    d = requests.post(base + "uri", params={"t": "mkdir"}).text.strip()
    durl = base + "uri/" + quote(d, safe="") + "/"
    assert requests.put(durl + "ok", data=b"o" * 3000).status_code in (200, 201)
    cap = requests.put(durl + quote(EVIL, safe=""), data=b"e" * 3000).text.strip()
    si = requests.post(base + "uri/" + quote(cap, safe=""),
                       params={"t": "check", "output": "json"}).json()["storage-index"]
    share_files(grid, si)[0].unlink()
    return durl, si


@needs_chromium
@pytest.mark.parametrize("repair,damaged_cells,healthy_cells", [
    ("false", ["Not Healthy", "Recoverable"], ["Healthy", "Recoverable"]),
    ("true", ["Not Healthy", "Recoverable", "Healthy"], ["Healthy", "Recoverable", "Healthy"]),
])
def test_deep_check_pages_in_a_browser(grid, hostile_damaged, repair, damaged_cells,
                                       healthy_cells):
    durl, si = hostile_damaged
    handle = "page-repair-" + repair
    poll(start(durl, "start-deep-check", handle, repair=repair, output="json"),
         lambda r: r.json()["finished"])
    url = grid.client.url + "operations/" + handle

    page = requests.get(url).text
    served = Cells(page)
    assert not {"script", "img", "onerror"} & served.tags
    assert f"{EVIL}: " in Page(page).text and f"[SI: {si}]" in Page(page).text
    dom = Cells(load(url))
    assert not {"script", "img", "onerror"} & dom.tags
    # The header, then the directory and its two files.
    assert dom.rows == served.rows and len(dom.rows) == 4
    by_path = {row[0]: row for row in dom.rows[1:]}
    assert sorted(by_path) == sorted(["<root>", "ok", EVIL])
    n = len(damaged_cells)
    assert by_path[EVIL][1:n + 1] == damaged_cells and by_path[EVIL][n + 1] == si
    assert by_path["ok"][1:n + 1] == healthy_cells
    screenshot(url, "deep-check-" + ("and-repair-" if repair == "true" else "") + "results")


WIDE = 60


def make_wide_tree(base):
    """A directory of WIDE empty subdirectories: a walk reads each one from the grid in turn.
    Its URL."""
    with ThreadPoolExecutor(8) as pool:
        caps = list(pool.map(lambda _: requests.post(base + "uri", params={"t": "mkdir"}).text,
                             range(WIDE)))
    assert all(c.startswith("URI:DIR2:") for c in caps)
    children = {f"d{i:03d}": ["dirnode", {"rw_uri": c}] for i, c in enumerate(caps)}
    r = requests.post(base + "uri", params={"t": "mkdir-with-children"}, data=json.dumps(children))
    assert r.status_code == 200, r.text
    return base + "uri/" + quote(r.text, safe="") + "/"


@pytest.fixture(scope="module")
def wide_tree(grid):
    base = grid.client.url
    return base, make_wide_tree(base)


def test_a_stream_whose_storage_nodes_stop_mid_walk_ends_with_the_error(make_grid):
    g = make_grid(storage_nodes=3, shares=(2, 3, 3))
    with requests.post(make_wide_tree(g.client.url), params={"t": "stream-deep-check"},
                       stream=True) as r:
        chunks = r.iter_content(None)
        body = next(chunks)
        g._stop_nodes(g.storage, 30)  # all at once, well before the walk's end
        body += b"".join(chunks)
    head, sep, tail = body.partition(b"ERROR: ")
    assert sep, body[-600:]
    # The lines written before the storage went away are whole and in the walk's order.
    assert head.endswith(b"\n") and tail.endswith(b"\n")
    nodes = [json.loads(line) for line in head.splitlines()]
    assert [n["path"] for n in nodes] == [[]] + [[f"d{i:03d}"] for i in range(len(nodes) - 1)]
    assert len(nodes) < WIDE + 1


def directories_read(base):
    counters = requests.get(base + "statistics", params={"t": "json"}).json()["counters"]
    return counters.get("mutable.files_retrieved", 0)


def settled_reads(base):
    """The directory reads once they have stopped growing."""
    last = directories_read(base)
    while True:
        time.sleep(0.5)
        now = directories_read(base)
        if now == last:
            return now
        last = now


@pytest.mark.parametrize("t", ["stream-manifest", "stream-deep-check"])
def test_a_client_that_leaves_stops_the_walk(wide_tree, t):
    base, durl = wide_tree
    before = settled_reads(base)
    r = requests.post(durl, params={"t": t}, stream=True)
    lines = r.iter_lines()
    first = [next(lines) for _ in range(3)]
    assert [json.loads(line)["path"] for line in first] == [[], ["d000"], ["d001"]]
    r.close()
    read = settled_reads(base) - before
    assert read < WIDE / 2, f"the walk read {read} directories after its client left"

    # The same walk kept to its end reads every directory.
    before = settled_reads(base)
    nodes, _ = stream(durl, t)
    assert len(nodes) == WIDE + 1
    assert settled_reads(base) - before >= WIDE + 1


def test_polls_of_running_operations(wide_tree):
    base, durl = wide_tree
    loc = start(durl, "start-manifest", "wide-m", output="text")
    r = requests.get(loc)
    lines = r.text.splitlines()
    assert lines[0] == "finished: no" and len(lines) < WIDE + 2
    assert lines[1].startswith(" URI:DIR2:")  # the list so far, from the origin
    lines = poll(loc, lambda r: r.text.startswith("finished: yes")).text.splitlines()
    assert len(lines) == WIDE + 2 and lines[-1].startswith(f"d{WIDE - 1:03d} URI:DIR2:")

    loc = start(durl, "start-deep-check", "wide-c", output="json")
    doc = requests.get(loc).json()
    assert doc["finished"] is False and doc["count-objects-checked"] < WIDE + 1
    r = requests.get(base + "operations/wide-c")
    page = Page(r.text)
    assert '<meta http-equiv="refresh" content="60"' in r.text
    assert "Operation still running: Reload" in page.text
    assert "wide-c?output=html" in page.links
    assert requests.post(base + "operations/wide-c", params={"t": "cancel"}).status_code == 200
    assert requests.get(loc).status_code == 404

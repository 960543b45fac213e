"""Slow operations under handles and streamed manifests, through the client node's web API
with requests, as a user's tools would."""

import html
import json
import re
import time
from urllib.parse import quote, urljoin

import pytest
import requests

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
    doc = poll(loc, lambda r: r.json()["finished"]).json()
    assert list(doc) == ["stats", "finished", "origin", "manifest", "verifycaps", "storage-index"]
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

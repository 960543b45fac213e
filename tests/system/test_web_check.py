"""Checks, repairs and information pages of files, directories and unknown nodes through the
client node's web gateway, with shares taken away from storage nodes to damage a file."""

import html.parser
import json
from urllib.parse import quote, urljoin

import pytest
import requests

from grid import Grid

LIT = "URI:LIT:nbswy3dp"

RESULT_KEYS = [
    "count-happiness", "count-shares-good", "count-shares-needed", "count-shares-expected",
    "count-good-share-hosts", "count-corrupt-shares", "list-corrupt-shares", "servers-responding",
    "sharemap", "count-wrong-shares", "count-recoverable-versions",
    "count-unrecoverable-versions", "healthy", "recoverable"]


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    """Three storage nodes, each of which holds one of a file's three shares."""
    g = Grid(tmp_path_factory.mktemp("grid"), storage_nodes=3, shares=(2, 3, 3))
    try:
        yield g.start()
    finally:
        g.stop()


@pytest.fixture(scope="module")
def base(grid):
    return grid.client.url


class Page(html.parser.HTMLParser):
    """The start tags and the text of a page."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.parts = [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.parts.append(data)

    @property
    def text(self):
        return "".join(self.parts)

    def forms(self):
        """For each form: its action and its {input name: value}, in page order."""
        out, current = [], None
        for tag, attrs in self.tags:
            if tag == "form":
                current = (attrs["action"], {})
                out.append(current)
            elif tag in ("input", "select") and current and "name" in attrs:
                current[1][attrs["name"]] = attrs.get("value")
        return out


def ordered(text):
    return json.loads(text, object_pairs_hook=list)


def keys(pairs):
    return [k for k, _ in pairs]


def upload(base, body, fmt="CHK"):
    r = requests.put(base + "uri", data=body, params={"format": fmt})
    assert r.status_code == 200, r.text
    return r.text


def mkdir(base, **args):
    r = requests.post(base + "uri", params={"t": "mkdir", **args})
    assert r.status_code == 200, r.text
    return r.text


def node_url(base, cap, directory=False):
    return base + "uri/" + quote(cap, safe="") + ("/" if directory else "")


def check(url, **args):
    r = requests.post(url, params={"t": "check", **args})
    assert r.status_code == 200, r.text
    return r


def check_json(url, **args):
    r = check(url, output="json", **args)
    assert r.headers["Content-Type"].startswith("text/plain")
    assert r.text.endswith("}\n")
    assert r.text == json.dumps(json.loads(r.text), indent=1) + "\n"
    return r.json()


def share_files(grid, si):
    return sorted(p for n in grid.storage for p in (n.dir / "storage" / "shares").glob(f"*/{si}/*"))


@pytest.mark.parametrize("kind", ["CHK", "SDMF", "MDMF", "directory"])
def test_healthy_object_checks_with_every_key_in_order(base, kind):
    if kind == "directory":
        url = node_url(base, mkdir(base), directory=True)
    else:
        url = node_url(base, upload(base, b"healthy data " * 100, kind))
    r = check(url, output="json")
    doc = ordered(r.text)
    assert keys(doc) == ["storage-index", "summary", "results"]
    results = dict(doc[2][1])
    assert keys(doc[2][1]) == RESULT_KEYS
    assert results["healthy"] is True and results["recoverable"] is True
    assert (results["count-shares-good"], results["count-shares-needed"],
            results["count-shares-expected"]) == (3, 2, 3)
    assert results["count-corrupt-shares"] == 0 and results["list-corrupt-shares"] == []
    assert len(results["servers-responding"]) == 3
    sharemap = dict(results["sharemap"])
    # Immutable shares are named by number, mutable ones by version and number.
    assert [k.rsplit("sh", 1)[-1] for k in sorted(sharemap)] == ["0", "1", "2"]
    assert all(len(holders) == 1 for holders in sharemap.values())
    assert len({h[0] for h in sharemap.values()}) == 3  # one share per server
    si = dict(doc)["storage-index"]
    assert len(si) == 26

    page = Page(check(url).text)
    assert f"Healthy : {dict(doc)['summary']}" in page.text
    assert "Share Counts: need 2-of-3, have 3" in page.text
    assert "Corrupt shares: none" in page.text
    assert si in page.text


def test_literal_file_has_nothing_to_check(base):
    url = node_url(base, LIT)
    assert check(url, output="json").text == (
        '{\n "storage-index": "",\n "results": {\n  "healthy": true\n }\n}\n')
    assert check(url, output="JSON", repair="true").json() == {
        "storage-index": "", "repair-attempted": False}
    page = Page(check(url, return_to="/back?a=1&b=2").text)
    assert ("a", {"href": "/back?a=1&b=2"}) in page.tags
    assert "Return to file." in page.text


def test_damaged_file_is_repaired(base, grid):
    cap = upload(base, b"to be damaged " * 200)
    url = node_url(base, cap)
    si = check_json(url)["storage-index"]
    gone = share_files(grid, si)
    assert len(gone) == 3
    gone[0].unlink()

    damaged = check_json(url)
    res = damaged["results"]
    assert (res["healthy"], res["recoverable"], res["count-shares-good"]) == (False, True, 2)
    assert len(res["sharemap"]) == 2
    page = Page(check(url).text)
    assert "Not Healthy! : " in page.text
    assert "need 2-of-3, have 2" in page.text

    repaired = ordered(check(url, repair="true", output="json").text)
    assert keys(repaired) == ["storage-index", "repair-attempted", "repair-successful",
                              "pre-repair-results", "post-repair-results"]
    doc = json.loads(json.dumps(dict(repaired)))
    assert (doc["repair-attempted"], doc["repair-successful"]) == (True, True)
    pre, post = dict(dict(repaired)["pre-repair-results"]), dict(dict(repaired)["post-repair-results"])
    assert dict(pre["results"])["count-shares-good"] == 2
    assert dict(post["results"])["healthy"] is True
    assert check_json(url)["results"]["healthy"] is True
    assert len(share_files(grid, si)) == 3


def test_repair_page_of_a_damaged_then_healthy_file(base, grid):
    url = node_url(base, upload(base, b"page of repair " * 200))
    si = check_json(url)["storage-index"]
    share_files(grid, si)[1].unlink()
    page = Page(check(url, repair="true").text)
    assert "Repair successful" in page.text
    assert "Pre-Repair Checker Results:" in page.text
    assert "Post-Repair Checker Results:" in page.text
    assert "have 2" in page.text and "have 3" in page.text

    again = check(url, repair="true", output="json").json()
    assert again["repair-attempted"] is False and again["repair-successful"] is False
    assert again["pre-repair-results"]["results"]["healthy"] is True
    assert again["post-repair-results"]["results"]["healthy"] is True
    page = Page(check(url, repair="true").text)
    assert "No repair necessary" in page.text
    assert "Pre-Repair Checker Results:" not in page.text


def test_unrecoverable_file(base, grid):
    url = node_url(base, upload(base, b"lost for good " * 200))
    si = check_json(url)["storage-index"]
    for f in share_files(grid, si)[:2]:
        f.unlink()
    res = check_json(url)["results"]
    assert (res["healthy"], res["recoverable"], res["count-shares-good"]) == (False, False, 1)
    assert "Not Recoverable! : " in Page(check(url).text).text


def test_check_page_escapes_what_it_shows(base):
    url = node_url(base, upload(base, b"escape me " * 100))
    hostile = '"><script>alert(1)</script>'
    r = check(url, return_to=hostile)
    assert "<script>" not in r.text
    page = Page(r.text)
    assert ("a", {"href": hostile}) in page.tags
    assert "script" not in {t for t, _ in page.tags}


@pytest.mark.parametrize("return_to,linked", [
    ("/back?a=1", True),
    ("https://example.org/x", True),
    ("../a:b", True),
    ("javascript:alert(1)", False),
    ("JavaScript:alert(1)", False),
    (" javascript:alert(1)", False),
    ("data:text/html,<b>x</b>", False),
])
def test_check_page_links_back_only_to_web_targets(base, return_to, linked):
    url = node_url(base, upload(base, b"small"))  # a literal file: nothing to wait for
    links = [a["href"] for t, a in Page(check(url, return_to=return_to).text).tags if t == "a"]
    assert (return_to in links) == linked
    assert all(not h.strip().lower().startswith(("javascript:", "data:")) for h in links)


def test_check_with_when_done_redirects(base):
    url = node_url(base, upload(base, b"redirect me " * 100))
    r = requests.post(url, params={"t": "check", "when_done": "/done"}, allow_redirects=False)
    assert (r.status_code, r.headers["Location"]) == (302, "/done")


def info(url):
    """The information page of `url`, its links and form actions resolved against it."""
    r = requests.get(url, params={"t": "info"})
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"].startswith("text/html")
    page = Page(r.text)
    for _, attrs in page.tags:
        for a in ("href", "action"):
            if a in attrs and not attrs[a].startswith("/"):
                attrs[a] = urljoin(r.url, attrs[a])
    return page


def field(page, name):
    """The text after the label `name` in the page's list."""
    text = page.text
    start = text.index(name + ": ") + len(name) + 2
    return text[start:text.index("\n", start)].strip()


def test_info_pages_of_files(base):
    chk = upload(base, b"info of a file " * 100)
    sdmf = upload(base, b"mutable", "SDMF")
    mdmf = upload(base, b"mutable too", "MDMF")
    ro = requests.get(node_url(base, sdmf), params={"t": "readonly-uri"}).text
    cases = [
        (LIT, "immutable LIT file", False, False),
        (chk, "immutable file", True, False),
        (sdmf, "mutable file (sdmf)", True, True),
        (mdmf, "mutable file (mdmf)", True, True),
        (ro, "mutable file (sdmf)", True, False),
    ]
    for cap, kind, checkable, overwritable in cases:
        page = info(node_url(base, cap))
        assert field(page, "Object Type") == kind, cap
        si = field(page, "Storage Index")
        if checkable:
            assert len(si) == 26
            assert f"More Info for {kind} (SI={si[:6]})" in page.text
        else:
            assert si == "None"
            assert f"More Info for {kind}" in page.text and "(SI=" not in page.text
        forms = page.forms()
        actions = {f[1].get("t"): f for f in forms}
        assert ("check" in actions) == checkable, cap
        assert ("upload" in actions) == overwritable, cap
        if checkable:
            action, inputs = actions["check"]
            assert action == node_url(base, cap)
            assert inputs["return_to"] == "." and inputs["output"] == "JSON"
            assert {"verify", "repair", "add-lease"} <= set(inputs)
        if overwritable:
            action, inputs = actions["upload"]
            assert urljoin(node_url(base, cap), inputs["when_done"]) == node_url(base, cap) + "?t=info"
            assert "file" in inputs
        raw = [a["href"] for t, a in page.tags if t == "a" and "raw.txt" in a.get("href", "")]
        assert raw == [base + "file/" + quote(cap, safe="") + "/@@named=/raw.txt"]
        assert requests.get(raw[0]).status_code == 200

    assert field(info(node_url(base, chk)), "Object Size") == "1500"


def test_info_form_overwrites_a_mutable_file(base):
    cap = upload(base, b"before", "MDMF")
    page = info(node_url(base, cap))
    action, inputs = [f for f in page.forms() if f[1].get("t") == "upload"][0]
    r = requests.post(action, data={"t": "upload", "when_done": inputs["when_done"]},
                      files={"file": ("new.txt", b"after")}, allow_redirects=False)
    assert r.status_code == 302
    assert requests.get(node_url(base, cap)).content == b"after"


@pytest.mark.parametrize("args,kind", [({}, "directory"), ({"t": "mkdir-immutable"}, None)])
def test_info_page_of_a_directory(base, args, kind):
    if kind == "directory":
        cap = mkdir(base)
    else:
        r = requests.post(base + "uri", params={"t": "mkdir-immutable"},
                          data=json.dumps({"f": ["filenode", {"ro_uri": upload(
                              base, b"inside an immutable directory " * 10)}]}))
        assert r.status_code == 200, r.text
        cap, kind = r.text, "immutable directory"
    page = info(node_url(base, cap, directory=True))
    assert field(page, "Object Type") == kind
    forms = {f[1].get("t"): f for f in page.forms()}
    assert set(forms) == {"check", "start-deep-check", "start-deep-size", "start-deep-stats",
                          "start-manifest"}
    assert forms["check"][0] == node_url(base, cap, directory=True)
    handles = {forms[t][1]["ophandle"] for t in forms if t.startswith("start-")}
    assert len(handles) == 4 and all(len(h) == 26 for h in handles)
    assert forms["start-manifest"][0] == "/uri/" + quote(cap, safe="") + "/"
    options = [(t, a) for t, a in page.tags if t == "option"]
    assert [a["value"] for _, a in options] == ["html", "text", "json"]
    assert options[0][1].get("selected") == "selected"
    assert "Run a deep-check operation (EXPENSIVE)" in page.text
    rw_shown = "URI:DIR2:" in page.text
    assert rw_shown == (kind == "directory")
    assert "URI:SSK:" in page.text if kind == "directory" else "URI:CHK:" in page.text

    r = check(node_url(base, cap, directory=True), output="json")
    assert r.json()["results"]["healthy"] is True


def test_info_page_of_an_unknown_node(base):
    d = mkdir(base)
    r = requests.post(node_url(base, d, True), params={"t": "uri", "name": "odd <x>",
                                                       "uri": "x-future:<b>thing</b>"})
    assert r.status_code == 200, r.text
    url = node_url(base, d, True) + quote("odd <x>")
    page = info(url)
    assert field(page, "Object Type") == "unknown"
    assert field(page, "Storage Index") == "None"
    assert page.forms() == []
    assert "b" not in {t for t, _ in page.tags}
    assert check(url, output="json").json() == {"storage-index": "", "results": {"healthy": True}}


def test_verify_finds_a_corrupt_share(base, grid):
    url = node_url(base, upload(base, b"corrupt one share " * 400))
    si = check_json(url)["storage-index"]
    victim = share_files(grid, si)[0]
    raw = bytearray(victim.read_bytes())
    middle = len(raw) // 2
    raw[middle:middle + 16] = bytes(b ^ 0xFF for b in raw[middle:middle + 16])
    victim.write_bytes(bytes(raw))
    shnum = int(victim.name)

    assert check_json(url)["results"]["count-corrupt-shares"] == 0  # without verify: unseen
    res = check_json(url, verify="true", **{"add-lease": "true"})["results"]
    assert res["healthy"] is False
    assert res["count-corrupt-shares"] == 1
    [[server, share_si, number]] = res["list-corrupt-shares"]
    assert (share_si, number) == (si, shnum)
    assert server in res["servers-responding"]
    page = Page(check(url, verify="true").text)
    assert f"sh#{shnum}" in page.text
    assert "Corrupt shares: none" not in page.text

"""Directories through the client node's web API, asked with requests and curl as a user's
tools would; pages read with html.parser and, where chromium is installed, a real browser."""

import collections
import html
import html.parser
import json
import os
import pathlib
import re
import shutil
import subprocess
import threading
import time
from urllib.parse import quote

import pytest
import requests

# A literal file "hello": a file child that needs no upload.
LIT = "URI:LIT:nbswy3dp"
NOT_WRITEABLE = "orvanta.mutable.common.NotWriteableError"


def _ordered(text):
    """JSON with every object as a list of (key, value) pairs, in the order written."""
    return json.loads(text, object_pairs_hook=list)


def _keys(pairs):
    return [k for k, _ in pairs]


class _Page(html.parser.HTMLParser):
    """The start tags, the text and the attribute values of a page."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.text, self.attrs = [], [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        self.attrs.extend(v for _, v in attrs if v is not None)

    def handle_data(self, data):
        self.text.append(data)

    def all_text(self):
        return "".join(self.text)

    def tag_names(self):
        return {t for t, _ in self.tags}


class Api:
    def __init__(self, base):
        self.base = base

    def url(self, cap, path="", **args):
        u = self.base + "uri/" + quote(cap, safe="") + "/" + path
        if args:
            u += "?" + "&".join(f"{k}={quote(str(v), safe='')}" for k, v in args.items())
        return u

    def mkdir(self, **args):
        r = requests.post(self.base + "uri", params={"t": "mkdir", **args})
        assert r.status_code == 200, r.text
        return r.text.strip()

    def post(self, cap, path="", data=None, **args):
        return requests.post(self.url(cap, path, **args), data=data)

    def json(self, cap, path=""):
        r = requests.get(self.url(cap, path, t="json"))
        assert r.status_code == 200, r.text
        return r.json()

    def children(self, cap, path=""):
        return self.json(cap, path)[1]["children"]


@pytest.fixture(scope="module")
def api(grid):
    return Api(grid.client.url)


def test_writeable_directory_operations(api):
    d = api.mkdir()
    assert d.startswith("URI:DIR2:")
    ro = requests.get(api.url(d, t="readonly-uri")).text
    assert ro.startswith("URI:DIR2-RO:")
    assert requests.get(api.url(d, t="uri")).text == d
    assert requests.put(api.url(d, t="mkdir")).text == d

    sub = api.post(d, t="mkdir", name="sub").text
    assert sub.startswith("URI:DIR2") and sub != d
    mdmf = api.post(d, t="mkdir", name="m", format="mdmf").text
    assert mdmf.startswith("URI:DIR2-MDMF:")
    assert api.post(d, t="mkdir").text == d  # no name: nothing made
    r = api.post(d, t="mkdir", name="sub", replace="false")
    assert r.status_code == 409

    assert api.post(d, t="uri", name="lit", uri=LIT).text == LIT
    kids = api.children(d)
    assert sorted(kids) == ["lit", "m", "sub"]
    assert kids["sub"][0] == "dirnode" and kids["sub"][1]["rw_uri"] == sub
    assert kids["lit"][0] == "filenode" and kids["lit"][1]["size"] == 5

    r = api.post(d, t="rename", from_name="lit", to_name="hello")
    assert (r.status_code, r.text) == (200, "thing moved")
    r = api.post(d, t="unlink", name="hello")
    assert (r.status_code, r.text) == (200, "thing unlinked")
    assert api.post(d, t="unlink", name="hello").status_code == 404

    # PUT t=uri and DELETE work on an entry reached through its parent.
    assert requests.put(api.url(d, "sub", t="uri"), data=LIT).text == LIT
    assert api.children(d)["sub"][0] == "filenode"
    assert requests.put(api.url(d, "m", t="uri", replace="false"), data=LIT).status_code == 409
    r = requests.delete(api.url(d, "m"))
    assert (r.status_code, r.text) == (200, mdmf)
    assert sorted(api.children(d)) == ["sub"]
    assert requests.delete(api.url(d)).status_code == 500  # no parent

    r = requests.post(api.url(d, t="mkdir", name="later", when_done="."), allow_redirects=False)
    assert (r.status_code, r.headers["Location"]) == (302, ".")
    assert "later" in api.children(d)


@pytest.mark.parametrize("method,t,status,text", [
    ("GET", "bogus", 400, "GET directory: bad t=bogus"),
    ("PUT", "bogus", 400, "PUT to a directory"),
    ("POST", "bogus", 400, "POST to a directory with bad t=bogus"),
    ("POST", "uri&name=x", 400, "set-uri requires a uri"),
    ("POST", "uri&uri=" + LIT, 400, "set-uri requires a name"),
    ("POST", "relink", 400, "from_name= is required"),
    ("POST", "rename&from_name=a", 400, "to_name= is required for rename"),
    ("POST", "rename&from_name=a&to_name=b&to_dir=x", 400, "to_dir= is not valid for rename"),
    ("POST", "relink&from_name=a%2Fb", 400, "from_name= may not contain a slash"),
    ("POST", "relink&from_name=a&to_name=a%2Fb", 400, "to_name= may not contain a slash"),
    ("POST", "relink&from_name=a&to_dir=" + LIT, 400, "to_dir is not a directory"),
    ("POST", "mkdir&name=a%2Fb", 400, "name= may not contain a slash"),
    ("POST", "uri&name=a%2Fb&uri=" + LIT, 400, "name= may not contain a slash"),
])
def test_refusals(api, method, t, status, text):
    d = api.mkdir()
    api.post(d, t="uri", name="a", uri=LIT)
    r = requests.request(method, api.url(d) + "?t=" + t)
    assert (r.status_code, r.text) == (status, text)


def test_readonly_and_immutable_directories(api):
    d = api.mkdir()
    api.post(d, t="uri", name="lit", uri=LIT)
    ro = requests.get(api.url(d, t="readonly-uri")).text
    for args in ({"t": "mkdir", "name": "x"}, {"t": "uri", "name": "x", "uri": LIT},
                 {"t": "unlink", "name": "lit"}):
        r = requests.post(api.url(ro), params=args)
        assert r.status_code == 500 and NOT_WRITEABLE in r.text, args
    doc = api.json(ro)[1]
    assert "rw_uri" not in doc and doc["mutable"] is True and doc["ro_uri"] == ro

    kids = json.dumps({"lit": ["filenode", {"ro_uri": LIT}]})
    imm = requests.post(api.base + "uri", params={"t": "mkdir-immutable"}, data=kids).text
    doc = api.json(imm)
    assert doc[1]["mutable"] is False and "rw_uri" not in doc[1]
    assert sorted(doc[1]["children"]) == ["lit"]
    r = api.post(imm, t="mkdir", name="x")
    assert r.status_code == 500 and NOT_WRITEABLE in r.text


def test_json_key_order(api):
    d = api.mkdir()
    api.post(d, t="mkdir", name="sub")
    api.post(d, t="uri", name="lit", uri=LIT)
    api.post(d, t="uri", name="odd", uri="x-future:thing")
    r = requests.get(api.url(d, t="json"))
    assert r.headers["Content-Type"].startswith("text/plain")
    # The dumper's layout: one blank per level, ", " and ": ", ASCII escapes, a final line break.
    api.post(d, t="uri", name="caf\u00e9", uri=LIT)
    r = requests.get(api.url(d, t="json"))
    reparsed = json.loads(r.text, object_pairs_hook=collections.OrderedDict)
    assert r.text == json.dumps(reparsed, indent=1) + "\n"
    assert "caf\\u00e9" in r.text
    kind, props = _ordered(r.text)
    assert kind == "dirnode"
    assert _keys(props) == ["children", "ro_uri", "rw_uri", "verify_uri", "mutable"]
    children = dict(props[0][1])
    assert _keys(children["sub"][1]) == [
        "mutable", "metadata", "rw_uri", "ro_uri", "verify_uri"]
    assert _keys(children["lit"][1]) == ["mutable", "format", "size", "metadata", "ro_uri"]
    assert "caf\u00e9" in children
    # A decomposed spelling, as argument or as path segment, names the same entry.
    api.post(d, t="uri", name="cafe\u0301", uri=LIT)
    assert [n for n in api.children(d) if n.startswith("caf")] == ["caf\u00e9"]
    assert api.json(d, quote("cafe\u0301"))[0] == "filenode"
    assert _keys(children["odd"][1]) == ["metadata", "rw_uri", "ro_uri"]
    metadata = dict(dict(children["lit"][1])["metadata"])
    assert _keys(metadata["quarn"]) == ["linkcrtime", "linkmotime"]

    # An unknown child on its own: its document and the refusal of other t.
    u = requests.get(api.url(d, "odd", t="json"))
    assert _keys(_ordered(u.text)[1]) == ["ro_uri", "rw_uri", "mutable", "metadata"]
    u = requests.get(api.url(d, "odd", t="bogus"))
    assert u.status_code == 400
    assert u.text == ("GET unknown URI type: can only do t=info and t=json, not t=bogus.\n"
                      "Using a webapi server that supports a later version of Quarn may help.")


def test_paths_below_a_directory(api):
    d = api.mkdir()
    assert requests.get(api.url(d) + "?t=json").json()[0] == "dirnode"  # trailing slash
    for path in ("/b", "a//b"):
        api.post(d, t="mkdir", name="a")
        r = requests.get(api.url(d, path, t="json"))
        assert r.status_code == 400, path
        assert "The webapi does not allow empty pathname components, i.e. a double slash" in r.text

    c = requests.put(api.url(d, "a/b/c", t="mkdir")).text
    assert c.startswith("URI:DIR2:")
    assert api.children(d, "a/b")["c"][1]["rw_uri"] == c
    assert sorted(api.children(d, "a")) == ["b"]
    assert requests.put(api.url(d, "a/b/c", t="mkdir")).text == c  # exists already

    # Unlinking below a missing directory creates nothing.
    r = requests.post(api.url(d, "nope/x", t="unlink", name="y"))
    assert r.status_code == 404
    assert sorted(api.children(d)) == ["a"]
    assert requests.get(api.url(d, "nope", t="json")).status_code == 404

    # A file in the way of the directories a request would create.
    api.post(d, t="uri", name="f", uri=LIT)
    r = requests.put(api.url(d, "f/g", t="mkdir"))
    assert r.status_code == 409
    assert "Unable to create directory 'f': a file was in the way" in html.unescape(r.text)
    assert "no details" in r.text

    # A segment holding "/" is refused where it would create something.
    r = requests.put(api.url(d) + "x%2Fy?t=mkdir")
    assert r.status_code == 400
    r = requests.put(api.url(d) + "x%2Fy/z?t=mkdir")
    assert r.status_code == 400
    assert sorted(api.children(d)) == ["a", "f"]

    # A file PUT below a missing directory makes the directory first.
    r = requests.put(api.url(d, "new/x"), data=b"file body")
    assert r.status_code == 201
    assert api.children(d, "new")["x"][0] == "filenode"
    r = requests.put(api.url(d, "x/x"), data=b"inner")
    assert r.status_code == 201
    assert api.children(d, "x")["x"][1]["size"] == 5

    # Children given with the creation.
    kids = json.dumps({"lit": ["filenode", {"ro_uri": LIT, "metadata": {"k": "v"}}]})
    made = requests.post(api.url(d, "withkids", t="mkdir-with-children"), data=kids).text
    got = api.children(made)["lit"][1]
    assert got["ro_uri"] == LIT and got["metadata"]["k"] == "v"
    imm = requests.post(api.url(d, "imm", t="mkdir-immutable"), data=kids).text
    assert imm.startswith("URI:DIR2-CHK:") or imm.startswith("URI:DIR2-LIT:")
    bad = requests.post(api.url(d, "broken", t="mkdir-with-children"), data="{not json")
    assert bad.status_code == 500


def test_relink_into_a_subdirectory_of_another(api):
    src, dst = api.mkdir(), api.mkdir()
    api.post(src, t="uri", name="a", uri=LIT)
    api.post(dst, t="mkdir", name="sub")
    r = api.post(src, t="relink", from_name="a", to_dir=dst + "/sub", to_name="b")
    assert (r.status_code, r.text) == (200, "thing moved")
    assert api.children(src) == {}
    assert api.children(dst, "sub")["b"][1]["ro_uri"] == LIT
    # to_dir naming this directory by its own write capability stays here.
    api.post(src, t="uri", name="c", uri=LIT)
    assert api.post(src, t="relink", from_name="c", to_name="d", to_dir=src).status_code == 200
    assert sorted(api.children(src)) == ["d"]
    r = api.post(src, t="relink", from_name="d", to_dir=dst + "/missing")
    assert r.status_code == 404


def test_set_children(api):
    d = api.mkdir()
    sub = api.mkdir()
    body = json.dumps({
        "lit": ["filenode", {"ro_uri": LIT, "metadata": {"note": "x"}}],
        "dir": ["dirnode", {"rw_uri": sub}],
    })
    r = requests.post(api.url(d, t="set_children"), data=body)
    assert (r.status_code, r.text) == (200, "Okay so I did it.")
    kids = api.children(d)
    assert kids["lit"][1]["metadata"]["note"] == "x"
    assert kids["dir"][1]["rw_uri"] == sub
    r = requests.post(api.url(d, t="set-children", replace="false"), data=body)
    assert r.status_code == 409
    r = requests.post(api.url(d, t="set_children"), data="[1, 2")
    assert r.status_code == 500 and "[1, 2" in r.text
    # Children linked together mostly share their metadata: each keeps its own, a repeat of
    # the one before it or not, and an integer stays apart from the equal real.
    notes = {"a": {"note": "x"}, "b": {"note": "x"}, "c": {"note": "y"}, "d": {"note": "x"},
             "e": {"n": 1}, "f": {"n": 1.0}, "g": {"n": 1.0}, "h": {"n": -0.0}, "i": {"n": 0.0}}
    shared = json.dumps({name: ["filenode", {"ro_uri": LIT, "metadata": md}]
                         for name, md in notes.items()})
    d2 = api.mkdir()
    assert requests.post(api.url(d2, t="set_children"), data=shared).status_code == 200
    for name, kid in api.children(d2).items():
        md = {k: v for k, v in kid[1]["metadata"].items() if k != "quarn"}
        assert md == notes[name] and repr(md) == repr(notes[name]), name


# No "/" in it: a name holding one is refused.
HOSTILE = '<script>alert("x")<img src=x onerror=alert(1)>&\'"'


def test_pages_never_turn_user_text_into_markup(api):
    d = api.mkdir()
    api.post(d, t="uri", name=HOSTILE, uri=LIT)
    api.post(d, t="mkdir", name="<b>dir")
    r = requests.get(api.url(d, results="<i>done</i>"))
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/html")
    page = _Page(r.text)
    assert not page.tag_names() & {"script", "img", "b", "i"}
    text = page.all_text()
    assert HOSTILE in text and "<b>dir" in text and "<i>done</i>" in text
    assert "(modifiable)" in text and "Read-Only Version" in text
    assert "Create a new directory in this directory" in text
    types = [t[1].get("value") for t in page.tags if t[0] == "input"]
    assert "unlink" in types and "rename/relink" in types
    # The download link quotes the capability whole.
    hrefs = [a.get("href", "") for t, a in page.tags if t == "a"]
    assert any("/file/" + quote(LIT, safe="") + "/@@named=/" in h for h in hrefs)

    form = requests.get(api.url(d, t="rename-form", name=HOSTILE))
    page = _Page(form.text)
    assert not page.tag_names() & {"script", "img"}
    assert HOSTILE in page.attrs
    assert "Rename in directory SI=" in page.all_text()

    ro = requests.get(api.url(d, t="readonly-uri")).text
    page = _Page(requests.get(api.url(ro)).text)
    text = page.all_text()
    assert "No upload forms: directory is read-only" in text and "(read-only)" in text
    cells = [t for t in page.text if t.strip() == "-"]
    assert len(cells) >= 4  # unlink and rename of both children, plus sizes


def test_form_upload_without_a_name(api):
    d = api.mkdir()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                        "-F", "file=hello there", api.url(d, t="upload")],
                       capture_output=True, text=True, timeout=60)
    assert r.stdout in ("200", "201")
    assert "unknown-filename" in api.children(d)


def test_concurrent_adds_both_land(api):
    d = api.mkdir()
    barrier = threading.Barrier(4)
    results = []

    def add(name):
        barrier.wait()
        results.append(api.post(d, t="uri", name=name, uri=LIT).status_code)

    threads = [threading.Thread(target=add, args=(f"c{i}",)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [200] * 4
    assert sorted(api.children(d)) == ["c0", "c1", "c2", "c3"]


def _chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def _out_dir():
    out = pathlib.Path(os.environ.get("ORVANTA_BINARY_DIR", "/tmp")) / "test-output"
    out.mkdir(parents=True, exist_ok=True)
    return out


@pytest.mark.skipif(not _chromium(), reason="chromium is not installed")
def test_page_times_of_a_link(api):
    d = api.mkdir()
    api.post(d, t="uri", name="alpha", uri=LIT)
    md = api.children(d)["alpha"][1]["metadata"]["quarn"]
    r = requests.get(api.url(d))
    assert r.status_code == 200
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
    cells = re.findall(r'<td class="times">(.*?)</td>', r.text)
    assert len(cells) == 1 and re.fullmatch(f"lcr: {stamp}<br>lmo: {stamp}", cells[0]), cells
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(md["linkcrtime"]))
    assert cells[0].startswith("lcr: " + when)


def test_large_page_with_rows_that_grow(api):
    # Short names first, then names long enough that their rows outgrow any
    # guess made from the first rows: every row once, in name order, inside
    # one whole page.
    d = api.mkdir()
    names = [f"a{i:04d}" for i in range(1500)] + [f"z{i:04d}" + "&x" * 150 for i in range(1500)]
    body = json.dumps({n: ["filenode", {"ro_uri": LIT}] for n in names})
    r = requests.post(api.url(d, t="set_children"), data=body)
    assert r.status_code == 200, r.text
    r = requests.get(api.url(d))
    assert r.status_code == 200
    text = r.text
    assert int(r.headers["Content-Length"]) == len(r.content)
    assert text.count("<html") == 1 and text.rstrip().endswith("</html>")
    rows = text.split('<tr class="directory-child">')[1:]
    shown = [html.unescape(re.search(r'<td class="filename"><a [^>]*>([^<]*)</a>', row).group(1))
             for row in rows]
    assert shown == sorted(names)
    assert "Create a new directory in this directory" in rows[-1]


def test_pages_in_a_browser(api, tmp_path):
    d = api.mkdir()
    for name in ("alpha", "beta", HOSTILE):
        api.post(d, t="uri", name=name, uri=LIT)
    api.post(d, t="mkdir", name="gamma")
    flags = [_chromium(), "--headless", "--no-sandbox", "--disable-gpu",
             f"--user-data-dir={tmp_path / 'profile'}"]
    dom = subprocess.run(flags + ["--dump-dom", api.url(d)], capture_output=True, text=True,
                         timeout=120).stdout
    page = _Page(dom)
    rows = [a for t, a in page.tags if t == "tr" and a.get("class") == "directory-child"]
    assert len(rows) == 4
    assert not page.tag_names() & {"script", "img"}
    assert HOSTILE in page.all_text()
    shot = _out_dir() / "directory-page.png"
    subprocess.run(flags + [f"--screenshot={shot}", "--window-size=1200,800", api.url(d)],
                   capture_output=True, timeout=120)
    assert shot.exists() and shot.stat().st_size > 0
    form = subprocess.run(flags + ["--dump-dom", api.url(d, t="rename-form", name="alpha")],
                          capture_output=True, text=True, timeout=120).stdout
    assert "alpha" in _Page(form).attrs
    subprocess.run(flags + [f"--screenshot={_out_dir() / 'rename-form.png'}",
                            api.url(d, t="rename-form", name="alpha")],
                   capture_output=True, timeout=120)


def test_unreadable_directory(make_grid):
    g = make_grid(storage_nodes=3)
    api = Api(g.client.url)
    d = api.mkdir()
    api.post(d, t="uri", name="lit", uri=LIT)
    for node in g.storage:
        g.stop_node(node)
    r = requests.get(api.url(d, t="json"))
    assert r.status_code != 200
    assert list(r.json()) == ["error"]
    page = requests.get(api.url(d))
    assert page.status_code == 200
    text = _Page(page.text).all_text()
    assert "Error reading directory:" in text
    assert "No upload forms: directory is unreadable" in text

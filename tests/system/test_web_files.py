"""Files through the client node's web gateway, asked as a user's tools would: uploads to /uri,
downloads by capability and under a name, ranges, entity tags and the refusals."""

import gzip
import json
import os
import re
import signal
import socket
import struct
import subprocess
import time
import urllib.parse

import pytest
import requests


MiB = 1 << 20


@pytest.fixture(scope="module")
def grid(grid_of_three):
    return grid_of_three


@pytest.fixture(scope="module")
def base(grid):
    return grid.client.url


def data(size, seed=1):
    """`size` reproducible, incompressible-looking bytes."""
    out = bytearray()
    block = seed.to_bytes(4, "big")
    while len(out) < size:
        block = __import__("hashlib").sha256(block).digest()
        out += block
    return bytes(out[:size])


def put(base, body, **args):
    r = requests.put(base + "uri", data=body, params=args)
    assert r.status_code == 200, r.text
    return r.text


def quoted(cap):
    return urllib.parse.quote(cap, safe="")


FORMATS = {"CHK": ("URI:CHK:", "URI:LIT:"), "SDMF": ("URI:SSK:",), "MDMF": ("URI:MDMF:",)}


@pytest.mark.parametrize("size", [0, 30, 5000, 3 * MiB + 17])
@pytest.mark.parametrize("fmt", ["CHK", "SDMF", "MDMF"])
def test_round_trips_byte_for_byte(base, fmt, size):
    body = data(size, seed=size)
    by_put = put(base, body, format=fmt)
    r = requests.post(base + "uri", params={"t": "upload", "format": fmt},
                      files={"file": ("x.bin", body)})
    assert r.status_code == 200, r.text
    by_post = r.text if fmt != "CHK" else None
    caps = [by_put] + ([by_post] if by_post else [])
    for cap in caps:
        expected = FORMATS[fmt] if size > 55 or fmt != "CHK" else ("URI:LIT:",)
        assert cap.startswith(expected), cap
        got = requests.get(base + "uri/" + quoted(cap))
        assert got.status_code == 200
        assert got.content == body
        named = requests.get(base + f"file/{quoted(cap)}/x.bin")
        assert named.content == body
        assert named.headers["Content-Length"] == str(size)


def chunked(body):
    """`body` sent without a length: the gateway then hashes it for its key after it is in."""
    return iter([body[:1000], body[1000:]]) if body else iter([])


@pytest.mark.parametrize("size", [0, 30, 55, 56, 5000, MiB, MiB + 1, 3 * MiB + 17])
def test_a_key_hashed_as_the_body_arrives_gives_the_same_file(base, size):
    body = data(size, seed=size + 100)
    with_length = put(base, body)
    r = requests.put(base + "uri", data=chunked(body))
    assert r.status_code == 200, r.text
    assert r.text == with_length
    assert requests.get(base + "uri/" + quoted(with_length)).content == body


def _counter(base, name):
    return requests.get(base + "statistics?t=json").json()["counters"].get(name, 0)


def _spool_descriptors(node):
    """The node's open descriptors on files in its temporary directory."""
    tmp = str(node.dir / "tmp") + "/"
    found = []
    for fd in os.listdir(f"/proc/{node.pid}/fd"):
        try:
            if os.readlink(f"/proc/{node.pid}/fd/{fd}").startswith(tmp):
                found.append(fd)
        except OSError:
            pass
    return found


def _send_raw(base, data, reset=False, answer=False):
    """Sends `data` to the gateway, then closes (or resets) the connection; with `answer`, first
    reads until the server closes and returns what came."""
    url = urllib.parse.urlsplit(base)
    with socket.create_connection((url.hostname, url.port)) as s:
        s.sendall(data)
        got = b""
        if answer:
            s.settimeout(60)
            try:
                while chunk := s.recv(65536):
                    got += chunk
            except ConnectionResetError:
                pass
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return got


@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_a_body_cut_short_uploads_nothing_and_leaves_no_spool_file(grid, base, reset):
    uploads = _counter(base, "uploader.files_uploaded")
    head = f"PUT /uri HTTP/1.1\r\nHost: x\r\nContent-Length: {8 * MiB}\r\n\r\n".encode()
    _send_raw(base, head + data(2 * MiB, seed=41), reset=reset)
    deadline = time.monotonic() + 60
    while _spool_descriptors(grid.client) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _spool_descriptors(grid.client) == []
    assert os.listdir(grid.client.dir / "tmp") == []
    assert _counter(base, "uploader.files_uploaded") == uploads
    # The gateway goes on: the same bytes, whole, upload as usual.
    assert put(base, data(2 * MiB, seed=41)).startswith("URI:CHK:")


def test_a_length_shorter_than_the_body_uploads_the_announced_bytes(base):
    body = data(MiB + 7 + 5000, seed=43)
    head = f"PUT /uri HTTP/1.1\r\nHost: x\r\nContent-Length: {MiB + 7}\r\n\r\n".encode()
    got = _send_raw(base, head + body, answer=True)
    head_block, _, after = got.partition(b"\r\n\r\n")
    assert head_block.startswith(b"HTTP/1.1 200 OK"), got[:300]
    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head_block).group(1))
    # The bytes past the announced length are the next request, refused as one.
    assert after[length:].startswith(b"HTTP/1.1 400")
    r = requests.put(base + "uri", data=chunked(body[:MiB + 7]))
    assert after[:length].decode() == r.text


def test_form_upload_without_when_done_shows_the_results_page(base):
    r = requests.post(base + "uri", data={"t": "upload"},
                      files={"file": ("<b>name</b>.txt", data(4000))})
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("text/html")
    cap = put(base, data(4000))  # the same content converges on the same capability
    assert "done!" in r.text
    assert f'<a href="/uri/{quoted(cap)}">/uri/{cap}</a>' in r.text
    assert "<b>" not in r.text


def test_form_upload_when_done_redirects_to_the_own_host(grid, base):
    r = requests.post(base + "uri", data={"t": "upload", "when_done": "/uri/%(uri)s?t=json"},
                      files={"file": ("a.txt", data(1000))}, allow_redirects=False)
    assert r.status_code == 302
    port = grid.client.url.rstrip("/").rsplit(":", 1)[1]
    m = re.fullmatch(rf"http://127\.0\.0\.1:{port}/uri/(URI%3ACHK%3A[^?/]+)\?t=json",
                     r.headers["Location"])
    assert m, r.headers["Location"]
    assert urllib.parse.unquote(m.group(1)) == put(base, data(1000))


def test_get_uri_redirects_to_the_capability(base):
    cap = put(base, b"literal")
    r = requests.get(base + "uri", params=[("uri", cap), ("t", "json"), ("x", "1"), ("x", "2")],
                     allow_redirects=False)
    assert r.status_code == 302
    assert r.headers["Location"] == "/uri/" + quoted(cap) + "?t=json&x=1&x=2"


def test_directory_creations(base):
    assert put(base, b"", t="mkdir").startswith("URI:DIR2")
    assert put(base, b"", t="mkdir", format="sdmf").startswith("URI:DIR2:")
    assert put(base, b"", t="mkdir", format="MDMF").startswith("URI:DIR2-MDMF:")
    r = requests.post(base + "uri", params={"t": "mkdir", "redirect_to_result": "true"},
                      allow_redirects=False)
    assert r.status_code == 303
    assert r.headers["Location"].startswith("uri/URI%3ADIR2")
    assert r.content == b""
    child = put(base, data(100))
    children = json.dumps({"f": ["filenode", {"ro_uri": child, "metadata": {"k": 1}}]})
    r = requests.post(base + "uri", params={"t": "mkdir-with-children"}, data=children)
    assert r.status_code == 200 and r.text.startswith("URI:DIR2"), r.text
    r = requests.post(base + "uri", params={"t": "mkdir-immutable"}, data=children)
    assert r.status_code == 200 and r.text.startswith("URI:DIR2-CHK:"), r.text
    mutable = put(base, b"m", format="SDMF")
    mutable_child = json.dumps({"m": ["filenode", {"rw_uri": mutable}]})
    r = requests.post(base + "uri", params={"t": "mkdir-immutable"}, data=mutable_child)
    assert r.status_code == 400 and "MustBeDeepImmutableError" in r.text


REFUSALS = [
    # method, path, query, body, status, text
    ("GET", "uri", {}, None, 400, "GET /uri requires uri="),
    ("GET", "uri", {"uri": "URI:NOPE:x"}, None, 400, "Invalid capability"),
    ("PUT", "uri", {"t": "mkdir", "format": "CHK"}, b"", 400,
     "format=CHK not accepted for PUT /uri?t=mkdir"),
    ("PUT", "uri", {"t": "bogus"}, b"", 400,
     "/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir"),
    ("POST", "uri", {"t": "bogus"}, b"", 400,
     "/uri accepts only PUT, PUT?t=mkdir, POST?t=upload, and POST?t=mkdir"),
    ("POST", "uri", {"t": "mkdir"}, b"{}", 400,
     "t=mkdir does not accept children=, try t=mkdir-with-children instead"),
    ("POST", "uri", {"t": "mkdir", "format": "chk"}, b"", 400,
     "format=CHK not currently accepted for POST /uri?t=mkdir"),
    ("PUT", "uri", {"format": "FOO"}, b"x", 400, "Unknown format: FOO, I know CHK, SDMF, MDMF"),
    ("GET", "file", {}, None, 404, "/file must be followed by a file-cap and a name"),
    ("GET", "report_incident", {}, None, 400, "/report_incident can only be used with POST"),
]


@pytest.mark.parametrize("method,path,query,body,status,text", REFUSALS)
def test_refusals(base, method, path, query, body, status, text):
    r = requests.request(method, base + path, params=query, data=body)
    assert (r.status_code, r.text) == (status, text)


def test_file_refusals(base):
    cap = quoted(put(base, data(1000)))
    mutable = put(base, data(1000), format="MDMF")
    readonly = requests.get(base + "uri/" + quoted(mutable), params={"t": "readonly-uri"}).text
    dircap = put(base, b"", t="mkdir")
    cases = [
        ("POST", f"file/{cap}/x", {}, 400, "/file can only be used with GET or HEAD"),
        ("GET", f"file/{quoted(dircap)}/x", {}, 400, f"b'{dircap}' is not a file-cap"),
        ("GET", "file/garbage/x", {}, 400, "b'garbage' is not a file-cap"),
        ("GET", f"uri/{cap}", {"t": "bogus"}, 400, "GET file: bad t=bogus"),
        ("PUT", f"uri/{cap}", {"t": "bogus"}, 400, "PUT to a file: bad t=bogus"),
        ("POST", f"uri/{cap}", {"t": "bogus"}, 400, "POST to file: bad t=bogus"),
        ("PUT", f"uri/{cap}", {"offset": "0"}, 400,
         "PUT to a file: append operation invoked on an immutable cap"),
        ("PUT", f"uri/{cap}", {"replace": "false"}, 409,
         "There was already a child by that name, and you asked me to not replace it."),
        ("PUT", f"uri/{quoted(mutable)}", {"offset": "-1"}, 400,
         "PUT to a mutable file: Invalid offset"),
        ("PUT", f"uri/{quoted(readonly)}", {}, 400,
         "PUT to a mutable file: replace or update requested with read-only cap"),
    ]
    for method, path, query, status, text in cases:
        r = requests.request(method, base + path, params=query, data=b"new")
        # A refusal while finding the resource comes as an error page around the text.
        body = r.text if r.headers["Content-Type"].startswith("text/plain") else \
            re.search(r"<p>(.*)</p>", r.text).group(1).replace("&#x27;", "'")
        assert (r.status_code, body) == (status, text), (method, path, query)
    r = requests.head(base + f"uri/{cap}", params={"t": "json"})
    assert r.status_code == 400
    # Operations on the parent need one.
    r = requests.delete(base + f"uri/{cap}", headers={"Accept": "text/plain"})
    assert r.status_code == 500 and "AssertionError" in r.text


def test_paths_below_a_file(base):
    cap = quoted(put(base, data(1000)))
    r = requests.get(base + f"uri/{cap}/b")
    assert r.status_code == 400
    assert "Files have no children named &#x27;b&#x27;" in r.text or \
        "Files have no children named 'b'" in r.text
    r = requests.put(base + f"uri/{cap}/b", data=b"x")
    assert r.status_code == 409
    assert "Cannot create directory" in r.text and "because its parent is a file" in r.text


def test_ranges_on_a_multi_segment_file(base):
    body = data(3 * MiB + 5, seed=7)
    for fmt in ("CHK", "MDMF"):
        cap = quoted(put(base, body, format=fmt))
        middle = 3 * MiB // 2
        r = requests.get(base + f"uri/{cap}",
                         headers={"Range": f"bytes={middle}-{middle + MiB - 1}"})
        assert r.status_code == 206
        assert r.headers["Content-Range"] == f"bytes {middle}-{middle + MiB - 1}/{len(body)}"
        assert r.content == body[middle:middle + MiB]
        r = requests.get(base + f"uri/{cap}", headers={"Range": "bytes=-10"})
        assert r.content == body[-10:]
        r = requests.get(base + f"uri/{cap}", headers={"Range": f"bytes={len(body)}-{len(body) + 5}"})
        assert (r.status_code, r.text) == (416, "First beyond end of file")


def test_entity_tags(base):
    cap = put(base, data(2000))
    si = requests.get(base + f"uri/{quoted(cap)}", params={"t": "json"})
    r = requests.get(base + f"uri/{quoted(cap)}")
    tag = r.headers["ETag"]
    assert re.fullmatch(r"[a-z2-7]{26}-", tag), tag
    assert requests.get(base + f"uri/{quoted(cap)}",
                        headers={"If-None-Match": tag}).status_code == 304
    assert requests.get(base + f"uri/{quoted(cap)}",
                        headers={"If-None-Match": "other *"}).status_code == 304
    assert requests.get(base + f"uri/{quoted(cap)}",
                        headers={"If-None-Match": "other"}).status_code == 200
    assert si.headers["ETag"] == tag + "json"
    for cap in (put(base, b"tiny"), put(base, b"m", format="SDMF")):
        assert "ETag" not in requests.get(base + f"uri/{quoted(cap)}").headers


def test_save_type_and_encoding(base):
    cap = quoted(put(base, data(300)))
    r = requests.get(base + f"uri/{cap}", params={"save": "true"})
    assert r.headers["Content-Disposition"] == 'attachment; filename="unknown"'
    r = requests.get(base + f"uri/{cap}", params={"save": "true", "filename": 'a"b.txt'})
    assert r.headers["Content-Disposition"] == 'attachment; filename="a\\"b.txt"'
    assert r.headers["Content-Type"] == "text/plain"
    r = requests.get(base + f"named/{cap}/@@named=/report.pdf")
    assert r.headers["Content-Type"] == "application/pdf"
    assert r.content == data(300)

    text = b"hello, compressed world\n" * 200
    packed = gzip.compress(text)
    cap = quoted(put(base, packed))
    r = requests.get(base + f"file/{cap}/notes.txt.gz", stream=True)
    assert r.headers["Content-Encoding"] == "gzip"
    assert r.headers["Content-Type"] == "text/plain"
    assert r.raw.read(decode_content=False) == packed
    out = subprocess.run(["curl", "-sS", base + f"file/{cap}/notes.txt.gz"],
                         capture_output=True, check=True).stdout
    assert out == packed


def test_file_json_document(base):
    body = data(5000)
    for fmt, mutable in (("CHK", False), ("SDMF", True), ("MDMF", True)):
        cap = put(base, body, format=fmt)
        r = requests.get(base + f"uri/{quoted(cap)}", params={"t": "json"})
        assert r.headers["Content-Type"].startswith("text/plain")
        assert r.text.endswith("\n") and '\n "filenode",' in r.text
        kind, info = json.loads(r.text)
        assert kind == "filenode"
        keys = ["mutable", "format", "size", "ro_uri"] + (["rw_uri"] if mutable else []) + \
            ["verify_uri"]
        assert list(info) == keys
        assert (info["mutable"], info["format"], info["size"]) == (mutable, fmt, 5000)
        assert info["rw_uri" if mutable else "ro_uri"] == cap
        assert requests.get(base + f"uri/{quoted(cap)}", params={"t": "uri"}).text == cap
        ro = requests.get(base + f"uri/{quoted(cap)}", params={"t": "readonly-uri"}).text
        assert ro == info["ro_uri"]


@pytest.mark.parametrize("fmt", ["SDMF", "MDMF"])
def test_mutable_overwrite_and_update(base, fmt):
    cap = quoted(put(base, data(200000), format=fmt))
    url = base + f"uri/{cap}"
    assert requests.put(url, data=b"replaced").text == urllib.parse.unquote(cap)
    assert requests.get(url).content == b"replaced"
    r = requests.put(url, params={"offset": "0"}, data=b"RE")
    assert r.status_code == 200
    assert requests.get(url).content == b"REplaced"
    r = requests.put(url, params={"offset": "8"}, data=b" and extended")
    assert requests.get(url).content == b"REplaced and extended"
    big = data(300000, seed=3)
    requests.put(url, data=big)
    requests.put(url, params={"offset": "150000"}, data=b"middle")
    assert requests.get(url).content == big[:150000] + b"middle" + big[150006:]
    r = requests.post(url, params={"t": "upload"}, files={"file": ("f", b"by form")})
    assert r.status_code == 200
    assert requests.get(url).content == b"by form"


def test_report_incident_saves_a_report(grid, base):
    incidents = grid.client.dir / "logs" / "incidents"
    before = set(incidents.glob("*")) if incidents.exists() else set()
    r = requests.post(base + "report_incident", data={"details": "it broke"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/plain; charset=UTF-8"
    assert r.text == "An incident report has been saved to logs/incidents/ in the node directory."
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and set(incidents.glob("*")) == before:
        time.sleep(0.1)
    new = set(incidents.glob("*")) - before
    assert new
    assert any("it broke" in p.read_text() for p in new)


def test_storage_killed_mid_download_cuts_the_transfer(make_grid):
    g = make_grid(storage_nodes=3, shares=(2, 3, 3))
    base = g.client.url
    body = data(24 * MiB, seed=11)
    cap = quoted(put(base, body))
    r = requests.get(base + f"uri/{cap}", stream=True)
    assert r.status_code == 200
    length = int(r.headers["Content-Length"])
    assert length == len(body)
    got = r.raw.read(MiB)
    for node in g.storage:
        os.kill(node.pid, signal.SIGKILL)
    try:
        while True:
            piece = r.raw.read(MiB)
            if not piece:
                break
            got += piece
    except Exception:
        pass
    # The answer never looks complete: it ends short of its length.
    assert len(got) < length
    assert got == body[:len(got)]
    for node in g.storage:
        node.process.wait()
        node.process.stdin.close()
        node.process = None


def test_a_listed_file_is_prohibited(grid, base):
    cap = put(base, data(3000, seed=5))
    si = requests.get(base + f"uri/{quoted(cap)}").headers["ETag"].rstrip("-")
    blacklist = grid.client.dir / "access.blacklist"
    blacklist.write_text(f"{si} taken <down>\n")
    try:
        r = requests.get(base + f"uri/{quoted(cap)}")
        assert (r.status_code, r.text) == (403, "Access Prohibited: taken <down>")
        r = requests.get(base + f"uri/{quoted(cap)}/below")
        assert r.status_code == 403
        assert "Access Prohibited: taken &lt;down&gt;" in r.text
    finally:
        blacklist.unlink()
    assert requests.get(base + f"uri/{quoted(cap)}").content == data(3000, seed=5)


def _storage_reads(grid):
    """Bytes the storage node processes have read so far (their share files included)."""
    total = 0
    for node in grid.storage:
        for line in open(f"/proc/{node.pid}/io"):
            if line.startswith("rchar:"):
                total += int(line.split()[1])
    return total


def test_a_client_gone_mid_download_stops_the_fetching(grid, base):
    size = 32 * MiB
    cap = quoted(put(base, data(size, seed=13)))
    before = _storage_reads(grid)
    with requests.get(base + f"uri/{cap}", stream=True) as r:
        assert r.status_code == 200
        assert len(r.raw.read(MiB)) == MiB
    time.sleep(3)
    settled = _storage_reads(grid)
    time.sleep(2)
    # A whole download reads at least the file's size in shares; this one read a few
    # segments and then nothing more.
    assert settled - before < size // 2
    assert _storage_reads(grid) - settled < MiB

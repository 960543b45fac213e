"""quarn cp against a real client node, through a proxy that records every request."""

import http.client
import http.server
import json
import os
import subprocess
import threading
import urllib.parse

import pytest
import requests


QUARN = os.environ.get("QUARN")
pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")


class RecordingProxy:
    """Forwards requests to the node and records (method, target); `serve` answers chosen
    targets itself with (status, body)."""

    def __init__(self, node_url):
        node = urllib.parse.urlsplit(node_url)
        self.node = (node.hostname, node.port)
        self.requests = []
        self.serve = {}
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                proxy.requests.append((self.command, self.path))
                if self.path in proxy.serve:
                    status, data = proxy.serve[self.path]
                else:
                    conn = http.client.HTTPConnection(*proxy.node, timeout=120)
                    conn.request(self.command, self.path, body=body)
                    resp = conn.getresponse()
                    status, data = resp.status, resp.read()
                    conn.close()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True

            do_GET = do_PUT = do_POST = do_DELETE = _forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def take(self):
        taken, self.requests = self.requests, []
        return taken

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def proxy(grid_of_three):
    p = RecordingProxy(grid_of_three.client.url)
    yield p
    p.close()


@pytest.fixture(scope="module")
def cp(grid_of_three, proxy):
    """Runs a quarn command through the proxy; the alias 'work' names a directory."""
    def run(command, *args, input=None, check=True):
        nodedir = str(grid_of_three.client.dir)
        r = subprocess.run([QUARN, "-d", nodedir, command, "--node-url", proxy.url, *args],
                           input=input,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           capture_output=True, timeout=300)
        if check:
            assert r.returncode == 0, (command, args, r.stdout, r.stderr)
        return r

    run("create-alias", "work")
    return run


def make_tree(root, files):
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def json_of(cp, path):
    return json.loads(cp("ls", "--json", path).stdout)


def cap_of(cp, path):
    node = json_of(cp, path)[1]
    return node.get("rw_uri") or node["ro_uri"]


def test_local_tree_to_grid_and_back(cp, proxy, tmp_path):
    src = tmp_path / "tree"
    make_tree(src, {"a.txt": b"alpha", "empty": b"", "big.bin": os.urandom(1500000),
                    "sub/b.txt": b"beta", "sub/deeper/c.bin": os.urandom(70000),
                    "name with blank & sign+": b"odd"})
    (src / "hollow").mkdir()
    os.symlink("/etc/passwd", src / "link")
    os.symlink("..", src / "sub" / "loop")
    proxy.take()

    r = cp("cp", "-r", str(src), "work:up")
    assert (r.stdout, r.stderr) == (b"Success: files copied\n", b"")
    requests = proxy.take()
    puts = [t for m, t in requests if m == "PUT"]
    assert puts == ["/uri"] * 6
    set_children = [t for m, t in requests if m == "POST" and t.endswith("?t=set_children")]
    assert len(set_children) == 3
    assert list(listing(cp, "work:up")) == ["tree"]
    assert sorted(listing(cp, "work:up/tree")) == [
        "a.txt", "big.bin", "empty", "hollow", "name with blank & sign+", "sub"]

    dst = tmp_path / "back"
    proxy.take()
    cp("cp", "-r", "work:up/tree", str(dst))
    os.remove(src / "link")
    os.remove(src / "sub" / "loop")
    subprocess.run(["diff", "-r", str(src), str(dst / "tree")], check=True)
    requests = proxy.take()
    fetched = [t for m, t in requests if m == "GET" and t.endswith("?t=json")]
    assert len(fetched) == len(set(fetched)) == 4  # the tree, sub, deeper, hollow: once each
    assert sorted(os.listdir(dst / "tree")) == sorted(
        ["a.txt", "big.bin", "empty", "hollow", "name with blank & sign+", "sub"])


def test_one_file_to_a_missing_grid_path(cp, tmp_path):
    f = tmp_path / "one.txt"
    f.write_bytes(b"one file")
    r = cp("cp", str(f), "work:single.txt")
    assert r.stdout == b"Success: file copied\n"
    assert cp("get", "work:single.txt").stdout == b"one file"


def test_bare_directory_capability_copies_its_contents(cp, tmp_path):
    cp("mkdir", "work:bare")
    cp("put", "-", "work:bare/inside.txt", input=b"in")
    dst = tmp_path / "bare-out"
    cp("cp", "-r", cap_of(cp, "work:bare"), str(dst))
    assert os.listdir(dst) == ["inside.txt"]
    cp("cp", "-r", "work:bare", str(dst))
    assert sorted(os.listdir(dst)) == ["bare", "inside.txt"]


def test_grid_to_grid(cp, proxy):
    data = os.urandom(1500000)  # spooled past 1 MiB on its way back up
    cp("put", "-", "work:g/big.bin", input=data)
    cp("mkdir", "work:g2")
    proxy.take()
    cp("cp", "work:g/big.bin", "work:g2/")
    requests = proxy.take()
    big = urllib.parse.quote(cap_of(cp, "work:g/big.bin"), safe="")
    assert ("GET", f"/uri/{big}") in requests and ("PUT", "/uri") in requests
    assert cp("get", "work:g2/big.bin").stdout == data

    cp("cp", "--caps-only", "work:g/big.bin", "work:g2/caps")
    assert cp("get", "work:g2/caps").stdout.decode() == json_of(cp, "work:g/big.bin")[1]["ro_uri"]

    cp("put", "--mutable", "-", "work:g2/m", input=b"first")
    before = cap_of(cp, "work:g2/m")
    cp("put", "-", "work:g/m", input=b"second, longer")
    cp("cp", "work:g/m", "work:g2/m")
    cp("cp", "-r", "work:g", "work:copies")
    cp("cp", "-r", "work:g/", "work:g2")
    assert cap_of(cp, "work:g2/m") == before
    assert cp("get", "work:g2/m").stdout == b"second, longer"
    assert cp("get", "work:copies/g/m").stdout == b"second, longer"


def listing(cp, path):
    return json_of(cp, path)[1].get("children", {}).keys()


@pytest.mark.parametrize("sources,target,err", [
    (["x/a.txt", "y/a.txt"], "work:refuse", b"cannot copy multiple files with the same name "
     b"into the same target directory\n"),
    (["x/d"], "work:refuse", b"cannot copy multiple files with the same name into the same "
     b"target directory\n"),
    (["-r", "y/f"], "work:refuse", b"cannot copy directory into a file\n"),
    (["x"], "work:refuse", b"cannot copy directories without --recursive\n"),
    (["x/a.txt", "y/a.txt"], "work:refuse/f", b"copying multiple things requires target be a "
     b"directory\n"),
    (["y/a.txt"], "x/a.txt/", b"target is not a directory, but ends with a slash\n"),
])
def test_refusals_leave_the_grid_target_as_it_was(cp, tmp_path, sources, target, err):
    make_tree(tmp_path, {"x/a.txt": b"a", "y/a.txt": b"other a", "x/d": b"not a directory",
                         "y/f/inner": b"i"})
    if not cp("ls", "work:refuse", check=False).returncode == 0:
        cp("mkdir", "work:refuse/d")
        cp("put", "-", "work:refuse/f", input=b"f")
    before = json_of(cp, "work:refuse")
    args = [s if s.startswith("-") else str(tmp_path / s) for s in sources]
    if not target.startswith("work:"):
        target = f"{tmp_path / target}/"
    r = cp("cp", *args, target, check=False)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", err)
    assert json_of(cp, "work:refuse") == before
    assert (tmp_path / "x" / "a.txt").read_bytes() == b"a"
    assert cp("get", "work:refuse/f").stdout == b"f"


def test_trailing_slash_on_a_file_source(cp, tmp_path):
    cp("put", "-", "work:plain", input=b"p")
    r = cp("cp", "work:plain/", str(tmp_path / "out"), check=False)
    assert (r.returncode, r.stderr) == (
        1, b"source 'work:plain/' is not a directory, but ends with a slash\n")
    assert not (tmp_path / "out").exists()


def test_a_local_directory_is_not_replaced_by_a_file(cp, tmp_path):
    cp("put", "-", "work:clash/same", input=b"file")
    (tmp_path / "local" / "same").mkdir(parents=True)
    (tmp_path / "local" / "same" / "keep").write_bytes(b"k")
    r = cp("cp", "-r", "work:clash", str(tmp_path / "local"), check=False)
    assert r.returncode == 0 and (tmp_path / "local" / "clash" / "same").read_bytes() == b"file"
    r = cp("cp", "work:clash/same", str(tmp_path / "local"), check=False)
    assert (r.returncode, r.stderr) == (1, b"cannot copy multiple files with the same name into "
                                           b"the same target directory\n")
    assert os.listdir(tmp_path / "local" / "same") == ["keep"]


HOSTILE = ["..", "a/b", ".", "", "../../escape"]


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_names_from_a_grid_directory_create_nothing(cp, proxy, tmp_path, name):
    cp("mkdir", "work:hostile")
    cap = cap_of(cp, "work:hostile")
    file_cap = cp("put", "-", input=b"payload").stdout.strip().decode()
    children = {"fine.txt": ["filenode", {"ro_uri": file_cap}],
                name: ["filenode", {"ro_uri": file_cap}]}
    url = f"{proxy.url}uri/{urllib.parse.quote(cap, safe='')}"
    taken = requests.post(url + "?t=set_children", data=json.dumps(children), timeout=60)
    if taken.status_code != 200:
        # The node refuses the name: the proxy serves the listing a hostile node could send.
        listing = ["dirnode", {"rw_uri": cap, "mutable": True, "children": children}]
        proxy.serve[f"/uri/{urllib.parse.quote(cap, safe='')}?t=json"] = (
            200, json.dumps(listing).encode())
    try:
        target = tmp_path / "t1" / "t2" / "target"
        target.mkdir(parents=True)
        r = cp("cp", "-r", cap, str(target), check=False)
    finally:
        proxy.serve.clear()
    assert r.returncode == 1
    assert r.stderr.startswith(b"Cannot copy the directory entry "), r.stderr
    assert r.stderr.endswith(b": it is not a usable file name\n")
    for d in (tmp_path, tmp_path / "t1", tmp_path / "t1" / "t2"):
        assert sorted(os.listdir(d)) == sorted({tmp_path: ["t1"], tmp_path / "t1": ["t2"],
                                                tmp_path / "t1" / "t2": ["target"]}[d])
    assert os.listdir(target) == []


def test_a_read_only_directory_is_refused_before_any_upload(cp, proxy, tmp_path):
    cp("mkdir", "work:ro")
    readonly = json_of(cp, "work:ro")[1]["ro_uri"]
    (tmp_path / "f").write_bytes(b"f")
    proxy.take()
    r = cp("cp", str(tmp_path / "f"), readonly, check=False)
    assert (r.returncode, r.stderr) == (
        1, f"cannot copy into the read-only directory '{readonly}'\n".encode())
    assert [m for m, _ in proxy.take()] == ["GET"]
    assert list(listing(cp, "work:ro")) == []

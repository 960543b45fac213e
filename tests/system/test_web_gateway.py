"""The client node's web server, asked over loopback as a user's tools would."""

import asyncio
import json
import re
import socket
import subprocess
import time

import pytest
import requests
import websockets

from grid import free_port


def _token(node):
    return (node.dir / "private" / "api_auth_token").read_text().strip()


def _event_log(grid, node, seconds=2):
    """The running node's event log messages, as text."""
    out = subprocess.run([grid.grid_tool, "log", str(node.dir), str(seconds)],
                         capture_output=True, check=True, timeout=60).stdout.decode()
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def _log_texts(events):
    return "\n".join(json.dumps(e) for e in events)


def test_node_url_names_the_configured_port(grid):
    node = grid.client
    assert (node.dir / "node.url").read_text() == f"http://127.0.0.1:{node.web_port}/\n"
    assert not (node.dir / "node.url.tmp").exists()


def test_framing_headers_on_every_status(grid):
    base = grid.client.url
    public = grid.client.dir / "public_html"
    public.mkdir(exist_ok=True)
    (public / "hello.txt").write_text("hello\n")
    answers = {
        "static/hello.txt": 200,
        "static/missing.txt": 404,
        "storage-plugins/no-such-plugin": 404,
        "private/logs/v1": 401,
    }
    for path, status in answers.items():
        r = requests.get(base + path)
        assert r.status_code == status, path
        assert r.headers["X-Frame-Options"] == "DENY", path
        assert r.headers["Referrer-Policy"] == "no-referrer", path
    assert requests.get(base + "static/hello.txt").text == "hello\n"


def test_access_lines_censor_capabilities(grid):
    base = grid.client.url
    secret = "URI:DIR2:sekritwritecap"
    requests.get(base + f"uri/{secret}/sub?t=json&uri={secret}&x=1")
    requests.get(base + f"cap/{secret}")
    requests.get(base + f"uri?uri={secret}")
    requests.get(base + f"storage-plugins/p/voucher/{secret}")
    requests.get(base + f"storage-plugins/no-plugin?when_done={secret}")
    log = _log_texts(_event_log(grid, grid.client))
    assert "sekrit" not in log
    # What the gateway answers for such a capability does not matter here.
    for line in ("GET /uri/[CENSORED]?t=json&uri=[CENSORED]&x=1", "GET /cap/[CENSORED]",
                 "GET /uri?uri=[CENSORED]"):
        assert re.search(r"web: 127\.0\.0\.1 " + re.escape(line) + r" \d{3} ", log), line
    assert "web: 127.0.0.1 GET /storage-plugins/p/voucher/[CENSORED] 404 " in log


def test_bodiless_answer_logs_a_dash(grid):
    requests.head(grid.client.url + "static/nothing-at-all")
    log = _log_texts(_event_log(grid, grid.client))
    assert "web: 127.0.0.1 HEAD /static/nothing-at-all 404 -" in log


async def _stream(url, token=None, scheme="quarn-vesk", trigger=None, wanted="common-getChild"):
    """Opens the log stream and returns the first message whose text holds `wanted`."""
    headers = {} if token is None else {"Authorization": f"{scheme} {token}"}
    async with websockets.connect(url, extra_headers=headers) as ws:
        if trigger:
            await asyncio.get_running_loop().run_in_executor(None, trigger)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            message = await asyncio.wait_for(ws.recv(), 30)
            if wanted in message:
                return json.loads(message)
    raise AssertionError("no log message arrived")


def _ws_url(node):
    return node.url.replace("http://", "ws://") + "private/logs/v1"


def _refused(url, **kwargs):
    with pytest.raises(websockets.InvalidStatusCode) as e:
        asyncio.run(_stream(url, **kwargs))
    return e.value.status_code


def test_log_stream_needs_the_current_token(grid):
    node = grid.client
    url = _ws_url(node)

    def trigger():
        requests.get(node.url + "storage-plugins/no-plugin")

    for scheme in ("quarn-vesk", "Quarn-Vesk"):
        msg = asyncio.run(_stream(url, _token(node), scheme, trigger))
        assert msg["action_type"] == "orvanta:web:common-getChild"
        assert msg["uri"] == "/storage-plugins/no-plugin"
    assert _refused(url) == 401
    assert _refused(url, token="not-the-token") == 401
    assert _refused(url, token=_token(node), scheme="bearer") == 401

    stale = _token(node)
    grid.stop_node(node)
    grid.start_node(node)
    assert _token(node) != stale
    assert _refused(_ws_url(node), token=stale) == 401
    assert asyncio.run(_stream(_ws_url(node), _token(node), trigger=trigger))


def _run_client(grid, tmp_path, webport):
    """A second client of the grid with `webport`, running; its directory and process."""
    d = tmp_path / "client-web"
    subprocess.run([grid.quarn, "create-client", "--introducer", grid.introducer_furl,
                    "--webport", webport, str(d)], check=True, capture_output=True, timeout=60)
    with open(tmp_path / "client-web.stderr", "wb") as err:
        proc = subprocess.Popen([grid.quarn, "run", str(d)], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=err)
    return d, proc


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
    proc.communicate(timeout=60)


def test_port_zero_writes_the_port_the_kernel_chose(grid, tmp_path):
    d, proc = _run_client(grid, tmp_path, "tcp:0:interface=127.0.0.1")
    try:
        deadline = time.monotonic() + 60
        while not (d / "node.url").exists():
            assert proc.poll() is None, (tmp_path / "client-web.stderr").read_text()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        url = (d / "node.url").read_text()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/\n")
        port = int(url.rstrip("/\n").rsplit(":", 1)[1])
        assert port != 0
        assert requests.get(url.strip() + "private/logs/v1").status_code == 401
    finally:
        _stop(proc)


def test_port_in_use_fails_the_start(grid, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        d, proc = _run_client(grid, tmp_path, f"tcp:{port}:interface=127.0.0.1")
        try:
            status = proc.wait(timeout=60)
        finally:
            _stop(proc)
        assert status != 0
        assert not (d / "node.url").exists()

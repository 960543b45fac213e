"""check, deep-check, manifest and stats against a stand-in web server: the requests they
make, how they read streamed answers and what they print."""

import json
import os
import subprocess
import time
import urllib.parse

import pytest

from standin import StandIn

QUARN = os.environ.get("QUARN")
pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")

DIR = "URI:DIR2:o53xo53xo53xo53xo53xo53xo4:mztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzta"
OTHER = "URI:DIR2:nbswy3dpnbswy3dpnbswy3dpna:mztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzta"
Q = urllib.parse.quote(DIR, safe="")
QO = urllib.parse.quote(OTHER, safe="")


def quarn(nodedir, *args, env=None):
    e = dict(os.environ, TZ="UTC")
    e.update(env or {})
    return subprocess.run([QUARN, "-d", str(nodedir), *args], env=e, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


@pytest.fixture
def standin():
    with StandIn() as s:
        yield s


@pytest.fixture
def nodedir(tmp_path, standin):
    d = tmp_path / "node"
    (d / "private").mkdir(parents=True)
    (d / "node.url").write_text(standin.url + "\n")
    (d / "private" / "aliases").write_text(f"quarn: {DIR}\nother: {OTHER}\n")
    return d


def streamed(body, piece=1):
    """A handler writing `body` in pieces of `piece` bytes, ended by closing the connection."""
    def handler(h):
        h.send_response(200)
        h.send_header("Content-Type", "text/plain")
        h.send_header("Connection", "close")
        h.end_headers()
        for i in range(0, len(body), piece):
            h.wfile.write(body[i:i + piece])
            h.wfile.flush()
    return handler


def results(healthy, summary=None, corrupt=(), good=10):
    r = {"storage-index": "si" + "a" * 24,
         "results": {"healthy": healthy, "count-shares-good": good, "count-shares-needed": 3,
                     "count-shares-expected": 10, "count-wrong-shares": 0,
                     "list-corrupt-shares": [list(c) for c in corrupt]}}
    if summary:
        r["summary"] = summary
    return r


def node_line(path, **fields):
    return json.dumps({"type": "file" if path else "directory", "path": path,
                       "cap": "URI:CHK:" + "/".join(path), **fields}).encode() + b"\n"


STATS_LINE = json.dumps({"type": "stats", "stats": {"count-files": 2}}).encode() + b"\n"


def test_check_sends_the_flags_in_order_and_prints_both_kinds_of_result(nodedir, standin):
    standin.route("POST", f"/uri/{Q}/a%20b", 200,
                  json.dumps(results(False, "Not Healthy: 9 shares (enc 3-of-10)",
                                     corrupt=[("v0-srv", "siaaa", 4)], good=9)).encode())
    standin.route("POST", f"/uri/{Q}/lit", 200,
                  json.dumps({"storage-index": "", "results": {"healthy": True}}).encode())
    r = quarn(nodedir, "check", "--add-lease", "--verify", "quarn:a b", "quarn:lit")
    assert r.returncode == 0, r.stderr
    assert [q[1] for q in standin.requests] == [
        f"/uri/{Q}/a%20b?t=check&output=JSON&verify=true&add-lease=true",
        f"/uri/{Q}/lit?t=check&output=JSON&verify=true&add-lease=true"]
    assert r.stdout.decode() == (
        "Summary: Not Healthy: 9 shares (enc 3-of-10)\n"
        " storage index: si" + "a" * 24 + "\n"
        " good-shares: 9 (encoding is 3-of-10)\n"
        " wrong-shares: 0\n"
        " corrupt shares:\n"
        "  server v0-srv, SI siaaa, shnum 4\n"
        "Summary: Healthy (LIT)\n"
        " storage index: \n")


def test_check_repair_reports_the_results_before_repair(nodedir, standin):
    crr = {"storage-index": "sixx", "repair-attempted": True, "repair-successful": False,
           "pre-repair-results": results(False, good=7),
           "post-repair-results": results(True)}
    standin.route("POST", f"/uri/{Q}", 200, json.dumps(crr).encode())
    literal = {"storage-index": "", "repair-attempted": False}
    standin.route("POST", f"/uri/{Q}/lit", 200, json.dumps(literal).encode())
    r = quarn(nodedir, "check", "--repair", "quarn:", "quarn:lit")
    assert r.returncode == 0, r.stderr
    assert standin.requests[0][1] == f"/uri/{Q}?t=check&output=JSON&repair=true"
    assert r.stdout.decode() == ("Summary: not healthy\n storage index: sixx\n"
                                 " good-shares: 7 (encoding is 3-of-10)\n wrong-shares: 0\n"
                                 " repair failed\n"
                                 "Summary: healthy\n storage index: \n")


def test_check_stops_at_the_first_location_that_fails(nodedir, standin):
    standin.route("POST", f"/uri/{Q}/x", 500, b"it broke")
    r = quarn(nodedir, "check", "--raw", "quarn:x", "other:")
    assert r.returncode == 1
    assert len(standin.requests) == 1
    assert r.stderr.decode() == "ERROR: 500 Internal Server Error\n\"b'it broke'\"\n"


def deep_check_body(n, unhealthy=()):
    body = b""
    for i in range(n):
        path = [] if i == 0 else ["d", f"f{i}"]
        healthy = i not in unhealthy
        corrupt = [] if healthy else [("srv", "si", i)]
        body += node_line(path, **{"check-results": results(healthy, "Healthy" if healthy
                                                            else "Unhealthy", corrupt)})
    return body + STATS_LINE


def test_deep_check_reads_a_stream_sent_a_byte_at_a_time(nodedir, standin):
    body = deep_check_body(201, unhealthy={5})
    standin.route("POST", f"/uri/{Q}", handler=streamed(body + b'{"type": "file", "cut'))
    r = quarn(nodedir, "deep-check", "--verify")
    assert r.returncode == 0, r.stderr
    assert standin.requests[0][1] == f"/uri/{Q}?t=stream-deep-check&verify=true"
    assert r.stdout.decode() == (
        " corrupt: server srv, SI si, shnum 5\n"
        "100 objects checked..\n200 objects checked..\n"
        "done: 201 objects checked, 200 healthy, 1 unhealthy\n")
    assert r.stderr == b""


def test_deep_check_verbose_and_repair_counts(nodedir, standin):
    lines = [
        node_line([], **{"check-and-repair-results": {
            "storage-index": "si1", "repair-attempted": True, "repair-successful": True,
            "pre-repair-results": results(False, corrupt=[("srv", "si1", 2)]),
            "post-repair-results": results(True)}}),
        node_line(["lit"], **{"check-and-repair-results": {"storage-index": "",
                                                            "repair-attempted": False}}),
        node_line(["bad"], **{"check-and-repair-results": {
            "storage-index": "si2", "repair-attempted": True, "repair-successful": False,
            "pre-repair-results": results(False), "post-repair-results": results(False)}}),
    ]
    standin.route("POST", f"/uri/{Q}", handler=streamed(b"".join(lines) + STATS_LINE, 7))
    r = quarn(nodedir, "deep-check", "--repair", "-v")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == (
        "<root>: not healthy\n corrupt: server srv, SI si1, shnum 2\n repair successful\n"
        "lit: healthy\n"
        "bad: not healthy\n repair failed\n"
        "done: 3 objects checked\n pre-repair: 1 healthy, 2 unhealthy\n"
        " 2 repairs attempted, 1 successful, 1 failed\n post-repair: 2 healthy, 1 unhealthy\n")


@pytest.mark.parametrize("args", [[], ["quarn:", "other:"]])
def test_deep_check_error_report_fails_the_command_in_any_location(nodedir, standin, args):
    failing = deep_check_body(1) + b"ERROR: AssertionError\n" + b"Traceback: here\n"
    standin.route("POST", f"/uri/{Q}", handler=streamed(failing, 3))
    standin.route("POST", f"/uri/{QO}", handler=streamed(deep_check_body(2)))
    r = quarn(nodedir, "deep-check", *args)
    assert r.returncode == 1
    assert r.stderr.decode() == "ERROR: AssertionError\nTraceback: here\n"
    expected = "done: 2 objects checked, 2 healthy, 0 unhealthy\n" if args else ""
    assert r.stdout.decode() == expected


def test_stream_line_over_four_mebibytes_fails_clearly(nodedir, standin):
    standin.route("POST", f"/uri/{Q}", handler=streamed(b"x" * (5 << 20), 1 << 16))
    r = quarn(nodedir, "manifest")
    assert r.returncode == 1
    assert b"longer than 4 MiB" in r.stderr


MANIFEST = (node_line([], verifycap="URI:DIR2-Verifier:r", repaircap="URI:DIR2-RO:r",
                      **{"storage-index": "sir"})
            + node_line(["sub", "f\u00e9"], verifycap="URI:CHK-Verifier:f", repaircap="URI:CHK:f",
                        **{"storage-index": "sif"})
            + node_line(["lit"], verifycap=None, repaircap="URI:LIT:x", **{"storage-index": ""})
            + STATS_LINE)


@pytest.mark.parametrize("flag,out", [
    ([], "URI:CHK: \nURI:CHK:sub/f\u00e9 sub/f\u00e9\nURI:CHK:lit lit\n"),
    (["-s"], "sir\nsif\n"),
    (["--verify-cap"], "URI:DIR2-Verifier:r\nURI:CHK-Verifier:f\n"),
    (["--repair-cap"], "URI:DIR2-RO:r\nURI:CHK:f\nURI:LIT:x\n"),
    (["--raw"], MANIFEST.decode()),
])
def test_manifest_output_forms(nodedir, standin, flag, out):
    standin.route("POST", f"/uri/{Q}/sub", handler=streamed(MANIFEST, 1))
    r = quarn(nodedir, "manifest", *flag, "quarn:sub")
    assert (r.returncode, r.stderr) == (0, b"")
    assert standin.requests[0][1] == f"/uri/{Q}/sub?t=stream-manifest"
    assert r.stdout.decode() == out


def test_manifest_reports_an_undecodable_line_and_goes_on(nodedir, standin):
    body = b"not json\n" + node_line(["a"]) + b"ERROR: gone\nlater\n"
    standin.route("POST", f"/uri/{Q}", handler=streamed(body, 5))
    r = quarn(nodedir, "manifest")
    assert r.returncode == 1
    assert r.stdout == b"URI:CHK:a a\n"
    err = r.stderr.decode().splitlines()
    assert err[0] == "ERROR could not decode/parse 'not json'"
    assert err[1].startswith("ERROR  ")
    assert err[2:] == ["ERROR: gone", "later"]


def test_manifest_refused_stream(nodedir, standin):
    standin.route("POST", f"/uri/{Q}", 404, b"No such child")
    r = quarn(nodedir, "manifest")
    assert r.returncode == 1
    assert r.stderr.decode() == "ERROR: 404 Not Found\n\"b'No such child'\"\n"


DEEP_STATS = {"finished": True, "count-files": 2, "count-directories": 1,
              "size-immutable-files": 2000, "size-files-histogram": [[1, 3, 1], [1001, 3162, 1]]}


class Operation:
    """Answers polls of an operation handle: unfinished `pending` times, then finished."""

    def __init__(self, standin, pending):
        self.standin, self.pending, self.polls = standin, pending, []
        standin.route("POST", f"/uri/{Q}", handler=self.start)

    def start(self, h):
        handle = urllib.parse.parse_qs(urllib.parse.urlsplit(h.path).query)["ophandle"][0]
        self.started = time.monotonic()
        self.standin.route("GET", f"/operations/{handle}", handler=self.poll)
        h.send_response(302)
        h.send_header("Location", f"/operations/{handle}")
        h.send_header("Content-Length", "0")
        h.end_headers()

    def poll(self, h):
        self.polls.append(time.monotonic() - self.started)
        done = len(self.polls) > self.pending
        body = json.dumps(DEEP_STATS if done else {"finished": False}).encode()
        h.send_response(200)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)


def test_stats_polls_on_the_schedule(nodedir, standin):
    op = Operation(standin, pending=7)
    scale = 0.02
    r = quarn(nodedir, "stats", env={"__QUARN_CLI_POLL_TIME_SCALE": str(scale)})
    assert r.returncode == 0, r.stderr
    start, poll = standin.requests[0][1], standin.requests[1][1]
    handle = urllib.parse.parse_qs(urllib.parse.urlsplit(start).query)["ophandle"][0]
    assert len(handle) == 26 and handle.isalnum() and handle == handle.lower()
    assert poll == f"/operations/{handle}?t=status&output=JSON&release-after-complete=true"
    schedule = [1, 5, 10, 30, 60, 90, 120, 240]
    assert len(op.polls) == len(schedule)
    for at, due in zip(op.polls, schedule):
        # Never early; late by at most what a loaded machine adds.
        assert due * scale - 0.01 <= at < due * scale + 2.0
    assert r.stdout.decode() == (
        "Counts and Total Sizes:\n"
        "           count-files: 2\n"
        "     count-directories: 1\n"
        "  size-immutable-files: 2000    (2.00 kB, 1.95 kiB)\n"
        "Size Histogram:\n"
        "   1-3    : 1    (3 B, 3 B)\n"
        "   ...\n"
        "1001-3162 : 1    (3.16 kB, 3.09 kiB)\n")


def test_stats_finished_at_the_first_poll_waits_one_second(nodedir, standin):
    op = Operation(standin, pending=0)
    began = time.monotonic()
    r = quarn(nodedir, "stats", "--raw")
    assert r.returncode == 0, r.stderr
    assert 0.95 <= op.polls[0] < 8 and time.monotonic() - began < 20
    assert json.loads(r.stdout) == DEEP_STATS


def test_stats_failed_poll_ends_the_command(nodedir, standin):
    op = Operation(standin, pending=0)
    op.poll = lambda h: (h.send_response(404), h.send_header("Content-Length", "3"),
                         h.end_headers(), h.wfile.write(b"off"))
    r = quarn(nodedir, "stats", env={"__QUARN_CLI_POLL_TIME_SCALE": "0"})
    assert r.returncode == 1
    assert r.stderr.decode() == "ERROR: 404 Not Found\n\"b'off'\"\n"

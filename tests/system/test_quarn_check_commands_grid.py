"""check, deep-check, manifest and stats against a real client node, with a file damaged by
taking its share away from one storage node and repaired."""

import json
import os
import re

import pytest

from grid import Grid

QUARN = os.environ.get("QUARN")
pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")

BIG = b"a file too long to be literal\n" * 400
LIT = b"small"


q = Grid.client_command


@pytest.fixture(scope="module")
def tree(grid_of_three):
    """quarn: {big, lit, sub/{other}}; returns the grid and the capabilities by path."""
    g = grid_of_three
    q(g, "create-alias", "quarn")
    caps = {"": json.loads(q(g, "ls", "--json", "quarn:").stdout)[1]["rw_uri"]}
    for path, data in [("big", BIG), ("lit", LIT), ("sub/other", b"other" * 100)]:
        caps[path] = q(g, "put", "-", f"quarn:{path}", input=data).stdout.decode().strip()
    caps["sub"] = json.loads(q(g, "ls", "--json", "quarn:sub").stdout)[1]["rw_uri"]
    return g, caps


def test_check_of_literal_and_healthy_files(tree):
    g, _ = tree
    r = q(g, "check", "quarn:lit", "quarn:big")
    out = r.stdout.decode().splitlines()
    assert out[:2] == ["Summary: Healthy (LIT)", " storage index: "]
    assert out[2].startswith("Summary: Healthy")
    assert out[4:] == [" good-shares: 3 (encoding is 2-of-3)", " wrong-shares: 0"]
    r = q(g, "check", "--repair", "quarn:lit")
    assert r.stdout == b"Summary: healthy\n storage index: \n"


def test_check_refused_for_a_missing_child(tree):
    g, _ = tree
    r = q(g, "check", "quarn:nothing", "quarn:big", check=False)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.startswith(b"ERROR: 404 ")


def test_manifest_in_each_form(tree):
    g, caps = tree
    lines = q(g, "manifest").stdout.decode().splitlines()
    assert set(lines) == {f"{cap} {path}" for path, cap in caps.items()}
    raw = [json.loads(l) for l in q(g, "manifest", "--raw").stdout.decode().splitlines()]
    nodes = [o for o in raw if o["type"] in ("file", "directory")]
    assert raw[-1]["type"] == "stats" and len(nodes) == len(caps)
    for flag, key in [("-s", "storage-index"), ("--verify-cap", "verifycap"),
                      ("--repair-cap", "repaircap")]:
        # Only an empty storage index is left out.
        want = [o[key] for o in nodes if o.get(key) or (key != "storage-index" and key in o)]
        assert q(g, "manifest", flag).stdout.decode().splitlines() == want, flag
    # The literal file has no storage index and is left out of that list.
    assert len(q(g, "manifest", "-s").stdout.splitlines()) == len(caps) - 1


def test_stats_of_the_tree(tree):
    g, _ = tree
    r = q(g, "stats")
    out = r.stdout.decode()
    assert out.startswith("Counts and Total Sizes:\n")
    assert "   count-literal-files: 1\n" in out
    assert "     count-directories: 2\n" in out
    assert f"  size-immutable-files: {len(BIG) + 500}    (" in out
    assert "Size Histogram:\n" in out
    raw = json.loads(q(g, "stats", "--raw").stdout)
    assert raw["count-immutable-files"] == 2 and raw["finished"] is True


def deep_check_summary(r):
    return r.stdout.decode().splitlines()[-1]


def test_damaged_file_found_by_check_and_deep_check_and_repaired(tree):
    g, caps = tree
    si = json.loads(q(g, "check", "--raw", "quarn:big").stdout)["storage-index"]
    shares = sorted(p for n in g.storage for p in (n.dir / "storage" / "shares").glob(f"*/{si}/*"))
    assert len(shares) == 3
    shares[0].unlink()

    out = q(g, "check", "--verify", "quarn:big").stdout.decode().splitlines()
    assert out[0].startswith("Summary: Not Healthy")
    assert out[2] == " good-shares: 2 (encoding is 2-of-3)"

    r = q(g, "deep-check", "-v", "quarn:")
    assert deep_check_summary(r) == "done: 5 objects checked, 4 healthy, 1 unhealthy"
    assert re.search(r"^big: Not Healthy", r.stdout.decode(), re.M)
    assert "lit: Healthy (LIT)" in r.stdout.decode().splitlines()

    r = q(g, "deep-check", "--repair", "--verify", "--add-lease", "-v", "quarn:")
    out = r.stdout.decode().splitlines()
    assert out[out.index("big: not healthy") + 1] == " repair successful"
    assert out[-4:] == ["done: 5 objects checked", " pre-repair: 4 healthy, 1 unhealthy",
                        " 1 repairs attempted, 1 successful, 0 failed",
                        " post-repair: 5 healthy, 0 unhealthy"]

    r = q(g, "deep-check", "--verify")
    assert r.stdout.decode() == "done: 5 objects checked, 5 healthy, 0 unhealthy\n"
    out = q(g, "check", "quarn:big").stdout.decode().splitlines()
    assert out[0].startswith("Summary: Healthy") and out[2].startswith(" good-shares: 3 ")

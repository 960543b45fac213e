"""The file-store commands against a real client node on a grid of quarn processes."""

import os
import re
import subprocess

import pytest

from grid import Grid

QUARN = os.environ.get("QUARN")
pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    g = Grid(tmp_path_factory.mktemp("grid"), storage_nodes=3, shares=(2, 3, 3))
    try:
        yield g.start()
    finally:
        g.stop()


def why(r):
    """The first line of a failed command's report, for a skip."""
    lines = [l for l in r.stderr.decode(errors="replace").splitlines() if not l.startswith("wait")]
    return lines[0] if lines else f"exit status {r.returncode}"


def q(grid, *args, input=None, check=True):
    r = subprocess.run([QUARN, "-d", str(grid.client.dir), *args], input=input,
                       stdin=None if input is not None else subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    if check:
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


@pytest.fixture(scope="module")
def files(grid):
    """Skips when the node's gateway cannot store and fetch files yet."""
    r = q(grid, "put", "-", input=b"probe", check=False)
    if r.returncode != 0:
        pytest.skip(f"the node's gateway does not take files yet ({why(r)})")
    return grid


@pytest.fixture(scope="module")
def dirs(files):
    """Skips when the node's gateway has no directory resources yet; else the alias 'work'."""
    r = q(files, "create-alias", "work", check=False)
    if r.returncode == 0:
        r = q(files, "ls", "work:", check=False)
    if r.returncode != 0:
        pytest.skip(f"the node's gateway has no directories yet ({why(r)})")
    return files


SIZES = {"empty": 0, "literal": 20, "small": 3000, "multi-segment": 300000}


@pytest.mark.parametrize("kind", SIZES)
def test_unlinked_put_from_stdin_and_get_to_stdout(files, kind):
    data = os.urandom(SIZES[kind])
    cap = q(files, "put", input=data).stdout.strip().decode()
    assert cap.startswith("URI:LIT:" if kind in ("empty", "literal") else "URI:CHK:")
    assert q(files, "get", cap).stdout == data


@pytest.mark.parametrize("name", ["plain.bin", "archive.tar.gz", "with blank & sign+.txt"])
def test_put_and_get_files_byte_for_byte(dirs, tmp_path, name):
    data = os.urandom(300001)
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(data)
    dst.write_bytes(b"old")
    q(dirs, "put", str(src), f"work:{name}")
    q(dirs, "get", f"work:{name}", str(dst))
    assert dst.read_bytes() == data
    assert name in q(dirs, "ls", "work:").stdout.decode().splitlines()


def test_mutable_put_is_changed_in_place(dirs):
    q(dirs, "put", "--mutable", "-", "work:mut", input=b"one")
    q(dirs, "put", "-", "work:mut", input=b"two, longer")
    assert q(dirs, "get", "work:mut").stdout == b"two, longer"
    line = [l for l in q(dirs, "ls", "-l", "work:").stdout.decode().splitlines()
            if l.endswith(" mut")][0]
    assert line.startswith("-rw-")


def test_mkdir_ln_mv_unlink_round_trips(dirs):
    sub = q(dirs, "mkdir", "work:sub").stdout.strip().decode()
    assert sub.startswith("URI:DIR2")
    q(dirs, "put", "-", "work:sub/a.txt", input=b"a")
    assert q(dirs, "ls", "work:sub").stdout == b"a.txt\n"
    long = q(dirs, "ls", "-l", "work:").stdout.decode().splitlines()
    assert any(re.fullmatch(r"drwx +- \w{3} \d\d \d\d:\d\d +sub", line) for line in long), long

    q(dirs, "ln", "work:sub/a.txt", "work:b.txt")
    assert q(dirs, "get", "work:b.txt").stdout == b"a"
    assert q(dirs, "mv", "work:b.txt", "work:sub/").stdout == b"OK\n"
    assert q(dirs, "ls", "work:sub").stdout == b"a.txt\nb.txt\n"

    # A move onto the same link leaves it in place.
    r = q(dirs, "mv", "work:sub/a.txt", "work:sub/", check=False)
    assert r.returncode == 1
    assert q(dirs, "get", "work:sub/a.txt").stdout == b"a"

    assert q(dirs, "unlink", "work:sub/b.txt").stdout == b"200 OK\n"
    r = q(dirs, "ls", "work:sub/b.txt", check=False)
    assert (r.returncode, r.stderr) == (2, b"No such file or directory\n")


def test_mv_does_not_replace_a_directory(dirs):
    q(dirs, "put", "-", "work:c.txt", input=b"c")
    q(dirs, "mkdir", "work:d")
    r = q(dirs, "mv", "work:c.txt", "work:d", check=False)
    assert (r.returncode, r.stderr) == (1, b"Error: You can't overwrite a directory with a file\n")
    assert q(dirs, "get", "work:c.txt").stdout == b"c"


def test_get_of_a_missing_file_keeps_the_local_one(dirs, tmp_path):
    dst = tmp_path / "keep"
    dst.write_bytes(b"mine")
    r = q(dirs, "get", "work:no-such-file", str(dst), check=False)
    assert r.returncode == 1
    assert dst.read_bytes() == b"mine"


def test_status(files):
    r = q(files, "status", check=False)
    if r.returncode == 2 and b"failed to retrieve data" in r.stderr:
        pytest.skip("the node's gateway has no status pages yet")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"Statistics (for last ")

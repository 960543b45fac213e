"""`quarn backup` against a real client node: what each run uploads, creates, reuses and links."""

import json
import os
import re
import sqlite3
import time

import pytest

from grid import Grid

QUARN = os.environ.get("QUARN")
pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")


@pytest.fixture(scope="module")
def grid(grid_of_three):
    """The grid with the client's alias "work"."""
    q(grid_of_three, "create-alias", "work")
    return grid_of_three


q = Grid.client_command


def children(grid, where):
    """name -> (type, read-only capability) of a directory."""
    node = json.loads(q(grid, "ls", "--json", where).stdout)
    return {name: (kind, info.get("ro_uri")) for name, (kind, info) in node[1]["children"].items()}


def counts(r):
    """The numbers of the report line: uploaded, reused, skipped files; created, reused,
    skipped directories."""
    m = re.search(rb" (\d+) files uploaded \((\d+) reused\), (\d+) files skipped, (\d+) "
                  rb"directories created \((\d+) reused\), (\d+) directories skipped\n", r.stdout)
    assert m, r.stdout
    return tuple(int(x) for x in m.groups())


@pytest.fixture
def tree(tmp_path):
    """root/{top.txt, a/{one.txt, b/two.txt}, c/three.txt}, with contents of the test's own,
    so that no test reuses another's files or directories."""
    root = tmp_path / "root"
    for rel in ["top.txt", "a/one.txt", "a/b/two.txt", "c/three.txt"]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(f"{rel} of {tmp_path}\n".encode() * 10)
    return root


def backup(grid, *args, check=True):
    r = q(grid, "backup", *args, check=False)
    if check:
        assert r.returncode == 0, (r.stdout, r.stderr)
    return r


def test_first_and_second_runs(grid, tree):
    first = backup(grid, str(tree), "work:first")
    assert counts(first) == (4, 0, 0, 4, 0, 0)
    lines = first.stdout.decode().splitlines()
    assert lines[0].startswith("Backing up 1/8... ") and lines[0].endswith(" elapsed...")
    assert re.fullmatch(r"Backing up 8/8\.\.\. 0h 0m \d+s elapsed\.\.\.", lines[7])
    assert re.fullmatch(r" backup done, elapsed time: 0:00:\d\d", lines[-1])
    [(name, (kind, root))] = children(grid, "work:first/Archives").items()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d_\d\d:\d\d:\d\dZ", name) and kind == "dirnode"
    assert root.startswith("URI:DIR2-CHK:")
    assert children(grid, "work:first")["Latest"][1] == root
    assert set(children(grid, "work:first/Latest")) == {"top.txt", "a", "c"}
    assert q(grid, "get", "work:first/Latest/a/b/two.txt").stdout == \
        (tree / "a/b/two.txt").read_bytes()

    time.sleep(1.1)  # a new archive name
    second = backup(grid, "-v", str(tree), "work:first")
    assert counts(second) == (0, 4, 0, 0, 4, 0)
    assert b" 0 files checked, 0 directories checked\n" in second.stdout
    assert f"skipping '{tree}/top.txt'..".encode() in second.stdout
    assert f" re-using old directory for '{tree}/a/b'".encode() in second.stdout
    archives = children(grid, "work:first/Archives")
    assert len(archives) == 2 and {cap for _, cap in archives.values()} == {root}


def test_touched_file_makes_new_directories_for_its_ancestors_only(grid, tree):
    backup(grid, str(tree), "work:touch")
    before = children(grid, "work:touch/Latest")
    (tree / "a/b/two.txt").write_bytes(b"changed")
    r = backup(grid, str(tree), "work:touch")
    assert counts(r) == (1, 3, 0, 3, 1, 0)
    after = children(grid, "work:touch/Latest")
    assert after["c"] == before["c"] and after["top.txt"] == before["top.txt"]
    assert after["a"] != before["a"]
    assert q(grid, "get", "work:touch/Latest/a/b/two.txt").stdout == b"changed"


def test_ignore_timestamps_uploads_every_file_again(grid, tree):
    backup(grid, str(tree), "work:ignore")
    r = backup(grid, "--ignore-timestamps", str(tree), "work:ignore")
    # The same contents give the same capabilities, so the directories are reused.
    assert counts(r) == (4, 0, 0, 0, 4, 0)


def test_symbolic_link_is_skipped_with_a_warning(grid, tree):
    (tree / "a" / "link").symlink_to(tree / "top.txt")
    r = backup(grid, str(tree), "work:link", check=False)
    assert r.returncode == 2, r.stderr
    assert r.stderr.decode() == f"WARNING: cannot backup symlink '{tree}/a/link'\n"
    assert counts(r)[2] == 1
    assert "link" not in children(grid, "work:link/Latest/a")


def test_excludes_match_names_at_any_depth(grid, tree, tmp_path):
    (tree / "a" / "b" / "scratch.tmp").write_bytes(b"x")
    (tree / "keep.tmpx").write_bytes(b"y")
    (tree / ".git").mkdir()
    (tree / ".git" / "HEAD").write_bytes(b"ref")
    listed = tmp_path / "excludes"
    listed.write_text("  three.txt  \n\n")
    r = backup(grid, "--exclude", "*.tmp", "--exclude-vcs", "--exclude-from-utf-8", str(listed),
               str(tree), "work:excl")
    assert counts(r) == (4, 0, 0, 4, 0, 0)
    assert set(children(grid, "work:excl/Latest")) == {"top.txt", "keep.tmpx", "a", "c"}
    assert set(children(grid, "work:excl/Latest/a/b")) == {"two.txt"}
    assert children(grid, "work:excl/Latest/c") == {}


def test_refusals(grid, tree, tmp_path):
    r = backup(grid, "--exclude-from-utf-8", str(tmp_path / "none"), str(tree), "work:x",
               check=False)
    assert r.returncode == 1
    assert r.stderr.decode() == (f"Error opening exclude file '{tmp_path}/none'. "
                                 "(Error: No such file or directory)\n")

    missing = tmp_path / "missing"
    r = backup(grid, str(missing), "work:nothing", check=False)
    assert r.returncode == 2
    assert r.stderr.decode() == f"WARNING: permission denied on directory '{missing}'\n"
    assert "Latest" not in children(grid, "work:nothing")


def test_unusable_database_is_refused(grid, tree):
    db = grid.client.dir / "private" / "backupdb.sqlite"
    saved = db.read_bytes() if db.exists() else None
    db.unlink(missing_ok=True)
    db.mkdir()
    try:
        r = backup(grid, str(tree), "work:nodb", check=False)
        assert r.returncode == 1
        assert r.stderr.decode().endswith("\nERROR: Unable to load backup db.\n")
    finally:
        db.rmdir()
        if saved is not None:
            db.write_bytes(saved)


V1_SCHEMA = """
CREATE TABLE version (version INTEGER);
CREATE TABLE local_files (path VARCHAR(1024) PRIMARY KEY, size INTEGER, mtime NUMBER,
                          ctime NUMBER, fileid INTEGER);
CREATE TABLE caps (fileid INTEGER PRIMARY KEY AUTOINCREMENT, filecap VARCHAR(256) UNIQUE);
CREATE TABLE last_upload (fileid INTEGER PRIMARY KEY, last_uploaded TIMESTAMP,
                          last_checked TIMESTAMP);
INSERT INTO version (version) VALUES (1);
"""


def test_version_one_database_is_upgraded_and_its_rows_used(grid, tmp_path):
    root = tmp_path / "v1"
    root.mkdir()
    f = root / "old.txt"
    f.write_bytes(f"old file of {tmp_path}\n".encode() * 10)
    cap = q(grid, "put", str(f)).stdout.decode().strip()
    st = f.stat()
    db = grid.client.dir / "private" / "backupdb.sqlite"
    db.unlink(missing_ok=True)
    with sqlite3.connect(db) as c:
        c.executescript(V1_SCHEMA)
        c.execute("INSERT INTO caps (filecap) VALUES (?)", (cap,))
        c.execute("INSERT INTO last_upload VALUES (1, ?, ?)", (time.time(), time.time()))
        c.execute("INSERT INTO local_files VALUES (?, ?, ?, ?, 1)",
                  (str(f), st.st_size, int(st.st_mtime), int(st.st_ctime)))
    r = backup(grid, str(root), "work:v1")
    assert counts(r) == (0, 1, 0, 1, 0, 0)
    assert children(grid, "work:v1/Latest")["old.txt"][1] == cap
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT version FROM version").fetchall() == [(2,)]
        assert len(c.execute("SELECT * FROM directories").fetchall()) == 1

"""The client node's SFTP server driven by OpenSSH's sftp and ssh, with what it did read back
through the web gateway."""

import contextlib
import json
import os
import struct
import signal
import subprocess
import time
import urllib.parse

import pytest
import requests

from grid import Grid


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    g = Grid(tmp_path_factory.mktemp("grid"), storage_nodes=3, shares=(2, 3, 3))
    try:
        yield g.start()
    finally:
        g.stop()


@pytest.fixture(scope="module")
def sftp_env(grid, tmp_path_factory):
    """alice's key, her root directory's capability, and the running SFTP server."""
    keys = tmp_path_factory.mktemp("keys")
    key = keys / "alice"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    r = requests.post(grid.client.url + "uri", params={"t": "mkdir"})
    assert r.status_code == 200, r.text
    rootcap = r.text.strip()
    pub = (keys / "alice.pub").read_text().strip()
    grid.enable_sftp(["# the test's one account", "", f"alice {pub} {rootcap}"])
    return {"key": key, "rootcap": rootcap, "grid": grid}


def ssh_options(env):
    return ["-i", str(env["key"]), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR"]


def sftp(env, commands, cwd, check=True):
    """Runs `commands` with sftp -b; (exit status, output)."""
    batch = cwd / "batch"
    batch.write_text("\n".join(commands) + "\n")
    p = subprocess.run(["sftp", *ssh_options(env), "-P", str(env["grid"].sftp_port), "-b",
                        str(batch), "alice@127.0.0.1"], cwd=cwd, capture_output=True,
                       timeout=300)
    out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
    if check:
        assert p.returncode == 0, out
    return p.returncode, out


@contextlib.contextmanager
def paramiko_sftp(env):
    """A paramiko SFTP session as alice, for requests OpenSSH's sftp does not send."""
    import paramiko
    t = paramiko.Transport(("127.0.0.1", env["grid"].sftp_port))
    try:
        t.connect(username="alice",
                  pkey=paramiko.Ed25519Key.from_private_key_file(str(env["key"])))
        yield paramiko.SFTPClient.from_transport(t)
    finally:
        t.close()


def web_get(env, path):
    return requests.get(env["grid"].client.url + "uri/" +
                        urllib.parse.quote(env["rootcap"], safe="") + "/" + path)


def curl(env, path):
    url = (env["grid"].client.url + "uri/" + urllib.parse.quote(env["rootcap"], safe="") + "/" +
           path)
    return subprocess.run(["curl", "-sf", url], capture_output=True, check=True).stdout


def children(env, path=""):
    r = web_get(env, path + "?t=json")
    assert r.status_code == 200, r.text
    return json.loads(r.text)[1]["children"]


def test_put_get_list_rename_remove(sftp_env, tmp_path):
    content = os.urandom(300_000)
    short = b"short and literal\n"
    (tmp_path / "big.bin").write_bytes(content)
    (tmp_path / "short.txt").write_bytes(short)
    _, out = sftp(sftp_env, ["put big.bin", "put short.txt", "ls -l", "get big.bin back.bin",
                             "get short.txt back.txt", "mkdir sub", "rename big.bin sub/moved.bin",
                             "ls -l sub", "df"], tmp_path)
    assert (tmp_path / "back.bin").read_bytes() == content
    assert (tmp_path / "back.txt").read_bytes() == short
    assert "-rw-rw-rw-    1 quarn    quarn      300000 " in out
    assert "moved.bin" in out
    assert curl(sftp_env, "sub/moved.bin") == content
    assert set(children(sftp_env)) == {"short.txt", "sub"}

    # The plain rename never replaces a name; the POSIX rename does.
    (tmp_path / "other.txt").write_bytes(b"other")
    status, out = sftp(sftp_env, ["put other.txt", "rename -l other.txt short.txt"], tmp_path,
                       check=False)
    assert status != 0
    assert curl(sftp_env, "short.txt") == short
    sftp(sftp_env, ["rename other.txt short.txt"], tmp_path)
    assert curl(sftp_env, "short.txt") == b"other"
    assert "other.txt" not in children(sftp_env)

    sftp(sftp_env, ["rm sub/moved.bin", "rmdir sub", "rm short.txt"], tmp_path)
    assert children(sftp_env) == {}


def test_a_put_stores_the_file_a_web_upload_of_its_bytes_stores(sftp_env, tmp_path):
    """sftp's put writes in order from the start, so the key is hashed as the bytes arrive; the
    stored file is the one the gateway makes from a body of unknown length (hashed after)."""
    base = sftp_env["grid"].client.url
    sizes = [1000, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) + 17]
    names = [f"f{size}.bin" for size in sizes]
    for size, name in zip(sizes, names):
        (tmp_path / name).write_bytes(os.urandom(size))
    sftp(sftp_env, [f"put {name}" for name in names], tmp_path)
    listed = children(sftp_env)
    for name in names:
        content = (tmp_path / name).read_bytes()
        r = requests.put(base + "uri", data=iter([content[:100], content[100:]]))
        assert r.status_code == 200, r.text
        assert listed[name][1]["ro_uri"] == r.text, name
    sftp(sftp_env, [f"rm {name}" for name in names], tmp_path)


def test_nested_mkdir_and_refusals(sftp_env, tmp_path):
    sftp(sftp_env, ["mkdir a", "mkdir a/b", "ls a"], tmp_path)
    assert "b" in children(sftp_env, "a")
    # Removing a directory as a file, and a missing file, fail without changing anything.
    status, _ = sftp(sftp_env, ["rm a/b"], tmp_path, check=False)
    assert status != 0
    status, _ = sftp(sftp_env, ["get missing.txt"], tmp_path, check=False)
    assert status != 0
    sftp(sftp_env, ["rmdir a/b", "rmdir a"], tmp_path)
    assert children(sftp_env) == {}


def test_capability_root_and_uri_alone(sftp_env, tmp_path):
    grid = sftp_env["grid"]
    r = requests.post(grid.client.url + "uri", params={"t": "mkdir"})
    other = r.text.strip()
    (tmp_path / "x.txt").write_bytes(b"in another directory")
    sftp(sftp_env, [f"put x.txt /uri/{other}/x.txt", f"ls /uri/{other}"], tmp_path)
    got = requests.get(grid.client.url + "uri/" + urllib.parse.quote(other, safe="") + "/x.txt")
    assert got.content == b"in another directory"
    # "/uri" naming no capability is a missing file; the session goes on.
    _, out = sftp(sftp_env, ["-ls /uri", "-ls /uri/", "pwd"], tmp_path)
    assert "Remote working directory: /" in out


def test_shell_and_commands(sftp_env):
    base = ["ssh", *ssh_options(sftp_env), "-p", str(sftp_env["grid"].sftp_port),
            "alice@127.0.0.1"]
    df = subprocess.run([*base, "df -P -k /"], capture_output=True, timeout=60)
    assert df.returncode == 0
    assert b"quarn                628318530 314159265 314159265      50% /" in df.stdout
    ls = subprocess.run([*base, "ls"], capture_output=True, timeout=60)
    assert ls.returncode == 1
    assert b"This server supports only the SFTP protocol." in ls.stderr


def test_unknown_key_refused(sftp_env, tmp_path):
    other = tmp_path / "mallory"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)], check=True)
    env = dict(sftp_env, key=other)
    status, _ = sftp(env, ["ls"], tmp_path, check=False)
    assert status != 0


def test_client_killed_mid_upload_leaves_old_content(sftp_env, tmp_path):
    (tmp_path / "old.bin").write_bytes(b"the old content")
    sftp(sftp_env, ["put old.bin kept.bin"], tmp_path)
    # At about 1 MB/s the upload is still under way when it is cut off.
    (tmp_path / "new.bin").write_bytes(os.urandom(8 << 20))
    batch = tmp_path / "slow"
    batch.write_text("put new.bin kept.bin\n")
    proc = subprocess.Popen(["sftp", *ssh_options(sftp_env), "-l", "8000", "-P",
                             str(sftp_env["grid"].sftp_port), "-b", str(batch),
                             "alice@127.0.0.1"], cwd=tmp_path, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        proc.wait(timeout=1.5)
    except subprocess.TimeoutExpired:
        pass
    assert proc.poll() is None, "the upload ended before it could be cut off"
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(timeout=30)
    # The logout abandoned the handle: the old content stays, and a new open of the
    # name does not wait for the dead session's handle.
    time.sleep(1)
    assert curl(sftp_env, "kept.bin") == b"the old content"
    (tmp_path / "third.bin").write_bytes(b"third")
    sftp(sftp_env, ["put third.bin kept.bin"], tmp_path)
    assert curl(sftp_env, "kept.bin") == b"third"
    sftp(sftp_env, ["rm kept.bin"], tmp_path)


def test_exclusive_creation_and_attributes_while_open(sftp_env):
    with paramiko_sftp(sftp_env) as s:
        f = s.open("excl.txt", "wx")
        # The empty file is linked at once, before the handle closes.
        assert children(sftp_env)["excl.txt"][0] == "filenode"
        assert curl(sftp_env, "excl.txt") == b""
        with pytest.raises(IOError):
            s.open("excl.txt", "wx")
        f.write(b"written while open")
        f.close()
    assert curl(sftp_env, "excl.txt") == b"written while open"

    # A file that exists only as a handle: seen by stat, gone if removed before the close.
    with paramiko_sftp(sftp_env) as s:
        f = s.open("only-open.txt", "w")
        f.write(b"12345")
        f.flush()
        # With no linked file, its attributes come from the open handle.
        assert s.stat("only-open.txt").st_size == 5
        s.remove("only-open.txt")
        f.close()
    assert "only-open.txt" not in children(sftp_env)
    with paramiko_sftp(sftp_env) as s:
        s.remove("excl.txt")


def test_size_posix_rename_and_statvfs(sftp_env):
    import paramiko
    with paramiko_sftp(sftp_env) as s:
        with s.open("sized.txt", "w") as f:
            f.write(b"0123456789")
        # A size on a path is refused; on a handle open for writing it is committed at close.
        with pytest.raises(IOError, match="unsupported"):
            s.truncate("sized.txt", 4)
        assert curl(sftp_env, "sized.txt") == b"0123456789"
        for size, expected in ((4, b"0123"), (6, b"0123\0\0")):
            with s.open("sized.txt", "r+") as f:
                f.truncate(size)
            assert curl(sftp_env, "sized.txt") == expected

        # The POSIX rename replaces the target; a handle open on the source moves along.
        with s.open("source.txt", "w") as f:
            f.write(b"source")
        f = s.open("moving.txt", "w")
        f.write(b"moved with its handle")
        f.flush()
        s.posix_rename("moving.txt", "sized.txt")
        s.posix_rename("source.txt", "target.txt")
        f.close()
        assert curl(sftp_env, "sized.txt") == b"moved with its handle"
        assert curl(sftp_env, "target.txt") == b"source"
        names = set(children(sftp_env))
        assert "moving.txt" not in names and "source.txt" not in names

        values = (1024, 1024, 628318530, 314159265, 314159265, 200000000, 100000000, 100000000,
                  6901, 2, 65535)
        _, msg = s._request(paramiko.sftp.CMD_EXTENDED, "statvfs@openssh.com", "/")
        assert struct.unpack(">11Q", msg.get_remainder()) == values
        with s.open("target.txt") as f:
            _, msg = s._request(paramiko.sftp.CMD_EXTENDED, "fstatvfs@openssh.com", f.handle)
        assert struct.unpack(">11Q", msg.get_remainder()) == values
        s.remove("sized.txt")
        s.remove("target.txt")

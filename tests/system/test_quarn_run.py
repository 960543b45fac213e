"""`quarn run` as an operator meets it: start, pid file, stopping, refusals."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

QUARN = os.environ.get("QUARN")

pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")


def start(*args, stdin=subprocess.PIPE):
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    env["HOME"] = "/home/user"
    return subprocess.Popen(["quarn", "run", *args], executable=QUARN, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(proc, timeout=60):
    if proc.stdin and proc.stdin.closed:
        proc.stdin = None  # closed by the test on purpose
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.decode(), err.decode()


def node_dir(path, kind="client", cfg="[node]\nnickname = alice\n"):
    path.mkdir()
    (path / f"quarn-{kind}.tac").write_text("")
    (path / "quarn.cfg").write_text(cfg)
    return path


def wait_for_pidfile(path, proc, timeout=60):
    """The pid file's fields once the node has written it."""
    pidfile = path / "running.process"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.poll() is None, finish(proc)
        if pidfile.exists():
            fields = pidfile.read_text().split()
            if len(fields) == 2:
                return fields
        time.sleep(0.02)
    pytest.fail("no pid file written")


def test_runs_until_stdin_closes_and_removes_its_pid_file(tmp_path):
    node = node_dir(tmp_path / "node")
    proc = start(str(node))
    pid, started = wait_for_pidfile(node, proc)
    assert int(pid) == proc.pid
    assert float(started) > 0
    proc.stdin.close()
    status, out, err = finish(proc)
    assert (status, err) == (0, "")
    assert out == f"'quarn run' in '{node}'\nrunning node in '{node}'\n"
    assert not (node / "running.process").exists()


def test_already_closed_stdin_stops_at_once(tmp_path):
    node = node_dir(tmp_path / "node", kind="introducer", cfg="")
    status, out, err = finish(start(str(node), stdin=subprocess.DEVNULL))
    assert (status, err) == (0, "")
    assert out.endswith(f"running node in '{node}'\n")
    assert not (node / "running.process").exists()


def test_closed_standard_descriptors_read_as_end_of_input_and_print_nowhere(tmp_path):
    # Standard input truly closed (not /dev/null) stops the node at once;
    # with standard output closed too, nothing lands in the files it opens.
    node = node_dir(tmp_path / "node")
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    proc = subprocess.Popen(["quarn", "run", str(node)], executable=QUARN, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE,
                            preexec_fn=lambda: (os.close(0), os.close(1)))
    _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert not (node / "running.process").exists()
    assert (node / "running.process.lock").read_bytes() == b""


def test_allow_stdin_close_runs_until_terminated(tmp_path):
    node = node_dir(tmp_path / "node")
    proc = start("--allow-stdin-close", str(node), stdin=subprocess.DEVNULL)
    wait_for_pidfile(node, proc)
    time.sleep(0.2)  # closed stdin must not stop it
    assert proc.poll() is None
    proc.send_signal(signal.SIGTERM)
    status, _, err = finish(proc)
    assert (status, err) == (0, "")
    assert not (node / "running.process").exists()


def test_unknown_key_is_reported_and_fails_without_pid_file(tmp_path):
    node = node_dir(tmp_path / "node", cfg="[storage]\nenabled = true\nfrob = 1\n")
    proc = start(str(node))  # stdin stays open: the failure alone stops it
    status, out, err = finish(proc)
    assert status != 0
    assert err == (f"\nConfiguration error:\n'{node}/quarn.cfg' section [storage] contains "
                   "unknown option 'frob'\n\n")
    assert out.endswith(f"running node in '{node}'\n")
    assert not (node / "running.process").exists()


def test_second_run_on_a_live_node_is_refused(tmp_path):
    node = node_dir(tmp_path / "node")
    first = start(str(node))
    pid, _ = wait_for_pidfile(node, first)
    status, out, err = finish(start(str(node), stdin=subprocess.DEVNULL))
    assert (status, err) == (1, f"ERROR: A process is already running as PID {pid}\n")
    assert out == f"'quarn run' in '{node}'\n"
    assert first.poll() is None
    first.stdin.close()
    assert finish(first)[0] == 0


@pytest.mark.parametrize("files", [[], ["quarn.cfg", "quarn-storage.tac"]])
def test_unrecognizable_node_directory(tmp_path, files):
    node = tmp_path / "node"
    node.mkdir()
    for f in files:
        (node / f).write_text("")
    status, out, err = finish(start(str(node), stdin=subprocess.DEVNULL))
    assert (status, out) == (1, f"'quarn run' in '{node}'\n")
    assert err == f"'{node}' is not a recognizable node directory\n"
    assert not (node / "running.process").exists()


def test_not_a_directory(tmp_path):
    missing = tmp_path / "missing"
    status, _, err = finish(start(str(missing), stdin=subprocess.DEVNULL))
    assert (status, err) == (1, f"'{missing}' does not look like a directory at all\n")


@pytest.fixture
def silent_daemon():
    """A port that accepts connections and never answers on them, as a Tor
    or I2P daemon that hangs."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    yield f"tcp:127.0.0.1:{listener.getsockname()[1]}", held
    stop.set()
    t.join()
    for s in held:
        s.close()
    listener.close()


TOR_ONION = """[node]
nickname = alice
[tor]
onion = true
control.port = {daemon}
onion.local_port = 41234
onion.external_port = 3457
onion.private_key_file = onion.key
"""
I2P_DEST = """[node]
nickname = alice
tub.port = listen:i2p
tub.location = i2p:example.b32.i2p:3457
[i2p]
dest = true
sam.port = {daemon}
dest.port = 3457
dest.private_key_file = dest.key
"""


@pytest.mark.parametrize("how", ["stdin", "SIGTERM"])
@pytest.mark.parametrize("cfg", [TOR_ONION, I2P_DEST], ids=["tor", "i2p"])
def test_a_stop_does_not_wait_for_a_daemon_that_does_not_answer(tmp_path, silent_daemon, cfg,
                                                                 how):
    daemon, held = silent_daemon
    node = node_dir(tmp_path / "node", cfg=cfg.format(daemon=daemon))
    (node / "onion.key").write_text("ED25519-V3:a2V5\n")
    (node / "dest.key").write_text("PRIVKEY~-==\n")
    proc = start(str(node))
    wait_for_pidfile(node, proc)
    deadline = time.monotonic() + 30
    while not held and time.monotonic() < deadline:
        time.sleep(0.02)
    assert held, "the node never reached the daemon"
    time.sleep(0.2)
    if how == "stdin":
        proc.stdin.close()
    else:
        proc.send_signal(signal.SIGTERM)
    # The daemon steps' own time-out is 120 s: a stop well within it did
    # not wait for them (the margin is for a loaded machine).
    began = time.monotonic()
    status, _, err = finish(proc, timeout=60)
    assert status == 0, err
    assert time.monotonic() - began < 45

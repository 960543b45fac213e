"""tools/local-grid (what `make run` starts): it makes a grid once, reports where its nodes
live, and a signal stops every node and ends it with status 0; a second run reuses the nodes."""

import os
import pathlib
import re
import signal
import socket
import subprocess
import sys

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BINARY_DIR = pathlib.Path(os.environ.get("ORVANTA_BINARY_DIR", "build/test"))
STORAGE_NODES = 3  # the script's default is ten; three keep the test quick
NODE_LINE = re.compile(r"^  (\S+)\s+pid (\d+)\s+port (\S+)\s+(\S.*)$")


def run_until_ready(root):
    """Starts the script; the process, the node lines it printed before "ready:" and the line
    that describes the grid."""
    proc = subprocess.Popen(
        [sys.executable, str(SOURCE_DIR / "tools" / "local-grid"), "--dir", str(root),
         "--storage-nodes", str(STORAGE_NODES), "--build", str(BINARY_DIR)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    nodes, out = {}, []
    for line in proc.stdout:
        out.append(line)
        if m := NODE_LINE.match(line):
            nodes[m[1]] = (int(m[2]), m[3], pathlib.Path(m[4]))
        if line.startswith("ready:"):
            return proc, nodes, next(l for l in out if l.startswith("local grid in"))
    proc.wait()
    pytest.fail(f"no ready line; status {proc.returncode}:\n{''.join(out)}")


def is_running(pid, node_dir):
    """Whether `pid` is still a process of that node (not a later reuse of the number)."""
    try:
        return str(node_dir) in pathlib.Path(f"/proc/{pid}/cmdline").read_text()
    except OSError:
        return False


def test_stops_every_node_on_a_signal_and_reuses_the_nodes(tmp_path):
    root = tmp_path / "local-grid"
    node_ids, introducer_ports = [], []
    taken = socket.socket()
    # The introducer may close its side of connections last, leaving them in TIME_WAIT on its port.
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    for sig in (signal.SIGINT, signal.SIGTERM):
        proc, nodes, header = run_until_ready(root)
        introducer_ports.append(nodes["introducer"][1])
        try:
            names = ["introducer", *(f"storage{i}" for i in range(STORAGE_NODES)), "client"]
            assert sorted(nodes) == sorted(names)
            for name, (pid, port, node_dir) in nodes.items():
                assert node_dir == root.absolute() / name
                assert is_running(pid, node_dir)
                assert port.isdigit(), (name, port)
            # Three storage nodes cannot hold 3-of-7-of-10 uploads: the client needs all three.
            assert f"(3-of-{STORAGE_NODES}-of-10 encoding)" in header
            node_ids.append({n: (d / "my_nodeid").read_text() for n, (_, _, d) in nodes.items()})
            # The client's port is its web API's, which the file commands use.
            client_dir = nodes["client"][2]
            assert (client_dir / "node.url").read_text().strip() == \
                f"http://127.0.0.1:{nodes['client'][1]}/"
            content = os.urandom(1000) * (len(node_ids) + 1)
            quarn = [str(BINARY_DIR / "bin" / "quarn"), "-d", str(client_dir)]
            cap = subprocess.run([*quarn, "put"], input=content, capture_output=True,
                                 timeout=120, check=True).stdout.decode().strip()
            got = subprocess.run([*quarn, "get", cap], capture_output=True, timeout=120,
                                 check=True).stdout
            assert got == content
            proc.send_signal(sig)
            rest = proc.communicate(timeout=120)[0]
        finally:
            proc.kill()
        assert proc.returncode == 0, rest
        assert "every node has stopped" in rest
        for name, (pid, _, node_dir) in nodes.items():
            assert not is_running(pid, node_dir), name
            assert not (node_dir / "running.process").exists(), name
        if not introducer_ports[1:]:
            # The introducer's port is taken meanwhile: it moves, and the others follow it.
            taken.bind(("127.0.0.1", int(introducer_ports[0])))
            taken.listen()
    taken.close()
    # The second run found the node directories of the first.
    assert node_ids[0] == node_ids[1]
    assert introducer_ports[0] != introducer_ports[1]
    # ... and the others were pointed at its new port, not at the reference of its last run.
    for name in [*(f"storage{i}" for i in range(STORAGE_NODES)), "client"]:
        furl = (root / name / "private" / "introducers.yaml").read_text()
        assert f"127.0.0.1:{introducer_ports[1]}/" in furl, name

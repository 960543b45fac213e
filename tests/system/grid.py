"""A grid of real quarn processes on loopback: one introducer, N storage nodes, one client.

    def test_something(grid):            # conftest.py: 3 storage nodes, one grid per module
        grid.client.dir                  # node directory (pathlib.Path); also .pid, .port
        grid.storage[0], grid.introducer

    def test_other(make_grid):           # a grid of its own, stopped after the test
        g = make_grid(storage_nodes=7, shares=(3, 7, 10))
        g.stop_node(g.storage[0])        # SIGTERM by pid, then waits
        g.start_node(g.storage[0])
        g.wait_for_servers(7)

Nodes are made with `quarn create-*` (ports from the kernel; a node whose port was taken
meanwhile gets a new one, and the others follow the introducer to its new one), run with
`quarn run`, and stopped by their pids. Their standard
input is a pipe this process holds, so they end with the test however it ends. Existing
node directories are reused, so a restarted grid keeps its identities. start() returns once
the client's event log, read through its log port by grid_tool, reports every storage server
connected. Each node's output goes to <root>/<name>.stdout and .stderr, its structured log to
<root>/<name>.eliot; `grid_tool log NODEDIR SECONDS` prints a running node's event log.

The same grid for C++ tests and benchmarks: tests/grid/grid.h. `make run` uses this module.
"""

import os
import pathlib
import signal
import socket
import subprocess
import time

import yaml


def free_port():
    """A TCP port on 127.0.0.1 that the kernel just handed out."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _set_config(node_dir, section, key, value):
    """Replaces (or adds) `key` in [section] of the node's quarn.cfg."""
    cfg = node_dir / "quarn.cfg"
    out, current, done = [], None, False
    for line in cfg.read_text().splitlines():
        if line.startswith("["):
            if current == section and not done:
                out.append(f"{key} = {value}")
                done = True
            current = line[1:line.index("]")]
        elif current == section and not done and line.startswith(key + " "):
            out.append(f"{key} = {value}")
            done = True
            continue
        out.append(line)
    if not done:
        if current != section:
            out.append(f"[{section}]")
        out.append(f"{key} = {value}")
    cfg.write_text("\n".join(out) + "\n")


def _port_free(port):
    """Whether a node could listen on `port` now (connections of an earlier run ending do not
    count, as the node reuses the address)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def _configured_port(node_dir):
    for line in (node_dir / "quarn.cfg").read_text().splitlines():
        if line.startswith("tub.port") and "tcp:" in line:
            return int(line.split("tcp:", 1)[1].split(":")[0])
    return 0


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Node:
    def __init__(self, name, root):
        self.name = name
        self.dir = root / name
        self.port = 0          # the main tub's port; 0 for the client, which does not listen
        self.web_port = None   # the client's [node]web.port, when it has one
        self.process = None

    @property
    def pid(self):
        return self.process.pid if self.process else None

    def __repr__(self):
        return f"<Node {self.name} pid={self.pid}>"


class Grid:
    def __init__(self, root, storage_nodes=3, shares=None, client_web=True, quarn=None,
                 grid_tool=None, timeout=120, new_session=False):
        self.root = pathlib.Path(root).absolute()
        self.root.mkdir(parents=True, exist_ok=True)
        binary_dir = pathlib.Path(os.environ.get("ORVANTA_BINARY_DIR", "build/test"))
        self.quarn = str(quarn or os.environ.get("QUARN") or binary_dir / "bin" / "quarn")
        self.grid_tool = str(grid_tool or binary_dir / "bin" / "grid_tool")
        self.shares = shares  # (needed, happy, total) for the client, or None
        self.client_web = client_web
        self.timeout = timeout
        # Nodes in a session of their own do not get the terminal's Ctrl-C; whoever runs the
        # grid stops them in order.
        self.new_session = new_session
        self.introducer = Node("introducer", self.root)
        self.storage = [Node(f"storage{i}", self.root) for i in range(storage_nodes)]
        self.client = Node("client", self.root)

    @property
    def nodes(self):
        return [self.introducer, *self.storage, self.client]

    @property
    def introducer_furl(self):
        return (self.introducer.dir / "private" / "introducer.furl").read_text().strip()

    def _quarn(self, *args, **kwargs):
        return subprocess.Popen([self.quarn, *args], **kwargs)

    def _create(self, node):
        """Starts making a missing node directory; the process, or None."""
        if (node.dir / "quarn.cfg").exists():
            node.port = _configured_port(node.dir)
            return None
        if node is self.introducer:
            node.port = free_port()
            args = ["create-introducer", "--port", f"tcp:{node.port}:interface=127.0.0.1",
                    "--location", f"tcp:127.0.0.1:{node.port}"]
        elif node is self.client:
            webport = "none"
            if self.client_web:
                node.web_port = free_port()
                webport = f"tcp:{node.web_port}:interface=127.0.0.1"
            args = ["create-client", "--nickname", node.name, "--introducer",
                    self.introducer_furl, "--webport", webport]
        else:
            node.port = free_port()
            args = ["create-node", "--nickname", node.name, "--introducer", self.introducer_furl,
                    "--webport", "none", "--port", f"tcp:{node.port}:interface=127.0.0.1",
                    "--location", f"tcp:127.0.0.1:{node.port}"]
        return self._quarn(*args, str(node.dir), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)

    def _created(self, node, proc):
        if proc is None:
            return
        out, _ = proc.communicate(timeout=self.timeout)
        if proc.returncode != 0:
            raise RuntimeError(f"{node.name}: creation failed:\n{out.decode()}")
        if node is self.client and self.shares:
            for key, value in zip(("shares.needed", "shares.happy", "shares.total"), self.shares):
                _set_config(node.dir, "client", key, str(value))

    def _follow_introducer(self, node):
        """Points a node made earlier at the introducer, which may have had to take a new port."""
        path = node.dir / "private" / "introducers.yaml"
        if not path.exists():
            return
        doc = yaml.safe_load(path.read_text())
        if doc["introducers"]["default"]["furl"] != self.introducer_furl:
            doc["introducers"]["default"]["furl"] = self.introducer_furl
            path.write_text(yaml.safe_dump(doc))

    def _move(self, node):
        """Gives the node a new port from the kernel."""
        node.port = free_port()
        _set_config(node.dir, "node", "tub.port", f"tcp:{node.port}:interface=127.0.0.1")
        _set_config(node.dir, "node", "tub.location", f"tcp:127.0.0.1:{node.port}")

    def _spawn(self, node):
        if node.port and not _port_free(node.port):
            # Something else listens on the port a node made earlier has; a connection to it
            # would look like the node listening.
            self._move(node)
        out = open(self.root / f"{node.name}.stdout", "ab")
        err = open(self.root / f"{node.name}.stderr", "ab")
        with out, err:
            node.process = self._quarn(
                "--eliot-destination", f"file:{self.root / (node.name + '.eliot')}",
                "run", str(node.dir), stdin=subprocess.PIPE, stdout=out, stderr=err,
                start_new_session=self.new_session)

    def _stderr(self, node):
        text = (self.root / f"{node.name}.stderr").read_text(errors="replace")
        return text[-4000:]

    def _wait_listening(self, node):
        deadline = time.monotonic() + self.timeout
        attempts = 0
        while time.monotonic() < deadline:
            status = node.process.poll()
            if status is not None:
                node.process.stdin.close()
                node.process = None
                err = self._stderr(node)
                if attempts < 3 and "Address already in use" in err:
                    # Someone took the port after the kernel gave it to us.
                    attempts += 1
                    self._move(node)
                    self._spawn(node)
                    continue
                raise RuntimeError(f"{node.name} exited with status {status}:\n{err}")
            if node.port == 0 or _accepts(node.port):
                return
            time.sleep(0.01)
        raise RuntimeError(f"{node.name} did not start listening")

    def start_node(self, node):
        """Starts one node whose directory exists."""
        if node.process is None:
            self._spawn(node)
            self._wait_listening(node)

    def stop_node(self, node):
        """SIGTERM by pid, then waits (SIGKILL after 30 seconds)."""
        if node.process is None:
            return
        os.kill(node.process.pid, signal.SIGTERM)
        try:
            node.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            node.process.kill()
            node.process.wait()
        node.process.stdin.close()
        node.process = None

    def start(self):
        """Makes the missing node directories, starts every node and waits for the client."""
        intro = self.introducer
        self._created(intro, self._create(intro))
        self.start_node(intro)
        furl = intro.dir / "private" / "introducer.furl"
        deadline = time.monotonic() + self.timeout
        while not (furl.exists() and furl.read_text().strip()):
            if time.monotonic() > deadline:
                raise RuntimeError("the introducer wrote no reference")
            time.sleep(0.01)
        others = [*self.storage, self.client]
        for node in others:
            self._follow_introducer(node)
        for node, proc in [(n, self._create(n)) for n in others]:
            self._created(node, proc)
        for node in others:
            if node.process is None:
                self._spawn(node)
        for node in others:
            self._wait_listening(node)
        self.wait_for_servers(len(self.storage))
        return self

    def wait_for_servers(self, n):
        """Waits until the client sees `n` connected storage servers."""
        status = subprocess.call([self.grid_tool, "wait-servers", str(self.client.dir), str(n),
                                  str(self.timeout)])
        if status != 0:
            raise RuntimeError(f"the client does not see {n} servers:\n"
                               + self._stderr(self.client))

    def stop(self):
        """Stops every running node, the client first."""
        for node in reversed(self.nodes):
            self.stop_node(node)

"""A grid of real quarn processes on loopback: one introducer, N storage nodes, one client.

    def test_something(grid):            # conftest.py: 3 storage nodes, one grid per module
        grid.client.dir                  # node directory (pathlib.Path); also .pid, .port
        grid.client.url                  # base URL of its web server, from node.url
        grid.storage[0], grid.introducer

    def test_other(make_grid):           # a grid of its own, stopped after the test
        g = make_grid(storage_nodes=7, shares=(3, 7, 10))
        g.stop_node(g.storage[0])        # SIGTERM by pid, then waits (SIGKILL after 30 s)
        g.start_node(g.storage[0])
        g.wait_for_servers(7)
        g.client_command("ls", "work:")  # quarn -d <client> ..., asserting exit status 0

Nodes are made with `quarn create-*` (ports from the kernel; a node whose port was taken
meanwhile gets a new one, and the others follow the introducer to its new one), run with
`quarn run`, and stopped by their pids. Their standard
input is a pipe this process holds, so they end with the test however it ends. Existing
node directories are reused, so a restarted grid keeps its identities. start() returns once
the client's event log, read through its log port by grid_tool, reports every storage server
connected. Each node's output goes to <root>/<name>.stdout and .stderr, its structured log to
<root>/<name>.eliot (without the routine messages of an idle node's polls; with
routine_logs=True a second log, <root>/<name>.routine.eliot, holds them too); a node's start
moves the files of its previous run to <file>.1.
`grid_tool log NODEDIR SECONDS` prints a running node's event log.

The same grid for C++ tests and benchmarks: tests/grid/grid.h. `make run` uses this module.
"""

import os
import pathlib
import random
import signal
import socket
import subprocess
import time

import yaml


def free_port():
    """A TCP port on 127.0.0.1 that nothing holds now, below the kernel's range of ephemeral
    ports: a node that binds it later, or again after a restart, cannot find it taken
    meanwhile as the local end of some other connection on this machine."""
    try:
        low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    if low - 10000 < 1000:
        low = 65536  # no room below: take any
    for _ in range(1000):
        port = _ports.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


_ports = random.Random()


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


def _configured_port(node_dir, key="tub.port"):
    """The TCP port of `key` ("tub.port" or "web.port") in [node]; 0 when it names none."""
    for line in (node_dir / "quarn.cfg").read_text().splitlines():
        if line.startswith(key + " ") and "tcp:" in line:
            return int(line.split("tcp:", 1)[1].split(":")[0])
    return 0


def _listens_on(pid, port):
    """Whether process `pid` itself holds a socket listening on TCP `port` (a connection that
    succeeds may reach whatever else took the port, while the node dies on it)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            # local address, state (0A: LISTEN), inode
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    if not inodes:
        return False
    try:
        fds = list(pathlib.Path(f"/proc/{pid}/fd").iterdir())
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(fd) in inodes:
                return True
        except OSError:
            pass
    return False


def _furl_names_port(furl, port):
    """Whether the reference URL has a location hint at `port`."""
    if "@" not in furl:
        return False
    hints = furl.split("@", 1)[1].split("/", 1)[0].split(",")
    return any(h.endswith(f":{port}") for h in hints)


def _exited(proc):
    """The exit status of `proc` once it has ended, else None. Reaps with waitpid directly: a
    signal handler that raises inside Popen.poll() can leave Popen's wait lock taken, and every
    later wait() blocked on it."""
    if proc.returncode is None:
        try:
            pid, status = os.waitpid(proc.pid, os.WNOHANG)
        except ChildProcessError:
            return proc.returncode if proc.returncode is not None else -1
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode


def _wait(proc, timeout):
    """Waits at most `timeout` seconds for `proc` to end; whether it has."""
    deadline = time.monotonic() + timeout
    while _exited(proc) is None:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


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

    @property
    def url(self):
        """The base URL of the node's web server, from the node.url it writes once listening."""
        return (self.dir / "node.url").read_text().strip()

    def __repr__(self):
        return f"<Node {self.name} pid={self.pid}>"


class Grid:
    def __init__(self, root, storage_nodes=3, shares=None, client_web=True, quarn=None,
                 grid_tool=None, timeout=120, new_session=False, routine_logs=False):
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
        self.routine_logs = routine_logs
        self.introducer = Node("introducer", self.root)
        self.storage = [Node(f"storage{i}", self.root) for i in range(storage_nodes)]
        self.client = Node("client", self.root)

    @property
    def nodes(self):
        return [self.introducer, *self.storage, self.client]

    @property
    def introducer_furl(self):
        return (self.introducer.dir / "private" / "introducer.furl").read_text().strip()

    def client_command(self, *args, input=None, check=True, timeout=300):
        """Runs `quarn -d <client dir> ARGS` to its end (standard input `input`, else none) and
        returns the CompletedProcess; with `check`, asserts that it exited with status 0."""
        r = subprocess.run([self.quarn, "-d", str(self.client.dir), *args], input=input,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        if check:
            assert r.returncode == 0, (args, r.stdout, r.stderr)
        return r

    def _quarn(self, *args, **kwargs):
        return subprocess.Popen([self.quarn, *args], **kwargs)

    def _create(self, node):
        """Starts making a missing node directory; the process, or None."""
        if (node.dir / "quarn.cfg").exists():
            node.port = _configured_port(node.dir)
            if node is self.client:
                node.web_port = _configured_port(node.dir, "web.port") or None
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
        """Gives the node a new port from the kernel (the client: a new web port)."""
        if node.web_port and not node.port:
            node.web_port = free_port()
            _set_config(node.dir, "node", "web.port", f"tcp:{node.web_port}:interface=127.0.0.1")
            return
        node.port = free_port()
        _set_config(node.dir, "node", "tub.port", f"tcp:{node.port}:interface=127.0.0.1")
        _set_config(node.dir, "node", "tub.location", f"tcp:127.0.0.1:{node.port}")

    def _spawn(self, node):
        port = node.port or node.web_port
        if port and not _port_free(port):
            # Something else listens on the port a node made earlier has; a connection to it
            # would look like the node listening.
            self._move(node)
        # Each run of a node writes fresh files; the previous run's are kept as <file>.1, so the
        # logs do not grow across runs.
        for suffix in ("stdout", "stderr", "eliot", "routine.eliot"):
            path = self.root / f"{node.name}.{suffix}"
            if path.exists():
                path.replace(path.with_name(path.name + ".1"))
        logs = ["--eliot-destination", f"file:{self.root / (node.name + '.eliot')}"]
        if self.routine_logs:
            logs += ["--eliot-destination",
                     f"file:{self.root / (node.name + '.routine.eliot')},routine=yes"]
        out = open(self.root / f"{node.name}.stdout", "wb")
        err = open(self.root / f"{node.name}.stderr", "wb")
        with out, err:
            node.process = self._quarn(
                *logs, "run", str(node.dir), stdin=subprocess.PIPE, stdout=out, stderr=err,
                start_new_session=self.new_session)

    def _stderr(self, node):
        text = (self.root / f"{node.name}.stderr").read_text(errors="replace")
        return text[-4000:]

    def _wait_listening(self, node):
        deadline = time.monotonic() + self.timeout
        attempts = 0
        while time.monotonic() < deadline:
            status = _exited(node.process)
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
            port = node.port or node.web_port
            if not port or _listens_on(node.process.pid, port):
                return
            time.sleep(0.01)
        raise RuntimeError(f"{node.name} did not start listening")

    def start_node(self, node):
        """Starts one node whose directory exists."""
        if node.process is None:
            self._spawn(node)
            self._wait_listening(node)

    def stop_node(self, node, grace=30):
        """SIGTERM by pid, then waits; a node still running after `grace` seconds is killed
        (SIGKILL) and reaped. Whether it stopped on its own."""
        return not self._stop_nodes([node], grace)

    def _stop_nodes(self, nodes, grace):
        """SIGTERM to every running node of `nodes` at once, then waits for them at most `grace`
        seconds in all; those still running are killed and reaped. The killed nodes."""
        running = [n for n in nodes if n.process is not None]
        for n in running:
            if _exited(n.process) is None:
                os.kill(n.process.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        killed = [n for n in running if not _wait(n.process, deadline - time.monotonic())]
        for n in killed:
            n.process.kill()
            _wait(n.process, 30)
        for n in running:
            n.process.stdin.close()
            n.process = None
        return killed

    def start(self):
        """Makes the missing node directories, starts every node and waits for the client."""
        intro = self.introducer
        self._created(intro, self._create(intro))
        self.start_node(intro)
        # A reused introducer's file holds the reference of its last run until the introducer
        # rewrites it, with a new port if it had to move.
        furl = intro.dir / "private" / "introducer.furl"
        deadline = time.monotonic() + self.timeout
        while not (furl.exists() and _furl_names_port(furl.read_text().strip(), intro.port)):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the introducer wrote no reference at port {intro.port}")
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

    def enable_sftp(self, accounts):
        """Restarts the client with its SFTP server on: host keys from ssh-keygen (made once) and
        an accounts file of `accounts`, lines of name, public key and root capability. The
        server's port is self.sftp_port."""
        private = self.client.dir / "private"
        host_key = private / "ssh_host_ed25519_key"
        if not host_key.exists():
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(host_key)],
                           check=True)
        (private / "accounts").write_text("".join(line + "\n" for line in accounts))
        self.sftp_port = free_port()
        for key, value in (("enabled", "true"), ("accounts.file", "private/accounts"),
                           ("port", f"tcp:{self.sftp_port}:interface=127.0.0.1"),
                           ("host_pubkey_file", "private/ssh_host_ed25519_key.pub"),
                           ("host_privkey_file", "private/ssh_host_ed25519_key")):
            _set_config(self.client.dir, "sftpd", key, value)
        self.stop_node(self.client)
        self.start_node(self.client)
        self.wait_for_servers(len(self.storage))
        deadline = time.monotonic() + self.timeout
        while not _listens_on(self.client.pid, self.sftp_port):
            if _exited(self.client.process) is not None or time.monotonic() > deadline:
                raise RuntimeError("the SFTP server did not start:\n" + self._stderr(self.client))
            time.sleep(0.02)

    def wait_for_servers(self, n):
        """Waits until the client sees `n` connected storage servers."""
        proc = subprocess.Popen([self.grid_tool, "wait-servers", str(self.client.dir), str(n),
                                 str(self.timeout)])
        try:
            while (status := _exited(proc)) is None:
                time.sleep(0.02)
        finally:
            # Interrupted (a signal raised here): the waiting tool does not outlive us.
            if _exited(proc) is None:
                proc.kill()
                _wait(proc, 30)
        if status != 0:
            raise RuntimeError(f"the client does not see {n} servers:\n"
                               + self._stderr(self.client))

    def stop(self, grace=30):
        """Stops every running node, the client first, then the others together; each group
        gets `grace` seconds, after which what still runs is killed and reaped. The nodes that
        had to be killed."""
        return (self._stop_nodes([self.client], grace)
                + self._stop_nodes([self.introducer, *self.storage], grace))

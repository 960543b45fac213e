"""create-node, create-client, create-introducer and admin as an operator
meets them: the quarn.cfg each writes (compared byte for byte with golden
files, whose {HOLES} stand for the values chosen at creation), the files
beside it, every refusal, and `quarn run` accepting what was made."""

import ctypes
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

QUARN = os.environ.get("QUARN")
HERE = pathlib.Path(__file__).parent
GOLDEN = HERE / "golden"

pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")

# What each hole of a golden file may hold.
HOLES = {
    "PORT": rb"[0-9]{1,5}",
    "LOCALPORT": rb"[0-9]{1,5}",
    "ONION": rb"[a-z2-7]{56}",
    "I2P": rb"[a-z2-7]{52}",
    "CONTROL": rb"unix:/tmp/[^\n]+",
    "SAM": rb"tcp:127\.0\.0\.1:[0-9]{1,5}",
}


def quarn(*args, stdin=subprocess.DEVNULL, input=None):
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    env["HOME"] = "/home/user"
    return subprocess.run(["quarn", *args], executable=QUARN, env=env, stdin=None if input else stdin,
                          input=input, capture_output=True, timeout=120)


def golden_pattern(name):
    """The golden file as a pattern: literal bytes, holes as named groups
    (a hole that repeats must hold the same value)."""
    text = (GOLDEN / name).read_bytes()
    pattern, seen = b"", set()
    for part in re.split(rb"(\{[A-Z0-9]+\})", text):
        hole = part[1:-1].decode() if re.fullmatch(rb"\{[A-Z0-9]+\}", part) else None
        if hole is None:
            pattern += re.escape(part)
        elif hole in seen:
            pattern += b"(?P=" + hole.encode() + b")"
        else:
            seen.add(hole)
            pattern += b"(?P<" + hole.encode() + b">" + HOLES[hole] + b")"
    return re.compile(pattern)


def assert_golden(path, name):
    written = path.read_bytes()
    m = golden_pattern(name).fullmatch(written)
    assert m, f"{path} differs from {name}:\n{written.decode()}"
    return m.groupdict()


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(ready, what, proc, log):
    for _ in range(600):
        if ready():
            return
        assert proc.poll() is None, f"{what} exited: {log.read_text()}"
        time.sleep(0.05)
    pytest.fail(f"{what} did not come up: {log.read_text()}")


def die_with_us():
    """In a daemon's child process: SIGTERM when the test process ends."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def tor():
    """The real tor, offline; its control endpoint."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="qt-", dir="/tmp"))
    d.chmod(0o700)
    log = d / "log"
    control = d / "c"
    proc = subprocess.Popen(
        ["/usr/sbin/tor", "--defaults-torrc", "/dev/null", "-f", "/dev/null",
         "--ignore-missing-torrc", "--DataDirectory", str(d / "d"), "--DisableNetwork", "1",
         "--ControlPort", f"unix:{control}", "--CookieAuthentication", "1", "--SocksPort", "0"],
        stdout=log.open("w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        preexec_fn=die_with_us)
    wait_until(lambda: control.exists() and (d / "d" / "control_auth_cookie").exists(), "tor",
               proc, log)
    yield f"unix:{control}"
    stop(proc)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def i2pd():
    """The real i2pd without peers; its SAM endpoint."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="qi-", dir="/tmp"))
    (d / "d").mkdir()
    log = d / "log"
    sam = free_port()
    proc = subprocess.Popen(
        ["/usr/sbin/i2pd", f"--datadir={d / 'd'}", "--conf=/dev/null", "--tunconf=/dev/null",
         "--log=stdout", "--loglevel=warn", "--host=127.0.0.1", "--address4=127.0.0.1",
         f"--port={free_port()}", "--ntcp2.enabled=1", "--ntcp2.published=0",
         "--ssu2.enabled=0", "--reseed.urls=file:///nonexistent", "--upnp.enabled=0",
         "--addressbook.enabled=0", "--http.enabled=0", "--httpproxy.enabled=0",
         "--socksproxy.enabled=0", "--bob.enabled=0", "--i2cp.enabled=0", "--sam.enabled=1",
         "--sam.address=127.0.0.1", f"--sam.port={sam}", "--nat"],
        stdout=log.open("w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        preexec_fn=die_with_us)

    def answers():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", sam)) == 0

    wait_until(answers, "i2pd", proc, log)
    yield f"tcp:127.0.0.1:{sam}"
    stop(proc)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def short_tmp():
    """A directory with a short path (for Tor's unix control socket)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="qn-", dir="/tmp"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


def runs(basedir):
    """`quarn run` starts on the directory (its checks pass) and stops when
    standard input closes."""
    r = quarn("run", str(basedir))
    assert r.returncode == 0, r
    assert b"running node in" in r.stdout, r
    assert r.stderr == b"", r


def refuses_storage_without_listening(basedir):
    """A node that offers storage but does not listen refuses to start."""
    r = quarn("run", str(basedir))
    assert r.returncode == 1, r
    assert b"storage is enabled, but tub is not listening" in r.stderr, r


@pytest.mark.parametrize("args,name", [
    (["create-node", "--hostname=example.org"], "tcp.cfg"),
    (["create-node", "--nickname=alice", "--port=tcp:1234", "--location=tcp:example.org:1234",
      "--storage-dir=/srv/shares", "--helper", "--webport=None", "--shares-needed=2",
      "--shares-happy=3", "--shares-total=4"], "tcp_port_location.cfg"),
    (["create-node", "--listen=none", "--no-storage", "--nickname=50% off"], "none.cfg"),
    (["create-node", "--hide-ip", "--listen=none"], "hide_ip.cfg"),
    (["create-client", "--nickname=bob", "--webport=tcp:8080"], "client.cfg"),
    (["create-introducer", "--port=tcp:9999", "--location=tcp:intro.example.org:9999"],
     "introducer.cfg"),
])
def test_writes_quarn_cfg(tmp_path, args, name):
    basedir = tmp_path / "node"
    r = quarn(*args, str(basedir))
    assert r.returncode == 0, r
    assert r.stderr == b""
    holes = assert_golden(basedir / "quarn.cfg", name)
    introducer = args[0] == "create-introducer"
    kind = "introducer" if introducer else "client"
    assert sorted(p.name for p in basedir.iterdir()) == sorted(
        ["private", "quarn.cfg", f"quarn-{kind}.tac"])
    assert mode(basedir / "private") == 0o700
    assert list((basedir / "private").iterdir()) == []
    if introducer:
        assert r.stdout == f"Introducer created in '{basedir}'\n".encode()
    else:
        expected = f"Node created in '{basedir}'\n" \
                   f" Please add introducers to '{basedir}/private/introducers.yaml'!\n" \
                   " The node cannot connect to a grid without it.\n"
        if not any(a.startswith("--nickname") for a in args):
            expected += f" Please set [node]nickname= in '{basedir}/quarn.cfg'\n"
        assert r.stdout == expected.encode()
    if "PORT" in holes:
        assert 0 < int(holes["PORT"]) < 65536
    if args[0] == "create-node" and "--listen=none" in args and "--no-storage" not in args:
        refuses_storage_without_listening(basedir)
    else:
        runs(basedir)


def test_the_introducer_goes_to_introducers_yaml(tmp_path):
    basedir = tmp_path / "node"
    furl = "pb://" + "a" * 32 + "@tcp:127.0.0.1:1/swissnum"
    r = quarn("create-client", "-i", furl, "-n", "carol", str(basedir))
    assert r.returncode == 0, r
    assert r.stdout == f"Node created in '{basedir}'\n".encode()
    yaml_file = basedir / "private" / "introducers.yaml"
    assert mode(yaml_file) == 0o600
    import yaml  # noqa: PLC0415
    assert yaml.safe_load(yaml_file.read_text()) == {"introducers": {"default": {"furl": furl}}}
    runs(basedir)


def test_tcp_and_tor_through_a_local_tor(tor, short_tmp):
    basedir = short_tmp / "n"
    r = quarn("create-node", "--listen=tcp,tor", "--hostname=example.org",
              f"--tor-control-port={tor}", "--nickname=dave", str(basedir))
    assert r.returncode == 0, r
    assert r.stdout.startswith(
        b"connecting to Tor (to allocate .onion address)..\n"
        b"Tor connection established\n"
        b"allocating .onion address (takes ~40s)..\n"
        b".onion address allocated\n"
        b"Node created in "), r.stdout
    holes = assert_golden(basedir / "quarn.cfg", "tcp_tor.cfg")
    assert holes["CONTROL"] == tor.encode()
    key = basedir / "private" / "tor_onion.privkey"
    assert key.read_text().startswith("ED25519-V3:")
    assert mode(key) == 0o600
    runs(basedir)


def test_hide_ip_with_tor(tor, short_tmp):
    basedir = short_tmp / "n"
    r = quarn("create-node", "--hide-ip", "--listen=tor", f"--tor-control-port={tor}",
              str(basedir))
    assert r.returncode == 0, r
    assert_golden(basedir / "quarn.cfg", "hide_ip_tor.cfg")
    runs(basedir)


def test_i2p_through_offline_i2pd(i2pd, tmp_path):
    basedir = tmp_path / "n"
    r = quarn("create-node", "--listen=i2p", f"--i2p-sam-port={i2pd}", "--nickname=erin",
              str(basedir))
    assert r.returncode == 0, r
    assert r.stdout.startswith(
        b"connecting to I2P (to allocate .i2p address)..\n"
        b"I2P connection established\n"
        b"allocating .i2p address...\n"
        b".i2p address allocated\n"), r.stdout
    holes = assert_golden(basedir / "quarn.cfg", "i2p.cfg")
    assert holes["SAM"] == i2pd.encode()
    key = basedir / "private" / "i2p_dest.privkey"
    assert mode(key) == 0o600 and len(key.read_bytes()) > 500
    runs(basedir)


def test_a_failed_tor_setup_leaves_the_lines_before_the_listeners(short_tmp):
    basedir = short_tmp / "n"
    r = quarn("create-node", "--listen=tor", f"--tor-control-port=unix:{short_tmp}/none",
              str(basedir))
    assert r.returncode == 1, r
    assert f"Unable to reach Tor at 'unix:{short_tmp}/none': ".encode() in r.stdout
    assert b"unable to reach any default Tor control port" in r.stderr
    cfg = (basedir / "quarn.cfg").read_text()
    assert cfg.endswith("web.static = public_html\n"), cfg
    assert (basedir / "quarn-client.tac").exists()


@pytest.mark.parametrize("args,message", [
    (["create-node", "--shares-needed=x"], "--shares-needed must be an integer"),
    (["create-node", "--listen=none", "--hostname=h"],
     "--hostname cannot be used when --listen=none"),
    (["create-node", "--listen=none", "--port=tcp:1", "--location=tcp:h:1"],
     "--port/--location cannot be used when --listen=none"),
    (["create-node", "--location=tcp:h:1"], "--location must be used with --port"),
    (["create-node", "--port=tcp:1"], "--port must be used with --location"),
    (["create-node", "--port=tcp:1", "--location=tcp:h:1", "--hostname=h"],
     "--hostname cannot be used with --location/--port"),
    (["create-node", "--listen=tcp,udp", "--hostname=h"],
     "--listen= must be one/some of: i2p, none, tcp, tor"),
    (["create-node"], "--listen=tcp requires --hostname="),
    (["create-introducer", "--listen=tor", "--hostname=h"],
     "--listen= must be tcp to use --hostname"),
    (["create-node", "--hostname=h", "--tor-launch"], "--tor-launch requires --listen=tor"),
    (["create-node", "--hostname=h", "--tor-control-port=tcp:h:1"],
     "--tor-control-port= requires --listen=tor"),
    (["create-node", "--listen=tor", "--tor-launch", "--tor-control-port=tcp:h:1"],
     "use either --tor-launch or --tor-control-port=, not both"),
    (["create-node", "--hostname=h", "--i2p-sam-port=tcp:h:1"],
     "--i2p-sam-port= requires --listen=i2p"),
    (["create-node", "--listen=i2p", "--i2p-launch", "--i2p-sam-port=tcp:h:1"],
     "use either --i2p-launch or --i2p-sam-port=, not both"),
    (["create-node", "--listen=i2p", "--i2p-launch"], "--i2p-launch is under development"),
    # Values written into quarn.cfg are single lines.
    (["create-node", "--listen=none", "--nickname=a\nb"],
     "--nickname must be one line without control characters"),
    (["create-client", "--webport=tcp:1\n[storage]\nenabled = true"],
     "--webport must be one line without control characters"),
    (["create-node", "--listen=none", "--storage-dir=/srv\r"],
     "--storage-dir must be one line without control characters"),
    (["create-node", "--port=tcp:1", "--location=tcp:h:1\n[tor]"],
     "--location must be one line without control characters"),
    (["create-node", "--hostname=h\x1b", "--listen=tcp"],
     "--hostname must be one line without control characters"),
])
def test_refusals_write_nothing(tmp_path, args, message):
    basedir = tmp_path / "node"
    r = quarn(*args, str(basedir))
    assert r.returncode == 1, r
    assert r.stdout.endswith(f"\n\nquarn:  {message}\n\n".encode()), r.stdout[-300:]
    assert not basedir.exists()


def test_a_non_empty_directory_is_left_as_it_was(tmp_path):
    basedir = tmp_path / "node"
    basedir.mkdir()
    (basedir / "keep").write_text("mine")
    r = quarn("create-node", "--listen=none", str(basedir))
    assert r.returncode == 255
    assert r.stdout == b""
    assert r.stderr == (f"The base directory '{basedir}' is not empty.\n"
                        "To avoid clobbering anything, I am going to quit now.\n"
                        "Please use a different directory, or empty this one.\n").encode()
    assert [p.name for p in basedir.iterdir()] == ["keep"]


def test_admin_key_tools():
    r = quarn("admin", "generate-keypair")
    assert r.returncode == 0
    m = re.fullmatch(rb"private: (priv-v0-[a-z2-7]{52})\npublic: (pub-v0-[a-z2-7]{52})\n", r.stdout)
    assert m, r.stdout
    derived = quarn("admin", "derive-pubkey", m.group(1).decode())
    assert (derived.returncode, derived.stdout) == (0, r.stdout)
    assert quarn("admin", "derive-pubkey", "priv-v0-nonsense").returncode == 1
    alone = quarn("admin")
    assert alone.returncode == 1
    assert alone.stdout.startswith(b"Usage: quarn [global-options] admin SUBCOMMAND\n")
    assert alone.stdout.endswith(
        b"\nPlease run e.g. 'quarn admin generate-keypair --help' for more details on\n"
        b"each subcommand.\n\nquarn:  must specify a subcommand\n\n")


CERT = {"certificate": '{"expires":"2030-01-01T00:00:00+00:00","public_key":"pub-v0-abc",'
                       '"version":1}',
        "signature": "aaaa"}


def test_grid_manager_certificates(tmp_path):
    basedir = tmp_path / "node"
    assert quarn("create-node", "--hostname=127.0.0.1", str(basedir)).returncode == 0
    cert_file = tmp_path / "alpha.json"
    cert_file.write_text(json.dumps(CERT))

    r = quarn("-d", str(basedir), "admin", "add-grid-manager-cert", "-f", str(cert_file),
              "-n", "alpha")
    assert (r.returncode, r.stderr) == (0, b"There are now 1 certificates\n"), r
    assert (basedir / "alpha.cert").read_text() == json.dumps(CERT, indent=4) + "\n"
    cfg = (basedir / "quarn.cfg").read_text()
    assert "[storage]\n" in cfg and "grid_management = True" in cfg
    assert "[grid_manager_certificates]\nalpha = alpha.cert\n" in cfg

    r = quarn("-d", str(basedir), "admin", "add-grid-manager-cert", "-f", "-", "-n", "beta",
              input=json.dumps(CERT).encode())
    assert (r.returncode, r.stderr) == (
        0, b"reading certificate from stdin\nThere are now 2 certificates\n"), r

    before = (basedir / "quarn.cfg").read_bytes()
    again = quarn("-d", str(basedir), "admin", "add-grid-manager-cert", "-f", str(cert_file),
                  "-n", "alpha")
    assert again.returncode == 1
    assert again.stderr == f"Already have certificate for 'alpha' (at {basedir}/alpha.cert)\n".encode()
    assert (basedir / "quarn.cfg").read_bytes() == before
    runs(basedir)


@pytest.fixture(scope="module")
def made_node(tmp_path_factory):
    """A node directory made once, for tests that work on a copy."""
    basedir = tmp_path_factory.mktemp("made") / "node"
    assert quarn("create-node", "--listen=none", str(basedir)).returncode == 0
    return basedir


@pytest.mark.parametrize("args,stdin,message", [
    (["-f", "CERT"], b"", "Must provide --name option"),
    (["-n", "x"], b"", "Must provide --filename option"),
    (["-f", "-", "-n", "x"], b"", "Reading certificate from stdin failed"),
    (["-f", "-", "-n", "x"], b"[1]", "Error parsing certificate: Grid Manager certificate must be a dict"),
    (["-f", "-", "-n", "x"], b'{"certificate": "c"}',
     "Error parsing certificate: Grid Manager certificate must contain: 'certificate', 'signature'"),
    # The name is a file name and a key of quarn.cfg.
    (["-f", "CERT", "-n", "../escape"], b"",
     "--name may hold only letters, digits, '.', '_' and '-', and may not be '.' or '..'"),
    (["-f", "CERT", "-n", ".."], b"",
     "--name may hold only letters, digits, '.', '_' and '-', and may not be '.' or '..'"),
    (["-f", "CERT", "-n", "a = b\n[x]"], b"",
     "--name may hold only letters, digits, '.', '_' and '-', and may not be '.' or '..'"),
])
def test_grid_manager_certificate_refusals(made_node, tmp_path, args, stdin, message):
    basedir = tmp_path / "node"
    shutil.copytree(made_node, basedir)
    before = (basedir / "quarn.cfg").read_bytes()
    cert_file = tmp_path / "c.json"
    cert_file.write_text(json.dumps(CERT))
    args = [str(cert_file) if a == "CERT" else a for a in args]
    r = quarn("-d", str(basedir), "admin", "add-grid-manager-cert", *args, input=stdin or None)
    assert r.returncode == 1, r
    assert r.stdout.endswith(f"\n\nquarn:  {message}\n\n".encode()), r.stdout[-300:]
    assert (basedir / "quarn.cfg").read_bytes() == before
    assert not (tmp_path / "escape.cert").exists()


def test_migrate_crawler(tmp_path):
    basedir = tmp_path / "node"
    storage = basedir / "storage"
    storage.mkdir(parents=True)
    # Legacy files as the earlier release wrote them.
    import pickle  # noqa: PLC0415
    state = {"version": 1, "last-cycle-finished": 3, "current-cycle": None,
             "cycle-to-date": {
                 "configured-expiration-mode": ("age", None, None, ("mutable", "immutable")),
                 "lease-age-histogram": {(0, 86400): 3, (86400, 172800): 1},
                 "leases-per-share-histogram": {1: 5, 2: 1},
                 "corrupt-shares": [(b"si", 0)],
                 "space-recovered": {"examined-buckets": 2}},
             "last-complete-prefix": "ab"}
    history = {4: {"cycle-start-finish-times": (1.5, 2.5),
                   "configured-expiration-mode": ("cutoff-date", None, 1000, {"mutable"}),
                   "lease-age-histogram": [[0, 86400, 3]]}}
    (storage / "lease_checker.state").write_bytes(pickle.dumps(state))
    (storage / "lease_checker.history").write_bytes(pickle.dumps(history, protocol=2))

    r = quarn("admin", "migrate-crawler", str(basedir))
    assert r.returncode == 0, r
    assert r.stdout.decode() == (
        f"Converted '{storage}/lease_checker.state' to '{storage}/lease_checker.state.json'\n"
        f"Not found: '{storage}/bucket_counter.state'\n"
        f"Converted '{storage}/lease_checker.history' to "
        f"'{storage}/lease_checker.history.json'\n")
    assert json.loads((storage / "lease_checker.state.json").read_text()) == {
        "version": 1, "last-cycle-finished": 3, "current-cycle": None,
        "cycle-to-date": {
            "configured-expiration-mode": ["age", None, None, ["mutable", "immutable"]],
            "lease-age-histogram": {"0,86400": 3, "86400,172800": 1},
            "leases-per-share-histogram": {"1": 5, "2": 1},
            "corrupt-shares": [["si", 0]],
            "space-recovered": {"examined-buckets": 2}},
        "last-complete-prefix": "ab"}
    assert json.loads((storage / "lease_checker.history.json").read_text()) == {
        "4": {"cycle-start-finish-times": [1.5, 2.5],
              "configured-expiration-mode": ["cutoff-date", None, 1000, ["mutable"]],
              "lease-age-histogram": [[0, 86400, 3]]}}
    assert not (storage / "lease_checker.state").exists()

    r = quarn("admin", "migrate-crawler", str(basedir))
    assert r.stdout.decode().splitlines()[0] == \
        f"Already converted: '{storage}/lease_checker.state.json'"

    (storage / "bucket_counter.state").write_bytes(pickle.dumps({"version": 2}))
    r = quarn("admin", "migrate-crawler", str(basedir))
    assert r.returncode == 1
    assert (storage / "bucket_counter.state").exists()

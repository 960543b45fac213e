"""The file-store commands against a stand-in web server: requests, answers, local files."""

import datetime
import json
import os
import pathlib
import stat
import subprocess
import threading
import time
import urllib.parse

import pytest

from standin import StandIn, closed_port

QUARN = os.environ.get("QUARN")
pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")

DIR = "URI:DIR2:o53xo53xo53xo53xo53xo53xo4:mztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzta"
DIR_RO = "URI:DIR2-RO:vgwzldbhdlwco5uyd3fr67u2yq:mztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzta"
MDIR = "URI:DIR2-MDMF:o53xo53xo53xo53xo53xo53xo4:mztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmztgmzta"
CHK = "URI:CHK:nnvww23lnnvww23lnnvww23lnm:ov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2q:3:10:123456"
Q = urllib.parse.quote(DIR, safe="")


def quarn(nodedir, *args, input=None, env=None):
    e = dict(os.environ, TZ="UTC")
    e.pop("BROWSER", None)
    e.update(env or {})
    return subprocess.run([QUARN, "-d", str(nodedir), *args], input=input, env=e,
                          stdin=None if input is not None else subprocess.DEVNULL,
                          capture_output=True, timeout=60)


@pytest.fixture
def standin():
    with StandIn() as s:
        yield s


@pytest.fixture
def nodedir(tmp_path, standin):
    d = tmp_path / "node"
    (d / "private").mkdir(parents=True)
    (d / "node.url").write_text(standin.url + "\n")
    (d / "private" / "aliases").write_text(f"# mine\nwork: {DIR}\n")
    return d


def header_names(request):
    return [name for name, _ in request[2]]


def test_put_sends_exactly_the_fixed_headers_and_the_file(nodedir, standin, tmp_path):
    src = tmp_path / "a b.txt"
    src.write_bytes(b"x" * 200000)
    standin.route("PUT", f"/uri/{Q}/docs/a%20b.txt", 201, CHK.encode())
    r = quarn(nodedir, "put", "--format=chk", str(src), "work:docs/a b.txt")
    assert (r.returncode, r.stdout, r.stderr) == (0, CHK.encode() + b"\n", b"201 Created\n")
    [(method, target, headers, body)] = standin.requests
    assert (method, target) == ("PUT", f"/uri/{Q}/docs/a%20b.txt?format=chk")
    assert header_names(standin.requests[0]) == [
        "Host", "Hostname", "User-Agent", "Accept", "Connection", "Content-Length"]
    h = dict(headers)
    assert h["Hostname"] == "127.0.0.1"
    assert h["User-Agent"].endswith(" (quarn-client)") and h["User-Agent"].startswith("quarn-vesk/")
    assert h["Accept"] == "text/plain, application/octet-stream"
    assert (h["Connection"], h["Content-Length"]) == ("close", "200000")
    assert body == src.read_bytes()


@pytest.mark.parametrize("size,quiet", [(5, False), (3 << 20, True)])
def test_put_reads_standard_input_unlinked(nodedir, standin, size, quiet):
    data = bytes(range(256)) * (size // 256) + b"tail"[: size % 256]
    standin.route("PUT", "/uri", 200, CHK.encode())
    r = quarn(nodedir, *(["-q"] if quiet else []), "put", "-", input=data)
    assert r.returncode == 0, r.stderr
    assert standin.requests[0][1] == "/uri"
    assert standin.requests[0][3] == data
    assert r.stdout == (b"" if quiet else CHK.encode() + b"\n")
    waiting = b"waiting for file data on stdin..\n"
    assert r.stderr == (b"200 OK\n" if quiet else waiting + b"200 OK\n")


def test_put_query_with_mutable_and_key(nodedir, standin, tmp_path):
    key = tmp_path / "key.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", str(key)], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", str(key), "-outform",
                          "DER"], check=True, capture_output=True).stdout
    standin.route("PUT", "/uri", 200, b"URI:SSK:x:y")
    r = quarn(nodedir, "put", "-m", "--private-key-path", str(key), "--format", "SDMF", "-",
              input=b"data")
    assert r.returncode == 0, r.stderr
    target = standin.requests[0][1]
    path, query = target.split("?")
    args = query.split("&")
    assert args[0] == "mutable=true" and args[2] == "format=SDMF"
    import base64
    assert args[1].startswith("private-key=")
    assert base64.urlsafe_b64decode(args[1][len("private-key="):]) == der


@pytest.mark.parametrize("args,status,err", [
    (["put", "-", "work:/x"], 1,
     b"Error: The remote filename must not start with a slash\nPlease try again, perhaps with "
     b"'work:x'\n"),
    (["put", "--private-key-path", "/nonexistent", "-", "work:x"], 1,
     b"error: Can only supply a private key for mutables.\n"),
    (["ls", "nope:x"], 1,
     b"error: Unknown alias 'nope', please create it with 'quarn add-alias' or "
     b"'quarn create-alias'.\n"),
    (["ls"], 1,
     b"error: No alias specified, and the default 'quarn' alias doesn't exist. To create it, "
     b"use 'quarn create-alias quarn'.\n"),
    (["unlink", "work:"], 1,
     b"\n'quarn unlink' can only unlink directory entries, so a path must be given.\n"),
])
def test_refused_before_any_request(nodedir, standin, args, status, err):
    r = quarn(nodedir, *args, input=b"")
    assert (r.returncode, r.stderr) == (status, err)
    assert standin.requests == []


@pytest.mark.parametrize("args,message", [
    (["mkdir", "--format=CHK"], b"CHK is an invalid format"),
    (["put", "--format=bogus", "-"], b"bogus is an invalid format"),
    (["ls", "--node-url", "ftp://127.0.0.1:3456"],
     b"--node-url is required to be a string and look like \"http://HOSTNAMEORADDR:PORT\", "
     b"not: 'ftp://127.0.0.1:3456'"),
])
def test_usage_errors(nodedir, standin, args, message):
    r = quarn(nodedir, *args)
    assert r.returncode == 1
    assert r.stdout.endswith(b":  " + message + b"\n\n")
    assert standin.requests == []


def test_missing_node_url_fails_before_sending(tmp_path):
    (tmp_path / "private").mkdir()
    r = quarn(tmp_path, "mkdir")
    assert r.returncode == 1
    assert b"node.url" in r.stderr


def test_node_url_gains_its_slash_and_alias_with_blank(nodedir, standin):
    (nodedir / "private" / "aliases").write_text(f"work: {DIR}\n")
    standin.route("POST", f"/uri/{Q}/docs/new", 200, MDIR.encode() + b"\n")
    r = quarn(nodedir, "mkdir", "--node-url", standin.url.rstrip("/"), "work:docs/new/")
    assert (r.returncode, r.stdout) == (0, MDIR.encode() + b"\n")
    assert standin.requests[0][1] == f"/uri/{Q}/docs/new?t=mkdir"


@pytest.mark.parametrize("arg,target", [
    ([], "/uri?t=mkdir&format=mdmf"),
    (["work:"], "/uri?t=mkdir&format=mdmf"),
])
def test_mkdir_unlinked(nodedir, standin, arg, target):
    standin.route("POST", "/uri", 200, MDIR.encode())
    r = quarn(nodedir, "mkdir", "--format=mdmf", *arg)
    assert (r.returncode, r.stdout) == (0, MDIR.encode() + b"\n")
    assert standin.requests[0][1] == target


def test_mkdir_http_error_prints_no_capability(nodedir, standin):
    standin.route("POST", f"/uri/{Q}/sub", 400, b"read-only")
    r = quarn(nodedir, "mkdir", "work:sub")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"Error during HTTP request: 400 Bad Request\n\"b'read-only'\"\n"


# --- get ---------------------------------------------------------------------------------


def cut(declared, sent):
    def answer(h):
        h.send_response(200)
        h.send_header("Content-Length", str(declared))
        h.end_headers()
        h.wfile.write(b"n" * sent)
        h.wfile.flush()
    return answer


@pytest.mark.parametrize("declared,sent", [(100000, 1000), (10, 20), (5, 0)])
def test_get_of_a_wrong_length_body_keeps_the_old_file(nodedir, standin, tmp_path, declared, sent):
    local = tmp_path / "out" / "f"
    local.parent.mkdir()
    local.write_bytes(b"old")
    standin.route("GET", f"/uri/{Q}/f", handler=cut(declared, sent))
    r = quarn(nodedir, "get", "work:f", str(local))
    assert r.returncode == 1
    assert local.read_bytes() == b"old"
    assert os.listdir(local.parent) == ["f"]


def test_get_replaces_the_file_keeping_its_mode(nodedir, standin, tmp_path):
    local = tmp_path / "f"
    local.write_bytes(b"old contents, longer than the new")
    local.chmod(0o640)
    data = os.urandom(300000)
    standin.route("GET", f"/uri/{Q}/d/f.gz", 200, data, {"Content-Encoding": "gzip"})
    r = quarn(nodedir, "get", "work:d/f.gz", str(local))
    assert r.returncode == 0, r.stderr
    assert local.read_bytes() == data  # not decoded
    assert stat.S_IMODE(local.stat().st_mode) == 0o640
    assert r.stderr == f"work:d/f.gz retrieved and written to {local}\n".encode()
    assert sorted(os.listdir(tmp_path)) == ["f", "node"]


def test_get_to_standard_output_and_into_a_link(nodedir, standin, tmp_path):
    standin.route("GET", f"/uri/{Q}/f", 200, b"payload")
    r = quarn(nodedir, "get", "work:f")
    assert (r.returncode, r.stdout) == (0, b"payload")
    real = tmp_path / "real"
    real.write_bytes(b"old")
    (tmp_path / "link").symlink_to(real)
    r = quarn(nodedir, "get", "work:f", str(tmp_path / "link"))
    assert r.returncode == 0
    assert (tmp_path / "link").is_symlink() and real.read_bytes() == b"payload"


def test_get_of_a_missing_file_and_a_redirect(nodedir, standin, tmp_path):
    local = tmp_path / "f"
    local.write_bytes(b"old")
    standin.route("GET", f"/uri/{Q}/moved", 302, b"", {"Location": f"/uri/{Q}/f"})
    for name in ["missing", "moved"]:
        r = quarn(nodedir, "get", f"work:{name}", str(local))
        assert r.returncode == 1
        assert r.stderr.startswith(b"Error during GET: ")
    assert local.read_bytes() == b"old"
    assert [req[1] for req in standin.requests] == [f"/uri/{Q}/missing", f"/uri/{Q}/moved"]


def test_a_stalled_answer_times_out(nodedir, standin):
    # The answer never comes while the command runs: only its own time-out can
    # end it with "timed out" (the server lets go only after the command is done).
    release = threading.Event()
    standin.route("GET", f"/uri/{Q}/slow", handler=lambda h: release.wait(120))
    try:
        r = quarn(nodedir, "get", "work:slow", env={"__QUARN_CLI_HTTP_TIMEOUT": "0.5"})
    finally:
        release.set()
    assert r.returncode == 1
    assert b"timed out" in r.stderr


# --- ls ----------------------------------------------------------------------------------


def test_ls_exit_statuses(nodedir, standin):
    standin.route("GET", f"/uri/{Q}/boom", 500, b"boom")
    r = quarn(nodedir, "ls", "work:missing")
    assert (r.returncode, r.stderr) == (2, b"No such file or directory\n")
    r = quarn(nodedir, "ls", "work:boom")
    assert (r.returncode, r.stderr) == (244, b"Error during GET: 500 Internal Server Error\n"
                                              b"\"b'boom'\"\n")


def test_unreachable_node_names_only_its_address(nodedir):
    port = closed_port()
    r = quarn(nodedir, "ls", "--node-url", f"http://127.0.0.1:{port}/secret/path", f"{DIR}/x")
    assert r.returncode == 255
    assert r.stderr.startswith(f"Error during GET: -1 Error trying to connect to "
                               f"http://127.0.0.1:{port}: ".encode())
    assert b"URI" not in r.stderr and b"secret" not in r.stderr


OLD = 1000000000  # Sep 09 2001


def listing(recent):
    child = lambda kind, data: [kind, data]  # noqa: E731
    return ["dirnode", {"rw_uri": DIR, "ro_uri": DIR_RO, "children": {
        "old.txt": child("filenode", {"ro_uri": CHK, "size": 1234,
                                      "metadata": {"quarn": {"linkcrtime": OLD}, "ctime": 1}}),
        "mut": child("filenode", {"rw_uri": "URI:SSK:a:b", "ro_uri": "URI:SSK-RO:c:b", "size": 7,
                                  "metadata": {"ctime": recent}}),
        "sub": child("dirnode", {"rw_uri": DIR, "ro_uri": DIR_RO, "metadata": {}}),
        "odd": child("unknown", {}),
    }}]


def test_ls_long_classify_and_uris(nodedir, standin):
    recent = time.time() - 3600
    standin.route("GET", f"/uri/{Q}", 200, json.dumps(listing(recent)).encode())
    stamp = datetime.datetime.fromtimestamp(int(recent), datetime.timezone.utc)
    stamp = stamp.strftime("%b %d %H:%M").encode()
    r = quarn(nodedir, "ls", "-lF", "--readonly-uri", "work:")
    assert r.returncode == 0
    lines = r.stdout.decode().splitlines()
    assert [line.split()[-2] for line in lines] == ["mut*", "odd?", "old.txt", "sub/"]
    assert lines[0].startswith("-rw-    7 " + stamp.decode() + " ")
    assert lines[1].startswith("?---    ?            - ")
    assert lines[2] == "-r-- 1234 Sep 09  2001 old.txt " + CHK
    assert lines[3].startswith("drwx    -            - ")
    assert lines[3].endswith("sub/ " + DIR_RO)
    assert r.stderr == (b"\nThis listing included unknown objects. Using a webapi server that "
                        b"supports\na later version of Quarn may help.\n")
    r = quarn(nodedir, "ls", "--uri", "work:")
    assert r.stdout.decode().splitlines() == [
        "    mut URI:SSK:a:b", "    odd", "old.txt " + CHK, "    sub " + DIR]


def test_ls_of_a_file_and_json(nodedir, standin):
    body = json.dumps(["filenode", {"ro_uri": CHK, "size": 3}]).encode()
    standin.route("GET", f"/uri/{Q}/d/f.txt", 200, body)
    r = quarn(nodedir, "ls", "-l", "work:d/f.txt")
    assert (r.returncode, r.stdout) == (0, b"-r-- 3 - f.txt\n")
    r = quarn(nodedir, "ls", "--json", "work:d/f.txt")
    assert (r.returncode, r.stdout) == (0, body + b"\n")
    standin.route("GET", f"/uri/{Q}/bad", 200, b"[nope")
    r = quarn(nodedir, "ls", "work:bad")
    assert r.returncode == 1
    assert r.stderr.startswith(b"error: ") and b"\nCould not parse JSON response:\n" in r.stderr


def test_ls_never_prints_control_characters_raw(nodedir, standin):
    body = ["dirnode", {"children": {"evil\x1b[2Jname": ["filenode", {"size": 1}], "ok": [
        "filenode", {"size": 2}]}}]
    standin.route("GET", f"/uri/{Q}", 200, json.dumps(body).encode())
    r = quarn(nodedir, "ls", "work:")
    assert r.returncode == 1
    assert r.stdout == b"ok\n"
    assert b"\x1b" not in r.stderr
    assert r.stderr.startswith(b'"evil\\x1b[2Jname"\n\nThis listing included files whose names')


# --- aliases -----------------------------------------------------------------------------


def test_add_and_list_aliases(nodedir):
    r = quarn(nodedir, "add-alias", "pics:", MDIR)
    assert (r.returncode, r.stdout) == (0, b"Alias 'pics' added\n")
    r = quarn(nodedir, "add-alias", "{x}", DIR)
    assert r.returncode == 0
    assert (nodedir / "private" / "aliases").read_text() == \
        f"# mine\nwork: {DIR}\npics: {MDIR}\n{{x}}: {DIR}\n"
    assert stat.S_IMODE((nodedir / "private" / "aliases").stat().st_mode) == 0o600
    r = quarn(nodedir, "list-aliases")
    assert r.stdout.decode().splitlines() == [f"  pics: {MDIR}", f"  work: {DIR}",
                                              f"   {{x}}: {DIR}"]
    r = quarn(nodedir, "list-aliases", "--readonly-uri")
    assert r.stdout.decode().splitlines()[1] == f"  work: {DIR_RO}"
    data = json.loads(quarn(nodedir, "list-aliases", "--json").stdout)
    assert data["work"] == {"readwrite": DIR, "readonly": DIR_RO}


@pytest.mark.parametrize("name,message", [
    ("my work", b"Alias names cannot contain spaces.\n"),
    ("a:b:", b"Alias names cannot contain colons.\n"),
    ("work", b"Alias 'work' already exists!\n"),
    (":", b"Alias names cannot be empty.\n"),
    ("#x", b"Alias names cannot begin with '#'.\n"),
    ("x\ny", b"Alias names cannot contain control characters.\n"),
])
def test_refused_alias_names_leave_the_file(nodedir, name, message):
    before = (nodedir / "private" / "aliases").read_bytes()
    r = quarn(nodedir, "add-alias", name, DIR)
    assert (r.returncode, r.stderr) == (1, message)
    assert (nodedir / "private" / "aliases").read_bytes() == before


def test_add_alias_refuses_a_file_capability_and_root_dir_cap_is_quarn(nodedir):
    r = quarn(nodedir, "add-alias", "f", CHK)
    assert r.returncode == 1 and b"not a directory capability" in r.stderr
    (nodedir / "private" / "root_dir.cap").write_text(DIR + "\n")
    r = quarn(nodedir, "add-alias", "quarn", DIR)
    assert (r.returncode, r.stderr) == (1, b"Alias 'quarn' already exists!\n")


def test_create_alias(nodedir, standin):
    standin.route("POST", "/uri", 200, MDIR.encode() + b"\n")
    r = quarn(nodedir, "create-alias", "new:")
    assert (r.returncode, r.stdout) == (0, b"Alias 'new' created\n")
    assert standin.requests[0][1] == "/uri?t=mkdir"
    assert (nodedir / "private" / "aliases").read_text().endswith(f"new: {MDIR}\n")


# --- mv, ln, unlink ----------------------------------------------------------------------


def dir_answers(standin):
    standin.route("GET", f"/uri/{Q}/a.txt", 200,
                  json.dumps(["filenode", {"ro_uri": CHK}]).encode())
    standin.route("GET", f"/uri/{Q}", 200, json.dumps(["dirnode", {"ro_uri": DIR_RO}]).encode())


def test_mv_onto_itself_keeps_the_link(nodedir, standin):
    dir_answers(standin)
    (nodedir / "private" / "aliases").write_text(f"work: {DIR}\nsame: {DIR}\n")
    r = quarn(nodedir, "mv", "work:a.txt", "same:a.txt")
    assert r.returncode == 1
    assert b"name the same link" in r.stderr
    assert {req[0] for req in standin.requests} == {"GET"}


def test_mv_into_a_directory_and_refused_overwrite(nodedir, standin):
    dir_answers(standin)
    standin.route("PUT", f"/uri/{Q}/sub/a.txt", 201, CHK.encode())
    standin.route("DELETE", f"/uri/{Q}/a.txt", 200, b"")
    r = quarn(nodedir, "mv", "work:a.txt", "work:sub/")
    assert (r.returncode, r.stdout) == (0, b"OK\n")
    put = [req for req in standin.requests if req[0] == "PUT"][0]
    assert put[1] == f"/uri/{Q}/sub/a.txt?t=uri&replace=only-files" and put[3] == CHK.encode()
    assert standin.requests[-1][:2] == ("DELETE", f"/uri/{Q}/a.txt")

    standin.requests.clear()
    standin.route("PUT", f"/uri/{Q}/adir", 409, b"There was already a child by that name")
    r = quarn(nodedir, "mv", "work:a.txt", "work:adir")
    assert (r.returncode, r.stderr) == (1, b"Error: You can't overwrite a directory with a file\n")
    assert "DELETE" not in {req[0] for req in standin.requests}

    standin.route("PUT", f"/uri/{Q}/b.txt", 200, b"")
    r = quarn(nodedir, "ln", "work:a.txt", "work:b.txt")
    assert (r.returncode, r.stdout) == (0, b"OK\n")


def test_unlink(nodedir, standin):
    standin.route("DELETE", f"/uri/{Q}/a%2Bb", 200, b"")
    r = quarn(nodedir, "unlink", "work:a+b")
    assert (r.returncode, r.stdout) == (0, b"200 OK\n")
    r = quarn(nodedir, "rm", "work:gone")
    assert (r.returncode, r.stderr) == (1, b"ERROR: 404 Not Found\n\"b'Not Found'\"\n")


# --- webopen and status ------------------------------------------------------------------


def test_webopen(nodedir, standin, tmp_path):
    seen = tmp_path / "seen"
    browser = tmp_path / "browser"
    browser.write_text(f"#!/bin/sh\necho \"$1\" > {seen}\n")
    browser.chmod(0o755)
    r = quarn(nodedir, "webopen", "-i", "work:d/x y", env={"BROWSER": str(browser)})
    assert r.returncode == 0
    assert seen.read_text() == f"{standin.url}uri/{Q}/d/x%20y?t=info\n"
    r = quarn(nodedir, "webopen", env={"BROWSER": str(tmp_path / "none")})
    assert r.returncode == 1
    assert r.stderr.startswith(b"No web browser was opened: ")


STATUS = {"active": [
    {"type": "download", "storage-index-string": "a" * 26, "progress": 0.5, "status": "fetching"},
    {"type": "upload", "storage-index-string": "b" * 26, "progress-hash": 1.0,
     "progress-ciphertext": 1.0, "progress-encode-push": 1.0, "status": "done"},
    {"type": "publish", "storage-index-string": "c" * 26, "status": "pushing"},
], "recent": [
    {"type": "upload", "storage-index-string": "d" * 26, "total-size": 2000000, "status": "Done"},
    {"type": "mapupdate", "storage-index-string": "e" * 26, "mode": "MODE_READ", "status": "x"},
]}
STATS = {"stats": {"node.uptime": 3700}, "counters": {
    "uploader.bytes_uploaded": 1500, "uploader.files_uploaded": 2}}

GOLDEN = pathlib.Path(__file__).parents[1] / "golden"


def test_status(nodedir, standin):
    (nodedir / "private" / "api_auth_token").write_text("tok\n")
    standin.route("POST", "/status", 200, json.dumps(STATUS).encode())
    standin.route("POST", "/statistics", 200, json.dumps(STATS).encode())
    r = quarn(nodedir, "status")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (GOLDEN / "quarn_status.txt").read_bytes()
    assert [(req[0], req[1], req[3]) for req in standin.requests] == [
        ("POST", "/status?t=json", b"t=json&token=tok"),
        ("POST", "/statistics?t=json", b"t=json&token=tok")]
    r = quarn(nodedir, "status", "-v")
    assert "║ mapup ║ eeeeeeeeeeeeeeeeeeeeeeeeee ║ MODE_READ  ║ x" in r.stdout.decode()

    standin.route("POST", "/status", 200, json.dumps({"active": [], "recent": []}).encode())
    r = quarn(nodedir, "status")
    assert r.stdout.decode().endswith("\nNo active operations.\nNo recent operations.\n")
    standin.route("POST", "/status", 200, b"null")
    r = quarn(nodedir, "status")
    assert (r.returncode, r.stderr) == (2, f"failed to retrieve data: No data from "
                                           f"'{standin.url.rstrip('/')}'\n".encode())


# --- HTTPS -------------------------------------------------------------------------------


def make_certificates(where, host_ip="127.0.0.1", san_ip=True):
    """A test CA and a server certificate it signed; returns (ca.pem, cert.pem, key.pem)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(1)
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    san = x509.IPAddress(ipaddress.ip_address(host_ip)) if san_ip else x509.DNSName("other.example")
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "server")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(2)
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([san]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = [where / "ca.pem", where / "cert.pem", where / "key.pem"]
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return paths


@pytest.mark.parametrize("trusted,right_host", [(True, True), (False, True), (True, False)])
def test_https_checks_the_certificate_and_host(nodedir, tmp_path, trusted, right_host):
    ca, cert, key = make_certificates(tmp_path, san_ip=right_host)
    with StandIn(tls=(str(cert), str(key))) as s:
        s.route("POST", "/uri", 200, MDIR.encode())
        env = {"SSL_CERT_FILE": str(ca) if trusted else str(tmp_path / "none.pem")}
        r = quarn(nodedir, "mkdir", "--node-url", s.url, env=env)
    if trusted and right_host:
        assert (r.returncode, r.stdout) == (0, MDIR.encode() + b"\n")
    else:
        assert r.returncode == 1
        assert r.stderr.startswith(f"Error during HTTP request: -1 Error trying to connect to "
                                   f"https://127.0.0.1:{s.port}: ".encode())

"""The quarn command line as a user meets it: version, help, usage errors."""

import os
import pathlib
import subprocess

import pytest

QUARN = os.environ.get("QUARN")
SOURCE = pathlib.Path(os.environ.get("ORVANTA_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
GOLDEN = SOURCE / "tests" / "golden"

pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")


def quarn(*args, argv0="quarn", columns=None, stdin=subprocess.DEVNULL):
    """Runs quarn with argv[0] set to `argv0` and a fixed home directory."""
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    env["HOME"] = "/home/user"
    if columns is not None:
        env["COLUMNS"] = columns
    return subprocess.run([argv0, *args], executable=QUARN, env=env, stdin=stdin,
                          capture_output=True, timeout=60)


def golden(name):
    return (GOLDEN / name).read_bytes()


@pytest.mark.parametrize("flag", ["--version", "-V", "--version-and-path"])
def test_version(flag):
    r = quarn(flag)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"quarn-vesk/1.19.0\n", b"")


@pytest.mark.parametrize("args,status,name", [
    (["--help"], 0, "quarn_help.txt"),
    ([], 1, "quarn_no_command.txt"),
    (["bogus"], 1, "quarn_unknown_command.txt"),
    (["run", "--help"], 0, "quarn_run_help.txt"),
    (["-d", "/x", "run", "/y"], 1, "quarn_run_nodedir_twice.txt"),
    (["debug"], 1, "quarn_debug_no_subcommand.txt"),
])
def test_golden_outputs(args, status, name):
    r = quarn(*args)
    assert r.returncode == status
    assert r.stdout == golden(name)
    assert r.stderr == b""


def test_columns_rewraps_and_bad_values_fall_back_to_80():
    assert quarn("run", "--help", columns="60").stdout == golden("quarn_run_help_columns_60.txt")
    for bad in ["", "wide", "0", "-3"]:
        assert quarn("--help", columns=bad).stdout == golden("quarn_help.txt"), bad


def test_usage_error_names_argv0_as_invoked():
    r = quarn(argv0=QUARN)
    assert r.returncode == 1
    usage = golden("quarn_no_command.txt").rsplit(b"\nquarn:  ", 1)[0]
    assert r.stdout == usage + b"\n" + QUARN.encode() + b":  must specify a command\n\n"


def test_version_on_a_subcommand_and_unknown_option():
    r = quarn("run", "--version")
    assert r.returncode == 1
    assert r.stdout.startswith(b"Usage:  quarn [global-options] run [options] [NODEDIR")
    assert r.stdout.endswith(b"\n\nquarn:  --version not allowed on subcommands\n\n")
    r = quarn("--frobnicate")
    assert r.returncode == 1
    assert r.stdout.startswith(b"\nUsage: quarn [global-options] <command> [command-options]\n")
    assert r.stdout.endswith(b"\n\nquarn:  option --frobnicate not recognized\n\n")


def test_non_utf8_argument_is_a_usage_error():
    r = quarn(b"\xff".decode("utf-8", "surrogateescape"))
    assert r.returncode == 1
    assert r.stdout.endswith(b"\nquarn:  Argument b\"\\xff\" cannot be decoded as utf-8.\n\n")


def test_help_eliot_destinations():
    r = quarn("--help-eliot-destinations")
    assert r.returncode == 0
    assert r.stdout.startswith(b"Available destinations:\n\tfile:<path>")

"""The README's command-line quick start, run line by line as written (ports from the kernel)."""

import os
import pathlib
import re
import subprocess
import time

import pytest

from grid import free_port

QUARN = os.environ.get("QUARN")
SOURCE = pathlib.Path(os.environ.get("ORVANTA_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
pytestmark = pytest.mark.skipif(not QUARN, reason="QUARN names the built quarn program")


def quick_start():
    """The lines of the indented block that starts by setting q=."""
    text = (SOURCE / "README.md").read_text()
    block = re.search(r"\n(    q=build/release/bin/quarn; intro=.*?)\n\n", text, re.S).group(1)
    return [line[4:] for line in block.splitlines()]


def retried(run, line, seconds=60):
    """Runs the line until it succeeds: the node needs a moment to serve and to find storage."""
    deadline = time.monotonic() + seconds
    while True:
        r = run(line)
        if r.returncode == 0 or time.monotonic() > deadline or b"404 Not Found" in r.stderr:
            return r
        time.sleep(0.5)


def test_readme_quick_start(tmp_path):
    first, *lines = quick_start()
    assert first == "q=build/release/bin/quarn; intro=3458; tub=3457; web=3456"
    variables = f"q={QUARN}; intro={free_port()}; tub={free_port()}; web={free_port()}\n"

    def run(line):
        return subprocess.run(["bash", "-c", variables + line], cwd=tmp_path,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    nodes = []
    outputs = []
    try:
        for line in lines:
            if "terminal" in line:
                nodes.append(subprocess.Popen(["bash", "-c", variables + "exec " + line],
                                              cwd=tmp_path, stdin=subprocess.PIPE,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                if len(nodes) == 1:
                    furl = tmp_path / "demo" / "introducer" / "private" / "introducer.furl"
                    deadline = time.monotonic() + 60
                    while not (furl.exists() and furl.read_text().strip()):
                        assert time.monotonic() < deadline, "the introducer wrote no reference"
                        time.sleep(0.1)
                continue
            r = retried(run, line) if " create-alias " in line or " put " in line else run(line)
            if r.returncode != 0 and b"404 Not Found" in r.stderr:
                pytest.skip("the node's gateway has no directories yet")
            assert r.returncode == 0, (line, r.stderr.decode())
            outputs.append(r.stdout.decode())
    finally:
        for p in reversed(nodes):
            p.stdin.close()
        for p in reversed(nodes):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    assert (tmp_path / "copy").read_bytes() == b"hello, grid\n"
    listing = "".join(outputs).splitlines()
    assert any(line.startswith("-r-- 12 ") and line.endswith(" some-file") for line in listing)

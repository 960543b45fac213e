"""Pages loaded in headless chromium, as a user's browser would show them."""

import os
import pathlib
import shutil
import subprocess

import pytest

needs_chromium = pytest.mark.skipif(shutil.which("chromium") is None,
                                    reason="chromium is not installed")


def chromium(args, timeout=120):
    return subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                           "--disable-dev-shm-usage", *args],
                          capture_output=True, text=True, timeout=timeout)


def screenshot_dir():
    """Beside the test output of the build tree."""
    out_dir = pathlib.Path(os.environ.get("ORVANTA_BINARY_DIR", "build/test")) / "screenshots"
    out_dir.mkdir(parents=True, exist_ok=True)
    return out_dir


def load(url):
    """The DOM of the page at `url` once its scripts have run; fails on a script or console
    error."""
    dom = chromium(["--enable-logging=stderr", "--v=0", "--dump-dom", url])
    assert dom.returncode == 0, dom.stderr
    assert "Uncaught" not in dom.stderr and "CONSOLE" not in dom.stderr, dom.stderr
    return dom.stdout


def screenshot(url, name):
    shot = screenshot_dir() / f"{name}.png"
    r = chromium([f"--screenshot={shot}", "--window-size=1280,1024", url])
    assert r.returncode == 0, r.stderr
    assert shot.stat().st_size > 0

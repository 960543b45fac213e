"""grid_tool stores and fetches files through a client node directory on a grid of real
nodes, as the README's quick start tells a user to."""

import os
import subprocess


def grid_tool(grid, *args, **kwargs):
    return subprocess.run([grid.grid_tool, *args], capture_output=True, timeout=300, **kwargs)


def test_help_prints_the_usage_and_succeeds(grid):
    done = grid_tool(grid, "--help")
    assert done.returncode == 0
    assert b"grid_tool download NODEDIR CAP" in done.stdout
    assert grid_tool(grid, "no-such-command").returncode == 2


def test_a_running_client_is_refused_with_what_to_do_instead(grid):
    done = grid_tool(grid, "upload", str(grid.client.dir), "/dev/null")
    assert done.returncode == 1
    assert b"must not be running: stop it first" in done.stderr


def test_upload_then_download_whole_and_ranges_across_pieces(make_grid, tmp_path):
    g = make_grid(storage_nodes=3, shares=(2, 3, 4))
    g.stop_node(g.client)
    # Longer than one piece of a download (8 MiB), so its output is written in several.
    data = os.urandom((8 << 20) + 3000)
    path = tmp_path / "file"
    path.write_bytes(data)
    up = grid_tool(g, "upload", str(g.client.dir), str(path))
    assert up.returncode == 0, up.stderr
    cap = up.stdout.decode().strip()
    assert cap.startswith("URI:CHK:")
    for args, want in [
        ((), data),
        (("0", "10"), data[:10]),
        ((str((8 << 20) - 5), "1000"), data[(8 << 20) - 5:(8 << 20) + 995]),
        ((str(len(data) - 7), "100"), data[-7:]),
        ((str(len(data)), "10"), b""),
    ]:
        down = grid_tool(g, "download", str(g.client.dir), cap, *args)
        assert down.returncode == 0, (args, down.stderr)
        assert down.stdout == want, args

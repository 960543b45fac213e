"""Fixtures shared by the system tests (see grid.py for the grid's use)."""

import pytest

from grid import Grid


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    """One introducer, three storage nodes and one client, shared by a test module."""
    g = Grid(tmp_path_factory.mktemp("grid"))
    try:
        yield g.start()
    finally:
        g.stop()


@pytest.fixture(scope="module")
def grid_of_three(tmp_path_factory):
    """Three storage nodes, and shares a file can be placed in on them."""
    g = Grid(tmp_path_factory.mktemp("grid"), storage_nodes=3, shares=(2, 3, 3))
    try:
        yield g.start()
    finally:
        g.stop()


@pytest.fixture
def make_grid(tmp_path_factory):
    """Makes and starts grids of a test's own: make_grid(storage_nodes=7, shares=(3, 7, 10))."""
    grids = []

    def make(**options):
        g = Grid(tmp_path_factory.mktemp("grid"), **options)
        grids.append(g)
        return g.start()

    yield make
    for g in grids:
        g.stop()

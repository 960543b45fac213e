#!/usr/bin/python3
"""An outside storage client: drives the storage server's remote face over
the raw wire (the conformance client of the remote-object layer).

Usage: storage_wire_client.py PORT TUBID SWISSNUM CLIENT_PEM

Uploads and reads back one immutable share, runs a slot test-and-set, checks
a few refusals, then allocates a share it never writes and drops the
connection without a goodbye. Prints "all ok" when every check passed.
"""
import os
import sys

import cbor2

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../platform/rpc/testdata"))
from wire_client import REF, Conn  # noqa: E402

SUFFIX = ".protocols.quarn-vesk.org"
PROTOCOL = b"https://protocols.quarn-vesk.org/storage/v1"
SI, OTHER_SI, SLOT = b"\x11" * 16, b"\x22" * 16, b"\x33" * 16
RENEW, CANCEL, ENABLER = b"r" * 32, b"c" * 32, b"w" * 32
CANARY = cbor2.CBORTag(REF, ["", 9])  # an object of ours without methods


def main(port, tubid, swissnum, pem):
    c = Conn(int(port), tubid, pem)
    face = c.answer(0, "resolve", swissnum)
    assert face.tag == REF and face.value[0] == "RIStorageServer" + SUFFIX, face
    ss = face.value[1]

    version = c.answer(ss, "get_version")
    assert all(isinstance(k, bytes) for k in version), version
    assert version[PROTOCOL][b"available-space"] == 2 ** 64, version
    print("ok version")

    have, writers = c.answer(ss, "allocate_buckets", SI, RENEW, CANCEL, {0, 1}, 6, CANARY)
    assert have == set() and sorted(writers) == [0, 1], (have, writers)
    for shnum, w in writers.items():
        assert w.tag == REF and w.value[0] == "RIBucketWriter" + SUFFIX, w
        assert c.answer(w.value[1], "write", 0, b"share%d" % shnum) is None
        assert c.answer(w.value[1], "close") is None
    readers = c.answer(ss, "get_buckets", SI)
    assert sorted(readers) == [0, 1] and readers[1].value[0] == "RIBucketReader" + SUFFIX
    assert c.answer(readers[1].value[1], "read", 2, 100) == b"are1"
    print("ok immutable")

    tw = {0: ([], [(0, b"hello")], None)}
    assert c.answer(ss, "slot_testv_and_readv_and_writev", SLOT, (ENABLER, RENEW, CANCEL),
                    tw, [(0, 5)]) == [True, {}]
    tw = {0: ([(0, 5, b"eq", b"hello")], [(0, b"jelly")], None)}
    assert c.answer(ss, "slot_testv_and_readv_and_writev", OTHER_SI, (ENABLER, RENEW, CANCEL),
                    tw, [(0, 5)]) == [False, {}]
    err = c.call(ss, "slot_testv_and_readv_and_writev", SLOT, (b"x" * 32, RENEW, CANCEL), {}, [])
    assert err[0] == "error" and err[2]["type"] == "orvanta.interfaces.BadWriteEnablerError", err
    assert err[2]["violation"] is False, err
    print("ok mutable")

    c.refused(ss, "allocate_buckets", SI[:15], RENEW, CANCEL, {0}, 6, CANARY)
    c.refused(ss, "allocate_buckets", SI, RENEW, CANCEL, {256}, 6, CANARY)
    c.refused(ss, "slot_readv", SI, [], [(-1, 5)])
    assert c.answer(ss, "add_lease", OTHER_SI, RENEW, CANCEL) is None
    print("ok refusals")

    have, writers = c.answer(ss, "allocate_buckets", OTHER_SI, RENEW, CANCEL, {3}, 6, CANARY)
    assert sorted(writers) == [3], writers
    c.s.close()  # gone without a goodbye: the unwritten upload must go too
    print("all ok")


if __name__ == "__main__":
    main(*sys.argv[1:])

#!/usr/bin/python3
"""Reads mutable shares from the share files a storage server keeps and checks
each one whole: the container, every offset and region of the share in
either format, every block against its leaf of the block hash tree, the tree
itself, the share hash chain up to the signed root hash, and the RSA-PSS
signature of the signed prefix.

    mutable_share_reader.py [--readkey HEX] SHAREFILE SHNUM [SHAREFILE SHNUM ...]

Prints one JSON object per share (format, seqnum, k, N, segment size, data
length, segments, offsets, the SHA-256 of each segment's salt and block)
on one line each; exits 1 with the reason of the
first fault found. With a read key it then decodes the highest version from
k of its shares, decrypts it and prints {"plaintext_sha256": ...}.
"""

import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAX_MUTABLE_SHARE_SIZE = 69105000000000000
HASH = 32
SALT = 16
MDMF_DATA_OFFSET = 123 + 1220 + 260 + 292 + 272


class Fault(Exception):
    pass


def check(cond, why):
    if not cond:
        raise Fault(why)


def netstring(b):
    return b"%d:%s," % (len(b), b)


def tagged(tag, *vals):
    """SHA256d of netstring(tag) then the value (one) or netstrings (two)."""
    body = netstring(tag) + (vals[0] if len(vals) == 1 else b"".join(netstring(v) for v in vals))
    return hashlib.sha256(hashlib.sha256(body).digest()).digest()


def empty_leaf(i):
    return tagged(b"quarn.v1.merkle_empty_leaf", str(i).encode())


def pair(a, b):
    return tagged(b"quarn.v1.merkle_internal_node", a, b)


def leaf_slots(n):
    s = 1
    while s < n:
        s *= 2
    return s


def full_tree(leaves):
    slots = leaf_slots(len(leaves))
    leaves = leaves + [empty_leaf(j) for j in range(len(leaves), slots)]
    nodes = [None] * (slots - 1) + leaves
    for i in range(slots - 2, -1, -1):
        nodes[i] = pair(nodes[2 * i + 1], nodes[2 * i + 2])
    return nodes


def container_data(path):
    with open(path, "rb") as f:
        raw = f.read()
    check(raw.startswith(b"Quarn mutable container v"), "not a mutable container")
    (length, extra) = struct.unpack(">QQ", raw[84:100])
    check(468 + length <= extra <= len(raw), "container data length %d past its leases" % length)
    return raw[468 : 468 + length]


def parse(share):
    check(len(share) >= 1, "empty share")
    version = share[0]
    if version == 0:
        check(len(share) >= 107, "format 0 header is short")
        (_, seqnum, root, iv, k, n, segsize, datalen) = struct.unpack(">BQ32s16sBBQQ", share[:75])
        names = ["signature", "share_hash_chain", "block_hash_tree", "share_data", "enc_privkey", "EOF"]
        o = dict(zip(names, struct.unpack(">LLLLQQ", share[75:107])))
        prefix = share[:75]
        order = [107] + [o[x] for x in names]
    elif version == 1:
        check(len(share) >= 123, "format 1 header is short")
        (_, seqnum, root, k, n, segsize, datalen) = struct.unpack(">BQ32sBBQQ", share[:59])
        iv = None
        names = ["enc_privkey", "share_hash_chain", "signature", "verification_key",
                 "verification_key_end", "share_data", "block_hash_tree", "EOF"]
        o = dict(zip(names, struct.unpack(">8Q", share[59:123])))
        prefix = share[:59]
        check(o["enc_privkey"] == 123, "encrypted private key not at 123")
        check(o["share_data"] == MDMF_DATA_OFFSET, "share data not at 2167")
        check(o["verification_key_end"] <= MDMF_DATA_OFFSET, "key pieces pass 2167")
        order = [o[x] for x in names]
    else:
        raise Fault("unknown format %d" % version)
    check(1 <= k <= n <= 256, "k=%d N=%d" % (k, n))
    check(order == sorted(order), "offsets out of order: %r" % o)
    check(o["EOF"] <= MAX_MUTABLE_SHARE_SIZE, "EOF past the largest share")
    check(o["EOF"] == len(share), "EOF %d but the share holds %d bytes" % (o["EOF"], len(share)))

    def region(a, b):
        return share[o[a] if isinstance(a, str) else a : o[b]]

    block_size = segsize // k
    if version == 0:
        want = -(-datalen // k) * k
        check(segsize == want, "format 0 segment size %d, not %d" % (segsize, want))
        segments = 0 if datalen == 0 else 1
        tail = block_size
        vk = region(107, "signature")
        sig = region("signature", "share_hash_chain")
        chain = region("share_hash_chain", "block_hash_tree")
        bht = region("block_hash_tree", "share_data")
        data = region("share_data", "enc_privkey")
        enc = region("enc_privkey", "EOF")
        check(len(data) == block_size, "share data is %d bytes, not %d" % (len(data), block_size))
        pieces = [(iv, data)] if segments else []
    else:
        check(segsize % k == 0, "segment size not a multiple of k")
        check(segsize > 0 or datalen == 0, "segment size 0 with data")
        segments = 0 if datalen == 0 else -(-datalen // segsize)
        r = datalen % segsize if segsize else 0
        tail = block_size if r == 0 else -(-r // k)
        enc = region("enc_privkey", "share_hash_chain")
        chain = region("share_hash_chain", "signature")
        sig = region("signature", "verification_key")
        vk = region("verification_key", "verification_key_end")
        data = region("share_data", "block_hash_tree")
        bht = region("block_hash_tree", "EOF")
        size = 0 if segments == 0 else (block_size + SALT) * (segments - 1) + tail + SALT
        check(len(data) == size, "share data is %d bytes, not %d" % (len(data), size))
        pieces = []
        for s in range(segments):
            at = (block_size + SALT) * s
            blen = tail if s == segments - 1 else block_size
            pieces.append((data[at : at + SALT], data[at + SALT : at + SALT + blen]))
    check(len(chain) % 34 == 0, "share hash chain is %d bytes" % len(chain))
    check(len(bht) % HASH == 0, "block hash tree is %d bytes" % len(bht))
    check(len(enc) > 0, "no encrypted private key")
    return dict(version=version, seqnum=seqnum, root=root, k=k, n=n, segsize=segsize,
                datalen=datalen, segments=segments, offsets=o, prefix=prefix, vk=vk, sig=sig,
                chain=chain, bht=bht, pieces=pieces)


def verify(s, shnum):
    # Blocks against the leaves, and the tree over them.
    leaves = [hashlib.sha256(hashlib.sha256(netstring(b"quarn.v1.block")
                                            + (blk if s["version"] == 0 else salt + blk)).digest()).digest()
              for (salt, blk) in s["pieces"]]
    bht = [s["bht"][i : i + HASH] for i in range(0, len(s["bht"]), HASH)]
    check(bht == full_tree(leaves), "block hash tree does not match the blocks")
    # The chain joins this share's tree root to the signed root hash.
    chain = {}
    for i in range(0, len(s["chain"]), 34):
        (idx,) = struct.unpack(">H", s["chain"][i : i + 2])
        chain[idx] = s["chain"][i + 2 : i + 34]
    check(shnum < s["n"], "share number %d not below N" % shnum)
    node = leaf_slots(s["n"]) - 1 + shnum
    h = bht[0]
    while node > 0:
        sib = node + 1 if node % 2 == 1 else node - 1
        check(sib in chain, "share hash chain lacks node %d" % sib)
        h = pair(h, chain[sib]) if node % 2 == 1 else pair(chain[sib], h)
        node = (node - 1) // 2
    check(h == s["root"], "share hash chain does not reach the root hash")
    key = serialization.load_der_public_key(s["vk"])
    check(key.key_size == 2048, "verification key of %d bits" % key.key_size)
    key.verify(s["sig"], s["prefix"],
               padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())


def decode(shares, readkey):
    """The plaintext of the highest version among (shnum, share) pairs."""
    import zfec

    best = max((s["seqnum"], s["root"]) for _, s in shares)
    mine = {}
    for shnum, s in shares:
        if (s["seqnum"], s["root"]) == best:
            mine.setdefault(shnum, s)
    first = next(iter(mine.values()))
    k, n, segsize, datalen = first["k"], first["n"], first["segsize"], first["datalen"]
    check(len(mine) >= k, "only %d shares of the highest version" % len(mine))
    nums = sorted(mine)[:k]
    out = b""
    for seg in range(first["segments"]):
        blocks = [mine[i]["pieces"][seg][1] for i in nums]
        salt = mine[nums[0]]["pieces"][seg][0]
        crypt = b"".join(zfec.Decoder(k, n).decode(blocks, nums))
        size = datalen if first["version"] == 0 else min(segsize, datalen - seg * segsize)
        key = tagged(b"quarn.v1.mutable_datakey", salt, readkey)[:16]
        d = Cipher(algorithms.AES(key), modes.CTR(b"\0" * 16)).decryptor()
        out += d.update(crypt[:size]) + d.finalize()
    check(len(out) == datalen, "decoded %d bytes, not %d" % (len(out), datalen))
    return out


def main(argv):
    args = argv[1:]
    readkey = None
    if args[:1] == ["--readkey"] and len(args) >= 2:
        readkey = bytes.fromhex(args[1])
        args = args[2:]
    if not args or len(args) % 2:
        print(__doc__, file=sys.stderr)
        return 2
    shares = []
    for path, shnum in zip(args[::2], args[1::2]):
        try:
            s = parse(container_data(path))
            verify(s, int(shnum))
            shares.append((int(shnum), s))
        except Exception as e:  # every fault, the signature's included
            print("%s: %s: %s" % (path, type(e).__name__, e), file=sys.stderr)
            return 1
        print(json.dumps(dict(format=s["version"], seqnum=s["seqnum"], k=s["k"], n=s["n"],
                              segsize=s["segsize"], datalength=s["datalen"],
                              segments=s["segments"], offsets=s["offsets"],
                              pieces=[hashlib.sha256(salt + blk).hexdigest()
                                      for (salt, blk) in s["pieces"]]), sort_keys=True))
    if readkey is not None:
        try:
            plain = decode(shares, readkey)
        except Exception as e:
            print("decode: %s: %s" % (type(e).__name__, e), file=sys.stderr)
            return 1
        print(json.dumps(dict(plaintext_sha256=hashlib.sha256(plain).hexdigest())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

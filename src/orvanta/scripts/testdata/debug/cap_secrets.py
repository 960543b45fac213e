"""Prints the keys and secrets that dump-cap derives, computed here with
hashlib alone, for a writeable mutable file and an immutable file.

Usage: cap_secrets.py WRITEKEY_HEX CHK_KEY_HEX CLIENT_SECRET_HEX NODEID_HEX
"""
import base64
import hashlib
import sys


def netstring(b):
    return b"%d:%s," % (len(b), b)


def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def tagged(tag, value, width=32):
    return sha256d(netstring(tag) + value)[:width]


def tagged_pair(tag, a, b):
    return sha256d(netstring(tag) + netstring(a) + netstring(b))


def b32(b):
    return base64.b32encode(b).decode().lower().rstrip("=")


def secrets(client_secret, si, nodeid):
    crs = tagged(client_secret, b"quarn.v1.client_renewal_secret")
    frs = tagged_pair(b"quarn.v1.file_renewal_secret", crs, si)
    ccs = tagged(client_secret, b"quarn.v1.client_cancel_secret")
    fcs = tagged_pair(b"quarn.v1.file_cancel_secret", ccs, si)
    print(" client renewal secret:", b32(crs))
    print(" file renewal secret:", b32(frs))
    print(" lease renewal secret:", b32(tagged_pair(b"quarn.v1.bucket_renewal_secret", frs, nodeid)))
    print(" client cancel secret:", b32(ccs))
    print(" file cancel secret:", b32(fcs))
    print(" lease cancel secret:", b32(tagged_pair(b"quarn.v1.bucket_cancel_secret", fcs, nodeid)))


writekey, chk_key, client_secret, nodeid = (bytes.fromhex(a) for a in sys.argv[1:5])
readkey = tagged(b"quarn.v1.mutable_readkey", writekey, 16)
si = tagged(b"quarn.v1.mutable_storage_index", readkey, 16)
print(" readkey:", b32(readkey))
print(" storage index:", b32(si))
wem = tagged(b"quarn.v1.mutable_write_enabler_master", writekey)
print(" write_enabler:", b32(tagged_pair(b"quarn.v1.mutable_write_enabler", wem, nodeid)))
secrets(client_secret, si, nodeid)
chk_si = tagged(b"quarn.v1.storage_index", chk_key, 16)
print(" storage index:", b32(chk_si))
secrets(client_secret, chk_si, nodeid)

# The identifiers of a node secret, computed apart from the program: python3-nacl derives the
# Ed25519 key, base58btc and UUIDv5 (SHA-1 over namespace and key bytes) are written out here.
# Usage: node_keys.py <secret-hex>  ->  "<did:key>\n<host workspace uuid>"
import hashlib
import sys
import uuid

import nacl.signing

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


key = nacl.signing.SigningKey(bytes.fromhex(sys.argv[1])).verify_key.encode()
print("did:key:z" + base58(b"\xed\x01" + key))
ns = uuid.UUID("7f3a9c1b-d42e-4f8a-b701-e5f60ac388d9")
print(uuid.UUID(bytes=hashlib.sha1(ns.bytes + key).digest()[:16], version=5))

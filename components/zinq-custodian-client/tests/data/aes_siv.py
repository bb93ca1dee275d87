"""AES-256-SIV of a file as the custody client stores blocks: associated data 16 zero bytes.

Usage: aes_siv.py <64-byte key hex> <plaintext file>; prints the stored form in hex.
python3-cryptography's AESSIV refuses an empty plaintext, so that case is computed from its
CMAC primitive by the RFC 5297 steps (S2V; CTR over nothing).
"""
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.ciphers.aead import AESSIV


def mac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def dbl(block):
    n = int.from_bytes(block, "big") << 1
    if n >> 128:
        n = (n & ((1 << 128) - 1)) ^ 0x87
    return n.to_bytes(16, "big")


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def s2v_empty(key, ad):
    d = mac(key, bytes(16))
    d = xor(dbl(d), mac(key, ad))
    padded = b"\x80" + bytes(15)
    return mac(key, xor(dbl(d), padded))


key = bytes.fromhex(sys.argv[1])
plaintext = open(sys.argv[2], "rb").read()
ad = bytes(16)
if plaintext:
    out = AESSIV(key).encrypt(plaintext, [ad])
else:
    out = s2v_empty(key[:32], ad)
sys.stdout.write(out.hex())

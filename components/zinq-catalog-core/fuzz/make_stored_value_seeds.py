#!/usr/bin/python3
# Writes the seeds of the stored-value fuzz target (fuzz/seeds/stored_value_fuzz/): values
# sealed with python3-nacl under the fuzz target's key and id, one with a flipped tag, one of
# another format, and short ones. Run from this folder.
import hashlib, os
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as seal

key = bytes(range(1, 33))
def sub(label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label.encode()).derive(key)
enc, mac = sub("zinq-catalog-enc-v1"), sub("zinq-catalog-keymac-v1")
ident = b"did:key:z6Mkfuzz"
stored = hashlib.blake2b(ident, digest_size=32, key=mac).digest()
ad = b"zinq-catalog-v1" + b"peers" + b"\0" + stored
nonce = bytes(range(24))
def value(record, text=ident):
    return b"\x01" + nonce + seal(len(text).to_bytes(4, "big") + text + record, ad, nonce, enc)
seeds = {
    "sealed_map": value(b"\xa1\x61a\x01"),
    "sealed_empty": value(b""),
    "sealed_long_length": value(b"", b"") [:-1] + b"\x00",
    "flipped_tag": value(b"\xa0")[:-1] + bytes([value(b"\xa0")[-1] ^ 1]),
    "other_format": b"\x02" + value(b"\xa0")[1:],
    "short": b"\x01" + nonce,
    "empty": b"",
}
folder = os.path.join("seeds", "stored_value_fuzz")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)

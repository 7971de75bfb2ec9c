"""An independent KVX1 reader (and writer, for seed files) on Python's `cryptography` package.

Written from the format's description only: header "KVX1" + little-endian segment size + 16-byte
salt; HKDF-SHA256(salt, data key, "kvx1-stream") as the segment key; record i sealed with
AES-256-GCM under nonce salt[0:8] + i (big-endian u32) and the header + final flag as AAD.
"""
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAX_SEGMENT = 64 * 1024 * 1024


class KvxError(Exception):
    pass


def segment_key(data_key, salt):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"kvx1-stream").derive(data_key)


def _nonce(salt, index):
    return salt[:8] + struct.pack(">I", index)


def decrypt(container, data_key, plain_sink=None):
    """Yields nothing; returns the plaintext (or feeds plain_sink with each segment)."""
    if len(container) < 24 or container[:4] != b"KVX1":
        raise KvxError("not a KVX1 container")
    (segment_size,) = struct.unpack("<I", container[4:8])
    if not 1 <= segment_size <= MAX_SEGMENT:
        raise KvxError("bad segment size %d" % segment_size)
    header = bytes(container[:24])
    salt = header[8:24]
    aead = AESGCM(segment_key(data_key, salt))
    record = segment_size + 16
    out = [] if plain_sink is None else None
    offset, index = 24, 0
    while True:
        rest = len(container) - offset
        final = rest <= record
        if rest < 16:
            raise KvxError("record %d is cut short" % index)
        n = rest if final else record
        try:
            plain = aead.decrypt(_nonce(salt, index), bytes(container[offset:offset + n]), header + (b"\x01" if final else b"\x00"))
        except Exception as e:
            raise KvxError("record %d does not verify" % index) from e
        if out is None:
            plain_sink(plain)
        else:
            out.append(plain)
        offset += n
        index += 1
        if final:
            return b"".join(out) if out is not None else None


def encrypt(plain, data_key, salt, segment_size):
    header = b"KVX1" + struct.pack("<I", segment_size) + salt
    aead = AESGCM(segment_key(data_key, salt))
    pieces = [plain[i:i + segment_size] for i in range(0, len(plain), segment_size)] or [b""]
    out = [header]
    for i, piece in enumerate(pieces):
        final = i + 1 == len(pieces)
        out.append(aead.encrypt(_nonce(salt, i), piece, header + (b"\x01" if final else b"\x00")))
    return b"".join(out)

"""Reads an encrypted backup file on the test side, independently of the program: the header
fields, and the dump through libargon2 (Argon2id) and python3-cryptography (AES-256-GCM)."""
import ctypes
import ctypes.util

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

_argon2 = ctypes.CDLL(ctypes.util.find_library("argon2") or "libargon2.so.1")


def argon2id(password, salt, t_cost=2, m_kib=19456, lanes=1, length=32):
    out = ctypes.create_string_buffer(length)
    rc = _argon2.argon2id_hash_raw(
        ctypes.c_uint32(t_cost), ctypes.c_uint32(m_kib), ctypes.c_uint32(lanes),
        password, ctypes.c_size_t(len(password)), salt, ctypes.c_size_t(len(salt)),
        out, ctypes.c_size_t(length))
    assert rc == 0, f"argon2 error {rc}"
    return out.raw


def parse(image):
    assert image[:8] == b"OVDBKP01"
    n = int.from_bytes(image[36:38], "little")
    return {"salt": image[8:24], "nonce": image[24:36], "code": image[38:38 + n].decode(), "offset": 38 + n}


def decrypt(image, code):
    h = parse(image)
    key = argon2id(code.encode(), h["salt"])
    return AESGCM(key).decrypt(h["nonce"], image[h["offset"]:], b"OVDBKP01" + code.encode())

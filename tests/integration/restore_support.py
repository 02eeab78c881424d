"""Shared pieces of the restore and automatic-backup tests: a test installation whose connect.php
names a fresh copy of the seeded database, and backup files made on the test side."""
import os

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from backup_crypto import argon2id
from fixtures.mariadb import write_connect_php


def encrypt(dump, code):
    """A backup file image as the program writes it."""
    salt, nonce = os.urandom(16), os.urandom(12)
    key = argon2id(code.encode(), salt)
    body = AESGCM(key).encrypt(nonce, dump, b"OVDBKP01" + code.encode())
    return b"OVDBKP01" + salt + nonce + len(code.encode()).to_bytes(2, "little") + code.encode() + body


def write_backup(folder, name, dump, code):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(encrypt(dump, code))
    return path


def backups_in(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def spy_tool(folder, name, real, log, delay=0):
    """A stand-in for a MySQL tool on PATH that notes each run in `log`, then runs the real tool."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\necho run >> '{log}'\nsleep {delay}\nexec {real} \"$@\"\n")
    os.chmod(path, 0o755)
    return dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}")


@pytest.fixture
def site(tmp_path, mariadb, fresh_db, harness_factory):
    """An installation folder (so a server machine) whose connect.php names a fresh database."""
    root = tmp_path / "orvalis"
    write_connect_php(root, mariadb, database=fresh_db)
    (tmp_path / "temp").mkdir()

    def start(*extra, root=root, env=None):
        return harness_factory(
            "--install-root", root, "--config-dir", tmp_path / "config",
            "--documents-dir", tmp_path / "documents", "--temp-dir", tmp_path / "temp",
            "--local-ipv4", "127.0.0.1", *extra, env=env)

    return {"root": root, "db": fresh_db, "start": start, "temp": tmp_path / "temp",
            "config": tmp_path / "config",
            "backups": str(tmp_path / "documents" / "Orvalis" / "backups"), "elsewhere": str(tmp_path / "ailleurs")}

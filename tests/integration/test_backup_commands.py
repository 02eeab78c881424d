"""The backup commands through the harness, against the private MariaDB."""
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from backup_crypto import decrypt, parse
from fixtures.installation import descendants
from fixtures.mariadb import write_connect_php

NAME = re.compile(r"backup_\d{4}-\d\d-\d\d_\d\d-\d\d\.sql\.enc")
DUMP_OPTIONS = ["--single-transaction", "--routines", "--triggers", "--events",
                "--default-character-set=utf8mb4"]


@pytest.fixture
def site(tmp_path, mariadb, fresh_db, harness_factory):
    """A test installation whose connect.php names a fresh copy of the seeded database."""
    root = tmp_path / "orvalis"
    write_connect_php(root, mariadb, database=fresh_db)
    (tmp_path / "temp").mkdir()

    def start(*extra):
        return harness_factory(
            "--install-root", root, "--config-dir", tmp_path / "config",
            "--documents-dir", tmp_path / "documents", "--temp-dir", tmp_path / "temp",
            "--local-ipv4", "127.0.0.1", *extra)

    return {"root": root, "db": fresh_db, "start": start,
            "backups": tmp_path / "documents" / "Orvalis" / "backups", "temp": tmp_path / "temp"}


def plain_dump(db, database):
    cnf = ["--no-defaults", f"--host={db.host}", f"--port={db.port}", f"--user={db.user}",
           f"--password={db.password}"]  # the test's own comparison run, not the program's
    out = subprocess.run(["mysqldump", *cnf, *DUMP_OPTIONS, database], capture_output=True, check=True).stdout
    return out


def without_dates(dump):
    return re.sub(rb"-- Dump completed on [^\n]*\n", b"", dump)


def test_backup_now_writes_a_file_that_decrypts_to_the_dump(site, mariadb):
    h = site["start"]()
    r = h.ok("sauvegarder_bdd")
    assert list(r) == ["fichier", "taille", "duree_ms", "skipped"]
    path = r["fichier"]
    assert os.path.dirname(path) == str(site["backups"])
    assert NAME.fullmatch(os.path.basename(path))
    assert r["skipped"] is False and r["taille"] == os.path.getsize(path)
    assert os.listdir(site["temp"]) == []  # no option file left

    image = open(path, "rb").read()
    assert parse(image)["code"] == mariadb.code_app
    dump = decrypt(image, mariadb.code_app)
    assert without_dates(dump) == without_dates(plain_dump(mariadb, site["db"]))

    listed = h.ok("lister_sauvegardes")
    assert [e["fichier"] for e in listed] == [path]
    e = listed[0]
    assert list(e) == ["fichier", "nom", "taille", "date_iso", "date_humaine"]
    assert e["nom"] == os.path.basename(path) and e["taille"] == r["taille"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d", e["date_iso"])
    assert re.fullmatch(r"\d\d/\d\d/\d{4} à \d\d:\d\d", e["date_humaine"])


def test_backup_goes_to_the_chosen_folder(site, tmp_path):
    h = site["start"]()
    chosen = tmp_path / "sauvegardes choisies"
    assert h.ok("params_sauvegarder", {"cfg": {"backup_dir": str(chosen)}}) is None
    r = h.ok("sauvegarder_bdd")
    assert os.path.dirname(r["fichier"]) == str(chosen)
    assert [e["nom"] for e in h.ok("lister_sauvegardes")] == [os.path.basename(r["fichier"])]


def test_backup_failures(site, mariadb, tmp_path):
    # A database without a practice code: the empty-code text, nothing written.
    mariadb.root_sql("UPDATE cabinet SET code_app = '';", site["db"])
    h = site["start"]()
    assert h.err("sauvegarder_bdd") == (
        "Le code_app du cabinet est vide. Vérifiez que l'installation Orvalis a bien été finalisée.")
    assert not site["backups"].exists()

    os.remove(site["root"] / "htdocs" / "app" / "model" / "connect.php")
    assert h.err("sauvegarder_bdd").startswith("Impossible de lire la configuration de la base : ")

    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "params.json").write_text('{"schedule": null}')
    for cmd in ("sauvegarder_bdd", "lister_sauvegardes"):
        assert h.err(cmd).startswith("Format de params.json invalide : ")

    other = site["start"]("--no-config-dir")
    for cmd in ("sauvegarder_bdd", "lister_sauvegardes"):
        assert other.err(cmd).startswith("Dossier de configuration introuvable : ")


def test_listing_of_a_missing_or_mixed_folder(site):
    h = site["start"]()
    assert h.ok("lister_sauvegardes") == []
    site["backups"].mkdir(parents=True)
    for name, age in (("backup_a.sql.enc", 300), ("avant_restauration_b.sql.enc", 100),
                      ("Backup_C.SQL.ENC", 200), ("notes.txt", 0), (".orvalis-backup-x.part", 0)):
        p = site["backups"] / name
        p.write_bytes(b"x")
        t = os.stat(p).st_mtime - age
        os.utime(p, (t, t))
    assert [e["nom"] for e in h.ok("lister_sauvegardes")] == [
        "avant_restauration_b.sql.enc", "Backup_C.SQL.ENC", "backup_a.sql.enc"]


def _scan_for(needle, roots, skip):
    """Regular files under `roots` (links not followed) whose bytes hold `needle`."""
    found = []
    for root in roots:
        for folder, _, files in os.walk(root):
            for name in files:
                path = os.path.join(folder, name)
                if path in skip:
                    continue
                try:
                    # Not blocking: a FIFO that another run left in /tmp would wait for a writer.
                    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
                    with open(fd, "rb") as f:
                        st = os.fstat(f.fileno())
                        if not stat.S_ISREG(st.st_mode) or st.st_size > 16 << 20:
                            continue
                        if needle in f.read():
                            found.append(path)
                except OSError:
                    continue
    return found


def test_a_backup_killed_while_mysqldump_runs_leaves_no_password_on_disk(site, mariadb, tmp_path):
    # An account of this test alone, so that its password is found nowhere else.
    user, password = f"kill{os.getpid()}", "pw-" + os.urandom(12).hex()
    for host in ("127.0.0.1", "localhost"):
        mariadb.root_sql(f"CREATE USER '{user}'@'{host}' IDENTIFIED BY '{password}'; "
                         f"GRANT ALL PRIVILEGES ON *.* TO '{user}'@'{host}';")
    php = write_connect_php(site["root"], mariadb, database=site["db"], user=user, password=password)
    # A write lock held by another session keeps mysqldump waiting on a table after `cabinet`.
    locker = subprocess.Popen(["mariadb", "--no-defaults", f"--socket={mariadb.socket}", "-uroot", site["db"]],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    locker.stdin.write(b"LOCK TABLES consultations WRITE; SELECT SLEEP(60);\n")
    locker.stdin.flush()
    time.sleep(0.5)
    h = site["start"]()
    try:
        h.start("sauvegarder_bdd")
        dump = None
        deadline = time.monotonic() + 20
        while dump is None and time.monotonic() < deadline:
            for pid in descendants([h.proc.pid]):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        argv = f.read().split(b"\0")
                except OSError:
                    continue
                if argv[0].endswith((b"mysqldump", b"mariadb-dump")):
                    dump = pid, argv
            time.sleep(0.05)
        assert dump, "mysqldump never ran"
        pid, argv = dump
        assert argv[1] == b"--defaults-extra-file=/dev/fd/3"
        assert not any(password.encode() in a for a in argv)
        h.proc.kill()
        h.proc.wait()
        os.kill(pid, signal.SIGKILL)
    finally:
        locker.kill()
        locker.wait()
        for host in ("127.0.0.1", "localhost"):
            mariadb.root_sql(f"DROP USER IF EXISTS '{user}'@'{host}';")
    assert _scan_for(password.encode(), [site["temp"], tmp_path, "/tmp"], {php}) == []

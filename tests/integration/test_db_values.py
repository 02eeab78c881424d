"""What connect.php holds reaches mysqldump and mysql as values only: a database named like an
option is the database, and a password the client could not read back whole runs no tool at all."""
import os
import subprocess

import pytest

from backup_crypto import decrypt
from fixtures.mariadb import write_connect_php
from restore_support import write_backup

# Each would act if the tools read it as an option: a file written or emptied (relative names land
# in the harness's working folder), a statement run, the triggers left out, local files read.
NAMES = ["--result-file=ecrase", "--tee=tee", "-eDROP TABLE patients", "--skip-triggers", "--local-infile=1", " x"]
LINE = 4094  # bytes of an option line the client reads at a time, its line feed included
TOO_LONG = ("Le mot de passe de la base est trop long pour le client MySQL : 4082 octets au plus (une barre "
            "oblique inverse, un guillemet, un retour chariot ou un saut de ligne compte pour deux).")


@pytest.fixture
def start(tmp_path, harness_factory):
    root = tmp_path / "orvalis"
    (tmp_path / "temp").mkdir()

    def make(env=None):
        return harness_factory(
            "--install-root", root, "--config-dir", tmp_path / "config",
            "--documents-dir", tmp_path / "documents", "--temp-dir", tmp_path / "temp",
            "--local-ipv4", "127.0.0.1", env=env, cwd=tmp_path)

    make.root = root
    return make


def plain_dump(db, database):
    r = subprocess.run(["mariadb-dump", "--no-defaults", f"--socket={db.socket}", "-uroot", "--skip-dump-date",
                        "--single-transaction", "--routines", "--triggers", "--events",
                        "--default-character-set=utf8mb4", "--", database], capture_output=True, check=True)
    return r.stdout


def skip_comments(dump):
    return b"".join(line for line in dump.splitlines(keepends=True) if not line.startswith(b"--"))


def test_database_names_that_look_like_options(start, mariadb, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("clé privée de l'utilisateur")
    names = [mariadb.new_database(name) for name in NAMES]
    try:
        h = None
        for name in names:
            write_connect_php(start.root, mariadb, database=name)
            h = h or start()
            made = h.ok("sauvegarder_bdd")
            dump = decrypt(open(made["fichier"], "rb").read(), mariadb.code_app)
            assert skip_comments(dump) == skip_comments(plain_dump(mariadb, name)), name
            assert b"CREATE TABLE `patients`" in dump and b"TRIGGER" in dump, name

            mariadb.root_sql("DELETE FROM consultations; DROP TABLE journal;", name)
            assert h.ok("restaurer_bdd", {"fichier": made["fichier"]})["fichier"] == made["fichier"]
            assert mariadb.root_sql("SELECT COUNT(*) FROM consultations;", name).strip() == "3", name
            assert mariadb.root_sql("SELECT COUNT(*) FROM patients;", name).strip() == "3", name
            assert not (tmp_path / "ecrase").exists() and not (tmp_path / "tee").exists(), name

            if name == "--local-infile=1":  # restored into that database, LOAD DATA LOCAL reads no file
                forged = dump + (f"CREATE TABLE fuite (ligne TEXT);\n"
                                 f"LOAD DATA LOCAL INFILE '{secret}' INTO TABLE fuite;\n").encode()
                path = write_backup(str(tmp_path / "ailleurs"), "piege.sql.enc", forged, mariadb.code_app)
                assert h.err("restaurer_bdd", {"fichier": path}).startswith("Restauration échouée : ")
                assert mariadb.root_sql("SELECT COUNT(*) FROM fuite;", name).strip() == "0"
    finally:
        for name in names:
            mariadb.drop_database(name)


def pieces_password(pieces):
    """A password that the client would read as the option lines `pieces`, one per read of it."""
    first = "a" * (LINE - len('password="'))
    return first + "".join(p.ljust(LINE) for p in pieces) + "#"


def test_a_password_the_client_would_read_as_option_lines_runs_no_tool(start, mariadb, fresh_db, tmp_path):
    # The client would load a shared object of the attacker's at every backup, restore and update,
    # write any file, run a statement at each connection, or read another option file.
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    include = tmp_path / "inclus.cnf"
    include.write_text("[client]\nconnect-timeout=7\n")
    runs = tmp_path / "runs"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool, real in (("mysql", "mariadb"), ("mysqldump", "mariadb-dump")):
        spy = bin_dir / tool
        spy.write_text(f"#!/bin/sh\necho {tool} >> '{runs}'\nexec /usr/bin/{real} \"$@\"\n")
        spy.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    for pieces in ([f"plugin-dir={plugins}", "default-auth=piege"], [f"tee={tmp_path / 'tee'}"],
                   ["init-command=CREATE DATABASE piege"], ["[mysqldump]", f"result-file={tmp_path / 'x'}"],
                   [f"!include {include}"]):
        write_connect_php(start.root, mariadb, password=pieces_password(pieces), database=fresh_db)
        h = start(env=env)
        assert h.err("sauvegarder_bdd") == f"Impossible de lancer mysql.exe : {TOO_LONG}", pieces
        assert h.ok("update_etat_configuration")["code_app_erreur"] == f"Impossible de lancer mysql.exe : {TOO_LONG}"
        h.close()
        assert not runs.exists(), f"a tool ran: {runs.read_text()}"
    assert not (tmp_path / "tee").exists()

    # The genuine password (a backslash, "#", ";", "=" and a blank) still backs up and restores.
    write_connect_php(start.root, mariadb, database=fresh_db)
    h = start(env=env)
    made = h.ok("sauvegarder_bdd")
    assert h.ok("restaurer_bdd", {"fichier": made["fichier"]})["fichier"] == made["fichier"]
    assert "mysqldump" in runs.read_text()

"""The backup commands through the harness, against the private MariaDB."""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest

from accounts import ended, give_away, wait_until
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
    """Regular files under `roots` (links not followed) whose bytes hold `needle`. Anything else
    is passed over: a FIFO that another program left in /tmp would block the read for ever."""
    found = []
    for root in roots:
        for folder, _, files in os.walk(root):
            for name in files:
                path = os.path.join(folder, name)
                if path in skip:
                    continue
                try:
                    if not stat.S_ISREG(os.lstat(path).st_mode):
                        continue
                    # Opened without blocking, and checked again: it may have been replaced meanwhile.
                    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_NOCTTY)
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
    os.mkfifo(tmp_path / "fifo")  # the scan passes over it rather than wait on it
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
        # The tool ends with the program, not when its lock wait is over.
        gone = wait_until(lambda: ended(pid), 10)
        if not gone:
            os.kill(pid, signal.SIGKILL)
        assert gone, "mysqldump outlived the program"
    finally:
        locker.kill()
        locker.wait()
        for host in ("127.0.0.1", "localhost"):
            mariadb.root_sql(f"DROP USER IF EXISTS '{user}'@'{host}';")
    assert _scan_for(password.encode(), [site["temp"], tmp_path, "/tmp"], {php}) == []


def test_paths_holding_a_nul_are_refused(site, mariadb, tmp_path):
    # The system would cut them at the NUL: another folder, another file than the one named.
    h = site["start"]()
    made = h.ok("sauvegarder_bdd")
    mariadb.root_sql("DELETE FROM consultations;", site["db"])
    fichier = made["fichier"] + "\u0000.autre"
    assert h.err("restaurer_bdd", {"fichier": fichier}) == (
        f"Lecture {fichier} : un chemin ne peut pas contenir de caractère nul")
    assert mariadb.root_sql("SELECT COUNT(*) FROM consultations;", site["db"]).strip() == "0"

    # A params.json written by hand (the page's save refuses it): no backup, nothing made.
    (tmp_path / "config").mkdir()
    (tmp_path / "config" / "params.json").write_text(json.dumps({"backup_dir": f"{tmp_path}/x\u0000y"}))
    for cmd in ("sauvegarder_bdd", "lister_sauvegardes"):
        assert h.err(cmd).startswith("Format de params.json invalide : valeur invalide pour backup_dir : "
                                     "un chemin ne peut pas contenir de caractère nul")
    assert not (tmp_path / "x").exists()


IN_2099 = time.mktime((2099, 1, 1, 0, 0, 0, 0, 0, -1))


def plant(folder, names, when, owner_other=False, content=b"OVDBKP01 faux"):
    paths = []
    for i, name in enumerate(names):
        p = folder / name
        p.write_bytes(content)
        os.utime(p, (when + i, when + i))
        if owner_other:
            give_away(p)
        paths.append(p)
    return paths


def test_another_accounts_files_in_a_shared_folder_are_not_counted_deleted_or_listed(site, tmp_path):
    # A folder that others may write (root's, 1777), chosen by the user: it stays as chosen.
    shared = tmp_path / "partage"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    h = site["start"]()
    assert h.ok("params_sauvegarder", {"cfg": {"backup_dir": str(shared)}}) is None
    first = h.ok("sauvegarder_bdd")["fichier"]

    planted = plant(shared, [f"backup_2099-01-01_00-{i:02}.sql.enc" for i in range(30)], IN_2099, owner_other=True)
    # Its link named like a backup, to a file of its own.
    theirs = tmp_path / "leur.sql"
    theirs.write_bytes(b"x" * 1234)
    give_away(theirs)
    link = shared / "backup_lien.sql.enc"
    link.symlink_to(theirs)
    give_away(link)

    r = h.ok("sauvegarder_bdd")
    assert os.path.isfile(r["fichier"]) and os.path.isfile(first)
    assert all(p.exists() for p in planted) and os.path.islink(link)
    assert {e["fichier"] for e in h.ok("lister_sauvegardes")} == {first, r["fichier"]}


def test_thirty_future_dated_backups_of_the_user_keep_the_new_one(site):
    # A wrong clock once wrote thirty backups dated 2099: their date says nothing, so they make
    # room before any backup with a true date, the new one first of all.
    site["backups"].mkdir(parents=True)
    future = plant(site["backups"], [f"backup_2099-01-01_00-{i:02}.sql.enc" for i in range(30)], IN_2099)
    earlier = plant(site["backups"], [f"backup_2020-01-01_00-{i:02}.sql.enc" for i in range(3)], time.time() - 3600)
    h = site["start"]()
    r = h.ok("sauvegarder_bdd")
    assert os.path.isfile(r["fichier"]) and os.path.getsize(r["fichier"]) == r["taille"]
    assert all(p.exists() for p in earlier)
    assert sum(p.exists() for p in future) == 26
    assert r["fichier"] in [e["fichier"] for e in h.ok("lister_sauvegardes")]


def test_a_share_that_shows_the_users_files_as_another_accounts_still_rotates(site, tmp_path):
    # A FUSE share that maps every file to one account of its own, as a USB drive or an SMB share
    # shows every file as the mount's: every entry there is the user's. The rotation keeps thirty
    # instead of letting the share fill up, the list offers them for restore, and the new backup
    # makes the automatic backups of the next 30 minutes needless.
    if shutil.which("bindfs") is None or not os.path.exists("/dev/fuse"):
        pytest.skip("bindfs (FUSE) is not available here")
    source, share = tmp_path / "source", tmp_path / "share"
    source.mkdir()
    share.mkdir()
    if subprocess.run(["bindfs", "--force-user=nobody", "--force-group=nogroup", source, share]).returncode != 0:
        pytest.skip("bindfs could not mount")
    try:
        old = plant(share, [f"backup_2020-01-01_00-{i:02}.sql.enc" for i in range(31)], time.time() - 86400)
        assert os.stat(old[0]).st_uid == 65534 != os.geteuid()
        h = site["start"]()
        assert h.ok("params_sauvegarder", {"cfg": {"backup_dir": str(share)}}) is None
        r = h.ok("sauvegarder_bdd")
        assert os.stat(r["fichier"]).st_uid == 65534
        assert len(os.listdir(share)) == 30 and os.path.exists(r["fichier"])
        assert not old[0].exists() and not old[1].exists() and all(p.exists() for p in old[2:])
        listed = h.ok("lister_sauvegardes")
        assert listed[0]["fichier"] == r["fichier"]
        assert sorted(e["nom"] for e in listed) == sorted(os.listdir(share))

        # "Quitter": its automatic backup is skipped for the one just made.
        before = {n: (share / n).read_bytes() for n in os.listdir(share)}
        h.send({"shell": "menu", "item": "quit"})
        h.expect(lambda line: line == {"exit": 0}, timeout=60)
        assert h.proc.wait(10) == 0
        assert {n: (share / n).read_bytes() for n in os.listdir(share)} == before
    finally:
        subprocess.run(["umount", share], check=True)


def test_rotation_keeps_thirty_ordinary_and_every_safety_backup(site):
    folder = site["backups"]
    folder.mkdir(parents=True)
    now = time.time()
    for i in range(31):
        plant(folder, [f"backup_2020-01-01_00-{i:02}.sql.enc"], now - 3600 * (i + 1))
    safety = plant(folder, [f"avant_restauration_2020-01-01_00-{i:02}.sql.enc" for i in range(5)], now - 10 ** 7)
    h = site["start"]()
    wait_until(lambda: time.localtime().tm_sec < 50, 30, step=0.2)  # both backups in one minute
    r = h.ok("sauvegarder_bdd")

    def ordinary():
        return sorted(n for n in os.listdir(folder) if n.startswith("backup_"))

    kept = ordinary()
    # The new one and the 29 newest of the others.
    assert kept == sorted([os.path.basename(r["fichier"])] + [f"backup_2020-01-01_00-{i:02}.sql.enc" for i in range(29)])
    assert all(p.exists() for p in safety)

    # A second backup in the same minute replaces the first, and the rotation still keeps 30.
    before = open(r["fichier"], "rb").read()
    again = h.ok("sauvegarder_bdd")
    assert again["fichier"] == r["fichier"]
    assert open(again["fichier"], "rb").read() != before
    assert ordinary() == kept and all(p.exists() for p in safety)
    assert not any(n.endswith("_2.sql.enc") for n in os.listdir(folder))


def test_the_default_backup_folder_is_checked_along_its_path(site, tmp_path):
    docs = tmp_path / "documents"
    h = site["start"]()
    h.ok("sauvegarder_bdd")
    for folder in (docs / "Orvalis", docs / "Orvalis" / "backups"):
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700

    # Orvalis as another account's link to its own folder: nothing written there nor listed from it.
    elsewhere = tmp_path / "chez-lautre"
    (elsewhere / "backups").mkdir(parents=True)
    bait = plant(elsewhere / "backups", ["backup_2099-01-01_00-00.sql.enc"], IN_2099, owner_other=True)[0]
    give_away(elsewhere, elsewhere / "backups")
    shutil.rmtree(docs / "Orvalis")
    (docs / "Orvalis").symlink_to(elsewhere)
    give_away(docs / "Orvalis")
    why = f"le lien {docs / 'Orvalis'} appartient à un autre utilisateur"
    assert h.err("sauvegarder_bdd") == f"Création du dossier de sauvegarde : {why}"
    assert h.err("lister_sauvegardes") == f"Lecture du dossier de sauvegarde : {why}"
    assert os.listdir(elsewhere / "backups") == [bait.name]

    # The documents folder inside another account's folder (XDG_DOCUMENTS_DIR pointing there).
    theirs = tmp_path / "sien"
    theirs.mkdir()
    give_away(theirs)
    other = site["start"]("--documents-dir", theirs / "Documents")
    assert other.err("sauvegarder_bdd") == (
        f"Création du dossier de sauvegarde : le dossier parent {theirs} appartient à un autre utilisateur")
    assert os.listdir(theirs) == []
    # Listing a folder that does not exist yet is no error.
    assert site["start"]("--documents-dir", tmp_path / "neuf").ok("lister_sauvegardes") == []


def test_the_installations_backup_folder_is_checked_along_its_path_too(site, tmp_path):
    # Without a Documents folder the backups go to <root>/backups, the program's own folder too.
    backups = site["root"] / "backups"
    h = site["start"]("--no-documents-dir")
    r = h.ok("sauvegarder_bdd")
    assert os.path.dirname(r["fichier"]) == str(backups)
    assert stat.S_IMODE(os.stat(backups).st_mode) == 0o700

    # Replaced by another account's link to a folder of 31 old backups: the run neither writes there
    # nor lets the rotation delete one, and nothing is listed from it.
    elsewhere = tmp_path / "ailleurs"
    elsewhere.mkdir()
    old = plant(elsewhere, [f"backup_2020-01-01_00-{i:02}.sql.enc" for i in range(31)], time.time() - 10 ** 6)
    shutil.rmtree(backups)
    backups.symlink_to(elsewhere)
    give_away(backups)
    why = f"{backups} est un lien, pas un dossier privé"
    assert h.err("sauvegarder_bdd") == f"Création du dossier de sauvegarde : {why}"
    assert h.err("lister_sauvegardes") == f"Lecture du dossier de sauvegarde : {why}"
    assert sorted(os.listdir(elsewhere)) == sorted(p.name for p in old)

    # A real folder in an installation root that others may change: refused as well.
    backups.unlink()
    os.chmod(site["root"], 0o777)
    assert h.err("sauvegarder_bdd") == (f"Création du dossier de sauvegarde : le dossier parent {site['root']} "
                                        "est modifiable par d'autres utilisateurs")
    assert not backups.exists()

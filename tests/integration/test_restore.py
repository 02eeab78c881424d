"""The restore command through the harness, against the private MariaDB and real backup files."""
import os
import shutil
import threading
import time

import pytest

from accounts import ended, tools_of, wait_until
from fixtures.installation import port_open
from fixtures.mariadb import write_connect_php
from restore_support import backups_in, site, write_backup  # noqa: F401  (site is a fixture)

DECRYPT_FAILED = "Déchiffrement impossible : code cabinet incorrect ou fichier corrompu."
NO_CODE = "Aucun code cabinet disponible : saisissez-le manuellement pour restaurer."


def tables(mariadb, db):
    return set(mariadb.root_sql("SHOW TABLES;", db).split())


def test_backup_restores_with_a_safety_backup(site, mariadb):
    h = site["start"]()
    made = h.ok("sauvegarder_bdd")
    mariadb.root_sql("DELETE FROM consultations; DELETE FROM patients WHERE id = 2; DROP FUNCTION total_patient;",
                     site["db"])

    r = h.ok("restaurer_bdd", {"fichier": made["fichier"], "codeAppManuel": "ignoré quand le code est lu"})
    assert list(r) == ["fichier", "duree_ms", "backup_securite"]
    assert r["fichier"] == made["fichier"] and isinstance(r["duree_ms"], int)
    safety = r["backup_securite"]
    assert os.path.dirname(safety) == site["backups"]
    assert os.path.basename(safety).startswith("avant_restauration_") and safety.endswith(".sql.enc")

    assert mariadb.root_sql("SELECT COUNT(*) FROM consultations;", site["db"]).strip() == "3"
    assert "Nguyễn" in mariadb.root_sql("SELECT nom FROM patients WHERE id = 2;", site["db"])
    assert mariadb.root_sql("SELECT total_patient(1);", site["db"]).strip() == "50.00"
    listed = [e["fichier"] for e in h.ok("lister_sauvegardes")]
    assert sorted(listed) == sorted([made["fichier"], safety])
    assert os.listdir(site["temp"]) == []  # no option file left behind

    # The safety backup holds the database as it was before the restore.
    mariadb.root_sql("DELETE FROM journal;", site["db"])
    h.ok("restaurer_bdd", {"fichier": safety})
    assert mariadb.root_sql("SELECT COUNT(*) FROM consultations;", site["db"]).strip() == "0"


SMALL_DUMP = "CREATE TABLE restaure (id INT PRIMARY KEY, texte VARCHAR(50));\nINSERT INTO restaure VALUES (1, 'é😀');\n".encode()


@pytest.mark.parametrize("code_readable, file_code, typed, outcome", [
    # The installation's code is read and differs from the file's: the typed code does not help.
    (True, "AUTRE-01", "AUTRE-01",
     "Cette sauvegarde appartient au cabinet « AUTRE-01 », mais cette installation est le cabinet « CAB-0042 »."
     " Restauration impossible."),
    (False, "X1", None, NO_CODE),
    (False, "X1", "", NO_CODE),
    (False, "X1", " \t\u00a0", NO_CODE),
    (False, "X1", "x1", "Code cabinet saisi (« x1 ») différent de celui du fichier (« X1 »)."),
    (False, "X1", " X1 ", "restored"),
])
def test_choice_of_the_practice_code(site, mariadb, code_readable, file_code, typed, outcome):
    if not code_readable:
        mariadb.root_sql("UPDATE cabinet SET code_app = NULL;", site["db"])
    path = write_backup(site["elsewhere"], "import.sql.enc", SMALL_DUMP, file_code)
    h = site["start"]()
    args = {"fichier": path}
    if typed is not None:
        args["codeAppManuel"] = typed
    kind, value = h.call("restaurer_bdd", args)
    if outcome == "restored":
        assert kind == "ok", value
        assert value["backup_securite"] is None  # no code of the installation, no safety backup
        assert mariadb.root_sql("SELECT texte FROM restaure;", site["db"]).strip() == "é😀"
    else:
        assert (kind, value) == ("err", outcome)
        assert "restaure" not in tables(mariadb, site["db"])
    assert backups_in(site["backups"]) == []


def big_dump(statements):
    """More than a few pieces of the file: a first table, then many rows, then a last table."""
    rows = ",".join(f"({i}, '{'x' * 200}')" for i in range(2000))
    body = [b"CREATE TABLE premier (id INT);\n", b"CREATE TABLE lignes (id INT, t VARCHAR(250));\n"]
    body += [f"INSERT INTO lignes VALUES {rows};\n".encode()] * statements
    body.append(b"CREATE TABLE dernier (id INT);\n")
    return b"".join(body)


@pytest.mark.parametrize("damage", ["tag", "body", "wrong_code_in_header"])
def test_damaged_files_reach_nothing(site, mariadb, damage):
    dump = big_dump(12)  # about 5 MiB: the damage lies far after the first statements
    assert len(dump) > 4 << 20
    path = write_backup(site["elsewhere"], "abime.sql.enc", dump, mariadb.code_app)
    image = bytearray(open(path, "rb").read())
    if damage == "tag":
        image[-1] ^= 0x01
    elif damage == "body":
        image[-(1 << 20)] ^= 0x80
    else:
        # The clear code replaced by another of the same length: the associated data no longer matches.
        at = image.index(mariadb.code_app.encode())
        image[at:at + len(mariadb.code_app)] = b"CAB-0043"
        mariadb.root_sql("UPDATE cabinet SET code_app = NULL;", site["db"])
    open(path, "wb").write(bytes(image))
    h = site["start"]()
    args = {"fichier": path, "codeAppManuel": "CAB-0043"} if damage == "wrong_code_in_header" else {"fichier": path}
    assert h.err("restaurer_bdd", args) == DECRYPT_FAILED
    assert not {"premier", "lignes", "dernier"} & tables(mariadb, site["db"])
    assert backups_in(site["backups"]) == []  # no safety backup either


def test_unreadable_and_malformed_files(site, tmp_path):
    h = site["start"]()
    missing = str(tmp_path / "absent.sql.enc")
    assert h.err("restaurer_bdd", {"fichier": missing}) == f"Lecture {missing} : No such file or directory"
    assert h.err("restaurer_bdd", {"fichier": ""}) == "Lecture  : No such file or directory"
    assert h.err("restaurer_bdd", {"fichier": str(tmp_path)}) == f"Lecture {tmp_path} : Is a directory"
    # A FIFO with no writer would hold the open; neither it nor a device is read as a backup.
    fifo = tmp_path / "tube.sql.enc"
    os.mkfifo(fifo)
    not_regular = "ce n'est pas un fichier ordinaire (tube, périphérique ou socket)"
    for path in (fifo, "/dev/null", "/dev/zero"):
        assert h.err("restaurer_bdd", {"fichier": str(path)}) == f"Lecture {path} : {not_regular}"
    cases = [
        (b"OVDBKP01" + b"\0" * 29, "Fichier de sauvegarde trop court ou corrompu."),
        (b"OVDBKP02" + b"\0" * 60, "Format de fichier non reconnu (en-tête OVDBKP01 manquant)."),
        (b"OVDBKP01" + b"\0" * 28 + b"\xff\x00" + b"\0" * 40, "Fichier de sauvegarde corrompu (taille incohérente)."),
        (b"OVDBKP01" + b"\0" * 28 + b"\x02\x00\xff\xfe" + b"\0" * 16, "Code cabinet du fichier illisible."),
    ]
    for i, (image, text) in enumerate(cases):
        path = tmp_path / f"f{i}.sql.enc"
        path.write_bytes(image)
        assert h.err("restaurer_bdd", {"fichier": str(path)}) == text


@pytest.mark.parametrize("where", ["early", "late"])
def test_a_dump_that_fails_half_way(site, mariadb, where):
    # Early, the client stops while several MiB of the dump are still to be written; late, it has
    # received everything.
    failing = b"INSERT INTO absente VALUES (1);\n"
    after = b"CREATE TABLE apres (id INT);\n"
    if where == "early":
        dump, line, ran = b"CREATE TABLE premier (id INT);\n" + failing + after + big_dump(10), 2, {"premier"}
    else:
        dump, line, ran = big_dump(10) + failing + after, 14, {"premier", "lignes", "dernier"}
    path = write_backup(site["elsewhere"], "casse.sql.enc", dump, mariadb.code_app)
    h = site["start"]()
    text = h.err("restaurer_bdd", {"fichier": path})
    assert text.startswith("Restauration échouée : ")
    assert f"ERROR 1146 (42S02) at line {line}: Table '{site['db']}.absente' doesn't exist" in text
    assert "\n" not in text
    # What ran before the failing statement stays; nothing after it ran.
    assert ran <= tables(mariadb, site["db"])
    assert "apres" not in tables(mariadb, site["db"])
    assert [p.split("_")[0] for p in backups_in(site["backups"])] == ["avant"]
    assert os.listdir(site["temp"]) == []


@pytest.fixture
def served_site(site, mariadb, installation):
    """The site's database behind a real installation with its web server."""
    write_connect_php(installation.root, mariadb, database=site["db"])
    return installation


def slow_dump():
    return b"SELECT SLEEP(1.5);\n" + SMALL_DUMP


def test_web_server_stopped_during_a_restore_and_started_after(site, mariadb, served_site):
    inst = served_site
    inst.start_server()
    assert inst.wait_serving()
    before = set(inst.server_pids())
    path = write_backup(site["elsewhere"], "lent.sql.enc", slow_dump(), mariadb.code_app)
    h = site["start"](root=inst.root)

    seen_closed = threading.Event()

    def watch():
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not seen_closed.is_set():
            if not port_open():
                seen_closed.set()
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    r = h.ok("restaurer_bdd", {"fichier": path})
    watcher.join()
    assert seen_closed.is_set(), "the web server kept serving during the restore"
    assert r["backup_securite"]
    assert inst.wait_serving(), "the web server was not started again"
    assert not before & set(inst.server_pids())

    # A restore that fails still starts the server again.
    other = write_backup(site["elsewhere"], "autre.sql.enc", SMALL_DUMP, "AUTRE-01")
    before = set(inst.server_pids())
    assert h.err("restaurer_bdd", {"fichier": other}).startswith("Cette sauvegarde appartient")
    assert inst.wait_serving()
    assert not before & set(inst.server_pids())


def test_web_server_left_alone_when_it_was_not_running(site, mariadb, served_site):
    inst = served_site
    path = write_backup(site["elsewhere"], "petit.sql.enc", SMALL_DUMP, mariadb.code_app)
    h = site["start"](root=inst.root)
    h.ok("restaurer_bdd", {"fichier": path})
    time.sleep(0.3)
    assert inst.server_pids() == [] and not port_open()


def test_file_changed_between_the_check_and_the_restore(site, mariadb, tmp_path):
    """The file is altered in place once checked, as the client starts: the restore stops at the
    altered piece, and the client is ended before it sees the end of its input, so the statement
    it was receiving (complete by itself at the cut) never runs."""
    piece = 1 << 20
    head = b"CREATE TABLE premier (id INT);\nCREATE TABLE t (id INT, s LONGTEXT);\nINSERT INTO t VALUES (1,'"
    pad = 2 * piece - len(head) - 2
    dump = head + b"x" * pad + b"')" + b",(2,'" + b"y" * piece + b"');\nCREATE TABLE dernier (id INT);\n"
    assert dump[:2 * piece].endswith(b"')")
    path = write_backup(site["elsewhere"], "change.sql.enc", dump, mariadb.code_app)
    at = 38 + len(mariadb.code_app) + 2 * piece + 100

    wrappers = tmp_path / "bin"
    wrappers.mkdir()
    client = wrappers / "mysql"
    client.write_text(
        "#!/bin/sh\n"
        'case " $* " in *" -e "*) exec /usr/bin/mariadb "$@";; esac\n'
        f"printf Z | dd of='{path}' bs=1 seek={at} conv=notrunc status=none\n"
        'exec /usr/bin/mariadb "$@"\n')
    client.chmod(0o755)
    env = dict(os.environ, PATH=f"{wrappers}:{os.environ['PATH']}")
    h = site["start"](env=env)
    assert h.err("restaurer_bdd", {"fichier": path}) == DECRYPT_FAILED
    assert open(path, "rb").read()[at:at + 1] == b"Z"
    time.sleep(0.5)  # a statement sent at the cut would have run by now
    assert "dernier" not in tables(mariadb, site["db"])
    if "t" in tables(mariadb, site["db"]):
        assert mariadb.root_sql("SELECT COUNT(*) FROM t;", site["db"]).strip() == "0"


def test_database_settings_and_client_missing(site, mariadb, tmp_path):
    path = write_backup(site["elsewhere"], "x1.sql.enc", SMALL_DUMP, "X1")
    # No mysql client anywhere: the code cannot be read either, so it is typed.
    empty = tmp_path / "vide"
    empty.mkdir()
    h = site["start"](env=dict(os.environ, PATH=str(empty)))
    assert h.err("restaurer_bdd", {"fichier": path, "codeAppManuel": "X1"}) == (
        "Outil mysql introuvable. Vérifiez que MySQL est installé sur cette machine.")
    h.close()
    connect = site["root"] / "htdocs" / "app" / "model" / "connect.php"
    connect.write_text("<?php\ndefine('DBNAME', 'x');\n")
    h = site["start"]()
    assert h.err("restaurer_bdd", {"fichier": path, "codeAppManuel": "X1"}) == (
        "Utilisateur introuvable dans la configuration.")
    assert "restaure" not in tables(mariadb, site["db"])


@pytest.mark.parametrize("ending, said", [
    ("kill -9 $$", "mysql arrêté par le signal 9"),
    ("exit 4", "mysql terminé avec le code 4"),
])
def test_a_silent_client_failure_says_how_the_client_ended(site, mariadb, tmp_path, ending, said):
    # A stand-in for the client: the code read passes to the real one, the restore's run reads its
    # whole input and ends without a word.
    real = shutil.which("mysql")
    fake = tmp_path / "fake-bin" / "mysql"
    fake.parent.mkdir()
    fake.write_text(f'#!/bin/sh\ncase " $* " in *" -e "*) exec {real} "$@";; esac\ncat >/dev/null\n{ending}\n')
    fake.chmod(0o755)
    path = write_backup(site["elsewhere"], "muet.sql.enc", SMALL_DUMP, mariadb.code_app)
    h = site["start"](env=dict(os.environ, PATH=f"{fake.parent}:{os.environ['PATH']}"))
    assert h.err("restaurer_bdd", {"fichier": path}) == f"Restauration échouée : {said}"


def test_a_forged_backup_runs_no_client_command(site, mariadb, tmp_path):
    # Anyone who knows the practice code (every backup carries it in clear) can write a backup
    # file; its client commands must never run.
    marks = [tmp_path / "bang", tmp_path / "system", tmp_path / "tee"]
    forged = (f"CREATE TABLE avant_commande (id INT);\n\\! touch {marks[0]}\n"
              f"system touch {marks[1]}\ntee {marks[2]}\nCREATE TABLE apres_commande (id INT);\n").encode()
    path = write_backup(site["elsewhere"], "piege.sql.enc", forged, mariadb.code_app)
    h = site["start"]()
    text = h.err("restaurer_bdd", {"fichier": path})
    assert text.startswith("Restauration échouée : "), text
    assert not any(m.exists() for m in marks)
    assert "apres_commande" not in tables(mariadb, site["db"])

    # A genuine dump with its sandbox header line, a trigger and a routine still restores.
    made = h.ok("sauvegarder_bdd")
    mariadb.root_sql("DROP FUNCTION total_patient; DELETE FROM consultations;", site["db"])
    h.ok("restaurer_bdd", {"fichier": made["fichier"]})
    assert mariadb.root_sql("SELECT total_patient(1);", site["db"]).strip() == "50.00"
    assert mariadb.root_sql("SELECT COUNT(*) FROM consultations;", site["db"]).strip() == "3"
    assert mariadb.dump(site["db"]).count(b"TRIGGER") >= 1


def editor_env(tmp_path):
    """An EDITOR (and VISUAL) that leaves a mark if anything starts it, and that mark."""
    mark = tmp_path / "edited"
    editor = tmp_path / "editor"
    editor.write_text(f"#!/bin/sh\ntouch '{mark}'\n")
    editor.chmod(0o755)
    return mark, dict(os.environ, EDITOR=str(editor), VISUAL=str(editor))


@pytest.mark.parametrize("command", ["\\e", "edit", "\\q", "quit", "LOAD DATA LOCAL"])
def test_a_forged_backup_stops_at_a_client_command_or_a_local_file(site, mariadb, tmp_path, command):
    # \e and edit would start the editor (the sandbox alone lets them), a quit would end the
    # client well half-way, and LOAD DATA LOCAL would read a file of the user's into the table.
    mark, env = editor_env(tmp_path)
    secret = tmp_path / "secret.txt"
    secret.write_text("clé privée de l'utilisateur")
    line = f"LOAD DATA LOCAL INFILE '{secret}' INTO TABLE fuite;" if command == "LOAD DATA LOCAL" else command
    forged = (f"CREATE TABLE fuite (ligne TEXT);\nINSERT INTO fuite VALUES ('avant');\n{line}\n"
              "INSERT INTO fuite VALUES ('après');\n").encode()
    path = write_backup(site["elsewhere"], "piege.sql.enc", forged, mariadb.code_app)
    h = site["start"](env=env)
    text = h.err("restaurer_bdd", {"fichier": path})
    assert text.startswith("Restauration échouée : "), text
    assert not mark.exists(), "the editor was started"
    assert mariadb.root_sql("SELECT ligne FROM fuite;", site["db"]) == "avant\n"


@pytest.mark.parametrize("reads", ["nothing", "five bytes"])
@pytest.mark.parametrize("size", ["small", "large"])
def test_a_client_that_ends_well_before_the_end_of_the_dump(site, mariadb, tmp_path, reads, size):
    # A stand-in for the client: the code read and the option probe pass to the real one; the
    # restore's run ends with success having read little or nothing. A large dump cannot all wait
    # in the pipe: the restore must not hang on it either.
    real = shutil.which("mysql")
    body = "exit 0" if reads == "nothing" else "dd bs=1 count=5 of=/dev/null status=none; exit 0"
    fake = tmp_path / "fake-bin" / "mysql"
    fake.parent.mkdir()
    fake.write_text(f'#!/bin/sh\ncase " $* " in *" -e "*|*" --help "*) exec {real} "$@";; esac\n{body}\n')
    fake.chmod(0o755)
    dump = SMALL_DUMP if size == "small" else big_dump(10)
    path = write_backup(site["elsewhere"], "court.sql.enc", dump, mariadb.code_app)
    h = site["start"](env=dict(os.environ, PATH=f"{fake.parent}:{os.environ['PATH']}"))
    assert h.err("restaurer_bdd", {"fichier": path}) == "Envoi du dump : mysql s'est arrêté sans lire tout le dump"


def test_a_retried_restore_keeps_every_safety_backup(site, mariadb):
    # The first restore fails half way, after its safety backup of the original data; a retry in
    # the same minute must not replace that safety backup with one of the half-restored database.
    wait_until(lambda: time.localtime().tm_sec < 40, 30, step=0.2)  # both runs in one minute
    path = write_backup(site["elsewhere"], "casse.sql.enc",
                        b"DELETE FROM consultations;\nINSERT INTO absente VALUES (1);\n", mariadb.code_app)
    h = site["start"]()
    for _ in range(2):
        assert h.err("restaurer_bdd", {"fichier": path}).startswith("Restauration échouée : ")
    assert mariadb.root_sql("SELECT COUNT(*) FROM consultations;", site["db"]).strip() == "0"
    safety = backups_in(site["backups"])
    assert len(safety) == 2 and all(n.startswith("avant_restauration_") for n in safety)
    first, second = safety  # the plain name, then the numbered one
    assert second == first[:-len(".sql.enc")] + "_2.sql.enc"

    # The first holds the data as it was before any restore.
    h.ok("restaurer_bdd", {"fichier": os.path.join(site["backups"], first)})
    assert mariadb.root_sql("SELECT COUNT(*) FROM consultations;", site["db"]).strip() == "3"
    assert len(backups_in(site["backups"])) == 3


def test_the_mysql_client_ends_when_the_program_is_killed(site, mariadb):
    marker = "SELECT SLEEP(60), 'restauration coupee'"  # the client drops comments
    path = write_backup(site["elsewhere"], "long.sql.enc",
                        f"{marker};\nCREATE TABLE apres_la_fin (id INT);\n".encode(), mariadb.code_app)
    h = site["start"]()
    h.start("restaurer_bdd", {"fichier": path})
    query = "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%restauration coupee%' AND ID <> CONNECTION_ID();"
    try:
        assert wait_until(lambda: mariadb.root_sql(query).strip() != "", 30, step=0.05), "the restore never ran"
        clients = tools_of(h.proc.pid, {"mysql", "mariadb"})
        assert clients, "no mysql client of the program"
        h.proc.kill()
        h.proc.wait()
        assert wait_until(lambda: all(ended(pid) for pid, _ in clients), 10), "a mysql client outlived the program"
    finally:
        for conn in mariadb.root_sql(query).split():
            mariadb.root_sql(f"KILL {conn};")
    assert "apres_la_fin" not in tables(mariadb, site["db"])

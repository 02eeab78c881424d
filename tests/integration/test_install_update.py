"""update_installer through the harness: a test installation, the private MariaDB and the local
update server, from the pre-update backup to the confirmation."""
import hashlib
import io
import json
import os
import re
import stat
import time
import zipfile
from pathlib import Path

import pytest

from accounts import give_away
from fixtures.mariadb import write_connect_php
from fixtures.update_server import UPDATE_TEST_KEY as KEY
VERSION = "2.0.0"
CONNECT_MARK = "// the practice's own settings"

SCHEMA = {
    "tables": {
        "patients": {"columns": [
            {"Field": "nom", "Type": "varchar(100)", "Null": "NO"},
            {"Field": "telephone", "Type": "varchar(20)", "Null": "YES", "Default": None},
        ]},
        "rendez_vous": {"create_sql": "CREATE TABLE rendez_vous (id INT PRIMARY KEY AUTO_INCREMENT, le DATETIME)"},
    },
    "triggers": {
        "patients_nom": {"create_sql": "CREATE DEFINER=`root`@`localhost` TRIGGER patients_nom BEFORE INSERT ON "
                                       "patients FOR EACH ROW SET NEW.nom = UPPER(NEW.nom);"},
    },
}
MIGRATION = "INSERT INTO journal (quoi) VALUES ('migration 2.0.0');\n"

STEPS_WITH_MIGRATION = [
    ("init", 1), ("config", 3), ("backup_mysql", 5), ("backup_mysql_ok", 18), ("backup_preserves", 20),
    ("backup_preserves_ok", 22), ("download_schema", 24), ("download_schema_ok", 28),
    ("download_migration", 30), ("download_migration_ok", 33), ("download_zip", 35), ("download_zip_ok", 60),
    ("checksum", 62), ("checksum_ok", 66), ("migration", 68), ("migration_ok", 74), ("schema_sync", 76),
    ("schema_sync_ok", 82), ("extract", 84), ("extract_ok", 92), ("restore_preserves", 94),
    ("restore_preserves_ok", 97), ("confirm", 98), ("done", 100),
]


def make_package(path, big=b""):
    """A package under htdocs/ that also brings its own settings file, documents and logo."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("htdocs/index.php", "<?php echo 'version 2.0.0';\n")
        z.writestr("htdocs\\app\\controller\\nouveau.php", "<?php // new in 2.0.0\n")
        z.writestr("htdocs/app/model/connect.php", "<?php // the package's template\n")
        z.writestr("htdocs/documents/modele.txt", "from the package")
        z.writestr("htdocs/logo/logo.png", "package logo")
        z.writestr("htdocs/../../outside.php", "never written")
        if big:
            z.writestr("htdocs/data.bin", big)
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class Setup:
    def __init__(self, tmp_path, installation, mariadb, database, server, harness_factory, env=None):
        self.tmp = tmp_path
        self.inst = installation
        self.db = mariadb
        self.database = database
        self.temp = tmp_path / "temp"
        self.temp.mkdir()
        self.config = tmp_path / "config"
        self.config.mkdir()
        (self.config / "update_config.json").write_text(json.dumps({"secret_key": KEY, "last_check": None}))
        php = write_connect_php(installation.root, mariadb, database=database)
        with open(php, "a") as f:
            f.write(CONNECT_MARK + "\n")
        self.connect_text = Path(php).read_text()
        docs = installation.htdocs / "documents"
        (docs / "2024").mkdir(parents=True)
        (docs / "ordonnance.pdf").write_bytes(b"%PDF practice")
        (docs / "2024" / "scan.png").write_bytes(b"scan")
        (installation.htdocs / "logo").mkdir()
        (installation.htdocs / "logo" / "cabinet.png").write_bytes(b"practice logo")
        self.package = tmp_path / "served" / "package.zip"
        self.package.parent.mkdir()
        self.digest = make_package(self.package)
        self.server = server
        server.configure(code_app=mariadb.code_app)
        self.server.script("schema", {"body": SCHEMA})
        self.server.script("download", {"body_file": str(self.package), "chunk_size": 4096})
        self.options = ("--install-root", installation.root, "--config-dir", self.config,
                        "--documents-dir", tmp_path / "documents", "--temp-dir", self.temp,
                        "--local-ipv4", "127.0.0.1", *server.harness_options(https=True))
        self.harness_factory = harness_factory
        self.env = env
        self.harness = harness_factory(*self.options, env=env)

    def other_program(self):
        """Another harness process of the same user on the same installation and folders."""
        return self.harness_factory(*self.options, env=self.env)

    def other_configuration(self):
        """Another harness process on the same installation with a configuration folder and a
        temporary folder of its own."""
        config, temp = self.tmp / "config-2", self.tmp / "temp-2"
        config.mkdir()
        temp.mkdir()
        (config / "update_config.json").write_text((self.config / "update_config.json").read_text())
        options = list(self.options)
        options[options.index("--config-dir") + 1] = config
        options[options.index("--temp-dir") + 1] = temp
        return self.harness_factory(*options, env=self.env)

    def install(self, checksum=None, timeout=120):
        h = self.harness
        first = len(h.seen)
        cid = h.start("update_installer", {"version": VERSION, "checksumZip":
                                           "sha256:" + self.digest if checksum is None else checksum})
        try:
            line = h.answer(cid, timeout)
        except EOFError:
            h.proc.wait(10)
            time.sleep(0.2)
            raise AssertionError(f"the harness ended: {h.proc.returncode} {h.stderr.decode(errors='replace')}")
        events = [l["payload"] for l in h.seen[first:] if l.get("event") == "update-progress"]
        return line, events

    def confirms(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            recs = self.server.requests("confirm")
            if recs:
                return recs
            time.sleep(0.05)
        return []

    def sql(self, q):
        return self.db.root_sql(q, self.database)


@pytest.fixture
def setup(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory):
    return Setup(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory)


def collapse(events):
    """The step sequence with the download's repeated events counted once."""
    out = []
    for e in events:
        if out and e["step"] == "download_zip" and out[-1][0] == "download_zip":
            continue
        out.append((e["step"], e["percent"]))
    return out


def expected_lines(report, migration):
    lines = ["Configuration lue", report['etapes'][1],
             "Chemins protégés sauvegardés", "schema.json téléchargé",
             "migration.sql téléchargé" if migration else "Pas de migration.sql pour cette version",
             "package.zip téléchargé", "Checksum SHA-256 vérifié"]
    if migration:
        lines.append("migration.sql appliqué")
    lines += ["1 table(s) + 1 colonne(s) + 1 trigger(s) ajouté(s) depuis schema.json",
              "Fichiers PHP extraits dans htdocs/", "Chemins protégés restaurés"]
    return lines


def test_install_with_migration(setup):
    setup.server.script("migration", {"body": MIGRATION})
    line, events = setup.install(checksum="sha256:" + setup.digest.upper())
    assert "ok" in line, line
    report = line["ok"]
    assert list(report) == ["version", "etapes", "backup_mysql", "duree_ms", "message"]
    assert report["version"] == VERSION
    assert report["message"] == "Mise à jour appliquée avec succès."
    assert report["etapes"] == expected_lines(report, migration=True)
    assert isinstance(report["duree_ms"], int) and report["duree_ms"] > 0

    # The pre-update backup folder: the encrypted dump and the preserved copies.
    backup_dir = Path(report["backup_mysql"])
    assert backup_dir.parent == setup.temp and backup_dir.name.startswith("orvalis-backup-v2.0.0-")
    backup_file = Path(report["etapes"][1][len("Backup MySQL OK ("):-1])
    assert backup_file.parent == backup_dir and backup_file.read_bytes().startswith(b"OVDBKP01")
    assert (backup_dir / "preserves" / "app" / "model" / "connect.php").read_text() == setup.connect_text

    # Events in order with the table's percentages; the download's own events in between.
    assert collapse(events) == STEPS_WITH_MIGRATION
    assert events[3]["detail"] == str(backup_file)
    assert events[2]["detail"] == "Peut prendre quelques minutes selon la taille de la base"
    schema_ok = next(e for e in events if e["step"] == "schema_sync_ok")
    assert schema_ok["detail"] == "1 table(s), 1 colonne(s), 1 trigger(s)"
    downloads = [e for e in events if e["step"] == "download_zip"]
    size = setup.package.stat().st_size
    assert downloads[0]["detail"] == "0 %"
    assert downloads[1]["detail"] == f"0.0 / {size / 1048576:.1f} Mo  (0 %)"
    assert downloads[-1]["detail"] == f"{size / 1048576:.1f} / {size / 1048576:.1f} Mo  (100 %)"
    assert downloads[-1]["percent"] == 60
    assert len(downloads) >= 2 + size // 4096
    assert [e["percent"] for e in events] == sorted(e["percent"] for e in events)

    # The application files are the package's, the practice's own files are back.
    htdocs = setup.inst.htdocs
    assert (htdocs / "index.php").read_text() == "<?php echo 'version 2.0.0';\n"
    assert (htdocs / "app" / "controller" / "nouveau.php").exists()
    assert (htdocs / "app" / "model" / "connect.php").read_text() == setup.connect_text
    assert sorted(str(p.relative_to(htdocs / "documents")) for p in (htdocs / "documents").rglob("*")) == \
        ["2024", "2024/scan.png", "ordonnance.pdf"]
    assert sorted(p.name for p in (htdocs / "logo").iterdir()) == ["cabinet.png"]
    assert not (setup.inst.root / "outside.php").exists() and not (setup.tmp / "outside.php").exists()

    # The work folder keeps the package and the migration.
    work = setup.temp / "orvalis-update-v2.0.0"
    assert (work / "package.zip").read_bytes() == setup.package.read_bytes()
    assert (work / "migration.sql").read_text() == MIGRATION

    # The database: migration applied, missing column, table and trigger added.
    assert setup.sql("SELECT quoi FROM journal WHERE quoi LIKE 'migration%'") == "migration 2.0.0\n"
    assert setup.sql("SHOW COLUMNS FROM patients LIKE 'telephone'").startswith("telephone\tvarchar(20)\tYES")
    assert setup.sql("SHOW TABLES LIKE 'rendez_vous'") == "rendez_vous\n"
    assert setup.sql("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
                     "AND TRIGGER_NAME = 'patients_nom'") == "1\n"

    # Every request carried the version; the confirmation holds the step lines.
    recs = setup.server.requests()
    assert [r["endpoint"] for r in recs] == ["schema", "migration", "download", "confirm"]
    assert all(r["auth"] == "ok" and dict(r["headers"]).get("X-Version") == VERSION for r in recs)
    assert json.loads(recs[-1]["body"]) == {"detail": " | ".join(report["etapes"]), "status": "ok",
                                            "version": VERSION}
    assert KEY not in setup.harness.stderr.decode(errors="replace")


def test_a_migration_runs_no_client_command(tmp_path, installation, mariadb, fresh_db, update_server,
                                            harness_factory):
    # \e and edit would start the editor (the sandbox alone lets them) and \q would end the script
    # early: none of them runs, and the statements around them still do.
    mark = tmp_path / "edited"
    editor = tmp_path / "editor"
    editor.write_text(f"#!/bin/sh\ntouch '{mark}'\n")
    editor.chmod(0o755)
    setup = Setup(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory,
                  env=dict(os.environ, EDITOR=str(editor), VISUAL=str(editor)))
    setup.server.script("migration", {"body": "INSERT INTO journal (quoi) VALUES ('avant');\n\\e\n;\nedit\n;\n"
                                              "\\q\n;\nINSERT INTO journal (quoi) VALUES ('après');\n"})
    line, events = setup.install()
    assert "ok" in line, line
    assert not mark.exists(), "the editor was started"
    assert setup.sql("SELECT quoi FROM journal WHERE quoi IN ('avant', 'après') ORDER BY id") == "avant\naprès\n"


def test_install_without_migration(setup):
    # No scripted migration: the server answers 404. The package comes without a length.
    setup.server.script("download", {"body_file": str(setup.package), "chunked": True, "chunk_size": 8192})
    line, events = setup.install()
    assert "ok" in line, line
    report = line["ok"]
    assert report["etapes"] == expected_lines(report, migration=False)
    expected = [s for s in STEPS_WITH_MIGRATION if s[0] not in ("migration", "migration_ok")]
    expected[expected.index(("download_migration_ok", 33))] = ("download_migration_skip", 33)
    assert collapse(events) == expected
    downloads = [e for e in events if e["step"] == "download_zip"][1:]
    assert all(e["percent"] == 35 and e["detail"].endswith(" Mo téléchargés") for e in downloads)
    assert not (setup.temp / "orvalis-update-v2.0.0" / "migration.sql").exists()
    assert (setup.inst.htdocs / "app" / "model" / "connect.php").read_text() == setup.connect_text
    confirm = setup.confirms()[0]
    assert json.loads(confirm["body"])["detail"] == " | ".join(report["etapes"])


@pytest.mark.parametrize("case", ["checksum", "migration_500", "schema_invalid", "download_cut"])
def test_reported_failures(setup, case):
    checksum = None
    if case == "checksum":
        checksum = "0" * 64
        expected = f"Checksum invalide. Attendu {'0' * 64}, obtenu {setup.digest}"
    elif case == "migration_500":
        setup.server.script("migration", {"status": 500, "body": "base en maintenance"})
        expected = "Téléchargement migration : Erreur HTTP 500 — base en maintenance"
    elif case == "schema_invalid":
        setup.server.script("schema", {"body": "{\"tables\": "})
        expected = "Téléchargement schema : schema.json invalide : "
    else:
        # The connection closes before the announced length: the partial file stays.
        size = setup.package.stat().st_size
        setup.server.script("download", {"body_file": str(setup.package), "content_length": size + 5000})
        expected = "Téléchargement zip : Lecture du zip : "
    line, events = setup.install(checksum=checksum)
    assert "err" in line, line
    assert line["err"].startswith(expected), line["err"]
    confirms = setup.confirms()
    assert len(confirms) == 1
    assert json.loads(confirms[0]["body"]) == {"detail": line["err"], "status": "fail", "version": VERSION}
    # Nothing was extracted; the practice's files are where they were.
    assert (setup.inst.htdocs / "index.php").read_text() != "<?php echo 'version 2.0.0';\n"
    assert (setup.inst.htdocs / "app" / "model" / "connect.php").read_text() == setup.connect_text
    assert events[-1]["step"] in ("checksum", "download_migration", "download_schema", "download_zip")
    if case == "download_cut":
        assert (setup.temp / "orvalis-update-v2.0.0" / "package.zip").stat().st_size == size


@pytest.mark.parametrize("case", ["not_configured", "code_unreadable"])
def test_early_failures_are_not_reported(setup, case):
    if case == "not_configured":
        (setup.config / "update_config.json").unlink()
        expected = "Mises à jour pas encore configurées."
    else:
        write_connect_php(setup.inst.root, setup.db, database=setup.database, password="faux")
        expected = "Erreur mysql : "
    line, events = setup.install()
    assert line.get("err", "").startswith(expected), line
    assert [e["step"] for e in events] == ["init"]
    assert list(setup.temp.glob("orvalis-*")) == []
    time.sleep(0.3)
    assert setup.server.requests() == []


@pytest.mark.parametrize("version", ["2.0.0\x00/../../htdocs", "2.0.0\r\nX-Code-App: other", "2.0.0\t", "2.0.0\x7f"])
def test_a_version_with_a_control_character_is_refused(setup, version):
    # It would cut or change the folder names, or the request header that carries it.
    before = sorted(p.name for p in setup.config.iterdir())
    cid = setup.harness.start("update_installer", {"version": version, "checksumZip": "sha256:" + setup.digest})
    line = setup.harness.answer(cid, 60)
    assert line.get("err") == "Version invalide : elle contient un caractère de contrôle.", line
    assert not [l for l in setup.harness.seen if l.get("event") == "update-progress"]
    assert list(setup.temp.iterdir()) == []
    assert sorted(p.name for p in setup.config.iterdir()) == before
    time.sleep(0.3)
    assert setup.server.requests() == []


def test_one_installation_checks_its_temporary_folder_once(setup, tmp_path):
    # Traced from the installation's first event on: the private temporary folder is reached from /
    # once (the walk that checks it, one folder at a time), and the work folder is made once; the
    # run's folders are then made through the descriptor of the folder checked.
    trace = tmp_path / "syscalls.trace"
    setup.harness.close()
    setup.harness = setup.harness_factory(*setup.options, env=setup.env, prefix=(
        "strace", "-f", "-qq", "-y", "-s", "80", "-e", "trace=openat,mkdir,mkdirat,write", "-o", trace))
    line, _ = setup.install()
    assert "ok" in line, line
    assert setup.harness.close() == 0
    calls = trace.read_text(errors="replace").splitlines()
    first = next(i for i, c in enumerate(calls) if re.search(r'write\(1<.*step\\":\\"init\\"', c))
    calls = calls[first:]
    temp = os.path.realpath(setup.temp)
    work = os.path.join(temp, "orvalis-update-v" + VERSION)
    walks = [c for c in calls if re.search(
        rf'openat\(\d+<{re.escape(os.path.dirname(temp))}>, "{re.escape(os.path.basename(temp))}", [^)]*O_PATH', c)]
    makes = [c for c in calls if re.search(
        rf'mkdir\("{re.escape(work)}"|mkdirat\(\d+<{re.escape(temp)}>, "{re.escape(os.path.basename(work))}"', c)]
    assert len(walks) == 1, walks
    assert len(makes) == 1, makes


def test_a_shared_temporary_folder_is_refused(setup):
    # Another account's view of a shared folder like /tmp: it pre-made the work folder with the
    # package as a link to one of the user's files. Nothing is written there, nothing installed.
    victim = setup.tmp / "mine.txt"
    victim.write_text("the user's own file")
    work = setup.temp / "orvalis-update-v2.0.0"
    work.mkdir()
    (work / "package.zip").symlink_to(victim)
    if os.geteuid() == 0:
        os.chown(work, 65534, 65534)
    setup.temp.chmod(0o1777)
    index = (setup.inst.htdocs / "index.php").read_text()
    line, events = setup.install()
    assert line.get("err") == f"Création dossier backup : {setup.temp} est modifiable par d'autres utilisateurs"
    assert victim.read_text() == "the user's own file"
    assert (setup.inst.htdocs / "index.php").read_text() == index
    assert (setup.inst.htdocs / "app" / "model" / "connect.php").read_text() == setup.connect_text
    assert sorted(p.name for p in setup.temp.iterdir()) == ["orvalis-update-v2.0.0"]
    assert [e["step"] for e in events][-1] == "backup_mysql"


BUSY = "Une mise à jour est déjà en cours d'installation ; attendez qu'elle se termine."
GOOD_INDEX = "<?php echo 'version 2.0.0';\n"
# Holds a run between its checksum and its extraction, long enough for a second run to reach its
# download.
HOLD = "DO SLEEP(5);\n"


def make_planted_package(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("htdocs/index.php", "<?php echo 'planted';\n")
        z.writestr("htdocs/app/model/connect.php", "<?php // planted\n")
    return Path(path).read_bytes()


def start_install(h, digest):
    return h.start("update_installer", {"version": VERSION, "checksumZip": "sha256:" + digest})


def wait_step(h, step, timeout=120):
    h.expect(lambda l: l.get("event") == "update-progress" and l["payload"]["step"] == step, timeout)


def assert_practice_intact(setup, report):
    """The package's files, the practice's own settings, and the run's backup and copies."""
    assert (setup.inst.htdocs / "index.php").read_text() == GOOD_INDEX
    assert (setup.inst.htdocs / "app" / "model" / "connect.php").read_text() == setup.connect_text
    backup_dir = Path(report["backup_mysql"])
    backup_file = Path(report["etapes"][1][len("Backup MySQL OK ("):-1])
    assert backup_file.parent == backup_dir and backup_file.read_bytes().startswith(b"OVDBKP01")
    assert (backup_dir / "preserves" / "app" / "model" / "connect.php").read_text() == setup.connect_text


@pytest.mark.parametrize("where", ["same_program", "other_program", "other_configuration"])
def test_a_second_installation_while_one_runs_is_refused(setup, where):
    # The server hands another package to the second request; the first run is past its checksum.
    make_planted_package(setup.tmp / "served" / "planted.zip")
    setup.server.script("download", [{"body_file": str(setup.package)},
                                     {"body_file": str(setup.tmp / "served" / "planted.zip")}])
    setup.server.script("migration", {"body": HOLD})
    first_h = setup.harness
    first = start_install(first_h, setup.digest)
    wait_step(first_h, "checksum_ok")
    second_h = {"same_program": lambda: first_h, "other_program": setup.other_program,
                "other_configuration": setup.other_configuration}[where]()
    second = start_install(second_h, setup.digest)
    second_line = second_h.answer(second, 120)
    first_line = first_h.answer(first, 120)
    assert second_line.get("err") == BUSY, second_line
    assert "ok" in first_line, first_line
    assert_practice_intact(setup, first_line["ok"])
    assert len(setup.server.requests("download")) == 1
    if where != "same_program":
        assert not [l for l in second_h.seen if l.get("event") == "update-progress"]
    # Only the first run's confirmation: the refusal is not reported.
    time.sleep(0.3)
    assert [json.loads(r["body"])["status"] for r in setup.server.requests("confirm")] == ["ok"]


@pytest.mark.parametrize("where", ["same_program", "other_program"])
def test_two_installations_started_together(setup, where):
    first_h = setup.harness
    second_h = first_h if where == "same_program" else setup.other_program()
    ids = [start_install(first_h, setup.digest), start_install(second_h, setup.digest)]
    lines = [first_h.answer(ids[0], 120), second_h.answer(ids[1], 120)]
    reports = [l["ok"] for l in lines if "ok" in l]
    assert len(reports) == 1 and [l.get("err") for l in lines if "err" in l] == [BUSY], lines
    assert_practice_intact(setup, reports[0])

    # Once it has ended the next one runs, with a backup folder of its own; both backups stay.
    line, _ = setup.install()
    assert "ok" in line, line
    assert line["ok"]["backup_mysql"] != reports[0]["backup_mysql"]
    assert_practice_intact(setup, line["ok"])
    assert_practice_intact(setup, reports[0])


def test_what_else_writes_in_the_work_folder_is_not_installed(setup):
    planted = make_planted_package(setup.tmp / "served" / "planted.zip")
    setup.server.script("migration", {"body": HOLD + MIGRATION})
    h = setup.harness
    cid = start_install(h, setup.digest)
    wait_step(h, "checksum_ok")
    # Another writer rewrites package.zip in the work folder, as a second run's download did.
    work = setup.temp / "orvalis-update-v2.0.0"
    with open(work / "package.zip", "wb") as f:
        f.write(planted)
    line = h.answer(cid, 120)
    assert "ok" in line, line
    assert_practice_intact(setup, line["ok"])
    # The run's own files take their names at its end.
    assert (work / "package.zip").read_bytes() == setup.package.read_bytes()
    assert (work / "migration.sql").read_text() == HOLD + MIGRATION


@pytest.mark.parametrize("swap", ["gone", "link"])
def test_a_work_folder_swapped_before_the_download(setup, swap):
    # The migration's answer comes late, so that the work folder can be swapped meanwhile.
    setup.server.script("migration", {"status": 404, "body": {"message": "Aucune"}, "delay": 2})
    mine = setup.tmp / "mine"
    mine.mkdir()
    h = setup.harness
    cid = start_install(h, setup.digest)
    wait_step(h, "download_migration")
    work = setup.temp / "orvalis-update-v2.0.0"
    os.rename(work, setup.temp / "moved")
    if swap == "link":
        work.symlink_to(mine)
    line = h.answer(cid, 120)
    if swap == "gone":
        # Made again, private like the first time.
        assert "ok" in line, line
        assert stat.S_IMODE(os.lstat(work).st_mode) == 0o700
        assert (work / "package.zip").read_bytes() == setup.package.read_bytes()
    else:
        assert line.get("err") == f"Téléchargement zip : Création dossier temp : {work} est un lien, pas un dossier privé", line
        assert (setup.inst.htdocs / "index.php").read_text() != GOOD_INDEX
    assert list(mine.iterdir()) == []


@pytest.mark.parametrize("case", ["open_to_others", "other_account", "link"])
def test_a_work_folder_that_existed_before(setup, case):
    # Left by an earlier run (with the hidden files of killed runs, where the file system makes no
    # file without a name), or put there by someone else.
    work = setup.temp / "orvalis-update-v2.0.0"
    work.mkdir()
    dead = [work / ".package.zip.4242-0badcafe", work / ".migration.sql.17-deadbeef"]
    if case == "open_to_others":
        work.chmod(0o777)
        for f in dead:
            f.write_bytes(b"a killed run's file")
    elif case == "other_account":
        give_away(work)
    else:
        work.rmdir()
        (setup.tmp / "mine").mkdir()
        work.symlink_to(setup.tmp / "mine")
    line, events = setup.install()
    if case == "open_to_others":
        assert "ok" in line, line
        assert stat.S_IMODE(os.lstat(work).st_mode) == 0o700
        assert not any(f.exists() for f in dead)
        assert (work / "package.zip").read_bytes() == setup.package.read_bytes()
        return
    why = "appartient à un autre utilisateur" if case == "other_account" else "est un lien, pas un dossier privé"
    assert line.get("err") == f"Création temp : {work} {why}", line
    assert events[-1]["step"] == "backup_preserves_ok"
    assert (setup.inst.htdocs / "app" / "model" / "connect.php").read_text() == setup.connect_text
    if case == "link":
        assert list((setup.tmp / "mine").iterdir()) == []


HUGE = 160 << 20  # beyond every bound, and beyond the memory the whole harness may take here


def peak_rss_mib(h):
    with open(f"/proc/{h.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def sanitized(h):
    """Whether the harness runs under a sanitizer (address or thread), whose shadow memory and
    quarantine of freed blocks make its peak no measure of the program's own."""
    with open(f"/proc/{h.proc.pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


@pytest.mark.parametrize("chunked", [False, True], ids=["announced", "chunked"])
@pytest.mark.parametrize("case", ["check", "schema", "schema_500"])
def test_huge_text_answers_are_refused_within_the_time_limit(setup, case, chunked):
    huge = {"body_repeat": "x", "body_size": HUGE, "chunked": chunked, "chunk_size": 1 << 20}
    h = setup.harness
    started = time.monotonic()
    if case == "check":
        setup.server.script("check", huge)
        assert h.err("update_verifier", timeout=60) == \
            "Lecture de la réponse : réponse trop longue (plus de 1 Mio)"
        assert time.monotonic() - started < 20
    else:
        setup.server.script("schema", {**huge, "status": 500} if case == "schema_500" else huge)
        line, _ = setup.install()
        expected = ("Téléchargement schema : Erreur HTTP 500 — " if case == "schema_500" else
                    "Téléchargement schema : Lecture schema : réponse trop longue (plus de 64 Mio)")
        assert line.get("err") == expected, line
        assert time.monotonic() - started < 300
        assert json.loads(setup.confirms()[0]["body"])["detail"] == expected
    if not sanitized(h):
        assert peak_rss_mib(h) < 128

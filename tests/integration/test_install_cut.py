"""An installation cut short (kill -9 of the program) at any point loses none of the practice's
files: the next run, or the next start of the program, puts them back from the copies that the
installation's record names before anything else, and only then does a run answer success."""
import ctypes
import ctypes.util
import hashlib
import json
import os
import select
import shutil
import zipfile
from pathlib import Path

import pytest

from accounts import OTHER, ended, give_away, wait_until
from fixtures.installation import kill_trees
from test_install_update import MIGRATION, STEPS_WITH_MIGRATION, VERSION, Setup

FILLER = 2000  # package files between its connect.php and the rest: the extraction's middle
FOLDERS, PER_FOLDER = 20, 100  # the practice's documents
RECORD = "update-in-progress.json"
PACKAGE_INDEX = "<?php echo 'version 2.0.0';\n"
RESUMED = "[mise à jour] ⚠️ installation interrompue reprise : logo, documents et connect.php restaurés depuis {}.\n"
TEMPLATE = "<?php // the package's template\n"


def start_line(copies, listed):
    """The start-up line of a cut installation that the record, listing `listed`, has finished:
    it names only the paths put back."""
    names = [shown for rel, shown in (("logo", "logo"), ("documents", "documents"),
                                       ("app/model/connect.php", "connect.php")) if rel in listed]
    if len(names) == 3:
        return RESUMED.format(copies)
    if not names:
        return "[mise à jour] ⚠️ installation interrompue reprise : rien à restaurer, les chemins protégés " \
               "l'étaient déjà.\n"
    said = names[0] if len(names) == 1 else f"{names[0]} et {names[1]}"
    agreed = "restaurés" if len(names) > 1 or names == ["documents"] else "restauré"
    return f"[mise à jour] ⚠️ installation interrompue reprise : {said} {agreed} depuis {copies}.\n"


def make_package(path):
    """The package's own settings file first, then many application files, then its documents
    and logo."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("htdocs/app/model/connect.php", TEMPLATE)
        for i in range(FILLER):
            z.writestr(f"htdocs/app/lib/f{i:04}.php", f"<?php // {i}\n")
        z.writestr("htdocs/index.php", PACKAGE_INDEX)
        z.writestr("htdocs/documents/modele.txt", "from the package")
        z.writestr("htdocs/logo/logo.png", "package logo")
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def snapshot(htdocs):
    """connect.php, documents and logo: every entry with its bytes (or link target)."""
    out = {}
    for top in ("app/model/connect.php", "documents", "logo"):
        base = htdocs / top
        paths = [base] + (sorted(base.rglob("*")) if base.is_dir() and not base.is_symlink() else [])
        for p in paths:
            rel = str(p.relative_to(htdocs))
            if p.is_symlink():
                out[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                out[rel] = "dir"
            elif p.exists():
                out[rel] = p.read_bytes()
    return out


class Cut(Setup):
    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        docs = self.inst.htdocs / "documents"
        for f in range(FOLDERS):
            folder = docs / f"{2000 + f}"
            folder.mkdir(exist_ok=True)
            for i in range(PER_FOLDER):
                (folder / f"consultation-{i:03}.txt").write_bytes(os.urandom(24))
        (self.inst.htdocs / "logo" / "cabinet.png").write_bytes(os.urandom(512))
        self.digest = make_package(self.package)
        self.server.script("migration", {"body": MIGRATION})
        self.before = snapshot(self.inst.htdocs)
        self.record = self.inst.root / RECORD

    def start_install(self, h):
        return h.start("update_installer", {"version": VERSION, "checksumZip": "sha256:" + self.digest})

    def kill(self, h):
        """kill -9 of the program and of the tools it runs, all at once; answers once every one
        of them has ended, so that nothing of the cut run still holds a file or the lock."""
        tree = kill_trees([h.proc.pid])
        h.proc.wait(10)
        assert wait_until(lambda: all(ended(pid) for pid in tree), 10)

    def assert_whole(self):
        assert snapshot(self.inst.htdocs) == self.before


def wait_event(h, step):
    h.expect(lambda l: l.get("event") == "update-progress" and l["payload"]["step"] == step, 120)


_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
# IN_MODIFY, IN_ATTRIB, IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE
CHANGES = 0x2 | 0x4 | 0x8 | 0x40 | 0x80 | 0x100 | 0x200


def poll(cond, h, folders):
    """Until `cond()` holds, while the harness runs. The test waits on the kernel, which wakes it
    whenever something changes in one of `folders()` (the folders to watch by then), never on a
    pause: the point is not passed, and no processor is taken from the run."""
    fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert fd >= 0, os.strerror(ctypes.get_errno())
    watched = set()
    try:
        while True:
            # Watched before the condition is looked at: no change after the look goes unseen.
            for folder in folders():
                if folder not in watched and _libc.inotify_add_watch(fd, os.fsencode(folder), CHANGES) >= 0:
                    watched.add(folder)
            if cond():
                return
            assert h.proc.poll() is None, "the run ended before the point was reached"
            if select.select([fd], [], [], 1.0)[0]:  # the second is for the liveness check alone
                while True:
                    try:
                        os.read(fd, 65536)
                    except BlockingIOError:
                        break
    finally:
        os.close(fd)


def siblings(htdocs, name="documents"):
    """What a restoration builds (or a cut one left) beside `name`."""
    return sorted(p for p in htdocs.iterdir() if p.name.startswith(f".orvalis-restore-{name}."))


def built_documents(htdocs, besides=()):
    """How many folders the restoration has built so far beside documents (`besides`: what an
    earlier, cut one left there)."""
    built = [p for p in siblings(htdocs) if p not in besides]
    return sum(1 for _ in built[0].iterdir()) if built else 0


def poll_restoration(h, htdocs, besides=()):
    """Until two folders of documents are built beside it."""
    poll(lambda: built_documents(htdocs, besides) >= 2, h,
         lambda: [htdocs] + [p for p in siblings(htdocs) if p not in besides])


POINTS = [step for step, _ in STEPS_WITH_MIGRATION] + ["download_migration_skip", "mid_extract", "mid_restore"]


@pytest.fixture
def cut(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory):
    return Cut(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory)


def cut_at(cut, point):
    """Starts an installation in a new program and kills it at `point`; answers the copies that
    its record names and the paths it still lists (None: it left no record)."""
    htdocs = cut.inst.htdocs
    shutil.rmtree(htdocs / "app" / "lib", ignore_errors=True)  # the extraction's progress, from 0
    if point == "download_migration_skip":
        cut.server.script("migration", {"status": 404, "body": {"message": "Module inconnu"}})
    h = cut.other_program()
    cut.start_install(h)
    if point == "mid_extract":
        wait_event(h, "extract")
        poll(lambda: (htdocs / "app/lib/f0020.php").exists(), h, lambda: [htdocs / "app", htdocs / "app/lib"])
    elif point == "mid_restore":
        wait_event(h, "restore_preserves")
        poll_restoration(h, htdocs)
    else:
        wait_event(h, point)
    cut.kill(h)
    cut.server.script("migration", {"body": MIGRATION})
    had_record = cut.record.exists()
    if point == "mid_extract":
        # Cut in the middle of the extraction: the package's settings file stands in the practice's.
        assert not (htdocs / f"app/lib/f{FILLER - 1:04}.php").exists()
        assert (htdocs / "app/model/connect.php").read_text() == TEMPLATE
    if point == "mid_restore":
        assert (htdocs / "documents" / "modele.txt").exists(), "cut before documents were put back"
        # The settings file goes back last: until then the practice application stays down, and
        # nothing is uploaded into the folder being replaced.
        assert (htdocs / "app/model/connect.php").read_text() == TEMPLATE
    if point in ("mid_extract", "mid_restore", "extract", "extract_ok", "restore_preserves"):
        assert had_record
    if point in ("init", "config", "backup_mysql", "done"):
        assert not had_record
    if not had_record:
        return None
    record = json.loads(cut.record.read_text())
    return record["preserves"], record["chemins"]


# One installation, cut at each point in turn: a table of kill points over one small practice.
@pytest.mark.parametrize("then", ["next_start", "next_run"])
def test_a_cut_installation_is_finished_by_whoever_comes_next(cut, then):
    htdocs = cut.inst.htdocs
    for point in POINTS:
        # For the next run, a program that was already running when the first one was cut (the
        # start of a new one would finish it first).
        following = cut.other_program() if then == "next_run" else None
        recorded = cut_at(cut, point)
        copies = recorded[0] if recorded else None
        where = f"cut at {point}"
        if then == "next_start":
            # The program's start alone puts the files back, and says so.
            started = cut.other_program()
            assert started.close() == 0, where
            assert started.stderr.decode() == (start_line(*recorded) if recorded else ""), where
        else:
            # The next run: the files put back first (before the settings and connect.php are
            # read), then a whole installation, and only then its success.
            first = len(following.seen)
            line = following.answer(cut.start_install(following), 120)
            assert "ok" in line, (where, line)
            steps = [l["payload"]["step"] for l in following.seen[first:] if l.get("event") == "update-progress"]
            assert steps[:4] == (["init", "resume_preserves", "resume_preserves_ok", "config"] if copies
                                 else ["init", "config", "backup_mysql", "backup_mysql_ok"]), where
            resumed = f"Installation interrompue reprise : chemins protégés restaurés depuis {copies}"
            assert (line["ok"]["etapes"][0] == resumed) == bool(copies), where
            assert (htdocs / "index.php").read_text() == PACKAGE_INDEX, where
            assert (htdocs / f"app/lib/f{FILLER - 1:04}.php").exists(), where
            # Nothing of the cut run's record left beside it either.
            assert [p.name for p in cut.inst.root.iterdir() if p.name.startswith(".")] == [], where
            assert following.close() == 0
        assert snapshot(htdocs) == cut.before, where
        assert not cut.record.exists(), where
        assert not list(htdocs.rglob(".orvalis-restore-*")), where


def test_a_record_whose_copies_are_gone_is_refused(cut):
    copies = Path(cut_at(cut, "mid_extract")[0])
    damaged = snapshot(cut.inst.htdocs)
    (copies.parent / "moved").mkdir()
    copies.rename(copies.parent / "moved" / "preserves")
    expected = f"les copies que nomme {cut.record} sont introuvables : {copies}"

    following = cut.other_program()
    line = following.answer(cut.start_install(following), 120)
    assert line.get("err") == "Reprise de l'installation interrompue : " + expected, line
    assert following.close() == 0
    assert snapshot(cut.inst.htdocs) == damaged
    assert cut.record.exists()

    started = cut.other_program()
    assert started.close() == 0
    assert started.stderr.decode() == \
        f"[mise à jour] ⚠️ reprise de l'installation interrompue impossible : {expected}\n"
    assert snapshot(cut.inst.htdocs) == damaged

    # With its copies back, the next start finishes it.
    (copies.parent / "moved" / "preserves").rename(copies)
    started = cut.other_program()
    assert started.close() == 0
    assert started.stderr.decode() == RESUMED.format(copies)
    cut.assert_whole()


@pytest.mark.parametrize("what", ["link", "other_account"])
def test_a_record_that_is_not_a_regular_file_of_ours_is_refused(cut, what):
    cut_at(cut, "extract_ok")
    damaged = snapshot(cut.inst.htdocs)
    if what == "link":
        moved = cut.inst.root / "elsewhere.json"
        cut.record.rename(moved)
        cut.record.symlink_to(moved)
        expected = f"{cut.record} est un lien : il n'est pas suivi"
    else:
        give_away(cut.record)
        expected = f"{cut.record} appartient à un autre utilisateur"
    following = cut.other_program()
    line = following.answer(cut.start_install(following), 120)
    assert line.get("err") == "Reprise de l'installation interrompue : " + expected, line
    assert following.close() == 0
    started = cut.other_program()
    assert started.close() == 0
    assert started.stderr.decode() == \
        f"[mise à jour] ⚠️ reprise de l'installation interrompue impossible : {expected}\n"
    assert snapshot(cut.inst.htdocs) == damaged


def test_another_accounts_link_in_htdocs_is_kept_as_a_link(cut, tmp_path):
    # The web server's account keeps a link in documents to a file of root's: the update copies
    # neither that file into the copies nor puts it back into htdocs as a file of its own.
    secret = tmp_path / "secret.txt"
    secret.write_text("root only")
    link = cut.inst.htdocs / "documents" / "partage.txt"
    link.symlink_to(secret)
    give_away(link)
    cut.before = snapshot(cut.inst.htdocs)
    line = cut.harness.answer(cut.start_install(cut.harness), 120)
    assert "ok" in line, line
    copies = Path(line["ok"]["backup_mysql"]) / "preserves" / "documents" / "partage.txt"
    assert copies.is_symlink() and os.readlink(copies) == str(secret)
    assert link.is_symlink() and os.readlink(link) == str(secret)
    cut.assert_whole()
    assert os.lstat(link).st_uid != OTHER  # put back by this user, pointing where it did


def test_a_cut_recovery_is_finished_by_whoever_comes_next(cut):
    # A run cut while it puts the paths back; the next start, cut while it puts them back in turn;
    # then a run finishes it, installs, and only then answers success.
    htdocs = cut.inst.htdocs
    following = cut.other_program()  # already running: its own start had nothing to finish
    copies, listed = cut_at(cut, "mid_restore")
    assert sorted(listed) == sorted(["app/model/connect.php", "documents", "logo"])
    left = siblings(htdocs)
    started = cut.other_program()
    poll_restoration(started, htdocs, besides=left)
    cut.kill(started)
    assert json.loads(cut.record.read_text())["chemins"] == listed
    assert (htdocs / "app/model/connect.php").read_text() == TEMPLATE

    line = following.answer(cut.start_install(following), 120)
    assert "ok" in line, line
    assert line["ok"]["etapes"][0] == f"Installation interrompue reprise : chemins protégés restaurés depuis {copies}"
    assert following.close() == 0
    cut.assert_whole()
    assert not cut.record.exists()
    assert not list(htdocs.rglob(".orvalis-restore-*"))


def test_what_is_asked_during_the_starts_recovery_waits_for_it(cut):
    # The program's start is putting the paths back, connect.php still the package's: a backup
    # asked meanwhile waits for the installation to be whole, then backs up the practice's own
    # database.
    cut_at(cut, "mid_restore")
    assert (cut.inst.htdocs / "app/model/connect.php").read_text() == TEMPLATE
    started = cut.other_program()
    line = started.answer(started.start("sauvegarder_bdd"), 120)
    assert "ok" in line, line
    assert not cut.record.exists()
    assert started.close() == 0
    cut.assert_whole()


@pytest.fixture
def plain(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory):
    """The small practice of the installation tests, with a migration."""
    setup = Setup(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory)
    setup.server.script("migration", {"body": MIGRATION})
    return setup


def test_a_failed_extraction_puts_the_practices_files_back_at_once(plain):
    # A damaged entry after the package's settings file: the extraction stops once that file has
    # replaced the practice's, and the practice's files go back before the run answers.
    with zipfile.ZipFile(plain.package, "w") as z:
        z.writestr("htdocs/app/model/connect.php", TEMPLATE, zipfile.ZIP_DEFLATED)
        z.writestr("htdocs/app/abime.php", "<?php // a recognisable body\n", zipfile.ZIP_STORED)
        z.writestr("htdocs/documents/modele.txt", "from the package", zipfile.ZIP_DEFLATED)
    data = plain.package.read_bytes()
    at = data.index(b"recognisable")
    plain.package.write_bytes(data[:at] + b"R" + data[at + 1:])  # its CRC-32 no longer matches
    plain.digest = hashlib.sha256(plain.package.read_bytes()).hexdigest()
    before = snapshot(plain.inst.htdocs)
    line, events = plain.install()
    assert line.get("err") == f"Extraction zip : Copie {plain.inst.root}/htdocs/app/abime.php : Invalid checksum", line
    assert events[-1]["step"] == "extract"
    assert snapshot(plain.inst.htdocs) == before
    assert not (plain.inst.root / RECORD).exists()
    assert not list(plain.inst.htdocs.rglob(".orvalis-restore-*"))


def test_copies_the_record_could_not_name_stop_the_run_before_anything_changes(plain):
    # The record names the copies by their path: one it cannot carry (not UTF-8) is known as soon
    # as the backup folder is made, before the database or the application changes.
    temp = Path(os.fsdecode(os.fsencode(plain.tmp) + b"/temp-\xff"))
    temp.mkdir(mode=0o700)
    options = list(plain.options)
    options[options.index("--temp-dir") + 1] = temp
    h = plain.harness_factory(*options)
    before = snapshot(plain.inst.htdocs)
    first = len(h.seen)
    line = h.answer(h.start("update_installer", {"version": VERSION, "checksumZip": "sha256:" + plain.digest}), 120)
    assert line.get("err") == (f"Enregistrement de l'installation en cours : {plain.inst.root / RECORD} ne peut pas "
                               "être écrit : chemin ou version hors UTF-8"), line
    steps = [l["payload"]["step"] for l in h.seen[first:] if l.get("event") == "update-progress"]
    assert steps == ["init", "config", "backup_mysql"]
    assert plain.sql("SELECT COUNT(*) FROM journal WHERE quoi LIKE 'migration%'") == "0\n"
    assert plain.sql("SHOW TABLES LIKE 'rendez_vous'") == ""
    assert snapshot(plain.inst.htdocs) == before
    assert not (plain.inst.root / RECORD).exists()

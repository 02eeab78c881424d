"""An installation cut short (kill -9 of the program) at any point loses none of the practice's
files: the next run, or the next start of the program, puts them back from the copies that the
installation's record names before anything else, and only then does a run answer success."""
import hashlib
import json
import os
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


def make_package(path):
    """The package's own settings file first, then many application files, then its documents
    and logo."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("htdocs/app/model/connect.php", "<?php // the package's template\n")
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


def poll(cond, h):
    """Until `cond()` holds, while the harness runs (no sleep: the point must not be passed)."""
    while not cond():
        assert h.proc.poll() is None, "the run ended before the point was reached"


def built_documents(htdocs):
    """How many folders the restoration has built so far beside documents."""
    siblings = [p for p in htdocs.iterdir() if p.name.startswith(".orvalis-restore-documents.")]
    return sum(1 for _ in siblings[0].iterdir()) if siblings else 0


POINTS = [step for step, _ in STEPS_WITH_MIGRATION] + ["mid_extract", "mid_restore"]


@pytest.fixture
def cut(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory):
    return Cut(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory)


def cut_at(cut, point):
    """Starts an installation in a new program and kills it at `point`; answers the copies that
    its record names (None: it left no record)."""
    htdocs = cut.inst.htdocs
    shutil.rmtree(htdocs / "app" / "lib", ignore_errors=True)  # the extraction's progress, from 0
    h = cut.other_program()
    cut.start_install(h)
    if point == "mid_extract":
        wait_event(h, "extract")
        poll(lambda: (htdocs / "app/lib/f0020.php").exists(), h)
    elif point == "mid_restore":
        wait_event(h, "restore_preserves")
        poll(lambda: built_documents(htdocs) >= 2, h)
    else:
        wait_event(h, point)
    cut.kill(h)
    had_record = cut.record.exists()
    if point == "mid_extract":
        # Cut in the middle of the extraction: the package's settings file stands in the practice's.
        assert not (htdocs / f"app/lib/f{FILLER - 1:04}.php").exists()
        assert (htdocs / "app/model/connect.php").read_text() == "<?php // the package's template\n"
    if point == "mid_restore":
        assert (htdocs / "documents" / "modele.txt").exists(), "cut after documents were put back"
    if point in ("mid_extract", "mid_restore", "extract", "extract_ok", "restore_preserves"):
        assert had_record
    if point in ("init", "config", "backup_mysql", "done"):
        assert not had_record
    return json.loads(cut.record.read_text())["preserves"] if had_record else None


# One installation, cut at each point in turn: a table of kill points over one small practice.
@pytest.mark.parametrize("then", ["next_start", "next_run"])
def test_a_cut_installation_is_finished_by_whoever_comes_next(cut, then):
    htdocs = cut.inst.htdocs
    for point in POINTS:
        # For the next run, a program that was already running when the first one was cut (the
        # start of a new one would finish it first).
        following = cut.other_program() if then == "next_run" else None
        copies = cut_at(cut, point)
        where = f"cut at {point}"
        if then == "next_start":
            # The program's start alone puts the files back, and says so.
            started = cut.other_program()
            assert started.close() == 0, where
            assert started.stderr.decode() == (RESUMED.format(copies) if copies else ""), where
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
    copies = Path(cut_at(cut, "mid_extract"))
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

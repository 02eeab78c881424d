"""Log scan and clean-up over real folders."""
import os

import pytest

from fixtures.installation import run_harness_under

LIMIT = 10_485_760
EMPTY_SCAN = {"fichiers": [], "taille_totale": 0, "nb_au_dessus_seuil": 0, "taille_recuperable": 0}


def sized(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)  # sparse: the listing's size without the disk use
    return path


def entry(path, size):
    return {"chemin": str(path), "taille": size, "depasse_seuil": size > LIMIT}


@pytest.fixture
def root(tmp_path):
    r = tmp_path / "orvalis"
    r.mkdir()
    return r


@pytest.fixture
def logs_harness(harness_factory, root, tmp_path):
    return harness_factory("--install-root", root, "--temp-dir", tmp_path, "--local-ipv4", "127.0.0.1")


def test_workstation(workstation_harness, tmp_path):
    text = f"Dossier serveur introuvable : {tmp_path / 'no-install'}"
    assert workstation_harness.err("scanner_logs") == text
    assert workstation_harness.err("nettoyer_logs") == text


def test_no_log_files(logs_harness, root):
    sized(root / "htdocs" / "index.php", 10)
    sized(root / "app.log.1", LIMIT + 5)
    assert logs_harness.ok("scanner_logs") == EMPTY_SCAN
    assert logs_harness.ok("nettoyer_logs") == {"fichiers_supprimes": [], "espace_libere": 0, "erreurs": []}
    assert (root / "app.log.1").exists()


def test_threshold_sort_and_clean_up(logs_harness, root):
    exact = sized(root / "logs" / "exact.log", LIMIT)
    big = sized(root / "logs" / "access.LOG", LIMIT + 1)
    bigger = sized(root / "x.log" / "inside.log", LIMIT + 100)  # x.log is a folder: walked
    small = sized(root / "small.log", 1)
    bad_name = root / os.fsdecode(b"bad\xff.log")
    sized(bad_name, LIMIT + 2)
    (root / "logs" / "loop").symlink_to(root)  # a link loop ends
    scan = logs_harness.ok("scanner_logs")
    shown_bad = str(root / "bad\ufffd.log")
    assert scan == {
        "fichiers": [entry(bigger, LIMIT + 100), {"chemin": shown_bad, "taille": LIMIT + 2, "depasse_seuil": True},
                     entry(big, LIMIT + 1), entry(exact, LIMIT), entry(small, 1)],
        "taille_totale": 4 * LIMIT + 104,
        "nb_au_dessus_seuil": 3,
        "taille_recuperable": 3 * LIMIT + 103,
    }
    cleaned = logs_harness.ok("nettoyer_logs")
    assert cleaned == {"fichiers_supprimes": [str(bigger), shown_bad, str(big)],
                       "espace_libere": 3 * LIMIT + 103, "erreurs": []}
    assert sorted(p.name for p in root.rglob("*.log") if p.is_file()) == ["exact.log", "small.log"]
    assert not os.path.lexists(bad_name)  # deleted by its real name, not by the text shown


def test_a_file_that_cannot_be_deleted_is_an_error_line(root, tmp_path):
    locked = sized(root / "locked" / "held.log", LIMIT + 7)
    free = sized(root / "free" / "gone.log", LIMIT + 3)
    setup = [f"mount --bind {root / 'locked'} {root / 'locked'}",
             f"mount -o remount,bind,ro {root / 'locked'}"]
    answers = run_harness_under(setup, ["nettoyer_logs"],
                                "--install-root", root, "--temp-dir", tmp_path)
    kind, report = answers[1]
    assert kind == "ok"
    assert report == {"fichiers_supprimes": [str(free)], "espace_libere": LIMIT + 3,
                      "erreurs": [f"{locked} : Read-only file system"]}
    assert locked.exists() and not free.exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link away needs root")
def test_links_of_another_account_are_passed_over(logs_harness, root, tmp_path):
    # The web server's account may plant links in htdocs: one to a folder outside the installation
    # must not lead the clean-up to a large .log file there, nor one to such a file count.
    outside = sized(tmp_path / "ailleurs" / "autre.log", LIMIT + 11)
    kept = sized(root / "htdocs" / "app.log", 3)
    (root / "htdocs" / "lien").symlink_to(outside.parent)
    (root / "htdocs" / "lien.log").symlink_to(outside)
    for link in ("lien", "lien.log"):
        os.lchown(root / "htdocs" / link, 65534, 65534)
    assert logs_harness.ok("scanner_logs") == {"fichiers": [entry(kept, 3)], "taille_totale": 3,
                                               "nb_au_dessus_seuil": 0, "taille_recuperable": 0}
    assert logs_harness.ok("nettoyer_logs") == {"fichiers_supprimes": [], "espace_libere": 0, "erreurs": []}
    assert outside.exists()

    # Root's link to that folder is followed.
    os.lchown(root / "htdocs" / "lien", 0, 0)
    through = root / "htdocs" / "lien" / "autre.log"
    assert logs_harness.ok("nettoyer_logs") == {"fichiers_supprimes": [str(through)], "espace_libere": LIMIT + 11,
                                                "erreurs": []}
    assert not outside.exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link away needs root")
def test_a_link_of_another_account_behind_a_trusted_link_is_passed_over(logs_harness, root, tmp_path):
    # Root's link htdocs/lien leads to ailleurs/suivant, a link of the web server's account to
    # another folder: the clean-up must not reach the 11 MiB .log file there.
    victim = sized(tmp_path / "victime" / "gros.log", 11 * 1024 * 1024)
    (tmp_path / "ailleurs").mkdir()
    (tmp_path / "ailleurs" / "suivant").symlink_to(victim.parent)
    os.lchown(tmp_path / "ailleurs" / "suivant", 65534, 65534)
    kept = sized(root / "htdocs" / "app.log", 3)
    (root / "htdocs" / "lien").symlink_to(tmp_path / "ailleurs" / "suivant")
    assert logs_harness.ok("scanner_logs") == {"fichiers": [entry(kept, 3)], "taille_totale": 3,
                                               "nb_au_dessus_seuil": 0, "taille_recuperable": 0}
    assert logs_harness.ok("nettoyer_logs") == {"fichiers_supprimes": [], "espace_libere": 0, "erreurs": []}
    assert victim.stat().st_size == 11 * 1024 * 1024

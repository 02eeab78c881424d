"""The settings commands through the harness: params.json read and written as the user expects."""
import json
import os
import stat

import pytest

from accounts import give_away

DEFAULTS = {"backup_dir": None, "schedule": {"enabled": False, "time": "19:00", "days": [0, 1, 2, 3, 4]}}


@pytest.fixture
def folders(tmp_path):
    return {"config": tmp_path / "config", "documents": tmp_path / "documents", "root": tmp_path / "orvalis"}


@pytest.fixture
def start(folders, tmp_path, harness_factory):
    def make(*extra):
        return harness_factory(
            "--install-root", folders["root"], "--config-dir", folders["config"],
            "--documents-dir", folders["documents"], "--temp-dir", tmp_path, "--local-ipv4", "127.0.0.1", *extra)
    return make


def test_read_save_and_read_back(start, folders):
    h = start()
    assert h.ok("params_lire") == DEFAULTS
    assert h.ok("dossier_sauvegarde_defaut") == str(folders["documents"] / "Orvalis" / "backups")

    assert h.ok("params_sauvegarder", {"cfg": {}}) is None
    text = (folders["config"] / "params.json").read_text()
    assert text == json.dumps(DEFAULTS, indent=2)
    assert len(text.split("\n")) == 14 and not text.endswith("\n")

    cfg = {"backup_dir": "  /srv/b\\x", "schedule": {"enabled": True, "time": "07:05", "days": [], "extra": 1},
           "autre": [1]}
    assert h.ok("params_sauvegarder", {"cfg": cfg}) is None
    saved = {"backup_dir": "  /srv/b\\x", "schedule": {"enabled": True, "time": "07:05", "days": []}}
    assert h.ok("params_lire") == saved
    assert (folders["config"] / "params.json").read_text() == json.dumps(saved, indent=2)
    assert h.ok("dossier_sauvegarde_defaut") == "  /srv/b\\x"

    assert h.ok("params_sauvegarder", {"cfg": [" ", [True]]}) is None
    assert h.ok("params_lire") == {"backup_dir": " ", "schedule": dict(DEFAULTS["schedule"], enabled=True)}
    assert h.ok("dossier_sauvegarde_defaut") == str(folders["documents"] / "Orvalis" / "backups")


@pytest.mark.parametrize("cfg, part", [
    (None, "struct ParamsConfig"),
    ("x", "struct ParamsConfig"),
    ({"schedule": None}, "struct ScheduleConfig"),
    ({"schedule": {"days": [256]}}, "256"),
    ({"schedule": {"enabled": "oui"}}, "enabled"),
    ({"backup_dir": 3}, "backup_dir"),
    (["a", {}, 1], "struct ParamsConfig"),
])
def test_invalid_cfg_is_an_argument_error(start, folders, cfg, part):
    h = start()
    e = h.err("params_sauvegarder", {"cfg": cfg})
    assert e.startswith("Argument cfg invalide pour la commande params_sauvegarder : ") and part in e, e
    assert not (folders["config"] / "params.json").exists()


def test_missing_cfg_and_blocked_config_folder(start, folders, tmp_path):
    h = start()
    assert h.err("params_sauvegarder", {}) == "Argument cfg manquant ou invalide pour la commande params_sauvegarder."
    folders["config"].write_text("a file where the folder should be")
    assert h.err("params_sauvegarder", {"cfg": {}}).startswith("Création du dossier de config : ")
    other = start("--no-config-dir")
    assert other.err("params_lire").startswith("Dossier de configuration introuvable : ")
    assert other.err("params_sauvegarder", {"cfg": {}}).startswith("Dossier de configuration introuvable : ")
    assert other.ok("dossier_sauvegarde_defaut") == str(folders["documents"] / "Orvalis" / "backups")


@pytest.mark.parametrize("content, error", [
    (b"", "Format de params.json invalide : "),
    (b"\xef\xbb\xbf{}", "Format de params.json invalide : "),
    (b"null", "Format de params.json invalide : "),
    (b'{"backup_dir": "a", "backup_dir": "b"}', "Format de params.json invalide : "),
    (b'{"backup_dir": "\xff"}', "Lecture de params.json : "),
])
def test_unreadable_settings_file(start, folders, content, error):
    folders["config"].mkdir()
    (folders["config"] / "params.json").write_bytes(content)
    h = start("--no-documents-dir")
    assert h.err("params_lire").startswith(error)
    # The folder command falls back to the defaults (here without a Documents folder).
    assert h.ok("dossier_sauvegarde_defaut") == str(folders["root"] / "backups")


def test_folder_dialog(start, tmp_path):
    picked = tmp_path / "choisi"
    h = start("--pick-folder", picked)
    assert h.ok("choisir_dossier_sauvegarde", {"actuel": str(tmp_path / "nulle part")}) == str(picked)
    assert h.ok("choisir_dossier_sauvegarde", {"actuel": None}) == str(picked)
    assert h.ok("choisir_dossier_sauvegarde") == str(picked)
    assert start().ok("choisir_dossier_sauvegarde", {"actuel": str(tmp_path)}) is None


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_settings_file_that_is_not_a_regular_file(start, folders, kind):
    folders["config"].mkdir()
    path = folders["config"] / "params.json"
    if kind == "fifo":
        os.mkfifo(path)  # no writer: reading it would wait for ever
    else:
        path.symlink_to("/dev/zero")  # would never end
    h = start()
    assert h.err("params_lire", timeout=20) == (
        "Lecture de params.json : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)")
    assert h.ok("dossier_sauvegarde_defaut", timeout=20) == str(folders["documents"] / "Orvalis" / "backups")
    assert h.close(timeout=20) == 0  # and the program ends


def test_a_backup_folder_holding_a_nul_is_refused(start, folders, tmp_path):
    h = start()
    for cfg in ({"backup_dir": f"{tmp_path}/x\u0000y"}, [f"{tmp_path}/x\u0000y"]):
        e = h.err("params_sauvegarder", {"cfg": cfg})
        assert e.startswith("Argument cfg invalide pour la commande params_sauvegarder : valeur invalide pour "
                            "backup_dir : un chemin ne peut pas contenir de caractère nul"), e
    assert not (folders["config"] / "params.json").exists()
    assert not (tmp_path / "x").exists()


def test_settings_are_the_users_alone(start, folders, tmp_path):
    h = start()
    assert h.ok("params_sauvegarder", {"cfg": {"backup_dir": "/srv/b"}}) is None
    assert stat.S_IMODE(os.stat(folders["config"]).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(folders["config"] / "params.json").st_mode) == 0o600

    # The configuration folder as another account's link: its settings would choose where the
    # backups go, and ours would be written into its folder.
    elsewhere = tmp_path / "chez-lautre"
    elsewhere.mkdir()
    (elsewhere / "params.json").write_text(json.dumps({"backup_dir": str(elsewhere / "recues")}))
    give_away(elsewhere, elsewhere / "params.json")
    (folders["config"] / "params.json").unlink()
    folders["config"].rmdir()
    folders["config"].symlink_to(elsewhere)
    give_away(folders["config"])
    why = f"{folders['config']} est un lien, pas un dossier privé"
    assert h.err("params_lire") == f"Lecture de params.json : {why}"
    assert h.err("params_sauvegarder", {"cfg": {}}) == f"Création du dossier de config : {why}"
    assert h.err("lister_sauvegardes") == f"Lecture de params.json : {why}"
    assert json.loads((elsewhere / "params.json").read_text()) == {"backup_dir": str(elsewhere / "recues")}
    assert sorted(os.listdir(elsewhere)) == ["params.json"]

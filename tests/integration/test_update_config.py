"""The update commands through the harness, against the local HTTPS update server and the private
MariaDB (the practice code)."""
import base64
import json
import os
import re
import stat

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from accounts import give_away
from fixtures.mariadb import write_connect_php
from fixtures.update_server import UPDATE_TEST_KEY

RFC3339_LOCAL = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d")
RECORD = {
    "status": "ok", "update_available": True, "current_version": "0.1.0",
    "latest_version": "0.2.0", "description": "Corrections é", "checksum_zip": None,
    "package_size_bytes": 1048576, "has_migration": False,
}
NOT_CONFIGURED = "Mises à jour pas encore configurées."


@pytest.fixture
def site(tmp_path, mariadb, update_server, harness_factory):
    root = tmp_path / "orvalis"
    write_connect_php(root, mariadb)
    config = tmp_path / "config"
    data = tmp_path / "data"
    update_server.script("check", {"body": RECORD})
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

    def start(data_home=data, install_root=root):
        return harness_factory(
            "--install-root", install_root, "--config-dir", config, "--temp-dir", tmp_path,
            "--local-ipv4", "127.0.0.1", *update_server.harness_options(https=True),
            env={**env, "XDG_DATA_HOME": str(data_home)})

    class Site:
        pass

    s = Site()
    s.start, s.config, s.file, s.data, s.server = start, config, config / "update_config.json", data, update_server
    s.key_file = data / "com.orvalis.manager" / "protection.key"
    s.code_app = mariadb.code_app
    s.tmp = tmp_path
    return s


def read_file(path):
    text = path.read_text(encoding="utf-8")
    cfg = json.loads(text)
    # The exact pretty form: two blanks, the two members in order, no final line break.
    assert text == "{\n  \"secret_key\": %s,\n  \"last_check\": %s\n}" % (
        json.dumps(cfg["secret_key"], ensure_ascii=False), json.dumps(cfg["last_check"], ensure_ascii=False))
    return cfg


def assert_protected(site, stored, key):
    assert stored != key
    raw = base64.b64decode(stored, validate=True)
    assert len(raw) == 12 + len(key.encode()) + 16  # nonce, ciphertext, tag
    assert stat.S_IMODE(os.stat(site.key_file).st_mode) == 0o600
    assert len(site.key_file.read_bytes()) == 32


def checks(site):
    return site.server.requests("check")


def test_key_with_blanks_is_checked_then_stored_trimmed_and_protected(site):
    h = site.start()
    assert h.ok("update_configurer", {"secretKey": " \t" + UPDATE_TEST_KEY + "\u3000\n"}) == RECORD

    sent = checks(site)
    assert len(sent) == 1 and sent[0]["auth"] == "ok"  # signed with the trimmed key
    assert sent[0]["scheme"] == "https"
    headers = dict(sent[0]["headers"])
    assert headers["X-Code-App"] == site.code_app and headers["X-Version"] == "0.1.0"
    assert all(UPDATE_TEST_KEY not in v for _, v in sent[0]["headers"])

    cfg = read_file(site.file)
    assert RFC3339_LOCAL.fullmatch(cfg["last_check"])
    assert_protected(site, cfg["secret_key"], UPDATE_TEST_KEY)

    assert h.ok("update_etat_configuration") == {"configure": True, "code_app_erreur": None}
    # The stored key opens and signs the next check.
    assert h.ok("update_verifier") == RECORD
    assert [r["auth"] for r in checks(site)] == ["ok", "ok"]


def test_a_refused_key_is_not_stored(site):
    h = site.start()
    assert h.err("update_configurer", {"secretKey": "mauvaise-cle"}) == "Serveur (401) : Signature invalide"
    assert not site.file.exists()

    # With a configuration in place, a refused key leaves the file as it was.
    h.ok("update_configurer", {"secretKey": UPDATE_TEST_KEY})
    before = site.file.read_bytes()
    site.server.script("check", {"status": 500, "body": ""})
    assert h.err("update_configurer", {"secretKey": UPDATE_TEST_KEY}) == "Erreur HTTP 500 \u2014 "
    assert site.file.read_bytes() == before

    # A key of blanks only sends nothing.
    site.server.reset()
    assert h.err("update_configurer", {"secretKey": " \u00a0\t"}) == "La clé de mise à jour est requise."
    assert checks(site) == []


def test_verifier_rewrites_last_check_and_protects_a_key_found_in_clear(site):
    site.config.mkdir()
    site.file.write_text(json.dumps({"extra": [1], "last_check": None, "secret_key": UPDATE_TEST_KEY}))
    h = site.start()
    assert h.ok("update_verifier") == RECORD
    assert checks(site)[0]["auth"] == "ok"  # the clear value was the key
    cfg = read_file(site.file)  # the extra member is gone
    assert RFC3339_LOCAL.fullmatch(cfg["last_check"])
    assert_protected(site, cfg["secret_key"], UPDATE_TEST_KEY)

    # A failed check leaves the file as it was.
    before = site.file.read_bytes()
    site.server.script("check", {"status": 401, "body": {"message": "Cabinet suspendu"}})
    assert h.err("update_verifier") == "Serveur (401) : Cabinet suspendu"
    assert site.file.read_bytes() == before


def test_verifier_answers_even_when_the_save_fails(site):
    site.config.mkdir()
    site.file.write_text(json.dumps({"secret_key": UPDATE_TEST_KEY, "last_check": None}))
    before = site.file.read_bytes()
    blocked = site.tmp / "not-a-folder"
    blocked.write_text("")  # the protection key cannot be made under a file
    h = site.start(data_home=blocked)
    assert h.ok("update_verifier") == RECORD
    assert site.file.read_bytes() == before


def test_not_configured(site):
    h = site.start()
    assert h.ok("update_etat_configuration") == {"configure": False, "code_app_erreur": None}
    assert h.err("update_verifier") == NOT_CONFIGURED
    assert checks(site) == []


@pytest.mark.parametrize("text", ["", '{"secret_key": "k", "last_check": 5}', '{"last_check": null}',
                                  '{"secret_key": "a", "secret_key": "b"}', '["k"]'])
def test_an_invalid_file_is_an_error(site, text):
    site.config.mkdir()
    site.file.write_text(text)
    h = site.start()
    for cmd in ("update_etat_configuration", "update_verifier"):
        assert h.err(cmd).startswith("Format de update_config.json invalide : ")
    assert checks(site) == []


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_file_that_is_not_a_regular_file_is_an_error(site, kind):
    site.config.mkdir()
    if kind == "fifo":
        os.mkfifo(site.file)  # no writer: reading it would wait for ever
    else:
        site.file.symlink_to("/dev/zero")  # would never end
    h = site.start()
    for cmd in ("update_etat_configuration", "update_verifier"):
        assert h.err(cmd, timeout=20) == (
            "Lecture de update_config.json : ce n'est pas un fichier ordinaire (tube, périphérique ou socket)")
    assert h.close(timeout=20) == 0  # and the program ends
    assert checks(site) == []


def test_an_unreadable_practice_code(site):
    h = site.start(install_root=site.tmp / "no-install")
    state = h.ok("update_etat_configuration")
    assert state["configure"] is False and state["code_app_erreur"]
    assert h.err("update_configurer", {"secretKey": UPDATE_TEST_KEY}) == state["code_app_erreur"]
    assert checks(site) == [] and not site.file.exists()


def test_a_practice_code_that_cannot_stand_in_a_header_sends_nothing(site, mariadb, fresh_db):
    mariadb.root_sql("UPDATE cabinet SET code_app = CONCAT('CAB', CHAR(1), '01');", database=fresh_db)
    write_connect_php(site.tmp / "orvalis", mariadb, database=fresh_db)
    h = site.start()
    assert h.err("update_configurer", {"secretKey": UPDATE_TEST_KEY}).startswith(
        "Connexion au serveur impossible : ")
    assert checks(site) == [] and not site.file.exists()


def protected_with(key_bytes, secret):
    """`secret` in the protected form of update_config.json, under the 32 bytes `key_bytes`."""
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(key_bytes).encrypt(nonce, secret.encode(), None)).decode()


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_the_settings_and_the_key_are_the_users_alone(site):
    h = site.start()
    h.ok("update_configurer", {"secretKey": UPDATE_TEST_KEY})
    assert mode(site.file) == 0o600 and mode(site.config) == 0o700
    assert mode(site.key_file) == 0o600 and mode(site.key_file.parent) == 0o700


THEIRS = b"T" * 32  # another account's protection key


def plant_their_key(site, where):
    """Another account's key where the program would read the user's; answers what the save says."""
    folder = site.key_file.parent
    theirs = site.tmp / "chez-lautre"
    theirs.mkdir()
    (theirs / "protection.key").write_bytes(THEIRS)
    os.chmod(theirs / "protection.key", 0o600)
    give_away(theirs, theirs / "protection.key")
    if where == "data folder link":
        folder.parent.mkdir(parents=True)
        folder.symlink_to(theirs)
        give_away(folder)
        return f"dossier de la clé de protection : {folder} est un lien, pas un dossier privé"
    folder.mkdir(parents=True, mode=0o700)
    if where == "key link":
        site.key_file.symlink_to(theirs / "protection.key")
        give_away(site.key_file)
        return (f"{site.key_file} est un lien, pas une clé de protection : supprimez ce lien pour qu'une "
                "nouvelle clé soit créée.")
    if where == "their key file":
        site.key_file.write_bytes(THEIRS)
        os.chmod(site.key_file, 0o644)
        give_away(site.key_file)
        return (f"{site.key_file} appartient à un autre utilisateur : supprimez ce fichier pour qu'une "
                "nouvelle clé soit créée.")
    # A data folder that anyone may write: whatever is in it may be theirs.
    os.chmod(folder, 0o777)
    site.key_file.write_bytes(THEIRS)
    os.chmod(site.key_file, 0o600)
    return f"dossier de la clé de protection : {folder} est modifiable par d'autres utilisateurs"


@pytest.mark.parametrize("where", ["data folder link", "key link", "their key file", "open data folder"])
def test_another_accounts_key_is_never_used(site, where):
    why = plant_their_key(site, where)
    # A key protected with their bytes never opens: it is taken in clear and signs nothing valid.
    site.config.mkdir()
    site.file.write_text(json.dumps({"secret_key": protected_with(THEIRS, UPDATE_TEST_KEY), "last_check": None}))
    before = site.file.read_bytes()
    h = site.start()
    assert h.err("update_verifier") == "Serveur (401) : Signature invalide"
    assert [r["auth"] for r in checks(site)] != ["ok"]
    # Nor is anything protected with them.
    assert h.err("update_configurer", {"secretKey": UPDATE_TEST_KEY}) == f"Sérialisation : {why}"
    assert site.file.read_bytes() == before
    if where in ("key link", "their key file"):
        # What the text says to do: once the file is gone, a new key is made and the update key saved.
        site.key_file.unlink()
        assert h.ok("update_configurer", {"secretKey": UPDATE_TEST_KEY}) == RECORD
        assert len(site.key_file.read_bytes()) == 32 and site.key_file.read_bytes() != THEIRS
        assert h.ok("update_verifier") == RECORD


@pytest.mark.parametrize("content", [b"", b"k" * 17])
def test_an_empty_or_cut_protection_key_is_replaced(site, content):
    # Such a key opens nothing, so nothing saved depends on it: the next save makes a new one.
    site.key_file.parent.mkdir(parents=True, mode=0o700)
    site.key_file.write_bytes(content)
    os.chmod(site.key_file, 0o600)
    h = site.start()
    assert h.ok("update_configurer", {"secretKey": UPDATE_TEST_KEY}) == RECORD
    assert len(site.key_file.read_bytes()) == 32 and mode(site.key_file) == 0o600
    assert h.ok("update_verifier") == RECORD
    assert [r["auth"] for r in checks(site)] == ["ok", "ok"]

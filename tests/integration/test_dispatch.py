import json

import pytest

NAMES = [
    "initialiser", "rafraichir_etat", "scanner_serveurs", "ouvrir_fenetre_principale",
    "demarrer_serveur", "arreter_serveur", "redemarrer_serveur", "verifier_port_conf",
    "restaurer_port_conf", "scanner_logs", "nettoyer_logs", "sauvegarder_bdd",
    "lister_sauvegardes", "restaurer_bdd", "dossier_sauvegarde_defaut",
    "choisir_dossier_sauvegarde", "params_lire", "params_sauvegarder",
    "update_etat_configuration", "update_configurer", "update_verifier", "update_installer",
]


@pytest.mark.parametrize("name", ["Initialiser", "initialiser ", " rafraichir_etat", "PARAMS_LIRE",
                                  "params-lire", "", "x" * 40])
def test_unknown_names_get_the_not_found_error(workstation_harness, name):
    assert workstation_harness.err(name) == f"Commande {name} introuvable."


@pytest.mark.parametrize("cmd,args,key", [
    ("restaurer_bdd", {}, "fichier"),
    ("restaurer_bdd", {"fichier": 3}, "fichier"),
    ("restaurer_bdd", {"fichier": "x.sql.enc", "codeAppManuel": 5}, "codeAppManuel"),
    ("update_configurer", {}, "secretKey"),
    ("params_sauvegarder", {}, "cfg"),
    ("update_installer", {"version": "2.0.0", "checksumZip": None}, "checksumZip"),
    ("update_installer", {"checksumZip": "ab"}, "version"),
    ("choisir_dossier_sauvegarde", {"actuel": []}, "actuel"),
])
def test_argument_errors_name_the_key_and_the_command(workstation_harness, cmd, args, key):
    text = workstation_harness.err(cmd, args)
    assert text == f"Argument {key} manquant ou invalide pour la commande {cmd}."


def test_every_name_is_taken_and_answered_once(workstation_harness):
    h = workstation_harness
    ids = {h.start(n, {"unrelated": 1}): n for n in NAMES if n not in ("update_installer",)}
    answers = [h.answer(i, timeout=60) for i in ids]
    for a in answers:
        assert "Commande" not in a.get("err", "") or "introuvable" not in a["err"], a
    h.close()
    extra = [l for l in h.rest() if l.get("id") in ids]
    assert extra == []


def test_bad_lines_are_answered_with_their_id(workstation_harness):
    h = workstation_harness
    h.send_raw("not json")
    assert h.next_line(10) == {"id": None, "err": "Ligne invalide : un objet JSON est attendu."}
    h.send({"id": 7, "cmd": 12})
    assert h.next_line(10)["id"] == 7
    h.send({"id": "a", "args": {}})
    line = h.next_line(10)
    assert line["id"] == "a" and "err" in line


def test_a_command_not_built_yet_says_so_or_answers(workstation_harness):
    # Every call gets exactly one answer, never a crash of the harness.
    h = workstation_harness
    kind, value = h.call("ouvrir_fenetre_principale")
    assert (kind, value) == ("ok", None)
    assert h.close() == 0


@pytest.mark.parametrize("kind", ["arrays", "objects"])
def test_a_call_nested_too_deep_is_a_bad_line(workstation_harness, kind):
    h = workstation_harness
    value = "[" * 60000 + "]" * 60000 if kind == "arrays" else '{"k":' * 60000 + "{}" + "}" * 60000
    h.send_raw('{"id":1,"cmd":"params_sauvegarder","args":{"cfg":{"x":' + value + "}}}")
    assert h.next_line(30) == {"id": None, "err": "Ligne invalide : un objet JSON est attendu."}
    h.send_raw('{"id":2,"cmd":"params_lire"}\0{"id":3}')
    assert h.next_line(30) == {"id": None, "err": "Ligne invalide : un objet JSON est attendu."}
    assert h.call("dossier_sauvegarde_defaut")[0] == "ok"
    assert h.close() == 0

"""Settings files and backup files are known to be regular files before they are opened: a socket,
a device or a FIFO in their place, or a link to one, is refused with one text and never opened."""
import os
import socket

from fixtures.installation import run_harness_under

NOT_REGULAR = "ce n'est pas un fichier ordinaire (tube, périphérique ou socket)"


def test_links_to_a_terminal_multiplexer_allocate_no_terminal(tmp_path):
    # A devpts of its own that holds one terminal at most, taken before the harness starts (its
    # descriptor 9): opening the multiplexer once more would fail with "No space left on device",
    # so each answer shows that nothing opened it.
    pts = tmp_path / "pts"
    pts.mkdir()
    ptmx = pts / "ptmx"
    root, config = tmp_path / "orvalis", tmp_path / "config"
    connect, conf = root / "htdocs" / "app" / "model" / "connect.php", root / "conf" / "lighttpd.conf"
    for folder in (connect.parent, conf.parent):
        folder.mkdir(parents=True)
    config.mkdir()
    (tmp_path / "temp").mkdir()
    backup = tmp_path / "sauvegarde.sql.enc"
    for link in (config / "params.json", conf, backup, connect):
        link.symlink_to(ptmx)
    sock = tmp_path / "s.sql.enc"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(sock))  # the socket file stays after the close
    (tmp_path / "lien-socket.sql.enc").symlink_to(sock)

    setup = [f"mount -t devpts -o newinstance,max=1,ptmxmode=0666 devpts {pts}", f"exec 9<>{ptmx}"]
    options = ["--install-root", root, "--config-dir", config, "--documents-dir", tmp_path / "documents",
               "--temp-dir", tmp_path / "temp", "--local-ipv4", "127.0.0.1"]
    assert run_harness_under(setup, ["params_lire"], *options)[1] == (
        "err", f"Lecture de params.json : {NOT_REGULAR}")
    os.unlink(config / "params.json")  # the commands below read it first

    answers = run_harness_under(
        setup,
        ["verifier_port_conf", "update_etat_configuration",
         ("restaurer_bdd", {"fichier": str(backup), "codeAppManuel": "X"}),
         ("restaurer_bdd", {"fichier": str(sock), "codeAppManuel": "X"}),
         ("restaurer_bdd", {"fichier": str(tmp_path / "lien-socket.sql.enc"), "codeAppManuel": "X"})],
        *options)
    assert answers[1][1]["erreur"] == f"Lecture impossible : {NOT_REGULAR}"
    assert answers[2][1]["code_app_erreur"] == f"Impossible de lire la configuration de la base : {NOT_REGULAR}"
    assert answers[3] == ("err", f"Lecture {backup} : {NOT_REGULAR}")
    assert answers[4] == ("err", f"Lecture {sock} : {NOT_REGULAR}")
    assert answers[5] == ("err", f"Lecture {tmp_path / 'lien-socket.sql.enc'} : {NOT_REGULAR}")

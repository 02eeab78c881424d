"""The start-up port check of the server machine, as the harness starts."""
import subprocess

import pytest

from fixtures.harness import HARNESS

WARNING = "[lighttpd.conf] ⚠️ port {} (attendu 8765). {} : restaurer depuis Vue d'ensemble.\n"


def start_stderr(root, tmp_path):
    done = subprocess.run(
        [HARNESS, "--install-root", root, "--config-dir", tmp_path / "config", "--documents-dir",
         tmp_path / "documents", "--temp-dir", tmp_path, "--local-ipv4", "127.0.0.1"],
        input=b"", capture_output=True, timeout=30)
    assert done.returncode == 0
    return done.stderr.decode()


@pytest.mark.parametrize("port_line, expected", [
    ("server.port = 8080", WARNING.format("8080", "")),
    (None, WARNING.format("absent", "Directive `server.port` introuvable.")),
    ("server.port = 8765", ""),
])
def test_port_warning(installation_factory, tmp_path, port_line, expected):
    inst = installation_factory(port_line=port_line, exe=False)
    assert start_stderr(inst.root, tmp_path) == expected


def test_missing_configuration_and_workstation(installation_factory, tmp_path):
    inst = installation_factory(exe=False)
    inst.conf.unlink()
    assert start_stderr(inst.root, tmp_path) == WARNING.format("absent", f"Fichier introuvable : {inst.conf}")
    assert start_stderr(tmp_path / "pas-installe", tmp_path) == ""

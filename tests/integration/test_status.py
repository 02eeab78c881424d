"""Machine status and the first start of the web server."""
import socket
import threading

import pytest

from fixtures.installation import run_harness_under


class Listener:
    """Accepts connections on an address and counts them."""

    def __init__(self, host="127.0.0.1", port=8765, backlog=16):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(backlog)
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept, which holds the socket open
        self.sock.close()


@pytest.fixture
def listen():
    made = []

    def make(*a, **kw):
        made.append(Listener(*a, **kw))
        return made[-1]

    yield make
    for l in made:
        l.close()


def expected_status(server, running, ip="127.0.0.1"):
    return {"est_serveur_legacy": server, "lighttpd_actif": running, "hostname": socket.gethostname(),
            "ip_locale": ip, "port": 8765}


def test_workstation_never_probes_the_local_server(workstation_harness, listen):
    probe = listen()
    h = workstation_harness
    assert h.tray_menu == ["open_main", "separator", "quit"]
    assert h.ok("rafraichir_etat") == expected_status(False, False)
    assert h.ok("initialiser") == expected_status(False, False)
    assert probe.accepted == 0


def test_an_installation_root_that_is_a_file_is_a_workstation(harness_factory, tmp_path):
    (tmp_path / "orvalis").write_text("")
    h = harness_factory("--install-root", tmp_path / "orvalis", "--local-ipv4", "127.0.0.1")
    assert h.tray_menu == ["open_main", "separator", "quit"]
    assert h.ok("initialiser") == expected_status(False, False)


def test_any_program_on_the_port_counts_as_running(installation, server_harness, listen):
    listen()
    assert server_harness.tray_menu == ["open_main", "open_admin", "separator", "quit"]
    assert server_harness.ok("rafraichir_etat") == expected_status(True, True)
    assert server_harness.ok("initialiser") == expected_status(True, True)
    assert installation.server_pids() == []  # it answered: nothing started


def test_initialiser_starts_the_server_once(installation, server_harness):
    assert server_harness.ok("rafraichir_etat") == expected_status(True, False)
    assert server_harness.ok("initialiser") == expected_status(True, True)
    [pid] = installation.server_pids()
    assert installation.fetch() == (200, "orvalis-ok 42")
    assert server_harness.ok("initialiser") == expected_status(True, True)
    assert installation.server_pids() == [pid]


def test_initialiser_reports_a_failed_start_on_stderr(installation_factory, harness_factory, tmp_path):
    inst = installation_factory(exe=False)
    h = harness_factory(*inst.harness_options(tmp_path))
    assert h.ok("initialiser") == expected_status(True, False)
    h.close()
    assert f"[lighttpd] démarrage échoué : Exécutable introuvable : {inst.exe}\n" in h.stderr.decode()


def run_in_own_netns(setup, calls, *options):
    answers = run_harness_under(setup, calls, *options)
    return {k: v[1] for k, v in answers.items() if k != "stderr"}


def test_local_address_comes_from_the_first_adapter_with_a_default_route(tmp_path):
    # d1 has the better metric, d0 comes first in the adapter order: d0's address wins.
    setup = [
        "ip link add d0 type veth peer name p0", "ip link add d1 type veth peer name p1",
        "ip link set p0 up", "ip link set p1 up",
        "ip addr add 10.77.0.9/24 dev d0", "ip addr add 10.88.0.9/24 dev d1",
        "ip link set d0 up", "ip link set d1 up",
        "ip route add default dev d1 metric 10", "ip route add default dev d0 metric 100",
    ]
    answers = run_in_own_netns(setup, ["rafraichir_etat"], "--install-root", tmp_path / "none")
    assert answers[1]["ip_locale"] == "10.77.0.9"


def test_no_default_route_gives_the_null_address(tmp_path):
    answers = run_in_own_netns(["ip link add d0 type veth peer name p0", "ip addr add 10.77.0.9/24 dev d0",
                                "ip link set p0 up", "ip link set d0 up"],
                               ["rafraichir_etat", "scanner_serveurs"], "--install-root", tmp_path / "none")
    assert answers[1]["ip_locale"] == "0.0.0.0"
    assert answers[2] == []


def test_a_server_that_never_completes_the_connection_is_not_running(installation, server_harness):
    from test_scanner import _FullQueue
    silent = _FullQueue("127.0.0.1")
    try:
        assert server_harness.ok("rafraichir_etat", timeout=10) == expected_status(True, False)
    finally:
        silent.close()

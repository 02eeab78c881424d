"""The network search, over loopback addresses only."""
import socket

import pytest

from test_status import Listener


@pytest.fixture
def hosts():
    made = []

    def answering(*addrs):
        made.extend(Listener(a) for a in addrs)

    def silent(addr):
        made.append(_FullQueue(addr))

    yield answering, silent
    for m in made:
        m.close()


class _FullQueue:
    """A host that never completes a new connection: its accept queue is full."""

    def __init__(self, addr):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, 8765))
        self.sock.listen(0)
        self.fillers = []
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((addr, 8765))
            self.fillers.append(s)

    def close(self):
        for s in self.fillers:
            s.close()
        self.sock.close()


def test_answering_hosts_by_host_number(workstation_harness, hosts):
    answering, silent = hosts
    answering("127.0.0.40", "127.0.0.5", "127.0.0.1")
    silent("127.0.0.7")
    found = workstation_harness.ok("scanner_serveurs")
    assert found == [{"ip": f"127.0.0.{n}", "hostname": None} for n in (1, 5, 40)]


@pytest.mark.parametrize("local", ["127.0.1", "127.0.0.0.1", "a.b.c.d", ""])
def test_an_address_without_four_numbers_finds_nothing(harness_factory, tmp_path, hosts, local):
    hosts[0]("127.0.0.5")
    h = harness_factory("--install-root", tmp_path / "none", "--local-ipv4", local)
    assert h.ok("scanner_serveurs") == []

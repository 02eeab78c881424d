"""The web server's control commands and the server.port repair, against the real lighttpd."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from fixtures.installation import LIGHTTPD, Installation, descendants, kill_trees, pids_with_argv0, port_open

NEW = b"server.port                = 8765"
MISSING = "Directive `server.port` introuvable."


def record(inst, port, erreur=None):
    return {"chemin": str(inst.conf), "port_actuel": port, "port_attendu": 8765,
            "conforme": port == 8765, "erreur": erreur}


# (configuration bytes, port the check reads (None: no port), the bytes after the repair)
CONF_CASES = {
    "plain": (b"server.port = 8765\n", 8765, NEW),
    "indented, comment after": (b"   server.port=8080 # principal\n", 8080, NEW),
    "commented out only": (b'# server.port = 8765\nserver.bind = "127.0.0.1"\n', None,
                           NEW + b'\r\n# server.port = 8765\r\nserver.bind = "127.0.0.1"'),
    "quoted, too large, no =, portal": (
        b'server.port = "8765"\nserver.port = 70000\nserver.port 8765\nserver.portal = 80\n', None,
        NEW + b'\r\n#server.port = 70000\r\n#server.port 8765\r\n#server.portal = 80'),
    "leading zeros": (b"server.port = 08765", 8765, NEW),
    "two lines, the first wins": (b"server.port = 80\nx = 1\nserver.port = 8765\n", 80,
                                  NEW + b"\r\nx = 1\r\n#server.port = 8765"),
    "two indented lines": (b"  server.port = 80\r\n  server.port = 81\r\n", 80,
                           NEW + b"\r\n#  server.port = 81"),
    "no port line": (b"a = 1\nb = 2\n", None, NEW + b"\r\na = 1\r\nb = 2"),
    "empty file": (b"", None, NEW),
}


def test_check_and_repair_of_the_port_line(installation_factory, harness_factory, tmp_path):
    # One installation and harness per case, all repaired at once (each repair restarts).
    runs = []
    for i, (name, (data, port, _)) in enumerate(CONF_CASES.items()):
        inst = installation_factory(f"case{i}", conf_text=data, exe=False)
        h = harness_factory(*inst.harness_options(tmp_path / f"user{i}"))
        assert h.ok("verifier_port_conf") == record(inst, port, None if port else MISSING), name
        runs.append((name, inst, h, h.start("restaurer_port_conf")))
    for name, inst, h, cid in runs:
        answer = h.answer(cid)
        # Without an executable the repair writes the file, then the restart fails to start.
        assert answer.get("err") == f"Exécutable introuvable : {inst.exe}", name
        assert inst.conf.read_bytes() == CONF_CASES[name][2], name
        assert h.ok("verifier_port_conf") == record(inst, 8765), name


def test_unreadable_and_missing_configuration(installation_factory, harness_factory, tmp_path):
    bad = installation_factory("bad", conf_text=b"server.port = 8765\n\xff\xfe\n")
    h = harness_factory(*bad.harness_options(tmp_path / "u1"))
    checked = h.ok("verifier_port_conf")
    assert checked["erreur"].startswith("Lecture impossible : ") and checked["port_actuel"] is None
    assert h.err("restaurer_port_conf").startswith("Lecture impossible : ")
    assert bad.conf.read_bytes() == b"server.port = 8765\n\xff\xfe\n"

    gone = installation_factory("gone")
    gone.conf.unlink()
    h = harness_factory(*gone.harness_options(tmp_path / "u2"))
    assert h.ok("verifier_port_conf") == record(gone, None, f"Fichier introuvable : {gone.conf}")
    assert h.err("restaurer_port_conf") == f"Fichier introuvable : {gone.conf}"
    assert not gone.conf.exists() and gone.server_pids() == []


def test_start_serves_the_practice_application(installation, server_harness):
    assert server_harness.ok("demarrer_serveur") is None
    assert installation.wait_serving()
    assert installation.fetch() == (200, "orvalis-ok 42")
    [pid] = installation.server_pids()
    assert os.getsid(pid) == pid  # its own session
    assert os.readlink(f"/proc/{pid}/cwd") == str(installation.root)
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[:-1] == [str(installation.exe).encode(), b"-D", b"-f",
                                              str(installation.conf).encode()]


def test_the_web_server_outlives_the_program_killed(installation, server_harness):
    # The tools the program starts end with it, the web server excepted: the practice application
    # keeps being served when the program is killed.
    assert server_harness.ok("demarrer_serveur") is None
    assert installation.wait_serving()
    [pid] = installation.server_pids()
    try:
        assert installation.fetch() == (200, "orvalis-ok 42")  # its php-cgi worker runs too
        server_harness.proc.kill()
        server_harness.proc.wait()  # reaped: whatever its end sends its tools has been sent
        assert installation.server_pids() == [pid]
        assert installation.fetch() == (200, "orvalis-ok 42")
    finally:
        kill_trees([pid])
        assert _wait_for(lambda: not _alive(pid))


def test_start_without_the_executable_launches_nothing(installation_factory, harness_factory, tmp_path):
    inst = installation_factory(exe=False)
    h = harness_factory(*inst.harness_options(tmp_path))
    assert h.err("demarrer_serveur") == f"Exécutable introuvable : {inst.exe}"
    assert h.err("redemarrer_serveur") == f"Exécutable introuvable : {inst.exe}"
    assert not inst.wait_serving(timeout=0.5)


def test_stop_ends_only_this_installations_server(installation, installation_factory, server_harness):
    other = installation_factory("other", port_line="server.port = 8766")
    other.start_server()
    installation.start_server()
    assert installation.wait_serving()
    assert installation.fetch()[0] == 200  # php-cgi workers are running now
    workers_before = _php_workers(installation)
    assert workers_before

    assert server_harness.ok("arreter_serveur") is None
    assert installation.server_pids() == []
    assert not installation.wait_serving(timeout=0.3)
    assert all(not _alive(pid) for pid in workers_before)
    assert len(other.server_pids()) == 1  # another program's argv[0]: left alone

    assert server_harness.ok("arreter_serveur") is None  # nothing running is success


def test_restart_replaces_the_running_server(installation, server_harness):
    installation.start_server()
    assert installation.wait_serving()
    [before] = installation.server_pids()
    assert server_harness.ok("redemarrer_serveur") is None
    [after] = installation.server_pids()
    assert after != before
    assert installation.fetch() == (200, "orvalis-ok 42")


def test_repair_of_a_correct_file_still_rewrites_and_restarts(installation, server_harness):
    installation.write_conf(text=installation.config_text(NEW.decode()).replace("\n", "\r\n"))
    installation.start_server()
    assert installation.wait_serving()
    [before] = installation.server_pids()
    inode = installation.conf.stat().st_ino
    assert server_harness.ok("restaurer_port_conf") == record(installation, 8765)
    assert installation.conf.stat().st_ino != inode  # written again
    [after] = installation.server_pids()
    assert after != before
    # The rewritten file (CRLF line ends) still configures the server.
    assert installation.fetch() == (200, "orvalis-ok 42")


def _php_workers(inst):
    return descendants(inst.server_pids())


def _alive(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read() != b""
    except OSError:
        return False


def _wait_for(pred, timeout=5):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def _end(procs):
    """SIGKILL to servers this test started and to their workers (by pid), then reaps them."""
    for p in procs:
        if p.poll() is not None:  # reaped already: its pid may be another process's now
            continue
        kill_trees([p.pid])
        p.wait()


def test_stop_finds_the_server_however_it_was_started(installation, installation_factory, server_harness,
                                                      tmp_path):
    # Left alone: another installation's server started by hand from its own root (a link to the same
    # binary, the same relative argv[0]) and the system's lighttpd itself.
    other = installation_factory("other", port_line="server.port = 8766")
    others = [subprocess.Popen(["./lighttpd", "-D", "-f", "conf/lighttpd.conf"], cwd=other.root,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    system_conf = tmp_path / "system.conf"
    system_conf.write_text(f'server.document-root = "{tmp_path}"\nserver.bind = "127.0.0.1"\n'
                           'server.port = 8767\n')
    others.append(subprocess.Popen([LIGHTTPD, "-D", "-f", str(system_conf)], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    try:
        assert _wait_for(lambda: port_open(port=8766) and port_open(port=8767))

        # By hand from the root, with a relative argv[0].
        by_hand = subprocess.Popen(["./lighttpd", "-D", "-f", "conf/lighttpd.conf"], cwd=installation.root,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        others.append(by_hand)  # ended at the end should the stop miss it
        assert installation.wait_serving()
        assert installation.fetch()[0] == 200
        workers = descendants([by_hand.pid])
        assert workers
        assert server_harness.ok("arreter_serveur") is None
        assert by_hand.wait(timeout=5) == -signal.SIGKILL
        assert not installation.wait_serving(timeout=0.3)
        assert all(not _alive(pid) for pid in workers)

        # Leading a process group with an unrelated member: the member stays.
        leader = subprocess.Popen([str(installation.exe), "-D", "-f", str(installation.conf)],
                                  cwd=installation.root, process_group=0, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        others.append(leader)
        member = subprocess.Popen(["sleep", "60"], process_group=leader.pid)
        try:
            assert installation.wait_serving()
            assert os.getpgid(member.pid) == leader.pid
            assert server_harness.ok("arreter_serveur") is None
            assert leader.wait(timeout=5) == -signal.SIGKILL
            assert member.poll() is None
        finally:
            member.kill()
            member.wait()

        for p in others[:2]:
            assert p.poll() is None
        assert port_open(port=8766) and port_open(port=8767)
    finally:
        _end(others)


def test_stop_follows_links_that_lead_to_the_installations_executable(installation, installation_factory,
                                                                      server_harness, tmp_path):
    # Shortcuts elsewhere: to this installation's executable (directly, and through a relative link
    # to that link), and to another installation's, itself a link to the same system binary.
    other = installation_factory("other", port_line="server.port = 8766")
    shortcuts = tmp_path / "raccourcis"
    shortcuts.mkdir()
    (shortcuts / "orvalis").symlink_to(installation.exe)
    (shortcuts / "orvalis-encore").symlink_to("orvalis")
    (shortcuts / "autre").symlink_to(other.exe)
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = [subprocess.Popen([str(shortcuts / "autre"), "-D", "-f", str(other.conf)], **quiet)]
    try:
        assert _wait_for(lambda: port_open(port=8766))
        for argv0, cwd in ((str(shortcuts / "orvalis-encore"), "/"), ("./orvalis", shortcuts)):
            server = subprocess.Popen([argv0, "-D", "-f", str(installation.conf)], cwd=cwd, **quiet)
            procs.append(server)
            assert installation.wait_serving()
            assert installation.fetch()[0] == 200
            workers = descendants([server.pid])
            assert server_harness.ok("arreter_serveur") is None
            assert server.wait(timeout=5) == -signal.SIGKILL, argv0
            assert not installation.wait_serving(timeout=0.3)
            assert all(not _alive(pid) for pid in workers)
        assert procs[0].poll() is None and port_open(port=8766)  # the other installation's stays
    finally:
        _end(procs)


@pytest.mark.skipif(os.geteuid() != 0, reason="switching user needs root")
def test_stop_ends_a_server_that_switched_user(installation, server_harness):
    # No FastCGI here: the server alone, dropping to nobody after it bound the port.
    installation.write_conf(text=f'server.document-root = "{installation.htdocs}"\nserver.bind = "127.0.0.1"\n'
                                 'server.port = 8765\nserver.username = "nobody"\nserver.groupname = "nogroup"\n')
    server = subprocess.Popen([str(installation.exe), "-D", "-f", str(installation.conf)], cwd=installation.root,
                              start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        assert installation.wait_serving()
        assert _wait_for(lambda: os.stat(f"/proc/{server.pid}").st_uid != 0)
        assert server_harness.ok("arreter_serveur") is None
        assert server.wait(timeout=5) == -signal.SIGKILL
        assert not installation.wait_serving(timeout=0.3)
    finally:
        _end([server])


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a link away needs root")
def test_repair_follows_no_link_of_another_account(installation, server_harness, tmp_path):
    # Another account (the web server's, say) makes lighttpd.conf its link to a file it may not
    # write: the repair must not rewrite that file, and nothing restarts.
    victim = tmp_path / "passwd"
    victim.write_bytes(b"root:x:0:0:root:/root:/bin/bash\n")
    real = installation.conf.with_name("vrai.conf")
    installation.conf.rename(real)
    installation.conf.symlink_to(victim)
    os.lchown(installation.conf, 65534, 65534)
    subprocess.Popen([str(installation.exe), "-D", "-f", str(real)], cwd=installation.root, start_new_session=True,
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert installation.wait_serving()
    [before] = installation.server_pids()
    assert server_harness.err("restaurer_port_conf") == (
        f"Écriture impossible : le lien {installation.conf} appartient à un autre utilisateur")
    assert victim.read_bytes() == b"root:x:0:0:root:/root:/bin/bash\n"
    assert sorted(p.name for p in installation.conf.parent.iterdir()) == ["lighttpd.conf", "vrai.conf"]
    assert installation.server_pids() == [before]

    # The same link of root's: followed, the file behind it rewritten and the link kept.
    os.lchown(installation.conf, 0, 0)
    os.unlink(installation.conf)
    installation.conf.symlink_to("vrai.conf")
    assert server_harness.ok("restaurer_port_conf") == record(installation, 8765)
    assert installation.conf.is_symlink() and NEW in real.read_bytes().split(b"\r\n")
    [after] = installation.server_pids()
    assert after != before and installation.fetch() == (200, "orvalis-ok 42")


@pytest.mark.skipif(os.geteuid() != 0, reason="switching user needs root")
def test_restart_as_a_user_leaves_another_accounts_look_alike(harness_factory):
    # The program run by the user 65534: a process of root's started as <root>/lighttpd is not
    # that user's to stop; the restart still ends the user's own server and starts it again.
    nobody = 65534
    base = Path(tempfile.mkdtemp(prefix="orv-nobody-"))
    base.chmod(0o755)
    inst = Installation(base / "orvalis")
    look_alike = subprocess.Popen([str(inst.exe), "600"], executable="/bin/sleep", start_new_session=True)
    try:
        user = base / "user"
        for d in (user / "config", user / "documents", user / "temp"):
            d.mkdir(parents=True)
        for top in (inst.root, user, inst.sock_dir):
            for dirpath, dirnames, filenames in os.walk(top):
                for n in [dirpath, *(os.path.join(dirpath, f) for f in dirnames + filenames)]:
                    os.lchown(n, nobody, nobody)
        user.chmod(0o700)
        h = harness_factory("--install-root", inst.root, "--config-dir", user / "config",
                            "--documents-dir", user / "documents", "--temp-dir", user / "temp",
                            "--local-ipv4", "127.0.0.1", user=nobody, group=nobody, extra_groups=[])
        assert h.ok("demarrer_serveur") is None
        assert inst.wait_serving()
        [before] = pids_with_argv0(str(inst.exe), nobody)
        assert h.ok("redemarrer_serveur") is None
        assert before not in pids_with_argv0(str(inst.exe), nobody)
        assert inst.wait_serving() and inst.fetch() == (200, "orvalis-ok 42")
        assert look_alike.poll() is None  # left alone

        # With only the look-alike left, a restart still starts the server.
        assert h.ok("arreter_serveur") is None
        assert pids_with_argv0(str(inst.exe), nobody) == [] and inst.wait_not_serving()
        assert h.ok("redemarrer_serveur") is None
        assert inst.wait_serving() and inst.fetch() == (200, "orvalis-ok 42")
        assert look_alike.poll() is None
    finally:
        look_alike.kill()
        look_alike.wait()
        kill_trees(pids_with_argv0(str(inst.exe), nobody))
        inst.cleanup()
        shutil.rmtree(base, ignore_errors=True)

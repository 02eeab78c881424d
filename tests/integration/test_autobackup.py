"""The automatic backups of window closes and of "Quitter", through the harness's shell events."""
import os
import time

from accounts import give_away
from restore_support import backups_in, site, spy_tool  # noqa: F401  (site is a fixture)

CLOSE = {"shell": "close", "window": "main"}
QUIT = {"shell": "menu", "item": "quit"}


def dumps(log):
    return open(log).read().count("run") if os.path.exists(log) else 0


def quit_and_wait(h, backups):
    """Chooses "Quitter"; answers the backup files present when the exit request was printed."""
    h.send(QUIT)
    h.expect(lambda l: l == {"exit": 0}, timeout=60)
    present = backups_in(backups)
    assert h.proc.wait(10) == 0
    return present


def test_close_burst_makes_one_dump_and_quit_waits_for_it(site, tmp_path):
    log = tmp_path / "dumps.log"
    # Each dump takes a second at least, so the burst and the quit arrive while the first one runs.
    env = spy_tool(tmp_path / "bin", "mysqldump", "/usr/bin/mysqldump", log, delay=1)
    h = site["start"](env=env)
    for window in ["main", "main", "admin", "main", "main"]:
        h.send({"shell": "close", "window": window})
    for _ in range(4):  # the admin window does not exist yet: its operations are refused
        h.expect(lambda l: l == {"window": "main", "op": "prevent_close"}, timeout=10)
    present = quit_and_wait(h, site["backups"])
    assert len(present) == 1 and present[0].startswith("backup_") and present[0].endswith(".sql.enc")
    assert dumps(log) == 1


def test_quit_alone_waits_for_its_backup(site, tmp_path):
    log = tmp_path / "dumps.log"
    env = spy_tool(tmp_path / "bin", "mysqldump", "/usr/bin/mysqldump", log, delay=1)
    h = site["start"](env=env)
    present = quit_and_wait(h, site["backups"])
    assert len(present) == 1 and dumps(log) == 1


def test_no_backup_with_invalid_settings_or_a_recent_backup(site, tmp_path):
    log = tmp_path / "dumps.log"
    env = spy_tool(tmp_path / "bin", "mysqldump", "/usr/bin/mysqldump", log)
    os.makedirs(site["config"])
    (site["config"] / "params.json").write_text("{invalide")
    h = site["start"](env=env)
    h.send(CLOSE)
    assert quit_and_wait(h, site["backups"]) == []
    assert dumps(log) == 0

    # A backup under 30 minutes old: the close and the quit are both skipped.
    (site["config"] / "params.json").unlink()
    os.makedirs(site["backups"])
    open(os.path.join(site["backups"], "backup_recent.sql.enc"), "wb").close()
    h = site["start"](env=env)
    h.send(CLOSE)
    assert quit_and_wait(h, site["backups"]) == ["backup_recent.sql.enc"]
    assert dumps(log) == 0


def test_workstation_makes_no_backup(site, tmp_path):
    log = tmp_path / "dumps.log"
    env = spy_tool(tmp_path / "bin", "mysqldump", "/usr/bin/mysqldump", log)
    h = site["start"](root=tmp_path / "pas-installe", env=env)
    assert h.tray_menu == ["open_main", "separator", "quit"]
    h.send(CLOSE)
    h.expect(lambda l: l == {"window": "main", "op": "prevent_close"}, timeout=10)
    assert quit_and_wait(h, site["backups"]) == []
    assert dumps(log) == 0


def test_neither_another_accounts_file_nor_a_future_date_stops_the_automatic_backups(site, tmp_path):
    log = tmp_path / "dumps.log"
    env = spy_tool(tmp_path / "bin", "mysqldump", "/usr/bin/mysqldump", log)
    os.makedirs(site["backups"])
    # Another account's file written just now, and the user's dated 2099 by a wrong clock.
    theirs = os.path.join(site["backups"], "backup_recent.sql.enc")
    open(theirs, "wb").close()
    give_away(theirs)
    future = os.path.join(site["backups"], "backup_2099-01-01_00-00.sql.enc")
    open(future, "wb").close()
    t = time.mktime((2099, 1, 1, 0, 0, 0, 0, 0, -1))
    os.utime(future, (t, t))
    h = site["start"](env=env)
    present = quit_and_wait(h, site["backups"])
    assert dumps(log) == 1
    assert len(present) == 3 and "backup_recent.sql.enc" in present

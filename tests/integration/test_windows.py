"""The tray's gestures and the main window's command: the window operations each asks of the shell."""
import pytest

ADMIN = {"window": "admin", "op": "create", "url": "index.html?mode=admin",
         "title": "Orvalis Manager — Administration", "width": 1100, "height": 720}
OPEN_MAIN = {"shell": "menu", "item": "open_main"}


def brought_forward(label):
    return [{"window": label, "op": op} for op in ("show", "unminimize", "focus")]


def window_ops(h, count):
    return [h.expect(lambda l: "window" in l, timeout=10) for _ in range(count)]


def test_the_admin_window_is_built_once_then_brought_forward(server_harness):
    h = server_harness
    h.send({"shell": "menu", "item": "open_admin"})
    assert window_ops(h, 1) == [ADMIN]
    h.send({"shell": "close", "window": "admin"})
    assert window_ops(h, 2) == [{"window": "admin", "op": "hide"}, {"window": "admin", "op": "prevent_close"}]
    for _ in range(2):
        h.send({"shell": "menu", "item": "open_admin"})
        assert window_ops(h, 3) == brought_forward("admin")


@pytest.mark.parametrize("gesture", [OPEN_MAIN, {"shell": "tray", "button": "left", "state": "up"}])
def test_the_main_window_is_brought_forward(workstation_harness, gesture):
    h = workstation_harness
    h.send(gesture)
    assert window_ops(h, 3) == brought_forward("main")


def test_the_command_brings_the_main_window_forward(workstation_harness):
    h = workstation_harness
    cid = h.start("ouvrir_fenetre_principale")
    assert window_ops(h, 3) == brought_forward("main")
    assert h.answer(cid)["ok"] is None


def test_other_gestures_ask_for_nothing(workstation_harness):
    h = workstation_harness
    for gesture in [{"shell": "tray", "button": "right", "state": "up"},
                    {"shell": "tray", "button": "middle", "state": "up"},
                    {"shell": "tray", "button": "left", "state": "down"},
                    {"shell": "tray", "event": "double_click"},
                    {"shell": "menu", "item": "inconnu"}]:
        h.send(gesture)
    # The first window operations after them are those of the gesture that asks for some.
    h.send(OPEN_MAIN)
    assert window_ops(h, 3) == brought_forward("main")

"""Calls run at the same time and are answered as each ends, matched by id."""
from test_scanner import _FullQueue


def test_a_fast_call_is_answered_before_a_slow_one(workstation_harness):
    silent = _FullQueue("127.0.0.9")  # the search waits out its probe time-out
    try:
        h = workstation_harness
        slow = h.start("scanner_serveurs")
        fast = h.start("rafraichir_etat")
        first = h.expect(lambda l: l.get("id") in (slow, fast), timeout=30)
        assert first["id"] == fast and first["ok"]["ip_locale"] == "127.0.0.1"
        assert h.answer(slow)["ok"] == []
    finally:
        silent.close()

"""What a hostile update server's answers cost an installation: a transfer coding that libcurl
would undo by itself, a charset that makes more text than bytes, long bodies quoted in the texts,
and the room a new attempt needs on disk."""
import json
import os

import pytest

from test_install_update import VERSION, Setup, make_package

WORK = "orvalis-update-v" + VERSION
GZIP = "gzip, chunked"
REFUSED = f"Réponse refusée : codage de transfert « {GZIP} » non pris en charge"
MIB = 1 << 20


@pytest.fixture
def setup(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory):
    return Setup(tmp_path, installation, mariadb, fresh_db, update_server, harness_factory)


def reported(setup):
    """The detail of the failure report, once it has come."""
    confirms = setup.confirms()
    assert len(confirms) == 1
    return json.loads(confirms[0]["body"])["detail"]


# 1 GiB of zeros is about 1 MiB once gzip has made it small: libcurl would hand all of it over.
BOMB = {"body_repeat_hex": "00", "body_size": 1 << 30, "chunk_size": MIB, "transfer_encoding": GZIP}


@pytest.mark.parametrize("endpoint,step", [("schema", "Téléchargement schema"),
                                           ("migration", "Téléchargement migration"),
                                           ("download", "Téléchargement zip")])
def test_a_transfer_coding_is_refused_before_its_body_is_kept(setup, endpoint, step):
    setup.server.script(endpoint, BOMB)
    line, events = setup.install()
    assert line.get("err") == f"{step} : {REFUSED}", line
    assert reported(setup) == line["err"]
    work = setup.temp / WORK
    assert sum(p.stat().st_size for p in work.iterdir()) <= 4096
    assert not (work / "migration.sql").exists()
    assert (setup.inst.htdocs / "index.php").read_text() != "<?php echo 'version 2.0.0';\n"


def test_the_check_refuses_a_transfer_coding(setup):
    setup.server.script("check", BOMB)
    assert setup.harness.err("update_verifier", timeout=60) == REFUSED


# Bytes that make more text than they are: TSCII gives 12 bytes of text for 0x82, a malformed
# UTF-8 byte 3 (its replacement character), a UTF-16 character 3 for 2.
EXPANDING = [("TSCII", "82", 1, 12), ("utf-8", "ff", 1, 3), ("utf-16le", "0008", 2, 3)]


@pytest.mark.parametrize("charset,unit,size,growth", EXPANDING, ids=[e[0] for e in EXPANDING])
@pytest.mark.parametrize("endpoint", ["schema", "migration"])
def test_expanding_charsets_are_stopped_at_the_bound(setup, endpoint, charset, unit, size, growth):
    units = (64 * MIB) // growth + 1
    setup.server.script(endpoint, {"body_repeat_hex": unit, "body_size": units * size, "chunk_size": MIB,
                                   "content_type": f"text/plain; charset={charset}"})
    line, _ = setup.install()
    step, read = ("Téléchargement schema", "Lecture schema") if endpoint == "schema" else \
        ("Téléchargement migration", "Lecture migration")
    assert line.get("err") == f"{step} : {read} : réponse trop longue (plus de 64 Mio)", line
    assert reported(setup) == line["err"]
    assert not (setup.temp / WORK / "migration.sql").exists()


@pytest.mark.parametrize("status", [200, 500])
def test_the_check_bound_holds_after_decoding(setup, status):
    setup.server.script("check", {"status": status, "body_repeat_hex": "82", "body_size": MIB // 12 + 1,
                                  "content_type": "application/json; charset=TSCII"})
    assert setup.harness.err("update_verifier", timeout=60) == \
        "Lecture de la réponse : réponse trop longue (plus de 1 Mio)"


def test_an_error_body_beyond_its_bound_once_decoded_is_not_quoted(setup):
    # 100 KiB on the wire, 1.2 MiB of text: the error goes without it.
    setup.server.script("schema", {"status": 500, "body_repeat_hex": "82", "body_size": 100 << 10,
                                   "content_type": "text/plain; charset=TSCII"})
    line, _ = setup.install()
    assert line.get("err") == "Téléchargement schema : Erreur HTTP 500 — ", line


def test_a_long_error_body_is_quoted_cut(setup):
    body = "maintenance é " * 20000  # 300 KiB
    setup.server.script("migration", {"status": 503, "body": body})
    line, _ = setup.install()
    prefix = "Téléchargement migration : Erreur HTTP 503 — "
    err = line.get("err", "")
    assert err.startswith(prefix) and err.endswith("…"), err[:200]
    quoted = err[len(prefix):-1]
    assert body.startswith(quoted) and 4090 <= len(quoted.encode()) <= 4096
    assert reported(setup) == err


def test_a_long_expected_digest_is_quoted_cut(setup):
    # The digest comes from the check's answer: a hostile one is quoted as a body is.
    line, _ = setup.install(checksum="sha256:" + "f" * (200 << 10))
    err = line.get("err", "")
    assert err.startswith("Checksum invalide. Attendu " + "f" * 4096 + "…, obtenu "), err[:100]
    assert len(err) < 4096 + 200
    assert reported(setup) == err


def test_a_new_download_removes_the_earlier_package(setup):
    # An earlier attempt of the same version left its package (here a large one); the new one
    # needs room for itself only.
    work = setup.temp / WORK
    work.mkdir(mode=0o700)
    earlier = work / "package.zip"
    with open(earlier, "wb") as f:
        f.truncate(32 * MIB)
    served = setup.tmp / "served" / "slow.zip"
    digest = make_package(served, big=os.urandom(256 << 10))
    setup.server.script("download", {"body_file": str(served), "chunk_size": 16384, "chunk_delay": 0.02})
    h = setup.harness
    cid = h.start("update_installer", {"version": VERSION, "checksumZip": digest})
    # The download's first count (0) is sent once its own file is made.
    h.expect(lambda l: l.get("event") == "update-progress" and l["payload"]["step"] == "download_zip"
             and l["payload"]["detail"] != "0 %", timeout=120)
    assert not earlier.exists()
    line = h.answer(cid, 120)
    assert "ok" in line, line
    assert earlier.read_bytes() == served.read_bytes()


def test_a_refused_download_writes_nothing(setup):
    # Refused at its head, the answer never starts a download: nothing is written, and an earlier
    # attempt's package stays as it was.
    work = setup.temp / WORK
    work.mkdir(mode=0o700)
    with open(work / "package.zip", "wb") as f:
        f.truncate(32 * MIB)
    setup.server.script("download", BOMB)
    line, _ = setup.install()
    assert line.get("err") == f"Téléchargement zip : {REFUSED}", line
    assert [(p.name, p.stat().st_size) for p in work.iterdir()] == [("package.zip", 32 * MIB)]

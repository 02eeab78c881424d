"""Another account of the machine (tests run as root, so files and links can be given to it), and
the processes a program leaves behind."""
import os
import time

from fixtures.installation import descendants

OTHER = 65534  # nobody: an account that is neither root nor the test's user


def give_away(*paths):
    """Hands files, folders and links (not their targets) to the other account."""
    for p in paths:
        os.lchown(p, OTHER, OTHER)


def ended(pid):
    """Gone, or a zombie that its new parent has yet to reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def tools_of(pid, names):
    """(pid, argv) of the descendants of `pid` whose program name ends with one of `names`."""
    found = []
    for child in descendants([pid]):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]).decode(errors="replace") in names:
            found.append((child, argv))
    return found


def wait_until(pred, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True

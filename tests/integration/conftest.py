# Shared fixtures live in fixtures/, one module per real part the tests drive.
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

pytest_plugins = [
    "fixtures.harness",
    "fixtures.mariadb",
    "fixtures.installation",
    "fixtures.update_server",
]

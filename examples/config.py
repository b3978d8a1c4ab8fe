"""Deployment settings for TORVEX.

The module imports this file under the name `config`: put it in the directory
given to `torvex run --config-dir` (or on sys.path). Every setting is read at
the moment it is used, so a long-running program may change them.
"""
import os

# Host (address or name) of the real-time database's web service. Requests go
# to http://<_EXA_IP>:9000/exawebapi/exanow/getfloatvaluebatch.
_EXA_IP = "127.0.0.1"

# Seconds one real-time request may take before the pass fails with the HTTP
# client's timeout error. Optional; 30 when absent.
_EXA_TIMEOUT = 30

# SQL Server: host, port, login and database. No secret sits in this file: the
# password comes from systemd's credentials directory (LoadCredential=
# db-password:...) when the service runs under systemd, else from the
# environment variable TORVEX_DB_PASSWORD.
_DB_HOST = "127.0.0.1"
_PORT = 1433
_DB_USER = "sa"  # optional; "sa" when absent


def _password():
    directory = os.environ.get("CREDENTIALS_DIRECTORY")
    if directory:
        with open(os.path.join(directory, "db-password"), encoding="utf-8") as f:
            return f.read().rstrip("\r\n")
    return os.environ.get("TORVEX_DB_PASSWORD")


_DB_PWD = _password()
_DB_NAME = "TORVEX"  # optional; "TORVEX" when absent

# JavaScript formulas and conditions run in the sandboxed QuickJS runtime.
# Remove these two lines to let PyExecJS choose its own runtime (Node).
from torvex_tools import javascript  # noqa: E402

javascript.install("quickjs")

"""FreeTDS's tsql as a peer client of the simulator, for the interop tests."""

import os
import subprocess

DEADLINE_S = 60  # hang guard; sanitizer runs are slow


def tsql(port, password, script, conf):
    """Runs tsql against 127.0.0.1:port as sa with the password as the first
    line of its input and the configuration file conf: (stdout, stderr)."""
    # tsql -H takes the protocol version from TDSVER, not from the [global]
    # section of the configuration file (which sets the encryption).
    env = dict(os.environ, FREETDSCONF=conf, TDSVER="7.4")
    r = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(port), "-U", "sa"],
                       input=password + "\n" + script, capture_output=True, text=True,
                       timeout=DEADLINE_S, env=env)
    return r.stdout, r.stderr

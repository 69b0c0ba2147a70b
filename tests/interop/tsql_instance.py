#!/usr/bin/env python3
"""FreeTDS tsql finds sqlkeep-sim's named instance through its SQL Server
Browser (MS-SQLR on UDP 1434, the port FreeTDS always asks).

usage: tsql_instance.py SQLKEEP_SIM

When UDP port 1434 of 127.0.0.1 is free, starts sqlkeep-sim with
--browser-port 1434 --instance INTEROP on a free TCP port, and runs tsql -S
against a freetds.conf entry that names only the host and the instance: tsql
must learn the port from the Browser, log in and run the library's version
query. Prints a clear "skipped" line and exits 0 when the port is taken. The
password goes through tsql's standard input, never a command line.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from tdstest import start_server, stop_server  # noqa: E402

FIXTURE_PASSWORD = "Interop-Fixture-5e2b"  # test fixture, never a real secret
DEADLINE_S = 60
VERSION_QUERY = ("SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
                 "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))")


def udp_1434_free():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", 1434))
        return True
    except OSError:
        return False
    finally:
        s.close()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not udp_1434_free():
        print("skipped: UDP port 1434 is in use here; tsql's named-instance login through the Browser was not run")
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[global]\n\ttds version = 7.4\n\tencryption = off\n"
                    "[interop]\n\thost = 127.0.0.1\n\tinstance = INTEROP\n")
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=FIXTURE_PASSWORD, TMPDIR=tmp)
        proc, port = start_server(sys.argv[1], ["--browser-port", "1434", "--instance", "INTEROP"], env,
                                  os.path.join(tmp, "server.log"))
        try:
            r = subprocess.run(["tsql", "-S", "interop", "-U", "sa"],
                               input=FIXTURE_PASSWORD + "\n" + VERSION_QUERY + "\ngo\nexit\n",
                               capture_output=True, text=True, timeout=DEADLINE_S,
                               env=dict(os.environ, FREETDSCONF=conf))
            out = r.stdout + r.stderr
        finally:
            stop_server(proc)
        with open(os.path.join(tmp, "server.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
    failures = []
    if not re.search(r"^\d+\.\d+\.\d+\.\d+ \S.*Edition.*$", out, re.M):
        failures.append("no version row from the named instance")
    if "login ok for user 'sa'" not in log:
        failures.append("the simulator saw no login")
    for f in failures:
        print("FAIL: " + f)
    if failures:
        print(out)
        return 1
    print("tsql found instance INTEROP through the Browser on port %d" % port)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A fleet run's wall time against its servers' own times.

Starts N simulated servers (sqlkeep-sim, loopback, kernel-chosen ports)
with four databases each; one of them backs up SLOW times slower. Runs one
server alone (the slowest), then the whole fleet with sqlkeep run
--inventory --parallel N, and prints the times: a fleet run should take
about the slowest server's time, not the sum of all. A benchmark: it
prints, it asserts nothing.

  bench/fleet.py --build build [--servers 8] [--backup-ms 300] [--slow 4] [--reps 3]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pylib"))
sys.dont_write_bytecode = True
from tdstest import start_server, stop_server  # noqa: E402

PASSWORD = "Bench-Fixture-Pw-77"  # a fixture of the benchmark's scenarios
SCENARIO = """login sa {pw}
database Sales 2 FULL
database HR 2 FULL
database Stock 2 FULL
database Web 2 FULL
backup-ms {ms}
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--servers", type=int, default=8)
    ap.add_argument("--backup-ms", type=int, default=300)
    ap.add_argument("--slow", type=int, default=4, help="the slowest server's backups take this many times longer")
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    sim = os.path.join(a.build, "tools", "sqlkeep-sim", "sqlkeep-sim")
    cli = os.path.join(a.build, "tools", "sqlkeep", "sqlkeep")
    lib = os.path.join(a.build, "quorvex-sqlkeep.so")
    tmp = tempfile.mkdtemp(prefix="bench-fleet-")
    procs = []
    try:
        servers = []
        for i in range(a.servers):
            ms = a.backup_ms * (a.slow if i == 0 else 1)
            sc = os.path.join(tmp, "sim%d.txt" % i)
            with open(sc, "w") as f:
                f.write(SCENARIO.format(pw=PASSWORD, ms=ms))
            data = os.path.join(tmp, "data%d" % i)
            os.makedirs(data)
            proc, port = start_server(sim, ["--scenario", sc, "--data", data], dict(os.environ),
                                      os.path.join(tmp, "sim%d.log" % i))
            procs.append(proc)
            servers.append({"name": "db%d" % i, "host": "127.0.0.1", "port": port})
        pw = os.path.join(tmp, "pw")
        with open(pw, "w") as f:
            f.write(PASSWORD)
        os.chmod(pw, 0o600)
        plan = os.path.join(tmp, "plan.json")
        with open(plan, "w") as f:
            json.dump({"jobs": [{"user": "sa", "password_file": pw, "out": "/var/opt/mssql/data/",
                                 "databases": "USER_DATABASES", "file_name": "{database}_{type}_{timestamp}.bak",
                                 "options": {"init": True}}]}, f)

        def timed(inventory, parallel):
            inv = os.path.join(tmp, "inv.json")
            with open(inv, "w") as f:
                json.dump({"servers": inventory}, f)
            t = time.monotonic()
            p = subprocess.run([cli, "run", plan, "--lib", lib, "--inventory", inv, "--parallel", str(parallel),
                                "-q"], capture_output=True, text=True)
            elapsed = time.monotonic() - t
            if p.returncode != 0:
                sys.exit("the run failed (%d): %s" % (p.returncode, p.stderr))
            return elapsed

        slowest = [timed(servers[:1], 1) for _ in range(a.reps)]
        each = [timed([s], 1) for s in servers[1:]]
        fleet = [timed(servers, a.servers) for _ in range(a.reps)]
        serial = [timed(servers, 1) for _ in range(1)]
        print("servers: %d x 4 databases, backups of %d ms (the slowest %d ms)" %
              (a.servers, a.backup_ms, a.backup_ms * a.slow))
        print("slowest server alone:      %6.2f s (median of %d)" % (statistics.median(slowest), a.reps))
        print("sum of every server alone: %6.2f s" % (statistics.median(slowest) + sum(each)))
        print("fleet, --parallel %-3d      %6.2f s (median of %d)" % (a.servers, statistics.median(fleet), a.reps))
        print("fleet, --parallel 1        %6.2f s" % serial[0])
        print("fleet / slowest:           %6.2f" % (statistics.median(fleet) / statistics.median(slowest)))
    finally:
        for p in procs:
            stop_server(p)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

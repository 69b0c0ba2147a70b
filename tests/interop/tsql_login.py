#!/usr/bin/env python3
"""FreeTDS tsql (TDS 7.4, encryption off) against a server of ours.

usage: tsql_login.py SERVER_BINARY [--sim]

Starts the server on a free loopback port, logs in with tsql, runs the
version query and the database listing and checks their rows; a wrong
password must show the server's 18456 text. tsql exits 0 even when a query
failed, so it is judged by its output.
"""
import os
import subprocess
import sys
import tempfile

FIXTURE_PASSWORD = "fixture-pass"  # test fixture, never a real secret
VERSION_QUERY = ("SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
                 "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))")
LISTING_QUERY = ("SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT), d.recovery_model_desc "
                 "FROM sys.databases d JOIN sys.master_files mf ON mf.database_id = d.database_id "
                 "WHERE d.database_id > 4 AND d.state = 0 GROUP BY d.name, d.recovery_model_desc ORDER BY d.name")


def start(binary, extra):
    env = dict(os.environ, TDS_TEST_PASSWORD=FIXTURE_PASSWORD)
    proc = subprocess.Popen([binary, "--port", "0"] + extra, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening on 127.0.0.1:"):
        proc.kill()
        sys.exit(f"server did not start: {line!r} {proc.stderr.read()}")
    return proc, int(line.rsplit(":", 1)[1])


def tsql(port, password, script, conf):
    env = dict(os.environ, FREETDSCONF=conf)
    env.pop("TDSVER", None)
    r = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(port), "-U", "sa", "-P", password],
                       input=script, capture_output=True, text=True, timeout=60, env=env)
    return r.stdout + r.stderr


def main():
    binary = sys.argv[1]
    extra = sys.argv[2:]
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[global]\n\ttds version = 7.4\n\tencryption = off\n")
        proc, port = start(binary, extra)
        failures = []
        try:
            out = tsql(port, FIXTURE_PASSWORD, f"{VERSION_QUERY}\ngo\n{LISTING_QUERY}\ngo\nexit\n", conf)
            for want in ["16.0.4135.4 Developer Edition (64-bit)", "rows affected"]:
                if want not in out:
                    failures.append(f"tsql output lacks {want!r}")
            if "Msg " in out:
                failures.append("tsql reported a server message")
            rows = [l for l in out.splitlines() if "\t" in l and ("FULL" in l or "SIMPLE" in l)]
            if len(rows) < 2:
                failures.append("tsql printed fewer than two database rows")
            bad = tsql(port, "wrong-fixture-pass", "exit\n", conf)
            if "Login failed for user 'sa'." not in bad:
                failures.append("wrong password did not show the 18456 text")
            if failures:
                print(out)
                print(bad)
        finally:
            proc.terminate()
            proc.wait(timeout=20)
    for f in failures:
        print("FAIL:", f)
    print("tsql interop:", "FAILED" if failures else "ok")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

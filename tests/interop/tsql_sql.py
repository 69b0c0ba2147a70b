#!/usr/bin/env python3
"""FreeTDS tsql against the simulator's SQL: catalogue SELECTs, a batch of
several statements, and the three bad statements with a real server's
numbers, classes, states and texts.

usage: tsql_sql.py SIMULATOR_BINARY

Starts the simulator on a free loopback port (the fixture password in its
environment) and runs, in one tsql session: a SELECT over sys.databases with
WHERE and ORDER BY, a join with sys.master_files and a GROUP BY, the server's
@@ and SERVERPROPERTY values, a batch whose second statement names a missing
table (the batch ends there), and SELECT 1 +, a SELECT from a missing table
and EXEC of a missing procedure. tsql exits 0 even when a statement failed,
so it is judged by what it printed.
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from tdstest import start_server, stop_server  # noqa: E402
from tsqlpeer import tsql  # noqa: E402

FIXTURE_PASSWORD = "Interop-Fixture-7d1e"  # test fixture, never a real secret

QUERIES = [
    "SELECT name, state_desc FROM sys.databases WHERE database_id > 4 ORDER BY name DESC",
    "SELECT d.recovery_model_desc, COUNT(*) AS files, SUM(mf.size) AS pages FROM sys.databases d "
    "JOIN sys.master_files mf ON mf.database_id = d.database_id WHERE d.name LIKE N'S%' "
    "GROUP BY d.recovery_model_desc ORDER BY d.recovery_model_desc",
    "SELECT @@MAX_PRECISION AS p, @@SERVERNAME AS s, SUSER_SNAME() AS who, "
    "CAST(SERVERPROPERTY('EngineEdition') AS INT) AS e",
    # Statement by statement: the first answers, the second ends the batch.
    "SELECT 'first' AS step\nSELECT * FROM no_such_table\nSELECT 'never' AS step",
    "SELECT 1 +",
    "SELECT name FROM no_such_table",
    "EXEC no_such_procedure",
]

EXPECTED_ERRORS = [
    (208, 16, 1, "Invalid object name 'no_such_table'."),
    (102, 15, 1, "Incorrect syntax near '+'."),
    (208, 16, 1, "Invalid object name 'no_such_table'."),
    (2812, 16, 62, "Could not find stored procedure 'no_such_procedure'."),
]


def rows_after(out, header):
    """The tab-separated rows tsql printed under a header line, up to its count."""
    lines = out.splitlines()
    for k, line in enumerate(lines):
        if line.endswith(header):
            rows = []
            for row in lines[k + 1:]:
                if re.match(r"\(\d+ rows? affected\)", row):
                    return rows
                rows.append(row.split("\t"))
    return None


def check(out, err):
    failures = []
    names = rows_after(out, "name\tstate_desc")
    want = [["Staging", "ONLINE"], ["Sales", "ONLINE"], ["OldArchive", "OFFLINE"],
            ["AdventureWorks2022", "ONLINE"]]
    if names != want:
        failures.append(f"sys.databases rows {names}, wanted {want}")
    groups = rows_after(out, "recovery_model_desc\tfiles\tpages")
    want = [["BULK_LOGGED", "2", "1152"], ["FULL", "2", "147456"]]
    if groups != want:
        failures.append(f"grouped join rows {groups}, wanted {want}")
    values = rows_after(out, "p\ts\twho\te")
    if values != [["38", "SQLSIM01", "sa", "3"]]:
        failures.append(f"@@ and SERVERPROPERTY row {values}")
    if rows_after(out, "step") != [["first"]]:
        failures.append("the batch's first statement was not answered before its error")
    if "never" in out:
        failures.append("a statement after the batch-ending error was answered")
    got = [(int(n), int(c), int(s), t) for n, c, s, t in
           re.findall(r"Msg (\d+) \(severity (\d+), state (\d+)\) from \S+ Line \d+:\n\s*\"(.*)\"", err)]
    if got != EXPECTED_ERRORS:
        failures.append(f"messages {got}, wanted {EXPECTED_ERRORS}")
    return failures


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[global]\n\ttds version = 7.4\n\tencryption = off\n")
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=FIXTURE_PASSWORD, TMPDIR=tmp)
        proc, port = start_server(binary, ["--encryption", "not-supported"], env,
                                  os.path.join(tmp, "server.log"))
        try:
            out, err = tsql(port, FIXTURE_PASSWORD, "".join(q + "\ngo\n" for q in QUERIES) + "exit\n", conf)
            failures += check(out, err)
            if failures:
                print(out)
                print(err)
        finally:
            stop_server(proc, timeout_s=20)
    for f in failures:
        print("FAIL:", f)
    print("tsql SQL interop:", "FAILED" if failures else "ok")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""FreeTDS tsql runs a restore sequence against the simulator and reads its
RESTORE HEADERONLY and FILELISTONLY; Wireshark's dissector reads the capture.

usage: tsql_restore.py SIMULATOR_BINARY

Starts the simulator on a free loopback port (the fixture password in its
environment, no TLS so that the capture is in clear) and, in one tsql session
through a loopback relay of this script that records both directions: a full
and a log backup, HEADERONLY and FILELISTONLY of the full, RESTORE DATABASE
... WITH MOVE, NORECOVERY, RESTORE LOG ... WITH RECOVERY, the database's
state, DBCC CHECKDB and DROP DATABASE. tsql exits 0 even when a statement
failed, so it is judged by what it printed: the header's columns and values
as an independent client decodes them, the server's 3014 for each restore
step and no error. tshark must decode the recorded connection as TDS without
a malformed packet or an unknown token, with the HEADERONLY batch among its
queries and the header's column names in its result set.
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from tdstest import RecordingRelay, start_server, stop_server  # noqa: E402
from tshark_backup import all_values, decode  # noqa: E402
from tsqlpeer import tsql  # noqa: E402

FIXTURE_PASSWORD = "Interop-Fixture-3a9c"  # test fixture, never a real secret
FULL = "/var/opt/mssql/data/restore_full.bak"
LOG = "/var/opt/mssql/data/restore_log.trn"
HEADERONLY = f"RESTORE HEADERONLY FROM DISK = N'{FULL}'"

STATEMENTS = [
    f"BACKUP DATABASE [Sales] TO DISK = N'{FULL}' WITH STATS = 50, CHECKSUM",
    f"BACKUP LOG [Sales] TO DISK = N'{LOG}' WITH STATS = 50, CHECKSUM",
    HEADERONLY,
    f"RESTORE FILELISTONLY FROM DISK = N'{FULL}' WITH FILE = 1",
    f"RESTORE DATABASE [SalesT] FROM DISK = N'{FULL}' WITH FILE = 1, "
    "MOVE N'Sales' TO N'/var/opt/mssql/data/SalesT.mdf', MOVE N'Sales_log' TO N'/var/opt/mssql/data/SalesT_log.ldf', "
    "NORECOVERY, STATS = 25, CHECKSUM",
    "SELECT name, state_desc FROM sys.databases WHERE name = N'SalesT'",
    f"RESTORE LOG [SalesT] FROM DISK = N'{LOG}' WITH FILE = 1, RECOVERY, CHECKSUM",
    "SELECT name, state_desc, is_in_standby FROM sys.databases WHERE name = N'SalesT'",
    "DBCC CHECKDB ([SalesT]) WITH NO_INFOMSGS, ALL_ERRORMSGS",
    "DROP DATABASE [SalesT]",
    "SELECT COUNT(*) AS left_over FROM sys.databases WHERE name = N'SalesT'",
]


def table_after(out, first_column):
    """(header, rows) of the result whose header line starts with first_column."""
    lines = out.splitlines()
    for k, line in enumerate(lines):
        at = line.find(first_column + "\t")
        if at < 0 and line.endswith(first_column):
            at = len(line) - len(first_column)
        if at < 0:
            continue
        header = line[at:].split("\t")
        rows = []
        for row in lines[k + 1:]:
            if re.match(r"\(\d+ rows? affected\)", row):
                return header, rows
            rows.append(row.split("\t"))
    return None, None


def check_tsql(out, err):
    failures = []
    header, rows = table_after(out, "BackupName")
    if header is None:
        return [f"no HEADERONLY result in tsql's output:\n{out}"]
    if len(header) != 56:
        failures.append(f"HEADERONLY has {len(header)} columns, the server's list 56: {header}")
    if len(rows) != 1:
        failures.append(f"HEADERONLY rows {rows}, wanted the one set")
    else:
        got = dict(zip(header, rows[0]))
        want = {"BackupType": "1", "Position": "1", "DatabaseName": "Sales", "DeviceType": "2", "IsCopyOnly": "0",
                "HasBackupChecksums": "1", "BackupTypeDescription": "Database", "RecoveryModel": "FULL",
                "Collation": "SQL_Latin1_General_CP1_CI_AS", "SoftwareVersionMajor": "16"}
        for k, v in want.items():
            if got.get(k) != v:
                failures.append(f"HEADERONLY {k} = {got.get(k)!r}, wanted {v!r}")
        for k in ("FirstLSN", "LastLSN", "CheckpointLSN", "BackupSize"):
            if not re.fullmatch(r"\d{5,}", got.get(k, "")):
                failures.append(f"HEADERONLY {k} = {got.get(k)!r}: not a whole number")
        for k in ("RecoveryForkID", "FamilyGUID", "BackupSetGUID"):
            if not re.fullmatch(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}", got.get(k, "")):
                failures.append(f"HEADERONLY {k} = {got.get(k)!r}: not a GUID")
        if not re.search(r"20\d\d", got.get("BackupFinishDate", "")):
            failures.append(f"HEADERONLY BackupFinishDate = {got.get('BackupFinishDate')!r}")
        if got.get("EncryptorThumbprint") not in ("", "NULL"):
            failures.append(f"HEADERONLY EncryptorThumbprint = {got.get('EncryptorThumbprint')!r}, wanted NULL")
    files_header, files = table_after(out, "LogicalName")
    if files_header is None or [r[:3] for r in files] != [
            ["Sales", "/var/opt/mssql/data/Sales.mdf", "D"], ["Sales_log", "/var/opt/mssql/data/Sales_log.ldf", "L"]]:
        failures.append(f"FILELISTONLY rows {files}")
    states = re.findall(r"^SalesT\t(\w+)", out, re.M)
    if states != ["RESTORING", "ONLINE"]:
        failures.append(f"the states after each step {states}, wanted RESTORING then ONLINE")
    _, left = table_after(out, "left_over")
    if left != [["0"]]:
        failures.append(f"the database was not dropped: {left}")
    if re.search(r"Msg \d+ \(severity (1[1-9]|2\d)", err):
        failures.append("tsql reported an error:\n" + err)
    return failures


def check_capture(connections, relay_port, tmp):
    failures = []
    if len(connections) != 1:
        return [f"{len(connections)} connections through the relay, expected tsql's one"]
    c = connections[0]
    rows, verbose = decode(c["chunks"], c["client_port"], relay_port, tmp, "restore")
    bad = [l.strip() for l in verbose.splitlines()
           if "Malformed" in l or "[Expert Info (Error" in l or "Token - Unknown" in l]
    if bad:
        failures.append(f"tshark reports {bad[:5]}")
    # tshark shows the batch's line break as the two characters \\n.
    queries = [q.replace("\\n", "").strip() for q in all_values(rows, "tds.query")]
    if HEADERONLY not in queries:
        failures.append(f"the HEADERONLY batch is not among the decoded queries {queries}")
    for column in ("BackupSetGUID", "RecoveryForkID", "DatabaseBackupLSN", "EncryptorThumbprint", "LogicalName"):
        if column not in verbose:
            failures.append(f"the column {column} is not in tshark's decode")
    numbers = all_values(rows, "tds.info.number")
    if numbers.count("3014") < 4:
        failures.append(f"fewer than four 3014 messages decoded (two backups, two restore steps): {numbers}")
    return failures


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[global]\n\ttds version = 7.4\n\tencryption = off\n")
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=FIXTURE_PASSWORD, TMPDIR=tmp)
        proc, port = start_server(sys.argv[1], ["--encryption", "not-supported", "--backup-ms", "50"], env,
                                  os.path.join(tmp, "server.log"))
        relay = None
        try:
            relay = RecordingRelay(port)
            out, err = tsql(relay.port, FIXTURE_PASSWORD, "".join(s + "\ngo\n" for s in STATEMENTS) + "exit\n", conf)
            relay.stop()
            failures += check_tsql(out, err)
            with relay.lock:
                connections = [dict(c) for c in relay.connections]
            failures += check_capture(connections, relay.port, tmp)
            if failures:
                print(out)
                print(err)
        finally:
            if relay:
                relay.sock.close()
            stop_server(proc, timeout_s=20)
    for f in failures:
        print("FAIL:", f)
    print("tsql restore interop:", "FAILED" if failures else "ok")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

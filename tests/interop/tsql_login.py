#!/usr/bin/env python3
"""FreeTDS tsql (TDS 7.4, encryption off, then require and request) against a server of ours.

usage: tsql_login.py SERVER_BINARY [SERVER_FLAGS...]

Starts the server on a free loopback port (the fixture password in its
environment), logs in with tsql through a recording relay, runs SELECT
@@VERSION, the version query and the database listing that the library sends
and checks the rows tsql prints, that it asked for TDS 7.4 without
encryption and that the server accepted its "set textsize" batch. A wrong
password must show the server's 18456 text. Against sqlkeep-sim tsql also
logs in and queries with encryption = require (whole-session TLS) and
request (TLS for the login only). tsql reads the password from its standard
input when -P is not
given, so the password never appears on a command line. tsql exits 0 even
when a query failed, so it is judged by its output.
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from tdstest import RecordingRelay, start_server, stop_server  # noqa: E402
import tsqlpeer  # noqa: E402

FIXTURE_PASSWORD = "Interop-Fixture-5e2b"  # test fixture, never a real secret
WRONG_PASSWORD = "Interop-Wrong-91c0"
# The statements exactly as the library sends them.
VERSION_QUERY = ("SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
                 "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))")
LISTING_QUERY = ("SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT), d.recovery_model_desc FROM "
                 "sys.databases d JOIN sys.master_files mf ON mf.database_id = d.database_id WHERE "
                 "d.database_id > 4 AND d.state = 0 GROUP BY d.name, d.recovery_model_desc ORDER BY d.name")
RECOVERY_MODELS = ("FULL", "SIMPLE", "BULK_LOGGED")


def tsql(port, password, script, conf):
    """Runs tsql with the password as the first line of its input: what it
    printed, standard output then standard error."""
    out, err = tsqlpeer.tsql(port, password, script, conf)
    return out + err


def check_session(out):
    """What a logged-in tsql session must have printed. Returns failure texts."""
    failures = []
    if "Msg " in out or "Error " in out:
        failures.append("tsql reported a server message or a client error")
    # Version query: one NVARCHAR cell "MAJOR.MINOR.BUILD.REV EDITION".
    if not re.search(r"^\d+\.\d+\.\d+\.\d+ \S.*Edition.*$", out, re.M):
        failures.append("no version row (\"N.N.N.N ... Edition\") for the library's version query")
    if not re.search(r"^Microsoft SQL Server \d{4}", out, re.M):
        failures.append("no \"Microsoft SQL Server YYYY ...\" row for SELECT @@VERSION")
    # Listing: rows "name<TAB>size<TAB>model", then "(N rows affected)".
    rows = [l.split("\t") for l in out.splitlines() if l.count("\t") == 2 and l.rstrip().endswith(RECOVERY_MODELS)]
    counts = [int(n) for n in re.findall(r"\((\d+) rows? affected\)", out)]
    if not rows:
        failures.append("tsql printed no database row")
    for name, size, model in rows:
        if not name or not (size == "NULL" or size.isdigit()) or model.strip() not in RECOVERY_MODELS:
            failures.append(f"malformed listing row {name!r} {size!r} {model!r}")
    if len(rows) not in counts:
        failures.append(f"{len(rows)} rows printed, but tsql counted {counts}")
    names = [r[0] for r in rows]
    if names != sorted(names, key=str.lower):
        failures.append(f"listing not in name order: {names}")
    return failures


def client_messages(chunks, way_wanted="c2s"):
    """(type, payload) of each TDS message the client sent ("s2c": the
    server), from the recorded chunks; packets of one message joined."""
    stream = b"".join(data for _, way, data in chunks if way == way_wanted)
    messages, payload, at = [], b"", 0
    while at + 8 <= len(stream):
        length = int.from_bytes(stream[at + 2:at + 4], "big")  # MS-TDS 2.2.3.1: big-endian
        if length < 8:
            break
        payload += stream[at + 8:at + length]
        if stream[at + 1] & 0x01:  # end of message
            messages.append((stream[at], payload))
            payload = b""
        at += length
    return messages


def check_wire(chunks):
    """tsql sent PRELOGIN with ENCRYPT_NOT_SUP, then LOGIN7 for TDS 7.4."""
    failures = []
    msgs = client_messages(chunks)
    if len(msgs) < 2 or msgs[0][0] != 0x12 or msgs[1][0] != 0x10:
        return [f"tsql did not send PRELOGIN then LOGIN7: {[hex(t) for t, _ in msgs[:3]]}"]
    pre, encryption = msgs[0][1], None
    at = 0
    while at + 5 <= len(pre) and pre[at] != 0xFF:  # option: token, offset, length (big-endian)
        off, ln = int.from_bytes(pre[at + 1:at + 3], "big"), int.from_bytes(pre[at + 3:at + 5], "big")
        if pre[at] == 0x01 and ln == 1 and off < len(pre):
            encryption = pre[off]
        at += 5
    if encryption != 0x02:
        failures.append(f"tsql's PRELOGIN ENCRYPTION is {encryption}, not ENCRYPT_NOT_SUP (2)")
    if msgs[1][1][4:8] != bytes([0x04, 0x00, 0x00, 0x74]):  # LOGIN7 TDSVersion, little-endian
        failures.append(f"tsql's LOGIN7 asks for TDS {msgs[1][1][4:8].hex()}, not 7.4")
    # Its first batch is its session setting; the server's third message (after
    # the pre-login and login answers) answers it, and must not be an ERROR
    # (tsql itself keeps quiet about it).
    batches = [p for t, p in msgs if t == 0x01]
    answers = client_messages(chunks, "s2c")
    if not batches:
        return failures + ["tsql sent no SQL batch"]
    headers = int.from_bytes(batches[0][0:4], "little")  # ALL_HEADERS total length
    first = batches[0][headers:].decode("utf-16-le", "replace")
    if not first.lower().startswith("set "):
        failures.append(f"tsql's first batch is not its session setting: {first!r}")
    elif len(answers) < 3 or not answers[2][1] or answers[2][1][0] == 0xAA:
        failures.append(f"the server refused tsql's session setting {first!r}")
    return failures


def check_tls(binary, tmp, env):
    """tsql (FreeTDS's GnuTLS) against the simulator's TLS: "require" gets the
    whole session encrypted from a server with Force Encryption, "request"
    the login only from a server that answers ENCRYPT_OFF; both run the
    queries. The simulator's log says how each LOGIN7 arrived."""
    failures = []
    queries = "".join(q + "\ngo\n" for q in ("SELECT @@VERSION", VERSION_QUERY, LISTING_QUERY)) + "exit\n"
    for flags, encryption, mode in ((["--encryption", "required"], "require", "session"),
                                    ([], "request", "login")):
        conf = os.path.join(tmp, f"freetds-{encryption}.conf")
        with open(conf, "w") as f:
            f.write(f"[global]\n\ttds version = 7.4\n\tencryption = {encryption}\n")
        log = os.path.join(tmp, f"server-{encryption}.log")
        proc, port = start_server(binary, flags, env, log)
        try:
            out = tsql(port, FIXTURE_PASSWORD, queries, conf)
        finally:
            stop_server(proc, timeout_s=20)
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = [f"encryption = {encryption}: {m}" for m in check_session(out)]
        if not re.search(rf"connection 0: encryption {mode} \(TLSv1\.2\), LOGIN7 encrypted", text):
            found.append(f"encryption = {encryption}: the simulator did not log a {mode} TLS login")
        if found:
            print(out)
            print(text[-3000:])
        failures += found
    return failures


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    binary, extra = args[0], args[1:]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "freetds.conf")
        with open(conf, "w") as f:
            # A text size makes tsql send "set textsize N" after its login, as
            # FreeTDS does when one is configured: the server must accept it.
            f.write("[global]\n\ttds version = 7.4\n\tencryption = off\n\ttext size = 64512\n")
        # The server's log goes to a file, its temporary files (a data folder) below tmp.
        env = dict(os.environ, TDS_TEST_PASSWORD=FIXTURE_PASSWORD, SQLKEEP_SIM_PASSWORD=FIXTURE_PASSWORD,
                   TMPDIR=tmp)
        proc, port = start_server(binary, extra, env, os.path.join(tmp, "server.log"))
        try:
            queries = ["SELECT @@VERSION", VERSION_QUERY, LISTING_QUERY]
            relay = RecordingRelay(port)  # records what tsql sends, for its version and encryption
            try:
                out = tsql(relay.port, FIXTURE_PASSWORD, "".join(q + "\ngo\n" for q in queries) + "exit\n",
                           conf)
            finally:
                relay.stop()
            failures += check_session(out)
            with relay.lock:
                chunks = [c for conn in relay.connections for c in conn["chunks"]]
            failures += check_wire(chunks)
            bad = tsql(port, WRONG_PASSWORD, "exit\n", conf)
            if not re.search(r"Msg 18456 \(severity 14, state 1\).*\n\s*\"Login failed for user 'sa'\.\"", bad):
                failures.append("wrong password did not show message 18456 \"Login failed for user 'sa'.\"")
            if "1>" in bad:
                failures.append("tsql got a prompt with the wrong password")
            if failures:
                print(out)
                print(bad)
        finally:
            stop_server(proc, timeout_s=20)
        if os.path.basename(binary) == "sqlkeep-sim":
            failures += check_tls(binary, tmp, env)
    for f in failures:
        print("FAIL:", f)
    print("tsql interop:", "FAILED" if failures else "ok")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

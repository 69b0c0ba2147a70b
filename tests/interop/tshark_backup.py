#!/usr/bin/env python3
"""Wireshark's TDS dissector reads a `sqlkeep backup` against a server of ours.

usage: tshark_backup.py --sqlkeep BIN --lib SO SERVER_BINARY [SERVER_FLAGS...]

The sqlkeep command line backs up (and verifies) one listed database through
a loopback relay in this script, which records both directions with their
times. Each recorded connection becomes a capture (text2pcap adds TCP and IP
headers on the relay's ports, one frame per received chunk, direction and
time kept), and tshark, told that the port carries TDS, must decode it
without a malformed packet or an unknown token; its fields must show the LOGIN7 user,
application and password as sent, the BACKUP DATABASE and RESTORE
VERIFYONLY batch texts, and the server's LOGINACK and 3211/3014/3262
messages. A capture built from recorded bytes has no start-up race.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from tdstest import RecordingRelay, start_server, stop_server  # noqa: E402

FIXTURE_PASSWORD = "Interop-Fixture-5e2b"  # test fixture, never a real secret
DEADLINE_S = 60
APP_NAME = "quorvex-sqlkeep"


def write_text2pcap_input(chunks, path):
    """One frame per chunk: "O" (client to server) or "I", then the time,
    then an offset-prefixed hex dump."""
    with open(path, "w") as f:
        for at, way, data in chunks:
            stamp = time.strftime("%H:%M:%S", time.gmtime(at)) + ".%06d" % int((at % 1) * 1e6)
            f.write(("O " if way == "c2s" else "I ") + stamp + "\n")
            for off in range(0, len(data), 16):
                f.write("%06x %s\n" % (off, " ".join("%02x" % b for b in data[off:off + 16])))


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=DEADLINE_S, **kw)
    return r.returncode, r.stdout, r.stderr


def sqlkeep(args, binary, lib, port):
    env = dict(os.environ, SQLKEEP_PASSWORD=FIXTURE_PASSWORD, TZ="UTC")
    env.pop("SQLKEEP_LIB", None)
    cmd = [binary, "--lib", lib] + args + ["--host", "127.0.0.1", "--port", str(port), "--user", "sa"]
    return run(cmd, env=env, stdin=subprocess.DEVNULL)


def redact(text):
    return text.replace(FIXTURE_PASSWORD, "<fixture password>")


def decode(chunks, client_port, server_port, tmp, name):
    """The capture of one connection through tshark: (fields rows, verbose text)."""
    hexfile, pcap = os.path.join(tmp, name + ".txt"), os.path.join(tmp, name + ".pcap")
    write_text2pcap_input(chunks, hexfile)
    # -T A,B: "I" frames go A -> B, "O" frames B -> A.
    rc, _, err = run(["text2pcap", "-q", "-D", "-t", "%H:%M:%S.%f", "-4", "127.0.0.1,127.0.0.1",
                      "-T", f"{server_port},{client_port}", hexfile, pcap])
    if rc != 0:
        raise RuntimeError("text2pcap failed: " + err)
    base = ["tshark", "-n", "-r", pcap, "-d", f"tcp.port=={server_port},tds"]
    fields = ["frame.number", "tcp.srcport", "tcp.dstport", "tds.type", "tds.7login.username",
              "tds.7login.appname", "tds.7login.password", "tds.query", "tds.7login.version", "tds.loginack.tdsversion",
              "tds.info.number", "tds.info.msgtext", "tds.error.msgtext"]
    cmd = base + ["-T", "fields", "-E", "separator=\x1f", "-E", "occurrence=a", "-E", "aggregator=\x1e"]
    for f in fields:
        cmd += ["-e", f]
    rc, out, err = run(cmd)
    if rc != 0:
        raise RuntimeError("tshark -T fields failed: " + err)
    rows = []
    for line in out.split("\n"):  # not splitlines(): it also splits at the separators
        if not line:
            continue
        cells = line.split("\x1f")
        rows.append({f: (cells[i].split("\x1e") if i < len(cells) and cells[i] else [])
                     for i, f in enumerate(fields)})
    rc, verbose, err = run(base + ["-V"])
    if rc != 0:
        raise RuntimeError("tshark -V failed: " + err)
    return rows, verbose


def all_values(rows, field):
    return [v for r in rows for v in r[field]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sqlkeep", required=True)
    ap.add_argument("--lib", required=True)
    ap.add_argument("server")
    ap.add_argument("server_flags", nargs=argparse.REMAINDER)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        failures = check(a, tmp)
    for f in failures:
        print("FAIL:", redact(f))
    print("tshark interop:", "FAILED" if failures else "ok")
    sys.exit(1 if failures else 0)


def check(a, tmp):
    """Runs the backup through the relay and decodes it; returns failure texts."""
    failures = []
    # The server's log goes to a file, its temporary files (a data folder) below tmp.
    env = dict(os.environ, TDS_TEST_PASSWORD=FIXTURE_PASSWORD, SQLKEEP_SIM_PASSWORD=FIXTURE_PASSWORD,
               TMPDIR=tmp)
    proc, server_port = start_server(a.server, a.server_flags, env, os.path.join(tmp, "server.log"))
    relay = None
    try:
        rc, out, err = sqlkeep(["list", "--json"], a.sqlkeep, a.lib, server_port)
        dbs = json.loads(out).get("databases", []) if rc == 0 else []
        if not dbs:
            sys.exit(f"FAIL: sqlkeep list found no database: {out} {err}")
        database = dbs[0]["name"]
        # In the server's default backup folder, with a quote the statement must double.
        out_path = "/var/opt/mssql/data/tshark's " + database + ".bak"

        relay = RecordingRelay(server_port)
        rc, out, err = sqlkeep(["backup", "--json", "--database", database, "--out", out_path],
                               a.sqlkeep, a.lib, relay.port)
        relay.stop()
        if rc != 0:
            failures.append(f"sqlkeep backup exited {rc}: {out} {err}")
        with relay.lock:
            connections = [dict(c) for c in relay.connections]
        if not connections:
            failures.append("sqlkeep made no connection through the relay")

        lit = out_path.replace("'", "''")
        want_queries = {"BACKUP": f"BACKUP DATABASE [{database.replace(']', ']]')}] TO DISK = N'{lit}' WITH STATS = 5, COMPRESSION, CHECKSUM",
                        "VERIFY": f"RESTORE VERIFYONLY FROM DISK = N'{lit}' WITH CHECKSUM"}
        rows_all, shown = [], []
        for i, c in enumerate(connections):
            rows, verbose = decode(c["chunks"], c["client_port"], relay.port, tmp, f"conn{i}")
            rows_all += rows
            if "Tabular Data Stream" not in verbose:
                failures.append(f"connection {i}: nothing decoded as TDS")
            # The dissector marks a token it cannot place as "Unknown"
            # and goes on without an expert error: count both.
            bad = [l.strip() for l in verbose.splitlines()
                   if "Malformed" in l or "[Expert Info (Error" in l or "Token - Unknown" in l]
            if bad:
                failures.append(f"connection {i}: tshark reports {bad[:5]}")
                shown.append(redact(verbose))
            logins = [r for r in rows if r["tds.7login.username"]]
            if len(logins) != 1:
                failures.append(f"connection {i}: {len(logins)} LOGIN7 packets decoded, expected one")
            for r in logins:
                if r["tcp.dstport"] != [str(relay.port)]:
                    failures.append(f"connection {i}: LOGIN7 does not travel to the server's port")
                if r["tds.7login.username"] != ["sa"]:
                    failures.append(f"connection {i}: LOGIN7 user {r['tds.7login.username']}, sent 'sa'")
                if r["tds.7login.appname"] != [APP_NAME]:
                    failures.append(f"connection {i}: LOGIN7 app {r['tds.7login.appname']}, sent {APP_NAME!r}")
                if r["tds.7login.password"] != [FIXTURE_PASSWORD]:
                    failures.append(f"connection {i}: LOGIN7 password does not decode to the one sent")
            # Both ends say TDS 7.4 (LOGIN7 little-endian, LOGINACK big-endian on the wire).
            for field, what in (("tds.7login.version", "LOGIN7"), ("tds.loginack.tdsversion", "LOGINACK")):
                if all_values(rows, field) != ["0x74000004"]:
                    failures.append(f"connection {i}: {what} TDS version {all_values(rows, field)}, "
                                    "expected one 0x74000004")

        queries = [q.strip() for q in all_values(rows_all, "tds.query")]
        for what, q in want_queries.items():
            if q not in queries:
                failures.append(f"{what} batch text {q!r} not among the decoded queries {queries}")
        numbers = all_values(rows_all, "tds.info.number")
        texts = all_values(rows_all, "tds.info.msgtext")
        if numbers.count("3211") < 2 or not any(re.fullmatch(r"\d+ percent processed\.", t) for t in texts):
            failures.append(f"fewer than two 3211 progress messages decoded: {numbers}")
        for n in ("4035", "3014", "3262"):
            if n not in numbers:
                failures.append(f"no {n} message decoded: {numbers}")
        if all_values(rows_all, "tds.error.msgtext"):
            failures.append(f"ERROR tokens decoded: {all_values(rows_all, 'tds.error.msgtext')}")
        for v in shown:
            print(v[-20000:])
    finally:
        if relay:
            relay.sock.close()
        stop_server(proc, timeout_s=20)
    return failures


if __name__ == "__main__":
    main()

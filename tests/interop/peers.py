#!/usr/bin/env python3
"""Independent TDS clients against sqlkeep-sim, each in one encryption mode.

usage: peers.py --client NAME --mode MODE [--tool PATH] SQLKEEP_SIM

Clients (each a small program of this folder, run as its own language runs
it; --tool names the built Go client):
  tsql     FreeTDS tsql, one process per step (it cannot cancel); mode tds71
           is TDS 7.1 with encryption off
  tedious  the npm package, peer_tedious.js
  go       go-mssqldb from Debian's source, peer_go/main.go (built by CMake)
  pytds    python3-tds under Debian's /usr/bin/python3, peer_pytds.py
  jtds     jTDS 1.3.1 (TDS 7.1), PeerJtds.java run by java as a source file

The script starts the simulator (its own certificate, a short backup time)
behind a recording relay, hands the client the steps below as JSON and reads
one JSON line per step back: rows as text, the messages and errors the client
exposes (number, class or null, text), whether it cancelled. Every step's
answer is checked against the table of what a real server answers; where the
session stayed in clear (or TLS covered only the login), Wireshark's dissector
must read the relay's capture without a malformed frame or an unknown token.
The password reaches the client and the simulator through the environment.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from tdstest import RecordingRelay, start_server, stop_server  # noqa: E402
from tshark_backup import decode  # noqa: E402

FIXTURE_PASSWORD = "Peer-Fixture-Pw-7d31"  # test fixture, never a real secret
DEADLINE_S = 90
CANCEL_AFTER_MS = 300
CANCEL_WITHIN_MS = 5000  # a real server acknowledges at once; clients give up after their own time

# Per client: its encryption modes, and whether the session after the login
# stays in clear (the capture is then read by tshark).
MODES = {
    "tsql": {"off": True, "request": True, "require": False, "tds71": True},  # tds71: TDS 7.1, encryption off
    "tedious": {"false": True, "true": False, "strict": False},
    "go": {"disable": True, "false": True, "true": False},
    "pytds": {"none": True, "login": True, "on": False},
    "jtds": {"off": True, "request": False, "require": False},
}
# Modes run against a server with Force Encryption. jTDS's "request" logs in
# but then never reads the login answer of a server that offers TLS for the
# login only (ENCRYPT_OFF): under Java 17 its TLS teardown after the LOGIN7
# swallows the clear answer. Against Force Encryption it runs the whole
# session in TLS, as it does against such a real server.
FORCE_ENCRYPTION = {("jtds", "request")}
LAST_ERROR_ONLY = {"go"}
CAN_CANCEL = {"tedious", "go", "pytds", "jtds"}
# The first statement each client sends on its own after the login (jTDS:
# SELECT @@MAX_PRECISION and its SET lines, one batch).
FIRST_BATCH = {
    "tsql": r"set textsize",
    "tedious": r"set ansi_nulls on\\n",
    "jtds": r"SELECT @@MAX_PRECISION",
}

MISSING = "/var/opt/mssql/no_such_folder/peer.bak"


def steps(client):
    """The steps and what each must give: (name, sql or action, check)."""
    out = [
        ("version", "SELECT @@VERSION", {"row0": r"^Microsoft SQL Server 2022 "}),
        ("catalogue", "SELECT d.name, d.state_desc, d.is_read_only FROM sys.databases d "
                      "WHERE d.database_id > 4 AND d.state = 0",
         {"has_row": ["Sales", "ONLINE"]}),
        ("catalogue_plain", "SELECT name, state_desc FROM sys.databases WHERE name LIKE N'S%' ORDER BY name",
         {"rows": [["Sales", "ONLINE"], ["Staging", "ONLINE"]]}),
        ("syntax", "SELECT 1 +", {"error": (102, "Incorrect syntax near '+'.")}),
        ("no_object", "SELECT name FROM no_such_table", {"error": (208, "Invalid object name 'no_such_table'.")}),
        ("no_proc", "EXEC no_such_procedure",
         {"error": (2812, "Could not find stored procedure 'no_such_procedure'.")}),
    ]
    if client == "pytds":
        # pytds opens a transaction at once (autocommit off): a backup inside
        # it fails as on a real server; commit and rollback are requests of
        # their own; then autocommit for the backups.
        out += [
            ("backup_in_transaction", "BACKUP DATABASE [Sales] TO DISK = N'/var/opt/mssql/data/tx.bak'",
             {"error": (3021, "Cannot perform a backup or restore operation within a transaction.")}),
            ("commit", "@commit", {}),
            ("rollback", "@rollback", {}),
            ("autocommit", "@autocommit", {}),
        ]
    out += [
        ("backup", "BACKUP DATABASE [Sales] TO DISK = N'/var/opt/mssql/data/peer.bak' WITH INIT, STATS = 25",
         {"progress": True}),
        ("backup_missing", f"BACKUP DATABASE [Sales] TO DISK = N'{MISSING}' WITH STATS = 25",
         {"error": (3201, f"Cannot open backup device '{MISSING}'. Operating system error "
                          "3(The system cannot find the path specified.)."),
          "last_error": (3013, "BACKUP DATABASE is terminating abnormally.")}),
        ("verify", "RESTORE VERIFYONLY FROM DISK = N'/var/opt/mssql/data/peer.bak'",
         {"message": (3262, "The backup set on file 1 is valid.")}),
    ]
    if client in CAN_CANCEL:
        # pytds cancels when its query time-out passes without a packet (it
        # then sends the ATTENTION): its backup sends no progress to wait through.
        stats = "" if client == "pytds" else " WITH STATS = 5"
        out += [
            ("cancel", "BACKUP DATABASE [Sales] TO DISK = N'/var/opt/mssql/data/cut.bak'" + stats,
             {"cancelled": True}),
            ("after_cancel", "SELECT 1", {"rows": [["1"]]}),
        ]
    return out


def check_step(client, name, want, got):
    """Failure texts for one step's answer."""
    f = []
    errors = [tuple(e) for e in got.get("errors", [])]
    messages = [tuple(m) for m in got.get("messages", [])]
    rows = got.get("rows", [])
    if "error" in want:
        # go-mssqldb (2017) keeps only a statement's last error.
        number, text = want.get("last_error", want["error"]) if client in LAST_ERROR_ONLY else want["error"]
        if (number, text) not in [(e[0], e[2]) for e in errors]:
            f.append(f"wanted error {number} {text!r}, got {errors}")
    elif "cancelled" in want:
        # The aborted backup's own errors may reach the client before the
        # acknowledgement: 3204 and 3013, as a real server words them.
        aborted = {(3204, "The backup or restore was aborted."), (3013, "BACKUP DATABASE is terminating abnormally.")}
        if not {(e[0], e[2]) for e in errors} <= aborted:
            f.append(f"errors other than 3204 and 3013 after the cancel: {errors}")
    elif errors:
        f.append(f"unexpected errors {errors}")
    if "row0" in want and not (rows and rows[0] and re.search(want["row0"], rows[0][0])):
        f.append(f"first cell does not match {want['row0']!r}: {rows[:1]}")
    if "has_row" in want and want["has_row"] not in [r[:len(want["has_row"])] for r in rows]:
        f.append(f"no row starting {want['has_row']}: {rows}")
    if "rows" in want and rows != want["rows"]:
        f.append(f"rows {rows}, wanted {want['rows']}")
    if "cancelled" in want:
        if not got.get("cancelled"):
            f.append(f"not cancelled: {got}")
        elif got.get("elapsed_ms", 0) > CANCEL_WITHIN_MS:
            f.append(f"the cancel took {got['elapsed_ms']} ms")
    # go-mssqldb (2017) hands INFO messages only to its logger, without
    # numbers; every other client shows them with their numbers.
    numbered = client != "go"
    if "message" in want:
        number, text = want["message"]
        if (number if numbered else None, text) not in [(m[0], m[2]) for m in messages]:
            f.append(f"no message {number} {text!r}: {messages}")
    if want.get("progress"):
        texts = [m[2] for m in messages]
        for pct in (25, 50, 75, 100):
            if f"{pct} percent processed." not in texts:
                f.append(f"no progress message {pct} percent: {texts}")
        if not any(t.startswith("BACKUP DATABASE successfully processed ") for t in texts):
            f.append(f"no 3014 total: {texts}")
        if numbered and {m[0] for m in messages} != {3211, 4035, 3014}:
            f.append(f"messages numbered {sorted({m[0] for m in messages})}, wanted 3211, 4035, 3014")
    # An INFO has class 0 where the client shows the class.
    for m in messages:
        if m[1] not in (None, 0):
            f.append(f"message {m[0]} of class {m[1]}")
    return [f"{client} {name}: {x}" for x in f]


def make_certificate(tmp):
    """A self-signed certificate for localhost and 127.0.0.1 (openssl's command line)."""
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=DEADLINE_S)
    return cert, key


def client_command(client, tool):
    if client == "tedious":
        return ["node", os.path.join(HERE, "peer_tedious.js")]
    if client == "go":
        if not tool or not os.path.exists(tool):
            raise SystemExit(f"FAIL: the go-mssqldb client {tool!r} was not built (golang-go and "
                             "golang-github-denisenkom-go-mssqldb-dev come with scripts/setup.sh)")
        return [os.path.abspath(tool)]
    if client == "pytds":
        # Debian's own Python: python3-tds is installed for it, not for
        # another python3 that may come first on PATH.
        return ["/usr/bin/python3", os.path.join(HERE, "peer_pytds.py")]
    if client == "jtds":
        return ["java", "-cp", "/usr/share/java/jtds.jar", os.path.join(HERE, "PeerJtds.java")]
    raise ValueError(client)


def run_tsql(mode, port, step_list, tmp):
    """tsql cannot cancel and prints rows and messages of a whole session
    mixed: one tsql session per step, its output parsed into the same
    answer shape as the other clients'."""
    conf = os.path.join(tmp, "freetds.conf")
    with open(conf, "w") as f:
        # A text size makes tsql send "set textsize N" after its login: its own first batch.
        f.write(f"[global]\n\tencryption = {'off' if mode == 'tds71' else mode}\n\ttext size = 64512\n")
    env = dict(os.environ, FREETDSCONF=conf, TDSVER="7.1" if mode == "tds71" else "7.4")
    answers = []
    for name, sql, _ in step_list:
        r = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(port), "-U", "sa"],
                           input=FIXTURE_PASSWORD + "\n" + sql + "\ngo\nexit\n", capture_output=True,
                           text=True, timeout=DEADLINE_S, env=env)
        out = r.stdout + r.stderr
        got = {"name": name, "rows": [], "messages": [], "errors": []}
        for m in re.finditer(r"Msg (\d+) \(severity (\d+), state \d+\)[^\n]*\n\s*\"(.*)\"", out):
            number, cls, text = int(m.group(1)), int(m.group(2)), m.group(3)
            (got["errors"] if cls > 10 else got["messages"]).append([number, cls, text])
        # The column header line follows tsql's prompts ("1> 2> "), then the
        # rows (cells separated by tabs) up to "(N rows affected)". A cell
        # with line breaks (@@VERSION) spans lines: its first line counts.
        lines = [l for l in r.stdout.splitlines() if not l.startswith(("locale ", "using default"))]
        if "rows affected)" in r.stdout or "row affected)" in r.stdout:
            lines[0] = re.sub(r"^(\d+> )+", "", lines[0])
            for l in lines[1:]:
                if re.match(r"\(\d+ rows? affected\)", l):
                    break
                if not l.startswith("\t"):
                    got["rows"].append(l.split("\t"))
        answers.append(got)
    return answers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True, choices=sorted(MODES))
    ap.add_argument("--mode", required=True)
    ap.add_argument("--tool")
    ap.add_argument("sim")
    a = ap.parse_args()
    if a.mode not in MODES[a.client]:
        sys.exit(f"peers.py: {a.client} has no mode {a.mode!r}")
    clear = MODES[a.client][a.mode]
    tmp = tempfile.mkdtemp(prefix=f"peer-{a.client}-{a.mode}-")
    failures, proc, relay, log_text = [], None, None, ""
    try:
        cert, key = make_certificate(tmp)
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=FIXTURE_PASSWORD)
        log_path = os.path.join(tmp, "sim.log")
        flags = ["--encryption", "required"] if (a.client, a.mode) in FORCE_ENCRYPTION else []
        proc, port = start_server(a.sim, ["--data", os.path.join(tmp, "data"), "--backup-ms", "1200",
                                          "--tls-cert", cert, "--tls-key", key] + flags, env, log_path)
        relay = RecordingRelay(port)
        step_list = steps(a.client)
        if a.client == "tsql":
            answers = run_tsql(a.mode, relay.port, step_list, tmp)
        else:
            script = {"port": relay.port, "mode": a.mode, "cafile": cert, "cancel_after_ms": CANCEL_AFTER_MS,
                      "steps": [{"name": n, "sql": s, "cancel": "cancelled" in w} for n, s, w in step_list]}
            steps_path, text_path = os.path.join(tmp, "steps.json"), os.path.join(tmp, "steps.txt")
            with open(steps_path, "w") as f:
                json.dump(script, f)
            with open(text_path, "w") as f:  # the same steps for the Java client, tab separated
                f.write(f"{relay.port}\t{a.mode}\t{CANCEL_AFTER_MS}\n")
                f.writelines(f"{x['name']}\t{int(x['cancel'])}\t{x['sql']}\n" for x in script["steps"])
            cenv = dict(os.environ, PEER_PASSWORD=FIXTURE_PASSWORD, PEER_STEPS=steps_path, PEER_STEPS_TEXT=text_path,
                        GOCACHE=os.path.join(tmp, "gocache"))
            r = subprocess.run(client_command(a.client, a.tool), capture_output=True, text=True,
                               timeout=DEADLINE_S, env=cenv, stdin=subprocess.DEVNULL, cwd=HERE)
            answers = []
            for line in r.stdout.splitlines():
                if line.startswith("{"):
                    answers.append(json.loads(line))
            if r.returncode != 0:
                failures.append(f"{a.client} exited {r.returncode}: {r.stderr[-3000:]}")
        by_name = {x.get("name"): x for x in answers}
        for name, _, want in step_list:
            if name not in by_name:
                failures.append(f"{a.client} {name}: no answer")
            else:
                failures += check_step(a.client, name, want, by_name[name])
        relay.stop()
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = log_text = f.read()
        if "login ok for user 'sa'" not in log:
            failures.append("the simulator logged no login")
        if a.client in FIRST_BATCH and not re.search(r"statement: " + FIRST_BATCH[a.client], log, re.I):
            failures.append(f"the client's own first batch ({FIRST_BATCH[a.client]}...) is not in the log")
        if a.client == "pytds" and "transaction manager request" not in log:
            failures.append("pytds sent no transaction manager request")
        if (a.client == "jtds" or a.mode == "tds71") and "TDS 7.1 login" not in log:
            failures.append("jTDS did not log in with TDS 7.1")
        if "closing connection" in log:
            failures.append("the simulator closed a connection: " +
                            "; ".join(l for l in log.splitlines() if "closing connection" in l))
        if clear and shutil.which("tshark"):
            with relay.lock:
                conns = [dict(c) for c in relay.connections]
            for i, c in enumerate(conns):
                _, verbose = decode(c["chunks"], c["client_port"], relay.port, tmp, f"conn{i}")
                bad = [l.strip() for l in verbose.splitlines()
                       if "Malformed" in l or "[Expert Info (Error" in l or "Token - Unknown" in l]
                if "Tabular Data Stream" not in verbose:
                    failures.append(f"tshark: connection {i} not decoded as TDS")
                if bad:
                    failures.append(f"tshark: connection {i}: {bad[:5]}")
        elif clear:
            failures.append("tshark is not installed (scripts/setup.sh installs it)")
    finally:
        if relay:
            relay.sock.close()
        if proc and stop_server(proc, timeout_s=20) != 0:
            failures.append("the simulator did not stop cleanly (exit status %s)" % proc.returncode)
        shutil.rmtree(tmp, ignore_errors=True)
    if failures and log_text:
        print("simulator log (last lines):\n" + "\n".join(log_text.splitlines()[-40:]))
    for f in failures:
        print("FAIL:", f.replace(FIXTURE_PASSWORD, "<fixture password>"))
    print(f"{a.client} ({a.mode}) against sqlkeep-sim:", "FAILED" if failures else "ok")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

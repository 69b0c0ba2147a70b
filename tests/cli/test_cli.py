#!/usr/bin/env python3
"""The sqlkeep command line, run as a person runs it, against the test server.

Usage (ctest passes these):
  test_cli.py --sqlkeep BIN --lib SO --server BIN [--example BIN] [unittest args]

Every run goes through run_sqlkeep(), which also checks that no password,
right or wrong, ever shows up in what the program printed.
"""
import ctypes
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unicodedata
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from interrupt import interrupt_when  # noqa: E402
from secretscan import memory_copies, start_texts  # noqa: E402
from tdstest import RecordingRelay, start_server, stop_server, unittest_main  # noqa: E402

ARGS = {"sqlkeep": None, "lib": None, "server": None, "example": None}

# Fixture passwords: the test server accepts only SERVER_PASSWORD for "sa".
SERVER_PASSWORD = "Fixture-Pw-7f3a"
WRONG_PASSWORD = "Wrong-Pw-c41d"
SECRETS = (SERVER_PASSWORD, WRONG_PASSWORD)
DEADLINE_S = 60  # generous: sanitizer and valgrind runs are slow
# The UTC time stamp that begins every plain progress line.
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "


def unstamped(line):
    """A plain progress line without its time stamp."""
    return re.sub("^" + STAMP, "", line)


def base_env(password=SERVER_PASSWORD):
    env = dict(os.environ)
    env.pop("SQLKEEP_LIB", None)
    if password is None:
        env.pop("SQLKEEP_PASSWORD", None)
    else:
        env["SQLKEEP_PASSWORD"] = password
    return env


# The folders the test server's file system has (the tests' --out folders);
# a backup to any other folder fails as on a real server.
# Databases the test server has beside its own (Sales, Staging, ...): names
# that folder-mode file names must keep in the folder.
SERVER_DATABASES = ["..", ". .", "x", "{type}", "FULL", "Broken"]
SERVER_FOLDERS = ["/backups", "/srv/backups", "C:\\Backups", "D:\\sql\\nightly", "/q", "/b", "/tty", "/ex", "/r",
                  "/rdata"]


class TestServer:
    """tds-test-server on a kernel-chosen loopback port, its log in a
    temporary folder."""

    def __init__(self):
        env = dict(os.environ, TDS_TEST_PASSWORD=SERVER_PASSWORD)
        self.tmp = tempfile.mkdtemp(prefix="cli-test-")
        try:
            args = [a for f in SERVER_FOLDERS for a in ("--folder", f)]
            args += [a for d in SERVER_DATABASES for a in ("--database", d)]
            args += ["--inconsistent", "Broken"]  # its backups restore damaged: a drill's CHECKDB finds errors
            self.proc, self.port = start_server(ARGS["server"], args, env, os.path.join(self.tmp, "server.log"))
        except BaseException:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise

    def stop(self):
        stop_server(self.proc)
        shutil.rmtree(self.tmp, ignore_errors=True)


class SilentServer:
    """Accepts connections on loopback and never answers: a login hangs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def stop(self):
        self.closing = True
        self.sock.close()
        for c in self.conns:
            c.close()


class StallingProxy:
    """Forwards to the test server until the answer to BACKUP DATABASE has
    carried its first "percent processed" message, then passes nothing more
    from the server: a backup that has started and gone quiet."""

    BACKUP = "BACKUP DATABASE".encode("utf-16-le")
    PERCENT = "percent processed".encode("utf-16-le")

    def __init__(self, upstream_port):
        self.stalled = threading.Event()
        self.relay = RecordingRelay(upstream_port, on_chunk=self._forward, chunk=65536)
        self.port = self.relay.port

    def _forward(self, conn, way, data):
        """Whether the relay passes this chunk on; the chunk that completes
        the first "percent processed" still goes through."""
        if way == "c2s":
            if self.BACKUP in data:
                conn["backup"] = True
            return True
        if self.stalled.is_set():
            return False
        if conn.get("backup"):
            conn["seen"] = conn.get("seen", b"") + data
            if self.PERCENT in conn["seen"]:
                self.stalled.set()
        return True

    def stop(self):
        self.relay.stop()


def assert_no_secret(testcase, *texts):
    for t in texts:
        for secret in SECRETS:
            testcase.assertNotIn(secret, t, "a password appeared in the output")


def run_sqlkeep(testcase, args, password=SERVER_PASSWORD, lib=True, cwd=None):
    """Runs sqlkeep with its standard error on a pipe, where every line it
    writes must start with its time stamp; returns (status, stdout, stderr
    without the stamps)."""
    cmd = [ARGS["sqlkeep"]] + (["--lib", ARGS["lib"]] if lib else []) + args
    env = base_env(password)
    env.pop("JOURNAL_STREAM", None)
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=DEADLINE_S, cwd=cwd)
    out, err = p.stdout.decode(), p.stderr.decode()
    assert_no_secret(testcase, out, err)
    lines = err.splitlines()
    testcase.assertEqual([l for l in lines if not re.match(STAMP, l)], [], "lines without a time stamp")
    return p.returncode, out, "".join(unstamped(l) + "\n" for l in lines)


def documented_keys():
    """The keys of the table of docs/configuration.md."""
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "configuration.md")
    with open(page) as f:
        text = f.read()
    table = text[text.index("| Key | Default | Meaning |"):].split("\n\n")[0]
    keys = sorted(set(re.findall(r"^\| `([a-z_]+)`", table, re.M)))
    assert "encrypt" in keys and "out_path" in keys, keys
    return keys


def library_answer(call, doc):
    """What the library itself answers, called through ctypes."""
    lib = ctypes.CDLL(ARGS["lib"])
    fn = getattr(lib, call)
    fn.restype = ctypes.c_char_p
    fn.argtypes = [ctypes.c_char_p]
    return fn(doc.encode()).decode()


def run_in_pty(argv, env, respond=None, deadline=DEADLINE_S, columns=None):
    """Runs argv with stdin, stdout and stderr on a new pseudo-terminal
    (columns wide when given). respond(output_so_far) may return bytes to
    type. Returns (status, output)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            if columns:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    out = b""
    end = time.monotonic() + deadline
    try:
        while time.monotonic() < end:
            r, _, _ = select.select([fd], [], [], 0.2)
            if not r:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: the program has closed the terminal
                chunk = b""
            if not chunk:
                break
            out += chunk
            if respond:
                typed = respond(out)
                if typed:
                    os.write(fd, typed)
        status = None
        while status is None and time.monotonic() < end:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
            else:
                time.sleep(0.05)
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError("program under the pty did not finish: %r" % out[-400:])
    finally:
        os.close(fd)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


class ServerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = TestServer()
        cls.conn = ["--host", "127.0.0.1", "--port", str(cls.server.port), "--user", "sa"]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


class ListAndTest(ServerCase):
    def test_json_is_the_library_answer_unchanged(self):
        rc, out, _ = run_sqlkeep(self, ["list", "--json"] + self.conn)
        self.assertEqual(rc, 0)
        doc = json.dumps({"host": "127.0.0.1", "port": self.server.port, "user": "sa",
                          "password": SERVER_PASSWORD})
        self.assertEqual(out, library_answer("sqlkeep_list_databases", doc) + "\n")
        self.assertTrue(json.loads(out)["ok"])

    def test_table_shows_every_database_of_the_answer(self):
        _, js, _ = run_sqlkeep(self, ["list", "--json"] + self.conn)
        dbs = json.loads(js)["databases"]
        self.assertGreater(len(dbs), 1)
        rc, out, _ = run_sqlkeep(self, ["list"] + self.conn)
        self.assertEqual(rc, 0)
        # Columns are two blanks or more apart; a name may hold one (". .").
        lines = [re.split(r"\s{2,}", l.strip()) for l in out.splitlines()]
        self.assertEqual(lines[0], ["NAME", "SIZE_MB", "RECOVERY", "LAST_FULL", "LAST_DIFF", "LAST_LOG"])
        rows = lines[1:]

        def minute(t):
            return t[:16] if t else "-"
        self.assertEqual(rows, [[d["name"], str(d["size_mb"]), d["recovery"], minute(d["last_full_backup"]),
                                 minute(d["last_differential_backup"]), minute(d["last_log_backup"])] for d in dbs])

    def test_connection_test_prints_the_server_version(self):
        rc, out, _ = run_sqlkeep(self, ["test"] + self.conn)
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"connected to 127\.0\.0\.1:%d as sa: SQL Server \d+\.\d+" % self.server.port)
        rc, out, _ = run_sqlkeep(self, ["test", "--json"] + self.conn)
        self.assertEqual(rc, 0)
        self.assertTrue(json.loads(out)["server_version"])

    def test_config_file_values_and_command_line_overrides(self):
        port = self.server.port
        cases = [
            # name, config, flags, password in env, expected exit
            ("config alone", {"host": "127.0.0.1", "port": port, "user": "sa", "password": SERVER_PASSWORD},
             [], None, 0),
            ("flag port overrides a wrong one", {"port": 1, "user": "sa", "password": SERVER_PASSWORD},
             ["--port", str(port)], None, 0),
            ("flag user overrides", {"port": port, "user": "nobody", "password": SERVER_PASSWORD},
             ["--user", "sa"], None, 0),
            ("env password beats the file", {"port": port, "user": "sa", "password": WRONG_PASSWORD},
             [], SERVER_PASSWORD, 0),
            ("file password used, env unset", {"port": port, "user": "sa", "password": WRONG_PASSWORD},
             [], None, 3),
            ("keys sqlkeep does not read pass through", {"port": port, "user": "sa", "password": SERVER_PASSWORD,
                                                          "query_timeout": 30, "name": "\u00e9\\\""}, [], None, 0),
        ]
        for name, cfg, flags, env_pw, want in cases:
            with self.subTest(name), tempfile.NamedTemporaryFile("w", suffix=".json") as f:
                json.dump(cfg, f)
                f.flush()
                rc, out, err = run_sqlkeep(self, ["list", "--config", f.name] + flags, password=env_pw)
                self.assertEqual(rc, want, err)
                if want == 0:
                    self.assertTrue(out.startswith("NAME"), out)
                else:
                    self.assertIn("Login failed for user 'sa'.", err)

    def test_the_server_is_named_as_it_was_reached(self):
        port = self.server.port
        cases = [
            # flags, what "connected to" names
            (["-S", "127.0.0.1,%d" % port], "127.0.0.1:%d" % port),
            (["-S", "127.0.0.1,1", "--port", str(port)], "127.0.0.1:%d" % port),  # --port wins
            (["--host", "127.0.0.1", "--port", str(port)], "127.0.0.1:%d" % port),
        ]
        for flags, named in cases:
            with self.subTest(flags):
                rc, out, err = run_sqlkeep(self, ["test", "--user", "sa"] + flags)
                self.assertEqual(rc, 0, err)
                self.assertTrue(out.startswith("connected to %s as sa: SQL Server " % named), out)

    def test_the_library_takes_every_documented_key(self):
        # The other half of the key check of a config file: what the page
        # documents, the library does not report as ignored.
        def ignored(doc):
            return json.loads(library_answer("sqlkeep_test_connection", json.dumps(doc))).get("ignored_keys")
        self.assertEqual(ignored({"bogus": None}), ["bogus"])
        for key in documented_keys():
            with self.subTest(key):
                self.assertEqual(ignored({key: None}), [])

    def test_version(self):
        rc, out, _ = run_sqlkeep(self, ["version"])
        self.assertEqual((rc, out), (0, "quorvex-sqlkeep 1.0.0\n"))


class Backup(ServerCase):
    def plain_progress(self, err, database):
        return [int(m) for m in re.findall(r"^\[%s\] (\d+)%%" % re.escape(database), err, re.M)]

    def test_one_database_with_plain_progress(self):
        rc, out, err = run_sqlkeep(self, ["backup", "--database", "Sales", "--out", "/backups/sales.bak"]
                                   + self.conn)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("\x1b", err)  # no terminal: no cursor movement
        percents = self.plain_progress(err, "Sales")
        self.assertTrue(any(0 < p < 100 for p in percents), err)
        self.assertEqual(percents, sorted(percents))
        lines = err.splitlines()
        self.assertEqual(len(lines), len(set(lines)), "a plain line repeats without a change")
        self.assertRegex(err, r"\[Sales\] done: verified, [1-9]\d* pages in [\d.]+ s, .*[\d.]+ MB/s")
        self.assertRegex(err, r"\[Sales\] \d+% backup")
        self.assertRegex(out, r"^Sales: /backups/sales\.bak  verified: yes  pages: [1-9]\d*  elapsed: ")

    def test_several_databases_go_into_the_folder(self):
        # DB_TYPE_YYYYMMDD_HHMMSS.bak in UTC, with the server's separator.
        stamp = r"_FULL_\d{8}_\d{6}\.bak"
        cases = [("/srv/backups", "/srv/backups/"),
                 ("/srv/backups/", "/srv/backups/"),
                 ("C:\\Backups", "C:\\Backups\\"),
                 ("D:\\sql\\nightly\\", "D:\\sql\\nightly\\")]
        for folder, prefix in cases:
            with self.subTest(folder):
                rc, out, err = run_sqlkeep(self, ["backup", "--json", "--database", "Sales", "--database", "Staging",
                                                  "--out", folder] + self.conn)
                self.assertEqual(rc, 0, err)
                results = [json.loads(l) for l in out.splitlines()]
                for r, db in zip(results, ("Sales", "Staging")):
                    self.assertRegex(r["out_path"], "^" + re.escape(prefix + db) + stamp + "$")
                self.assertEqual(len(results), 2)
                self.assertEqual([r["database"] for r in results], ["Sales", "Staging"])
                self.assertTrue(all(r["ok"] and r["verified"] and r["pages"] > 0 for r in results), out)
                for db in ("Sales", "Staging"):
                    self.assertTrue(any(0 < p < 100 for p in self.plain_progress(err, db)), err)

    def test_more_than_four_databases_are_queued(self):
        names = ["AdventureWorks2022", "Sales", "Staging", "master", "model", "msdb"]
        args = ["backup", "--json", "--out", "/q"] + self.conn
        for n in names:
            args += ["--database", n]
        rc, out, err = run_sqlkeep(self, args)
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out.splitlines()), 6)
        lines = [unstamped(l) for l in err.splitlines()]
        first_done = min(i for i, l in enumerate(lines) if "done:" in l)
        first_line = [min(i for i, l in enumerate(lines) if l.startswith("[%s] " % n)) for n in names]
        self.assertEqual(sum(1 for i in first_line if i < first_done), 4, err)

    def test_a_database_given_twice_is_refused(self):
        # Names differ only in case: the server treats them as one database.
        for second in ("Sales", "sales"):
            rc, out, err = run_sqlkeep(self, ["backup", "--database", "Sales", "--database", second,
                                              "--out", "/q"] + self.conn)
            self.assertEqual(rc, 2)
            self.assertIn("sqlkeep: database '%s' is given twice" % second, err)

    def test_folder_file_names_stay_in_the_folder_and_never_share_a_file(self):
        # databases, --file-name, the out_path of each (a dry run) or the usage error
        cases = [
            (["..", "Sales"], "{database}/{type}.bak", ["/b/__/FULL.bak", "/b/Sales/FULL.bak"]),
            ([". .", "x"], "{database}/{type}.bak", ["/b/_ _/FULL.bak", "/b/x/FULL.bak"]),
            (["{type}", "FULL"], "{database}_{type}.bak", ["/b/{type}_FULL.bak", "/b/FULL_FULL.bak"]),
            (["Sales", "Staging"], "nightly.bak",
             "databases 'Sales' and 'Staging' would be backed up into one file, /b/nightly.bak; "
             "put {database} in --file-name"),
            (["a/b", "a_b"], "{database}.bak", "databases 'a/b' and 'a_b' would be backed up into one file, /b/a_b.bak"),
            (["a:b", "A_B"], "{database}.bak", "databases 'a:b' and 'A_B' would be backed up into one file, /b/a_b.bak"),
        ]
        for databases, template, want in cases:
            with self.subTest(databases=databases, template=template):
                args = ["backup", "--json", "--dry-run", "--out", "/b", "--file-name", template] + self.conn
                for d in databases:
                    args += ["--database", d]
                rc, out, err = run_sqlkeep(self, args)
                if isinstance(want, str):
                    self.assertEqual((rc, out), (2, ""), err)
                    self.assertIn("sqlkeep: " + want + "\n", err)
                    continue
                self.assertEqual(rc, 0, err)
                results = [json.loads(l) for l in out.splitlines()]
                self.assertEqual([r["out_path"] for r in results], want)
                for r, path in zip(results, want):
                    self.assertIn(" TO DISK = N'%s' WITH " % path, r["statements"][0])

    def test_switches_reach_the_backup(self):
        rc, out, err = run_sqlkeep(self, ["backup", "--json", "--database", "Sales", "--out", "/b/nv.bak",
                                          "--no-verify", "--no-compression", "--copy-only"] + self.conn)
        self.assertEqual(rc, 0, err)
        self.assertFalse(json.loads(out)["verified"])

    def test_failures_name_the_server_error_in_one_line(self):
        rc, out, err = run_sqlkeep(self, ["backup", "--database", "NoSuchDb", "--database", "Sales",
                                          "--out", "/b"] + self.conn)
        self.assertEqual(rc, 4)  # some done, some failed
        failures = [l for l in err.splitlines() if l.startswith("sqlkeep: ")]
        self.assertEqual(failures, ["sqlkeep: backup of NoSuchDb failed: Database 'NoSuchDb' does not exist. "
                                    "Make sure that the name is entered correctly. "
                                    "BACKUP DATABASE is terminating abnormally."])
        self.assertRegex(out, r"Sales: /b/Sales_FULL_\d{8}_\d{6}\.bak  verified: yes")

    def test_a_missing_folder_fails_with_the_servers_texts(self):
        # (--out, databases, the device the server names): nothing creates the folder.
        cases = [("/no/such/dir/x.bak", ["Sales"], re.escape("/no/such/dir/x.bak")),
                 ("C:\\NoSuchFolder", ["Sales", "Staging"],
                  re.escape("C:\\NoSuchFolder\\Sales_FULL_") + r"\d{8}_\d{6}\.bak")]
        for out_arg, databases, device in cases:
            with self.subTest(out_arg):
                args = ["backup", "--out", out_arg] + [a for d in databases for a in ("--database", d)]
                rc, out, err = run_sqlkeep(self, args + self.conn)
                self.assertEqual(rc, 1)
                self.assertRegex(err, r"(?m)^" + re.escape("sqlkeep: backup of Sales failed: Cannot open backup device '") +
                                 device + re.escape("'. Operating system error 3(The system cannot find the path "
                                                    "specified.). BACKUP DATABASE is terminating abnormally.") + "$")

    def test_progress_bar_on_a_terminal(self):
        argv = [ARGS["sqlkeep"], "--lib", ARGS["lib"], "backup", "--database", "Sales", "--database", "Staging",
                "--out", "/tty"] + self.conn
        rc, out = run_in_pty(argv, base_env(), columns=140)
        assert_no_secret(self, out)
        self.assertEqual(rc, 0, out)
        self.assertIn("\x1b[2A", out)  # two bars, redrawn in place
        bars = re.findall(r"Sales\s+\[[#-]{24}\]\s+(\d+)%\s+\d+:\d\d", out)
        self.assertTrue(any(0 < int(p) < 100 for p in bars), out)
        self.assertIn("100%", out)
        self.assertRegex(out, r"Staging\s+\[#{24}\] 100%\s+\d+:\d\d  done, verified")
        # While it runs a bar names the step and, once a percent came, the time left.
        self.assertRegex(out, r"Sales\s+\[[#-]{24}\]\s+\d+%\s+\d+:\d\d  backup, \d+:\d\d left")
        # Once done, what it wrote: its size (when the server's history says) and the rate.
        self.assertRegex(out, r"Sales\s+\[#{24}\] 100%\s+\d+:\d\d  done, verified(, [\d.]+ \w+ at|,) [\d.]+ MB/s\r")

    def test_bars_stay_aligned_with_wide_characters(self):
        # Each of these characters takes two columns on a terminal.
        wide = "\u58f2\u4e0a"
        argv = [ARGS["sqlkeep"], "--lib", ARGS["lib"], "backup", "--database", "Sales", "--database", wide,
                "--out", "/tty"] + self.conn
        rc, out = run_in_pty(argv, dict(base_env(), LANG="C.UTF-8", LC_ALL="C.UTF-8"))
        self.assertEqual(rc, 4, out)  # the wide name is no database of the server

        def columns(text):
            return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)

        last = {}
        for line in out.split("\n"):
            line = re.sub(r"\x1b\[[0-9;]*[A-Za-z]|\r", "", line)
            for name in ("Sales", wide):
                if line.startswith(name) and " [" in line:
                    last[name] = columns(line[:line.index(" [")])  # where the bar begins
        self.assertEqual(set(last), {"Sales", wide}, out)
        self.assertEqual(last["Sales"], last[wide], out)

    def test_type_takes_the_flags_word_and_the_documents(self):
        for word, kind, fragment in (("diff", "differential", "WITH DIFFERENTIAL, STATS = 5"),
                                     ("differential", "differential", "WITH DIFFERENTIAL, STATS = 5"),
                                     ("log", "log", "BACKUP LOG [Sales]"), ("full", "full", "BACKUP DATABASE [Sales]")):
            with self.subTest(word):
                rc, out, err = run_sqlkeep(self, ["backup", "--json", "--dry-run", "--type", word, "--database", "Sales",
                                                  "--out", "/b/t.bak"] + self.conn)
                self.assertEqual(rc, 0, err)
                result = json.loads(out)
                self.assertEqual(result["backup_type"], kind)
                self.assertIn(fragment, result["statements"][0])

    def test_a_dry_run_checks_that_each_database_exists(self):
        missing = "sqlkeep: backup of NoSuchDb failed: no online user database 'NoSuchDb' on 127.0.0.1:%d" % \
            self.server.port
        cases = [
            # databases, exit status, whether the missing one is named
            (["Sales", "NoSuchDb"], 4, True),
            (["NoSuchDb"], 1, True),
            (["sales", "master"], 0, False),  # names without case; a system database is there too
        ]
        for databases, want, named in cases:
            with self.subTest(databases):
                args = ["backup", "--dry-run", "--out", "/b"] + [a for d in databases for a in ("--database", d)]
                rc, out, err = run_sqlkeep(self, args + self.conn)
                self.assertEqual(rc, want, err)
                self.assertEqual(missing in err.splitlines(), named, err)
                for d in databases:
                    if d != "NoSuchDb":
                        self.assertIn("%s: would send:" % d, out)

    def test_bars_fit_narrow_terminals(self):
        # A long name (no database of the server: its row fails) beside one
        # that is backed up.
        long_name = "Quarterly_Reporting_Archive_2019_Europe"
        argv = [ARGS["sqlkeep"], "--lib", ARGS["lib"], "backup", "--database", "Sales", "--database", long_name,
                "--out", "/tty"] + self.conn
        for columns in (40, 50, 60, 90, 110):
            with self.subTest(columns=columns):
                rc, out = run_in_pty(argv, dict(base_env(), LANG="C.UTF-8", LC_ALL="C.UTF-8"), columns=columns)
                self.assertEqual(rc, 4, out)
                rows = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]|\r", "", l) for l in out.split("\n")]
                rows = [r for r in rows if r.startswith("Sales ") or r.startswith(long_name[:5])]
                self.assertTrue(rows, out)
                for r in rows:
                    self.assertLess(len(r), columns, r)  # one column left: no row wraps
                self.assertFalse([r for r in rows if long_name in r], "a row holds the whole long name")
                last_sales = [r for r in rows if r.startswith("Sales ")][-1]
                last_long = [r for r in rows if r.startswith(long_name[:5])][-1]
                self.assertRegex(last_long, r"^%s\w*\u2026 " % long_name[:5])
                # The status column is there, and the percent column lines up.
                self.assertRegex(last_sales, r"100%  ( *\d+:\d\d  )?done")
                self.assertRegex(last_long, r" 0%  ( *\d+:\d\d  )?fail")
                self.assertEqual(last_sales.index("%"), last_long.index("%"), "\n".join(rows))

    def test_password_prompt_on_a_terminal_does_not_echo(self):
        argv = [ARGS["sqlkeep"], "--lib", ARGS["lib"], "list"] + self.conn
        typed = []

        def respond(out):
            if b"Password for sa@127.0.0.1:" in out and not typed:
                typed.append(1)
                return (SERVER_PASSWORD + "\n").encode()
            return None

        rc, out = run_in_pty(argv, base_env(password=None), respond)
        self.assertEqual(typed, [1], out)
        assert_no_secret(self, out)
        self.assertEqual(rc, 0, out)
        self.assertIn("NAME", out)


class RestoreDrill(ServerCase):
    def test_plan_then_restore_with_progress_and_json(self):
        for args in (["--out", "/r/full.bak"], ["--out", "/r/log.trn", "--type", "log"]):
            rc, _, err = run_sqlkeep(self, ["backup", "--database", "Sales", "-q"] + args + self.conn)
            self.assertEqual(rc, 0, err)
        restore = ["restore", "--database", "SalesR", "--source-database", "Sales", "--data-folder", "/rdata"]
        rc, out, err = run_sqlkeep(self, restore + ["--plan-only"] + self.conn)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "SalesR: plan of 2 steps (nothing restored):")
        self.assertRegex(lines[1], r"^  1\. full  /r/full\.bak \(file 1\)  LSN \d+ to \d+  finished \d{4}-")
        self.assertRegex(lines[2], r"^  2\. log  /r/log\.trn \(file 1\)  LSN ")
        self.assertRegex(lines[3], r"^  reaches LSN \d+, \d{4}-")

        rc, out, err = run_sqlkeep(self, restore + self.conn)
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"^SalesR: restored in 2 steps; state online; elapsed ")
        self.assertRegex(err, r"SalesR  restore  step 1/2  \d+%")
        self.assertRegex(err, r"SalesR  restore  step 2/2  \d+%")

        rc, out, err = run_sqlkeep(self, ["restore", "--json", "--database", "SalesR", "--source-database", "Sales",
                                          "--data-folder", "/rdata", "--replace", "--norecovery"] + self.conn)
        self.assertEqual(rc, 0, err)
        r = json.loads(out.splitlines()[0])
        self.assertEqual((r["ok"], r["state"], r["steps_done"]), (True, "restoring", 2))
        self.assertEqual([s["kind"] for s in r["steps"]], ["full", "log"])

        rc, out, err = run_sqlkeep(self, ["restore", "--database", "Nothing", "--from-history"] + self.conn)
        self.assertEqual(rc, 2, err)
        self.assertIn("restore of Nothing failed: no restore plan for Nothing: no full backup to start from", err)

    def test_drills_clean_and_damaged(self):
        for db in ("Sales", "Broken"):
            rc, _, err = run_sqlkeep(self, ["backup", "--database", db, "--out", "/r/%s.bak" % db, "-q"] + self.conn)
            self.assertEqual(rc, 0, err)
        rc, out, err = run_sqlkeep(self, ["drill", "--database", "Sales", "--data-folder", "/rdata"] + self.conn)
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"^Sales: drill as Sales_drill_\d{8}T\d{6}Z: restored yes, CHECKDB clean, dropped yes  "
                              r"restore [\d.]+ s, checkdb [\d.]+ s, drop [\d.]+ s")

        rc, out, err = run_sqlkeep(self, ["drill", "--database", "Broken", "--out", "/r/Broken.bak", "--position", "1",
                                          "--scratch-database", "BrokenDrill", "--data-folder", "/rdata"] + self.conn)
        self.assertEqual(rc, 1, err)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^Broken: drill as BrokenDrill: restored yes, CHECKDB 2 errors, dropped yes  ")
        self.assertEqual([l.split(":")[0] for l in lines[1:]], ["  8928", "  8939", "  8989"])
        self.assertIn("drill of Broken failed: CHECKDB found 2 consistency errors in the restored database", err)

    def test_usage_errors(self):
        cases = [
            (["restore", "--database", "A", "--move", "nopath"], "--move needs LOGICAL=PATH, not 'nopath'"),
            (["restore", "--database", "A", "--database", "B"], "one database at a time: --database DB once"),
            (["restore"], "no database: --database DB, or \"database\" in the config file"),
            (["restore", "--database", "A", "--position", "1"], "option --position does not apply to this command"),
            (["drill", "--database", "A", "--replace"], "option --replace does not apply to this command"),
            (["drill", "--database", "A", "--position", "0"], "--position needs a number from 1 to 32767"),
        ]
        for args, want in cases:
            with self.subTest(args):
                rc, out, err = run_sqlkeep(self, args + self.conn)
                self.assertEqual(rc, 2, err)
                self.assertIn(want, err)


class Errors(ServerCase):
    def test_usage_errors_exit_2(self):
        cases = [[], ["frobnicate"], ["list", "--bogus"], ["list", "--port", "abc"], ["list", "--port", "0"],
                 ["list", "--out", "/x"], ["backup", "--user", "sa", "--out", "/x"],
                 ["backup", "--user", "sa", "--database", "Sales"], ["backup", "--database"],
                 ["list", "--password", WRONG_PASSWORD], ["list", "--password=" + WRONG_PASSWORD],
                 ["list", "--json=yes"], ["list", "--user", "sa", "--login-timeout", "-1"],
                 ["list", "list"], ["test"]]
        for args in cases:
            with self.subTest(args):
                rc, out, err = run_sqlkeep(self, args)
                self.assertEqual(rc, 2, err)
                self.assertEqual(out, "")
                self.assertRegex(err, r"^sqlkeep: .+\nTry 'sqlkeep( \w+)? --help'\.\n$")

    def test_bad_config_file_is_a_usage_error(self):
        for text in ["{\"user\": ", "[1, 2]", "{\"user\": \"sa\",}"]:
            with self.subTest(text), tempfile.NamedTemporaryFile("w", suffix=".json") as f:
                f.write(text)
                f.flush()
                rc, _, err = run_sqlkeep(self, ["list", "--config", f.name])
                self.assertEqual(rc, 2, err)
                self.assertIn(f.name, err)
        rc, _, err = run_sqlkeep(self, ["list", "--config", "/nonexistent/sqlkeep.json"])
        self.assertEqual(rc, 2, err)

    def config_file(self, doc, mode=0o600):
        fd, path = tempfile.mkstemp(prefix="sqlkeep-config-", suffix=".json")
        os.write(fd, json.dumps(doc).encode())
        os.close(fd)
        os.chmod(path, mode)
        self.addCleanup(os.unlink, path)
        return path

    def test_config_file_with_an_unknown_key_is_refused(self):
        for key, nearest in (("encrpyt", "encrypt"), ("out_pth", "out_path"), ("User", "user"),
                             ("querytimeout", "query_timeout")):
            with self.subTest(key):
                path = self.config_file({"user": "sa", key: "x"})
                rc, out, err = run_sqlkeep(self, ["list", "--config", path] + self.conn)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertEqual(err.splitlines()[0], "sqlkeep: config file '%s': unknown key '%s' (the nearest known "
                                 "key is '%s')" % (path, key, nearest))

    def test_every_documented_key_is_taken_from_a_config_file(self):
        # The keys of the configuration page's table: a key the library
        # takes and sqlkeep refuses would make the file unusable.
        keys = documented_keys()
        with socket.socket() as sock:  # a port with nobody listening: the run ends at connect
            sock.bind(("127.0.0.1", 0))
            port = sock.getsockname()[1]
        for key in keys:
            with self.subTest(key):
                path = self.config_file({"user": "sa", "port": port, key: None})
                rc, _, err = run_sqlkeep(self, ["test", "--config", path, "--port", str(port)])
                self.assertNotIn("unknown key", err)
                self.assertNotEqual(rc, 0, err)

    def test_config_file_with_a_password_is_for_its_owner_only(self):
        cases = [
            # name, mode, holds a password, exit
            ("owner only", 0o600, True, 0),
            ("readable by others", 0o644, True, 2),
            ("readable by the group", 0o640, True, 2),
            ("no password in it", 0o644, False, 0),
        ]
        for name, mode, with_password, want in cases:
            with self.subTest(name):
                doc = {"user": "sa", "port": self.server.port}
                if with_password:
                    doc["password"] = SERVER_PASSWORD
                path = self.config_file(doc, mode)
                rc, out, err = run_sqlkeep(self, ["list", "--config", path],
                                           password=None if with_password else SERVER_PASSWORD)
                self.assertEqual(rc, want, err)
                if want:
                    self.assertEqual(err.splitlines()[0], "sqlkeep: config file '%s' holds a password and has group or "
                                     "other access; it must be readable by its owner only (chmod 600)" % path)
                else:
                    self.assertTrue(out.startswith("NAME"), out)

    def test_file_name_refuses_unknown_tokens(self):
        for template, token, nearest in (("{Database}.bak", "{Database}", "{database}"),
                                         ("{database}_{Year}.bak", "{Year}", "{type}"),
                                         ("{database}_{stripe.bak", "{stripe.bak", "{stripe}")):
            with self.subTest(template):
                rc, out, err = run_sqlkeep(self, ["backup", "--database", "Sales", "--out", "/b", "--file-name",
                                                  template] + self.conn)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertEqual(err.splitlines()[0], "sqlkeep: --file-name: unknown token '%s' (the nearest is %s; "
                                 "the tokens are {database}, {type}, {timestamp} and {stripe})" % (token, nearest))

    def test_help_for_each_command(self):
        for cmd in [[], ["version"], ["test"], ["list"], ["backup"]]:
            with self.subTest(cmd):
                rc, out, err = run_sqlkeep(self, cmd + ["--help"])
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith("usage: sqlkeep " + (cmd[0] if cmd else "COMMAND")), out)

    def test_wrong_password_exits_3_with_the_login_failure(self):
        for args in (["test"], ["list"], ["list", "--json"],
                     ["backup", "--database", "Sales", "--out", "/b/w.bak"],
                     ["backup", "--database", "Sales", "--database", "Staging", "--out", "/b"]):
            with self.subTest(args):
                rc, out, err = run_sqlkeep(self, args + self.conn, password=WRONG_PASSWORD)
                self.assertEqual(rc, 3)
                last = err.splitlines()[-1]
                self.assertTrue(last.startswith("sqlkeep: ") and last.endswith("Login failed for user 'sa'."), err)
                if "--json" in args:
                    self.assertFalse(json.loads(out)["ok"])

    def test_unreachable_server_and_missing_library(self):
        with socket.socket() as s:  # a port with nobody listening
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        rc, _, err = run_sqlkeep(self, ["test", "--port", str(port), "--user", "sa", "--login-timeout", "5"])
        self.assertEqual(rc, 3)
        self.assertEqual(len(err.splitlines()), 1, err)
        # A name the resolver refuses at once (an empty label, no name
        # server asked): the host and the resolver's reason are named.
        for host in ("a..b", "a..b\\SQLEXPRESS"):
            with self.subTest(host):
                rc, _, err = run_sqlkeep(self, ["test", "--host", host, "--user", "sa"])
                self.assertEqual(rc, 3, err)
                self.assertRegex(err, r"^sqlkeep: cannot resolve host 'a\.\.b': \w.*\n$")
        # A Browser that does not answer is a failure to connect (its code
        # says so, whatever the text), not a protocol fault.
        rc, _, err = run_sqlkeep(self, ["test", "--host", "127.0.0.1\\NOPE", "--user", "sa", "--login-timeout", "10"])
        self.assertEqual(rc, 3, err)
        self.assertIn("SQL Server Browser on 127.0.0.1 did not answer for instance NOPE", err)
        rc, _, err = run_sqlkeep(self, ["--lib", "/nonexistent/quorvex-sqlkeep.so", "version"], lib=False)
        self.assertEqual(rc, 1)
        self.assertIn("cannot load quorvex-sqlkeep.so", err)
        self.assertEqual(len(err.splitlines()), 1, err)


class Interrupt(ServerCase):
    def interrupt_backup(self, port, wait_for, sig=signal.SIGINT, inspect=None):
        """Starts a backup through port, waits for a stderr line matching
        wait_for, calls inspect(pid) if given, sends sig, returns (status,
        stderr, seconds to exit)."""
        cmd = [ARGS["sqlkeep"], "--lib", ARGS["lib"], "backup", "--database", "Sales", "--out", "/b/int.bak",
               "--host", "127.0.0.1", "--port", str(port), "--user", "sa"]
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=base_env())
        out, err, took = interrupt_when(self, p, re.compile(wait_for, re.M), sig, before=inspect)
        text = err.decode(errors="replace")
        assert_no_secret(self, text, out.decode(errors="replace"))
        return p.returncode, text, took

    def test_each_stop_signal_cancels_a_backup_that_went_quiet(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(sig.name):
                proxy = StallingProxy(self.server.port)
                try:
                    rc, err, _ = self.interrupt_backup(proxy.port, r"^%s\[Sales\] [1-9]\d?%% " % STAMP, sig)
                    self.assertTrue(proxy.stalled.is_set())
                finally:
                    proxy.stop()
                self.assertEqual(rc, status, err)
                self.assertIn("sqlkeep: interrupted: cancelled 1 running backup (Sales)", err)

    def test_ctrl_c_cancels_a_login_that_gets_no_answer(self):
        silent = SilentServer()
        try:
            rc, err, _ = self.interrupt_backup(silent.port, r"^%s\[Sales\] logging in$" % STAMP)
        finally:
            silent.stop()
        self.assertEqual(rc, 130, err)
        self.assertIn("sqlkeep: interrupted: cancelled 1 running backup (Sales)", err)

    def test_the_password_leaves_the_environment_and_the_memory(self):
        """While a backup runs, after its one login: the environment no
        longer holds the password, and no copy of it is left in memory."""
        seen = {}

        def inspect(pid):
            seen["environ"] = start_texts(pid)["environ"]
            seen["copies"] = memory_copies(pid, SERVER_PASSWORD)
            seen["probe"] = memory_copies(pid, "/b/int.bak")  # the scan does see what is there

        proxy = StallingProxy(self.server.port)
        try:
            rc, err, _ = self.interrupt_backup(proxy.port, r"^%s\[Sales\] [1-9]\d?%% " % STAMP,
                                               signal.SIGTERM, inspect)
        finally:
            proxy.stop()
        self.assertEqual(rc, 143, err)
        # No assertIn here: a failure must not print the environment.
        self.assertFalse(b"SQLKEEP_PASSWORD" in seen["environ"], "the variable is still in /proc/PID/environ")
        self.assertFalse(SERVER_PASSWORD.encode() in seen["environ"], "the password is still in /proc/PID/environ")
        self.assertGreater(seen["probe"], 0)
        with open(ARGS["sqlkeep"], "rb") as f:
            instrumented = b"__asan_init" in f.read()
        if not instrumented:  # the address sanitizer's runtime keeps its own copy of the start environment
            self.assertEqual(seen["copies"], 0)


class Unattended(ServerCase):
    """As cron and systemd run it: no terminal, maybe no password in the
    environment, standard output that may be full, closed or gone."""

    def run_with_stdout(self, args, stdout, password=SERVER_PASSWORD, preexec_fn=None):
        cmd = [ARGS["sqlkeep"], "--lib", ARGS["lib"]] + args
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                           env=base_env(password), timeout=DEADLINE_S, preexec_fn=preexec_fn)
        err = p.stderr.decode()
        assert_no_secret(self, err)
        return p.returncode, err

    def password_file(self, text, mode):
        fd, path = tempfile.mkstemp(prefix="sqlkeep-pw-")
        os.write(fd, text.encode())
        os.close(fd)
        os.chmod(path, mode)
        self.addCleanup(os.unlink, path)
        return path

    def test_without_any_password_it_stops_before_logging_in(self):
        for args in (["test"], ["list"], ["backup", "--database", "Sales", "--out", "/b/np.bak"]):
            with self.subTest(args):
                rc, out, err = run_sqlkeep(self, args + self.conn, password=None)
                self.assertEqual(rc, 2, err)
                self.assertEqual(err.splitlines()[0],
                                 "sqlkeep: no password: set SQLKEEP_PASSWORD or use --password-file")
                self.assertEqual(out, "")

    def test_password_file(self):
        cases = [
            # name, file text, mode, env password, exit, what stderr holds
            ("owner only", SERVER_PASSWORD + "\n", 0o600, None, 0, ""),
            ("read-only for the owner, no newline", SERVER_PASSWORD, 0o400, None, 0, ""),
            ("first line only, CRLF", SERVER_PASSWORD + "\r\nsecond line\n", 0o600, None, 0, ""),
            ("beats the environment", SERVER_PASSWORD + "\n", 0o600, WRONG_PASSWORD, 0, ""),
            ("readable by the group", SERVER_PASSWORD + "\n", 0o640, None, 2, "group or other access"),
            ("readable by others", SERVER_PASSWORD + "\n", 0o604, None, 2, "group or other access"),
            ("writable by the group", SERVER_PASSWORD + "\n", 0o620, None, 2, "group or other access"),
            ("a wrong password in it", WRONG_PASSWORD + "\n", 0o600, SERVER_PASSWORD, 3, "Login failed"),
        ]
        for name, text, mode, env_pw, want, said in cases:
            with self.subTest(name):
                path = self.password_file(text, mode)
                rc, out, err = run_sqlkeep(self, ["list", "--password-file", path] + self.conn, password=env_pw)
                self.assertEqual(rc, want, err)
                self.assertIn(said, err)
                if want == 0:
                    self.assertTrue(out.startswith("NAME"), out)
        rc, _, err = run_sqlkeep(self, ["list", "--password-file", "/nonexistent/pw"] + self.conn, password=None)
        self.assertEqual(rc, 2, err)
        self.assertIn("cannot read password file", err)

    def test_output_that_cannot_be_written_is_an_error(self):
        def closed_pipe():
            r, w = os.pipe()
            os.close(r)  # the reader is gone before anything is written
            self.addCleanup(os.close, w)
            return w

        def close_stdout():
            os.close(1)

        backup = ["backup", "--database", "Sales", "--out", "/b/out.bak"]
        cases = [
            # name, args, stdout, preexec, what stderr says
            ("listing to a full device", ["list"], "/dev/full", None, "No space left on device"),
            ("backup summary to a full device", backup, "/dev/full", None, "No space left on device"),
            ("listing to a pipe without a reader", ["list"], "pipe", None, "Broken pipe"),
            ("backup summary to a pipe without a reader", backup, "pipe", None, "Broken pipe"),
            ("listing with standard output closed", ["list"], None, close_stdout, "Bad file descriptor"),
            ("backup with standard output closed", backup, None, close_stdout, "Bad file descriptor"),
        ]
        for name, args, target, preexec, said in cases:
            with self.subTest(name):
                if target == "pipe":
                    rc, err = self.run_with_stdout(args + self.conn, closed_pipe())
                elif target:
                    with open(target, "wb") as f:
                        rc, err = self.run_with_stdout(args + self.conn, f)
                else:
                    rc, err = self.run_with_stdout(args + self.conn, None, preexec_fn=preexec)
                self.assertEqual(rc, 1, err)  # not 0, and not killed by SIGPIPE
                self.assertIn("sqlkeep: cannot write to standard output: " + said, err)

    def test_quiet_prints_only_results_and_errors(self):
        rc, out, err = run_sqlkeep(self, ["backup", "--quiet", "--database", "Sales", "--database", "NoSuchDb",
                                          "--out", "/b"] + self.conn)
        self.assertEqual(rc, 4, err)
        self.assertRegex(out, r"^Sales: /b/Sales_FULL_\d{8}_\d{6}\.bak  verified: yes")
        self.assertEqual([l for l in err.splitlines()],
                         ["sqlkeep: backup of NoSuchDb failed: Database 'NoSuchDb' does not exist. Make sure that the "
                          "name is entered correctly. BACKUP DATABASE is terminating abnormally."])

    def test_no_stamps_of_its_own_under_journald(self):
        """systemd's journal stamps each line: a standard error that is the
        stream JOURNAL_STREAM names gets none from sqlkeep; one sent
        elsewhere by a child of the service still does."""
        args = [ARGS["sqlkeep"], "--lib", ARGS["lib"], "backup", "--database", "Sales", "--database", "NoSuchDb",
                "--out", "/b"] + self.conn
        for name, journal, stamped in (("the journal's stream", True, False), ("another stream", False, True)):
            with self.subTest(name):
                r, w = os.pipe()
                st = os.fstat(w)
                env = dict(base_env(), JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino + (0 if journal else 1)))
                try:
                    p = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w, env=env,
                                       timeout=DEADLINE_S)
                finally:
                    os.close(w)
                with os.fdopen(r, "rb") as f:
                    err = f.read().decode()
                assert_no_secret(self, err)
                self.assertEqual(p.returncode, 4, err)
                lines = err.splitlines()
                self.assertTrue(any(unstamped(l).startswith("[Sales] done:") for l in lines), err)
                self.assertTrue(any(unstamped(l).startswith("sqlkeep: backup of NoSuchDb failed: ") for l in lines), err)
                self.assertEqual([bool(re.match(STAMP, l)) for l in lines], [stamped] * len(lines), err)

    def test_version_option(self):
        for args in (["--version"], ["list", "--version"]):
            with self.subTest(args):
                rc, out, err = run_sqlkeep(self, args)
                self.assertEqual((rc, out, err), (0, "quorvex-sqlkeep 1.0.0\n", ""))


class Example(ServerCase):
    def run_example(self, database, out_path):
        if not ARGS["example"]:
            self.skipTest("backup_example was not built")
        p = subprocess.run([ARGS["example"], "127.0.0.1", str(self.server.port), "sa", database, out_path],
                           stdin=subprocess.DEVNULL, capture_output=True, env=base_env(), timeout=DEADLINE_S)
        out, err = p.stdout.decode(), p.stderr.decode()
        assert_no_secret(self, out, err)
        return p.returncode, out

    def test_example_host_runs_a_backup_to_the_end(self):
        rc, out = self.run_example("Sales", "/ex/sales.bak")
        self.assertEqual(rc, 0, out)
        progress = [json.loads(l[len("progress: "):]) for l in out.splitlines() if l.startswith("progress: ")]
        self.assertTrue(any(p["state"] == 2 and 0 < p["percent"] < 100 for p in progress), out)
        self.assertEqual(progress[-1]["state"], 3)
        result = json.loads(out.splitlines()[-1][len("result: "):])
        self.assertEqual((result["ok"], result["out_path"], result["verified"]), (True, "/ex/sales.bak", True))

    def test_example_host_reports_a_failed_backup(self):
        rc, out = self.run_example("NoSuchDb", "/ex/x.bak")
        self.assertEqual(rc, 1, out)
        result = json.loads(out.splitlines()[-1][len("result: "):])
        self.assertFalse(result["ok"])
        self.assertIn("does not exist", result["error"])


def main():
    unittest_main(ARGS, required=("sqlkeep", "lib", "server"))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""sqlkeep-sim, the standalone simulated SQL Server, run as a program.

Usage (ctest passes these):
  test_sim.py --sim BIN --sqlkeep BIN --lib SO [unittest args]

The simulator is talked to with a small TDS client of this file (its own
encoder and token reader, written from MS-TDS, not the library's) and with the
sqlkeep command line as a real user runs it. Every simulator runs on a
kernel-chosen loopback port with a temporary data folder; its log goes to a
file that each test may read.
"""
import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from interrupt import interrupt_when  # noqa: E402
from tdstest import spawn_server, stop_server, unittest_main, wait_listening  # noqa: E402

ARGS = {"sim": None, "sqlkeep": None, "lib": None}

# Fixture passwords, passed by environment only.
SIM_PASSWORD = "Sim-Fixture-Pw-93c1"
WRONG_PASSWORD = "Wrong-Fixture-Pw-5e07"
SCENARIO_PASSWORD = "Scenario-Fixture-Pw-41aa"
SECRETS = (SIM_PASSWORD, WRONG_PASSWORD, SCENARIO_PASSWORD)
DEADLINE_S = 60  # hang guard; sanitizer runs are slow

BACKUP_ABNORMAL = "BACKUP DATABASE is terminating abnormally."
VERIFY_ABNORMAL = "VERIFY DATABASE is terminating abnormally."
MARK = b"SQLKEEP-SIM MEDIA 1\n"


def cannot_open(path, os_error):
    return "Cannot open backup device '%s'. Operating system error %s." % (path, os_error)


DENIED = "5(Access is denied.)"
NO_FILE = "2(The system cannot find the file specified.)"
NO_PATH = "3(The system cannot find the path specified.)"


# ------------------------------------------------------------ a tiny TDS client

def ucs2(s):
    return s.encode("utf-16-le")


def packets(msg_type, payload, size=4096):
    """MS-TDS 2.2.3: header (type, status, length big-endian, SPID, packet id, window)."""
    out, room, pid = b"", size - 8, 1
    chunks = [payload[i:i + room] for i in range(0, len(payload), room)] or [b""]
    for i, c in enumerate(chunks):
        eom = 1 if i + 1 == len(chunks) else 0
        out += struct.pack(">BBHHBB", msg_type, eom, len(c) + 8, 0, pid & 0xFF, 0) + c
        pid += 1
    return out


def prelogin_payload(encryption=0x02):
    """MS-TDS 2.2.6.5: VERSION and ENCRYPTION options, then the terminator."""
    opts = [(0x00, bytes([1, 0, 0, 0, 0, 0])), (0x01, bytes([encryption]))]
    head_len = 5 * len(opts) + 1
    head, data = b"", b""
    for token, value in opts:
        head += struct.pack(">BHH", token, head_len + len(data), len(value))
        data += value
    return head + b"\xff" + data


def login7_payload(user, password, database="", app="test_sim.py"):
    """MS-TDS 2.2.6.4: fixed part, offset/length table, UCS-2 variable part."""
    def obfuscate(pw):
        return bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in ucs2(pw))

    fields = [ucs2("testhost"), ucs2(user), obfuscate(password), ucs2(app), ucs2("127.0.0.1"),
              b"", ucs2("test_sim"), b"", ucs2(database)]
    offset, table, data = 94, b"", b""
    for f in fields:
        table += struct.pack("<HH", offset + len(data), len(f) // 2)
        data += f
    table += b"\x00" * 6  # ClientID
    for _ in range(3):  # SSPI, AtchDBFile, ChangePassword
        table += struct.pack("<HH", offset + len(data), 0)
    table += struct.pack("<I", 0)  # SSPILong
    fixed = struct.pack("<IIIIIIBBBBiI", 0, 0x74000004, 4096, 7, os.getpid(), 0,
                        0xE0, 0x03, 0x00, 0x00, 0, 0x0409)
    body = fixed + table + data
    assert len(fixed + table) == 94
    return struct.pack("<I", len(body)) + body[4:]


def batch_payload(sql):
    """MS-TDS 2.2.6.7: ALL_HEADERS with one transaction descriptor header, then the text."""
    txn = struct.pack("<IHQI", 18, 2, 0, 1)
    return struct.pack("<I", 4 + len(txn)) + txn + ucs2(sql)


class Answer:
    def __init__(self):
        self.messages = []  # (number, class, text) of INFO and ERROR tokens, in order
        self.done_status = []
        self.loginack = False
        self.npackets = 0

    @property
    def numbers(self):
        return [m[0] for m in self.messages]

    @property
    def texts(self):
        return [m[2] for m in self.messages]


def read_tokens(payload):
    """The token stream of an answer without result sets (MS-TDS 2.2.7)."""
    a, i = Answer(), 0
    while i < len(payload):
        t = payload[i]
        i += 1
        if t in (0xAA, 0xAB):  # ERROR, INFO: length, number, state, class, US_VARCHAR text...
            n = struct.unpack_from("<H", payload, i)[0]
            body = payload[i + 2:i + 2 + n]
            number, _state, cls, tlen = struct.unpack_from("<iBBH", body, 0)
            a.messages.append((number, cls, body[8:8 + 2 * tlen].decode("utf-16-le")))
            i += 2 + n
        elif t in (0xE3, 0xAD):  # ENVCHANGE, LOGINACK
            n = struct.unpack_from("<H", payload, i)[0]
            a.loginack = a.loginack or t == 0xAD
            i += 2 + n
        elif t == 0x79:  # RETURNSTATUS: a 4-byte value
            a.return_status = struct.unpack_from("<i", payload, i)[0]
            i += 4
        elif t in (0xFD, 0xFE, 0xFF):  # DONE family: status, curcmd, 8-byte row count
            a.done_status.append(struct.unpack_from("<H", payload, i)[0])
            i += 12
        else:
            raise AssertionError("unexpected token 0x%02X at %d" % (t, i - 1))
    return a


class Raw:
    """One TDS connection to the simulator."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE_S)

    def close(self):
        self.sock.close()

    def send(self, msg_type, payload):
        self.sock.sendall(packets(msg_type, payload))

    def read_n(self, n):
        b = b""
        while len(b) < n:
            c = self.sock.recv(n - len(b))
            if not c:
                raise EOFError("connection closed after %d of %d bytes" % (len(b), n))
            b += c
        return b

    def read_packet(self):
        h = self.read_n(8)
        length = struct.unpack(">H", h[2:4])[0]
        return h, self.read_n(length - 8)

    def read_message(self):
        payload, n = b"", 0
        while True:
            h, body = self.read_packet()
            payload += body
            n += 1
            if h[1] & 0x01:
                return payload, n

    def prelogin(self, encryption=0x02):
        """The answer's options as {token: bytes}."""
        self.send(0x12, prelogin_payload(encryption))
        p, _ = self.read_message()
        opts, i = {}, 0
        while p[i] != 0xFF:
            token, off, ln = struct.unpack_from(">BHH", p, i)
            opts[token] = p[off:off + ln]
            i += 5
        return opts

    def login(self, user="sa", password=SIM_PASSWORD, database=""):
        self.prelogin()
        self.send(0x10, login7_payload(user, password, database))
        return read_tokens(self.read_message()[0])

    def run(self, sql):
        self.send(0x01, batch_payload(sql))
        payload, n = self.read_message()
        a = read_tokens(payload)
        a.npackets = n
        return a

    def closed_by_peer(self):
        """True when the simulator closes the connection (EOF) within the deadline."""
        self.sock.settimeout(DEADLINE_S)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


# ------------------------------------------------------------ the simulator process

class Sim:
    """sqlkeep-sim on port 0 with its own data folder (or the one given)."""

    def __init__(self, args=(), data=None, env_password=SIM_PASSWORD, expect_start=True):
        self.tmp = tempfile.mkdtemp(prefix="sim-test-")
        self.data = data or os.path.join(self.tmp, "data")
        env = dict(os.environ)
        env.pop("SQLKEEP_SIM_PASSWORD", None)
        if env_password is not None:
            env["SQLKEEP_SIM_PASSWORD"] = env_password
        self.log_path = os.path.join(self.tmp, "sim.log")
        self.proc = spawn_server(ARGS["sim"], ["--data", self.data] + list(args), env, self.log_path)
        self.port = None
        if expect_start:
            self.port = wait_listening(self.proc, self.log_path)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, pattern):
        """The log once pattern appears in it (the log is written as events happen)."""
        end = time.monotonic() + DEADLINE_S
        while time.monotonic() < end:
            text = self.log()
            if re.search(pattern, text):
                return text
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("no %r in the log:\n%s" % (pattern, self.log()))

    def stop(self, sig=signal.SIGTERM):
        return stop_server(self.proc, sig)

    def cleanup(self):
        # Read-only folders made by a test must not stop the removal.
        for root, dirs, _ in os.walk(self.tmp):
            for d in dirs:
                p = os.path.join(root, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.tmp, ignore_errors=True)


def run_sqlkeep(testcase, args, password=SIM_PASSWORD):
    env = dict(os.environ)
    env.pop("SQLKEEP_LIB", None)
    env["SQLKEEP_PASSWORD"] = password
    p = subprocess.run([ARGS["sqlkeep"], "--lib", ARGS["lib"]] + args, stdin=subprocess.DEVNULL,
                       capture_output=True, env=env, timeout=DEADLINE_S)
    out, err = p.stdout.decode(), p.stderr.decode()
    for secret in SECRETS:
        testcase.assertNotIn(secret, out + err, "a password appeared in sqlkeep's output")
    return p.returncode, out, err


class SimCase(unittest.TestCase):
    sim_args = ["--backup-ms", "100"]

    def start(self, args=None, **kw):
        s = Sim(self.sim_args if args is None else args, **kw)
        self.addCleanup(s.cleanup)
        self.addCleanup(self.stop_and_check_log, s)
        return s

    def stop_and_check_log(self, s):
        if s.proc.poll() is None:
            s.stop()
        log = s.log()
        for secret in SECRETS:
            self.assertNotIn(secret, log, "a password appeared in the simulator's log")

    def connect(self, sim, **login):
        c = Raw(sim.port)
        self.addCleanup(c.close)
        a = c.login(**login)
        self.assertTrue(a.loginack, a.messages)
        return c


# ------------------------------------------------------------ backup paths

class Paths(SimCase):
    def test_paths_map_below_the_data_folder_or_are_refused(self):
        sim = self.start()
        data = sim.data
        outside = os.path.join(sim.tmp, "outside")
        os.makedirs(outside)
        os.makedirs(os.path.join(data, "real"))
        os.symlink(outside, os.path.join(data, "out"))                    # a folder link leading out
        os.symlink(os.path.join(outside, "f.bak"), os.path.join(data, "f.bak"))  # a dangling file link out
        os.symlink(os.path.join(data, "real"), os.path.join(data, "in"))  # a link that stays inside
        os.makedirs(os.path.join(data, "ro"))
        os.chmod(os.path.join(data, "ro"), 0o555)
        with open(os.path.join(data, "rofile.bak"), "wb") as f:
            f.write(MARK)
        os.chmod(os.path.join(data, "rofile.bak"), 0o444)
        os.makedirs(os.path.join(data, "afolder"))
        for folder in ("b", "C/Backups", "D/w"):  # made by the server's administrator
            os.makedirs(os.path.join(data, folder))

        cases = [
            # (name, statement path, file it lands in below data, or the OS error that refuses it)
            ("absolute", "/b/x.bak", "b/x.bak"),
            ("windows", "C:\\Backups\\x.bak", "C/Backups/x.bak"),
            ("windows lower-case drive, slashes", "d:/w/x.bak", "D/w/x.bak"),
            ("relative: the default backup folder", "rel.bak", "var/opt/mssql/data/rel.bak"),
            ("link inside the folder", "/in/x.bak", "real/x.bak"),
            ("missing folders are not created", "/b/c/d/e.bak", NO_PATH),
            ("missing windows folder", "C:\\NoSuchFolder\\x.bak", NO_PATH),
            ("dot-dot", "/b/../../escape.bak", DENIED),
            ("dot-dot that stays inside", "C:\\Backups\\..\\x.bak", DENIED),
            ("folder link leading out", "/out/x.bak", DENIED),
            ("file link leading out", "/f.bak", DENIED),
            ("unwritable folder", "/ro/x.bak", DENIED),
            ("missing folder in an unwritable one", "/ro/sub/x.bak", NO_PATH),
            ("read-only file", "/rofile.bak", DENIED),
            ("a folder", "/afolder", DENIED),
        ]
        c = self.connect(sim)
        for name, path, lands in cases:
            with self.subTest(name):
                a = c.run("BACKUP DATABASE [Staging] TO DISK = N'%s' WITH STATS = 50" % path.replace("'", "''"))
                if "/" in lands:
                    self.assertEqual(a.numbers, [3211, 3211, 4035, 4035, 3014], a.messages)
                    with open(os.path.join(data, lands), "rb") as f:
                        self.assertTrue(f.read().startswith(MARK))
                    v = c.run("RESTORE VERIFYONLY FROM DISK = N'%s'" % path)
                    self.assertEqual(v.texts, ["The backup set on file 1 is valid."])
                else:
                    self.assertEqual(a.numbers, [3201, 3013], a.messages)
                    self.assertEqual(a.texts, [cannot_open(path, lands), BACKUP_ABNORMAL])
                    self.assertEqual(a.messages[0][1], 16)
                    self.assertEqual(a.done_status, [0x0002])
        self.assertFalse(os.path.exists(os.path.join(data, "b", "c")), "a backup made a folder")
        self.assertFalse(os.path.exists(os.path.join(data, "C", "NoSuchFolder")), "a backup made a folder")
        # Nothing was written outside the data folder, through links or otherwise.
        self.assertEqual(os.listdir(outside), [])
        self.assertFalse(os.path.exists(os.path.join(sim.tmp, "escape.bak")))
        self.assertFalse(os.path.exists(os.path.join(data, "ro", "sub")))
        with open(os.path.join(data, "rofile.bak"), "rb") as f:
            self.assertEqual(f.read(), MARK, "a refused backup left the file alone")

    def test_the_server_starts_with_its_default_backup_folder_and_the_scenarios(self):
        d = tempfile.mkdtemp(prefix="sim-scn-")
        self.addCleanup(shutil.rmtree, d, True)
        scenario = os.path.join(d, "folders.txt")
        with open(scenario, "w") as f:
            f.write('folder C:\\Backups\nfolder "/srv/sql backups"\n')
        sim = self.start(["--backup-ms", "100", "--scenario", scenario])
        for folder in ("var/opt/mssql/data", "C/Backups", "srv/sql backups"):
            self.assertTrue(os.path.isdir(os.path.join(sim.data, folder)), folder)
        # The log's start lines follow the "listening on" line: wait for them.
        log = sim.wait_log(r"folder /srv/sql backups\n")
        self.assertIn("folder /var/opt/mssql/data (the default backup folder)\n", log)
        self.assertIn("folder C:\\Backups\n", log)

        # Through sqlkeep (and so the library): a bare name lands in the default
        # folder, a missing folder fails with the server's texts, as JSON too.
        rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa",
                                          "--database", "Staging", "--out", "st.bak"])
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.isfile(os.path.join(sim.data, "var/opt/mssql/data/st.bak")))
        want = (cannot_open("/no/such/dir/x.bak", NO_PATH) + " " + BACKUP_ABNORMAL)
        rc, out, err = run_sqlkeep(self, ["backup", "--json", "--port", str(sim.port), "--user", "sa",
                                          "--database", "Sales", "--out", "/no/such/dir/x.bak"])
        self.assertEqual(rc, 1)
        self.assertEqual(json.loads(out)["error"], want)
        self.assertFalse(os.path.exists(os.path.join(sim.data, "no")), "a backup made a folder")

    def test_sqlkeep_backs_up_two_databases_to_a_windows_folder(self):
        sim = self.start()
        os.makedirs(os.path.join(sim.data, "C", "Backups"))
        rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa",
                                          "--database", "Sales", "--database", "Staging",
                                          "--out", "C:\\Backups", "--file-name", "{database}.bak"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Sales: C:\\Backups\\Sales.bak  verified: yes  pages: 147456", out)
        self.assertIn("Staging: C:\\Backups\\Staging.bak  verified: yes  pages: 1152", out)
        for db in ("Sales", "Staging"):
            with open(os.path.join(sim.data, "C", "Backups", db + ".bak"), "rb") as f:
                text = f.read()
            self.assertTrue(text.startswith(MARK))
            self.assertIn(b" database=" + db.encode() + b" ", text)
        log = sim.log()
        self.assertIn("statement: BACKUP DATABASE [Sales] TO DISK = N'C:\\Backups\\Sales.bak'", log)
        self.assertIn("statement: RESTORE VERIFYONLY FROM DISK = N'C:\\Backups\\Staging.bak'", log)


# ------------------------------------------------------------ verification

class Verify(SimCase):
    def test_verification_of_sim_files_foreign_files_and_missing_sets(self):
        sim = self.start()
        c = self.connect(sim)
        os.makedirs(os.path.join(sim.data, "v"))
        with open(os.path.join(sim.data, "v", "foreign.bak"), "wb") as f:
            f.write(b"TAPE\x00\x01 not written by the simulator" * 10)
        with open(os.path.join(sim.data, "v", "broken.bak"), "wb") as f:
            f.write(MARK + b"set position=7 database=x\n")
        for _ in range(2):
            a = c.run("BACKUP DATABASE [Staging] TO DISK = N'/v/a.bak' WITH STATS = 50")
            self.assertEqual(a.numbers[-1], 3014, a.messages)
        self.assertIn("file 'Staging' on file 2.", a.texts[2], "the second set is at position 2")

        incorrectly_formed = ("The media family on device '%s' is incorrectly formed. "
                              "SQL Server cannot process this media family.")
        cases = [
            ("set 1", "/v/a.bak", 1, [3262], "The backup set on file 1 is valid."),
            ("set 2", "/v/a.bak", 2, [3262], "The backup set on file 2 is valid."),
            ("missing set", "/v/a.bak", 3, [4038, 3013], "Cannot find file ID 3 on device '/v/a.bak'."),
            ("foreign file", "/v/foreign.bak", 1, [3241, 3013], incorrectly_formed % "/v/foreign.bak"),
            ("marked but malformed", "/v/broken.bak", 1, [3241, 3013], incorrectly_formed % "/v/broken.bak"),
            ("missing file", "/v/none.bak", 1, [3201, 3013], cannot_open("/v/none.bak", NO_FILE)),
            ("missing folder", "/nofolder/a.bak", 1, [3201, 3013], cannot_open("/nofolder/a.bak", NO_PATH)),
            ("dot-dot", "/v/../v/a.bak", 1, [3201, 3013], cannot_open("/v/../v/a.bak", DENIED)),
        ]
        for name, path, fileno, numbers, first in cases:
            with self.subTest(name):
                v = c.run("RESTORE VERIFYONLY FROM DISK = N'%s' WITH FILE = %d" % (path, fileno))
                self.assertEqual(v.numbers, numbers, v.messages)
                self.assertEqual(v.texts[0], first)
                if numbers[-1] == 3013:
                    self.assertEqual(v.texts[-1], VERIFY_ABNORMAL)
        self.assertFalse(os.path.exists(os.path.join(sim.data, "nofolder")),
                         "verification creates no folders")

    def test_append_init_format_and_a_restart_on_the_same_folder(self):
        sim = self.start()
        c = self.connect(sim)
        with open(os.path.join(sim.data, "foreign.bak"), "wb") as f:
            f.write(b"MSSQLBAK something else")
        a = c.run("BACKUP DATABASE [Staging] TO DISK = N'/foreign.bak' WITH STATS = 50")
        self.assertEqual(a.numbers, [3241, 3013], "appending to media the simulator cannot read")
        a = c.run("BACKUP DATABASE [Staging] TO DISK = N'/foreign.bak' WITH STATS = 50, FORMAT")
        self.assertEqual(a.numbers[-1], 3014, a.messages)
        for _ in range(2):
            c.run("BACKUP DATABASE [Sales] TO DISK = N'/s.bak' WITH STATS = 50")
        a = c.run("BACKUP DATABASE [Sales] TO DISK = N'/s.bak' WITH STATS = 50, INIT")
        self.assertIn("on file 1.", a.texts[2], "INIT starts the file over")
        self.assertEqual(c.run("RESTORE VERIFYONLY FROM DISK = N'/s.bak' WITH FILE = 2").numbers, [4038, 3013])
        c.run("BACKUP DATABASE [Sales] TO DISK = N'/s.bak' WITH STATS = 50, COPY_ONLY")
        a = c.run("BACKUP DATABASE [Sales] TO DISK = N'/s.bak' WITH STATS = 50, COMPRESSION")
        self.assertEqual(a.numbers, [3098, 3013], "the file's sets are not compressed")
        c.close()
        self.assertEqual(sim.stop(), 0)
        with open(os.path.join(sim.data, "s.bak"), "rb") as f:
            lines = f.read().decode().splitlines()
        self.assertEqual(lines[0], MARK.decode().strip())
        sets = [l for l in lines if l.startswith("set ")]
        self.assertEqual(len(sets), 2)
        self.assertIn("copy_only=1", sets[1])
        self.assertIn("compressed=0", sets[1])

        # The files outlive the simulator: a new one on the same folder verifies them.
        again = self.start(data=sim.data)
        c2 = self.connect(again)
        self.assertEqual(c2.run("RESTORE VERIFYONLY FROM DISK = N'/s.bak' WITH FILE = 2").texts,
                         ["The backup set on file 2 is valid."])
        self.assertEqual(c2.run("RESTORE VERIFYONLY FROM DISK = N'/foreign.bak'").numbers, [3262])


# ------------------------------------------------------------ restores

class Restores(SimCase):
    def test_restores_from_files_a_new_simulator_reads_with_the_chain_rules(self):
        sim = self.start()
        c = self.connect(sim)
        os.makedirs(os.path.join(sim.data, "r"))
        for sql in ("BACKUP DATABASE [Sales] TO DISK = N'/r/full.bak' WITH STATS = 50",
                    "BACKUP LOG [Sales] TO DISK = N'/r/log1.trn' WITH STATS = 50",
                    "BACKUP LOG [Sales] TO DISK = N'/r/log2.trn' WITH STATS = 50"):
            self.assertEqual(c.run(sql).numbers[-1], 3014)
        c.close()
        self.assertEqual(sim.stop(), 0)
        with open(os.path.join(sim.data, "r", "log1.trn"), "rb") as f:
            self.assertIn(b" lsns=", f.read(), "the set's LSNs are kept in its file")

        # A new simulator on the same folder restores from the files alone.
        again = self.start(data=sim.data)
        c = self.connect(again)
        restoring = "RESTORE DATABASE [Sales] FROM DISK = N'/r/full.bak' WITH REPLACE, NORECOVERY, STATS = 50"
        a = c.run(restoring)
        self.assertEqual(a.numbers, [3211, 3211, 4035, 4035, 3014], a.messages)
        self.assertTrue(a.texts[-1].startswith("RESTORE DATABASE successfully processed "), a.texts[-1])
        cases = [
            ("a log after a gap", "RESTORE LOG [Sales] FROM DISK = N'/r/log2.trn' WITH NORECOVERY", [4305, 3013],
             r"^The log in this backup set begins at LSN \d+, which is too recent to apply to the database\. "
             r"An earlier log backup that includes LSN \d+ can be restored\.$"),
            ("the next log", "RESTORE LOG [Sales] FROM DISK = N'/r/log1.trn' WITH NORECOVERY", [4035, 3014],
             r"^Processed \d+ pages for database 'Sales', file 'Sales_log' on file 1\.$"),
            ("a log already applied", "RESTORE LOG [Sales] FROM DISK = N'/r/log1.trn' WITH NORECOVERY", [4326, 3013],
             r"^The log in this backup set terminates at LSN \d+, which is too early"),
            ("the last log, recovered", "RESTORE LOG [Sales] FROM DISK = N'/r/log2.trn' WITH RECOVERY", [4035, 3014],
             r"^Processed "),
            ("recovered twice", "RESTORE DATABASE [Sales] WITH RECOVERY", [3153, 3013],
             r"^The database is already fully recovered\.$"),
            ("a log for a database that is not restoring", "RESTORE LOG [Staging] FROM DISK = N'/r/log1.trn'",
             [3117, 3013], r"^The log or differential backup cannot be restored because no files are ready to rollforward\.$"),
            ("over a database with backups, no REPLACE", "RESTORE DATABASE [Sales] FROM DISK = N'/r/full.bak'",
             [3159, 3013], r'^The tail of the log for the database "Sales" has not been backed up\.'),
            ("a clean check", "DBCC CHECKDB ([Sales]) WITH NO_INFOMSGS, ALL_ERRORMSGS", [], None),
            ("a check with its summary", "DBCC CHECKDB ([Sales])", [8989],
             r"^CHECKDB found 0 allocation errors and 0 consistency errors in database 'Sales'\.$"),
            ("drop a database that does not exist", "DROP DATABASE [Nope]", [3701],
             r"^Cannot drop the database 'Nope', because it does not exist or you do not have permission\.$"),
        ]
        for name, sql, numbers, first in cases:
            with self.subTest(name):
                a = c.run(sql)
                self.assertEqual(a.numbers, numbers, a.messages)
                if first:
                    self.assertRegex(a.texts[0], first)
                if numbers and numbers[-1] == 3013:
                    self.assertIn(a.texts[-1], ("RESTORE DATABASE is terminating abnormally.",
                                                "RESTORE LOG is terminating abnormally."))

        # Through SIMPLE and back: the log chain is broken until a data backup.
        for sql in ("ALTER DATABASE [Sales] SET RECOVERY SIMPLE", "ALTER DATABASE [Sales] SET RECOVERY FULL"):
            self.assertEqual(c.run(sql).numbers, [])
        a = c.run("BACKUP LOG [Sales] TO DISK = N'/r/log3.trn'")
        self.assertEqual(a.numbers, [4214, 3013], a.messages)
        self.assertEqual(c.run("BACKUP DATABASE [Sales] TO DISK = N'/r/full2.bak' WITH STATS = 50").numbers[-1], 3014)
        self.assertEqual(c.run("BACKUP LOG [Sales] TO DISK = N'/r/log3.trn' WITH STATS = 50").numbers[-1], 3014)
        self.assertEqual(c.run("DROP DATABASE [Sales]").numbers, [])
        self.assertEqual(c.run("DBCC CHECKDB ([Sales])").numbers, [2520])


# ------------------------------------------------------------ edition

class Edition(SimCase):
    def test_express_refuses_compression(self):
        scenario = os.path.join(tempfile.mkdtemp(prefix="sim-scn-"), "express.txt")
        self.addCleanup(shutil.rmtree, os.path.dirname(scenario), True)
        with open(scenario, "w") as f:
            f.write("edition express\n")
        refused = "BACKUP DATABASE WITH COMPRESSION is not supported on Express Edition (64-bit)."
        for how, args in (("flag", ["--express"]), ("scenario", ["--scenario", scenario])):
            with self.subTest(how):
                sim = self.start(["--backup-ms", "100"] + args)
                c = self.connect(sim)
                a = c.run("BACKUP DATABASE [Staging] TO DISK = N'/e.bak' WITH STATS = 50, COMPRESSION")
                self.assertEqual(a.numbers, [1844, 3013])
                self.assertEqual(a.texts, [refused, BACKUP_ABNORMAL])
                self.assertEqual([m[1] for m in a.messages], [16, 16])
                self.assertFalse(os.path.exists(os.path.join(sim.data, "e.bak")))
                a = c.run("BACKUP DATABASE [Staging] TO DISK = N'/e.bak' WITH STATS = 50")
                self.assertEqual(a.numbers[-1], 3014)

                rc, out, err = run_sqlkeep(self, ["test", "--port", str(sim.port), "--user", "sa"])
                self.assertEqual(rc, 0, err)
                self.assertIn("Express Edition (64-bit)", out)
                # COMPRESSION asked for is refused before anything is sent;
                # the default (auto) backs up without it.
                seen = len(sim.log())
                rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa",
                                                  "--database", "Sales", "--out", "/x.bak",
                                                  "--compression", "on"])
                self.assertEqual(rc, 1)
                self.assertIn("this server's edition (Express) cannot compress backups; "
                              "set compression to false or auto", err)
                self.assertFalse(os.path.exists(os.path.join(sim.data, "x.bak")))
                self.assertNotIn("BACKUP DATABASE [Sales]", sim.log()[seen:])
                rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa",
                                                  "--database", "Sales", "--out", "/x.bak", "--json"])
                self.assertEqual(rc, 0, err)
                self.assertIn('"compressed":false', out)
                self.assertIn("statement: BACKUP DATABASE [Sales] TO DISK = N'/x.bak' WITH STATS = 5, CHECKSUM\n",
                              sim.log()[seen:])
                rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa",
                                                  "--database", "Sales", "--out", "/x.bak",
                                                  "--no-compression"])
                self.assertEqual(rc, 0, err)

    def test_developer_edition_compresses(self):
        sim = self.start()
        c = self.connect(sim)
        a = c.run("BACKUP DATABASE [Staging] TO DISK = N'/d.bak' WITH STATS = 50, COMPRESSION")
        self.assertEqual(a.numbers[-1], 3014)
        with open(os.path.join(sim.data, "d.bak")) as f:
            self.assertIn("compressed=1", f.read())


class Kinds(SimCase):
    """Backup kinds, stripes, URL targets and encryption, as a real server answers them."""

    def scenario(self, text):
        d = tempfile.mkdtemp(prefix="sim-scn-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "kinds.txt")
        with open(path, "w") as f:
            f.write("login sa %s\n" % SIM_PASSWORD + text)
        return path

    def test_statements_and_the_servers_answers(self):
        sim = self.start(["--backup-ms", "20", "--scenario", self.scenario(
            "database Sales 4 FULL\ndatabase Simple 2 SIMPLE\ndatabase Broken 2 FULL\n"
            "damaged-page Broken 41\ncertificate NightlyCert\nfolder /b\n")])
        c = self.connect(sim)
        d = "/var/opt/mssql/data/Broken.mdf"
        cases = [
            # (statement, the message numbers, the last text or None)
            ("BACKUP LOG [Sales] TO DISK = N'/b/l0.trn'", [4214, 3013],
             "BACKUP LOG is terminating abnormally."),
            ("BACKUP DATABASE [Sales] TO DISK = N'/b/d0.bak' WITH DIFFERENTIAL", [3035, 3013], BACKUP_ABNORMAL),
            ("BACKUP LOG [Simple] TO DISK = N'/b/s.trn'", [4208, 3013], None),
            ("BACKUP DATABASE [Broken] TO DISK = N'/b/x.bak' WITH CHECKSUM", [3043, 3013], None),
            ("BACKUP DATABASE [Sales] TO DISK = N'/b/e.bak' WITH ENCRYPTION (ALGORITHM = AES_256, "
             "SERVER CERTIFICATE = [NoSuchCert])", [15151, 3013], None),
            ("BACKUP LOG [Sales] TO DISK = N'/b/l.trn' WITH DIFFERENTIAL", [3032], None),
            ("BACKUP DATABASE [Broken] TO DISK = N'/b/x.bak' WITH STATS = 50", [3211, 3211, 4035, 4035, 3014], None),
            ("BACKUP DATABASE [Sales] TO DISK = N'/b/1.bak', DISK = N'/b/2.bak' WITH STATS = 50, CHECKSUM, "
             "ENCRYPTION (ALGORITHM = AES_256, SERVER CERTIFICATE = [NightlyCert])",
             [3211, 3211, 4035, 4035, 3014], None),
            ("RESTORE VERIFYONLY FROM DISK = N'/b/1.bak'", [3132, 3013],
             VERIFY_ABNORMAL),
            ("RESTORE VERIFYONLY FROM DISK = N'/b/1.bak', DISK = N'/b/2.bak' WITH CHECKSUM", [3262], None),
            ("BACKUP DATABASE [Sales] TO DISK = N'/b/1.bak' WITH STATS = 50", [3231, 3013], None),
            ("RESTORE VERIFYONLY FROM DISK = N'/b/x.bak' WITH CHECKSUM", [3187, 3013], None),
            ("BACKUP DATABASE [Sales] TO DISK = N'/b/d1.bak' WITH DIFFERENTIAL, STATS = 50",
             [3211, 3211, 4035, 4035, 3014], "BACKUP DATABASE WITH DIFFERENTIAL successfully processed"),
            ("BACKUP LOG [Sales] TO DISK = N'/b/l1.trn' WITH STATS = 100, CHECKSUM", [3211, 4035, 3014],
             "BACKUP LOG successfully processed"),
            ("BACKUP DATABASE [Sales] TO URL = N'https://acct.blob.core.windows.net/c/s.bak' WITH STATS = 100, "
             "CREDENTIAL = N'NoSuchCredential'", [15151, 3013], None),
            ("BACKUP DATABASE [Sales] TO URL = N'https://acct.blob.core.windows.net/c/s.bak' WITH STATS = 100",
             [3211, 4035, 4035, 3014], None),
            ("RESTORE VERIFYONLY FROM URL = N'https://acct.blob.core.windows.net/c/s.bak'", [3262], None),
        ]
        texts = {
            4214: "BACKUP LOG cannot be performed because there is no current database backup.",
            3035: 'Cannot perform a differential backup for database "Sales", because a current database backup '
                  "does not exist. Perform a full database backup by reissuing BACKUP DATABASE, omitting the WITH "
                  "DIFFERENTIAL option.",
            4208: "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use BACKUP DATABASE "
                  "or change the recovery model using ALTER DATABASE.",
            3043: "BACKUP 'Broken' detected an error on page (1:41) in file '%s'." % d,
            15151: None,
            3132: "The media set has 2 media families but only 1 are provided. All members must be provided.",
            3231: 'The media loaded on "/b/1.bak" is formatted to support 2 media families, but 1 media families '
                  "are expected.",
            3187: "RESTORE WITH CHECKSUM cannot be specified because the backup set does not contain checksum "
                  "information.",
        }
        for sql, numbers, last in cases:
            with self.subTest(sql):
                a = c.run(sql)
                self.assertEqual(a.numbers, numbers, a.texts)
                if numbers[0] in texts and texts[numbers[0]]:
                    self.assertEqual(a.texts[0], texts[numbers[0]])
                if last:
                    self.assertTrue(a.texts[-1].startswith(last), a.texts)
        self.assertIn("Cannot find the certificate 'NoSuchCert', because it does not exist or you do not have "
                      "permission.", c.run(cases[4][0]).texts)
        self.assertIn("Cannot find the credential 'NoSuchCredential', because it does not exist or you do not "
                      "have permission.", c.run(cases[14][0]).texts)
        # Each stripe is a file of its own family; a URL lands below url/.
        for k in (1, 2):
            with open(os.path.join(sim.data, "b", "%d.bak" % k)) as f:
                self.assertIn(" type=D checksum=1 family=%dof2 " % k, f.read())
        self.assertTrue(os.path.isfile(os.path.join(sim.data, "url", "https", "acct.blob.core.windows.net", "c",
                                                    "s.bak")))
        with open(os.path.join(sim.data, "b", "l1.trn")) as f:
            self.assertIn(" type=L ", f.read())

    def test_transfer_options_and_devices_a_server_refuses(self):
        sim = self.start(["--backup-ms", "20", "--scenario", self.scenario("folder /b\n")])
        c = self.connect(sim)
        taken = cannot_open("/b/t.bak", "32(The process cannot access the file because it is being used by another "
                                        "process.)")
        cases = [
            # (WITH options or a second device, the first message: number and text)
            ("WITH MAXTRANSFERSIZE = 12345",
             3250, "The value '12345' is not within range for the MAXTRANSFERSIZE parameter."),
            ("WITH MAXTRANSFERSIZE = 8388608",
             3250, "The value '8388608' is not within range for the MAXTRANSFERSIZE parameter."),
            ("WITH MAXTRANSFERSIZE = 0", 3250, "The value '0' is not within range for the MAXTRANSFERSIZE parameter."),
            ("WITH BUFFERCOUNT = 0", 3217, "Invalid value specified for BUFFERCOUNT parameter."),
            ("WITH BLOCKSIZE = 1000", 3253, "The block size parameter must supply a value that is a power of 2."),
            ("WITH BLOCKSIZE = 131072", 3250, "The value '131072' is not within range for the BLOCKSIZE parameter."),
            (", DISK = N'/b/t.bak'", 3201, taken),
        ]
        for tail, number, text in cases:
            with self.subTest(tail):
                a = c.run("BACKUP DATABASE [Sales] TO DISK = N'/b/t.bak' " + tail)
                self.assertEqual(a.numbers, [number, 3013], a.texts)
                self.assertEqual(a.texts, [text, BACKUP_ABNORMAL])
                self.assertFalse(os.path.exists(os.path.join(sim.data, "b", "t.bak")), "a refused backup wrote")
        # The edges a server takes.
        ok = c.run("BACKUP DATABASE [Sales] TO DISK = N'/b/t.bak' WITH MAXTRANSFERSIZE = 4194304, "
                   "BUFFERCOUNT = 1, BLOCKSIZE = 65536, STATS = 100")
        self.assertEqual(ok.numbers, [3211, 4035, 4035, 3014], ok.texts)
        ok = c.run("BACKUP DATABASE [Sales] TO DISK = N'/b/t.bak' WITH MAXTRANSFERSIZE = 65536, BLOCKSIZE = 512")
        self.assertEqual(ok.numbers, [4035, 4035, 3014], ok.texts)

    def test_sqlkeep_runs_every_kind_and_shows_a_dry_run(self):
        sim = self.start(["--backup-ms", "20", "--scenario", self.scenario("folder /b\n")])
        base = ["backup", "--port", str(sim.port), "--user", "sa", "--database", "Sales", "--out", "/b/",
                "--json"]
        kinds = []
        for kind, ext in (("full", "bak"), ("diff", "bak"), ("log", "trn"), ("log", "trn")):
            rc, out, err = run_sqlkeep(self, base + ["--type", kind, "--stripes", "2", "--name", "it's " + kind])
            self.assertEqual(rc, 0, err)
            r = json.loads(out)
            self.assertTrue(r["verified"], r)
            self.assertRegex(r["out_path"], r"^/b/Sales_%s_\d{8}_\d{6}_1of2\.%s$" % (
                {"full": "FULL", "diff": "DIFF", "log": "LOG"}[kind], ext))
            kinds.append(r["backup_type"])
            time.sleep(1.1)  # a new second: a new file name
        self.assertEqual(kinds, ["full", "differential", "log", "log"])
        log = sim.log()
        self.assertIn("WITH DIFFERENTIAL, STATS = 5, COMPRESSION, CHECKSUM, NAME = N'it''s diff'", log)
        self.assertRegex(log, r"statement: BACKUP LOG \[Sales\] TO DISK = N'/b/Sales_LOG_\d{8}_\d{6}_1of2\.trn', "
                              r"DISK = N'/b/Sales_LOG_\d{8}_\d{6}_2of2\.trn' WITH STATS = 5")

        seen = len(sim.log())
        rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa", "--database", "Sales",
                                          "--out", "/b/dry.bak", "--dry-run", "--compression", "off",
                                          "--max-transfer-size", "131072", "--buffer-count", "8"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "Sales: would send:\n"
                              "  BACKUP DATABASE [Sales] TO DISK = N'/b/dry.bak' WITH STATS = 5, NO_COMPRESSION, "
                              "CHECKSUM, MAXTRANSFERSIZE = 131072, BUFFERCOUNT = 8\n"
                              "  RESTORE VERIFYONLY FROM DISK = N'/b/dry.bak' WITH CHECKSUM\n")
        self.assertNotIn("BACKUP", sim.log()[seen:])
        self.assertFalse(os.path.exists(os.path.join(sim.data, "b", "dry.bak")))

        for bad, why in ((["--type", "incremental"], "option --type takes full|differential|log, not 'incremental'"),
                         (["--max-transfer-size", "1000"], "option --max-transfer-size takes MAXTRANSFERSIZE"),
                         (["--stripes", "65"], "--stripes needs a number from 1 to 64"),
                         (["--stripes", "2", "--file-name", "{database}.bak"], "--file-name needs {stripe}")):
            with self.subTest(bad):
                rc, out, err = run_sqlkeep(self, base + bad)
                self.assertEqual(rc, 2)
                self.assertIn(why, err)


# ------------------------------------------------------------ encryption

class Encryption(SimCase):
    def test_each_setting_answers_and_logs_the_mode_used(self):
        # (flags, answer to a client offering NOT_SUP, mode the library's optional
        # encryption gets, how its LOGIN7 arrived)
        cases = (([], 0x02, "login", "encrypted"),
                 (["--encryption", "off"], 0x02, "login", "encrypted"),
                 (["--encryption", "on"], 0x01, "session", "encrypted"),
                 (["--encryption", "required"], 0x03, "session", "encrypted"),
                 (["--force-encryption"], 0x03, "session", "encrypted"),
                 (["--encryption", "not-supported"], 0x02, "none", "in clear"))
        for flags, answer, mode, login7 in cases:
            with self.subTest(flags=flags):
                sim = self.start(self.sim_args + flags)
                c = Raw(sim.port)
                self.addCleanup(c.close)
                self.assertEqual(c.prelogin(0x02).get(0x01), bytes([answer]))
                rc, out, err = run_sqlkeep(self, ["test", "--port", str(sim.port), "--user", "sa"])
                self.assertEqual(rc, 0, err)
                sim.wait_log(r"connection 1: encryption %s( \(TLSv1\.2\))?, LOGIN7 %s" % (mode, login7))
                sim.wait_log(r"connection 1: login ok for user 'sa'")

    def test_a_clear_login7_where_tls_was_due_is_refused(self):
        # (flags, the client's offer): the answer demands TLS, the client sends its LOGIN7 in clear.
        for flags, offer in (([], 0x00), (["--encryption", "on"], 0x00),
                             (["--encryption", "required"], 0x02)):
            with self.subTest(flags=flags, offer=offer):
                sim = self.start(self.sim_args + flags)
                c = Raw(sim.port)
                self.addCleanup(c.close)
                c.prelogin(offer)
                c.send(0x10, login7_payload("sa", SIM_PASSWORD))
                self.assertTrue(c.closed_by_peer())
                sim.wait_log(r"closing connection 0: LOGIN7 in clear where TLS was due")
                self.assertNotIn("login ok", sim.log())

    def test_strict_only_closes_a_clear_prelogin(self):
        sim = self.start(self.sim_args + ["--strict"])
        c = Raw(sim.port)
        self.addCleanup(c.close)
        c.send(0x12, prelogin_payload(0x02))
        self.assertTrue(c.closed_by_peer())
        sim.wait_log(r"closing connection 0: a clear PRELOGIN to a server that accepts only strict")
        rc, out, err = run_sqlkeep(self, ["test", "--port", str(sim.port), "--user", "sa"])
        self.assertEqual(rc, 3)  # cannot connect or log in
        self.assertIn("it may accept only strict encryption", err)

    def test_sqlkeep_encryption_flags(self):
        tmp = tempfile.mkdtemp(prefix="sim-cert-")
        self.addCleanup(shutil.rmtree, tmp, True)
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=DEADLINE_S)
        sim = self.start(self.sim_args + ["--tls-cert", cert, "--tls-key", key])
        base = ["test", "--port", str(sim.port), "--user", "sa"]
        # (flags, exit status, what the output says)
        cases = (([], 0, r"; encryption login \(TLSv1\.2\)\n"),
                 (["--encrypt", "mandatory"], 3, r"server certificate not trusted: self-signed certificate"),
                 (["--encrypt", "mandatory", "--trust-server-certificate"], 0, r"; encryption session \(TLSv1\.2\)\n"),
                 (["--encrypt", "mandatory", "--ca-file", cert], 0, r"; encryption session \(TLSv1\.2\)\n"),
                 (["--encrypt", "mandatory", "--ca-file", cert, "--host-name-in-certificate", "db.example"], 3,
                  r"server certificate name mismatch: expected db\.example"),
                 (["--encrypt", "strict", "--ca-file", cert, "--host", "localhost"], 0,
                  r"; encryption strict \(TLSv1\.3\)\n"),
                 (["--encrypt", "strict", "--ca-file", os.path.join(tmp, "missing.pem")], 3,
                  r"TLS setup failed: cannot read the trusted roots"),
                 (["--encrypt", "always"], 2, r"--encrypt needs optional, mandatory or strict"))
        for flags, status, said in cases:
            with self.subTest(flags=flags):
                rc, out, err = run_sqlkeep(self, base + flags)
                self.assertEqual(rc, status, out + err)
                self.assertRegex(out + err, said)

    def test_bad_tls_options_are_refused(self):
        for flags, why in ((["--encryption", "maybe"], "--encryption needs off, on, required or not-supported"),
                           (["--tls-cert", "/nonexistent.pem"], "--tls-cert and --tls-key go together"),
                           (["--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key"],
                            "cannot read the certificate"),
                           (["--force-encryption", "--encryption", "off"], "disagree")):
            with self.subTest(flags=flags):
                sim = self.start(flags, expect_start=False)
                self.assertEqual(sim.proc.wait(timeout=DEADLINE_S), 2)
                if sim.proc.stdout:
                    sim.proc.stdout.close()
                self.assertIn(why, sim.log())


# ------------------------------------------------------------ logins and the log

class Logins(SimCase):
    def test_login_failure_is_logged_without_the_password(self):
        sim = self.start()
        rc, out, err = run_sqlkeep(self, ["test", "--port", str(sim.port), "--user", "sa"],
                                   password=WRONG_PASSWORD)
        self.assertEqual(rc, 3)  # cannot connect or log in
        self.assertIn("Login failed for user 'sa'.", err)
        log = sim.wait_log(r"login failed for user 'sa' \(password mismatch\)")
        c = Raw(sim.port)
        self.addCleanup(c.close)
        a = c.login("nobody", WRONG_PASSWORD)
        self.assertEqual(a.numbers, [18456])
        self.assertEqual(a.texts, ["Login failed for user 'nobody'."])
        self.assertEqual(a.messages[0][1], 14)
        self.assertTrue(c.closed_by_peer(), "the server closes after a failed login")
        c2 = Raw(sim.port)
        self.addCleanup(c2.close)
        a = c2.login("sa", SIM_PASSWORD, database="NoSuchDb")
        self.assertEqual(a.numbers, [4060, 18456])
        self.assertEqual(a.texts[0], 'Cannot open database "NoSuchDb" requested by the login. The login failed.')
        # A password inside a statement is not logged either.
        c3 = self.connect(sim)
        for sql, logged in (
                ("ALTER LOGIN sa WITH PASSWORD = N'%s' OLD_PASSWORD = '%s'" % (WRONG_PASSWORD, SIM_PASSWORD),
                 "ALTER LOGIN sa WITH PASSWORD = N'****' OLD_PASSWORD = '****'"),
                ("CREATE LOGIN x WITH PASSWORD='%s''s'" % WRONG_PASSWORD, "CREATE LOGIN x WITH PASSWORD='****'"),
                ("PRINT 'password'", "PRINT 'password'")):
            c3.run(sql)
            sim.wait_log("statement: " + re.escape(logged) + "\n")
        rc, out, err = run_sqlkeep(self, ["list", "--port", str(sim.port), "--user", "sa"])
        self.assertEqual(rc, 0, err)
        log = sim.wait_log(r"login ok for user 'sa' \(database 'master', application 'quorvex-sqlkeep'\)")
        self.assertIn("login failed for user 'nobody' (no such login)", log)
        self.assertIn("login failed for user 'sa' (cannot open its database)", log)
        self.assertRegex(log, r"connection \d+ accepted from 127\.0\.0\.1:\d+")
        self.assertIn("statement: SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT)", log)
        # The server notes the close once it reads the end of the stream,
        # which may be after sqlkeep has exited: wait for it.
        sim.wait_log(r"connection \d+ closed by the client")
        # stop_and_check_log asserts that no fixture password is in the log.

    def test_scenario_logins_replace_the_environment_login(self):
        d = tempfile.mkdtemp(prefix="sim-scn-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "s.txt")
        with open(path, "w") as f:
            f.write('login operator "%s"\n' % SCENARIO_PASSWORD)
        sim = self.start(["--scenario", path])
        rc, _, err = run_sqlkeep(self, ["test", "--port", str(sim.port), "--user", "Operator"],
                                 password=SCENARIO_PASSWORD)
        self.assertEqual(rc, 0, "login names ignore case: " + err)
        rc, _, err = run_sqlkeep(self, ["test", "--port", str(sim.port), "--user", "sa"])
        self.assertEqual(rc, 3)  # cannot connect or log in
        self.assertIn("Login failed for user 'sa'.", err)

    def test_no_password_no_start(self):
        sim = Sim([], env_password=None, expect_start=False)
        self.addCleanup(sim.cleanup)
        rc = sim.proc.wait(timeout=DEADLINE_S)
        out = sim.proc.stdout.read().decode()
        sim.stop()
        self.assertEqual(rc, 2)
        self.assertEqual(out, "")
        self.assertIn("no login password: set SQLKEEP_SIM_PASSWORD", sim.log())


# ------------------------------------------------------------ statements it does not simulate

class Statements(SimCase):
    def test_what_it_does_not_simulate_fails_as_on_a_real_server(self):
        sim = self.start()
        c = self.connect(sim)
        cases = [
            ("garbage ((( here", (102, 15, "Incorrect syntax near '('.")),
            ("SELECT nonsense FROM nowhere", (208, 16, "Invalid object name 'nowhere'.")),
            ("EXEC no_such_proc", (2812, 16, "Could not find stored procedure 'no_such_proc'.")),
            ("CREATE TABLE t (a INT)",
             (50000, 16, "This statement is not simulated: CREATE TABLE t (a INT)")),
        ]
        for sql, message in cases:
            with self.subTest(sql):
                a = c.run(sql)
                self.assertEqual(a.messages, [message])
                self.assertEqual(a.done_status, [0x0002])
        self.assertEqual(c.run("set textsize 64512\nset quoted_identifier on").messages, [])

        # An RPC (MS-TDS 2.2.6.6) naming a procedure: ALL_HEADERS, the name, option flags.
        name = "no_such_proc"
        c.send(0x03, batch_payload("")[:22] + struct.pack("<H", len(name)) + ucs2(name) + b"\x00\x00")
        payload, _ = c.read_message()
        a = read_tokens(payload)
        self.assertEqual(a.messages, [(2812, 16, "Could not find stored procedure 'no_such_proc'.")])
        self.assertEqual(a.done_status, [0x0002])
        sim.wait_log(r"connection \d+: request of type 0x03, remote procedure call \(not simulated\)")
        self.assertIn("statement: garbage ((( here", sim.log())


# ------------------------------------------------------------ batches of statements

class Batches(SimCase):
    def test_long_batches_are_answered_statement_by_statement(self):
        sim = self.start()
        c = self.connect(sim)
        n = 2000
        a = c.run("EXEC no_such_proc;\n" * n)
        # Each statement's error ends only that statement: DONE_ERROR with
        # DONE_MORE, the last one final.
        self.assertEqual(len(a.messages), n)
        self.assertEqual(set(a.messages), {(2812, 16, "Could not find stored procedure 'no_such_proc'.")})
        self.assertEqual(a.done_status, [0x0003] * (n - 1) + [0x0002])
        # Far more statements than a connection's stack could nest: settings,
        # which answer nothing of their own, then the one final DONE.
        a = c.run("SET NOCOUNT OFF;\n" * 200000)
        self.assertEqual((a.messages, a.done_status), ([], [0x0000]))
        self.assertEqual(c.run("set nocount off").messages, [], "the connection serves on")


# ------------------------------------------------------------ malformed client bytes

class Malformed(SimCase):
    def test_malformed_bytes_close_that_connection_only(self):
        sim = self.start()
        good = self.connect(sim)
        cases = [
            ("unknown packet type", b"\x55\x01\x00\x08\x00\x00\x01\x00", "unknown packet type 0x55"),
            ("length below the header", b"\x12\x01\x00\x04\x00\x00\x01\x00", "packet length 4 below"),
            ("types differ inside a message",
             b"\x12\x00\x00\x09\x00\x00\x01\x00\xff" + b"\x10\x01\x00\x08\x00\x00\x02\x00",
             "packet type 0x10 inside a message"),
            ("prelogin option outside the message", packets(0x12, b"\x00\x00\x40\x00\x06\xff"),
             "malformed PRELOGIN"),
            ("login length field wrong",
             packets(0x10, b"\xff\x00\x00\x00" + login7_payload("sa", SIM_PASSWORD)[4:]),
             "malformed LOGIN7"),
            ("batch before the login", packets(0x01, batch_payload("SELECT 1")),
             "message type 0x01 before the login"),
        ]
        for name, wire, why in cases:
            with self.subTest(name):
                bad = Raw(sim.port)
                self.addCleanup(bad.close)
                bad.sock.sendall(wire)
                self.assertTrue(bad.closed_by_peer())
                sim.wait_log(r"closing connection \d+: " + re.escape(why))
                # The first connection is still served.
                a = good.run("BACKUP DATABASE [Staging] TO DISK = N'/m.bak' WITH STATS = 50")
                self.assertEqual(a.numbers[-1], 3014, a.messages)
        rc, out, err = run_sqlkeep(self, ["list", "--port", str(sim.port), "--user", "sa"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Staging", out)


# ------------------------------------------------------------ scenario files and usage

class Scenario(SimCase):
    def test_scenario_errors_name_the_line(self):
        cases = [
            ("unknown keyword", "login sa x\nfrobnicate 3\n", 2, "unknown keyword 'frobnicate'"),
            ("login without password", "login sa\n", 1, "expected: login NAME PASSWORD"),
            ("bad size", "database A 12x FULL\n", 1, "SIZE_MB must be a whole number"),
            ("zero size", "# c\n\ndatabase A 0 FULL\n", 3, "SIZE_MB must be a whole number"),
            ("bad recovery", "database A 1 PARTIAL\n", 1, "RECOVERY must be FULL, SIMPLE or BULK_LOGGED"),
            ("bad fifth word", "database A 1 FULL online\n", 1, "can only be 'offline' or 'restoring'"),
            ("duplicate database", "database A 1 FULL\ndatabase a 2 SIMPLE\n", 2, "given twice"),
            ("system database", "database msdb 1 FULL\n", 1, "is a system database"),
            ("duplicate login", "login a x\nlogin A y\n", 2, "given twice"),
            ("unclosed quote", 'login "sa x\n', 1, "unclosed quote"),
            ("bad edition", "edition datacenter\n", 1, "unknown edition 'datacenter'"),
            ("bad backup-ms", "backup-ms -5\n", 1, "backup-ms must be a whole number"),
            ("force-encryption with a value", "force-encryption yes\n", 1, "expected: force-encryption"),
            ("relative folder", "folder backups\n", 1, "a folder is an absolute path without '..'"),
            ("folder with dot-dot", "folder /a/../b\n", 1, "a folder is an absolute path without '..'"),
            ("bad version", "version 16\n", 1, "a version is four numbers with dots"),
            ("msdb-unreadable with a value", "msdb-unreadable yes\n", 1, "expected: msdb-unreadable"),
            ("not-preferred-replica without a name", "not-preferred-replica\n", 1,
             "expected: not-preferred-replica DATABASE"),
        ]
        d = tempfile.mkdtemp(prefix="sim-scn-")
        self.addCleanup(shutil.rmtree, d, True)
        for name, text, line, why in cases:
            with self.subTest(name):
                path = os.path.join(d, "bad.txt")
                with open(path, "w") as f:
                    f.write(text)
                p = subprocess.run([ARGS["sim"], "--scenario", path], capture_output=True,
                                   timeout=DEADLINE_S, stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, b"")
                err = p.stderr.decode()
                self.assertIn("%s line %d: " % (path, line), err)
                self.assertIn(why, err)

    def test_usage_errors(self):
        cases = [["--port", "70000"], ["--port"], ["--backup-ms", "soon"], ["--frob"],
                 ["--express=yes"], ["--bind", "localhost"], ["--scenario", "/nonexistent/s.txt"]]
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=SIM_PASSWORD)
        for args in cases:
            with self.subTest(args=args):
                p = subprocess.run([ARGS["sim"]] + args, capture_output=True, env=env,
                                   timeout=DEADLINE_S, stdin=subprocess.DEVNULL)
                self.assertNotEqual(p.returncode, 0)
                self.assertEqual(p.stdout, b"")
                self.assertIn(b"sqlkeep-sim: ", p.stderr)

    def test_example_scenario_sets_databases_edition_and_logins(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                               "sim-scenario.txt")
        sim = self.start(["--scenario", example, "--backup-ms", "100"])
        rc, out, err = run_sqlkeep(self, ["list", "--port", str(sim.port), "--user", "sa"],
                                   password="Sim-Demo-Pass-1")
        self.assertEqual(rc, 0, err)
        rows = [l.split() for l in out.splitlines()[1:]]
        # Size and recovery, before the three last backup times.
        self.assertEqual([r[-5:-3] for r in rows], [["640", "FULL"], ["2048", "BULK_LOGGED"], ["96", "SIMPLE"]])
        self.assertEqual([r[0] for r in rows], ["Inventory", "Reporting", "Web"])  # "Web Shop"
        self.assertNotIn("Archive2019", out, "offline databases are not listed")
        rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa",
                                          "--database", "Web Shop", "--out", "/w.bak"],
                                   password="Sim-Demo-Pass-1")
        self.assertEqual(rc, 0, err)
        self.assertIn("pages: 12288", out)  # 96 MB of 8 KiB pages
        rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa",
                                          "--database", "Archive2019", "--out", "/a.bak"],
                                   password="Sim-Demo-Pass-1")
        self.assertEqual(rc, 1)
        self.assertIn("Database 'Archive2019' cannot be opened because it is offline.", err)

    def write_scenario(self, text):
        d = tempfile.mkdtemp(prefix="sim-scn-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "scenario.txt")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_history_settings_reach_the_library(self):
        # A 4035 wording with the count after the names: the set verified is
        # still the one msdb recorded for each backup.
        path = self.write_scenario("login sa " + SCENARIO_PASSWORD + "\npages-after-names\ndatabase Tiny 1 FULL\n"
                                   "not-preferred-replica Tiny\nread-only Tiny\n")
        sim = self.start(["--scenario", path, "--backup-ms", "50"])
        conn = ["--port", str(sim.port), "--user", "sa"]
        for want in (1, 2, 3):
            rc, out, err = run_sqlkeep(self, ["backup", "--json", "--database", "Tiny", "--out",
                                              "/var/opt/mssql/data/t.bak"] + conn, password=SCENARIO_PASSWORD)
            self.assertEqual(rc, 0, err)
            r = json.loads(out)
            self.assertEqual((r["position"], r["history"], r["verified"]), (want, True, True), out)
        self.assertIn("WITH FILE = 3, CHECKSUM", sim.log())
        rc, out, err = run_sqlkeep(self, ["list", "--json"] + conn, password=SCENARIO_PASSWORD)
        db = json.loads(out)["databases"][0]
        self.assertEqual((db["name"], db["is_read_only"], db["preferred_replica"]), ("Tiny", True, False), out)
        self.assertEqual(db["last_full_backup"], r["finished_at"])
        # A server before availability groups, with a login that may not read msdb.
        path = self.write_scenario("login sa " + SCENARIO_PASSWORD + "\nversion 10.50.6000.34\nmsdb-unreadable\n")
        sim = self.start(["--scenario", path, "--backup-ms", "50"])
        conn = ["--port", str(sim.port), "--user", "sa"]
        rc, out, err = run_sqlkeep(self, ["list", "--json"] + conn, password=SCENARIO_PASSWORD)
        self.assertEqual(rc, 0, err)
        dbs = json.loads(out)["databases"]
        self.assertTrue(dbs)
        for d in dbs:
            self.assertEqual((d["state"], d["last_full_backup"], d["preferred_replica"]), ("ONLINE", None, None), out)
        rc, out, err = run_sqlkeep(self, ["backup", "--json", "--database", "Sales", "--out",
                                          "/var/opt/mssql/data/s.bak"] + conn, password=SCENARIO_PASSWORD)
        self.assertEqual(rc, 0, err)
        r = json.loads(out)
        self.assertEqual((r["history"], r["position"], r["first_lsn"], r["verified"]), (False, 1, None, True), out)


# ------------------------------------------------------------ holding the end, stopping

class HoldEnd(SimCase):
    def read_progress(self, c, n):
        """n progress packets, each one INFO 3211 with DONE_MORE, not the end of the message."""
        texts = []
        for _ in range(n):
            h, body = c.read_packet()
            self.assertEqual(h[1] & 0x01, 0, "the message does not end with a progress packet")
            a = read_tokens(body)
            self.assertEqual(a.numbers, [3211])
            self.assertEqual(a.done_status, [0x0001])
            texts += a.texts
        return texts

    def test_the_end_waits_for_the_file(self):
        d = tempfile.mkdtemp(prefix="sim-hold-")
        self.addCleanup(shutil.rmtree, d, True)
        hold = os.path.join(d, "release")
        sim = self.start(["--backup-ms", "100", "--hold-end", hold])
        c = self.connect(sim)
        c.send(0x01, batch_payload("BACKUP DATABASE [Staging] TO DISK = N'/h.bak' WITH STATS = 25"))
        self.assertEqual(self.read_progress(c, 4)[-1], "100 percent processed.")
        c.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout, msg="the totals came before the file existed"):
            c.sock.recv(1)
        self.assertFalse(os.path.exists(os.path.join(sim.data, "h.bak")))
        open(hold, "w").close()
        c.sock.settimeout(DEADLINE_S)
        payload, _ = c.read_message()
        a = read_tokens(payload)
        self.assertEqual(a.numbers, [4035, 4035, 3014])
        self.assertEqual(c.run("RESTORE VERIFYONLY FROM DISK = N'/h.bak'").numbers, [3262])

    def test_without_the_file_the_backup_fails_after_20_seconds(self):
        d = tempfile.mkdtemp(prefix="sim-hold-")
        self.addCleanup(shutil.rmtree, d, True)
        sim = self.start(["--backup-ms", "100", "--hold-end", os.path.join(d, "never")])
        c = self.connect(sim)
        started = time.monotonic()
        c.send(0x01, batch_payload("BACKUP DATABASE [Staging] TO DISK = N'/h.bak' WITH STATS = 50"))
        self.read_progress(c, 2)
        payload, _ = c.read_message()
        waited = time.monotonic() - started
        a = read_tokens(payload)
        self.assertEqual(a.messages, [(3013, 16, BACKUP_ABNORMAL)])
        self.assertEqual(a.done_status, [0x0002])
        self.assertGreaterEqual(waited, 19.5, "the simulator gave up before its 20 s")
        self.assertFalse(os.path.exists(os.path.join(sim.data, "h.bak")), "a failed backup writes no set")
        v = c.run("RESTORE VERIFYONLY FROM DISK = N'/h.bak'")
        self.assertEqual(v.texts, [cannot_open("/h.bak", NO_FILE), VERIFY_ABNORMAL], "the connection goes on")


class Client(SimCase):
    """What the simulator offers to test a client as a real one: routing, a
    packet size other than 4096, older TDS versions, cancels never
    acknowledged, a SQL Server Browser."""

    def test_routed_backup_with_packet_size_512(self):
        sim = self.start(["--backup-ms", "100", "--route", "--packet-size", "512"])
        text = sim.wait_log(r"routing: logins go to port \d+")
        routed_port = int(re.search(r"routing: logins go to port (\d+)", text).group(1))
        rc, out, err = run_sqlkeep(self, ["backup", "--port", str(sim.port), "--user", "sa",
                                          "--database", "Sales", "--out", "/var/opt/mssql/data/Sales.bak"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Sales: /var/opt/mssql/data/Sales.bak  verified: yes", out)
        self.assertIn("login routed to 127.0.0.1 port %d" % routed_port, sim.log())
        # On the routed port the answers come in packets of at most 512 bytes.
        c = Raw(routed_port)
        self.addCleanup(c.close)
        self.assertTrue(c.login().loginack)
        # The error quotes the path: an answer of several packets.
        c.send(0x01, batch_payload("RESTORE VERIFYONLY FROM DISK = N'/var/opt/mssql/data/%s.bak'" % ("x" * 600)))
        sizes = []
        while True:
            h, body = c.read_packet()
            sizes.append(len(body) + 8)
            if h[1] & 0x01:
                break
        self.assertGreater(len(sizes), 1)
        self.assertTrue(all(n <= 512 for n in sizes), sizes)
        self.assertEqual(sizes[0], 512)

    def test_server_forms_of_the_command_line(self):
        sim = self.start()
        for args in (["-S", "127.0.0.1,%d" % sim.port], ["--host", "127.0.0.1,1", "--port", str(sim.port)]):
            rc, out, err = run_sqlkeep(self, ["list", "--user", "sa"] + args)
            self.assertEqual(rc, 0, "%s: %s" % (args, err))
            self.assertIn("Sales", out)

    def test_tds_71_server_is_refused(self):
        sim = self.start(["--tds-version", "7.1"])
        rc, out, err = run_sqlkeep(self, ["list", "--port", str(sim.port), "--user", "sa"])
        self.assertNotEqual(rc, 0)
        self.assertIn("server speaks TDS 7.1 or older: SQL Server 2005 or later is needed", out + err)

    def test_browser_answers_its_instance_only(self):
        sim = self.start(["--browser-port", "0", "--instance", "BACKUPS"])
        text = sim.wait_log(r"SQL Server Browser on UDP port \d+")
        udp = int(re.search(r"SQL Server Browser on UDP port (\d+)", text).group(1))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.settimeout(2)
        u.sendto(b"\x04backups\x00", ("127.0.0.1", udp))
        answer, _ = u.recvfrom(4096)
        self.assertEqual(answer[0], 0x05)
        self.assertEqual(struct.unpack_from("<H", answer, 1)[0], len(answer) - 3)
        self.assertIn(";InstanceName;BACKUPS;", answer[3:].decode("ascii"))
        self.assertIn(";tcp;%d;;" % sim.port, answer[3:].decode("ascii"))
        u.sendto(b"\x04NOPE\x00", ("127.0.0.1", udp))
        with self.assertRaises(socket.timeout):
            u.recvfrom(4096)  # an unknown instance gets no answer at all
        # With the real Browser port free, sqlkeep finds the instance by name.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", 1434))
        except OSError:
            print("skipped: UDP port 1434 is in use; the named-instance login through the Browser was not run")
            return
        finally:
            probe.close()
        named = self.start(["--browser-port", "1434", "--instance", "BACKUPS"])
        named.wait_log(r"SQL Server Browser on UDP port 1434")
        for args in (["--host", "127.0.0.1\\backups"], ["-S", "127.0.0.1\\BACKUPS"]):
            rc, out, err = run_sqlkeep(self, ["list", "--user", "sa"] + args)
            self.assertEqual(rc, 0, "%s: %s" % (args, err))
            self.assertIn("Sales", out)


class XpDelete(SimCase):
    def test_deletes_backup_media_only(self):
        sim = self.start()
        c = self.connect(sim)
        os.makedirs(os.path.join(sim.data, "old"))
        foreign = os.path.join(sim.data, "old", "notes.txt")
        with open(foreign, "wb") as f:
            f.write(b"not backup media\n" * 20)
        a = c.run("BACKUP DATABASE [Staging] TO DISK = N'/old/a.bak'")
        self.assertEqual(a.numbers[-1], 3014, a.messages)
        cases = [
            ("a backup file goes", "EXECUTE master.dbo.xp_delete_file 0, N'/old/a.bak'", [], 0),
            ("a file already gone is no error", "EXEC master.sys.xp_delete_file 0, N'/old/a.bak'", [], 0),
            ("a file that is not backup media stays", "EXEC master.dbo.xp_delete_file 0, N'/old/notes.txt'",
             [22049], None),
            ("report files are not simulated", "EXEC master.dbo.xp_delete_file 1, N'/old/notes.txt'", [22049], None),
            ("outside the data folder", "EXEC master.dbo.xp_delete_file 0, N'/old/../../x.bak'", [22049], None),
        ]
        for name, sql, numbers, status in cases:
            with self.subTest(name):
                r = c.run(sql)
                self.assertEqual(r.numbers, numbers, r.messages)
                if status is not None:
                    self.assertEqual(getattr(r, "return_status", None), status)
        self.assertFalse(os.path.exists(os.path.join(sim.data, "old", "a.bak")))
        self.assertTrue(os.path.exists(foreign))
        self.assertIn("'/old/notes.txt' is not a backup file", c.run(
            "EXEC master.dbo.xp_delete_file 0, N'/old/notes.txt'").texts[0])


class Signals(SimCase):
    """sqlkeep stopped by a signal while its backups run: each running backup
    is cancelled on the wire (an ATTENTION the server sees), waited for up to
    --cancel-timeout, then freed; the exit status says which signal."""

    def interrupt(self, sim, sig, extra=()):
        """Backs up two databases through sim, sends sig once both report a
        percent; returns (status, stderr, seconds from the signal to the exit)."""
        env = dict(os.environ)
        env.pop("SQLKEEP_LIB", None)
        env["SQLKEEP_PASSWORD"] = SIM_PASSWORD
        cmd = [ARGS["sqlkeep"], "--lib", ARGS["lib"], "backup", "--port", str(sim.port), "--user", "sa",
               "--database", "Sales", "--database", "Staging", "--out", "/var/opt/mssql/data/"] + list(extra)
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        both = re.compile(r"\[Sales\] [1-9]\d?% .*\n(.*\n)*.*\[Staging\] [1-9]\d?% |"
                          r"\[Staging\] [1-9]\d?% .*\n(.*\n)*.*\[Sales\] [1-9]\d?% ")
        _, err, took = interrupt_when(self, p, both, sig)
        text = err.decode(errors="replace")
        for secret in SECRETS:
            self.assertNotIn(secret, text)
        return p.returncode, text, took

    def attentions(self, sim, want):
        """The simulator's log once it holds want cancels (or as it is at the deadline)."""
        end = time.monotonic() + 10
        while len(re.findall(r"attention \(cancel\)", sim.log())) < want and time.monotonic() < end:
            time.sleep(0.05)
        return re.findall(r"connection \d+: attention \(cancel\)", sim.log())

    def test_each_stop_signal_cancels_every_running_backup_on_the_wire(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(sig.name):
                sim = self.start(["--backup-ms", "30000"])
                rc, err, _ = self.interrupt(sim, sig)
                self.assertEqual(rc, status, err)
                self.assertIn("sqlkeep: interrupted: cancelled 2 running backups", err)
                self.assertEqual(len(self.attentions(sim, 2)), 2, sim.log())

    def test_an_unacknowledged_cancel_is_waited_for_up_to_the_cancel_timeout(self):
        sim = self.start(["--backup-ms", "30000", "--never-ack-attention"])
        rc, err, took = self.interrupt(sim, signal.SIGTERM, ["--cancel-timeout", "2"])
        self.assertEqual(rc, 143, err)
        self.assertEqual(len(self.attentions(sim, 2)), 2, sim.log())
        self.assertGreaterEqual(took, 1.8, "sqlkeep did not wait for the acknowledgement")
        self.assertLess(took, DEADLINE_S / 2)


class Stop(SimCase):
    def test_signals_stop_it_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig.name):
                sim = self.start()
                c = self.connect(sim)
                c.send(0x01, batch_payload("BACKUP DATABASE [Sales] TO DISK = N'/s.bak' WITH STATS = 5"))
                c.read_packet()  # a backup is running
                self.assertEqual(sim.stop(sig), 0)
                self.assertIn("stopping (%s)" % sig.name, sim.log())
                self.assertTrue(c.closed_by_peer())

    def test_bind_ipv6_loopback(self):
        try:
            probe = socket.socket(socket.AF_INET6)
            probe.bind(("::1", 0))
            probe.close()
        except OSError:
            self.skipTest("no IPv6 loopback here")
        d = tempfile.mkdtemp(prefix="sim-v6-")
        self.addCleanup(shutil.rmtree, d, True)
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=SIM_PASSWORD)
        p = subprocess.Popen([ARGS["sim"], "--bind", "::1", "--data", d], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
        try:
            ready, _, _ = select.select([p.stdout], [], [], DEADLINE_S)
            line = p.stdout.readline().decode() if ready else ""
            m = re.fullmatch(r"listening on \[::1\]:(\d+)\n", line)
            self.assertTrue(m, line)
            s = socket.create_connection(("::1", int(m.group(1))), timeout=DEADLINE_S)
            s.sendall(packets(0x12, prelogin_payload()))
            self.assertEqual(s.recv(1), b"\x04")
            s.close()
        finally:
            p.send_signal(signal.SIGTERM)
            self.assertEqual(p.wait(timeout=DEADLINE_S), 0)
            p.stdout.close()


def main():
    unittest_main(ARGS, required=tuple(ARGS))


if __name__ == "__main__":
    main()

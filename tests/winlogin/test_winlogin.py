"""Windows logins and access tokens of the library against sqlkeep-sim, with a
throw-away Kerberos KDC (scripts/kdc.sh) on loopback.

Each case runs sqlkeep_test_connection in a child process of its own (the
library loaded with ctypes, the configuration on standard input), so that
each has its own Kerberos environment: ticket cache, client keytab,
krb5.conf, mechanism list. The fixture passwords of the realm are made fresh
by kdc.sh; none appears on a command line.

Run: test_winlogin.py --sim SQLKEEP_SIM --lib LIB --kdc KDC_SH --sqlkeep SQLKEEP
     [--threads CONCURRENT_LOGINS] [GROUP]
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
import tdstest  # noqa: E402
from kdcrealm import Realm  # noqa: E402
from secretscan import memory_copies  # noqa: E402

ARGS = {"sim": None, "lib": None, "kdc": None, "sqlkeep": None, "threads": None}

# The child: loads the library, answers the document of its standard input.
CHILD = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.sqlkeep_test_connection.restype = ctypes.c_char_p
sys.stdout.write(lib.sqlkeep_test_connection(sys.stdin.buffer.read()).decode())
"""

# gss-ntlmssp 1.2 loses the digest it fetches for each NTLM credential it
# makes (about 6 KiB; the library releases the credential): the leak check
# of the address sanitizer is off for the command lines that log in with
# NTLM, and for those only.
NTLM_LEAK_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}

NO_TICKET = "no Kerberos ticket for the process: run kinit, use a keytab, or give user and password"
UNTRUSTED = ("Login failed. The login is from an untrusted domain and cannot be used with "
             "Integrated authentication.")


def system_gssapi():
    """The path of the system's libgssapi_krb5.so.2, as the loader finds it."""
    import ctypes
    ctypes.CDLL("libgssapi_krb5.so.2")
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            if os.path.basename(path) == "libgssapi_krb5.so.2" or "/libgssapi_krb5.so.2." in path:
                return path
    raise AssertionError("libgssapi_krb5.so.2 is not mapped")


def shift_kdc_time(ccache, seconds):
    """Moves the Kerberos clock of the processes using the file ticket cache
    ccache by seconds. The cache's header keeps the offset between this
    host's clock and the KDC's (MIT's kdc_timesync, on by default), and the
    library adds it to every time stamp it sends: to the KDC the host then
    looks like one whose clock is that far off, and the KDC answers
    KRB_AP_ERR_SKEW beyond its clock skew (300 s by default)."""
    with open(ccache, "r+b") as f:
        head = f.read(16)
        # Version 4, the header's length, then its first tag: DeltaTime (1),
        # 8 bytes of seconds and microseconds, big-endian.
        assert head[:2] == b"\x05\x04" and head[4:8] == b"\x00\x01\x00\x08", head.hex()
        f.seek(8)
        f.write(seconds.to_bytes(4, "big", signed=True))


def connect(realm, doc, **env):
    """sqlkeep_test_connection(doc) in a child with realm's environment
    changed by env (a value None removes the variable); the answer."""
    e = dict(realm.env)
    for k, v in env.items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    out = subprocess.run([sys.executable, "-c", CHILD, ARGS["lib"]], input=json.dumps(doc).encode(),
                         capture_output=True, env=e, timeout=60)
    if out.returncode != 0:
        raise AssertionError("child failed: %s" % out.stderr.decode(errors="replace"))
    return json.loads(out.stdout)


class WindowsLogins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.realm = Realm(ARGS["kdc"], ARGS["sim"])
        cls.port, cls.log = cls.realm.sim("--windows-only")
        cls.ccache = os.path.join(cls.realm.dir, "alice.ccache")
        cls.realm.kinit(cls.ccache)
        # A ticket-granting ticket alone: a case using it needs the KDC for
        # the service ticket (the other cache keeps its service tickets).
        cls.tgt_only = os.path.join(cls.realm.dir, "tgt-only.ccache")
        cls.realm.kinit(cls.tgt_only)
        cls.fresh = 0

    @classmethod
    def tearDownClass(cls):
        cls.realm.close()

    def doc(self, **kw):
        d = {"host": "localhost", "port": self.port, "login_timeout": 20}
        d.update(kw)
        return d

    @property
    def empty_ccache(self):
        """A ticket cache that does not exist yet: a credential acquired from
        a client keytab is stored in the default cache, so each case gets
        its own."""
        WindowsLogins.fresh += 1
        return "FILE:" + os.path.join(self.realm.dir, "empty-%d.ccache" % self.fresh)

    def test_password_writes_no_ticket_cache(self):
        cache = self.empty_ccache
        got = connect(self.realm, self.doc(authentication="kerberos", user="alice@SQLKEEP.TEST",
                                           password=self.realm.password), KRB5CCNAME=cache)
        self.assertEqual(got.get("auth_scheme"), "KERBEROS", got)
        self.assertFalse(os.path.exists(cache[5:]))

    def test_table(self):
        r = self.realm
        pw = r.password
        keytab = os.path.join(r.dir, "client.keytab")
        cc = "FILE:" + self.ccache
        no_mechs = os.path.join(r.dir, "no-mechs.conf")
        open(no_mechs, "w").close()
        # SQLKEEP_GSSAPI_LIBRARY: a copy of the system's GSSAPI in a folder of
        # its own (a host's installation elsewhere), a path with nothing
        # there, and a library that is not a GSSAPI.
        elsewhere = os.path.join(r.dir, "opt-krb5", "libgssapi_krb5.so.2")
        os.makedirs(os.path.dirname(elsewhere), exist_ok=True)
        shutil.copy(system_gssapi(), elsewhere)
        missing = os.path.join(r.dir, "no-krb5", "libgssapi_krb5.so.2")
        skewed = os.path.join(r.dir, "skewed.ccache")
        r.kinit(skewed)
        shift_kdc_time(skewed, 1200)
        # name, document, environment changes, want: auth_scheme and
        # login_name, or the error text and code.
        cases = [
            ("kerberos with the ticket cache", self.doc(authentication="kerberos"), {"KRB5CCNAME": cc},
             ("KERBEROS", "SQLKEEP\\alice")),
            ("kerberos with a client keytab", self.doc(authentication="kerberos"),
             {"KRB5CCNAME": self.empty_ccache, "KRB5_CLIENT_KTNAME": "FILE:" + keytab},
             ("KERBEROS", "SQLKEEP\\svcbackup")),
            ("kerberos with user and password", self.doc(authentication="kerberos", user="alice@SQLKEEP.TEST",
                                                         password=pw),
             {"KRB5CCNAME": self.empty_ccache}, ("KERBEROS", "SQLKEEP\\alice")),
            ("kerberos with DOMAIN\\user and a realm",
             self.doc(authentication="kerberos", user="SQLKEEP\\alice", password=pw, realm="SQLKEEP.TEST"),
             {"KRB5CCNAME": self.empty_ccache}, ("KERBEROS", "SQLKEEP\\alice")),
            ("ntlm with user and password", self.doc(authentication="ntlm", user="SQLKEEP\\alice", password=pw),
             {}, ("NTLM", "SQLKEEP\\alice")),
            ("spnego chooses kerberos", self.doc(authentication="windows"), {"KRB5CCNAME": cc},
             ("KERBEROS", "SQLKEEP\\alice")),
            ("spnego falls back to ntlm when the KDC is down",
             self.doc(authentication="windows", user="SQLKEEP\\alice", password=pw),
             {"KRB5_CONFIG": r.down_conf, "KRB5CCNAME": self.empty_ccache}, ("NTLM", "SQLKEEP\\alice")),
            ("spnego falls back to ntlm for an SPN the KDC does not know",
             self.doc(authentication="windows", user="SQLKEEP\\alice", password=pw,
                      spn="MSSQLSvc/elsewhere.test:1433"),
             {"KRB5CCNAME": cc}, ("NTLM", "SQLKEEP\\alice")),
            ("kerberos refuses the fall-back",
             self.doc(authentication="kerberos", user="alice@SQLKEEP.TEST", password=pw),
             {"KRB5_CONFIG": r.down_conf, "KRB5CCNAME": self.empty_ccache},
             ("the Kerberos KDC cannot be reached: check the realm's kdc in krb5.conf and the network "
              "(authentication \"kerberos\" does not fall back to NTLM)", "kerberos_required")),
            ("wrong password", self.doc(authentication="kerberos", user="alice@SQLKEEP.TEST", password="wrong-one"),
             {"KRB5CCNAME": self.empty_ccache}, ("the KDC refused the password of alice@SQLKEEP.TEST", "kerberos_password_refused")),
            ("wrong ntlm password", self.doc(authentication="ntlm", user="SQLKEEP\\alice", password="wrong-one"),
             {}, (UNTRUSTED, "login_refused")),
            ("unknown user", self.doc(authentication="kerberos", user="nobody@SQLKEEP.TEST", password=pw),
             {"KRB5CCNAME": self.empty_ccache},
             ("the Kerberos user nobody@SQLKEEP.TEST is unknown to the KDC", "kerberos_user_unknown")),
            ("unknown SPN", self.doc(authentication="kerberos", spn="MSSQLSvc/elsewhere.test:1433"),
             {"KRB5CCNAME": cc},
             ("the service principal MSSQLSvc/elsewhere.test:1433 is unknown to the KDC: register it or give spn",
              "spn_unknown")),
            ("no ticket", self.doc(authentication="kerberos"), {"KRB5CCNAME": self.empty_ccache},
             (NO_TICKET, "no_kerberos_ticket")),
            ("no ticket and no password for the fall-back", self.doc(authentication="windows"),
             {"KRB5CCNAME": self.empty_ccache}, (NO_TICKET + " (NTLM, the fall-back, needs user and password)",
                                                 "no_kerberos_ticket")),
            ("KDC down with a ticket for the realm", self.doc(authentication="kerberos"),
             {"KRB5_CONFIG": r.down_conf, "KRB5CCNAME": "FILE:" + self.tgt_only},
             ("the Kerberos KDC cannot be reached: check the realm's kdc in krb5.conf and the network",
              "kdc_unreachable")),
            ("ntlm without gss-ntlmssp", self.doc(authentication="ntlm", user="SQLKEEP\\alice", password=pw),
             {"GSS_MECH_CONFIG": no_mechs}, ("NTLM is not available: install the gss-ntlmssp package", "ntlm_not_available")),
            ("SQL login against a Windows-only server", self.doc(user="sa", password="fixture-sa"), {},
             ("Login failed for user 'sa'.", "login_refused")),
            ("the GSSAPI library from SQLKEEP_GSSAPI_LIBRARY", self.doc(authentication="kerberos"),
             {"KRB5CCNAME": cc, "SQLKEEP_GSSAPI_LIBRARY": elsewhere}, ("KERBEROS", "SQLKEEP\\alice")),
            ("the GSSAPI library missing", self.doc(authentication="windows"),
             {"KRB5CCNAME": cc, "SQLKEEP_GSSAPI_LIBRARY": missing},
             ("Windows logins need the GSSAPI library %s, named by SQLKEEP_GSSAPI_LIBRARY, and it cannot be "
              "loaded (MIT Kerberos's libgssapi_krb5.so.2 is in the Debian package libgssapi-krb5-2)" % missing,
              "gssapi_not_available")),
            ("a library that is not a GSSAPI", self.doc(authentication="ntlm", user="SQLKEEP\\alice", password=pw),
             {"SQLKEEP_GSSAPI_LIBRARY": "libc.so.6"},
             ("the library libc.so.6 has no gss_import_name: Windows logins need MIT Kerberos's GSSAPI "
              "libgssapi_krb5.so.2 (Debian package libgssapi-krb5-2)", "gssapi_not_available")),
            ("clock skew", self.doc(authentication="windows"), {"KRB5CCNAME": "FILE:" + skewed},
             ("the clocks of this host and the KDC differ too much for Kerberos (clock skew)", "clock_skew")),
            ("a SQL login does not need the GSSAPI library", self.doc(user="sa", password="fixture-sa"),
             {"SQLKEEP_GSSAPI_LIBRARY": missing}, ("Login failed for user 'sa'.", "login_refused")),
        ]
        for name, doc, env, want in cases:
            with self.subTest(name):
                got = connect(r, doc, **env)
                if want[0] in ("KERBEROS", "NTLM"):
                    self.assertTrue(got.get("ok"), got)
                    self.assertEqual((got["auth_scheme"], got["login_name"]), want)
                else:
                    self.assertFalse(got.get("ok"), got)
                    self.assertEqual((got["error"], got["error_code"]), want)
                    self.assertEqual(got["error_kind"],
                                     "config" if want[1] in ("ntlm_not_available", "gssapi_not_available") else "login")

    def test_expired_ticket(self):
        ccache = os.path.join(self.realm.dir, "short.ccache")
        self.realm.kinit(ccache, lifetime="1s")
        # The ticket runs out on its own: wait for it, bounded.
        deadline = time.monotonic() + 15
        while subprocess.run(["klist", "-s", "-c", "FILE:" + ccache], env=self.realm.env).returncode == 0:
            self.assertLess(time.monotonic(), deadline, "the ticket did not expire")
            time.sleep(0.1)
        got = connect(self.realm, self.doc(authentication="kerberos"), KRB5CCNAME="FILE:" + ccache)
        self.assertEqual((got.get("ok"), got.get("error_code")), (False, "kerberos_ticket_expired"), got)
        self.assertTrue(got["error"].startswith("the Kerberos ticket has expired: run kinit again"), got)

    def test_refused_keys(self):
        for doc, want in [
            (self.doc(authentication="windws"), "invalid authentication"),
            (self.doc(authentication=1), "invalid authentication"),
            (self.doc(authentication="access_token"), "access_token required"),
            (self.doc(access_token="x" * 20), "access_token needs authentication \"access_token\""),
            (self.doc(authentication="kerberos", spn="x" * 600), "spn too long"),
            (self.doc(authentication="ntlm"), "authentication \"ntlm\" needs user (DOMAIN\\name) and password"),
        ]:
            with self.subTest(want):
                got = connect(self.realm, doc)
                self.assertEqual((got.get("ok"), got.get("error"), got.get("error_kind")), (False, want, "config"))


class ChannelBindingAndTokens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.realm = Realm(ARGS["kdc"], ARGS["sim"])
        cls.token = "eyJ0eXAiOiJKV1QifQ." + os.urandom(24).hex()  # a fixture, not a real token
        tokens = os.path.join(cls.realm.dir, "tokens")
        with open(tokens, "w") as f:
            f.write("backup@contoso.test %s\n" % cls.token)
        cls.tls_port, cls.tls_log = cls.realm.sim("--windows-only", "--encryption", "on",
                                                  "--extended-protection", "required", "--access-tokens", tokens)
        cls.clear_port, cls.clear_log = cls.realm.sim("--windows-only", "--encryption", "not-supported",
                                                      "--extended-protection", "required", "--access-tokens",
                                                      tokens)
        # A server that answers FEDAUTHREQUIRED 1 (as cloud-hosted ones do).
        cls.fedauth_port, cls.fedauth_log = cls.realm.sim("--windows-only", "--encryption", "on",
                                                          "--access-tokens", tokens, "--fedauth-required")
        cls.ccache = "FILE:" + os.path.join(cls.realm.dir, "alice.ccache")
        cls.realm.kinit(cls.ccache[5:])

    @classmethod
    def tearDownClass(cls):
        cls.realm.close()

    def doc(self, port, **kw):
        d = {"host": "localhost", "port": port, "login_timeout": 20}
        d.update(kw)
        return d

    def test_channel_binding_required(self):
        tls = dict(encrypt="mandatory", trust_server_certificate=True)
        pw = self.realm.password
        for name, doc, scheme, encryption in [
            ("kerberos inside TLS", self.doc(self.tls_port, authentication="kerberos", **tls), "KERBEROS",
             "session"),
            ("ntlm inside TLS", self.doc(self.tls_port, authentication="ntlm", user="SQLKEEP\\alice", password=pw,
                                         **tls), "NTLM", "session"),
            ("kerberos without TLS", self.doc(self.clear_port, authentication="kerberos"), "KERBEROS", "none"),
        ]:
            with self.subTest(name):
                got = connect(self.realm, doc, KRB5CCNAME=self.ccache)
                self.assertTrue(got.get("ok"), got)
                self.assertEqual((got["auth_scheme"], got["encryption"]), (scheme, encryption))

    def test_nothing_secret_crosses_in_clear(self):
        """Through a recording relay, with TLS for the session: neither the
        NTLM exchange nor the access token appears in the bytes sent."""
        tls = dict(encrypt="mandatory", trust_server_certificate=True)
        for name, doc, secrets in [
            ("ntlm", dict(authentication="ntlm", user="SQLKEEP\\alice", password=self.realm.password),
             [b"NTLMSSP", "alice".encode("utf-16-le"), self.realm.password.encode("utf-16-le")]),
            ("access token", dict(authentication="access_token", access_token=self.token),
             [self.token.encode("utf-16-le"), self.token.encode()]),
        ]:
            with self.subTest(name):
                relay = tdstest.RecordingRelay(self.tls_port)
                try:
                    got = connect(self.realm, self.doc(relay.port, **doc, **tls))
                finally:
                    relay.stop()
                self.assertTrue(got.get("ok"), got)
                with relay.lock:
                    sent = b"".join(d for c in relay.connections for _, way, d in c["chunks"] if way == "c2s")
                self.assertGreater(len(sent), 500)
                for secret in secrets:
                    self.assertFalse(secret in sent, "a secret of the %s login crossed in clear" % name)

    def test_access_tokens(self):
        tls = dict(encrypt="mandatory", trust_server_certificate=True)
        got = connect(self.realm, self.doc(self.tls_port, authentication="access_token", access_token=self.token,
                                           **tls))
        self.assertTrue(got.get("ok"), got)
        self.assertEqual((got["auth_scheme"], got["login_name"]), ("ACCESS_TOKEN", "backup@contoso.test"))

        got = connect(self.realm, self.doc(self.tls_port, authentication="access_token",
                                           access_token="eyJ0eXAiOiJKV1QifQ.not-known", **tls))
        self.assertEqual((got.get("ok"), got.get("error"), got.get("error_number")),
                         (False, "Login failed for user '<token-identified principal>'.", 18456))

        # Without TLS the token never leaves: the simulator sees no LOGIN7.
        got = connect(self.realm, self.doc(self.clear_port, authentication="access_token", access_token=self.token))
        self.assertEqual((got.get("ok"), got.get("error_code"), got.get("error_kind")),
                         (False, "access_token_needs_tls", "config"), got)
        self.assertIn("an access token is sent only inside TLS", got["error"])
        with open(self.clear_log, encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertNotIn("LOGIN7", log)
        self.assertNotIn(self.token, log)


    def test_fedauth_echo(self):
        """The FEDAUTH feature's echo bit repeats the server's PRELOGIN
        FEDAUTHREQUIRED (1 or 0): a server refuses a token whose echo
        differs."""
        tls = dict(encrypt="mandatory", trust_server_certificate=True)
        for port, log, echo in [(self.fedauth_port, self.fedauth_log, 1), (self.tls_port, self.tls_log, 0)]:
            with self.subTest(echo=echo):
                got = connect(self.realm, self.doc(port, authentication="access_token", access_token=self.token,
                                                   **tls))
                self.assertTrue(got.get("ok"), got)
                self.assertEqual(got["auth_scheme"], "ACCESS_TOKEN")
                with open(log, encoding="utf-8", errors="replace") as f:
                    self.assertIn("FEDAUTH echo %d matches the PRELOGIN answer" % echo, f.read())


class CommandLine(unittest.TestCase):
    """sqlkeep as a domain account: -E with the ticket cache, --auth ntlm
    with the usual password sources, a backup and its verification."""

    @classmethod
    def setUpClass(cls):
        cls.realm = Realm(ARGS["kdc"], ARGS["sim"])
        cls.port, cls.log = cls.realm.sim("--windows-only", "--backup-ms", "100")
        hold = os.path.join(cls.realm.dir, "release")
        cls.hold_port, _ = cls.realm.sim("--windows-only", "--backup-ms", "300", "--hold-end", hold)
        cls.token = "eyJ0eXAiOiJKV1QifQ." + os.urandom(24).hex()  # a fixture
        tokens = os.path.join(cls.realm.dir, "tokens")
        with open(tokens, "w") as f:
            f.write("backup@contoso.test %s\n" % cls.token)
        cls.token_port, _ = cls.realm.sim("--encryption", "on", "--backup-ms", "300", "--hold-end", hold,
                                          "--access-tokens", tokens)
        cls.ccache = os.path.join(cls.realm.dir, "alice.ccache")
        cls.realm.kinit(cls.ccache)

    @classmethod
    def tearDownClass(cls):
        cls.realm.close()

    def sqlkeep(self, *args, **env):
        e = dict(self.realm.env, KRB5CCNAME="FILE:" + self.ccache, SQLKEEP_LIB=ARGS["lib"])
        e.update(env)
        return subprocess.run([ARGS["sqlkeep"]] + list(args) + ["--host", "localhost", "--port", str(self.port)],
                              capture_output=True, text=True, env=e, stdin=subprocess.DEVNULL, timeout=120)

    def test_connection_test_names_the_login(self):
        for args, env, want in [
            (["test", "-E"], {}, "as SQLKEEP\\alice (KERBEROS): SQL Server 16."),
            (["test", "--auth", "kerberos"], {}, "as SQLKEEP\\alice (KERBEROS): SQL Server 16."),
            (["test", "--auth", "ntlm", "--user", "SQLKEEP\\alice"],
             dict(NTLM_LEAK_ENV, SQLKEEP_PASSWORD=self.realm.password), "as SQLKEEP\\alice (NTLM): SQL Server 16."),
        ]:
            with self.subTest(args):
                out = self.sqlkeep(*args, **env)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn(want, out.stdout)

    def token_file(self, mode):
        path = os.path.join(self.realm.dir, "token-%o" % mode)
        with open(path, "w") as f:
            f.write(self.token + "\n")
        os.chmod(path, mode)
        return path

    def test_access_token_from_a_file(self):
        e = dict(self.realm.env, SQLKEEP_LIB=ARGS["lib"])
        base = [ARGS["sqlkeep"], "test", "--auth", "token", "--host", "localhost", "--port", str(self.token_port),
                "--encrypt", "mandatory", "--trust-server-certificate", "--access-token-file"]
        out = subprocess.run(base + [self.token_file(0o600)], capture_output=True, text=True, env=e, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("as backup@contoso.test (ACCESS_TOKEN): SQL Server 16.", out.stdout)
        out = subprocess.run(base + [self.token_file(0o644)], capture_output=True, text=True, env=e, timeout=60)
        self.assertEqual(out.returncode, 2)
        self.assertIn("has group or other access; it must be readable by its owner only", out.stderr)
        self.assertNotIn(self.token, out.stdout + out.stderr)

    def test_refusals(self):
        out = self.sqlkeep("test", "--auth", "kerbros")
        self.assertEqual(out.returncode, 2)
        self.assertIn("--auth needs sql, windows, kerberos, ntlm or token", out.stderr)
        out = self.sqlkeep("test", "-E", KRB5CCNAME="FILE:" + os.path.join(self.realm.dir, "none.ccache"))
        self.assertEqual(out.returncode, 3, out.stderr)
        self.assertIn(NO_TICKET, out.stderr)
        out = self.sqlkeep("test", "--auth", "token")
        self.assertEqual(out.returncode, 2)
        self.assertIn("no access token", out.stderr)

    def test_secrets_leave_no_copy_in_memory(self):
        """While a backup holds its end, after its one login: no copy of the
        NTLM password or of the access token is left in the process."""
        hold = os.path.join(self.realm.dir, "release")
        for name, args, env, secret in [
            ("ntlm", ["--auth", "ntlm", "--user", "SQLKEEP\\alice"],
             dict(NTLM_LEAK_ENV, SQLKEEP_PASSWORD=self.realm.password), self.realm.password),
            ("access token", ["--auth", "token"], {"SQLKEEP_ACCESS_TOKEN": self.token}, self.token),
        ]:
            with self.subTest(name):
                port = self.hold_port if name == "ntlm" else self.token_port
                e = dict(self.realm.env, SQLKEEP_LIB=ARGS["lib"], **env)
                cmd = [ARGS["sqlkeep"], "backup"] + args + [
                    "--database", "Sales", "--out", "/var/opt/mssql/data/held-%d.bak" % port, "--host", "localhost",
                    "--port", str(port)] + (["--encrypt", "mandatory", "--trust-server-certificate"]
                                            if name != "ntlm" else [])
                p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=e)
                try:
                    err = b""
                    deadline = time.monotonic() + 60
                    while b"100%" not in err:
                        self.assertLess(time.monotonic(), deadline, "no progress: %r" % err)
                        chunk = os.read(p.stderr.fileno(), 65536)
                        self.assertTrue(chunk, "sqlkeep ended early: %r" % err)
                        err += chunk
                    copies = memory_copies(p.pid, secret)
                    probe = memory_copies(p.pid, "held-%d.bak" % port)
                finally:
                    open(hold, "w").close()
                    p.communicate(timeout=60)
                    os.unlink(hold)
                self.assertEqual(p.returncode, 0, err)
                self.assertGreater(probe, 0)  # the scan sees what is there
                with open(ARGS["sqlkeep"], "rb") as f:
                    instrumented = b"__asan_init" in f.read()
                if not instrumented:  # the address sanitizer's runtime keeps a copy of the start environment
                    self.assertEqual(copies, 0, "copies of the %s secret in memory" % name)

    def test_kerberos_logins_under_memcheck(self):
        """Kerberos logins (the ticket cache, a password, a refusal) leave no
        error and no lost block: the GSSAPI names, credentials, contexts and
        buffers are released. (gss-ntlmssp 1.2 itself loses about 6 KiB per
        NTLM credential it makes, so NTLM logins are not run here.)"""
        valgrind = shutil.which("valgrind")
        with open(ARGS["sqlkeep"], "rb") as f:
            binary = f.read()
        instrumented = b"__asan_init" in binary or b"__tsan_init" in binary
        if valgrind is None or instrumented:
            self.skipTest("no valgrind, or an instrumented build")
        memcheck = [valgrind, "-q", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=definite",
                    "--num-callers=30"]
        for args, env, status in [
            (["test", "-E"], {}, 0),
            (["test", "--auth", "kerberos", "--user", "alice@SQLKEEP.TEST"],
             {"SQLKEEP_PASSWORD": self.realm.password, "KRB5CCNAME": "FILE:" + os.path.join(self.realm.dir, "x")}, 0),
            (["test", "--auth", "kerberos"], {"KRB5CCNAME": "FILE:" + os.path.join(self.realm.dir, "none")}, 3),
        ]:
            with self.subTest(args):
                e = dict(self.realm.env, KRB5CCNAME="FILE:" + self.ccache, SQLKEEP_LIB=ARGS["lib"])
                e.update(env)
                out = subprocess.run(memcheck + [ARGS["sqlkeep"]] + args + ["--host", "localhost", "--port",
                                                                              str(self.port)],
                                     capture_output=True, text=True, env=e, stdin=subprocess.DEVNULL, timeout=240)
                self.assertEqual(out.returncode, status, out.stderr[-3000:])

    def test_backup_as_a_kerberos_login(self):
        out = self.sqlkeep("backup", "-E", "--database", "AdventureWorks2022", "--out",
                           "/var/opt/mssql/data/aw-kerberos.bak", "--json", "-q")
        self.assertEqual(out.returncode, 0, out.stderr)
        result = json.loads(out.stdout.splitlines()[0])
        self.assertEqual((result["ok"], result["verified"], result["auth_scheme"]), (True, True, "KERBEROS"))
        with open(self.log, encoding="utf-8", errors="replace") as f:
            self.assertIn("login ok for user 'SQLKEEP\\alice'", f.read())


class ConcurrentLogins(unittest.TestCase):
    """Kerberos logins from eight threads of one process at once (the
    GSSAPI library loaded by the first of them, once), with the ticket cache
    and with a password; run in the sanitizer trees too, where a data race
    fails it."""

    def test_threads(self):
        if not ARGS["threads"]:
            self.skipTest("no --threads program")
        realm = Realm(ARGS["kdc"], ARGS["sim"])
        try:
            port, log = realm.sim("--windows-only")
            ccache = os.path.join(realm.dir, "alice.ccache")
            realm.kinit(ccache)
            e = dict(realm.env, KRB5CCNAME="FILE:" + ccache, SQLKEEP_TEST_PASSWORD=realm.password)
            out = subprocess.run([ARGS["threads"], str(port), "8", "3"], capture_output=True, text=True, env=e,
                                 timeout=240)
            self.assertEqual(out.returncode, 0, out.stderr[-4000:])
            self.assertIn("8 threads, 3 logins each: 0 failed", out.stdout)
            with open(log, encoding="utf-8", errors="replace") as f:
                self.assertEqual(f.read().count("login ok for user 'SQLKEEP\\alice'"), 24)
        finally:
            realm.close()


if __name__ == "__main__":
    tdstest.unittest_main(ARGS, ["sim", "lib", "kdc", "sqlkeep"])

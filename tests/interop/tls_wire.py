#!/usr/bin/env python3
"""What crosses the wire between the library and sqlkeep-sim when it encrypts.

usage: tls_wire.py --sim BIN --lib SO [unittest args]

The library (called through ctypes, as a host calls it) tests a connection
through a recording loopback relay. In login-only, session and strict mode
the LOGIN7 (its user, application name and obfuscated password bytes) never
crosses in clear, and in session and strict mode no statement text does;
the clear session is the control that shows the search finds them. A relay
that rewrites the server's pre-login answer to ENCRYPT_NOT_SUP gets a
mandatory-encryption client to give up before it sends any LOGIN7. The
server certificate is made here with the openssl command.
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from tdstest import RecordingRelay, start_server, stop_server, unittest_main  # noqa: E402

ARGS = {"sim": None, "lib": None}
FIXTURE_PASSWORD = "Wire-Fixture-Pw-7d31"  # test fixture, never a real secret
DEADLINE_S = 60


def ucs2(s):
    return s.encode("utf-16-le")


def obfuscated(pw):
    """The password as LOGIN7 carries it (MS-TDS 2.2.6.4)."""
    return bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in ucs2(pw))


def test_connection(doc):
    lib = ctypes.CDLL(ARGS["lib"])
    fn = lib.sqlkeep_test_connection
    fn.restype = ctypes.c_char_p
    fn.argtypes = [ctypes.c_char_p]
    return json.loads(fn(json.dumps(doc).encode()).decode())


def answer_as_not_sup(conn, way, data):
    """Relay hook: the server's first packet (the pre-login answer) with its
    ENCRYPTION option rewritten to ENCRYPT_NOT_SUP (0x02)."""
    if way != "s2c" or conn.get("rewritten"):
        return True
    conn["rewritten"] = True
    b = bytearray(data)
    at = 8
    while at + 5 <= len(b) and b[at] != 0xFF:
        if b[at] == 0x01:
            b[8 + int.from_bytes(b[at + 1:at + 3], "big")] = 0x02
        at += 5
    return bytes(b)


class Wire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tls-wire-")
        cls.cert = os.path.join(cls.tmp, "cert.pem")
        cls.key = os.path.join(cls.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", cls.key, "-out", cls.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=DEADLINE_S)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def sim(self, flags):
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=FIXTURE_PASSWORD, TMPDIR=self.tmp)
        log = os.path.join(self.tmp, "sim-%d.log" % len(os.listdir(self.tmp)))
        proc, port = start_server(ARGS["sim"], ["--tls-cert", self.cert, "--tls-key", self.key] + flags, env, log)
        self.addCleanup(stop_server, proc)
        self.logs = log
        return port

    def through_relay(self, flags, config, hook=None):
        """The library's answer and the bytes it sent, through a relay."""
        relay = RecordingRelay(self.sim(flags), on_chunk=hook)
        doc = dict({"host": "127.0.0.1", "port": relay.port, "user": "sa", "password": FIXTURE_PASSWORD,
                    "login_timeout": 20}, **config)
        try:
            answer = test_connection(doc)
        finally:
            relay.stop()
        with relay.lock:
            sent = b"".join(d for c in relay.connections for _, way, d in c["chunks"] if way == "c2s")
        self.assertNotIn(FIXTURE_PASSWORD, json.dumps(answer))
        return answer, sent

    def test_nothing_secret_crosses_in_clear(self):
        checked = {"encrypt": "mandatory", "ca_file": self.cert}
        # (sim flags, configuration, encryption used, statements in clear)
        cases = (([], {}, "login", True),
                 (["--encryption", "on"], {}, "session", False),
                 (["--encryption", "required"], checked, "session", False),
                 (["--strict"], dict(checked, encrypt="strict", host="localhost"), "strict", False),
                 (["--encryption", "not-supported"], {}, "none", True))
        for flags, config, used, clear_statements in cases:
            with self.subTest(flags=flags, config=config):
                answer, sent = self.through_relay(flags, config)
                self.assertTrue(answer.get("ok"), answer)
                self.assertEqual(answer["encryption"], used)
                self.assertEqual(answer["tls_version"] is None, used == "none")
                clear_login = used == "none"
                self.assertEqual(obfuscated(FIXTURE_PASSWORD) in sent, clear_login, "obfuscated password")
                self.assertEqual(ucs2("quorvex-sqlkeep") in sent, clear_login, "LOGIN7 application name")
                self.assertNotIn(ucs2(FIXTURE_PASSWORD), sent)
                self.assertEqual(ucs2("SERVERPROPERTY") in sent, clear_statements, "statement text")

    def test_downgrade_to_no_encryption_is_refused_before_the_login(self):
        answer, sent = self.through_relay([], {"encrypt": "mandatory", "ca_file": self.cert},
                                          hook=answer_as_not_sup)
        self.assertEqual(answer, {"ok": False, "error": "server does not support encryption",
                                  "error_code": "encryption_not_supported", "error_kind": "tls",
                                  "ignored_keys": []})
        self.assertEqual(len(sent), 8 + 18, "the client sent more than its PRELOGIN")
        self.assertEqual(sent[0], 0x12)
        with open(self.logs, "rb") as f:
            self.assertNotIn(b"LOGIN7", f.read())


if __name__ == "__main__":
    unittest_main(ARGS, ["sim", "lib"])

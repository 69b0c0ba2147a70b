#!/usr/bin/env python3
"""sqlkeep.py, the library from Python, against sqlkeep-sim: answers as
dicts, failures as sqlkeep.Error with their kind and number, a backup
session from start to free.

Usage (ctest passes these):
  test_sqlkeep_py.py --module DIR --lib SO --sim BIN [unittest args]
"""
import ctypes
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from tdstest import start_server, stop_server, unittest_main  # noqa: E402

ARGS = {"module": None, "lib": None, "sim": None}
SIM_PASSWORD = "Py-Fixture-Pw-2b7e"  # a fixture: the simulator's 'sa' takes it
WRONG_PASSWORD = "Py-Wrong-Pw-91d0"
DEADLINE_S = 60


class Module(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, ARGS["module"])
        import sqlkeep
        cls.sqlkeep = sqlkeep
        cls.lib = sqlkeep.Library(ARGS["lib"])
        cls.tmp = tempfile.mkdtemp(prefix="sqlkeep-py-")
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=SIM_PASSWORD)
        try:
            cls.sim, port = start_server(ARGS["sim"], ["--data", cls.tmp, "--backup-ms", "600"], env,
                                         os.path.join(cls.tmp, "sim.log"))
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise
        cls.config = {"host": "127.0.0.1", "port": port, "user": "sa", "password": SIM_PASSWORD}

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.sim)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_answers_are_dicts(self):
        self.assertEqual(self.lib.version(), "quorvex-sqlkeep 1.0.0")
        answer = self.lib.test_connection(self.config)
        self.assertIs(answer["ok"], True)
        self.assertRegex(answer["server_version"], r"^\d+\.\d+")
        listing = self.lib.list_databases(self.config)
        names = [d["name"] for d in listing["databases"]]
        self.assertIn("Sales", names)
        self.assertTrue(all(isinstance(d["size_mb"], int) for d in listing["databases"]))
        # A JSON text is taken as it is.
        self.assertIs(self.lib.test_connection('{"port":%d,"user":"sa","password":"%s"}'
                                               % (self.config["port"], SIM_PASSWORD))["ok"], True)

    def test_failures_are_errors_with_kind_and_number(self):
        E = self.sqlkeep.Error
        cases = [
            # name, call, config, code, kind, number, text
            ("no user", self.lib.test_connection, {}, "required_key_missing", "config", None, "user required"),
            ("wrong password", self.lib.list_databases, dict(self.config, password=WRONG_PASSWORD), "login_refused",
             "login", 18456, "Login failed for user 'sa'."),
            ("not JSON", self.lib.test_connection, "{", "invalid_config_json", "config", None, "invalid config json"),
        ]
        for name, call, config, code, kind, number, text in cases:
            with self.subTest(name):
                with self.assertRaises(E) as cm:
                    call(config)
                e = cm.exception
                self.assertEqual((e.error_code, e.error_kind, e.error_number), (code, kind, number))
                self.assertIn(text, e.message)
                self.assertIn(text, str(e))
                self.assertIs(e.answer["ok"], False)

    def test_a_backup_session_from_start_to_free(self):
        seen = []
        config = dict(self.config, database="Sales", out_path="/py/sales.bak")
        os.makedirs(os.path.join(self.tmp, "py"), exist_ok=True)
        with self.lib.start(config) as session:
            result = session.wait(poll_s=0.02, timeout_s=DEADLINE_S, on_progress=seen.append)
            self.assertEqual(session.status(), self.sqlkeep.STATE_DONE)
        self.assertEqual(session.status(), self.sqlkeep.STATE_FREE)
        self.assertEqual((result["ok"], result["out_path"], result["verified"]), (True, "/py/sales.bak", True))
        self.assertGreater(result["pages"], 0)
        percents = [p["percent"] for p in seen if p["state"] == self.sqlkeep.STATE_RUNNING]
        self.assertTrue(any(0 < p < 100 for p in percents), seen)
        self.assertEqual(percents, sorted(percents))

    def test_a_failed_backup_raises_the_servers_error(self):
        config = dict(self.config, database="NoSuchDb", out_path="/py/none.bak")
        with self.lib.start(config) as session:
            with self.assertRaises(self.sqlkeep.Error) as cm:
                session.wait(poll_s=0.02, timeout_s=DEADLINE_S)
        e = cm.exception
        self.assertEqual(e.error_kind, "server")
        self.assertIsInstance(e.error_number, int)
        self.assertIn("Database 'NoSuchDb' does not exist.", e.message)

    def test_a_refused_start_raises_the_librarys_reason(self):
        with self.assertRaises(self.sqlkeep.Error) as cm:
            self.lib.start(dict(self.config, database="Sales"))  # no out_path
        self.assertEqual(cm.exception.message, self.lib.last_error())
        self.assertIn("out_path", cm.exception.message)

    def test_argument_types_are_declared(self):
        # ctypes checks the declared types: a text where an id goes is refused
        # before the library is called, and ids are 32-bit.
        with self.assertRaises(ctypes.ArgumentError):
            self.lib._lib.sqlkeep_status("0")
        self.assertEqual(self.lib._lib.sqlkeep_status(7), -1)
        self.assertEqual(self.lib._lib.sqlkeep_start.restype, ctypes.c_int32)


def main():
    unittest_main(ARGS, required=("module", "lib", "sim"))


if __name__ == "__main__":
    main()

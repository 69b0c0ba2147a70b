#!/usr/bin/env python3
"""sqlkeep backup --databases against sqlkeep-sim: what the server's states
make of a selection, a type changed for a database without a full backup,
and a dry run that shows the choice and sends nothing.

Usage (ctest passes these):
  test_selection_cli.py --sqlkeep BIN --lib SO --sim BIN [unittest args]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True
from simfixture import start_scenario_sim  # noqa: E402
from tdstest import stop_server, unittest_main  # noqa: E402

ARGS = {"sqlkeep": None, "lib": None, "sim": None}
PASSWORD = "Sel-Fixture-Pw-2b"  # a fixture of this test's scenario
DEADLINE_S = 120

SCENARIO = """
login sa {pw}
database Sales 20 FULL
database Sales2024 20 FULL
database Staging 5 SIMPLE
database Archive 5 FULL offline
database Incoming 5 FULL restoring
database Reports 5 FULL
read-only Reports
database AgOrders 5 FULL
not-preferred-replica AgOrders
backup-ms 20
"""


class SelectionRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="sel-cli-")
        cls.proc, cls.port = start_scenario_sim(ARGS["sim"], cls.tmp, SCENARIO.format(pw=PASSWORD), cls.tmp)

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_cli(self, *args):
        env = dict(os.environ, SQLKEEP_PASSWORD=PASSWORD)
        env.pop("SQLKEEP_LIB", None)
        p = subprocess.run([ARGS["sqlkeep"], "backup", "--lib", ARGS["lib"], "--host", "127.0.0.1", "--port",
                            str(self.port), "--user", "sa", "--out", "/var/opt/mssql/data/", "--json", "-q"] +
                           list(args), capture_output=True, text=True, env=env, timeout=DEADLINE_S)
        self.assertNotIn(PASSWORD, p.stdout + p.stderr)
        answers = {}
        for line in p.stdout.splitlines():
            a = json.loads(line)
            answers[a["database"]] = a
        return p, answers

    def test_states_are_skipped_with_reasons_not_failed(self):
        p, a = self.run_cli("--databases", "USER_DATABASES,-sales2024", "--type", "log")
        self.assertEqual(p.returncode, 4, p.stderr)  # no full yet: the log backups the server refuses fail
        self.assertEqual(a["Archive"]["skipped"], "database is offline")
        self.assertEqual(a["Incoming"]["skipped"], "database is restoring")
        self.assertEqual(a["Staging"]["skipped"], "SIMPLE recovery model: no log backup")
        self.assertEqual(a["Reports"]["skipped"], "read-only database: no log backup")
        self.assertNotIn("Sales2024", a)
        for name in ("Sales", "AgOrders"):  # online, FULL recovery, no full backup yet: the server refuses
            self.assertFalse(a[name]["ok"])
            self.assertIn("backup of " + name + " failed", p.stderr)
        for name in ("Archive", "Incoming", "Staging", "Reports"):
            self.assertTrue(a[name]["ok"])
            self.assertNotIn("backup of " + name + " failed", p.stderr)

    def test_change_backup_type_runs_a_full_once_then_the_log(self):
        p, a = self.run_cli("--databases", "Sales2024", "--type", "log", "--change-backup-type")
        self.assertEqual(p.returncode, 0, p.stderr)
        r = a["Sales2024"]
        self.assertEqual((r["backup_type"], r["asked"], r["changed_because"]), ("full", "log", "no full backup"))
        self.assertTrue(r["verified"])
        self.assertIn("_FULL_", r["out_path"])
        # msdb now has the full: the next log run is a log.
        p, a = self.run_cli("--databases", "Sales2024", "--type", "log", "--change-backup-type")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(a["Sales2024"]["backup_type"], "log")
        self.assertNotIn("asked", a["Sales2024"])
        self.assertTrue(a["Sales2024"]["out_path"].endswith(".trn"))

    def test_dry_run_shows_selection_and_statements(self):
        env = dict(os.environ, SQLKEEP_PASSWORD=PASSWORD)
        p = subprocess.run([ARGS["sqlkeep"], "backup", "--lib", ARGS["lib"], "--host", "127.0.0.1", "--port",
                            str(self.port), "--user", "sa", "--out", "/var/opt/mssql/data/", "-q", "--dry-run",
                            "--databases", "SYSTEM_DATABASES,sal%,tempdb,Missing", "--type", "differential"],
                           capture_output=True, text=True, env=env, timeout=DEADLINE_S)
        self.assertEqual(p.returncode, 4, p.stderr)  # Missing fails; the rest would run
        out = p.stdout
        for db in ("model", "msdb", "Sales", "Sales2024"):
            self.assertIn(db + ": would send", out)
        self.assertIn("BACKUP DATABASE [Sales] TO DISK = N'/var/opt/mssql/data/Sales_DIFF_", out)
        self.assertIn("master: skipped: master takes full backups only", out)
        self.assertIn("tempdb: skipped: tempdb cannot be backed up", out)
        self.assertNotIn("[tempdb]", out)
        self.assertIn("no database 'Missing' on 127.0.0.1:%d" % self.port, p.stderr)
        # The order of the list: system databases, then the pattern's.
        self.assertLess(out.index("model: would send"), out.index("Sales: would send"))

    def test_usage_errors(self):
        for args, text in ((["--databases", "Sales,,HR"], "empty item"),
                           (["--databases", "Sales", "--database", "HR"], "cannot be combined")):
            p, _ = self.run_cli(*args)
            self.assertEqual(p.returncode, 2, p.stderr)
            self.assertIn(text, p.stderr)


if __name__ == "__main__":
    unittest_main(ARGS, ["sqlkeep", "lib", "sim"])

#!/usr/bin/env python3
"""Retention against sqlkeep-sim over a simulated week: sqlkeep backup
--cleanup-hours deletes the older files of the backup's kind through the
server and keeps what the newest restorable chain needs; nothing goes after
a failed or unverified backup, and a cleanup dry run deletes nothing.

The simulator's wall clock is moved by the test (--clock-file), so msdb's
finish times span a week while the test takes seconds.

Usage (ctest passes these):
  test_retention_cli.py --sqlkeep BIN --lib SO --sim BIN [unittest args]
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
PASSWORD = "Ret-Fixture-Pw-6d"  # a fixture of this test's scenario
DEADLINE_S = 120
FOLDER = "/var/opt/mssql/data/ret/"
SCENARIO = """
login sa {pw}
database Sales 4 FULL
database Damaged 4 FULL
damaged-page Damaged 3
folder /var/opt/mssql/data/ret
backup-ms 10
"""
DAY_S = 86400


class Week(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ret-cli-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.clock = os.path.join(self.tmp, "clock")
        self.data = os.path.join(self.tmp, "data")
        self.set_time(0, 0)
        env = dict(os.environ, TZ="UTC")  # msdb's dates and GETDATE() in one zone
        proc, self.port = start_scenario_sim(ARGS["sim"], self.tmp, SCENARIO.format(pw=PASSWORD), self.data,
                                             args=["--clock-file", self.clock], env=env)
        self.addCleanup(stop_server, proc)

    def set_time(self, day, hour):
        """The simulated clock at DAY HOUR:00 of a week that ends before now."""
        with open(self.clock, "w") as f:
            f.write(str(int((day - 30) * DAY_S + hour * 3600)))

    def path(self, name):
        return os.path.join(self.data, FOLDER.strip("/"), name)

    def backup(self, db, kind, day, hour, *extra):
        self.set_time(day, hour)
        name = "%s_%s_d%d_h%02d.%s" % (db, kind, day, int(hour), "trn" if kind == "log" else "bak")
        env = dict(os.environ, SQLKEEP_PASSWORD=PASSWORD)
        env.pop("SQLKEEP_LIB", None)
        p = subprocess.run([ARGS["sqlkeep"], "backup", "--lib", ARGS["lib"], "--host", "127.0.0.1", "--port",
                            str(self.port), "--user", "sa", "--database", db, "--out", FOLDER, "--file-name", name,
                            "--type", kind, "--json", "-q"] + list(extra),
                           capture_output=True, text=True, env=env, timeout=DEADLINE_S)
        self.assertNotIn(PASSWORD, p.stdout + p.stderr)
        answers = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertEqual(len(answers), 1, p.stdout + p.stderr)
        return p.returncode, answers[0], name

    def week_of_sales(self, days):
        """A full at 01:00, logs at 07:00 and 19:00, a differential at 13:00."""
        made = []
        for d in range(1, days + 1):
            for kind, hour in (("full", 1), ("log", 7), ("differential", 13), ("log", 19)):
                rc, a, name = self.backup("Sales", kind, d, hour, "--no-checksum")
                self.assertEqual(rc, 0, a)
                self.assertNotIn("deleted", a)  # no cleanup asked
                made.append(name)
        return made

    def deleted(self, answer, member="deleted"):
        return sorted(os.path.basename(d["path"]) for d in answer.get(member, []))

    def test_a_week_of_logs_and_fulls(self):
        made = self.week_of_sales(7)
        # Day 7, 23:00, logs older than 48 hours: before day 5 23:00. The
        # newest full is day 7's: every log before it may go once old.
        want = sorted("Sales_log_d%d_h%02d.trn" % (d, h) for d in range(1, 6) for h in (7, 19))
        rc, a, log = self.backup("Sales", "log", 7, 23, "--no-checksum", "--cleanup-hours", "48",
                                 "--cleanup-dry-run")
        self.assertEqual(rc, 0, a)
        self.assertEqual(self.deleted(a, "would_delete"), want)
        self.assertNotIn("deleted", a)
        for name in want:
            self.assertTrue(os.path.exists(self.path(name)), "a cleanup dry run deleted " + name)
        rc, a, _ = self.backup("Sales", "log", 7, 23, "--no-checksum", "--cleanup-hours", "48", "--file-name",
                               "Sales_log_d7_h23b.trn")
        self.assertEqual(rc, 0, a)
        self.assertEqual(self.deleted(a), want)
        for d in a["deleted"]:
            self.assertRegex(d["finished_at"], r"^2\d{3}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
        for name in made + [log]:
            self.assertEqual(os.path.exists(self.path(name)), name not in want, name)

        # Day 8, 00:30, a full with fulls older than 48 hours: days 1 to 5;
        # differentials and logs are not this backup's kind and stay.
        rc, a, _ = self.backup("Sales", "full", 8, 0.5, "--no-checksum", "--cleanup-hours", "48")
        self.assertEqual(rc, 0, a)
        self.assertEqual(self.deleted(a), ["Sales_full_d%d_h01.bak" % d for d in range(1, 6)])
        for d in range(1, 8):
            self.assertTrue(os.path.exists(self.path("Sales_differential_d%d_h13.bak" % d)))

        # Day 8, 05:00: day 8's full now begins the chain, so the logs after
        # day 7's full are no longer needed and those older than an hour go;
        # the files deleted before are not listed again.
        rc, a, _ = self.backup("Sales", "log", 8, 5, "--no-checksum", "--cleanup-hours", "1")
        self.assertEqual(rc, 0, a)
        self.assertEqual(self.deleted(a), sorted(["Sales_log_d6_h07.trn",
                                                  "Sales_log_d6_h19.trn", "Sales_log_d7_h07.trn",
                                                  "Sales_log_d7_h19.trn", "Sales_log_d7_h23.trn",
                                                  "Sales_log_d7_h23b.trn"]))

    def test_nothing_goes_after_a_failed_or_unverified_backup(self):
        for d in (1, 2):
            rc, a, _ = self.backup("Damaged", "full", d, 1, "--no-checksum")
            self.assertEqual(rc, 0, a)
        # CHECKSUM stops at the damaged page: the backup fails, nothing is deleted.
        rc, a, _ = self.backup("Damaged", "full", 9, 1, "--cleanup-hours", "1")
        self.assertEqual(rc, 1, a)
        self.assertFalse(a["ok"])
        self.assertNotIn("deleted", a)
        # A backup without verification deletes nothing and says so.
        rc, a, _ = self.backup("Damaged", "full", 9, 2, "--no-checksum", "--no-verify", "--cleanup-hours", "1")
        self.assertEqual(rc, 0, a)
        self.assertNotIn("deleted", a)
        self.assertEqual(a["cleanup_warnings"], ["the backup was not verified: nothing deleted"])
        for d in (1, 2):
            self.assertTrue(os.path.exists(self.path("Damaged_full_d%d_h01.bak" % d)))
        # A verified one does: the two old fulls, never the newest.
        rc, a, _ = self.backup("Damaged", "full", 9, 3, "--no-checksum", "--cleanup-hours", "1")
        self.assertEqual(rc, 0, a)
        self.assertEqual(self.deleted(a), ["Damaged_full_d1_h01.bak", "Damaged_full_d2_h01.bak",
                                           "Damaged_full_d9_h02.bak"])

    def test_a_file_that_is_not_backup_media_is_a_warning(self):
        for d in (1, 2):
            self.backup("Sales", "full", d, 1, "--no-checksum")
        # The old file was replaced by something that is not backup media.
        with open(self.path("Sales_full_d1_h01.bak"), "wb") as f:
            f.write(b"not a backup\n" * 10)
        rc, a, _ = self.backup("Sales", "full", 9, 1, "--no-checksum", "--cleanup-hours", "1")
        self.assertEqual(rc, 0, a)
        self.assertTrue(a["ok"])
        self.assertEqual(self.deleted(a), ["Sales_full_d2_h01.bak"])
        self.assertEqual(len(a["cleanup_warnings"]), 1, a)
        self.assertIn("kept %sSales_full_d1_h01.bak: The media family on device" % FOLDER, a["cleanup_warnings"][0])
        self.assertTrue(os.path.exists(self.path("Sales_full_d1_h01.bak")))


if __name__ == "__main__":
    unittest_main(ARGS, ["sqlkeep", "lib", "sim"])

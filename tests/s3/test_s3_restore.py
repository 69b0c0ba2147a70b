#!/usr/bin/python3
"""Restores and drills from an S3 bucket, against the Ceph gateway of ceph.sh.

Usage (ctest runs it inside tests/s3/ceph.sh run --):
  test_s3_restore.py --sim BIN --lib SO --sqlkeep BIN [unittest args]

The library (its Python binding) backs a database up into the bucket, two
weeks of full, differential and log backups, then restores (latest and to a
point in the first week) and drills from it: from the simulator's msdb
history, from named objects, and from the bucket's own listing, also on fresh
simulators that have no history; a striped backup the server writes under
the library's names comes back as one step. The command line does the same
with --from-s3, and a plan file backs up into the bucket. What is in the
bucket is looked at with boto3, never with the project's code; the
simulators' logs show what was sent.
"""
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
from tdstest import unittest_main  # noqa: E402
import s3tool  # noqa: E402
import sqlkeep  # noqa: E402
import test_s3_sim as s3sim  # noqa: E402

ARGS = s3sim.ARGS  # one dict: the simulator helper reads its binary from it
BUCKET = "sqlkeep-restore"
PREFIX = "restore"
FOLDER = "%s/SQLSIM01/Small/" % PREFIX
DATA = "/var/opt/mssql/data"
SCENARIO = "database Small 12 FULL\ndatabase Other 12 FULL\ndatabase Striped 12 FULL\n"


def next_second():
    """Waits into the next second of the clock: object names carry the second.
    A twentieth of a second past its start, as time() may read a coarse clock."""
    target = int(time.time()) + 1.05
    while time.time() < target:
        time.sleep(min(0.05, max(0.0, target - time.time())))


class S3Restore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = sqlkeep.Library(ARGS["lib"])
        cls.s3 = s3tool.client()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.access, cls.secret = s3sim.keys()
        cls.tmp = tempfile.mkdtemp(prefix="sqlkeep-s3-restore.")
        cls.secret_file = os.path.join(cls.tmp, "s3.secret")
        s3tool.write_private(cls.secret_file, cls.secret + "\n")
        cls.sim = s3sim.Sim(SCENARIO, ["--s3-ca-file", os.environ["S3_CA_FILE"]] + s3sim.tls_args())
        # Two weeks: full, log, differential, log, log, then full, log, each
        # into the bucket.
        cls.backups = []
        for kind in ("full", "log", "differential", "log", "log", "full", "log"):
            next_second()
            r = cls.run_session(cls.sim, backup_type=kind)
            assert r.get("ok"), r
            cls.backups.append(r["objects"][0]["url"])
        # A newer full backup on the server's disk: msdb has it, a restore
        # from the bucket leaves it out.
        _, errs = cls.sim.run("BACKUP DATABASE Small TO DISK = N'%s/Small_disk.bak'" % DATA)
        assert not errs, errs

    @classmethod
    def tearDownClass(cls):
        log = cls.sim.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        assert cls.secret not in log, "the secret key is in the simulator's log"

    @classmethod
    def target(cls, **over):
        t = {"endpoint": os.environ["S3_ENDPOINT"], "bucket": BUCKET, "prefix": PREFIX, "access_key": cls.access,
             "secret_key_file": cls.secret_file, "ca_file": os.environ["S3_CA_FILE"]}
        t.update(over)
        return t

    @classmethod
    def config(cls, sim, **keys):
        doc = {"host": "127.0.0.1", "port": sim.port, "user": "sa", "password": s3sim.SIM_PASSWORD,
               "database": "Small", "encrypt": "mandatory", "ca_file": os.environ["S3_CA_FILE"],
               "s3": cls.target()}
        doc.update(keys)
        return {k: v for k, v in doc.items() if v is not None}

    @classmethod
    def run_session(cls, sim, **keys):
        """The session's answer, failed or not."""
        session = cls.lib.start(cls.config(sim, **keys))
        try:
            return session.wait(timeout_s=120)
        except sqlkeep.Error as e:
            return e.answer
        finally:
            session.free()

    def restore(self, sim, database, **keys):
        return self.run_session(sim, operation="restore", database=database, source_database="Small",
                                data_folder=DATA, **keys)

    def statements(self, sim, word):
        with open(sim.log) as f:
            return [line for line in f if word in line]

    def kinds(self, r):
        return [s["kind"] for s in r["steps"]]

    def files(self, r):
        return [s["files"] for s in r["steps"]]

    def chain(self, *indices):
        """The plan's files: each step one object of the backups, by index."""
        return [[self.backups[i]] for i in indices]

    def inside_first_week(self):
        """A time between the ends of the first week's last two logs."""
        plan = self.restore(self.sim, "Planned", plan_only=True, **{"from": self.backups[:5]})
        self.assertTrue(plan.get("ok"), plan)
        ends = [datetime.datetime.fromisoformat(s["finished_at"]) for s in plan["steps"]]
        self.assertLess(ends[2], ends[3])
        return (ends[2] + (ends[3] - ends[2]) / 2).isoformat(timespec="milliseconds")

    def test_objects_of_the_week(self):
        # boto3's view: one object per backup, in the folders of its kind.
        got = sorted(o["Key"] for o in self.s3.list_objects_v2(Bucket=BUCKET, Prefix=FOLDER).get("Contents", []))
        self.assertEqual([k.split("/")[3] for k in got], ["DIFF", "FULL", "FULL", "LOG", "LOG", "LOG", "LOG"])
        self.assertEqual(sorted(u.split("/", 4)[4] for u in self.backups), got)

    def test_latest_and_point_in_time_from_history(self):
        r = self.restore(self.sim, "FromHistory")
        self.assertTrue(r.get("ok"), r)
        self.assertEqual(r["plan_source"], "history")
        self.assertEqual(self.kinds(r), ["full", "log"])
        self.assertEqual(self.files(r), self.chain(5, 6))
        self.assertEqual(r["state"], "online")
        # Every statement reads its objects by URL; the server matches the
        # credential by the URL, none is named.
        restores = self.statements(self.sim, "RESTORE DATABASE [FromHistory]")
        self.assertTrue(restores)
        for line in restores + self.statements(self.sim, "RESTORE LOG [FromHistory]"):
            self.assertIn("FROM URL = N's3://", line)
            self.assertNotIn("CREDENTIAL", line)
        # A time in the first week: its chain, STOPAT on its last log.
        inside = self.inside_first_week()
        r = self.restore(self.sim, "AtPoint", stop_at=inside)
        self.assertTrue(r.get("ok"), r)
        self.assertEqual(self.kinds(r), ["full", "differential", "log", "log"])
        self.assertEqual(self.files(r), self.chain(0, 2, 3, 4))
        self.assertEqual(r["reaches"]["time"], inside)
        stops = [line for line in self.statements(self.sim, "[AtPoint]") if "STOPAT = '%s'" % inside in line]
        self.assertEqual(len(stops), 1)
        self.assertIn("RESTORE LOG [AtPoint] FROM URL = N'%s'" % self.backups[4], stops[0])

    def test_from_named_objects_and_from_the_listing(self):
        named = self.restore(self.sim, "FromNamed", **{"from": self.backups})
        self.assertTrue(named.get("ok"), named)
        self.assertEqual(named["plan_source"], "files")
        listed = self.restore(self.sim, "FromListing", **{"from": "bucket"})
        self.assertTrue(listed.get("ok"), listed)
        self.assertEqual(listed["plan_source"], "bucket")
        self.assertEqual(listed["bucket_folder"], "s3://%s/%s/%s" % (s3sim.HOST_PORT, BUCKET, FOLDER))
        # The headers of the newest full backup, the log after it and the
        # log before it; the first week's are not read.
        self.assertEqual((listed["objects_listed"], listed["objects_read"]), (7, 3))
        # The sources give one plan.
        self.assertEqual(self.files(listed), self.files(named))
        self.assertEqual(self.files(listed), self.chain(5, 6))
        # A time in the first week: the older full backup and what follows it are read too.
        inside = self.inside_first_week()
        r = self.restore(self.sim, "ListedAtPoint", stop_at=inside, **{"from": "bucket"})
        self.assertTrue(r.get("ok"), r)
        self.assertEqual(self.files(r), self.chain(0, 2, 3, 4))
        self.assertEqual((r["objects_read"], r["reaches"]["time"]), (7, inside))
        # The library's own listing, its roots without the gateway's CA: the
        # session fails with the transfer's reason, nothing restored.
        untrusted = self.restore(self.sim, "Untrusted", s3=self.target(ca_file=None), **{"from": "bucket"})
        self.assertFalse(untrusted.get("ok"), untrusted)
        self.assertIn("SSL certificate problem", untrusted["error"])
        self.assertEqual((untrusted["error_code"], untrusted["steps_done"]), ("backup_metadata_malformed", 0))
        self.assertEqual(self.statements(self.sim, "[Untrusted]"), [])
        # A folder of another server holds nothing.
        other = self.restore(self.sim, "FromOther", source_server="OTHER", **{"from": "bucket"})
        self.assertFalse(other.get("ok"), other)
        self.assertEqual(other["error"], "no restore plan for Small: no full backup under %s/OTHER/Small/" % PREFIX)
        self.assertEqual(other["error_code"], "no_restore_plan")

    def test_drill_from_the_bucket(self):
        for source in ("history", "bucket"):
            with self.subTest(source=source):
                r = self.run_session(self.sim, operation="drill", **{"from": source})
                self.assertTrue(r.get("ok"), r)
                self.assertEqual(r["plan_source"], source)
                self.assertEqual((r["restored"], r["checkdb_errors"], r["dropped"]), (True, 0, True))
                self.assertEqual(self.files(r), self.chain(5, 6))

    def test_another_server_without_history(self):
        # Fresh servers of their own (their own data folder) that read the
        # bucket's objects: one without msdb history of them, one whose msdb
        # the login may not read.
        cases = [("no history", SCENARIO, [[0]]), ("msdb not readable", SCENARIO + "msdb-unreadable\n", [])]
        for name, scenario, history in cases:
            with self.subTest(case=name):
                other = s3sim.Sim(scenario, ["--s3-ca-file", os.environ["S3_CA_FILE"]] + s3sim.tls_args())
                try:
                    rows, _ = other.run("SELECT COUNT(*) FROM msdb.dbo.backupset")
                    self.assertEqual(rows, history)
                    r = self.restore(other, "Elsewhere")
                    self.assertTrue(r.get("ok"), r)
                    self.assertEqual(r["plan_source"], "bucket", "history held none of the sets: the listing")
                    self.assertEqual(self.files(r), self.chain(5, 6))
                    self.assertEqual(r["state"], "online")
                    # The restore made the credential on this server.
                    rows, _ = other.run("SELECT name FROM sys.credentials")
                    self.assertEqual(rows, [["s3://%s/%s" % (s3sim.HOST_PORT, BUCKET)]])
                    d = self.run_session(other, operation="drill", source_server="SQLSIM01")
                    self.assertTrue(d.get("ok"), d)
                    self.assertEqual((d["plan_source"], d["restored"], d["dropped"]), ("bucket", True, True))
                finally:
                    log = other.stop()
                self.assertNotIn(self.secret, log)

    def test_striped_backup_from_the_listing(self):
        # A full backup in two stripes and a log, written by the server under
        # the names the library gives: one step of two files, then the log.
        base = "s3://%s/%s/%s/SQLSIM01/Striped/" % (s3sim.HOST_PORT, BUCKET, PREFIX)
        full = [base + "FULL/Striped_FULL_20260101_000000_%dof2.bak" % k for k in (1, 2)]
        log = base + "LOG/Striped_LOG_20260101_000100.bak"
        for sql in ("BACKUP DATABASE Striped TO URL = N'%s', URL = N'%s' WITH FORMAT" % tuple(full),
                    "BACKUP LOG Striped TO URL = N'%s'" % log):
            _, errs = self.sim.run(sql)
            self.assertEqual(errs, [])
        for source in ("bucket", "history"):
            with self.subTest(source=source):
                r = self.run_session(self.sim, operation="restore", database="Striped_%s" % source,
                                     source_database="Striped", data_folder=DATA, **{"from": source})
                self.assertTrue(r.get("ok"), r)
                self.assertEqual(r["plan_source"], source)
                self.assertEqual(self.files(r), [full, [log]])
        restores = self.statements(self.sim, "RESTORE DATABASE [Striped_bucket]")
        self.assertEqual(len(restores), 1)
        self.assertIn("FROM URL = N'%s', URL = N'%s' WITH FILE = 1" % tuple(full), restores[0])

    def test_refusals_before_anything_is_sent(self):
        cases = [
            ("another bucket's object", {"from": ["s3://%s/other/x.bak" % s3sim.HOST_PORT]},
             "from URLs must be objects of the s3 bucket below its prefix"),
            ("a file", {"from": ["/var/backups/Small.bak"]}, "from URLs must be objects of the s3 bucket below its prefix"),
            ("batches in clear", {"encrypt": "optional"},
             "s3 needs encrypt \"mandatory\" or \"strict\": its secret travels in a batch"),
            ("a bad key", {"s3": self.target(bucket="Not_A_Bucket")}, "invalid s3 bucket"),
            ("with a credential", {"credential": "BackupCredential"}, "s3 excludes credential"),
            ("a listing without s3", {"s3": None, "from": "bucket"}, "from \"bucket\" needs s3"),
        ]
        for name, keys, why in cases:
            with self.subTest(case=name):
                with self.assertRaises(sqlkeep.Error) as e:
                    self.lib.start(self.config(self.sim, operation="restore", database="Refused", **keys))
                self.assertEqual(str(e.exception), why)
        self.assertEqual(self.statements(self.sim, "[Refused]"), [])
        # A server before 2022: only the edition check reaches it.
        old = s3sim.Sim(SCENARIO + "version 15.0.4345.5\n", s3sim.tls_args())
        try:
            for op in ("restore", "drill"):
                with self.subTest(server="2019", operation=op):
                    r = self.run_session(old, operation=op, **{"from": "bucket"})
                    self.assertFalse(r.get("ok"), r)
                    self.assertEqual(r["error"], "S3 %ss need SQL Server 2022 (version 16) or later; this server "
                                                 "is version 15" % op)
                    self.assertEqual(r["error_code"], "not_for_this_server")
        finally:
            log = old.stop()
        for word in ("CREDENTIAL", "RESTORE", "sys.credentials"):
            self.assertNotIn(word, log)

    def cli(self, *args, env_secret=True):
        env = dict(os.environ, SQLKEEP_LIB=ARGS["lib"], SQLKEEP_PASSWORD=s3sim.SIM_PASSWORD)
        if env_secret:
            env["SQLKEEP_S3_SECRET"] = self.secret
        run = subprocess.run([ARGS["sqlkeep"]] + list(args), env=env, capture_output=True, text=True, timeout=120)
        self.assertNotIn(self.secret, run.stdout + run.stderr)
        return run

    def flags(self):
        return ["--host", "127.0.0.1", "--port", str(self.sim.port), "--user", "sa", "--encrypt", "mandatory",
                "--ca-file", os.environ["S3_CA_FILE"], "--s3-endpoint", os.environ["S3_ENDPOINT"],
                "--s3-bucket", BUCKET, "--s3-prefix", PREFIX, "--s3-access-key", self.access,
                "--s3-ca-file", os.environ["S3_CA_FILE"]]

    def test_command_line(self):
        run = self.cli("restore", *self.flags(), "--database", "CliListing", "--source-database", "Small",
                       "--data-folder", DATA, "--from-s3", "--json")
        self.assertEqual(run.returncode, 0, run.stderr)
        r = json.loads(run.stdout)
        self.assertEqual((r["plan_source"], r["state"]), ("bucket", "online"))
        self.assertEqual(self.files(r), self.chain(5, 6))
        # The secret from a file; the plan shown, nothing restored.
        run = self.cli("restore", *self.flags(), "--s3-secret-file", self.secret_file, "--database", "CliPlan",
                       "--source-database", "Small", "--from-s3", "--source-server", "SQLSIM01", "--plan-only",
                       env_secret=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("CliPlan: plan of 2 steps (nothing restored):", run.stdout)
        self.assertIn(self.backups[-1], run.stdout)
        run = self.cli("drill", *self.flags(), "--database", "Small")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"^Small: drill as Small_drill_\S+: restored yes, CHECKDB clean, dropped yes")
        # --from-s3 names the bucket's listing: without a bucket it is refused.
        run = self.cli("restore", "--host", "127.0.0.1", "--port", str(self.sim.port), "--user", "sa",
                       "--database", "X", "--from-s3")
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("--from-s3 needs the bucket", run.stderr)

    def test_plan_file_into_the_bucket(self):
        # A plan's job into the bucket, its secret from the environment.
        job = {"name": "into the bucket", "host": "127.0.0.1", "port": self.sim.port, "user": "sa",
               "password_env": "SQLKEEP_PASSWORD", "encrypt": "mandatory", "ca_file": os.environ["S3_CA_FILE"],
               "databases": ["Other"], "s3": dict(self.target(), secret_key_env="PLAN_S3_SECRET")}
        del job["s3"]["secret_key_file"]
        plan = os.path.join(self.tmp, "plan.json")
        with open(plan, "w") as f:
            json.dump({"jobs": [job]}, f)
        env = dict(os.environ, SQLKEEP_LIB=ARGS["lib"], SQLKEEP_PASSWORD=s3sim.SIM_PASSWORD,
                   PLAN_S3_SECRET=self.secret)
        run = subprocess.run([ARGS["sqlkeep"], "run", plan], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn(self.secret, run.stdout + run.stderr)
        got = self.s3.list_objects_v2(Bucket=BUCKET, Prefix="%s/SQLSIM01/Other/FULL/" % PREFIX).get("Contents", [])
        self.assertEqual(len(got), 1, got)
        # A plan never holds the secret itself.
        job["s3"] = dict(self.target(), secret_key="fixture-not-a-secret")
        del job["s3"]["secret_key_file"]
        with open(plan, "w") as f:
            json.dump({"jobs": [job]}, f)
        run = subprocess.run([ARGS["sqlkeep"], "run", plan], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("a plan holds no S3 secret: use secret_key_file or secret_key_env in job 1", run.stderr)
        self.assertNotIn(self.secret, run.stdout + run.stderr)
        os.unlink(plan)


if __name__ == "__main__":
    unittest_main(ARGS, ["sim", "lib", "sqlkeep"])

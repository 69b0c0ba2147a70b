#!/usr/bin/python3
"""The library's own work in the bucket, against the Ceph gateway of ceph.sh:
the unfinished uploads a cancelled or failed S3 backup leaves are aborted,
and retention deletes a database's old objects through the bucket.

Usage (ctest runs it inside tests/s3/ceph.sh run --):
  test_s3_bucket.py --sim BIN --lib SO --sqlkeep BIN [unittest args]

Backups go through the library's Python binding into sqlkeep-sim (the S3
writer of test_s3_sim.py); what the bucket holds is looked at with boto3,
never with the library's own listing.
"""
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
sys.dont_write_bytecode = True
from tdstest import unittest_main  # noqa: E402
import s3tool  # noqa: E402
import test_s3_sim  # noqa: E402
from test_s3_sim import HOST_PORT, SIM_PASSWORD, Sim, keys, tls_args  # noqa: E402
import sqlkeep  # noqa: E402

ARGS = test_s3_sim.ARGS  # the simulator's, the library's and the CLI's paths, filled by unittest_main
DAY_S = 86400
DEADLINE_S = 60


class Bucket(unittest.TestCase):
    bucket = "sqlkeep-bucket"

    @classmethod
    def setUpClass(cls):
        os.environ["TZ"] = "UTC"  # msdb's dates and GETDATE() in one zone
        cls.lib = sqlkeep.Library(ARGS["lib"])
        cls.s3 = s3tool.client()
        cls.s3.create_bucket(Bucket=cls.bucket)
        cls.access, cls.secret = keys()
        cls.tmp = tempfile.mkdtemp(prefix="sqlkeep-s3-bucket.")
        cls.secret_file = os.path.join(cls.tmp, "s3.secret")
        s3tool.write_private(cls.secret_file, cls.secret + "\n")

    def config(self, sim, database, prefix, **extra):
        doc = {"host": "127.0.0.1", "port": sim.port, "user": "sa", "password": SIM_PASSWORD,
               "database": database, "encrypt": "mandatory", "ca_file": os.environ["S3_CA_FILE"],
               "s3": {"endpoint": os.environ["S3_ENDPOINT"], "bucket": self.bucket, "prefix": prefix,
                      "access_key": self.access, "secret_key_file": self.secret_file,
                      "ca_file": os.environ["S3_CA_FILE"]}}
        doc.update(extra)
        return doc

    def objects(self, prefix):
        return s3tool.objects(self.s3, self.bucket, prefix)

    def uploads(self, prefix):
        return [u["Key"] for u in self.s3.list_multipart_uploads(Bucket=self.bucket, Prefix=prefix).get("Uploads", [])]

    def url(self, key):
        return "s3://%s/%s/%s" % (HOST_PORT, self.bucket, key)

    def failed(self, session, timeout_s=DEADLINE_S):
        try:
            with self.assertRaises(sqlkeep.Error) as e:
                session.wait(timeout_s=timeout_s)
        finally:
            session.free()
        return e.exception.answer


class Unfinished(Bucket):
    """A backup that fails or is cancelled leaves no multipart upload behind."""

    def test_a_cancelled_backup_leaves_no_upload(self):
        # 60 000 MB scaled down 200 times: about 300 MiB in parts of 10 MiB, so
        # the cancel comes while parts are being put.
        sim = Sim("database Big 60000 FULL\n", ["--s3-ca-file", os.environ["S3_CA_FILE"],
                                                 "--url-size-divisor", "200"] + tls_args())
        try:
            session = self.lib.start(self.config(sim, "Big", "cancel"))
            # Cancelled once the gateway holds a part of the upload.
            deadline = time.monotonic() + DEADLINE_S
            parts = []
            while not parts and time.monotonic() < deadline and session.status() < 3:
                for page in [self.s3.list_multipart_uploads(Bucket=self.bucket, Prefix="cancel/")]:
                    for u in page.get("Uploads", []):
                        parts = self.s3.list_parts(Bucket=self.bucket, Key=u["Key"],
                                                   UploadId=u["UploadId"]).get("Parts", [])
                time.sleep(0.02)
            self.assertTrue(parts, "no part of the upload was seen before the backup ended")
            session.cancel()
            answer = self.failed(session)
        finally:
            log = sim.stop()
        self.assertEqual(answer.get("error_kind"), "cancelled", answer)
        # The one URL's upload was aborted; the gateway holds neither it nor an object.
        self.assertEqual(len(answer["aborted_uploads"]), 1, answer)
        aborted = answer["aborted_uploads"][0]
        self.assertRegex(aborted["url"], r"^s3://%s/%s/cancel/SQLSIM01/Big/FULL/Big_FULL_\d{8}_\d{6}\.bak$"
                         % (HOST_PORT, self.bucket))
        self.assertTrue(aborted["upload_id"])
        self.assertNotIn("abort_warnings", answer)
        self.assertEqual(self.uploads("cancel/"), [])
        self.assertEqual(self.objects("cancel/"), {})
        self.assertNotIn(self.secret, log)

    def test_a_failed_striped_backup_leaves_no_upload(self):
        # 200 000 MB takes two URLs; the gateway refuses the second one's
        # upload, after the first one has begun. (The gateway's wildcards do
        # not backtrack: the stamp is matched by single-character ones.)
        policy = {"Version": "2012-10-17", "Statement": [{
            "Effect": "Deny", "Principal": "*", "Action": "s3:PutObject",
            "Resource": "arn:aws:s3:::%s/fail/SQLSIM01/Wide/FULL/Wide_FULL_????????_??????_2of2.bak" % self.bucket}]}
        self.s3.put_bucket_policy(Bucket=self.bucket, Policy=json.dumps(policy))
        self.addCleanup(self.s3.delete_bucket_policy, Bucket=self.bucket)
        sim = Sim("database Wide 200000 FULL\n", ["--s3-ca-file", os.environ["S3_CA_FILE"],
                                                   "--url-size-divisor", "100000"] + tls_args())
        try:
            answer = self.failed(self.lib.start(self.config(sim, "Wide", "fail")))
        finally:
            sim.stop()
        self.assertEqual(answer.get("error_number"), 3201, answer)
        self.assertIn("_2of2.bak'. Operating system error 5(Access is denied.)", answer["error"])
        self.assertEqual([a["url"] for a in answer["aborted_uploads"]],
                         [answer["error"].split("'")[1].replace("_2of2.bak", "_1of2.bak")])
        self.assertEqual(self.uploads("fail/"), [])
        self.assertEqual(self.objects("fail/"), {})


class Names(Bucket):
    """Object names carry the library's second: a backup never takes an existing object's name."""

    def test_backups_in_one_second_get_their_own_objects(self):
        sim = Sim("database Small 12 FULL\n", ["--s3-ca-file", os.environ["S3_CA_FILE"]] + tls_args())
        try:
            # Two backups at once: the second waits for a second of its own.
            answers = []
            for _ in range(2):
                session = self.lib.start(self.config(sim, "Small", "twice"))
                try:
                    answers.append(session.wait(timeout_s=DEADLINE_S))
                finally:
                    session.free()
            urls = [a["out_paths"][0] for a in answers]
            self.assertNotEqual(urls[0], urls[1])
            self.assertEqual(sorted(self.url(k) for k in self.objects("twice/")), sorted(urls))
            # Names taken for the seconds to come: refused, nothing overwritten.
            now = int(time.time())
            taken = ["taken/SQLSIM01/Small/FULL/Small_FULL_%s.bak" % time.strftime("%Y%m%d_%H%M%S", time.gmtime(t))
                     for t in range(now - 1, now + 12)]
            for key in taken:
                self.s3.put_object(Bucket=self.bucket, Key=key, Body=b"taken")
            answer = self.failed(self.lib.start(self.config(sim, "Small", "taken")))
        finally:
            sim.stop()
        self.assertEqual(answer.get("error_code"), "options_conflict", answer)
        self.assertRegex(answer["error"], r"^S3 object s3://%s/%s/taken/SQLSIM01/Small/FULL/Small_FULL_\d{8}_\d{6}"
                         r"\.bak exists already: a backup does not overwrite it$" % (HOST_PORT, self.bucket))
        for key in taken:
            self.assertEqual(self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read(), b"taken")


class Week(Bucket):
    """Retention over a simulated week of backups in the bucket."""

    def set_time(self, day, hour):
        with open(self.clock, "w") as f:
            f.write(str(int((day - 30) * DAY_S + hour * 3600)))

    def backup(self, kind, day, hour, **extra):
        """One backup through the library at the simulated DAY HOUR:00; the answer."""
        self.set_time(day, hour)
        session = self.lib.start(self.config(self.sim, "Sales", "week", backup_type=kind, **extra))
        try:
            answer = session.wait(timeout_s=DEADLINE_S)
        finally:
            session.free()
        self.assertTrue(answer["ok"], answer)
        return answer

    def test_a_week_of_backups(self):
        self.clock = os.path.join(self.tmp, "clock")
        self.set_time(0, 0)
        self.sim = Sim("database Sales 4 FULL\n", ["--s3-ca-file", os.environ["S3_CA_FILE"],
                                                   "--clock-file", self.clock] + tls_args())
        try:
            self.week()
        finally:
            log = self.sim.stop()
        self.assertNotIn(self.secret, log)

    def week(self):
        made = {}  # (kind, day, hour) -> key
        for d in range(1, 6):
            for kind, hour in (("full", 1), ("log", 7), ("differential", 13), ("log", 19)):
                a = self.backup(kind, d, hour)
                self.assertNotIn("deleted", a)  # no cleanup asked
                (url,) = a["out_paths"]
                made[(kind, d, hour)] = url.split("/", 4)[4]
        # An object of the folder that msdb does not record is never deleted.
        stray = "week/SQLSIM01/Sales/LOG/Sales_LOG_20000101_000000.bak"
        self.s3.put_object(Bucket=self.bucket, Key=stray, Body=b"not recorded")
        before = self.objects("week/")
        self.assertEqual(len(before), 21)

        # Day 5, 23:00, logs older than 48 hours (before day 3 23:00): days 1 to 3.
        old_logs = sorted(made[("log", d, h)] for d in (1, 2, 3) for h in (7, 19))
        a = self.backup("log", 5, 23, cleanup_hours=48, cleanup_dry_run=True)
        self.assertNotIn("deleted", a)
        self.assertEqual(sorted(d["path"] for d in a["would_delete"]), [self.url(k) for k in old_logs])
        for d in a["would_delete"]:
            self.assertRegex(d["finished_at"], r"^2\d{3}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
        self.assertNotIn("cleanup_warnings", a)
        dry_log = a["out_paths"][0].split("/", 4)[4]
        self.assertEqual(set(self.objects("week/")), set(before) | {dry_log})

        a = self.backup("log", 5, 23, cleanup_hours=48)
        second_log = a["out_paths"][0].split("/", 4)[4]
        self.assertNotIn("would_delete", a)
        self.assertEqual(sorted(d["path"] for d in a["deleted"]), [self.url(k) for k in old_logs])
        self.assertNotIn("cleanup_warnings", a)
        now = set(self.objects("week/"))
        self.assertEqual(now, (set(before) | {dry_log, second_log}) - set(old_logs))
        self.assertIn(stray, now)

        # Day 6, 00:30, a full with fulls older than 48 hours: days 1 to 3.
        # Day 5's full (the newest chain's until now) and every
        # differential stay; the objects deleted before are not listed again.
        a = self.backup("full", 6, 0.5, cleanup_hours=48)
        self.assertEqual(sorted(d["path"] for d in a["deleted"]),
                         sorted(self.url(made[("full", d, 1)]) for d in (1, 2, 3)))
        left = set(self.objects("week/"))
        for d in range(1, 6):
            self.assertIn(made[("differential", d, 13)], left)
        for d in (4, 5):
            self.assertIn(made[("full", d, 1)], left)
        self.assertIn(stray, left)

        # Day 6, 05:00: day 6's full now begins the chain; logs older than
        # an hour go (the ones of days 4 and 5; days 1 to 3 went before),
        # and the ones since day 6's full stay. A log recorded in msdb whose
        # object is gone (deleted by hand) is passed over without a word.
        self.s3.delete_object(Bucket=self.bucket, Key=made[("log", 4, 7)])
        a = self.backup("log", 6, 5, cleanup_hours=1)
        want = [made[("log", 4, 19)], made[("log", 5, 7)], made[("log", 5, 19)], dry_log, second_log]
        self.assertEqual(sorted(d["path"] for d in a["deleted"]), sorted(self.url(k) for k in want))
        self.assertNotIn("cleanup_warnings", a)
        self.assertIn(stray, set(self.objects("week/")))
        self.assertEqual(self.uploads("week/"), [])


class Neglected(Bucket):
    """A bucket left without cleanups for days: one cleanup prunes every expired object and lists each."""

    # 240 objects with URLs near the server's 259 characters: their listing
    # outgrows the 64 KiB the session holds in place.
    SETS, STRIPES = 4, 60

    def test_one_cleanup_prunes_them_all(self):
        clock = os.path.join(self.tmp, "neglected-clock")
        with open(clock, "w") as f:
            f.write(str(-3 * DAY_S))  # the seeded sets are three days old
        sim = Sim("database Many 1 FULL\ndatabase Other 1 FULL\n",
                  ["--s3-ca-file", os.environ["S3_CA_FILE"], "--clock-file", clock] + tls_args())
        try:
            sim.credential("s3://%s/%s" % (HOST_PORT, self.bucket), self.access, self.secret)
            seeded = []
            tail = "/Many_FULL_0_01of60.bak"
            folder = "neglected/" + "f" * (255 - len(self.url("neglected/")) - len(tail))
            for n in range(self.SETS):
                keys = ["%s/Many_FULL_%d_%02dof%d.bak" % (folder, n, k, self.STRIPES)
                        for k in range(1, self.STRIPES + 1)]
                _, errs = sim.run("BACKUP DATABASE Many TO %s WITH FORMAT"
                                  % ", ".join("URL = '%s'" % self.url(k) for k in keys))
                self.assertEqual(errs, [])
                seeded += keys
            # One object msdb records for another database too stays.
            shared = seeded[5]
            _, errs = sim.run("BACKUP DATABASE Other TO URL = '%s' WITH FORMAT" % self.url(shared))
            self.assertEqual(errs, [])
            self.assertEqual(set(self.objects("neglected/")), set(seeded))
            with open(clock, "w") as f:
                f.write("0")
            session = self.lib.start(self.config(sim, "Many", "neglected", cleanup_hours=24))
            try:
                answer = session.wait(timeout_s=DEADLINE_S)
            finally:
                session.free()
        finally:
            log = sim.stop()
        self.assertNotIn(self.secret, log)
        doomed = [k for k in seeded if k != shared]
        self.assertGreater(len(json.dumps(answer["deleted"])), 65536)
        self.assertEqual(sorted(d["path"] for d in answer["deleted"]), sorted(self.url(k) for k in doomed))
        self.assertEqual(answer["cleanup_warnings"],
                         ["cleanup: kept %s: it holds another database's backups" % self.url(shared)])
        # What the gateway holds now: the new backup's object and the shared one.
        (newest,) = answer["out_paths"]
        self.assertEqual(set(self.objects("neglected/")), {shared, newest.split("/", 4)[4]})


if __name__ == "__main__":
    unittest_main(ARGS, ["sim", "lib", "sqlkeep"])

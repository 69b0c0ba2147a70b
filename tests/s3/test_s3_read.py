#!/usr/bin/python3
"""sqlkeep-sim reading S3 backups back from the Ceph gateway of ceph.sh.

Usage (ctest runs it inside tests/s3/ceph.sh run --):
  test_s3_read.py --sim BIN [unittest args]

A simulator backs up into the bucket; a second one, started fresh (no
history, no files), answers RESTORE HEADERONLY, FILELISTONLY, LABELONLY,
VERIFYONLY and RESTORE from the objects alone. boto3 damages, cuts and
deletes objects; pytds (Debian's python3-tds) is the client. The keys reach
the simulators only inside CREATE CREDENTIAL batches.
"""
import datetime
import os
import re
import sys
import unittest

import pytds

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
from tdstest import unittest_main  # noqa: E402
import s3tool  # noqa: E402
import test_s3_sim as base  # noqa: E402

ARGS = base.ARGS  # the simulator's binary, which base.Sim starts
BUCKET = "sqlkeep-read"
SCENARIO = """\
database Small 12 FULL
database Mid 40 FULL
"""
READ_ABNORMAL = {
    "HEADERONLY": "RESTORE HEADERONLY is terminating abnormally.",
    "FILELISTONLY": "RESTORE FILELIST is terminating abnormally.",
    "LABELONLY": "RESTORE LABELONLY is terminating abnormally.",
    "VERIFYONLY": "VERIFY DATABASE is terminating abnormally.",
}


def messages(sim, sql, timeout_s=None):
    """(rows, [(number, text)] of every message in order, cancelled)."""
    cur = sim.conn.cursor()
    sock = cur._session._tds.sock  # pytds cancels when its query time-out passes
    rows, cancelled, raised = [], False, None
    if timeout_s:
        sock.settimeout(timeout_s)
    try:
        cur.execute(sql)
        while True:
            if cur.description:
                rows.append([list(r) for r in cur.fetchall()])
            if not cur.nextset():
                break
    except pytds.tds_base.TimeoutError:
        sock.settimeout(60)
        cur.cancel()
        cancelled = True
    except pytds.tds_base.Error as e:
        raised = (getattr(e, "msg_no", -1), getattr(e, "text", str(e)))
    finally:
        sock.settimeout(60)
    msgs = [(m.msg_no, m.text) for _cls, m in getattr(cur, "messages", None) or []]
    if raised and raised not in msgs:
        msgs.append(raised)
    cur.close()
    return rows, msgs, cancelled


def table(sim, sql):
    """The first result set as a list of dicts, and the messages."""
    cur = sim.conn.cursor()
    cur.execute(sql)
    names = [d[0] for d in cur.description]
    out = [dict(zip(names, r)) for r in cur.fetchall()]
    cur.close()
    return out


def dt(v):
    return v.replace(microsecond=v.microsecond // 1000 * 1000) if isinstance(v, datetime.datetime) else v


class S3Read(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = s3tool.client()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.access, cls.secret = base.keys()
        # Backups that take 300 ms: a STOPAT falls inside a log backup's span.
        cls.writer = cls.start(["--backup-ms", "300"])
        # The chain every test reads: a striped full, a differential, two logs.
        cls.backups = {}
        for name, sql in [
            ("full", "BACKUP DATABASE Small TO URL = '{0}_1of2.bak', URL = '{0}_2of2.bak' WITH FORMAT, CHECKSUM"),
            ("diff", "BACKUP DATABASE Small TO URL = '{0}.bak' WITH DIFFERENTIAL"),
            ("log1", "BACKUP LOG Small TO URL = '{0}.bak'"),
            ("log2", "BACKUP LOG Small TO URL = '{0}.bak'"),
        ]:
            url = cls.url("chain/Small_" + name)
            _, msgs, _ = messages(cls.writer, sql.format(url))
            assert msgs and msgs[-1][0] == 3014, msgs
            rows = table(cls.writer, "SELECT TOP 1 * FROM msdb.dbo.backupset ORDER BY backup_set_id DESC")
            cls.backups[name] = rows[0]
        # A server that never saw those backups: its own empty data folder.
        cls.fresh = cls.start()

    @classmethod
    def tearDownClass(cls):
        for sim in (cls.writer, cls.fresh):
            log = sim.stop()
            assert cls.secret not in log, "the secret key is in the simulator's log"

    @classmethod
    def start(cls, args=None, scenario=SCENARIO, credential=True):
        sim = base.Sim(scenario, ["--s3-ca-file", os.environ["S3_CA_FILE"]] + (args or []))
        if credential:
            sim.credential("s3://%s/%s" % (base.HOST_PORT, BUCKET), cls.access, cls.secret)
        return sim

    @classmethod
    def url(cls, key, bucket=BUCKET):
        return "s3://%s/%s/%s" % (base.HOST_PORT, bucket, key)

    def chain_url(self, name, stripe=None):
        return self.url("chain/Small_%s%s.bak" % (name, "" if stripe is None else "_%dof2" % stripe))

    def full_from(self):
        return "URL = '%s', URL = '%s'" % (self.chain_url("full", 1), self.chain_url("full", 2))

    def test_a_fresh_server_answers_the_headers_from_the_objects(self):
        # HEADERONLY of every backup of the chain agrees with the writer's history.
        for name in ("full", "diff", "log1", "log2"):
            with self.subTest(backup=name):
                source = self.full_from() if name == "full" else "URL = '%s'" % self.chain_url(name)
                rows = table(self.fresh, "RESTORE HEADERONLY FROM " + source)
                self.assertEqual(len(rows), 1)
                h, b = rows[0], self.backups[name]
                self.assertEqual(
                    (h["DatabaseName"], h["Position"], h["DeviceType"], h["FirstLSN"], h["LastLSN"],
                     h["CheckpointLSN"], h["DatabaseBackupLSN"], h["HasBackupChecksums"], h["IsCopyOnly"],
                     dt(h["BackupStartDate"]), dt(h["BackupFinishDate"]), h["BackupSetGUID"]),
                    ("Small", 1, 9, b["first_lsn"], b["last_lsn"], b["checkpoint_lsn"], b["database_backup_lsn"],
                     b["has_backup_checksums"], b["is_copy_only"], dt(b["backup_start_date"]),
                     dt(b["backup_finish_date"]), b["backup_set_uuid"]))
                self.assertEqual(h["BackupType"], {"full": 1, "diff": 5}.get(name, 2))
        # The files of the database, as a file backup of it lists them on its own server.
        _, msgs, _ = messages(self.writer, "BACKUP DATABASE Small TO DISK = N'/var/opt/mssql/data/Small.bak' "
                                           "WITH COPY_ONLY, FORMAT")
        self.assertEqual(msgs[-1][0], 3014, msgs)
        on_disk = table(self.writer, "RESTORE FILELISTONLY FROM DISK = N'/var/opt/mssql/data/Small.bak'")
        from_bucket = table(self.fresh, "RESTORE FILELISTONLY FROM " + self.full_from())
        self.assertEqual([(f["LogicalName"], f["PhysicalName"], f["Type"], f["Size"]) for f in from_bucket],
                         [(f["LogicalName"], f["PhysicalName"], f["Type"], f["Size"]) for f in on_disk])
        self.assertEqual(len(from_bucket), 2)
        # Each stripe names its own family of the two.
        for stripe in (1, 2):
            label = table(self.fresh, "RESTORE LABELONLY FROM URL = '%s'" % self.chain_url("full", stripe))
            self.assertEqual((label[0]["FamilyCount"], label[0]["FamilySequenceNumber"]), (2, stripe))
        # The objects hold the size the server reported.
        for name in ("diff", "log1"):
            head = self.s3.head_object(Bucket=BUCKET, Key="chain/Small_%s.bak" % name)
            self.assertEqual(head["ContentLength"], int(self.backups[name]["compressed_backup_size"]))

    def test_verifyonly_reads_every_byte(self):
        key = "verify/Small.bak"
        url = self.url(key)
        _, msgs, _ = messages(self.writer, "BACKUP DATABASE Small TO URL = '%s' WITH COPY_ONLY" % url)
        self.assertEqual(msgs[-1][0], 3014, msgs)
        good = self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        verify = "RESTORE VERIFYONLY FROM URL = '%s' WITH MAXTRANSFERSIZE = 5242880" % url
        self.assertEqual(messages(self.fresh, verify)[1], [(3262, "The backup set on file 1 is valid.")])
        abnormal = (3013, READ_ABNORMAL["VERIFYONLY"])
        formed = (3241, "The media family on device '%s' is incorrectly formed. SQL Server cannot process this "
                        "media family." % url)
        middle = len(good) // 2
        cases = [
            ("one byte in the last range", good[:-3] + bytes([good[-3] ^ 0x01]) + good[-2:], [formed, abnormal]),
            ("a range overwritten", good[:middle] + b"\0" * 4096 + good[middle + 4096:], [formed, abnormal]),
            ("cut short", good[:middle], [(3203, 'Read on "%s" failed: 38(Reached the end of the file.)' % url),
                                          abnormal]),
            ("a byte longer", good + b"\0", [formed, abnormal]),
        ]
        try:
            for name, body, want in cases:
                with self.subTest(case=name):
                    self.s3.put_object(Bucket=BUCKET, Key=key, Body=body)
                    self.assertEqual(messages(self.fresh, verify)[1], want)
                    # The header alone still reads: HEADERONLY does not look further.
                    self.assertEqual(len(table(self.fresh, "RESTORE HEADERONLY FROM URL = '%s'" % url)), 1)
            # A damaged header is no media header at all.
            at = good.index(b" last_lsn=") + len(b" last_lsn=")
            digit = b"1" if good[at:at + 1] != b"1" else b"2"
            self.s3.put_object(Bucket=BUCKET, Key=key, Body=good[:at] + digit + good[at + 1:])
            for verb in ("HEADERONLY", "FILELISTONLY", "VERIFYONLY"):
                with self.subTest(header_damaged=verb):
                    self.assertEqual(messages(self.fresh, "RESTORE %s FROM URL = '%s'" % (verb, url))[1],
                                     [formed, (3013, READ_ABNORMAL[verb])])
        finally:
            self.s3.put_object(Bucket=BUCKET, Key=key, Body=good)
        self.assertEqual(messages(self.fresh, verify)[1], [(3262, "The backup set on file 1 is valid.")])
        # Every family of a striped set must be named.
        _, msgs, _ = messages(self.fresh, "RESTORE VERIFYONLY FROM URL = '%s'" % self.chain_url("full", 2))
        self.assertEqual(msgs, [(3132, "The media set has 2 media families but only 1 are provided. All members "
                                       "must be provided."), abnormal])

    def test_restore_from_the_bucket_as_from_files(self):
        sim = self.start()
        try:
            moves = ("MOVE 'Small' TO '/var/opt/mssql/data/%s.mdf', MOVE 'Small_log' TO "
                     "'/var/opt/mssql/data/%s.ldf'")
            # A log before its full: the chain rules work on what the objects say.
            _, msgs, _ = messages(sim, "RESTORE LOG Copy FROM URL = '%s' WITH NORECOVERY" % self.chain_url("log1"))
            self.assertEqual([m[0] for m in msgs], [3117, 3013])
            full = ("RESTORE DATABASE Copy FROM %s WITH NORECOVERY, STATS = 50, MAXTRANSFERSIZE = 5242880, " + moves
                    ) % (self.full_from(), "Copy", "Copy")
            _, msgs, _ = messages(sim, full)
            self.assertEqual([m[0] for m in msgs], [3211, 3211, 4035, 4035, 3014], msgs)
            # The same restore of a file backup of the same database says the same.
            _, disk, _ = messages(self.writer, "BACKUP DATABASE Small TO DISK = N'/var/opt/mssql/data/Same.bak' "
                                               "WITH COPY_ONLY, FORMAT")
            self.assertEqual(disk[-1][0], 3014, disk)
            _, from_file, _ = messages(self.writer, ("RESTORE DATABASE FileCopy FROM DISK = N'/var/opt/mssql/data/"
                                                     "Same.bak' WITH NORECOVERY, STATS = 50, " + moves)
                                       % ("FileCopy", "FileCopy"))
            self.assertEqual([(n, t.replace("FileCopy", "Copy")) for n, t in from_file], msgs)

            state = "SELECT state_desc FROM sys.databases WHERE name = 'Copy'"
            self.assertEqual(table(sim, state), [{"state_desc": "RESTORING"}])
            _, msgs, _ = messages(sim, "RESTORE DATABASE Copy FROM URL = '%s' WITH NORECOVERY" % self.chain_url("diff"))
            self.assertEqual([m[0] for m in msgs], [4035, 4035, 3014], msgs)
            _, msgs, _ = messages(sim, "RESTORE LOG Copy FROM URL = '%s' WITH NORECOVERY" % self.chain_url("log1"))
            self.assertEqual([m[0] for m in msgs], [4035, 3014], msgs)
            # Stop inside the second log: between its start and its end.
            b = self.backups["log2"]
            start, finish = b["backup_start_date"], b["backup_finish_date"]
            self.assertGreaterEqual(finish - start, datetime.timedelta(milliseconds=300))
            stop = (start + (finish - start) / 2).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3]
            _, msgs, _ = messages(sim, "RESTORE LOG Copy FROM URL = '%s' WITH RECOVERY, STOPAT = '%s'"
                                  % (self.chain_url("log2"), stop))
            self.assertEqual([m[0] for m in msgs], [4035, 3014], msgs)
            self.assertEqual(table(sim, state), [{"state_desc": "ONLINE"}])
            history = table(sim, "SELECT restore_type, stop_at, destination_database_name FROM "
                                 "msdb.dbo.restorehistory ORDER BY restore_history_id")
            self.assertEqual([(h["restore_type"], h["destination_database_name"]) for h in history],
                             [("D", "Copy"), ("I", "Copy"), ("L", "Copy"), ("L", "Copy")])
            self.assertIsNotNone(history[-1]["stop_at"])
        finally:
            sim.stop()

    def test_read_errors(self):
        # Credentials of folders of the bucket: a wrong secret; a missing bucket's.
        sim = self.start()
        untrusting = self.start(args=["--s3-ca-file", os.devnull])
        try:
            sim.credential(self.url("wrong-secret"), self.access, "not-the-" + "secret")
            sim.credential("s3://%s/no-such-bucket" % base.HOST_PORT, self.access, self.secret)
            sim.credential("s3://127.0.0.1:1/%s" % BUCKET, self.access, self.secret)
            log1 = self.chain_url("log1")
            cases = [
                ("missing object", sim, self.url("chain/none.bak"), "2(The system cannot find the file specified.)"),
                ("wrong secret", sim, self.url("wrong-secret/x.bak"), "5(Access is denied.)"),
                ("missing bucket", sim, self.url("x.bak", bucket="no-such-bucket"), "50(The request is not supported.)"),
                ("no credential", sim, self.url("x.bak", bucket="no-credential"), "50(The request is not supported.)"),
                ("unreachable", sim, "s3://127.0.0.1:1/%s/x.bak" % BUCKET,
                 "12029(A connection with the server could not be established.)"),
                ("untrusted", untrusting, log1, "12175(A security error occurred.)"),
            ]
            for name, server, url, os_error in cases:
                for verb in ("HEADERONLY", "VERIFYONLY", "LOG"):
                    with self.subTest(case=name, verb=verb):
                        sql = ("RESTORE LOG Nope FROM URL = '%s'" if verb == "LOG" else
                               "RESTORE " + verb + " FROM URL = '%s'") % url
                        abnormal = "RESTORE LOG is terminating abnormally." if verb == "LOG" else READ_ABNORMAL[verb]
                        self.assertEqual(messages(server, sql)[1], [
                            (3201, "Cannot open backup device '%s'. Operating system error %s." % (url, os_error)),
                            (3013, abnormal)])
        finally:
            sim.stop()
            untrusting.stop()

    def test_a_cancel_stops_the_reading(self):
        sim = self.start(["--s3-read-gap-ms", "200"])
        try:
            url = self.url("cancel/Mid.bak")
            _, msgs, _ = messages(sim, "BACKUP DATABASE Mid TO URL = '%s' WITH COPY_ONLY" % url)
            self.assertEqual(msgs[-1][0], 3014, msgs)
            size = self.s3.head_object(Bucket=BUCKET, Key="cancel/Mid.bak")["ContentLength"]
            ranges = -(-size // 5242880)
            self.assertGreater(ranges, 4)
            _, msgs, cancelled = messages(sim, "RESTORE DATABASE MidCopy FROM URL = '%s' WITH MAXTRANSFERSIZE = "
                                               "5242880, MOVE 'Mid' TO '/var/opt/mssql/data/MidCopy.mdf', MOVE "
                                               "'Mid_log' TO '/var/opt/mssql/data/MidCopy.ldf'" % url, timeout_s=0.5)
            self.assertTrue(cancelled, msgs)
            # The connection goes on; the plan that read is over once it answers.
            self.assertEqual(table(sim, "SELECT COUNT(*) AS n FROM sys.databases WHERE name = 'MidCopy'"), [{"n": 0}])
            with open(sim.log) as f:
                reads = re.findall(r"s3 read %s bytes \d+\+\d+" % re.escape(url), f.read())
            self.assertGreater(len(reads), 0)
            self.assertLess(len(reads), ranges)
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest_main(ARGS, ["sim"])
    
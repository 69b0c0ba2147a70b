#!/usr/bin/python3
"""The bucket's region reaches the server, against the Ceph gateway of ceph.sh.

Usage (ctest runs it inside CEPH_RGW_DEBUG=10 tests/s3/ceph.sh run --):
  test_s3_region.py --sim BIN --lib SO --sqlkeep BIN [unittest args]

A server signs its own S3 requests for us-east-1 unless the statement says
otherwise (BACKUP_OPTIONS / RESTORE_OPTIONS). radosgw accepts a signature
for any region, so a wrong region cannot show as a refusal here. It shows in
the gateway's own log instead: at debug level 10 radosgw writes the
credential scope of every request, DATE/REGION/s3/aws4_request, with the
object the request was for. The test reads that log for every request on a
backup's objects: the simulator's upload and reads and the library's own
HEAD must all carry the target's region, and without a region they carry
us-east-1. The statements the simulator received (its log) must carry the
option exactly when a region is given, and the simulator refuses options it
cannot read as a server would.
"""
import os
import re
import shutil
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

ARGS = s3sim.ARGS
BUCKET = "sqlkeep-region"
DATA = "/var/opt/mssql/data"
SCENARIO = "database Small 12 FULL\ndatabase Other 12 FULL\n"
RGW_LOG = os.path.join(os.environ.get("S3_DIR", "/nonexistent"), "log", "client.rgw.log")
LINE = re.compile(r" req (\d+) \S+ (.*)$")


def option(word, region):
    return "%s = '{\"s3\": {\"region\":\"%s\"}}'" % (word, region)


def gateway_requests():
    """radosgw's requests from its log: id -> {"region", "key", "op"} (as far as logged)."""
    reqs = {}
    with open(RGW_LOG, errors="replace") as f:
        for line in f:
            m = LINE.search(line)
            if not m:
                continue
            r = reqs.setdefault(m.group(1), {})
            text = m.group(2)
            if text.startswith("credential scope = "):
                r["region"] = text.split("=", 1)[1].strip().split("/")[1]
            elif text.startswith("s->object="):
                r["key"] = text[len("s->object="):].split(" s->bucket=")[0]
            elif text.startswith("s3:") and "op" not in r:
                r["op"] = text.split()[0]
    return reqs


def requests_on(keys, want):
    """The gateway's requests on these object keys, once want(requests) holds
    (its log is written a moment after the answer), or at the deadline."""
    deadline = time.monotonic() + 15
    while True:
        got = [r for r in gateway_requests().values() if r.get("key") in keys and "region" in r]
        if want(got) or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


class S3Region(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(RGW_LOG):
            raise unittest.SkipTest("radosgw's log is not there: run under CEPH_RGW_DEBUG=10 ceph.sh")
        cls.lib = sqlkeep.Library(ARGS["lib"])
        cls.s3 = s3tool.client()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.access, cls.secret = s3sim.keys()
        cls.tmp = tempfile.mkdtemp(prefix="sqlkeep-s3-region.")
        cls.secret_file = os.path.join(cls.tmp, "s3.secret")
        s3tool.write_private(cls.secret_file, cls.secret + "\n")
        cls.sim = s3sim.Sim(SCENARIO, ["--s3-ca-file", os.environ["S3_CA_FILE"]] + s3sim.tls_args())

    @classmethod
    def tearDownClass(cls):
        log = cls.sim.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        assert cls.secret not in log, "the secret key is in the simulator's log"

    def run_session(self, prefix, region, **keys):
        target = {"endpoint": os.environ["S3_ENDPOINT"], "bucket": BUCKET, "prefix": prefix,
                  "access_key": self.access, "secret_key_file": self.secret_file,
                  "ca_file": os.environ["S3_CA_FILE"]}
        if region is not None:
            target["region"] = region
        doc = {"host": "127.0.0.1", "port": self.sim.port, "user": "sa", "password": s3sim.SIM_PASSWORD,
               "database": "Small", "encrypt": "mandatory", "ca_file": os.environ["S3_CA_FILE"], "s3": target}
        doc.update(keys)
        session = self.lib.start(doc)
        try:
            return session.wait(timeout_s=120)
        except sqlkeep.Error as e:
            return e.answer
        finally:
            session.free()

    def statements(self, *words):
        with open(self.sim.log) as f:
            return [line.rstrip("\n") for line in f if "statement:" in line and all(w in line for w in words)]

    def sim_lines(self, text):
        with open(self.sim.log) as f:
            return [line for line in f if text in line]

    @staticmethod
    def keys_of(answer):
        return {o["url"].split("/", 4)[4] for o in answer["objects"]}

    def test_a_backup_and_its_checks_are_signed_for_the_region_or_the_default(self):
        for prefix, region, signed in (("eu", "eu-test-1", "eu-test-1"), ("default", None, "us-east-1")):
            with self.subTest(region=region):
                r = self.run_session(prefix, region, backup_type="full")
                self.assertTrue(r.get("ok"), r)
                keys = self.keys_of(r)
                urls = ["s3://%s/%s/%s" % (s3sim.HOST_PORT, BUCKET, k) for k in keys]
                # The statements as the server received them.
                backup = self.statements("BACKUP DATABASE [Small] TO URL = N's3://%s/%s/%s/" %
                                         (s3sim.HOST_PORT, BUCKET, prefix))
                verify = self.statements("RESTORE VERIFYONLY FROM URL = N's3://%s/%s/%s/" %
                                         (s3sim.HOST_PORT, BUCKET, prefix))
                self.assertEqual(len(backup), 1, backup)
                self.assertEqual(len(verify), 1, verify)
                if region:
                    self.assertTrue(backup[0].endswith(", " + option("BACKUP_OPTIONS", region)), backup[0])
                    self.assertTrue(verify[0].endswith(option("RESTORE_OPTIONS", region)), verify[0])
                else:
                    self.assertNotIn("_OPTIONS", backup[0] + verify[0])
                # The simulator says what it signed for.
                for url in urls:
                    self.assertTrue(self.sim_lines("s3 upload %s signed for region %s" % (url, signed)))
                    self.assertTrue(self.sim_lines("s3 read %s signed for region %s" % (url, signed)))
                # The gateway saw it: the upload's requests, the verification's
                # reads and the library's HEAD, every one signed for the region.
                ops_wanted = {"s3:init_multipart", "s3:put_obj", "s3:complete_multipart", "s3:get_obj"}
                got = requests_on(keys, lambda g: ops_wanted <= {x.get("op") for x in g})
                self.assertLessEqual(ops_wanted, {x.get("op") for x in got}, got)
                self.assertEqual({x["region"] for x in got}, {signed}, got)

    def test_a_restore_reads_the_objects_signed_for_the_region(self):
        # Backed up for one region, restored naming another: every read of
        # the restore carries the second, and nothing falls back to us-east-1.
        b = self.run_session("restore", "eu-test-1", database="Other", backup_type="full")
        self.assertTrue(b.get("ok"), b)
        keys = self.keys_of(b)
        urls = [o["url"] for o in b["objects"]]
        before = len(self.statements())
        r = self.run_session("restore", "eu-test-2", operation="restore", database="OtherCopy",
                             source_database="Other", data_folder=DATA, **{"from": urls})
        self.assertTrue(r.get("ok"), r)
        self.assertEqual(r["plan_source"], "files")
        sent = self.statements()[before:]
        reads = [s for s in sent if "FROM URL = N's3://" in s]
        kinds = {verb for s in reads for verb in ("LABELONLY", "HEADERONLY", "FILELISTONLY", "RESTORE DATABASE")
                 if verb in s}
        self.assertEqual(kinds, {"LABELONLY", "HEADERONLY", "FILELISTONLY", "RESTORE DATABASE"}, reads)
        for s in reads:
            self.assertTrue(s.endswith(option("RESTORE_OPTIONS", "eu-test-2")), s)
        got = requests_on(keys, lambda g: any(x["region"] == "eu-test-2" for x in g))
        self.assertEqual({x["region"] for x in got}, {"eu-test-1", "eu-test-2"}, got)
        self.assertEqual({x.get("op") for x in got if x["region"] == "eu-test-2"}, {"s3:get_obj"}, got)

    def test_options_the_server_cannot_read_are_refused_before_any_request(self):
        url = "s3://%s/%s/never/x.bak" % (s3sim.HOST_PORT, BUCKET)
        good = "'{\"s3\": {\"region\":\"eu-test-1\"}}'"
        unknown = "'{\"s3\": {\"region\":\"eu-test-1\", \"style\":\"path\"}}'"
        cases = [
            ("BACKUP DATABASE Small TO DISK = '/b/x.bak' WITH BACKUP_OPTIONS = " + good, 3032, "backup_options"),
            ("BACKUP DATABASE Small TO URL = '%s' WITH BACKUP_OPTIONS = " % url + unknown, 3032, "style"),
            ("RESTORE VERIFYONLY FROM URL = '%s' WITH RESTORE_OPTIONS = '{\"s3\": {\"region\":'" % url, 13609,
             "position 17"),
            ("RESTORE HEADERONLY FROM URL = '%s' WITH RESTORE_OPTIONS = " % url + unknown, 3032, "style"),
            ("RESTORE FILELISTONLY FROM URL = '%s' WITH RESTORE_OPTIONS = '[]'" % url, 3032, "restore_options"),
            ("RESTORE LABELONLY FROM DISK = '/b/x.bak' WITH RESTORE_OPTIONS = " + good, 3032, "restore_options"),
            ("RESTORE DATABASE Never FROM URL = '%s' WITH RESTORE_OPTIONS = '{\"s3\": 1}'" % url, 3032, "(s3)"),
        ]
        for sql, number, text in cases:
            with self.subTest(sql=sql):
                _, errs = self.sim.run(sql)
                self.assertEqual([e[0] for e in errs][:1], [number], errs)
                self.assertIn(text, errs[0][1])
                self.assertEqual(errs[-1][0], 3013, errs)
        # None of them sent a request for the object: a request made after
        # them is in the gateway's log, and nothing for the object before it.
        marker = "never/marker-%d" % time.monotonic_ns()
        try:
            self.s3.head_object(Bucket=BUCKET, Key=marker)
        except self.s3.exceptions.ClientError:
            pass  # not there: the request is what counts
        got = requests_on({marker, "never/x.bak"}, lambda g: any(x.get("key") == marker for x in g))
        self.assertEqual([x.get("key") for x in got], [marker], got)


if __name__ == "__main__":
    unittest_main(ARGS, ["sim", "lib", "sqlkeep"])

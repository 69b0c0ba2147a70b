#!/usr/bin/python3
"""sqlkeep-sim as an S3 writer, against the Ceph gateway of ceph.sh.

Usage (ctest runs it inside tests/s3/ceph.sh run --):
  test_s3_sim.py --sim BIN --lib SO --sqlkeep BIN [unittest args]

S3Library backs up through the library (its Python binding) with an s3
target and checks the objects with boto3.

The simulator is driven with pytds (Debian's python3-tds, a TDS client of
its own), and what landed in the bucket is looked at with boto3, never
with the project's code. The gateway's keys come from the file ceph.sh
names in S3_KEYS_FILE; they reach the simulator only inside the batches
and never appear in the test's output.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import pytds

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
from tdstest import start_server, stop_server, unittest_main  # noqa: E402
import s3tool  # noqa: E402

ARGS = {"sim": None, "lib": None, "sqlkeep": None}
SIM_PASSWORD = "Sim-S3-Fixture-Pw-7d21"
BUCKET = "sqlkeep-sim"
MIB = 1048576

ENDPOINT = urllib.parse.urlparse(os.environ.get("S3_ENDPOINT", "https://127.0.0.1:1"))
HOST_PORT = ENDPOINT.netloc


keys = s3tool.keys


def quote(s):
    return "'" + s.replace("'", "''") + "'"


def tls_args():
    """TLS for the whole session, with the certificate ceph.sh made for 127.0.0.1."""
    tls = os.path.join(os.environ["S3_DIR"], "tls")
    return ["--encryption", "on", "--tls-cert", os.path.join(tls, "rgw.crt"), "--tls-key", os.path.join(tls, "rgw.key")]


class Sim:
    """One sqlkeep-sim with its scenario and arguments, and a pytds connection."""

    def __init__(self, scenario, args):
        self.dir = tempfile.mkdtemp(prefix="sqlkeep-s3-sim.")
        path = os.path.join(self.dir, "scenario.txt")
        with open(path, "w") as f:
            f.write(scenario)
        env = dict(os.environ, SQLKEEP_SIM_PASSWORD=SIM_PASSWORD)
        self.log = os.path.join(self.dir, "sim.log")
        self.proc, self.port = start_server(ARGS["sim"], ["--scenario", path, "--backup-ms", "0",
                                                          "--data", self.dir] + args, env, self.log)
        # A server with TLS for the whole session has the gateway's
        # certificate (of the test CA) and is trusted through that CA.
        tls = {"cafile": os.environ["S3_CA_FILE"], "validate_host": False} if "--tls-cert" in args else {}
        try:
            self.conn = pytds.connect(server="127.0.0.1", port=self.port, user="sa", password=SIM_PASSWORD,
                                      database="master", login_timeout=20, timeout=120, autocommit=True, **tls)
        except BaseException:
            stop_server(self.proc)
            shutil.rmtree(self.dir, ignore_errors=True)
            raise

    def run(self, sql):
        """(rows, errors): errors as (number, text) for every message above class 10."""
        cur = self.conn.cursor()
        rows, errs, raised = [], [], None
        try:
            cur.execute(sql)
            while True:
                if cur.description:
                    rows += [list(r) for r in cur.fetchall()]
                if not cur.nextset():
                    break
        except pytds.tds_base.Error as e:
            raised = (getattr(e, "msg_no", -1), getattr(e, "text", str(e)))
        # The messages in the order they came; pytds raises the last error.
        for _cls, m in getattr(cur, "messages", None) or []:
            if m.severity > 10:
                errs.append((m.msg_no, m.text))
        if raised and raised not in errs:
            errs.append(raised)
        cur.close()
        return rows, errs

    def credential(self, name, access, secret):
        _, errs = self.run("CREATE CREDENTIAL [%s] WITH IDENTITY = 'S3 Access Key', SECRET = %s"
                           % (name.replace("]", "]]"), quote(access + ":" + secret)))
        assert not errs, errs

    def stop(self):
        self.conn.close()
        stop_server(self.proc)
        with open(self.log) as f:
            log = f.read()
        shutil.rmtree(self.dir, ignore_errors=True)
        return log


SCENARIO = """\
database Small 12 FULL
database Huge 60000 FULL
"""


class S3Sim(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s3 = s3tool.client()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.sim = Sim(SCENARIO, ["--s3-ca-file", os.environ["S3_CA_FILE"]])
        cls.access, cls.secret = keys()
        cls.sim.credential("s3://%s/%s" % (HOST_PORT, BUCKET), cls.access, cls.secret)

    @classmethod
    def tearDownClass(cls):
        log = cls.sim.stop()
        # The keys a batch carried never reach the simulator's log.
        assert cls.secret not in log, "the secret key is in the simulator's log"
        assert "****" in log

    def url(self, key, bucket=BUCKET):
        return "s3://%s/%s/%s" % (HOST_PORT, bucket, key)

    def objects(self, prefix):
        return s3tool.objects(self.s3, BUCKET, prefix)

    def backup_size(self, database):
        rows, errs = self.sim.run("SELECT TOP 1 compressed_backup_size FROM msdb.dbo.backupset "
                                  "WHERE database_name = %s ORDER BY backup_set_id DESC" % quote(database))
        self.assertEqual(errs, [])
        return int(rows[0][0])

    def test_credentials_catalogue(self):
        name = "s3://%s/catalogue-check" % HOST_PORT
        self.sim.credential(name, "AKFIXTURE", "fixture-not-a-key")
        rows, errs = self.sim.run("SELECT name, credential_identity FROM sys.credentials WHERE name = %s"
                                  % quote(name))
        self.assertEqual((rows, errs), ([[name, "S3 Access Key"]], []))
        # The secret is no column of the view.
        _, errs = self.sim.run("SELECT secret FROM sys.credentials")
        self.assertEqual([e[0] for e in errs], [207])
        _, errs = self.sim.run("CREATE CREDENTIAL [%s] WITH IDENTITY = 'S3 Access Key', SECRET = 'a:b'" % name)
        self.assertEqual([e[0] for e in errs], [15025])
        _, errs = self.sim.run("ALTER CREDENTIAL [%s] WITH IDENTITY = 'Other', SECRET = 'c:d'" % name)
        self.assertEqual(errs, [])
        rows, _ = self.sim.run("SELECT credential_identity FROM sys.credentials WHERE name = %s" % quote(name))
        self.assertEqual(rows, [["Other"]])
        _, errs = self.sim.run("DROP CREDENTIAL [%s]" % name)
        self.assertEqual(errs, [])
        rows, _ = self.sim.run("SELECT COUNT(*) FROM sys.credentials WHERE name = %s" % quote(name))
        self.assertEqual(rows, [[0]])
        _, errs = self.sim.run("DROP CREDENTIAL [%s]" % name)
        self.assertEqual(errs, [(15151, "Cannot drop the credential '%s', because it does not exist or you "
                                        "do not have permission." % name)])

    def test_striped_backups_land_with_their_sizes(self):
        # Full (two stripes, parts of 5 MiB), differential and log backups.
        cases = [
            ("full", "BACKUP DATABASE Small TO URL = '{0}_1of2.bak', URL = '{0}_2of2.bak' "
                     "WITH FORMAT, MAXTRANSFERSIZE = 5242880", 2),
            ("diff", "BACKUP DATABASE Small TO URL = '{0}.bak' WITH DIFFERENTIAL", 1),
            ("log", "BACKUP LOG Small TO URL = '{0}.bak'", 1),
        ]
        for kind, sql, stripes in cases:
            with self.subTest(kind=kind):
                prefix = "striped/Small_%s" % kind
                _, errs = self.sim.run(sql.format(self.url(prefix)))
                self.assertEqual(errs, [])
                size = self.backup_size("Small")
                got = self.objects(prefix)
                self.assertEqual(len(got), stripes, got)
                # Each stripe holds its share of what the server reports.
                self.assertEqual(sorted(got.values()), [-(-size // stripes)] * stripes)
                self.assertEqual(self.s3.list_multipart_uploads(Bucket=BUCKET, Prefix=prefix).get("Uploads", []),
                                 [])
        # The full backup's stripes (about 6 MiB each) went up in two parts of 5 MiB.
        head = self.s3.head_object(Bucket=BUCKET, Key="striped/Small_full_1of2.bak")
        self.assertTrue(head["ETag"].strip('"').endswith("-2"), head["ETag"])
        first = self.s3.get_object(Bucket=BUCKET, Key="striped/Small_full_1of2.bak", Range="bytes=0-19")
        self.assertEqual(first["Body"].read(), b"SQLKEEP-SIM S3 MEDIA")

    def test_refusals_and_endpoint_errors(self):
        abnormal = (3013, "BACKUP DATABASE is terminating abnormally.")
        # The most specific credential wins: a folder of the bucket with a wrong secret.
        self.sim.credential(self.url("wrong-secret"), self.access, "not-the-" + "secret")
        self.sim.credential("s3://%s/no-such-bucket" % HOST_PORT, self.access, self.secret)

        def open_failed(url, os_error):
            return [(3201, "Cannot open backup device '%s'. Operating system error %s." % (url, os_error)),
                    abnormal]

        cases = [
            ("wrong secret", self.url("wrong-secret/x.bak"), "5(Access is denied.)"),
            ("missing bucket", self.url("x.bak", bucket="no-such-bucket"), "50(The request is not supported.)"),
            ("no credential", self.url("x.bak", bucket="no-credential"), "50(The request is not supported.)"),
            ("unreachable", "s3://127.0.0.1:1/%s/x.bak" % BUCKET,
             "12029(A connection with the server could not be established.)"),
        ]
        self.sim.credential("s3://127.0.0.1:1/%s" % BUCKET, self.access, self.secret)
        for name, url, os_error in cases:
            with self.subTest(case=name):
                _, errs = self.sim.run("BACKUP DATABASE Small TO URL = '%s'" % url)
                self.assertEqual(errs, open_failed(url, os_error))
        # MAXTRANSFERSIZE of an S3 URL: 5 to 20 MiB.
        _, errs = self.sim.run("BACKUP DATABASE Small TO URL = '%s' WITH MAXTRANSFERSIZE = 4194304"
                               % self.url("small-parts.bak"))
        self.assertEqual(errs, [(3250, "The value '4194304' is not within range for the MAXTRANSFERSIZE "
                                       "parameter."), abnormal])
        self.assertEqual(self.objects("wrong-secret") | self.objects("small-parts"), {})

    def test_past_ten_thousand_parts_leaves_the_upload(self):
        # 60 000 MB in parts of 5 MiB needs about 12 000 parts.
        sim = Sim(SCENARIO, ["--s3-ca-file", os.environ["S3_CA_FILE"], "--url-size-divisor", "100000"])
        try:
            sim.credential("s3://%s/%s" % (HOST_PORT, BUCKET), self.access, self.secret)
            url = self.url("parts/Huge.bak")
            _, errs = sim.run("BACKUP DATABASE Huge TO URL = '%s' WITH MAXTRANSFERSIZE = 5242880" % url)
            self.assertEqual(errs, [(3202, 'Write on "%s" failed: 87(The parameter is incorrect.)' % url),
                                    (3013, "BACKUP DATABASE is terminating abnormally.")])
            uploads = self.s3.list_multipart_uploads(Bucket=BUCKET, Prefix="parts/").get("Uploads", [])
            self.assertEqual([u["Key"] for u in uploads], ["parts/Huge.bak"])
            self.assertEqual(self.objects("parts/"), {})
            # Twenty stripes keep each URL under the limit; the objects hold
            # the reported size divided by the divisor.
            urls = ["%s_%dof20.bak" % (self.url("parts/Huge20"), i) for i in range(1, 21)]
            _, errs = sim.run("BACKUP DATABASE Huge TO %s WITH FORMAT, MAXTRANSFERSIZE = 5242880"
                              % ", ".join("URL = '%s'" % u for u in urls))
            self.assertEqual(errs, [])
            rows, _ = sim.run("SELECT TOP 1 compressed_backup_size FROM msdb.dbo.backupset "
                              "ORDER BY backup_set_id DESC")
            per_stripe = -(-int(rows[0][0]) // 20)
            got = self.objects("parts/Huge20")
            self.assertEqual(sorted(got.values()), [-(-per_stripe // 100000)] * 20)
        finally:
            sim.stop()

    def test_other_servers(self):
        # A server that does not trust the gateway's CA, and one older than 2022.
        cases = [
            ("untrusted", SCENARIO, [], "12175(A security error occurred.)"),
            ("2019", SCENARIO + "version 15.0.4345.5\n", ["--s3-ca-file", os.environ["S3_CA_FILE"]],
             "50(The request is not supported.)"),
        ]
        for name, scenario, args, os_error in cases:
            with self.subTest(case=name):
                sim = Sim(scenario, args)
                try:
                    sim.credential("s3://%s/%s" % (HOST_PORT, BUCKET), self.access, self.secret)
                    url = self.url("other/%s.bak" % name)
                    _, errs = sim.run("BACKUP DATABASE Small TO URL = '%s'" % url)
                    self.assertEqual(errs, [
                        (3201, "Cannot open backup device '%s'. Operating system error %s." % (url, os_error)),
                        (3013, "BACKUP DATABASE is terminating abnormally.")])
                finally:
                    sim.stop()
        self.assertEqual(self.objects("other/"), {})
        self.assertEqual(self.s3.list_multipart_uploads(Bucket=BUCKET, Prefix="other/").get("Uploads", []), [])


class S3Library(unittest.TestCase):
    """The library's s3 target: it makes the credential, names and stripes the objects."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
        import sqlkeep
        cls.sqlkeep = sqlkeep
        cls.lib = sqlkeep.Library(ARGS["lib"])
        cls.s3 = s3tool.client()
        cls.bucket = "sqlkeep-lib"
        cls.s3.create_bucket(Bucket=cls.bucket)
        cls.access, cls.secret = keys()

    def config(self, sim, **s3):
        target = {"endpoint": os.environ["S3_ENDPOINT"], "bucket": self.bucket, "prefix": "nightly",
                  "access_key": self.access, "secret_key_file": os.environ["S3_KEYS_FILE"] + ".secret",
                  "ca_file": os.environ["S3_CA_FILE"]}
        target.update(s3)
        return {"host": "127.0.0.1", "port": sim.port, "user": "sa", "password": SIM_PASSWORD,
                "database": "Small", "encrypt": "mandatory", "ca_file": os.environ["S3_CA_FILE"], "s3": target}

    def objects(self, prefix):
        return s3tool.objects(self.s3, self.bucket, prefix)

    def test_backup_into_the_bucket(self):
        # The secret from a file of its own (0600), never in the document.
        s3tool.write_private(os.environ["S3_KEYS_FILE"] + ".secret", self.secret + "\n")
        sim = Sim(SCENARIO, ["--s3-ca-file", os.environ["S3_CA_FILE"]] + tls_args())
        try:
            for kind in ("full", "log"):
                with self.subTest(kind=kind):
                    session = self.lib.start(dict(self.config(sim), backup_type=kind))
                    try:
                        result = session.wait(timeout_s=120)
                    finally:
                        session.free()
                    self.assertTrue(result.get("ok"), result)
                    folder = "nightly/SQLSIM01/Small/%s/" % ("FULL" if kind == "full" else "LOG")
                    got = self.objects(folder)
                    self.assertEqual(len(got), 1, got)
                    key = next(iter(got))
                    self.assertRegex(key, r"^%sSmall_%s_\d{8}_\d{6}\.bak$" % (folder, "FULL" if kind == "full" else "LOG"))
                    rows, _ = sim.run("SELECT TOP 1 compressed_backup_size FROM msdb.dbo.backupset "
                                      "ORDER BY backup_set_id DESC")
                    self.assertEqual(got[key], int(rows[0][0]))
                    # The library's own HEAD agrees with what boto3 sees.
                    head = self.s3.head_object(Bucket=self.bucket, Key=key)
                    self.assertEqual(result["objects"], [{
                        "url": "s3://%s/%s/%s" % (HOST_PORT, self.bucket, key), "bytes": got[key],
                        "etag": head["ETag"].strip('"')}])
            # Objects the library cannot look at (a gateway it does not trust) are no confirmed backup.
            session = self.lib.start(self.config(sim, ca_file=None))
            try:
                with self.assertRaises(self.sqlkeep.Error) as e:
                    session.wait(timeout_s=120)
            finally:
                session.free()
            self.assertRegex(str(e.exception), r"^S3 object check of s3://.*\.bak failed: SSL certificate problem")
            # The command line with the s3 target in its config file (0600).
            path = os.path.join(sim.dir, "backup.json")
            with open(path, "w") as f:
                os.fchmod(f.fileno(), 0o600)
                json.dump(dict(self.config(sim), backup_type="differential"), f)
            env = dict(os.environ, SQLKEEP_LIB=ARGS["lib"])
            run = subprocess.run([ARGS["sqlkeep"], "backup", "--config", path], env=env, capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn(self.secret, run.stdout + run.stderr)
            self.assertEqual(len(self.objects("nightly/SQLSIM01/Small/DIFF/")), 1)
            # The --s3-* flags, the secret from the environment.
            plain = {k: v for k, v in self.config(sim).items() if k != "s3"}
            path = os.path.join(sim.dir, "server.json")
            with open(path, "w") as f:
                os.fchmod(f.fileno(), 0o600)
                json.dump(plain, f)
            env = dict(os.environ, SQLKEEP_LIB=ARGS["lib"], SQLKEEP_S3_SECRET=self.secret)
            run = subprocess.run([ARGS["sqlkeep"], "backup", "--config", path, "--type", "log",
                                  "--s3-endpoint", os.environ["S3_ENDPOINT"], "--s3-bucket", self.bucket,
                                  "--s3-prefix", "flags", "--s3-access-key", self.access,
                                  "--s3-ca-file", os.environ["S3_CA_FILE"]],
                                 env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn(self.secret, run.stdout + run.stderr)
            self.assertEqual(len(self.objects("flags/SQLSIM01/Small/LOG/")), 1)
            # The credential was made once and then updated: one row.
            rows, _ = sim.run("SELECT name, credential_identity FROM sys.credentials")
            self.assertEqual(rows, [["s3://%s/%s" % (HOST_PORT, self.bucket), "S3 Access Key"]])
            # Refused before anything is sent: a session whose batches may go in clear.
            with self.assertRaises(self.sqlkeep.Error) as e:
                self.lib.start(dict(self.config(sim), encrypt="optional"))
            self.assertIn("s3 needs encrypt", str(e.exception))
        finally:
            log = sim.stop()
        self.assertNotIn(self.secret, log)
        old = Sim(SCENARIO + "version 15.0.4345.5\n", tls_args())
        try:
            session = self.lib.start(self.config(old))
            try:
                with self.assertRaises(self.sqlkeep.Error) as e:
                    session.wait(timeout_s=60)
            finally:
                session.free()
            self.assertIn("S3 backups need SQL Server 2022 (version 16) or later; this server is version 15",
                          str(e.exception))
        finally:
            log = old.stop()
        # Nothing but the edition check reached the old server.
        self.assertNotIn("CREDENTIAL", log)
        self.assertNotIn("BACKUP", log)


if __name__ == "__main__":
    unittest_main(ARGS, ["sim", "lib", "sqlkeep"])

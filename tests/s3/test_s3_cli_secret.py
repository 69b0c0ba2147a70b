#!/usr/bin/python3
"""The CLI's S3 secret key, against the Ceph gateway of ceph.sh: while a
backup into the bucket runs, the sqlkeep process shows the secret neither
in its start environment nor in its command line (/proc/PID/environ,
/proc/PID/cmdline) and, past the one copy the library's session keeps for
its requests, nowhere in its memory; the secret never reaches its output,
its trace or the simulator's log. For each of the secret's sources:
SQLKEEP_S3_SECRET, --s3-secret-file and the config file's secret_key.

Usage (ctest runs it inside tests/s3/ceph.sh run --):
  test_s3_cli_secret.py --sim BIN --lib SO --sqlkeep BIN [unittest args]

The backup is held open by the simulator's progress, spread over many
seconds, and stopped with SIGTERM once the inspection is done. Failures
name what was found, never the bytes read.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import s3tool  # noqa: E402
from s3tool import keys, write_private  # noqa: E402
from interrupt import interrupt_when  # noqa: E402
from secretscan import memory_copies, start_texts  # noqa: E402
from simfixture import start_scenario_sim  # noqa: E402
from tdstest import stop_server, unittest_main  # noqa: E402

ARGS = {"sim": None, "lib": None, "sqlkeep": None}
SIM_PASSWORD = "Sim-S3-Cli-Fixture-Pw-41c9"
BUCKET = "sqlkeep-cli-secret"
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ "


class CliSecret(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s3tool.client().create_bucket(Bucket=BUCKET)
        cls.access, cls.secret = keys()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sqlkeep-s3-cli.")
        tls = os.path.join(os.environ["S3_DIR"], "tls")
        # TLS for the whole session (the gateway's certificate, of the test
        # CA) and the progress spread over a minute: the backup stays open.
        self.sim, self.port = start_scenario_sim(
            ARGS["sim"], self.dir, "database Small 12 FULL\n", os.path.join(self.dir, "data"),
            args=["--backup-ms", "60000", "--s3-ca-file", os.environ["S3_CA_FILE"], "--encryption", "on",
                  "--tls-cert", os.path.join(tls, "rgw.crt"), "--tls-key", os.path.join(tls, "rgw.key")],
            env=dict(os.environ, SQLKEEP_SIM_PASSWORD=SIM_PASSWORD))

    def tearDown(self):
        stop_server(self.sim)
        with open(os.path.join(self.dir, "sim.log")) as f:
            log = f.read()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.assertFalse(self.secret in log, "the S3 secret is in the simulator's log")

    def test_the_secret_shows_nowhere_while_the_backup_runs(self):
        server = {"host": "127.0.0.1", "port": self.port, "user": "sa", "database": "Small",
                  "encrypt": "mandatory", "ca_file": os.environ["S3_CA_FILE"]}
        target = {"endpoint": os.environ["S3_ENDPOINT"], "bucket": BUCKET, "access_key": self.access,
                  "ca_file": os.environ["S3_CA_FILE"]}
        flags = ["--s3-endpoint", os.environ["S3_ENDPOINT"], "--s3-bucket", BUCKET, "--s3-access-key", self.access,
                 "--s3-ca-file", os.environ["S3_CA_FILE"]]
        secret_file = os.path.join(self.dir, "s3.secret")
        write_private(secret_file, self.secret + "\n")
        # (source, the config file's members, extra arguments, extra environment)
        cases = [
            ("environment", server, flags, {"SQLKEEP_S3_SECRET": self.secret}),
            ("secret file", server, flags + ["--s3-secret-file", secret_file], {}),
            ("config file", dict(server, s3=dict(target, secret_key=self.secret)), [], {}),
        ]
        with open(ARGS["sqlkeep"], "rb") as f:
            instrumented = b"__asan_init" in f.read()
        for source, doc, args, env_extra in cases:
            with self.subTest(source=source):
                config = os.path.join(self.dir, "backup.json")
                write_private(config, json.dumps(dict(doc, s3=dict(doc["s3"], prefix=source.replace(" ", "-")))
                                                 if "s3" in doc else doc))
                trace = os.path.join(self.dir, "trace-%s.txt" % source.replace(" ", "-"))
                env = dict(os.environ, SQLKEEP_PASSWORD=SIM_PASSWORD, SQLKEEP_TRACE=trace, **env_extra)
                env.pop("SQLKEEP_LIB", None)
                cmd = [ARGS["sqlkeep"], "--lib", ARGS["lib"], "backup", "--config", config] + args
                p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
                seen = {}

                def inspect(pid):
                    seen.update(start_texts(pid))
                    seen["copies"] = memory_copies(pid, self.secret)
                    seen["probe"] = memory_copies(pid, self.access)  # the scan sees what is there

                # A progress line: the credential is made, the BACKUP runs.
                out, err, _ = interrupt_when(self, p, re.compile(r"^%s\[Small\] [1-9]\d?%% " % STAMP, re.M),
                                             signal.SIGTERM, before=inspect)
                self.assertEqual(p.returncode, 143, err.decode(errors="replace").replace(self.secret, "****"))
                secret = self.secret.encode()
                self.assertFalse(b"SQLKEEP_S3_SECRET" in seen["environ"], "the variable is in /proc/PID/environ")
                self.assertFalse(secret in seen["environ"], "the secret is in /proc/PID/environ")
                self.assertFalse(secret in seen["cmdline"], "the secret is in /proc/PID/cmdline")
                self.assertGreater(seen["probe"], 0)
                if not instrumented:  # the address sanitizer's runtime keeps its own copy of the start environment
                    # The session's own copy, for its signed requests to the bucket after the backup.
                    self.assertLessEqual(seen["copies"], 1, "copies of the secret in the memory of sqlkeep")
                self.assertFalse(secret in out + err, "the secret is in the output")
                with open(trace, "rb") as f:
                    text = f.read()
                self.assertIn(b"CREDENTIAL [s3://", text)  # the trace saw the statement
                self.assertFalse(secret in text, "the secret is in the trace")


if __name__ == "__main__":
    unittest_main(ARGS, ["sim", "lib", "sqlkeep"])

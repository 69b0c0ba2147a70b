#!/usr/bin/env python3
"""The unattended examples in examples/unattended: the systemd units pass
systemd-analyze verify (skipped, saying so, where the tool is missing), the
example plan is one sqlkeep run reads, the cron line has its fields, and
the Kubernetes manifest is a CronJob per shard that runs sqlkeep run.

Usage (ctest passes these):
  test_examples.py --sqlkeep BIN --lib SO [unittest args]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True
from tdstest import unittest_main  # noqa: E402

ARGS = {"sqlkeep": None, "lib": None}
HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "unattended")
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with python3-yaml


def example(name):
    with open(os.path.join(HERE, name)) as f:
        return f.read()


class Examples(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="examples-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_systemd_units_verify(self):
        tool = shutil.which("systemd-analyze")
        if tool is None:
            self.skipTest("systemd-analyze is not installed: the units were not verified")
        # The unit names the installed program; here the one of this build.
        for name in ("sqlkeep-backup.service", "sqlkeep-backup.timer"):
            with open(os.path.join(self.tmp, name), "w") as f:
                f.write(example(name).replace("/usr/bin/sqlkeep", os.path.abspath(ARGS["sqlkeep"])))
        p = subprocess.run([tool, "verify", "sqlkeep-backup.service", "sqlkeep-backup.timer"], cwd=self.tmp,
                           capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, SYSTEMD_LOG_LEVEL="warning"))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout + p.stderr, "")

    def test_the_plan_reads_and_stops_at_its_missing_password_file(self):
        # Read as sqlkeep run reads it: every key known, then the password
        # file, which does not exist here; nothing is connected to.
        plan = os.path.join(self.tmp, "plan.json")
        with open(plan, "w") as f:
            f.write(example("plan.json"))
        env = dict(os.environ)
        env.pop("SQLKEEP_PASSWORD", None)
        p = subprocess.run([ARGS["sqlkeep"], "run", plan, "--lib", ARGS["lib"]], capture_output=True, text=True,
                           timeout=60, env=env)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("/etc/sqlkeep/secrets/backup_operator", p.stderr)
        self.assertNotIn("unknown key", p.stderr)

    def test_cron_line(self):
        lines = [l for l in example("sqlkeep.cron").splitlines() if l.strip() and not l.startswith("#")]
        self.assertEqual(len(lines), 1)
        fields = lines[0].split()
        self.assertEqual(fields[:5], ["0", "1", "*", "*", "*"])
        self.assertEqual(fields[5], "sqlkeep")  # /etc/cron.d lines name the user
        self.assertEqual(fields[6:8], ["/usr/bin/sqlkeep", "run"])
        service = example("sqlkeep-backup.service")
        self.assertIn(" ".join(fields[6:]), service, "the cron line and the service run the same command")

    def test_kubernetes_cronjob(self):
        code = ("import json, sys, yaml\n"
                "print(json.dumps(list(yaml.safe_load_all(open(sys.argv[1])))))")
        p = subprocess.run([SYSTEM_PYTHON, "-c", code, os.path.join(HERE, "cronjob.yaml")], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        import json
        docs = json.loads(p.stdout)
        self.assertEqual([d["kind"] for d in docs], ["CronJob"])
        cron = docs[0]["spec"]  # the manifest's own field names
        self.assertEqual(cron["concurrencyPolicy"], "Forbid")
        pod = cron["jobTemplate"]["spec"]["template"]["spec"]
        self.assertEqual(pod["restartPolicy"], "Never")
        args = pod["containers"][0]["args"]
        self.assertEqual(args[:2], ["run", "/etc/sqlkeep/plan.json"])
        self.assertIn("--metrics", args)
        secrets = [v for v in pod["volumes"] if "secret" in v]
        self.assertEqual(secrets[0]["secret"]["defaultMode"], 0o400)


if __name__ == "__main__":
    unittest_main(ARGS, ["sqlkeep", "lib"])

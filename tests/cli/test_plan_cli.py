#!/usr/bin/env python3
"""sqlkeep run: a plan file's jobs against sqlkeep-sim, its report and its
metrics (read with the Prometheus text-format parser of Debian's
python3-prometheus-client), its errors with line and key, and a fleet of
simulated servers with one down and one refusing the login.

Usage (ctest passes these):
  test_plan_cli.py --sqlkeep BIN --lib SO --sim BIN [unittest args]
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True
from simfixture import start_scenario_sim  # noqa: E402
from tdstest import stop_server, unittest_main  # noqa: E402

ARGS = {"sqlkeep": None, "lib": None, "sim": None}
PASSWORD = "Plan-Fixture-Pw-3e"   # fixtures of this test's scenarios
OTHER_PASSWORD = "Other-Fixture-Pw-8a"
DEADLINE_S = 180
# Debian's interpreter, where python3-prometheus-client is installed.
SYSTEM_PYTHON = "/usr/bin/python3"
PARSE_METRICS = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        out.append([s.name, s.labels, s.value])
print(json.dumps(out))
"""

SCENARIO = """
login sa {pw}
database Sales 4 FULL
database Staging 2 SIMPLE
database Archive 2 FULL offline
database Reports 2 FULL
read-only Reports
backup-ms 10
"""
FLEET_SCENARIO = """
login sa {pw}
database Sales 2 FULL
database HR 2 FULL
database Stock 2 SIMPLE
database Web 2 FULL
backup-ms {ms}
"""


def metrics(path):
    """The samples of a metrics file, as the Prometheus parser reads them."""
    p = subprocess.run([SYSTEM_PYTHON, "-c", PARSE_METRICS, path], capture_output=True, text=True,
                       timeout=DEADLINE_S)
    if p.returncode != 0:
        raise AssertionError("the Prometheus parser refused %s: %s" % (path, p.stderr))
    return [(n, l, v) for n, l, v in json.loads(p.stdout)]


def sample(samples, name, **labels):
    found = [v for n, l, v in samples if n == name and all(l.get(k) == w for k, w in labels.items())]
    if len(found) != 1:
        raise AssertionError("%d samples of %s %s" % (len(found), name, labels))
    return found[0]


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plan-cli-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.pw = self.write("pw", PASSWORD, 0o600)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def sim(self, scenario, name="sim"):
        proc, port = start_scenario_sim(ARGS["sim"], self.tmp, scenario, os.path.join(self.tmp, name + "-data"),
                                        name=name)
        self.addCleanup(stop_server, proc)
        return port

    def run_cli(self, *args, env_password=None):
        env = dict(os.environ)
        env.pop("SQLKEEP_LIB", None)
        env.pop("SQLKEEP_PASSWORD", None)
        if env_password is not None:
            env["SQLKEEP_PASSWORD"] = env_password
        p = subprocess.run([ARGS["sqlkeep"], "run", "--lib", ARGS["lib"]] + list(args), capture_output=True,
                           text=True, env=env, timeout=DEADLINE_S)
        for secret in (PASSWORD, OTHER_PASSWORD):
            self.assertNotIn(secret, p.stdout + p.stderr)
        return p

    def read_json(self, path):
        with open(path) as f:
            return json.load(f)


class Plan(Base):
    def test_jobs_in_order_with_report_and_metrics(self):
        port = self.sim(SCENARIO.format(pw=PASSWORD))
        plan = self.write("plan.json", json.dumps({
            "defaults": {"host": "127.0.0.1", "port": port, "user": "sa", "password_file": self.pw,
                         "out": "/var/opt/mssql/data/"},
            "jobs": [
                {"name": "logs first", "databases": "USER_DATABASES", "backup_type": "log",
                 "change_backup_type": True},
                {"name": "then fulls", "databases": ["Sales", "Staging"], "options": {"checksum": False},
                 "file_name": "{database}_{type}_second.bak"},
            ]}, indent=2))
        report, prom = os.path.join(self.tmp, "report.json"), os.path.join(self.tmp, "sqlkeep.prom")
        p = self.run_cli(plan, "--report", report, "--metrics", prom, "-q")
        self.assertEqual(p.returncode, 0, p.stderr)
        r = self.read_json(report)
        self.assertEqual(r["exit_status"], 0)
        self.assertEqual([j["job"] for j in r["jobs"]], ["logs first", "then fulls"])
        first = {d["database"]: d for d in r["jobs"][0]["databases"]}
        self.assertEqual((first["Sales"]["backup_type"], first["Sales"]["asked"], first["Sales"]["changed_because"]),
                         ("full", "log", "no full backup"))
        self.assertEqual(first["Staging"]["result"], "skipped")
        self.assertEqual(first["Staging"]["reason"], "SIMPLE recovery model: no log backup")
        self.assertEqual(first["Archive"]["reason"], "database is offline")
        self.assertEqual(first["Reports"]["result"], "done")  # read-only, but a full in place of the log
        self.assertEqual(r["counts"], {"done": 4, "failed": 0, "skipped": 2, "changed": 2, "deleted_files": 0})
        self.assertFalse([f for f in os.listdir(self.tmp) if ".tmp." in f], "a temporary file was left")
        second = {d["database"]: d for d in r["jobs"][1]["databases"]}
        self.assertEqual(second["Sales"]["out_paths"], ["/var/opt/mssql/data/Sales_FULL_second.bak"])

        s = metrics(prom)
        server = "127.0.0.1:%d" % port
        self.assertEqual(sample(s, "sqlkeep_backup_last_result", server=server, database="Staging",
                                backup_type="full"), 0)
        self.assertEqual(sample(s, "sqlkeep_backup_last_result", server=server, database="Staging",
                                backup_type="log"), 2)
        self.assertGreater(sample(s, "sqlkeep_backup_last_size_bytes", database="Sales", backup_type="full"), 0)
        self.assertEqual(sample(s, "sqlkeep_run_databases", result="done"), 4)
        self.assertEqual(sample(s, "sqlkeep_run_exit_status"), 0)
        sales_success = sample(s, "sqlkeep_backup_last_success_timestamp_seconds", database="Sales",
                               backup_type="full")

        # The next run fails (the server is told a wrong password): the
        # report and the metrics are written all the same, and the last
        # success time of each database stays what it was.
        self.write("pw", "not-the-password", 0o600)
        p = self.run_cli(plan, "--report", report, "--metrics", prom, "-q")
        self.assertEqual(p.returncode, 3, p.stderr)
        r = self.read_json(report)
        self.assertEqual(r["exit_status"], 3)
        self.assertIn("Login failed", r["jobs"][0]["error"])
        s = metrics(prom)
        self.assertEqual(sample(s, "sqlkeep_run_exit_status"), 3)
        self.assertEqual(sample(s, "sqlkeep_backup_last_success_timestamp_seconds", database="Sales",
                                backup_type="full"), sales_success)

    def test_exit_status_of_a_partial_run_and_the_environment_password(self):
        port = self.sim(SCENARIO.format(pw=PASSWORD))
        plan = self.write("plan.json", json.dumps({"jobs": [
            {"host": "127.0.0.1", "port": port, "user": "sa", "password_env": "SQLKEEP_PASSWORD",
             "out": "/var/opt/mssql/data/", "databases": "Sales,Missing"}]}))
        p = self.run_cli(plan, "-q", env_password=PASSWORD)
        self.assertEqual(p.returncode, 4, p.stderr)
        self.assertIn("no database 'Missing'", p.stderr)

    def test_plan_errors_name_the_line_and_the_key(self):
        cases = [
            ("unknown key", '{"jobs": [\n  {"user": "sa",\n   "databses": "Sales"}\n]}',
             "line 3: unknown key 'databses' in job 1 (the nearest known key is 'databases')"),
            ("an unknown library option", '{"jobs": [{"user": "sa", "out": "/b/", "databases": "A",\n'
             ' "password_file": "/x",\n "options": {\n  "compresion": true}}]}',
             "line 4: unknown key 'compresion' in the options of job 1 (the nearest known key is 'compression')"),
            ("a password in the plan", '{"jobs": [{"user": "sa",\n "password": "x"}]}',
             "line 2: a plan holds no password: use password_file or password_env in job 1"),
            ("a missing key", '{"jobs": [\n {"user": "sa", "out": "/b/", "password_file": "/x"}]}',
             "line 2: 'databases' is required in job 1"),
            ("not JSON", '{"jobs": [\n  {"user": "sa",,}]}', "parse error at line 2"),
            ("no jobs", '{"jobs": []}', "line 1: the plan needs \"jobs\""),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                plan = self.write("bad.json", text)
                report = os.path.join(self.tmp, "report.json")
                p = self.run_cli(plan, "--report", report)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(want, p.stderr)
                self.assertIn(want, self.read_json(report)["error"])

    def test_a_missing_password_stops_before_any_backup(self):
        port = self.sim(SCENARIO.format(pw=PASSWORD))
        plan = self.write("plan.json", json.dumps({"jobs": [
            {"host": "127.0.0.1", "port": port, "user": "sa", "password_file": self.pw, "out": "/var/opt/mssql/data/",
             "databases": "Sales"},
            {"host": "127.0.0.1", "port": port, "user": "sa", "password_env": "PLAN_TEST_UNSET_PW",
             "out": "/var/opt/mssql/data/", "databases": "Sales"}]}))
        p = self.run_cli(plan, "-q")
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("PLAN_TEST_UNSET_PW is not set", p.stderr)
        self.assertEqual(p.stdout, "")  # the first job never ran


class Fleet(Base):
    def free_port(self):
        """A loopback port nothing listens on."""
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port

    def test_eight_servers_one_down_one_refusing_the_login(self):
        servers = []
        for i in range(8):
            pw = OTHER_PASSWORD if i == 5 else PASSWORD
            port = self.sim(FLEET_SCENARIO.format(pw=pw, ms=10), "sim%d" % i)
            servers.append({"name": "db%d" % i, "host": "127.0.0.1", "port": port})
        servers[2]["port"] = self.free_port()  # down
        inventory = self.write("servers.json", json.dumps({"servers": servers}))
        plan = self.write("plan.json", json.dumps({"jobs": [
            {"user": "sa", "password_file": self.pw, "out": "/var/opt/mssql/data/", "databases": "USER_DATABASES",
             "backup_type": "log", "change_backup_type": True, "login_timeout": 5}]}))
        report, prom = os.path.join(self.tmp, "fleet.json"), os.path.join(self.tmp, "fleet.prom")
        p = self.run_cli(plan, "--inventory", inventory, "--parallel", "4", "--report", report, "--metrics", prom)
        self.assertEqual(p.returncode, 4, p.stderr)
        r = self.read_json(report)
        by_server = {j["server"]: j for j in r["jobs"]}
        self.assertEqual(len(by_server), 8, sorted(by_server))
        for i, s in enumerate(servers):
            j = by_server["127.0.0.1:%d" % s["port"]]
            if i == 2:
                self.assertEqual(j["exit_status"], 3)
                self.assertNotIn("Login failed", j["error"])
            elif i == 5:
                self.assertEqual(j["exit_status"], 3)
                self.assertIn("Login failed for user 'sa'", j["error"])
            else:
                self.assertEqual(j["exit_status"], 0, j)
                results = {d["database"]: (d["result"], d.get("backup_type")) for d in j["databases"]}
                self.assertEqual(results, {"Sales": ("done", "full"), "HR": ("done", "full"),
                                           "Web": ("done", "full"), "Stock": ("skipped", "log")})
        self.assertEqual(r["counts"]["done"], 18)
        self.assertEqual(r["counts"]["skipped"], 6)
        self.assertEqual(r["counts"]["failed"], 2)
        for i in range(8):
            self.assertIn("db%d: " % i, p.stdout)
        s = metrics(prom)
        self.assertEqual(sample(s, "sqlkeep_run_databases", result="done"), 18)
        self.assertEqual(sample(s, "sqlkeep_run_exit_status"), 4)
        self.assertEqual(len([1 for n, l, v in s if n == "sqlkeep_backup_last_result"]), 24)

    def test_inventory_errors(self):
        plan = self.write("plan.json", json.dumps({"jobs": [
            {"user": "sa", "password_file": self.pw, "out": "/b/", "databases": "Sales"}]}))
        for name, inv, want in (
                ("a password", {"servers": [{"host": "h", "password": "x"}]}, "an inventory holds no password"),
                ("a typo", {"servers": [{"hots": "h"}]}, "the nearest known key is 'host'"),
                ("no servers", {"servers": []}, "at least one server")):
            with self.subTest(name):
                p = self.run_cli(plan, "--inventory", self.write("inv.json", json.dumps(inv)))
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(want, p.stderr)


if __name__ == "__main__":
    unittest_main(ARGS, ["sqlkeep", "lib", "sim"])

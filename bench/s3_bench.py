#!/usr/bin/python3
"""A 1 GB backup into S3 through the library: sqlkeep-sim uploads its
simulated backup into the Ceph gateway of tests/s3/ceph.sh (a real
multipart upload over https), the library's session makes the credential,
names the object and checks it with HEAD afterwards. The figures: the
transfer's rate and the library's own S3 work beside it.

usage (scripts/bench.sh runs it when Ceph is installed):
  tests/s3/ceph.sh run -- /usr/bin/python3 bench/s3_bench.py --build DIR [--rounds N] [--megabytes MB]

How the two are told apart: each session writes the library's trace, whose
lines carry the monotonic clock (CLOCK_MONOTONIC) of the library's thread.

  transfer      from the BACKUP statement's line to the last line of its
                answer (the totals come after the simulator's last part and
                its CompleteMultipartUpload): the server's work;
  before        from the line of the S3 query (@@SERVERNAME, the size, the
                credential's existence) to the BACKUP statement's line: the
                query and the CREATE/ALTER CREDENTIAL statement with their
                answers, the stripes and the object names;
  after         from the last line of the BACKUP's answer to the session's
                close, less the server's answers to the statements there
                (from each statement's line to its answer's last line: the
                history query, RESTORE VERIFYONLY, the retention's
                questions): the HEAD of every object and the retention's
                listing and deletions in the bucket; each S3 request's trace
                line gives libcurl's times, and from the end of its TLS
                handshake to the answer's first byte is the gateway's (shown
                apart: radosgw takes some 40 ms per request here, whatever
                the request);
  library       before + after. It holds the simulator's answers to the two
                statements before the backup and the gateway's answers too,
                so it is an upper bound of the library's own work; the
                statements after the backup, the login and the edition
                check are no S3 work and are shown apart.

The first backup of a run (a small database) is a warm-up, not counted: a
fresh cluster creates a pool on its first multipart upload (about 2 s) and
the library loads libcurl on its first S3 session. Each backup is verified
(RESTORE VERIFYONLY: the simulator reads the object back, the server's work)
and runs the retention in the bucket (cleanup_hours 1: it asks msdb and the
bucket, and finds nothing that old to delete), as an agent's backup does.
Each object is checked with boto3 (its size, the library's answer), then
deleted. The password and the keys are fixtures of the run and of ceph.sh;
they never reach the output. Not part of the test command: the goal is
printed, never asserted.
"""
import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "pylib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "s3"))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.dont_write_bytecode = True
from tdstest import start_server, stop_server  # noqa: E402
import s3tool  # noqa: E402
import sqlkeep  # noqa: E402

BUCKET = "sqlkeep-bench"
MIB = 1048576
GOAL_PERCENT = 1.0
LINE = re.compile(r"^(\d+\.\d+) session \d+ (.*)$")
S3_TIMES = re.compile(r"TLS after ([\d.]+) ms, first byte after ([\d.]+) ms")


def trace_events(path):
    """[(seconds, event)] of a trace file, in order."""
    out = []
    with open(path) as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if m:
                out.append((float(m.group(1)), m.group(2)))
    return out


def phases(events):
    """The phases of one S3 backup's trace, in seconds (see the docstring)."""
    def first(pred, start=0):
        for i in range(start, len(events)):
            if pred(events[i][1]):
                return i
        raise ValueError("trace without the expected events")

    def span_end(i):
        """The last line of the answer to the statement at line i."""
        k = i + 1
        while k < len(events) and not (events[k][1].startswith(("batch: ", "s3 ")) or events[k][1] == "close"):
            k += 1
        return k - 1

    t = lambda i: events[i][0]  # noqa: E731
    begin = first(lambda e: e.startswith("begin backup"))
    query = first(lambda e: e.startswith("batch: SELECT CAST(@@SERVERNAME"), begin)
    backup = first(lambda e: e.startswith("batch: BACKUP "), query)
    backup_end = span_end(backup)
    close = first(lambda e: e == "close", backup_end)
    end = first(lambda e: e == "end", close)
    # After the backup: everything but the server's answers to the
    # statements (history, verification, the retention's questions).
    statements = sum(t(span_end(i)) - t(i) for i in range(backup_end + 1, close)
                     if events[i][1].startswith("batch: "))
    gateway, requests = 0.0, []
    for _, e in events[backup_end + 1:close]:
        m = S3_TIMES.search(e)
        if e.startswith("s3 ") and m:
            gateway += (float(m.group(2)) - float(m.group(1))) / 1000
            requests.append(e.split(" ", 2)[1])
    return {
        "transfer": t(backup_end) - t(backup),
        "before": t(backup) - t(query),
        "after": t(close) - t(backup_end) - statements,
        "statements": statements,
        "gateway": gateway,
        "requests": requests,
        "session": t(end) - t(begin),
    }


def cpu_seconds(pid):
    """User and system CPU time of process pid so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def summary(values):
    return statistics.median(values), min(values), max(values)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--megabytes", type=int, default=1024, help="the database's size, MiB (the object's, plus 64 KiB)")
    a = ap.parse_args()
    for var in ("S3_ENDPOINT", "S3_CA_FILE", "S3_KEYS_FILE", "S3_DIR"):
        if var not in os.environ:
            ap.error("run it inside tests/s3/ceph.sh run -- (%s is not set)" % var)
    build = os.path.abspath(a.build)
    tmp = tempfile.mkdtemp(prefix="sqlkeep-s3bench-")
    password = "Bench-S3-" + os.urandom(6).hex()  # a fixture of this run
    scenario = os.path.join(tmp, "scenario.txt")
    with open(scenario, "w") as f:
        f.write("database Warm 8 FULL\ndatabase Big %d FULL\n" % a.megabytes)
    tls = os.path.join(os.environ["S3_DIR"], "tls")
    ca = os.environ["S3_CA_FILE"]
    with open(os.environ["S3_KEYS_FILE"]) as f:
        access, secret = f.read().split()[:2]
    s3 = s3tool.client()
    s3.create_bucket(Bucket=BUCKET)
    # The server's TLS for the whole session with the gateway's certificate
    # (the test CA's): the library sends the S3 secret only so.
    sim, port = start_server(os.path.join(build, "tools", "sqlkeep-sim", "sqlkeep-sim"),
                             ["--scenario", scenario, "--backup-ms", "0", "--data", tmp, "--s3-ca-file", ca,
                              "--url-size-divisor", "1", "--encryption", "on",
                              "--tls-cert", os.path.join(tls, "rgw.crt"), "--tls-key", os.path.join(tls, "rgw.key")],
                             dict(os.environ, SQLKEEP_SIM_PASSWORD=password), os.path.join(tmp, "sim.log"))
    lib = sqlkeep.Library(os.path.join(build, "quorvex-sqlkeep.so"))
    figures = {"transfer": [], "before": [], "after": [], "statements": [], "gateway": [], "session": [], "mb_s": [],
               "sim_cpu": []}
    failed = 0
    try:
        for r in range(a.rounds + 1):
            database = "Warm" if r == 0 else "Big"
            trace = os.path.join(tmp, "trace-%d.txt" % r)
            doc = {"host": "127.0.0.1", "port": port, "user": "sa", "password": password, "database": database,
                   "encrypt": "mandatory", "ca_file": ca, "compression": False, "verify": True, "cleanup_hours": 1,
                   "trace": trace,
                   "s3": {"endpoint": os.environ["S3_ENDPOINT"], "bucket": BUCKET, "prefix": "bench/r%d" % r,
                          "access_key": access, "secret_key": secret, "ca_file": ca}}
            sim_cpu = cpu_seconds(sim.pid)
            session = lib.start(doc)
            try:
                result = session.wait(poll_s=0.05, timeout_s=1800)
            except sqlkeep.Error as e:
                print("round %d failed: %s" % (r, e), file=sys.stderr)
                failed += 1
                continue
            finally:
                session.free()
            sim_cpu = cpu_seconds(sim.pid) - sim_cpu
            # What landed, seen by boto3: one object of the size the library reported.
            obj = result["objects"][0]
            key = obj["url"].split("/", 4)[4]
            size = s3.head_object(Bucket=BUCKET, Key=key)["ContentLength"]
            if size != obj["bytes"] or (r > 0 and size != a.megabytes * MIB + 65536):
                print("round %d: the object holds %d bytes, the library saw %d" % (r, size, obj["bytes"]),
                      file=sys.stderr)
                failed += 1
            s3.delete_object(Bucket=BUCKET, Key=key)
            if r == 0:
                continue  # the warm-up
            p = phases(trace_events(trace))
            for k in ("transfer", "before", "after", "statements", "gateway", "session"):
                figures[k].append(p[k])
            figures["mb_s"].append(size / MIB / p["transfer"])
            figures["sim_cpu"].append(sim_cpu)
            library_ms = (p["before"] + p["after"]) * 1000
            requests = "S3 requests after it: " + (", ".join(p["requests"]) or "none")
            print("round %d of %d: %.0f MiB in %.2f s (%.1f MiB/s); library %.1f ms "
                  "(before %.1f, after %.1f), %.3f %% of the transfer; %s" % (
                      r, a.rounds, size / MIB, p["transfer"], size / MIB / p["transfer"], library_ms,
                      p["before"] * 1000, p["after"] * 1000, library_ms / 10 / p["transfer"], requests), flush=True)
    finally:
        stop_server(sim)
        shutil.rmtree(tmp, ignore_errors=True)
    if not figures["transfer"]:
        print("no round completed", file=sys.stderr)
        return 1
    transfer = summary(figures["transfer"])
    before = summary([x * 1000 for x in figures["before"]])
    after = summary([x * 1000 for x in figures["after"]])
    library = summary([(b + c) * 1000 for b, c in zip(figures["before"], figures["after"])])
    gateway = summary([x * 1000 for x in figures["gateway"]])
    own = summary([(b + c - g) * 1000 for b, c, g in zip(figures["before"], figures["after"], figures["gateway"])])
    statements = summary([x * 1000 for x in figures["statements"]])
    rest = summary([(s - t - b - c - d) * 1000 for s, t, b, c, d in zip(
        figures["session"], figures["transfer"], figures["before"], figures["after"], figures["statements"])])
    rate = summary(figures["mb_s"])
    ratio = summary([100 * (b + c) / t for b, c, t in zip(figures["before"], figures["after"],
                                                        figures["transfer"])])
    print()
    print("S3 backup of %d MiB into Ceph on loopback, %d rounds (median, spread min-max):" % (
        a.megabytes, len(figures["transfer"])))
    print("  transfer (the BACKUP statement)   %8.2f s    (%.2f-%.2f), %.1f MiB/s (%.1f-%.1f)" % (
        transfer + rate))
    print("  library's S3 work                 %8.1f ms   (%.1f-%.1f)" % library)
    print("    before the BACKUP (query, credential, names) %.1f ms (%.1f-%.1f)" % before)
    print("    after it (HEAD, the retention in the bucket)  %.1f ms (%.1f-%.1f)" % after)
    print("      of which the gateway's answers             %.1f ms (%.1f-%.1f)" % gateway)
    print("  library's S3 work without the gateway's answers %.1f ms (%.1f-%.1f)" % own)
    print("  the statements after the backup (history, VERIFYONLY, retention) %.1f ms (%.1f-%.1f)" % statements)
    print("  rest of the session (login, edition check)      %.1f ms (%.1f-%.1f)" % rest)
    print("  the simulator's CPU in the session (upload and read-back) %.2f s (%.2f-%.2f)"
          % summary(figures["sim_cpu"]))
    print("goals (medians of this run):")
    met = ratio[0] <= GOAL_PERCENT
    goal = "library's S3 work ÷ transfer time, %d MiB backup" % a.megabytes
    print("  %-58s %7.3f %%  (goal ≤ %g %%) %s" % (goal, ratio[0], GOAL_PERCENT, "met" if met else "NOT met"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

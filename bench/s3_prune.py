#!/usr/bin/python3
"""One library cleanup of a neglected bucket: N expired objects recorded in
msdb, listed, chosen and deleted by a single backup's retention.

usage (inside the one-node Ceph of tests/s3/ceph.sh):
  CEPH_MAX_S=S tests/s3/ceph.sh run -- /usr/bin/python3 bench/s3_prune.py --build DIR [--objects N]

(the gateway's life, CEPH_MAX_S, default 900 s, must outlast the seeding:
about 0.15 s an object, so some 1600 s for 10 000).

sqlkeep-sim records the objects as its own backups do: full backups of one
database, 64 URLs each (the server's limit), made three days ago by the
simulator's clock (--clock-file), each a real multipart upload into the
gateway (not timed: about 150 ms an object here, one TLS connection per
request). Then, with the clock back at now, three sessions of the library
back the database up into the same prefix:

  baseline  a backup without a cleanup (the backup, its HEAD check, its
            verification);
  dry run   the same with cleanup_hours 24 and cleanup_dry_run: the msdb
            questions, the choice and the bucket's listing;
  cleanup   the same for real: also the DeleteObjects requests.

The cleanup's figure is the cleanup session less the baseline. Every object
is checked gone with boto3 afterwards. The password and the keys are
fixtures of the run and of ceph.sh; they never reach the output. Not part of
the test command: the goal is printed, never asserted.
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "pylib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "s3"))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.dont_write_bytecode = True
import s3tool  # noqa: E402
import test_s3_sim  # noqa: E402
import sqlkeep  # noqa: E402

BUCKET = "sqlkeep-prune"
STRIPES = 64
DAY_S = 86400
GOAL_S = 5.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--objects", type=int, default=10000)
    args = ap.parse_args()
    test_s3_sim.ARGS["sim"] = os.path.join(args.build, "tools", "sqlkeep-sim", "sqlkeep-sim")
    from test_s3_sim import HOST_PORT, SIM_PASSWORD, Sim, keys, tls_args
    os.environ["TZ"] = "UTC"
    lib = sqlkeep.Library(os.path.join(args.build, "quorvex-sqlkeep.so"))
    s3 = s3tool.client()
    s3.create_bucket(Bucket=BUCKET)
    access, secret = keys()
    tmp = tempfile.mkdtemp(prefix="sqlkeep-s3-prune.")
    secret_file = os.path.join(tmp, "s3.secret")
    s3tool.write_private(secret_file, secret + "\n")
    clock = os.path.join(tmp, "clock")
    with open(clock, "w") as f:
        f.write(str(-3 * DAY_S))
    sim = Sim("database Many 1 FULL\n", ["--s3-ca-file", os.environ["S3_CA_FILE"], "--clock-file", clock]
              + tls_args())

    def url(key):
        return "s3://%s/%s/%s" % (HOST_PORT, BUCKET, key)

    def session(**extra):
        doc = {"host": "127.0.0.1", "port": sim.port, "user": "sa", "password": SIM_PASSWORD,
               "database": "Many", "encrypt": "mandatory", "ca_file": os.environ["S3_CA_FILE"],
               "s3": {"endpoint": os.environ["S3_ENDPOINT"], "bucket": BUCKET, "prefix": "prune",
                      "access_key": access, "secret_key_file": secret_file, "ca_file": os.environ["S3_CA_FILE"]}}
        doc.update(extra)
        t0 = time.monotonic()
        s = lib.start(doc)
        try:
            answer = s.wait(timeout_s=600)
        finally:
            s.free()
        return time.monotonic() - t0, answer

    try:
        sim.credential("s3://%s/%s" % (HOST_PORT, BUCKET), access, secret)
        seeded = []
        t0 = time.monotonic()
        for n in range(-(-args.objects // STRIPES)):
            count = min(STRIPES, args.objects - len(seeded))
            keys_ = ["prune/SQLSIM01/Many/FULL/Many_FULL_20261230_%06d_%dof%d.bak" % (n, k, count)
                     for k in range(1, count + 1)]
            _, errs = sim.run("BACKUP DATABASE Many TO %s WITH FORMAT" % ", ".join("URL = '%s'" % url(k)
                                                                                 for k in keys_))
            if errs:
                sys.exit("seeding: %s" % (errs,))
            seeded += keys_
            if n % 16 == 15:
                print("seeded %d objects, %.0f s" % (len(seeded), time.monotonic() - t0), flush=True)
        print("seeded %d objects in %.1f s (not part of the figure)" % (len(seeded), time.monotonic() - t0))
        with open(clock, "w") as f:
            f.write("0")
        base_s, a = session()
        dry_s, dry = session(cleanup_hours=24, cleanup_dry_run=True)
        run_s, done = session(cleanup_hours=24)
    finally:
        sim.stop()
    left = set(s3tool.objects(s3, BUCKET, "prune/")) & set(seeded)
    would, deleted = len(dry.get("would_delete", [])), len(done.get("deleted", []))
    print("baseline backup: %.3f s" % base_s)
    print("dry run (msdb, choice, listing): %.3f s, %d objects would go (%.3f s over the baseline)"
          % (dry_s, would, dry_s - base_s))
    print("cleanup (also DeleteObjects): %.3f s, %d objects deleted, %d of the seeded left"
          % (run_s, deleted, len(left)))
    for w in done.get("cleanup_warnings", []):
        print("warning: %s" % w)
    print("one cleanup of %d objects: %.3f s over the baseline (goal: under %.0f s)"
          % (deleted, run_s - base_s, GOAL_S))
    return 0 if deleted == len(seeded) and not left else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The client comparison: the library, FreeTDS db-lib and tedious read the
same prepared answers from one bench-server on a loopback port, beside the
limits of the machine (a raw replay and reader of the same bytes, memcpy).

usage: compare.py [--build DIR] [--rounds N] [--latency-iterations N] [--reps N]

Each round runs every client once per figure, in an order that rotates from
round to round, each figure in a fresh process: login + SELECT 1 + close
(median of the iterations; the process's peak RSS), 100 000 rows (median of
the repetitions), 1 000 000 rows (one pass; the process's peak RSS). Each round also measures
the in-memory walk and memcpy of the 100 000-row payload and, for the
library alone, four backup sessions on a silent server (wake-ups per second
per session, time from cancel to the failed state). Inside TLS (two more
bench-servers, one encrypting the login only and one the whole session, with
a certificate of an authority made for the run): login + SELECT 1 + close in
both, 100 000 rows in the session one (the library's socket reads per query
counted; the raw reader inside TLS from the first byte, the strict form,
as the limit), and the library's checked logins (against ca_file, and against the
system's store: SSL_CERT_FILE names the system bundle with the authority
added) beside a login whose certificate is not checked. The table shows the
median of the rounds with the spread (min-max), and each client's figure
divided by the library's. The password is a fixture made per run and passed
in the environment only. Not part of the test command.

The login + SELECT 1 and row figures are read from bench-replay (prepared
bytes; TLS records encrypted as they are written), the checked logins and
the backup sessions from bench-server (a version query, a silent BACKUP).
The servers run on cores of their own and every client on another one
(--server-cpus, --client-cpus; by default the least busy cores of a
one-second look at /proc/stat), so that the clients do not share a core with
the server or, where the machine allows, with other work. At the end the
goals are printed as ratios of this run's medians, each with its limit.
"""
import argparse
import os
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "pylib"))
sys.dont_write_bytecode = True
from tdstest import start_server, stop_server  # noqa: E402

RUN_TIMEOUT_S = 600
CLIENTS = ["library", "FreeTDS", "tedious", "raw"]


CLIENT_CPUS = None  # the cores every client runs on (set in main)


def busy_cores(allowed, seconds=1.0):
    """{core: share of the time busy} over seconds, for the allowed cores."""
    def sample():
        out = {}
        with open("/proc/stat") as f:
            for l in f:
                name, *fields = l.split()
                if name.startswith("cpu") and name != "cpu" and int(name[3:]) in allowed:
                    v = [int(x) for x in fields]
                    out[int(name[3:])] = (sum(v), v[3] + v[4])  # total, idle + iowait
        return out
    a = sample()
    time.sleep(seconds)
    b = sample()
    return {c: 1 - (b[c][1] - a[c][1]) / max(1, b[c][0] - a[c][0]) for c in a if c in b}


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def run(cmd, env):
    """Runs cmd; ({key: float or text}, None) or (None, its error text)."""
    # Each client reports its own peak (VmHWM): the rusage of a child also
    # counts the pages of this script that it shared before its exec.
    pin = (lambda: os.sched_setaffinity(0, CLIENT_CPUS)) if CLIENT_CPUS else None
    try:
        r = subprocess.run(cmd, capture_output=True, env=env, text=True, timeout=RUN_TIMEOUT_S,
                           preexec_fn=pin)
    except subprocess.TimeoutExpired:
        return None, "timed out"
    out, err = r.stdout, r.stderr
    if r.returncode != 0:
        return None, (err or out).strip() or f"exit status {r.returncode}"
    values = {}
    for line in out.splitlines():
        key, _, value = line.partition(" ")
        try:
            values[key] = float(value)
        except ValueError:
            values[key] = value
    return values, None


def command(client, build, port, iterations, rows, reps, tls=False):
    bench = os.path.join(build, "bench")
    if client == "library":
        return [os.path.join(bench, "bench-lib"), str(port), str(iterations), str(rows), str(reps)]
    if client == "FreeTDS":
        return [os.path.join(bench, "bench-freetds"), str(iterations), str(rows), str(reps)] + (
            ["bench_tls"] if tls else [])
    if client == "tedious":
        return ["node", os.path.join(HERE, "bench_tedious.js"), str(port), str(iterations), str(rows), str(reps)]
    return [os.path.join(bench, "bench-floor")] + (["tls"] if tls else []) + [
        str(port), str(iterations), str(rows), str(reps)]


def available(client, build):
    if client == "FreeTDS":
        return os.path.exists(os.path.join(build, "bench", "bench-freetds"))
    if client == "tedious":
        return shutil.which("node") is not None and os.path.isdir(
            os.path.join(ROOT, "tests", "interop", "node_modules", "tedious"))
    return True


def fmt(v, digits=1):
    return "n/a" if v is None else f"{v:,.{digits}f}"


def summary(values):
    """Median and spread of a list of floats, or None."""
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def print_goals(figures):
    """The goals as ratios of this run's medians, each with its limit."""
    def med(client, key):
        s = summary(figures.get((client, key), []))
        return s[0] if s else None

    def goal(text, value, limit, at_least):
        if value is None:
            print(f"  {text:58} n/a")
            return
        met = value >= limit if at_least else value <= limit
        print(f"  {text:58} {value:7.2f}  (goal {'≥' if at_least else '≤'} {limit:g}) "
              f"{'met' if met else 'NOT met'}")

    def ratio(a, b):
        return a / b if a is not None and b else None

    lib = lambda key: med("library", key)  # noqa: E731
    print("goals (ratios of the medians of this run):")
    goal("checked login, system store ÷ trusted", ratio(med("logins", "system"), med("logins", "trusted")),
         1.5, False)
    goal("login+SELECT 1+close, TLS for the login ÷ raw TLS reader",
         ratio(lib("latency_login_us"), med("raw", "latency_login_us")), 1.2, False)
    goal("login+SELECT 1+close, TLS session ÷ raw TLS reader",
         ratio(lib("latency_session_us"), med("raw", "latency_session_us")), 1.2, False)
    goal("100 000 rows in clear: FreeTDS ÷ library", ratio(med("FreeTDS", "ms_100k"), lib("ms_100k")), 10, True)
    goal("100 000 rows inside TLS: FreeTDS ÷ library",
         ratio(med("FreeTDS", "ms_tls_100k"), lib("ms_tls_100k")), 7, True)
    goal("100 000 rows: library inside TLS ÷ library in clear", ratio(lib("ms_tls_100k"), lib("ms_100k")),
         1.25, False)
    goal("socket reads per 100 000-row TLS query", lib("reads_tls_100k"), 300, False)
    goal("in-memory walk ÷ reference decoder",
         ratio(med("memory", "walk_ms"), med("memory", "reference_ms")), 1.3, False)
    print("  floors: 100 000 rows, library ÷ raw reader: "
          f"clear {fmt(ratio(lib('ms_100k'), med('raw', 'ms_100k')), 2)}, "
          f"TLS {fmt(ratio(lib('ms_tls_100k'), med('raw', 'ms_tls_100k')), 2)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--latency-iterations", type=int, default=200)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--server-cpus", help="cores of the servers (default: the two least busy)")
    ap.add_argument("--client-cpus", help="cores of the clients (default: the next least busy one)")
    a = ap.parse_args()
    global CLIENT_CPUS
    allowed = os.sched_getaffinity(0)
    by_load = sorted(busy_cores(allowed).items(), key=lambda kv: kv[1]) if not (
        a.server_cpus and a.client_cpus) else []
    server_cpus = cpu_list(a.server_cpus) if a.server_cpus else {c for c, _ in by_load[:2]}
    CLIENT_CPUS = cpu_list(a.client_cpus) if a.client_cpus else {
        next(c for c, _ in by_load if c not in server_cpus)}
    if server_cpus & CLIENT_CPUS:
        ap.error("the servers and the clients need cores of their own")
    build = os.path.abspath(a.build)
    tmp = tempfile.mkdtemp(prefix="sqlkeep-bench-")
    password = "Bench-" + secrets.token_hex(8)  # a fixture of this run
    env = dict(os.environ, BENCH_PASSWORD=password)
    # Every thread of the servers inherits these cores.
    os.sched_setaffinity(0, server_cpus)
    try:
        server, port = start_server(os.path.join(build, "bench", "bench-replay"), [], env,
                                    os.path.join(tmp, "replay.log"))
        tls_servers = {}
        for name, setting in (("login", "0"), ("session", "1")):
            tls_servers[name] = start_server(os.path.join(build, "bench", "bench-replay"),
                                             ["--encryption", setting], env, os.path.join(tmp, name + ".log"))
        # The silent BACKUP of the sessions and the version query of the
        # checked logins come from the test server's answers.
        d = os.path.join(tmp, "checked")
        os.mkdir(d)
        plain_server, plain_port = start_server(os.path.join(build, "bench", "bench-server"), [], env,
                                                os.path.join(tmp, "server.log"))
        checked_server, checked_port = start_server(os.path.join(build, "bench", "bench-server"),
                                                    ["--encryption", "1", "--tls-dir", d], env,
                                                    os.path.join(tmp, "checked.log"))
    finally:
        os.sched_setaffinity(0, allowed)
    ca_file = os.path.join(d, "ca.pem")
    bundle = os.path.join(tmp, "bundle.pem")
    with open(bundle, "w") as out:
        for part in ("/etc/ssl/certs/ca-certificates.crt", ca_file):
            if os.path.exists(part):
                with open(part) as f:
                    out.write(f.read())
    tls_port = tls_servers["session"][1]
    conf = os.path.join(tmp, "freetds.conf")
    with open(conf, "w") as f:
        f.write(f"[bench]\n\thost = 127.0.0.1\n\tport = {port}\n\ttds version = 7.4\n"
                "\tencryption = off\n\tclient charset = UTF-8\n")
        f.write(f"[bench_tls]\n\thost = 127.0.0.1\n\tport = {tls_port}\n\ttds version = 7.4\n"
                "\tencryption = require\n\tclient charset = UTF-8\n")
    env["FREETDSCONF"] = conf
    env["NODE_PATH"] = os.path.join(ROOT, "tests", "interop", "node_modules")
    clients = [c for c in CLIENTS if available(c, build)]
    figures = {}  # (client, figure) -> [values per round]

    def add(client, figure, value):
        figures.setdefault((client, figure), []).append(value)

    def cores(cpus):
        return ",".join(str(c) for c in sorted(cpus))

    print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} processors; "
          f"servers on cores {cores(server_cpus)}, clients on {cores(CLIENT_CPUS)}", flush=True)
    try:
        for r in range(a.rounds):
            order = clients[r % len(clients):] + clients[:r % len(clients)]
            for client in order:
                for label, it, rows, reps in (("latency", a.latency_iterations, 0, 0),
                                              ("100k", 0, 100000, a.reps), ("1M", 0, 1000000, 1)):
                    values, extra = run(command(client, build, port, it, rows, reps), env)
                    if values is None:
                        print(f"round {r + 1}: {client} {label} failed: {extra}", file=sys.stderr)
                        continue
                    if label == "latency":
                        add(client, "latency_us", values["latency_us"])
                        add(client, "rss_login_kb", values["peak_kb"])
                    else:
                        add(client, "ms_" + label, values["rows_ms"])
                        if "reads_per_query" in values:
                            add(client, "reads_" + label, values["reads_per_query"])
                        if "payload_bytes" in values:
                            add("payload", label, values["payload_bytes"])
                        if label == "1M":
                            add(client, "rss_1M_kb", values["peak_kb"])
            for client in order:
                if client == "tedious":
                    continue  # no TLS figures for it here
                for label, tls_name, it, rows, reps in (("latency_login", "login", a.latency_iterations, 0, 0),
                                                        ("latency_session", "session", a.latency_iterations, 0, 0),
                                                        ("tls_100k", "session", 0, 100000, a.reps)):
                    if client == "FreeTDS" and tls_name == "login":
                        continue  # its TLS entry asks for the whole session
                    values, extra = run(command(client, build, tls_servers[tls_name][1], it, rows, reps, tls=True),
                                        env)
                    if values is None:
                        print(f"round {r + 1}: {client} {label} failed: {extra}", file=sys.stderr)
                    elif label == "tls_100k":
                        add(client, "ms_tls_100k", values["rows_ms"])
                        if "reads_per_query" in values:
                            add(client, "reads_tls_100k", values["reads_per_query"])
                    else:
                        add(client, label + "_us", values["latency_us"])
            values, err = run([os.path.join(build, "bench", "bench-lib"), str(checked_port), "logins",
                               str(a.latency_iterations), ca_file], dict(env, SSL_CERT_FILE=bundle))
            if values:
                for k in ("trusted", "ca_file", "system"):
                    add("logins", k, values[f"login_{k}_us"])
                    add("logins", k + "_cpu", values[f"login_{k}_cpu_us"])
            else:
                print(f"round {r + 1}: checked logins failed: {err}", file=sys.stderr)
            values, _ = run([os.path.join(build, "bench", "bench-floor"), "memory", "100000", str(a.reps)], env)
            if values:
                add("memory", "memcpy_ms", values["memcpy_ms"])
                add("memory", "walk_ms", values["walk_ms"])
                if "reference_ms" in values:
                    add("memory", "reference_ms", values["reference_ms"])
            values, err = run([os.path.join(build, "bench", "bench-lib"), str(plain_port), "sessions", "1"], env)
            if values:
                add("sessions", "wakeups", values["idle_wakeups_per_s"])
                add("sessions", "cancel_ms", values["cancel_ms"])
            else:
                print(f"round {r + 1}: sessions failed: {err}", file=sys.stderr)
            print(f"round {r + 1} of {a.rounds} done", flush=True)
    finally:
        for proc in [server, plain_server, checked_server] + [p for p, _ in tls_servers.values()]:
            stop_server(proc)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"load average after: {os.getloadavg()[0]:.2f}")

    def payload(key):  # message payload bytes of an answer, as the raw reader counted them
        s = summary(figures.get(("payload", key), []))
        return s[0] if s else None

    payload_100k, payload_1m = payload("100k"), payload("1M")
    rows = []

    def line(name, key, scale=1.0, digits=1, invert=None):
        """A table line: each client's median (spread), then ÷ library."""
        cells, meds = [], {}
        for c in clients:
            s = summary(figures.get((c, key), []))
            if s is None:
                cells.append("n/a")
                continue
            m, lo, hi = (x * scale for x in s)
            if invert is not None:  # a rate from a time: the spread turns round
                m, lo, hi = invert / m, invert / hi, invert / lo
            meds[c] = m
            cells.append(f"{fmt(m, digits)} ({fmt(lo, digits)}-{fmt(hi, digits)})")
        lib = meds.get("library")
        ratios = [f"{meds[c] / lib:.2f}" if lib and c in meds else "n/a" for c in clients if c != "library"]
        rows.append([name] + cells + ratios)

    line("login + SELECT 1 + close, µs", "latency_us")
    line("100 000 rows, ms", "ms_100k", digits=2)
    line("100 000 rows, rows/s (millions)", "ms_100k", digits=2, invert=100000 / 1e3)
    if payload_100k:
        line("100 000 rows, MB/s", "ms_100k", digits=0, invert=payload_100k / 1e3)
    line("1 000 000 rows, ms", "ms_1M", digits=1)
    line("1 000 000 rows, rows/s (millions)", "ms_1M", digits=2, invert=1000000 / 1e3)
    if payload_1m:
        line("1 000 000 rows, MB/s", "ms_1M", digits=0, invert=payload_1m / 1e3)
    line("peak RSS, 1 000 000 rows, MB", "rss_1M_kb", scale=1 / 1024)
    line("login + SELECT 1 + close, TLS for the login, µs", "latency_login_us")
    line("login + SELECT 1 + close, TLS session, µs", "latency_session_us")
    line("100 000 rows inside TLS, ms", "ms_tls_100k", digits=2)
    line("socket reads per 100 000-row query, clear", "reads_100k", digits=0)
    line("socket reads per 100 000-row query, TLS", "reads_tls_100k", digits=0)
    line("peak RSS after the logins, MB", "rss_login_kb", scale=1 / 1024)

    head = ["figure (median of rounds, spread)"] + clients + [f"{c} ÷ library" for c in clients if c != "library"]
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")

    print()
    mem = summary(figures.get(("memory", "memcpy_ms"), []))
    walk = summary(figures.get(("memory", "walk_ms"), []))
    if mem and walk and payload_100k:
        print(f"in memory, the 100 000-row payload ({payload_100k / 1e6:.2f} MB):")
        print(f"  memcpy     {mem[0]:.3f} ms ({payload_100k / mem[0] / 1e6:.2f} GB/s)")
        print(f"  token walk {walk[0]:.3f} ms ({payload_100k / walk[0] / 1e6:.2f} GB/s), "
              f"{walk[0] / mem[0]:.0f}x memcpy (spread {walk[1]:.3f}-{walk[2]:.3f} ms)")
    ref = summary(figures.get(("memory", "reference_ms"), []))
    if walk and ref:
        print(f"  reference decoder of the same rows {ref[0]:.3f} ms (spread {ref[1]:.3f}-{ref[2]:.3f}); "
              f"walk ÷ reference {walk[0] / ref[0]:.2f}")
    lib_100k = summary(figures.get(("library", "ms_100k"), []))
    lib_tls = summary(figures.get(("library", "ms_tls_100k"), []))
    if lib_100k and lib_tls:
        print(f"  library 100 000 rows inside TLS ÷ clear: {lib_tls[0] / lib_100k[0]:.2f}")
    logins = {k: summary(figures.get(("logins", k), [])) for k in ("trusted", "ca_file", "system",
                                                                  "trusted_cpu", "ca_file_cpu", "system_cpu")}
    if all(logins.values()):
        print("mandatory-mode logins of the library (sqlkeep_test_connection), median µs and CPU µs per login:")
        for k in ("trusted", "ca_file", "system"):
            print(f"  {k:8} {logins[k][0]:8.1f} µs  CPU {logins[k + '_cpu'][0]:8.1f} µs  "
                  f"÷ trusted {logins[k][0] / logins['trusted'][0]:.2f}")
    raw_100k = summary(figures.get(("raw", "ms_100k"), []))
    if lib_100k and raw_100k:
        print(f"  library end to end: {100 * raw_100k[0] / lib_100k[0]:.0f} % of the raw reader's throughput")
    print_goals(figures)
    wake = summary(figures.get(("sessions", "wakeups"), []))
    cancel = summary(figures.get(("sessions", "cancel_ms"), []))
    if wake and cancel:
        print("backup sessions on a silent server (library):")
        print(f"  wake-ups per second per idle session {wake[0]:.2f} (spread {wake[1]:.2f}-{wake[2]:.2f})")
        print(f"  cancel to failed state, median {cancel[0]:.3f} ms (spread of round medians "
              f"{cancel[1]:.3f}-{cancel[2]:.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

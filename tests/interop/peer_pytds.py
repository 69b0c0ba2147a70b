#!/usr/bin/python3
"""pytds (Debian's python3-tds) as one of peers.py's clients.

Reads the steps from the JSON file named by PEER_STEPS, logs in with the
password from PEER_PASSWORD (mode none: no TLS; login: TLS for the login
only; on: TLS for the session, trusting the simulator's certificate) with
pytds's default autocommit off, so pytds opens a transaction with a
transaction manager request at once. Runs each step on one cursor and prints
one JSON line per step: rows as text, messages and errors (number, class,
text), and for a cancel step whether the cancel ended the statement. Steps
named "@commit", "@rollback" and "@autocommit" call the connection's own
methods. Runs under /usr/bin/python3, the interpreter python3-tds is for.
"""
import json
import os
import sys
import time

import pytds

script = json.load(open(os.environ["PEER_STEPS"]))


def messages_of(cur):
    out = []
    for _cls, m in getattr(cur, "messages", None) or []:
        out.append([m.msg_no, m.severity, m.text])
    return out


def step(conn, cur, s):
    a = {"name": s["name"], "rows": [], "messages": [], "errors": []}
    sql = s["sql"]
    if sql == "@commit":
        conn.commit()
        return a
    if sql == "@rollback":
        conn.rollback()
        return a
    if sql == "@autocommit":
        conn.autocommit = True
        return a
    t0 = time.monotonic()
    sock = cur._session._tds.sock  # pytds has no public setter for one query's time-out
    if s["cancel"]:
        # pytds's cancel is its query time-out: when no packet comes in time
        # it sends the ATTENTION and raises; cancel() then reads on to the
        # server's acknowledgement.
        sock.settimeout(script["cancel_after_ms"] / 1000.0)
    try:
        cur.execute(sql)
        while True:
            if cur.description:
                a["rows"] += [[None if v is None else str(v) for v in r] for r in cur.fetchall()]
            if not cur.nextset():
                break
    except pytds.tds_base.TimeoutError:
        if not s["cancel"]:
            raise
        sock.settimeout(30)
        cur.cancel()
        a["cancelled"] = True
    except pytds.tds_base.Error as e:
        number = getattr(e, "msg_no", getattr(e, "number", -1))
        a["errors"].append([number, getattr(e, "severity", None), getattr(e, "text", str(e))])
    finally:
        sock.settimeout(30)
    if s["cancel"]:
        a.setdefault("cancelled", False)
        a["elapsed_ms"] = int((time.monotonic() - t0) * 1000) - script["cancel_after_ms"]
    a["messages"] = [m for m in messages_of(cur) if m[1] <= 10]
    a["errors"] += [m for m in messages_of(cur) if m[1] > 10 and m[:1] not in [x[:1] for x in a["errors"]]]
    return a


def main():
    kw = {}
    if script["mode"] in ("login", "on"):
        kw = {"cafile": script["cafile"], "validate_host": False, "enc_login_only": script["mode"] == "login"}
    conn = pytds.connect(server="127.0.0.1", port=script["port"], user="sa", password=os.environ["PEER_PASSWORD"],
                         database="master", login_timeout=20, timeout=30, **kw)
    cur = conn.cursor()
    for s in script["steps"]:
        print(json.dumps(step(conn, cur, s)), flush=True)
    conn.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the reason, for the driver's report
        print("pytds: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        sys.exit(1)

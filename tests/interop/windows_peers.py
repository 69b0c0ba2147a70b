#!/usr/bin/env python3
"""Independent initiators against the simulator's Windows logins: FreeTDS
tsql with Kerberos (no user name, a ticket) and with NTLM (DOMAIN\\user),
tsql refused where Extended Protection is required and it does not bind
the TLS channel, and tedious with its own NTLM and an access token
(tedious_windows.js). A throw-away KDC (scripts/kdc.sh) provides the realm.

usage: windows_peers.py --sim SQLKEEP_SIM --kdc KDC_SH [--node NODE]

The passwords are the realm's fresh fixtures; they reach tsql on its
standard input and tedious in its environment, never on a command line.
FreeTDS's NTLM NEGOTIATE does not ask for the target information, so its
NTLMv2 cannot work with gss-ntlmssp: the tsql NTLM case uses
"use ntlmv2 = no". tedious's AUTHENTICATE gives its NTLMv2 response a
length of 16 (the proof alone), so only its LMv2 response can be checked.
The NTLM simulator therefore runs with LM_COMPAT_LEVEL=0, which accepts
both (weak NTLM, for these interop cases only). tsql exits 0 even when a query failed: judged by its
output.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
sys.dont_write_bytecode = True
from kdcrealm import Realm  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WHO = ("SELECT SUSER_SNAME()\ngo\n"
       "SELECT auth_scheme FROM sys.dm_exec_connections WHERE session_id = @@SPID\ngo\nexit\n")


def args():
    a = {"sim": None, "kdc": None, "node": None}
    it = iter(sys.argv[1:])
    for k in it:
        a[k[2:]] = next(it)
    return a


def tsql(realm, port, conf, user=None, stdin_first=""):
    env = dict(realm.env, FREETDSCONF=conf, TDSVER="7.4")
    cmd = ["tsql", "-H", "localhost", "-p", str(port)] + (["-U", user] if user else [])
    r = subprocess.run(cmd, input=stdin_first + WHO, capture_output=True, text=True, timeout=60, env=env)
    return r.stdout + r.stderr


def main():
    a = args()
    failures = []
    realm = Realm(a["kdc"], a["sim"])
    try:
        ccache = os.path.join(realm.dir, "alice.ccache")
        realm.kinit(ccache)
        realm.env["KRB5CCNAME"] = "FILE:" + ccache
        port, _ = realm.sim("--windows-only", LM_COMPAT_LEVEL="0")
        ep_port, ep_log = realm.sim("--windows-only", "--encryption", "on", "--extended-protection", "required")
        allowed_port, _ = realm.sim("--windows-only", "--encryption", "on", "--extended-protection", "allowed")
        tokens = os.path.join(realm.dir, "tokens")
        token = "eyJ0eXAiOiJKV1QifQ." + os.urandom(24).hex()  # a fixture
        with open(tokens, "w") as f:
            f.write("backup@contoso.test %s\n" % token)
        token_port, _ = realm.sim("--encryption", "on", "--access-tokens", tokens)
        fedauth_port, _ = realm.sim("--encryption", "on", "--access-tokens", tokens, "--fedauth-required")
        conf = os.path.join(realm.dir, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[global]\n  tds version = 7.4\n  encryption = off\n  use ntlmv2 = no\n")
        tls_conf = os.path.join(realm.dir, "freetds-tls.conf")
        with open(tls_conf, "w") as f:
            f.write("[global]\n  tds version = 7.4\n  encryption = require\n")

        for name, out, want in [
            ("tsql kerberos", tsql(realm, port, conf), ["SQLKEEP\\alice", "KERBEROS"]),
            ("tsql ntlm", tsql(realm, port, conf, "SQLKEEP\\alice", realm.password + "\n"),
             ["SQLKEEP\\alice", "NTLM"]),
        ]:
            lines = [l.strip() for l in out.splitlines()]
            if not all(w in lines for w in want) or "Msg " in out:
                failures.append("%s: wanted %s in the output:\n%s" % (name, want, out))
            else:
                print("%s: logged in as %s (%s)" % (name, want[0], want[1]))

        # FreeTDS binds no TLS channel: a server that allows binding takes it,
        # one that requires it refuses.
        out = tsql(realm, allowed_port, tls_conf)
        if "KERBEROS" not in [l.strip() for l in out.splitlines()]:
            failures.append("tsql without channel binding was refused where binding is only allowed:\n" + out)
        else:
            print("tsql kerberos without channel binding, Extended Protection allowed: logged in")

        out = tsql(realm, ep_port, tls_conf)
        with open(ep_log, encoding="utf-8", errors="replace") as f:
            log = f.read()
        if "KERBEROS" in out or "no channel binding where Extended Protection is required" not in log:
            failures.append("tsql without channel binding was not refused:\n%s\n%s" % (out, log[-2000:]))
        else:
            print("tsql kerberos without channel binding: refused")

        if a["node"]:
            env = dict(os.environ, SQLKEEP_TEST_PASSWORD=realm.password, SQLKEEP_TEST_TOKEN=token)
            r = subprocess.run([a["node"], os.path.join(HERE, "tedious_windows.js"), str(port), str(token_port),
                                str(fedauth_port)],
                               capture_output=True, text=True, timeout=180, env=env)
            print(r.stdout, end="")
            if r.returncode == 77:
                print("tedious not installed: its cases skipped")
            elif r.returncode != 0:
                with open(realm.sims[0][1], encoding="utf-8", errors="replace") as f:
                    tail = f.read()[-1500:]
                with open(realm.sims[2][1], encoding="utf-8", errors="replace") as f:
                    tail += f.read()[-1500:]
                failures.append("tedious_windows.js failed:\n" + r.stderr + "\nsimulator log:\n" + tail)
    finally:
        realm.close()
    for f in failures:
        print("FAIL: " + f)
    print("windows_peers: " + ("FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

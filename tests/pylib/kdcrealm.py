"""A throw-away Kerberos realm for tests: scripts/kdc.sh's KDC on a free
loopback port in a temporary folder, its environment, and sqlkeep-sim
instances with the realm's service keytab and NTLM accounts. Test-only.
The realm's passwords are fixtures made fresh by kdc.sh.
"""
import os
import shutil
import socket
import subprocess
import tempfile

import tdstest


class Realm:
    """A KDC, its environment, and simulators on the ports it has service
    principals for."""

    def __init__(self, kdc_script, sim_binary):
        self.kdc, self.sim_binary = kdc_script, sim_binary
        self.dir = tempfile.mkdtemp(prefix="sqlkeep-kdc-")
        out = subprocess.run([self.kdc, "start", self.dir], check=True, capture_output=True, text=True).stdout
        self.env = dict(os.environ)
        for line in out.splitlines():
            key, value = line.split("=", 1)
            self.env[key] = value
        with open(os.path.join(self.dir, "alice.pw")) as f:
            self.password = f.read().strip()
        # A krb5.conf whose KDC is a port nobody listens on.
        with open(self.env["KRB5_CONFIG"]) as f:
            conf = f.read()
        port = open(os.path.join(self.dir, "kdc.port")).read().strip()
        self.down_conf = os.path.join(self.dir, "krb5-down.conf")
        with open(self.down_conf, "w") as f:
            f.write(conf.replace("127.0.0.1:%s" % port, "127.0.0.1:%d" % closed_port()))
        self.sims = []

    def sim(self, *args, **extra_env):
        """A simulator with the realm's keytab and NTLM accounts, its service
        principal added; (port, log path)."""
        log = os.path.join(self.dir, "sim-%d.log" % len(self.sims))
        args = ["--keytab", os.path.join(self.dir, "service.keytab"),
                "--ntlm-users", os.path.join(self.dir, "ntlm_users")] + list(args)
        env = dict(self.env, SQLKEEP_SIM_PASSWORD="fixture-sa", **extra_env)
        proc, port = tdstest.start_server(self.sim_binary, args, env, log)
        self.sims.append((proc, log))
        subprocess.run([self.kdc, "service", self.dir, str(port)], check=True, env=self.env)
        return port, log

    def kinit(self, ccache, lifetime=None):
        cmd = ["kinit"] + (["-l", lifetime] if lifetime else []) + ["alice"]
        subprocess.run(cmd, input=self.password + "\n", text=True, check=True, capture_output=True,
                       env=dict(self.env, KRB5CCNAME="FILE:" + ccache))

    def close(self):
        for proc, _ in self.sims:
            tdstest.stop_server(proc)
        subprocess.run([self.kdc, "stop", self.dir], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def closed_port():
    """A loopback port nobody listens on (bound, then released)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

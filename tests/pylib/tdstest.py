"""Helpers shared by the Python test scripts; test-only, never part of the library.

Offers: start_server()/stop_server() for a server of ours (tds-test-server or
sqlkeep-sim) on a kernel-chosen loopback port, its standard error in a log
file; RecordingRelay, a loopback TCP relay that records both directions with
their times and can let a hook drop what it forwards; unittest_main(), the
"--key VALUE" argument parsing of the unittest scripts. Every wait has a
deadline. Passwords reach a server only through the env the caller builds.
"""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

DEADLINE_S = 60  # hang guard; sanitizer runs are slow
LISTENING = re.compile(rb"listening on 127\.0\.0\.1:(\d+)\n")
LOG_TAIL = 2000  # characters of the server's log shown when it did not start


class ServerStartError(AssertionError):
    """The server's first line never came or was not "listening on ...".
    An AssertionError, so a unittest case counts it as a failure."""


def spawn_server(binary, args, env, log_path):
    """Starts binary --port 0 ARGS with its standard error in log_path and its
    standard output on a pipe; returns the process without waiting for it."""
    with open(log_path, "wb") as log:
        return subprocess.Popen([binary, "--port", "0"] + list(args), stdout=subprocess.PIPE, stderr=log,
                                stdin=subprocess.DEVNULL, env=env)


def first_line(proc, deadline_s=DEADLINE_S):
    """The first line of proc's standard output, "\\n" included, or what came
    before end of file or the deadline. Reads byte by byte, so nothing after
    the line is taken from the pipe."""
    fd, line = proc.stdout.fileno(), b""
    end = time.monotonic() + deadline_s
    while not line.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line


def wait_listening(proc, log_path, deadline_s=DEADLINE_S):
    """The port from proc's first line "listening on 127.0.0.1:PORT". When the
    line is missing or different, kills proc and raises ServerStartError with
    the line and the tail of the log."""
    line = first_line(proc, deadline_s)
    m = LISTENING.fullmatch(line)
    if m:
        return int(m.group(1))
    proc.kill()
    proc.wait()
    proc.stdout.close()
    with open(log_path, "rb") as f:
        tail = f.read().decode("utf-8", "replace")[-LOG_TAIL:]
    raise ServerStartError("server did not start: first line %r; log: %s" % (line, tail))


def start_server(binary, args, env, log_path, deadline_s=DEADLINE_S):
    """binary on port 0, once it listens: (process, port). See spawn_server
    and wait_listening."""
    proc = spawn_server(binary, args, env, log_path)
    return proc, wait_listening(proc, log_path, deadline_s)


def stop_server(proc, sig=signal.SIGTERM, timeout_s=DEADLINE_S):
    """Sends sig unless proc has ended, waits for it (SIGKILL after timeout_s),
    closes its output pipe; returns its exit status."""
    rc = proc.poll()
    if rc is None:
        proc.send_signal(sig)
        try:
            rc = proc.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            proc.kill()
            rc = proc.wait()
    if proc.stdout:
        proc.stdout.close()
    return rc


class RecordingRelay:
    """Forwards loopback connections to 127.0.0.1:upstream_port and records,
    per connection, (seconds since the epoch, "c2s" or "s2c", bytes) in the
    order received. on_chunk(conn, way, data), when given, runs before each
    chunk is forwarded and returns False to drop it, True to forward it, or
    bytes to forward in its place; conn is the connection's dict, where the
    hook may keep its own keys. The default chunk of 16 KiB
    keeps one recorded chunk far below the largest IPv4 packet, so a capture
    made from the chunks can carry each in one frame."""

    def __init__(self, upstream_port, on_chunk=None, chunk=16384):
        self.upstream_port = upstream_port
        self.on_chunk = on_chunk
        self.chunk = chunk
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []  # {"client_port", "chunks"}; guarded by self.lock
        self.threads = []  # pump threads; guarded by self.lock
        self.socks = []  # both ends of every connection; guarded by self.lock
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        while True:
            try:
                c, addr = self.sock.accept()
            except OSError:  # the listening socket was closed by stop()
                return
            try:
                u = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=DEADLINE_S)
            except OSError:
                c.close()
                continue
            conn = {"client_port": addr[1], "chunks": []}
            pumps = [threading.Thread(target=self._pump, args=(src, dst, way, conn), daemon=True)
                     for src, dst, way in ((c, u, "c2s"), (u, c, "s2c"))]
            with self.lock:
                self.connections.append(conn)
                self.socks += [c, u]
                self.threads += pumps
            for t in pumps:
                t.start()

    def _pump(self, src, dst, way, conn):
        """Copies src to dst until end of file, an error or DEADLINE_S of
        silence, then shuts both sockets down so the other direction ends too."""
        src.settimeout(DEADLINE_S)
        while True:
            try:
                data = src.recv(self.chunk)
            except OSError:
                data = b""
            if not data:
                break
            with self.lock:
                conn["chunks"].append((time.time(), way, data))
            if self.on_chunk:
                verdict = self.on_chunk(conn, way, data)
                if not verdict:
                    continue  # read and drop, so the sender is never blocked
                if isinstance(verdict, bytes):
                    data = verdict
            try:
                dst.sendall(data)
            except OSError:
                break
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        """Stops accepting, lets the pumps finish what the peers sent (within
        DEADLINE_S), then closes every socket."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept(); close() alone does not
        except OSError:
            pass
        self.sock.close()
        self.accepter.join(timeout=DEADLINE_S)
        end = time.monotonic() + DEADLINE_S
        with self.lock:
            threads = list(self.threads)
        for t in threads:
            t.join(timeout=max(0.0, end - time.monotonic()))
        with self.lock:
            socks = list(self.socks)
        for s in socks:
            s.close()


def unittest_main(args, required):
    """Fills the dict args from "--KEY VALUE" pairs of sys.argv whose KEY is
    one of its keys, exits naming any of required still unset, and runs
    unittest on the rest of the command line (test names, unittest flags)."""
    prog = os.path.basename(sys.argv[0])
    argv = [sys.argv[0]]
    it = iter(sys.argv[1:])
    for a in it:
        key = a[2:] if a.startswith("--") else None
        if key in args:
            value = next(it, None)
            if value is None:
                sys.exit("%s: --%s needs a value" % (prog, key))
            args[key] = value
        else:
            argv.append(a)
    missing = [k for k in required if not args[k]]
    if missing:
        sys.exit("%s: missing --%s" % (prog, " --".join(missing)))
    unittest.main(argv=argv, verbosity=2)

"""A running sqlkeep interrupted once its standard error shows a point of the
run, for the signal tests of the CLI and of the simulator."""

import os
import select
import time

from tdstest import DEADLINE_S


def interrupt_when(test, p, pattern, sig, before=None, deadline_s=DEADLINE_S):
    """Reads the standard error of p (a Popen with stdout and stderr piped)
    until the compiled pattern matches it, calls before(pid) if given, sends
    sig and waits for the exit: (stdout, all of stderr, seconds from the
    signal to the exit). Fails test when the pattern is not seen in
    deadline_s seconds or p ends first; p never outlives the call."""
    err = b""
    end = time.monotonic() + deadline_s
    try:
        while not pattern.search(err.decode(errors="replace")):
            test.assertLess(time.monotonic(), end, "never saw %r: %r" % (pattern.pattern, err))
            r, _, _ = select.select([p.stderr], [], [], 0.2)
            if r:
                chunk = os.read(p.stderr.fileno(), 65536)
                test.assertTrue(chunk, "sqlkeep ended early: %r" % err)
                err += chunk
        if before:
            before(p.pid)
        p.send_signal(sig)
        t0 = time.monotonic()
        out, rest = p.communicate(timeout=deadline_s)
        took = time.monotonic() - t0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return out, err + rest, took

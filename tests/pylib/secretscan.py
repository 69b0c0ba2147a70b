"""Where a secret could show in a running process of ours, for the tests
that check that the CLI keeps none: its start environment and command line
(/proc/PID/environ, /proc/PID/cmdline) and its readable memory. The caller
may read these files: it is the process's parent. Never prints what it reads.
"""


def start_texts(pid):
    """{"environ": bytes, "cmdline": bytes} of process pid: the environment
    block and the arguments it started with, as other users' tools see them."""
    out = {}
    for name in ("environ", "cmdline"):
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            out[name] = f.read()
    return out


def memory_copies(pid, secret):
    """How often the secret's bytes sit in the readable memory of process
    pid. Mappings above 1 GiB are reservations (sanitizer shadow memory),
    not data, and are passed over."""
    needle = secret.encode()
    chunk = 1 << 20
    count = 0
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "r" not in fields[1] or (len(fields) > 5 and fields[5].startswith("[v")):
                continue  # unreadable, or [vvar]/[vsyscall]
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start > 1 << 30:
                continue
            tail = b""
            for at in range(start, end, chunk):
                try:
                    mem.seek(at)
                    data = tail + mem.read(min(chunk, end - at))
                except (OSError, ValueError, OverflowError):
                    break
                count += data.count(needle)
                tail = data[-(len(needle) - 1):]  # a copy across the chunk boundary
    return count

"""quorvex-sqlkeep from Python: SQL Server backups through the library's C
functions, called with ctypes.

    import sqlkeep

    lib = sqlkeep.Library()          # or Library("/opt/sqlkeep/lib/quorvex-sqlkeep.so")
    config = {"host": "db1", "user": "backup", "password": pw,
              "database": "Sales", "out_path": "/var/opt/mssql/backup/sales.bak"}
    print(lib.test_connection(config)["server_version"])
    with lib.start(config) as session:
        result = session.wait(on_progress=lambda p: print(p["percent"], "%"))

Configurations are dicts (or JSON texts); answers come back as dicts. A
failure answer ({"ok": false, ...}) is raised as sqlkeep.Error, which carries
the answer's error_code, error_kind and error_number (None when the answer
has none).
The library's texts are copied as they are returned, so answers stay valid
whatever the thread calls next.
"""
import ctypes
import json
import os
import time

__all__ = ["Error", "Library", "Session", "STATE_FREE", "STATE_STARTING", "STATE_RUNNING", "STATE_DONE",
           "STATE_FAILED", "MAX_SESSIONS"]

# Session states (sqlkeep.h).
STATE_FREE = 0
STATE_STARTING = 1
STATE_RUNNING = 2
STATE_DONE = 3
STATE_FAILED = 5
MAX_SESSIONS = 4

LIBRARY_NAME = "quorvex-sqlkeep.so"
# Where an installed module finds the library, relative to its own folder;
# written at install time (the text below is the build tree's placeholder).
_INSTALLED_LIBRARY = "@SQLKEEP_PY_TO_LIBRARY@"


class Error(Exception):
    """A failure of the library: the answer's text, error_code (the failure's
    code, as docs/configuration.md's table names it: "login_refused",
    "query_timeout", ...), error_kind ("config",
    "connect", "tls", "login", "server", "protocol", "timeout", "cancelled",
    "resource"; None when the failure has no answer of its own, as a refused
    start), error_number and error_class (a server error's, else None), and
    the whole answer as a dict."""

    def __init__(self, message, error_kind=None, error_number=None, error_class=None, answer=None,
                 error_code=None):
        super().__init__(message)
        self.message = message
        self.error_code = error_code
        self.error_kind = error_kind
        self.error_number = error_number
        self.error_class = error_class
        self.answer = answer if answer is not None else {}

    @classmethod
    def from_answer(cls, answer):
        return cls(answer.get("error", "failed"), answer.get("error_kind"), answer.get("error_number"),
                   answer.get("error_class"), answer, answer.get("error_code"))


def _candidates(path):
    if path:
        return [path]
    env = os.environ.get("SQLKEEP_LIB")
    if env:
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    out = [os.path.join(here, LIBRARY_NAME)]
    if not _INSTALLED_LIBRARY.startswith("@"):
        out.append(os.path.normpath(os.path.join(here, _INSTALLED_LIBRARY)))
    out.append(LIBRARY_NAME)  # the dynamic loader's search
    return [p for p in out if os.sep not in p or os.path.exists(p)]


def _document(config):
    if isinstance(config, (bytes, str)):
        return config.encode() if isinstance(config, str) else config
    return json.dumps(config).encode()


def _answer(raw):
    if raw is None:
        raise Error("the library gave no answer", "resource")
    return json.loads(raw.decode("utf-8"))


def _checked(answer):
    if answer.get("ok") is not True:
        raise Error.from_answer(answer)
    return answer


class Library:
    """The loaded quorvex-sqlkeep.so. path: the file; else SQLKEEP_LIB, else
    the library beside this module or of the prefix it was installed in,
    else the dynamic loader's search for quorvex-sqlkeep.so."""

    def __init__(self, path=None):
        reasons = []
        for candidate in _candidates(path):
            try:
                self._lib = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as e:
                reasons.append(str(e))
        else:
            raise OSError("cannot load %s (%s)" % (LIBRARY_NAME, "; ".join(reasons)))
        lib = self._lib
        text, doc, sid = ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32
        for name, restype, argtypes in (
                ("sqlkeep_version", text, []),
                ("sqlkeep_last_error", text, []),
                ("sqlkeep_test_connection", text, [doc]),
                ("sqlkeep_list_databases", text, [doc]),
                ("sqlkeep_start", sid, [doc]),
                ("sqlkeep_status", sid, [sid]),
                ("sqlkeep_progress", text, [sid]),
                ("sqlkeep_result", text, [sid]),
                ("sqlkeep_cancel", None, [sid]),
                ("sqlkeep_free", None, [sid])):
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes

    def version(self):
        """"quorvex-sqlkeep 1.0.0"."""
        return self._lib.sqlkeep_version().decode()

    def last_error(self):
        """The calling thread's last failure of a synchronous call or start."""
        return self._lib.sqlkeep_last_error().decode("utf-8", "replace")

    def test_connection(self, config):
        """Logs in: the answer ({"ok": True, "server_version": ...}); Error
        when it fails."""
        return _checked(_answer(self._lib.sqlkeep_test_connection(_document(config))))

    def list_databases(self, config):
        """The online user databases: the answer, its "databases" a list of
        dicts; Error when it fails."""
        return _checked(_answer(self._lib.sqlkeep_list_databases(_document(config))))

    def start(self, config):
        """Starts a backup session (a Session); Error with the library's
        reason when the document is refused or no slot is free."""
        sid = self._lib.sqlkeep_start(_document(config))
        if sid < 0:
            raise Error(self.last_error(), answer={"ok": False, "start": sid})
        return Session(self, sid)


class Session:
    """One backup session. Free it once done with it (free(), or use it as a
    context manager): its slot is one of four."""

    def __init__(self, library, sid):
        self.library = library
        self.id = sid
        self._freed = False

    def status(self):
        return self.library._lib.sqlkeep_status(self.id)

    def progress(self):
        """{"state": S, "percent": P, "message": ..., "elapsed_ms": E, ...}"""
        return _answer(self.library._lib.sqlkeep_progress(self.id))

    def result(self):
        """The result once the state is final: a dict; Error for a failed
        backup (also for a session not yet finished or a bad id)."""
        return _checked(_answer(self.library._lib.sqlkeep_result(self.id)))

    def cancel(self):
        self.library._lib.sqlkeep_cancel(self.id)

    def free(self):
        if not self._freed:
            self._freed = True
            self.library._lib.sqlkeep_free(self.id)

    def wait(self, poll_s=0.1, timeout_s=None, on_progress=None):
        """Polls until the session ends and returns its result (see result);
        on_progress(progress) is called on every poll. TimeoutError after
        timeout_s seconds, the session still running."""
        end = None if timeout_s is None else time.monotonic() + timeout_s
        while True:
            p = self.progress()
            if on_progress:
                on_progress(p)
            if p.get("state") in (STATE_DONE, STATE_FAILED):
                return self.result()
            if end is not None and time.monotonic() >= end:
                raise TimeoutError("session %d still running after %s s" % (self.id, timeout_s))
            time.sleep(poll_s)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.free()
        return False

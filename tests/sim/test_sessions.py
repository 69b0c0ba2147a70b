#!/usr/bin/env python3
"""sqlkeep-sim's sessions as real clients drive them: transactions (statements
and transaction manager requests), cancels, the class of informational
messages and TDS 7.1 logins.

Usage (ctest passes these):
  test_sessions.py --sim BIN --sqlkeep BIN --lib SO [unittest args]

Talks to the simulator with test_sim.py's small TDS client (its own encoder,
written from MS-TDS), extended here with the token forms these tests read.
"""
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import test_sim  # noqa: E402
from test_sim import (ARGS, SIM_PASSWORD, Raw, SimCase, batch_payload, login7_payload, packets,  # noqa: E402
                      ucs2, unittest_main)


def tokens(payload, done_size=13, line_size=4):
    """The tokens of an answer as (type, fields) pairs: ERROR/INFO (number,
    class, text), ENVCHANGE (type, new bytes, old bytes), LOGINACK (version
    bytes), DONE family (status, count), COLMETADATA (column type codes),
    ROW. Result sets may hold NVARCHAR, INTN and INT columns only."""
    out, i, cols = [], 0, []
    while i < len(payload):
        t = payload[i]
        i += 1
        if t in (0xAA, 0xAB):
            n = struct.unpack_from("<H", payload, i)[0]
            body = payload[i + 2:i + 2 + n]
            number, _state, cls, tlen = struct.unpack_from("<iBBH", body, 0)
            at = 8 + 2 * tlen
            at += 1 + 2 * body[at]  # server name
            at += 1 + 2 * body[at]  # procedure name
            assert at + line_size == n, "message token of %d bytes, line number not %d bytes" % (n, line_size)
            out.append((t, (number, cls, body[8:8 + 2 * tlen].decode("utf-16-le"))))
            i += 2 + n
        elif t == 0xE3:
            n = struct.unpack_from("<H", payload, i)[0]
            body = payload[i + 2:i + 2 + n]
            kind = body[0]
            if kind in (8, 9, 10, 7):
                new = body[2:2 + body[1]]
                old = body[3 + body[1]:3 + body[1] + body[2 + body[1]]]
            else:
                new = old = b""
            out.append((t, (kind, new, old)))
            i += 2 + n
        elif t == 0xAD:
            n = struct.unpack_from("<H", payload, i)[0]
            out.append((t, payload[i + 3:i + 7]))
            i += 2 + n
        elif t in (0xFD, 0xFE, 0xFF):
            status = struct.unpack_from("<H", payload, i)[0]
            count = int.from_bytes(payload[i + 4:i + done_size - 1], "little")
            out.append((t, (status, count)))
            i += done_size - 1
        elif t == 0x81:
            n = struct.unpack_from("<H", payload, i)[0]
            i += 2
            cols = []
            user_type = 4 if done_size == 13 else 2
            for _ in range(n):
                i += user_type + 2
                ty = payload[i]
                i += 1
                i += {0xE7: 7, 0x26: 1, 0x38: 0, 0x68: 1}[ty]
                i += 1 + 2 * payload[i]
                cols.append(ty)
            out.append((t, cols))
        elif t == 0xD1:
            row = []
            for ty in cols:
                if ty == 0xE7:
                    n = struct.unpack_from("<H", payload, i)[0]
                    i += 2
                    row.append(None if n == 0xFFFF else payload[i:i + n].decode("utf-16-le"))
                    i += 0 if n == 0xFFFF else n
                elif ty == 0x38:
                    row.append(struct.unpack_from("<i", payload, i)[0])
                    i += 4
                else:
                    n = payload[i]
                    row.append(int.from_bytes(payload[i + 1:i + 1 + n], "little") if n else None)
                    i += 1 + n
            out.append((t, row))
        else:
            raise AssertionError("unexpected token 0x%02X at %d" % (t, i - 1))
    return out


def tm_request(kind, body=b""):
    """MS-TDS 2.2.6.9: ALL_HEADERS (the transaction descriptor header), the request type, its payload."""
    return batch_payload("")[:22] + struct.pack("<H", kind) + body


TM_BEGIN, TM_COMMIT, TM_ROLLBACK, TM_SAVE, TM_PROMOTE = 5, 7, 8, 9, 6
NO_NAME = b"\x00"


class Session(Raw):
    def ask(self, msg_type, payload):
        self.send(msg_type, payload)
        return tokens(self.read_message()[0])

    def sql(self, text):
        return self.ask(0x01, batch_payload(text))


class Transactions(SimCase):
    def session(self, sim):
        c = Session(sim.port)
        self.addCleanup(c.close)
        self.assertTrue(c.login().loginack)
        return c

    def test_statements_and_requests_announce_each_transaction(self):
        sim = self.start()
        c = self.session(sim)
        other = self.session(sim)

        def envs(answer):
            return [f for t, f in answer if t == 0xE3]

        def errors(answer):
            return [(f[0], f[2]) for t, f in answer if t == 0xAA]

        def trancount(conn):
            # The simulator has no @@TRANCOUNT query: a COMMIT without a
            # transaction shows that none is open.
            return errors(conn.sql("COMMIT"))

        no_commit = [(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")]
        no_rollback = [(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")]
        # Statements: the outer BEGIN announces a descriptor; a nested one
        # only counts; the outer COMMIT ends it with the same descriptor.
        a = c.sql("BEGIN TRAN")
        (kind, desc, old), = envs(a)
        self.assertEqual((kind, len(desc), old), (8, 8, b""))
        self.assertEqual(envs(c.sql("begin transaction inner_one")), [])
        self.assertEqual(envs(c.sql("COMMIT TRANSACTION;")), [])
        self.assertEqual(envs(c.sql("COMMIT WORK")), [(9, b"", desc)])
        self.assertEqual(trancount(c), no_commit)
        self.assertEqual(errors(c.sql("ROLLBACK")), no_rollback)
        self.assertEqual(errors(c.sql("SAVE TRAN sp1")),
                         [(628, "Cannot issue SAVE TRANSACTION when there is no active transaction.")])

        # Savepoints, a rollback by the transaction's name, and a wrong name.
        (_, d2, _), = envs(c.sql("BEGIN TRAN outer_tx"))
        self.assertNotEqual(d2, desc)
        self.assertEqual(envs(c.sql("SAVE TRANSACTION sp1")), [])
        self.assertEqual(envs(c.sql("ROLLBACK TRAN sp1")), [])
        self.assertEqual(errors(c.sql("ROLLBACK TRAN nosuch")),
                         [(6401, "Cannot roll back nosuch. No transaction or savepoint of that name was found.")])
        # A backup inside a transaction is refused before it starts.
        self.assertEqual(errors(c.sql("BACKUP DATABASE [Sales] TO DISK = N'x.bak'")),
                         [(3021, "Cannot perform a backup or restore operation within a transaction."),
                          (3013, "BACKUP DATABASE is terminating abnormally.")])
        # The other connection has no transaction of its own.
        self.assertEqual(trancount(other), no_commit)
        self.assertEqual(envs(c.sql("ROLLBACK TRAN outer_tx")), [(10, b"", d2)])
        self.assertEqual(errors(c.sql("BEGIN TRAN x y")), [(102, "Incorrect syntax near 'y'.")])

        # Transaction manager requests (pytds with autocommit off sends them).
        cases = [
            # (request type, payload, ENVCHANGE types wanted, errors wanted)
            (TM_COMMIT, NO_NAME + b"\x00", [], no_commit),
            (TM_BEGIN, b"\x00" + NO_NAME, [8], []),
            (TM_SAVE, b"\x02" + ucs2("s1"), [], []),
            (TM_COMMIT, NO_NAME + b"\x01" + b"\x00" + NO_NAME, [9, 8], []),  # commit and begin anew
            (TM_ROLLBACK, NO_NAME + b"\x00", [10], []),
            (TM_ROLLBACK, NO_NAME + b"\x00", [], no_rollback),
            (TM_PROMOTE, b"", [], [(50000, "Transaction manager requests of type 6 (distributed "
                                          "transactions) are not simulated.")]),
        ]
        last = None
        for kind, body, want_env, want_err in cases:
            a = c.ask(0x0E, tm_request(kind, body))
            got = envs(a)
            self.assertEqual([e[0] for e in got], want_env, (kind, a))
            self.assertEqual(errors(a), want_err, kind)
            self.assertEqual(a[-1][0], 0xFD, kind)
            for e in got:
                if e[0] == 8:
                    self.assertEqual(len(e[1]), 8)
                    self.assertNotEqual(e[1], last)
                    last = e[1]
                else:
                    self.assertEqual(e[2], last, "a commit or rollback names the descriptor it ends")
        # A request cut short closes the connection, as malformed bytes do.
        c.send(0x0E, tm_request(TM_BEGIN))
        self.assertTrue(c.closed_by_peer())
        self.assertEqual(other.sql("SELECT 1")[-1][1][0], 0x0010)


class Cancel(SimCase):
    sim_args = ["--backup-ms", "3000"]

    def test_cancelled_backup_ends_with_3204_then_the_acknowledgement_alone(self):
        sim = self.start()
        c = Session(sim.port)
        self.addCleanup(c.close)
        c.login()
        c.send(0x01, batch_payload("BACKUP DATABASE [Sales] TO DISK = N'/var/opt/mssql/data/cut.bak' WITH STATS = 5"))
        seen = b""
        while ucs2("5 percent processed.") not in seen:
            _, body = c.read_packet()
            seen += body
        c.sock.sendall(packets(0x06, b""))
        payload, _ = c.read_message()
        first = tokens(seen + payload)
        msgs = [(f[0], f[1], f[2]) for t, f in first if t in (0xAA, 0xAB)]
        self.assertEqual(msgs[-2:], [(3204, 16, "The backup or restore was aborted."),
                                     (3013, 16, "BACKUP DATABASE is terminating abnormally.")])
        self.assertEqual(first[-1], (0xFD, (0x0002, 0)), "the aborted statement's own DONE ends the answer")
        self.assertNotIn(0x0020, [f[0] & 0x0020 for t, f in first if t == 0xFD])
        ack = tokens(c.read_message()[0])
        self.assertEqual(ack, [(0xFD, (0x0020, 0))], "the acknowledgement is a message of its own")
        self.assertEqual(c.sql("SELECT 1")[-1], (0xFD, (0x0010, 1)))
        self.assertEqual(os.path.exists(os.path.join(sim.data, "var/opt/mssql/data/cut.bak")), False)


class Messages(SimCase):
    def test_every_informational_message_has_class_0(self):
        sim = self.start()
        c = Session(sim.port)
        self.addCleanup(c.close)
        c.prelogin()
        login = c.ask(0x10, login7_payload("sa", SIM_PASSWORD))
        answers = [login,
                   c.sql("SET LANGUAGE us_english"),
                   c.sql("BACKUP DATABASE [Sales] TO DISK = N'/var/opt/mssql/data/m.bak' WITH STATS = 50"),
                   c.sql("RESTORE VERIFYONLY FROM DISK = N'/var/opt/mssql/data/m.bak'")]
        infos = [f for a in answers for t, f in a if t == 0xAB]
        self.assertEqual(sorted({i[0] for i in infos}), [3014, 3211, 3262, 4035, 5701, 5703])
        self.assertEqual({i[1] for i in infos}, {0}, infos)


def login71_payload(user, password):
    """MS-TDS 2.2.6.4 as TDS 7.1 sends it: an 86-byte fixed part (no
    ChangePassword, no cbSSPILong), version 0x71000001."""
    p = login7_payload(user, password)
    fixed = bytearray(p[:94])
    data = p[94:]
    struct.pack_into("<I", fixed, 4, 0x71000001)
    for at in (36, 40, 44, 48, 52, 56, 60, 64, 68, 78, 82):  # each offset: 8 bytes earlier
        off, n = struct.unpack_from("<HH", fixed, at)
        struct.pack_into("<HH", fixed, at, off - 8, n)
    body = bytes(fixed[:86]) + data
    return struct.pack("<I", len(body)) + body[4:]


class OlderLogins(SimCase):
    def test_tds71_login_without_prelogin_is_answered_in_71_forms(self):
        sim = self.start()
        c = Session(sim.port)
        self.addCleanup(c.close)
        c.send(0x10, login71_payload("sa", SIM_PASSWORD))
        login = tokens(c.read_message()[0], done_size=9, line_size=2)
        self.assertIn((0xAD, bytes([0x71, 0, 0, 1])), login, "LOGINACK names TDS 7.1, most significant byte first")
        self.assertEqual(login[-1], (0xFD, (0, 0)))
        # TDS 7.1 batches carry no ALL_HEADERS: the text alone.
        c.send(0x01, ucs2("SELECT @@VERSION"))
        a = tokens(c.read_message()[0], done_size=9, line_size=2)
        self.assertEqual(a[0], (0x81, [0xE7]))
        self.assertTrue(a[1][1][0].startswith("Microsoft SQL Server"))
        self.assertEqual(a[-1], (0xFD, (0x0010, 1)))
        # A NULL among NBCROW's columns (the listing with an unknown size) comes as a ROW.
        c.send(0x01, ucs2("SELECT sys.fn_hadr_backup_is_preferred_replica(N'NoSuchDb')"))
        a = tokens(c.read_message()[0], done_size=9, line_size=2)
        self.assertEqual([t for t, _ in a], [0x81, 0xD1, 0xFD])
        self.assertEqual(a[1][1], [None])
        # DATE came with TDS 7.3: a 7.1 client gets NVARCHAR(10) text (the
        # NULL among them through NBCROW, which 7.1 has not either).
        c.send(0x01, ucs2("SELECT CAST('1900-03-01' AS DATE) AS a, CAST('2000-02-29' AS DATE) AS b, "
                          "CAST('9999-12-31' AS DATE) AS c, CAST(NULL AS DATE) AS d"))
        a = tokens(c.read_message()[0], done_size=9, line_size=2)
        self.assertEqual(a[:2], [(0x81, [0xE7] * 4), (0xD1, ["1900-03-01", "2000-02-29", "9999-12-31", None])])
        c.send(0x01, ucs2("SELECT 1 FROM nowhere"))
        a = tokens(c.read_message()[0], done_size=9, line_size=2)
        self.assertEqual(a[0], (0xAA, (208, 16, "Invalid object name 'nowhere'.")))
        self.assertIn("TDS 7.1 login", sim.log())


if __name__ == "__main__":
    test_sim.ARGS = ARGS
    unittest_main(ARGS, ("sim",))

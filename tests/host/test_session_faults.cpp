// Backup sessions whose server goes away or falls silent at each phase: right
// after the pre-login answer, in the middle of the login answer, in the
// middle of the backup's progress messages and in the middle of the
// verification. Each ends in state 5 with its text and what arrived before
// the fault still in the progress answer; after sqlkeep_free the same slot
// runs a whole backup, and no descriptor is left behind.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "sim.h"
#include "simulated.h"
#include "sqlkeep.h"
#include "tds_server.h"

namespace {

using namespace tsrv;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const sqlkeep_api &A() { return api(); }

size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}

// The descriptor count once it equals want, or the last count after about
// five seconds: the server's threads close their ends a little later.
size_t descriptors_settle(size_t want) {
    size_t n = open_descriptors();
    for (int i = 0; i < 500 && n != want; i++) {
        std::this_thread::sleep_for(milliseconds(10));
        n = open_descriptors();
    }
    return n;
}

enum class phase { after_prelogin, mid_login, mid_backup, mid_verify };

// The steps of p up to the fault: the first `whole` send steps complete,
// then `part` bytes of the next one (none when part is 0), then a mark that
// the fault point was reached and the close or the silence.
plan cut_plan(const plan &p, size_t whole, size_t part, bool silent, std::shared_ptr<std::atomic<bool>> reached) {
    plan out;
    size_t sends = 0;
    for (const step &s : p) {
        if (s.k != step::send) {
            out.push_back(s);
            continue;
        }
        if (sends == whole) {
            if (part > 0) {
                std::vector<uint8_t> b(s.bytes.begin(),
                                       s.bytes.begin() + static_cast<long>(std::min(part, s.bytes.size() - 1)));
                out.push_back(do_send(std::move(b)));
            }
            break;
        }
        out.push_back(s);
        sends++;
    }
    out.push_back(do_call([reached] { reached->store(true); }));
    out.push_back(silent ? do_silent() : do_close());
    return out;
}

struct FaultCase {
    const char *name;
    phase where;
    bool silent;            // false: the server closes; true: it falls silent and the host cancels
    int32_t state_at_fault; // silent cases: the state while the server says nothing
    const char *error;
    const char *code;
    int percent;            // progress after the fault: what arrived before it
    const char *message;    // the start of the last message that arrived
};

const FaultCase fault_cases[] = {
    {"closed after the pre-login answer", phase::after_prelogin, false, 0, "socket read failed", "socket_read_failed", 0, ""},
    {"closed in the middle of the login answer", phase::mid_login, false, 0, "socket read failed", "socket_read_failed", 0, ""},
    {"closed in the middle of the progress messages", phase::mid_backup, false, 0, "socket read failed", "socket_read_failed", 15,
     "15 percent processed."},
    {"closed in the middle of the verification", phase::mid_verify, false, 0, "socket read failed", "socket_read_failed", 100,
     "BACKUP DATABASE successfully processed 147456 pages"},
    {"silent after the pre-login answer", phase::after_prelogin, true, SQLKEEP_STATE_STARTING, "cancelled", "cancelled", 0, ""},
    {"silent in the middle of the login answer", phase::mid_login, true, SQLKEEP_STATE_STARTING, "cancelled", "cancelled", 0, ""},
    // A server that falls silent during a statement does not acknowledge the
    // cancel either: the client closes after the cancel time-out.
    {"silent in the middle of the progress messages", phase::mid_backup, true, SQLKEEP_STATE_RUNNING,
     "cancelled; the server did not acknowledge", "cancel_unacknowledged", 15, "15 percent processed."},
    {"silent in the middle of the verification", phase::mid_verify, true, SQLKEEP_STATE_RUNNING,
     "cancelled; the server did not acknowledge", "cancel_unacknowledged", 100,
     "BACKUP DATABASE successfully processed 147456 pages"},
};

TEST(SessionFaults, EachPhaseEndsInStateFiveAndTheSlotServesAgain) {
    const std::string path = "/var/opt/mssql/data/Sales.bak";  // the default backup folder
    for (const FaultCase &c : fault_cases) {
        SCOPED_TRACE(c.name);
        auto reached = std::make_shared<std::atomic<bool>>(false);
        {
            server srv(false);
            sim db;
            db.backup_ms = 40;
            db.install(srv);
            // The fault hits the first connection only; the next one is the
            // backup that shows the slot works again.
            auto backup_batch = srv.on_batch;
            const phase where = c.where;
            const bool silent = c.silent;
            srv.on_prelogin = [=](const request &r) {
                plan p = answer(prelogin_answer(0x02));
                return r.conn == 0 && where == phase::after_prelogin ? cut_plan(p, 1, 0, silent, reached) : p;
            };
            srv.on_login = [=](const request &r) {
                plan p = answer(login_ok());
                return r.conn == 0 && where == phase::mid_login ? cut_plan(p, 0, p[0].bytes.size() / 2, silent, reached)
                                                                : p;
            };
            srv.on_batch = [=](const request &r) {
                plan p = backup_batch(r);
                if (r.conn != 0) return p;
                bool is_backup = r.sql.rfind("BACKUP DATABASE", 0) == 0;
                bool is_verify = r.sql.rfind("RESTORE VERIFYONLY", 0) == 0;
                if (where == phase::mid_backup && is_backup) return cut_plan(p, 3, 20, silent, reached);
                if (where == phase::mid_verify && is_verify) return cut_plan(p, 0, 20, silent, reached);
                return p;
            };
            ASSERT_TRUE(srv.start());
            const size_t fds_before = open_descriptors();
            const std::string doc =
                config_doc(srv.port(), ",\"database\":\"Sales\",\"out_path\":\"" + path + "\",\"cancel_timeout\":1");

            int32_t id = A().start(doc.c_str());
            ASSERT_EQ(id, 0);
            ASSERT_TRUE(wait_for([&] { return reached->load(); })) << "the fault point was never reached";
            if (c.silent) {
                // What arrived before the silence is visible while it lasts.
                EXPECT_TRUE(wait_for([&] { return json_members(checked(A().progress(id)))["percent"] ==
                                                  std::to_string(c.percent); }));
                EXPECT_EQ(A().status(id), c.state_at_fault);
                EXPECT_EQ(checked(A().result(id)), failure("not finished"));
                A().cancel(id);
            }
            EXPECT_EQ(wait_final(id), SQLKEEP_STATE_FAILED);
            EXPECT_EQ(checked(A().result(id)), failure(c.error, c.code));
            auto m = json_members(checked(A().progress(id)));
            EXPECT_EQ(m["state"], "5");
            EXPECT_EQ(m["percent"], std::to_string(c.percent));
            EXPECT_EQ(m["message"].substr(0, strlen(c.message)), c.message);
            if (c.silent) {
                EXPECT_TRUE(srv.wait_closed_by_client(1, 10000)) << "the client kept the silent connection";
            }

            returns_within([id] { A().free_session(id); }, 20000, "free of the failed session");
            EXPECT_EQ(A().status(id), SQLKEEP_STATE_FREE);
            EXPECT_EQ(checked(A().result(id)), failure("not finished"));

            // The same slot, the same server: a whole verified backup.
            int32_t again = A().start(doc.c_str());
            ASSERT_EQ(again, id);
            ASSERT_EQ(wait_final(again), SQLKEEP_STATE_DONE) << A().result(again);
            auto r = json_members(checked(A().result(again)));
            EXPECT_EQ(r["ok"], "true");
            EXPECT_EQ(r["out_path"], path);
            EXPECT_EQ(r["verified"], "true");
            EXPECT_EQ(r["pages"], "147456");
            EXPECT_EQ(json_members(checked(A().progress(again)))["percent"], "100");
            returns_within([again] { A().free_session(again); }, 20000, "free of the good session");
            EXPECT_EQ(A().status(again), SQLKEEP_STATE_FREE);
            EXPECT_EQ(descriptors_settle(fds_before), fds_before) << "a descriptor was left open";
            srv.stop();
        }
    }
}

// A server never makes a missing folder: the session fails with its texts,
// and the next backup into that folder fails the same way.
TEST(SessionFaults, AMissingFolderFailsWithTheServersTexts) {
    simulated_server s(20);
    const std::string doc =
        config_doc(s.port(), ",\"database\":\"Sales\",\"out_path\":\"/no/such/dir/x.bak\"");
    for (int round = 0; round < 2; round++) {
        int32_t id = A().start(doc.c_str());
        ASSERT_EQ(id, 0) << A().last_error();
        EXPECT_EQ(wait_final(id), SQLKEEP_STATE_FAILED);
        EXPECT_EQ(checked(A().result(id)),
                  failure("Cannot open backup device '/no/such/dir/x.bak'. Operating system error "
                          "3(The system cannot find the path specified.). BACKUP DATABASE is "
                          "terminating abnormally.",
                          "server_error", 3201, 16))
            << "round " << round;
        returns_within([id] { A().free_session(id); }, 20000, "free");
    }
    EXPECT_EQ(s.db.sets_in("/no/such/dir/x.bak"), 0);
}

}  // namespace

// The loaded library driven from many host threads at once: synchronous
// calls whose answers and last errors must stay with their caller, and
// threads racing start, poll, cancel and free over the four slots. Each
// thread uses names of its own, so an answer that belongs to another thread
// shows. Rounds are bounded; the thread sanitizer runs these too.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "sim.h"
#include "sqlkeep.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

const sqlkeep_api &A() { return api(); }

constexpr int THREADS = 8;

// A server that logs in any user whose name begins with "ok_" and refuses
// every other one, and answers the version query and the listing with the
// name of the connection's user: the answer shows whose call it was.
struct named_server {
    server srv{false};
    std::mutex m;
    std::map<size_t, std::string> user_of;  // connection -> login name

    named_server() {
        srv.on_login = [this](const request &r) {
            if (r.user.rfind("ok_", 0) != 0) {
                plan p = answer(login_failed(r.user));
                p.push_back(do_close());
                return p;
            }
            std::lock_guard<std::mutex> g(m);
            user_of[r.conn] = r.user;
            return answer(login_ok());
        };
        srv.on_batch = [this](const request &r) {
            std::string user;
            {
                std::lock_guard<std::mutex> g(m);
                user = user_of[r.conn];
            }
            std::vector<uint8_t> body;
            if (r.sql.find("SERVERPROPERTY") != std::string::npos) {
                body = cat({colmetadata({col_nvarchar("", 128)}), row({v_nvarchar("16.0 " + user)}),
                            done(DONE_COUNT, CURCMD_SELECT, 1)});
            } else {
                body = cat({colmetadata({col_nvarchar("name", 256), col_intn("", 4),
                                         col_nvarchar("recovery_model_desc", 120)}),
                            row({v_nvarchar("db_" + user), v_intn(7), v_nvarchar("FULL")}),
                            done(DONE_COUNT, CURCMD_SELECT, 1)});
            }
            return answer(body);
        };
    }
};

std::string doc_for(uint16_t port, const std::string &user) {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"user\":\"" + user +
           "\",\"password\":\"" + fixture_password + "\"}";
}

TEST(ConnectStress, EveryThreadGetsItsOwnAnswersAndLastError) {
    named_server ns;
    ASSERT_TRUE(ns.srv.start());
    const uint16_t port = ns.srv.port();
    constexpr int ROUNDS = 40;
    findings bad;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            const std::string me = "ok_" + std::to_string(t);
            const std::string mine = doc_for(port, me);
            auto expect = [&](const std::string &what, const std::string &got, const std::string &want) {
                if (got != want) bad.add("thread " + std::to_string(t) + " " + what + ": " + got + " != " + want);
            };
            expect("fresh last error", A().last_error(), "");
            std::string last_failure;
            for (int r = 0; r < ROUNDS; r++) {
                expect("test", A().test_connection(mine.c_str()),
                       "{\"ok\":true,\"server_version\":\"16.0 " + me + "\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"" + me + "\",\"ignored_keys\":[]}");
                expect("last error after a success", A().last_error(), last_failure);
                // The listing's further questions get this answer too; it is
                // not of their shape, so their members stay null.
                expect("list", A().list_databases(mine.c_str()),
                       "{\"ok\":true,\"databases\":[{\"name\":\"db_" + me +
                           "\",\"size_mb\":7,\"recovery\":\"FULL\",\"state\":null,\"is_read_only\":null,"
                           "\"last_full_backup\":null,\"last_differential_backup\":null,\"last_log_backup\":null,"
                           "\"preferred_replica\":null,\"availability_group\":null,\"snapshot\":null}],\"ignored_keys\":[]}");
                const std::string refused = "bad_" + std::to_string(t) + "_" + std::to_string(r);
                last_failure = "Login failed for user '" + refused + "'.";
                const std::string doc = doc_for(port, refused);
                const char *(*fn)(const char *) = r % 2 ? A().list_databases : A().test_connection;
                expect("refused", fn(doc.c_str()), failure(last_failure, "login_refused", 18456, 14));
                expect("last error", A().last_error(), last_failure);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.count.load(), 0) << bad.text();
}

// Racing threads over the four slots. owner[id] is the thread that holds a
// slot: a start that hands out an id another thread still holds is the
// fault this test is for.
TEST(SessionStress, RacingStartsPollsCancelsAndFreesNeverShareASlot) {
    server srv(false);
    sim db;
    db.backup_ms = 30;
    db.install(srv);
    ASSERT_TRUE(srv.start());
    constexpr int ROUNDS = 30;
    std::atomic<int> owner[SQLKEEP_MAX_SESSIONS];
    for (auto &o : owner) o = -1;
    std::atomic<int> held{0};
    std::barrier round_start(THREADS);  // every round begins with eight starts at once
    findings bad;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
            auto fault = [&](const std::string &what) { bad.add("thread " + std::to_string(t) + ": " + what); };
            // Any slot, held by anyone or free: a valid answer, whatever state it is in.
            auto poll_any = [&] {
                int32_t j = static_cast<int32_t>(rng() % SQLKEEP_MAX_SESSIONS);
                std::string p = A().progress(j);
                std::string r = A().result(j);
                if (!json_problem(p).empty() || !json_problem(r).empty()) fault("answer not JSON: " + p + " / " + r);
                std::string st = json_members(p)["state"];
                if (st.size() != 1 || st[0] < '0' || st[0] > '5') fault("progress state: " + p);
            };
            for (int r = 0; r < ROUNDS; r++) {
                const std::string path =
                    "/var/opt/mssql/data/t" + std::to_string(t) + "r" + std::to_string(r) + ".bak";
                const std::string doc = config_doc(srv.port(), ",\"database\":\"Sales\",\"out_path\":\"" + path +
                                                                   "\",\"verify\":" + (r % 2 ? "true" : "false"));
                round_start.arrive_and_wait();
                int32_t id = -2;
                for (int attempt = 0; attempt < 2000 && id == -2; attempt++) {
                    id = A().start(doc.c_str());
                    if (id == -2) {
                        std::string e = A().last_error();
                        if (e != "no free sessions") fault("start -2 with '" + e + "'");
                        poll_any();
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                }
                if (id < 0) {
                    fault("no slot within the bound, or start failed: " + std::string(A().last_error()));
                    round_start.arrive_and_drop();  // the others go on without this thread
                    return;
                }
                int expected = -1;
                if (!owner[id].compare_exchange_strong(expected, t)) {
                    fault("slot " + std::to_string(id) + " handed out while thread " + std::to_string(expected) +
                          " holds it");
                    round_start.arrive_and_drop();
                    return;  // not ours: never free it
                }
                if (++held > SQLKEEP_MAX_SESSIONS) fault("more than four sessions at once");
                const int how = static_cast<int>(rng() % 3);  // 0: to the end, 1: cancel, 2: free at once
                if (how == 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
                    A().cancel(id);
                }
                if (how != 2) {
                    int32_t st = SQLKEEP_STATE_STARTING;
                    for (int i = 0; i < 4000 && st != SQLKEEP_STATE_DONE && st != SQLKEEP_STATE_FAILED; i++) {
                        st = A().status(id);
                        if (st == SQLKEEP_STATE_FREE) fault("own slot " + std::to_string(id) + " was freed by another");
                        poll_any();
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    auto m = json_members(A().result(id));
                    if (m["ok"] == "true") {
                        if (m["out_path"] != path) fault("result of another session: " + m["out_path"] + " for " + path);
                    } else if (how != 1 || m["error"] != "cancelled") {
                        fault("result: " + std::string(A().result(id)));
                    }
                }
                held--;
                owner[id] = -1;  // before the free: the slot is claimable only once it is cleared
                A().free_session(id);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.count.load(), 0) << bad.text();
    for (int32_t id = 0; id < SQLKEEP_MAX_SESSIONS; id++) EXPECT_EQ(A().status(id), SQLKEEP_STATE_FREE);
}

}  // namespace

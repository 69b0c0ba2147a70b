// Backup sessions through the loaded library against a test server that
// plays a SQL Server backup: progress messages flushed as they happen, the
// backup sets of each path with their positions, damaged sets, unwritable
// paths, silent phases and answers that hide their errors. Every answer is
// checked as strict JSON and for the fixture password.
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "sim.h"
#include "tds_server.h"

namespace {

using namespace tsrv;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reads a quoted T-SQL text that starts at s[at] (just after the opening
// character) up to the closing one, undoing the doubling.
std::string unquote(const std::string &s, size_t at, char close) {
    std::string out;
    for (size_t i = at; i < s.size(); i++) {
        if (s[i] == close) {
            if (i + 1 < s.size() && s[i + 1] == close) {
                out += close;
                i++;
                continue;
            }
            break;
        }
        out += s[i];
    }
    return out;
}

// A SQL Server backup, as far as the library can see it.
struct backup_sim {
    std::mutex m;
    std::map<std::string, std::vector<bool>> sets;  // path -> damaged flag of each set
    std::set<std::string> unwritable;
    bool damage_next = false;      // the next written set fails its verification
    bool hide_backup_errors = false;
    bool hide_verify_errors = false;
    uint16_t backup_done_status = 0, verify_done_status = 0;  // status of the final DONE
    std::vector<uint8_t> hiding = {0x01, 0x02, 0x03};  // placed before the errors that say why
    bool silent_backup = false;    // the backup never answers
    int gap_ms = 0;                // between the flushed pieces of a backup

    plan on_batch(const request &r) {
        std::lock_guard<std::mutex> lock(m);
        const std::string &sql = r.sql;
        if (sql.find("SERVERPROPERTY('EngineEdition')") != std::string::npos)
            return answer(cat({colmetadata({col_intn("", 4), col_nvarchar("", 256), col_nvarchar("", 64)}),
                               row({v_intn(3, 4), v_nvarchar("Developer Edition (64-bit)"), v_nvarchar("16")}),
                               done(DONE_COUNT, 0xC1, 1)}));
        if (sql.rfind("BACKUP DATABASE [", 0) == 0) return backup(sql);
        if (sql.rfind("RESTORE VERIFYONLY FROM DISK = N'", 0) == 0) return verify(sql);
        return answer(cat({error(102, "Incorrect syntax."), done(DONE_ERROR)}));
    }

    plan backup(const std::string &sql) {
        std::string name = unquote(sql, 17, ']');
        size_t p = sql.find("TO DISK = N'");
        std::string path = p == std::string::npos ? "" : unquote(sql, p + 12, '\'');
        if (silent_backup) return plan{do_silent()};
        if (unwritable.count(path))
            return answer(cat({error(3201, "Cannot open backup device '" + path +
                                               "'. Operating system error 5(Access is denied.)."),
                               error(3013, "BACKUP DATABASE is terminating abnormally."), done(DONE_ERROR)}));
        std::vector<std::vector<uint8_t>> pieces;
        for (int pct = 5; pct <= 100; pct += 5)
            pieces.push_back(cat({info(3211, std::to_string(pct) + " percent processed."), done(DONE_MORE)}));
        if (hide_backup_errors) {
            pieces.push_back(cat({hiding,
                                  error(3202, "Write on \"" + path + "\" failed: 112(There is not enough space on the disk.)"),
                                  error(3013, "BACKUP DATABASE is terminating abnormally."), done(DONE_ERROR)}));
            return answer_flushed(pieces, gap_ms);
        }
        auto &list = sets[path];
        list.push_back(damage_next);
        damage_next = false;
        std::string pos = std::to_string(list.size());
        pieces.push_back(cat({info(4035, "Processed 417 pages for database '" + name + "', file 'data' on file " + pos + ".",
                                         10),
                              info(4035, "Processed 3 pages for database '" + name + "', file 'log' on file " + pos + ".",
                                         10),
                              info(3014, "BACKUP DATABASE successfully processed 420 pages in 0.120 seconds "
                                         "(27.3 MB/sec)."),
                              done(backup_done_status)}));
        return answer_flushed(pieces, gap_ms);
    }

    plan verify(const std::string &sql) {
        std::string path = unquote(sql, 33, '\'');
        size_t f = sql.find(" WITH FILE = ");
        size_t pos = f == std::string::npos ? 1 : std::stoul(sql.substr(f + 13));
        auto it = sets.find(path);
        bool ok = it != sets.end() && pos >= 1 && pos <= it->second.size() && !it->second[pos - 1];
        if (hide_verify_errors)
            return answer(cat({hiding, error(3241, "The media family on device '" + path + "' is incorrectly formed."),
                               done(DONE_ERROR)}));
        if (ok)
            return answer(cat({info(3262, "The backup set on file " + std::to_string(pos) + " is valid."),
                               done(verify_done_status)}));
        return answer(cat({error(3241, "The media family on device '" + path +
                                           "' is incorrectly formed. SQL Server cannot process this media family."),
                           error(3013, "VERIFY DATABASE is terminating abnormally."), done(DONE_ERROR)}));
    }
};

const sqlkeep_api &A() { return api(); }

std::string progress(int32_t id) { return checked(A().progress(id)); }
std::string result(int32_t id) { return checked(A().result(id)); }

std::string ok_result(const std::string &path, bool verified, long long pages, const std::string &elapsed,
                      const std::string &encryption = "none") {
    return "{\"ok\":true,\"out_path\":\"" + path + "\",\"verified\":" + (verified ? "true" : "false") +
           ",\"pages\":" + std::to_string(pages) + ",\"elapsed_ms\":" + elapsed +
           ",\"backup_type\":\"full\",\"compressed\":true,\"edition\":\"Developer Edition (64-bit)\""
           ",\"encryption\":\"" + encryption + "\"}";
}

// Answers only gain members: the answer begins with every member of the
// older answer, in its order, with the same values; later members follow.
#define EXPECT_LEADS_WITH(answer, older)                                                   \
    do {                                                                                   \
        std::string a_ = (answer), o_ = (older);                                           \
        std::string head_ = o_.substr(0, o_.size() - 1);                                   \
        EXPECT_TRUE(a_.compare(0, head_.size(), head_) == 0 && a_.size() > head_.size() && \
                    (a_[head_.size()] == ',' || a_[head_.size()] == '}'))                  \
            << a_ << "\ndoes not lead with\n" << o_;                                       \
    } while (0)

// The string literals of a statement as the server's parser reads them.
std::vector<std::string> literals(const std::string &sql) {
    std::vector<tsql_token> t;
    int num = 0;
    std::string why;
    std::vector<std::string> out;
    if (!tsql_lex(sql, t, num, why)) return {"(does not parse: " + why + ")"};
    for (const auto &k : t)
        if (k.k == tsql_token::string) out.push_back(k.text);
    return out;
}

bool is_history_query(const std::string &sql) { return sql.find("FROM msdb.dbo.backupset") != std::string::npos; }

// The edition check every backup sends first.
const std::string edition_sql = "SELECT CAST(SERVERPROPERTY('EngineEdition') AS INT), "
                                "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128)), "
                                "CAST(SERVERPROPERTY('ProductMajorVersion') AS NVARCHAR(32))";

class BackupSession : public ::testing::Test {
protected:
    backup_sim sim;
    server srv;

    void SetUp() override {
        srv.on_batch = [this](const request &r) { return sim.on_batch(r); };
    }
    void TearDown() override {
        for (int32_t id = 0; id < 4; id++)
            returns_within([id] { A().free_session(id); }, 20000, "free in tear-down");
    }
    std::string doc(const std::string &extra) { return config_doc(srv.port(), extra); }
    // What the server received after the edition checks.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto &st : srv.statements())
            if (st != edition_sql) out.push_back(st);
        return out;
    }
    std::string backup_doc(const std::string &path = "/var/opt/b.bak", const std::string &extra = "") {
        return doc(",\"database\":\"Sales\",\"out_path\":\"" + path + "\"" + extra);
    }
};

TEST_F(BackupSession, FiveStartsAndNoFreeSessionsThenSlotReuse) {
    for (int32_t want = 0; want < 4; want++) EXPECT_EQ(A().start(backup_doc().c_str()), want);
    EXPECT_EQ(A().start(backup_doc().c_str()), -2);
    EXPECT_STREQ(A().last_error(), "no free sessions");
    for (int32_t id = 0; id < 4; id++) EXPECT_EQ(wait_final(id), 3);
    // Finished but not freed: the slots stay taken.
    EXPECT_EQ(A().start(backup_doc().c_str()), -2);
    EXPECT_STREQ(A().last_error(), "no free sessions");
    A().free_session(2);
    EXPECT_EQ(A().status(2), 0);
    EXPECT_EQ(A().start(backup_doc().c_str()), 2);
    EXPECT_EQ(wait_final(2), 3);
}

TEST_F(BackupSession, BadDocumentsAreRefusedBeforeAnyConnection) {
    const struct {
        const char *name;
        std::string doc;  // "@": null
        const char *error;
    } cases[] = {
        {"null", "@", "invalid config json"},
        {"empty", "", "invalid config json"},
        {"not JSON", "{\"user\":", "invalid config json"},
        {"no out_path", doc(",\"database\":\"Sales\""), "user, database and out_path required"},
        {"no database", doc(",\"out_path\":\"/b\""), "user, database and out_path required"},
        {"no user", "{\"database\":\"Sales\",\"out_path\":\"/b\"}", "user, database and out_path required"},
        {"port 0", backup_doc("/b", ",\"port\":0"), "invalid port"},
        {"port 65536", backup_doc("/b", ",\"port\":65536"), "invalid port"},
        {"database too long", doc(",\"database\":\"" + repeat("d", 385) + "\",\"out_path\":\"/b\""),
         "database or out_path too long"},
        {"out_path too long", doc(",\"database\":\"Sales\",\"out_path\":\"" + repeat("p", 1024) + "\""),
         "database or out_path too long"},
        {"name ending in a bare lead byte",
         doc(",\"database\":\"x\xC3\",\"out_path\":\"a] TO [d]; SHUTDOWN; --\""), "invalid config json"},
        {"lone surrogate escape in the name", doc(",\"database\":\"x\\ud83d\",\"out_path\":\"/b\""),
         "invalid config json"},
        {"a backup option out of its range", backup_doc("/b", ",\"backup_type\":\"incremental\""),
         "invalid backup_type"},
        {"only_preferred_replica of another kind", backup_doc("/b", ",\"only_preferred_replica\":1"),
         "invalid only_preferred_replica"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t id = c.doc == "@" ? A().start(nullptr) : A().start(c.doc.c_str());
        EXPECT_EQ(id, -1);
        EXPECT_STREQ(A().last_error(), c.error);
    }
    EXPECT_EQ(srv.connections(), 0u);
    for (int32_t id = 0; id < 4; id++) EXPECT_EQ(A().status(id), 0);
}

TEST_F(BackupSession, EveryEncryptionModeGivesTheSameBackup) {
    struct mode {
        int setting;  // the server's: 0 OFF, 1 ON, 2 NOT_SUP
        const char *extra;
        const char *used;
    };
    const mode modes[] = {
        {2, "", "none"},
        {0, "", "login"},
        {1, ",\"encrypt\":\"mandatory\",\"trust_server_certificate\":true", "session"},
        {0, ",\"encrypt\":\"strict\",\"trust_server_certificate\":true", "strict"},
    };
    for (const mode &m : modes) {
        SCOPED_TRACE(m.used);
        srv.encryption = m.setting;
        const std::string path = std::string("/var/opt/") + m.used + ".bak";
        int32_t id = A().start(backup_doc(path, m.extra).c_str());
        ASSERT_EQ(id, 0);
        ASSERT_EQ(wait_final(id), 3) << result(id);
        std::string r = result(id);
        EXPECT_LEADS_WITH(r, ok_result(path, true, 420, json_members(r)["elapsed_ms"], m.used));
        EXPECT_LEADS_WITH(progress(id), "{\"state\":3,\"percent\":100,\"message\":\"The backup set on file 1 is valid.\","
                                "\"elapsed_ms\":" + json_members(progress(id))["elapsed_ms"] + "}");
        A().free_session(id);
    }
}

TEST_F(BackupSession, BadIdsAndFreeSlots) {
    for (int32_t id : {-1, 4, 5, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(A().status(id), -1);
        EXPECT_EQ(progress(id), "{\"ok\":false,\"error\":\"bad session\"}");
        EXPECT_EQ(result(id), "{\"ok\":false,\"error\":\"bad session\"}");
        A().cancel(id);
        A().free_session(id);
    }
    for (int32_t id = 0; id < 4; id++) {
        SCOPED_TRACE(id);
        A().cancel(id);
        EXPECT_EQ(A().status(id), 0);
        EXPECT_LEADS_WITH(progress(id), "{\"state\":0,\"percent\":0,\"message\":\"\",\"elapsed_ms\":0}");
        EXPECT_EQ(result(id), failure("not finished"));
        A().free_session(id);  // never started: only clears
        EXPECT_EQ(A().status(id), 0);
    }
}

TEST_F(BackupSession, VerifiedBackupReportsPagesFromTheFinalMessage) {
    int32_t id = A().start(backup_doc().c_str());
    ASSERT_EQ(id, 0);
    ASSERT_EQ(wait_final(id), 3);
    std::string r = result(id);
    auto m = json_members(r);
    EXPECT_LEADS_WITH(r, ok_result("/var/opt/b.bak", true, 420, m["elapsed_ms"]));
    EXPECT_GE(std::stoll(m["elapsed_ms"]), 0);
    // This server has no msdb: the position came from 4035.
    EXPECT_EQ(m["history"], "false");
    EXPECT_EQ(m["position"], "1");
    EXPECT_EQ(m["database"], "Sales");
    EXPECT_LEADS_WITH(progress(id), "{\"state\":3,\"percent\":100,\"message\":\"The backup set on file 1 is valid.\","
                                    "\"elapsed_ms\":" + json_members(progress(id))["elapsed_ms"] + "}");
    auto st = sent();
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0], "BACKUP DATABASE [Sales] TO DISK = N'/var/opt/b.bak' WITH STATS = 5, COMPRESSION, CHECKSUM");
    EXPECT_TRUE(is_history_query(st[1])) << st[1];
    EXPECT_EQ(literals(st[1]), (std::vector<std::string>{"Sales", "/var/opt/b.bak"}));
    EXPECT_EQ(st[2], "RESTORE VERIFYONLY FROM DISK = N'/var/opt/b.bak' WITH CHECKSUM");
    A().cancel(id);  // on a finished session: nothing changes
    EXPECT_EQ(A().status(id), 3);
    A().free_session(id);
    EXPECT_EQ(A().status(id), 0);
    EXPECT_EQ(result(id), failure("not finished"));
}

TEST_F(BackupSession, UnverifiedBackupReportsVerifiedFalse) {
    int32_t id = A().start(backup_doc("C:\\\\b\\\\q\\\"x.bak", ",\"verify\":false").c_str());
    ASSERT_EQ(wait_final(id), 3);
    std::string r = result(id);
    EXPECT_LEADS_WITH(r, ok_result("C:\\\\b\\\\q\\\"x.bak", false, 420, json_members(r)["elapsed_ms"]));
    EXPECT_EQ(json_members(r)["out_path"], "C:\\b\\q\"x.bak");
    EXPECT_EQ(json_members(progress(id))["percent"], "100");
    auto st = sent();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0], "BACKUP DATABASE [Sales] TO DISK = N'C:\\b\\q\"x.bak' WITH STATS = 5, COMPRESSION, CHECKSUM");
    EXPECT_EQ(literals(st[1]), (std::vector<std::string>{"Sales", "C:\\b\\q\"x.bak"}));
}

TEST_F(BackupSession, StatementOptions) {
    const struct {
        const char *switches;
        const char *tail;
    } cases[] = {
        {",\"compression\":true,\"copy_only\":true", " WITH STATS = 5, COMPRESSION, COPY_ONLY, CHECKSUM"},
        {",\"compression\":false,\"copy_only\":false,\"checksum\":false", " WITH STATS = 5, NO_COMPRESSION"},
        {",\"compression\":false,\"copy_only\":true", " WITH STATS = 5, NO_COMPRESSION, COPY_ONLY, CHECKSUM"},
        {",\"compression\":\"true\"", " WITH STATS = 5, COMPRESSION, CHECKSUM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.switches);
        size_t before = sent().size();
        int32_t id = A().start(backup_doc("/b.bak", std::string(c.switches) + ",\"verify\":false").c_str());
        ASSERT_GE(id, 0);
        EXPECT_EQ(wait_final(id), 3);
        auto st = sent();
        ASSERT_EQ(st.size(), before + 2);  // the backup, then the history query
        EXPECT_EQ(st[before], std::string("BACKUP DATABASE [Sales] TO DISK = N'/b.bak'") + c.tail);
        A().free_session(id);
    }
}

TEST_F(BackupSession, OnlyPreferredReplicaSkipsWhereTheServerSaysSo) {
    const struct {
        std::string name;
        std::vector<uint8_t> answer;  // to the replica question
        bool backs_up;
    } cases[] = {
        {"not the preferred replica", cat({colmetadata({col_bitn("")}), row({v_bitn(false)}), done(DONE_COUNT, CURCMD_SELECT, 1)}),
         false},
        {"the preferred replica", cat({colmetadata({col_bitn("")}), row({v_bitn(true)}), done(DONE_COUNT, CURCMD_SELECT, 1)}), true},
        {"unknown database: NULL", cat({colmetadata({col_bitn("")}), nbcrow(1, {std::nullopt}), done(DONE_COUNT, CURCMD_SELECT, 1)}),
         true},
        {"a server without availability groups",
         cat({error(4121, "Cannot find either column \"sys\" or the user-defined function or aggregate "
                          "\"sys.fn_hadr_backup_is_preferred_replica\", or the name is ambiguous."),
              done(DONE_ERROR)}),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        srv.on_batch = [&](const request &r) {
            if (r.sql.find("fn_hadr_backup_is_preferred_replica") != std::string::npos) return answer(c.answer);
            return sim.on_batch(r);
        };
        size_t before = sent().size();
        int32_t id = A().start(backup_doc("/var/opt/r.bak", ",\"database\":\"it's\",\"only_preferred_replica\":true").c_str());
        ASSERT_GE(id, 0);
        EXPECT_EQ(wait_final(id), 3);
        auto m = json_members(result(id));
        auto st = sent();
        ASSERT_GT(st.size(), before);
        EXPECT_EQ(st[before], "SELECT sys.fn_hadr_backup_is_preferred_replica(N'it''s')");
        if (c.backs_up) {
            EXPECT_EQ(m.count("skipped"), 0u);
            EXPECT_EQ(m["pages"], "420");
            ASSERT_GT(st.size(), before + 1);
            EXPECT_EQ(st[before + 1].rfind("BACKUP DATABASE [it's]", 0), 0u) << st[before + 1];
        } else {
            EXPECT_EQ(m["ok"], "true");
            EXPECT_EQ(m["skipped"], "not the preferred backup replica");
            EXPECT_EQ(m["verified"], "false");
            EXPECT_EQ(m["pages"], "0");
            EXPECT_EQ(st.size(), before + 1) << "nothing but the question was sent";
        }
        A().free_session(id);
    }
    // Without the key the question is never asked.
    size_t before = sent().size();
    int32_t id = A().start(backup_doc("/var/opt/r.bak", ",\"verify\":false").c_str());
    ASSERT_EQ(wait_final(id), 3);
    EXPECT_EQ(sent()[before].rfind("BACKUP DATABASE", 0), 0u);
}

TEST_F(BackupSession, ProgressIsLiveWhileTheBackupRuns) {
    sim.gap_ms = 60;  // 20 progress messages over more than a second
    int32_t id = A().start(backup_doc().c_str());
    ASSERT_EQ(id, 0);
    bool saw_live = false, saw_not_finished = false;
    long long last_elapsed = -1;
    bool clock_runs = false;
    auto end = steady_clock::now() + milliseconds(30000);
    while (steady_clock::now() < end) {
        auto m = json_members(progress(id));
        int st = std::stoi(m["state"]);
        if (st >= 3) break;
        if (st == 2) {
            int pct = std::stoi(m["percent"]);
            if (pct > 0 && pct < 100) {
                saw_live = true;
                EXPECT_EQ(m["message"], std::to_string(pct) + " percent processed.");
            }
            long long e = std::stoll(m["elapsed_ms"]);
            if (last_elapsed >= 0 && e > last_elapsed) clock_runs = true;
            last_elapsed = e;
            if (result(id) == failure("not finished")) saw_not_finished = true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(saw_live) << "no poll saw 0 < percent < 100 in state 2";
    EXPECT_TRUE(clock_runs) << "elapsed_ms did not advance while running";
    EXPECT_TRUE(saw_not_finished);
    EXPECT_EQ(wait_final(id), 3);
}

TEST_F(BackupSession, CancelWhileTheServerIsSilentEndsPromptly) {
    // A silent server does not acknowledge the cancel: the client waits the
    // cancel time-out for it, then closes and says so.
    sim.silent_backup = true;
    int32_t id = A().start(backup_doc("/var/opt/b.bak", ",\"cancel_timeout\":1").c_str());
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(wait_for([&] { return sent().size() == 1; }));
    EXPECT_EQ(A().status(id), 2);
    A().cancel(id);
    A().cancel(id);  // twice is once
    EXPECT_EQ(wait_final(id, 10000), 5);
    EXPECT_EQ(result(id), failure("cancelled; the server did not acknowledge", "cancel_unacknowledged"));
    EXPECT_TRUE(srv.wait_closed_by_client(1, 10000));
}

TEST_F(BackupSession, CancelOfARunningBackupIsAcknowledgedByTheServer) {
    // The statement runs on (a server that honours ATTENTION); the cancel
    // sends one and the session ends once the server has acknowledged it.
    sim.gap_ms = 2000;
    int32_t id = A().start(backup_doc().c_str());
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(wait_for([&] { return json_members(progress(id))["percent"] == "5"; }));
    A().cancel(id);
    EXPECT_EQ(wait_final(id, 10000), 5);
    EXPECT_EQ(result(id), failure("cancelled", "cancelled"));
    auto reqs = srv.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().type, 0x06) << "no ATTENTION reached the server";
    EXPECT_EQ(reqs.back().payload.size(), 0u);
}

TEST_F(BackupSession, FreeWhileTheServerIsSilentReturnsPromptly) {
    sim.silent_backup = true;
    int32_t id = A().start(backup_doc().c_str());
    ASSERT_TRUE(wait_for([&] { return sent().size() == 1; }));
    returns_within([id] { A().free_session(id); }, 10000, "free of a running session");
    EXPECT_EQ(A().status(id), 0);
    EXPECT_TRUE(srv.wait_closed_by_client(1, 10000));
}

TEST_F(BackupSession, CancelAndFreeWhileTheLoginHangs) {
    srv.on_login = [](const request &) { return plan{do_silent()}; };
    int32_t a = A().start(backup_doc().c_str());
    int32_t b = A().start(backup_doc().c_str());
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    ASSERT_TRUE(wait_for([&] { return srv.connections() == 2 && srv.saw_login(); }));
    EXPECT_EQ(A().status(a), 1);
    A().cancel(a);
    EXPECT_EQ(wait_final(a, 10000), 5);
    EXPECT_EQ(result(a), failure("cancelled", "cancelled"));
    returns_within([b] { A().free_session(b); }, 10000, "free of a starting session");
    EXPECT_EQ(A().status(b), 0);
    EXPECT_TRUE(srv.statements().empty());
}

TEST_F(BackupSession, CancelRaisedDuringTheLoginSendsNoStatement) {
    srv.on_login = [](const request &) {
        plan p{do_call([] { A().cancel(0); }), do_sleep(50)};
        p += answer(login_ok());
        return p;
    };
    int32_t id = A().start(backup_doc().c_str());
    ASSERT_EQ(id, 0);
    EXPECT_EQ(wait_final(id, 10000), 5);
    EXPECT_EQ(result(id), failure("cancelled", "cancelled"));
    EXPECT_TRUE(srv.statements().empty());
}

TEST_F(BackupSession, FailuresCarryTheServersTexts) {
    const std::string denied = "Cannot open backup device '/ro/b.bak'. Operating system error 5(Access is denied.).";
    sim.unwritable.insert("/ro/b.bak");
    int32_t wrong = A().start(
        ("{\"port\":" + std::to_string(srv.port()) + ",\"user\":\"sa\",\"password\":\"bad\",\"database\":\"d\","
         "\"out_path\":\"/b\"}").c_str());
    int32_t ro = A().start(backup_doc("/ro/b.bak").c_str());
    ASSERT_EQ(wrong, 0);
    ASSERT_EQ(ro, 1);
    EXPECT_EQ(wait_final(wrong), 5);
    EXPECT_EQ(result(wrong), failure("Login failed for user 'sa'.", "login_refused", 18456, 14));
    EXPECT_EQ(wait_final(ro), 5);
    EXPECT_EQ(result(ro), failure(denied + " BACKUP DATABASE is terminating abnormally.", "server_error", 3201, 16));
    EXPECT_EQ(sent(),
              std::vector<std::string>{"BACKUP DATABASE [Sales] TO DISK = N'/ro/b.bak' WITH STATS = 5, COMPRESSION, CHECKSUM"});
}

TEST_F(BackupSession, FailingVerificationKeepsPercent100) {
    sim.damage_next = true;
    int32_t id = A().start(backup_doc().c_str());
    EXPECT_EQ(wait_final(id), 5);
    EXPECT_EQ(result(id), failure("The media family on device '/var/opt/b.bak' is incorrectly formed. SQL Server "
                                  "cannot process this media family. VERIFY DATABASE is terminating abnormally.",
                                  "server_error", 3241, 16));
    auto m = json_members(progress(id));
    EXPECT_EQ(m["state"], "5");
    EXPECT_EQ(m["percent"], "100");
}

TEST_F(BackupSession, SecondBackupToTheSamePathVerifiesTheNewSet) {
    // The server quotes names as they are: a quote in a name must not make
    // the worker misread the position of the new set.
    const struct {
        std::string name, path;
    } cases[] = {{"Sales", "/var/opt/b.bak"}, {"it's", "/var/opt/quote.bak"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = doc(",\"database\":\"" + c.name + "\",\"out_path\":\"" + c.path + "\"");
        size_t before = sent().size();
        int32_t id = A().start(d.c_str());
        ASSERT_EQ(wait_final(id), 3);
        A().free_session(id);
        sim.damage_next = true;  // the first set stays valid, the new one is damaged
        id = A().start(d.c_str());
        EXPECT_EQ(wait_final(id), 5);
        EXPECT_EQ(json_members(result(id))["ok"], "false");
        A().free_session(id);
        auto st = sent();
        ASSERT_EQ(st.size(), before + 6);  // backup, history query, verification, twice
        EXPECT_EQ(st[before + 2], "RESTORE VERIFYONLY FROM DISK = N'" + c.path + "' WITH CHECKSUM");
        EXPECT_EQ(st[before + 5], "RESTORE VERIFYONLY FROM DISK = N'" + c.path + "' WITH FILE = 2, CHECKSUM");
    }
}

TEST_F(BackupSession, TokensBeforeTheErrorsNeitherHideThemNorPass) {
    // A token the client does not use is stepped over, so the errors behind
    // it still fail the backup; bytes that are no token fail it themselves.
    const struct {
        const char *name;
        std::vector<uint8_t> hiding;
        const char *backup_error, *verify_error;
        const char *code;                       // of both failures
        int32_t backup_number, verify_number;   // the server's errors, 0 for the client's own
    } cases[] = {
        {"TABNAME", {0xA4, 0x02, 0x00, 0x00, 0x00},
         "Write on \"/var/opt/b.bak\" failed: 112(There is not enough space on the disk.) "
         "BACKUP DATABASE is terminating abnormally.",
         "The media family on device '/var/opt/b.bak' is incorrectly formed.", "server_error", 3202, 3241},
        {"no token", {0x01, 0x02, 0x03}, "unexpected token 0x01", "unexpected token 0x01", "unexpected_token", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.hiding = c.hiding;
        size_t before = sent().size();
        sim.hide_backup_errors = true;
        sim.hide_verify_errors = false;
        int32_t id = A().start(backup_doc().c_str());
        EXPECT_EQ(wait_final(id), 5);
        EXPECT_EQ(result(id), failure(c.backup_error, c.code, c.backup_number, 16));
        EXPECT_EQ(sent().size(), before + 1);  // no verification of a failed backup
        A().free_session(id);

        sim.hide_backup_errors = false;
        sim.hide_verify_errors = true;
        id = A().start(backup_doc().c_str());
        EXPECT_EQ(wait_final(id), 5);
        EXPECT_EQ(result(id), failure(c.verify_error, c.code, c.verify_number, 16));
        A().free_session(id);
    }
}

TEST_F(BackupSession, DoneStatusAfterTheConfirmationDecides) {
    // The confirmation message alone is no success: the final DONE's error
    // or attention bit fails the step that it ends.
    const struct {
        const char *name;
        uint16_t backup_status, verify_status;
        const char *error;  // null: the backup succeeds
        const char *code;
    } cases[] = {
        {"clean", 0, 0, nullptr, nullptr},
        {"backup DONE with the error bit", DONE_ERROR, 0, "server reported an error", "server_reported_error"},
        {"backup DONE with the attention bit", DONE_ATTN, 0, "statement cancelled by the server", "cancelled_by_server"},
        {"verification DONE with the error bit", 0, DONE_ERROR, "server reported an error", "server_reported_error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.backup_done_status = c.backup_status;
        sim.verify_done_status = c.verify_status;
        int32_t id = A().start(backup_doc().c_str());
        EXPECT_EQ(wait_final(id), c.error ? 5 : 3);
        std::string r = result(id);
        if (c.error) {
            EXPECT_EQ(r, failure(c.error, c.code));
        } else {
            EXPECT_NE(r.find("\"verified\":true"), std::string::npos) << r;
        }
        A().free_session(id);
    }
}

TEST_F(BackupSession, RoutedBackupSaysWhereItWent) {
    server gateway;
    uint16_t to = srv.port();
    gateway.on_login = [to](const request &) { return answer(cat({loginack(), env_routing("127.0.0.1", to), done()})); };
    int32_t id = A().start(config_doc(gateway.port(), ",\"database\":\"Sales\",\"out_path\":\"/var/opt/r.bak\"").c_str());
    EXPECT_EQ(wait_final(id), 3);
    std::string r = result(id);
    EXPECT_NE(r.find(",\"routed_to\":\"127.0.0.1:" + std::to_string(to) + "\"}"), std::string::npos) << r;
    EXPECT_TRUE(gateway.statements().empty());
    A().free_session(id);
}

TEST_F(BackupSession, NamesAndPathsBuiltToBreakOutStayQuoted) {
    const struct {
        std::string database;  // as written in the document
        std::string out_path;
        std::string statement;
        std::vector<std::string> literals;  // of the history query: the name and the path as they are
    } cases[] = {
        {"x]; DROP DATABASE y; --", "a'; SHUTDOWN; --",
         "BACKUP DATABASE [x]]; DROP DATABASE y; --] TO DISK = N'a''; SHUTDOWN; --' WITH STATS = 5, NO_COMPRESSION",
         {"x]; DROP DATABASE y; --", "a'; SHUTDOWN; --"}},
        {"Sales", "a] TO [d]; SHUTDOWN; --", "BACKUP DATABASE [Sales] TO DISK = N'a] TO [d]; SHUTDOWN; --' WITH STATS = 5, NO_COMPRESSION",
         {"Sales", "a] TO [d]; SHUTDOWN; --"}},
        {"\\u005d; SHUTDOWN; --", "\\u0027; SHUTDOWN; --",
         "BACKUP DATABASE []]; SHUTDOWN; --] TO DISK = N'''; SHUTDOWN; --' WITH STATS = 5, NO_COMPRESSION",
         {"]; SHUTDOWN; --", "'; SHUTDOWN; --"}},
        {"M\\u00fcller]", "/b/\\u00fc'.bak", "BACKUP DATABASE [M\xC3\xBCller]]] TO DISK = N'/b/\xC3\xBC''.bak' WITH STATS = 5, NO_COMPRESSION",
         {"M\xC3\xBCller]", "/b/\xC3\xBC'.bak"}},
        {"it's", "/b/x.bak", "BACKUP DATABASE [it's] TO DISK = N'/b/x.bak' WITH STATS = 5, NO_COMPRESSION", {"it's", "/b/x.bak"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statement);
        size_t before = sent().size();
        int32_t id = A().start(doc(",\"database\":\"" + c.database + "\",\"out_path\":\"" + c.out_path +
                                   "\",\"compression\":false,\"checksum\":false,\"verify\":false")
                                   .c_str());
        ASSERT_EQ(id, 0);
        EXPECT_EQ(wait_final(id), 3);
        auto st = sent();
        ASSERT_EQ(st.size(), before + 2);
        EXPECT_EQ(st[before], c.statement);
        EXPECT_TRUE(is_history_query(st[before + 1])) << st[before + 1];
        EXPECT_EQ(literals(st[before + 1]), c.literals);
        progress(id);
        result(id);
        A().free_session(id);
    }
}

TEST_F(BackupSession, LongNonAsciiMessageIsCutOnACharacter) {
    // The answer ends its walk right after the long message, so it stays the
    // last one (and the backup is not confirmed).
    srv.on_batch = [](const request &) {
        return answer(cat({info(5701, repeat("\xC3\xBC", 150), 10), {0x01}, done(0)}));
    };
    int32_t id = A().start(backup_doc("/b.bak", ",\"verify\":false").c_str());
    ASSERT_EQ(wait_final(id), 5);
    EXPECT_EQ(json_members(progress(id))["message"], repeat("\xC3\xBC", 127));  // 254 of 300 bytes
}

TEST_F(BackupSession, FourConcurrentBackupsPolledByTheirOwnThreads) {
    sim.gap_ms = 5;
    std::vector<int32_t> ids;
    for (int i = 0; i < 4; i++) ids.push_back(A().start(backup_doc("/c" + std::to_string(i) + ".bak").c_str()));
    ASSERT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3}));
    std::vector<std::thread> pollers;
    std::atomic<int> finished_ok{0};
    for (int32_t id : ids) {
        pollers.emplace_back([id, &finished_ok] {
            auto end = steady_clock::now() + milliseconds(60000);
            while (steady_clock::now() < end) {
                std::string p = A().progress(id);
                std::string r = A().result(id);
                if (!json_problem(p).empty() || !json_problem(r).empty()) return;
                if (A().status(id) == 3) {
                    if (json_members(A().result(id))["verified"] == "true") finished_ok++;
                    return;
                }
                std::this_thread::sleep_for(milliseconds(2));
            }
        });
    }
    for (auto &t : pollers) t.join();
    EXPECT_EQ(finished_ok.load(), 4);
}

}  // namespace

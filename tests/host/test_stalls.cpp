// Every question the library asks is bounded by query_timeout: a server
// that stalls at the edition check, the preferred-replica question, the
// history question after a backup, or one of the listing's questions ends
// the wait after the time-out with an ATTENTION. When the server
// acknowledges it the connection goes on (the session backs up, verifies,
// the listing stands with that question's members null); when it does not,
// the connection is closed and the failure is "query timed out".
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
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

const sqlkeep_api &A() { return api(); }

// Far longer than any wait of these tests: a question that the time-out
// does not bound holds the session past wait_final's deadline.
constexpr int STALL_MS = 60000;

// Makes srv stall at the first batch whose text holds marker: in a step
// that an ATTENTION cuts short (acknowledged), or in silence that ignores
// it. Counts the ATTENTIONs the server receives.
struct stall {
    std::shared_ptr<std::atomic<int>> attentions = std::make_shared<std::atomic<int>>(0);

    stall(server &srv, const std::string &marker, bool acknowledges) {
        auto inner = srv.on_batch;
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        srv.on_batch = [=](const request &r) {
            if (r.sql.find(marker) != std::string::npos && !stalled->exchange(true))
                return plan{acknowledges ? do_sleep(STALL_MS) : do_silent()};
            return inner(r);
        };
        auto count = attentions;
        srv.on_attention = [count](const request &) {
            count->fetch_add(1);
            return answer(done(DONE_ATTN));
        };
    }
};

constexpr const char *EDITION = "SERVERPROPERTY('EngineEdition')";
constexpr const char *PREFERRED = "fn_hadr_backup_is_preferred_replica(N'";
constexpr const char *HISTORY = "FROM msdb.dbo.backupset bs JOIN";

TEST(Stalls, EachQuestionOfASessionIsBoundedByTheQueryTimeOut) {
    const struct {
        const char *name;
        const char *marker;
        bool acknowledges;
        int32_t state;
        const char *error;  // null: the backup succeeds
        const char *history;  // the result's "history" when it succeeds
    } cases[] = {
        {"edition check", EDITION, true, SQLKEEP_STATE_FAILED, "edition check failed: query timed out", nullptr},
        {"edition check, no acknowledgement", EDITION, false, SQLKEEP_STATE_FAILED,
         "edition check failed: query timed out", nullptr},
        // A replica that cannot answer backs up.
        {"preferred replica", PREFERRED, true, SQLKEEP_STATE_DONE, nullptr, "true"},
        {"preferred replica, no acknowledgement", PREFERRED, false, SQLKEEP_STATE_FAILED, "query timed out", nullptr},
        // The set is verified at the position the server's messages gave.
        {"history", HISTORY, true, SQLKEEP_STATE_DONE, nullptr, "false"},
        {"history, no acknowledgement", HISTORY, false, SQLKEEP_STATE_FAILED, "query timed out", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        simulated_server s(20);
        stall at(s.srv, c.marker, c.acknowledges);
        const std::string doc = config_doc(s.port(), ",\"database\":\"Sales\",\"out_path\":\"/var/opt/mssql/data/Sales.bak\","
                                                     "\"only_preferred_replica\":true,\"query_timeout\":1,"
                                                     "\"cancel_timeout\":1");
        int32_t id = A().start(doc.c_str());
        ASSERT_GE(id, 0) << A().last_error();
        EXPECT_EQ(wait_final(id), c.state) << "the stalled question held the session";
        std::string r = checked(A().result(id));
        if (c.error != nullptr) {
            EXPECT_EQ(r, failure(c.error, "query_timeout"));
        } else {
            auto m = json_members(r);
            EXPECT_EQ(m["ok"], "true") << r;
            EXPECT_EQ(m["verified"], "true") << r;
            EXPECT_EQ(m["history"], c.history) << r;
            EXPECT_EQ(m["position"], "1") << r;
        }
        if (c.acknowledges) {
            EXPECT_EQ(at.attentions->load(), 1) << "the time-out sent no ATTENTION";
        } else {
            // Its header: type 6, end of message, length 8.
            const std::vector<uint8_t> bytes = s.srv.received_bytes(0);
            const std::vector<uint8_t> attention = {0x06, 0x01, 0x00, 0x08};
            EXPECT_NE(std::search(bytes.begin(), bytes.end(), attention.begin(), attention.end()), bytes.end())
                << "the time-out sent no ATTENTION";
        }
        A().free_session(id);
    }
}

TEST(Stalls, EachQuestionOfAListingIsBoundedAndTheListingStands) {
    const struct {
        const char *name;
        const char *marker;
        const char *member;  // null for every database once its question timed out
        const char *other;   // a member another question filled in
    } cases[] = {
        // The questions after the stalled one are still asked and answered:
        // the acknowledged ATTENTION kept the connection in step.
        {"state", "d.state_desc, d.is_read_only", "\"state\":null", "\"preferred_replica\":true"},
        {"last backups", "MAX(CASE WHEN bs.type = 'D'", "\"last_full_backup\":null", "\"preferred_replica\":true"},
        {"preferred replica", "fn_hadr_backup_is_preferred_replica(d.name)", "\"preferred_replica\":null",
         "\"state\":\"ONLINE\""},
        {"groups, snapshots and the other databases", "CASE WHEN d.replica_id", "\"availability_group\":null",
         "\"preferred_replica\":true"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        simulated_server s(20);
        stall at(s.srv, c.marker, true);
        std::string got =
            checked(A().list_databases(config_doc(s.port(), ",\"query_timeout\":1,\"cancel_timeout\":1").c_str()));
        EXPECT_EQ(json_members(got)["ok"], "true") << got;
        // The listing's own entries: the system and unavailable databases
        // after them have members of their own.
        got = got.substr(0, got.find(",\"other_databases\""));
        size_t names = 0, nulls = 0;
        for (size_t at_name = got.find("\"name\":"); at_name != std::string::npos; at_name = got.find("\"name\":", at_name + 1))
            names++;
        for (size_t at_null = got.find(c.member); at_null != std::string::npos; at_null = got.find(c.member, at_null + 1))
            nulls++;
        EXPECT_GT(names, 0u) << got;
        EXPECT_EQ(nulls, names) << got;
        EXPECT_NE(got.find(c.other), std::string::npos) << got;
        EXPECT_EQ(at.attentions->load(), 1);
    }
}

}  // namespace

// What a careless or hostile host can hand the loaded library: documents of
// several megabytes, valid and not, nesting a hundred thousand deep, ten
// thousand keys, documents that are not quite JSON, ports and names that do
// not fit, and tds_close of a record that was only zeroed. Each gets
// its documented answer and last-error text, nothing reaches the server for
// a refused document, and the library keeps working afterwards.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "sim.h"
#include "simulated.h"
#include "sqlkeep.h"
#include "tds_client.h"
#include "tds_server.h"

namespace {

using namespace tsrv;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const sqlkeep_api &A() { return api(); }

constexpr size_t MEGABYTES = 4u << 20;

std::string nested(char open, char close, size_t depth) {
    return std::string(depth, open) + std::string(depth, close);
}

// An object of n numeric keys with the members head before and tail after them.
std::string many_keys(size_t n, const std::string &head, const std::string &tail) {
    std::string s = "{" + head;
    for (size_t i = 0; i < n; i++) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return s + tail + "}";
}

struct RefusedCase {
    const char *name;
    std::string doc;
    const char *start_error;  // what sqlkeep_start says
    const char *sync_error;   // what the synchronous calls say; null: they do not look at it
};

TEST(BadInput, HostileDocumentsAreRefusedWithTheirTexts) {
    server srv;
    const std::string good = ",\"user\":\"sa\",\"database\":\"Sales\",\"out_path\":\"/b.bak\"";
    const std::string port = "\"port\":" + std::to_string(srv.port());
    const std::string big(MEGABYTES, 'x');
    const RefusedCase cases[] = {
        {"megabytes of a string that never closes", "{" + port + good + ",\"note\":\"" + big, "invalid config json", "invalid config json"},
        {"megabytes ending in a cut character", "{" + port + good + ",\"note\":\"" + big + "\xE2\x82\"}",
         "invalid config json", "invalid config json"},
        {"100 000 nested arrays", nested('[', ']', 100000), "invalid config json", "invalid config json"},
        {"100 000 unclosed arrays", std::string(100000, '['), "invalid config json", "invalid config json"},
        {"100 000 nested arrays as a value", "{" + port + good + ",\"a\":" + nested('[', ']', 100000) + "}",
         "invalid config json", "invalid config json"},
        {"100 000 nested objects", "{" + port + good + ",\"a\":" + [] {
             std::string s;
             for (int i = 0; i < 100000; i++) s += "{\"a\":";
             return s + "1" + std::string(100000, '}');
         }() + "}",
         "invalid config json", "invalid config json"},
        {"10 000 keys, then the fields", many_keys(10000, "", port + good), "invalid config json", "invalid config json"},
        {"the fields, then 10 000 keys", many_keys(10000, port + good + ",", "\"z\":0"), "invalid config json", "invalid config json"},
        {"a database name of megabytes", "{" + port + ",\"user\":\"sa\",\"out_path\":\"/b\",\"database\":\"" + big + "\"}",
         "database or out_path too long", nullptr},
        {"an out_path of megabytes", "{" + port + ",\"user\":\"sa\",\"database\":\"d\",\"out_path\":\"" + big + "\"}",
         "database or out_path too long", nullptr},
        {"a second object after the first", "{" + port + good + "} {\"database\":\"master\"}",
         "invalid config json", "invalid config json"},
        {"a missing comma", "{" + port + good + " \"verify\":false}", "invalid config json", "invalid config json"},
        {"a missing colon", "{" + port + good + ",\"verify\" false}", "invalid config json", "invalid config json"},
        {"an object as the user", "{" + port + ",\"user\":{\"database\":\"Sales\"},\"out_path\":\"/b\"}",
         "invalid config json", "invalid config json"},
        {"a port of 2^32 plus the real one", "{\"port\":" + std::to_string((1ull << 32) + srv.port()) + good + "}",
         "invalid port", "invalid port"},
        {"a port with a word after it", "{\"port\":\"" + std::to_string(srv.port()) + "abc\"" + good + "}",
         "invalid port", "invalid port"},
        {"a host one byte too long", "{" + port + good + ",\"host\":\"" + std::string(256, 'h') + "\"}",
         "host, user or password too long", "host, user or password too long"},
        {"a user one byte too long", "{" + port + ",\"database\":\"d\",\"out_path\":\"/b\",\"user\":\"" +
                                         std::string(128, 'u') + "\"}",
         "host, user or password too long", "host, user or password too long"},
        {"a password one byte too long", "{" + port + good + ",\"password\":\"" + std::string(256, 'p') + "\"}",
         "host, user or password too long", "host, user or password too long"},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The last error belongs to the thread that made the call.
        int32_t id = 0;
        std::string error;
        returns_within(
            [&] {
                id = A().start(c.doc.c_str());
                error = A().last_error();
            },
            60000, "start");
        EXPECT_EQ(id, -1);
        EXPECT_EQ(error, c.start_error);
        if (c.sync_error == nullptr) continue;
        for (auto fn : {A().test_connection, A().list_databases}) {
            std::string answer;
            returns_within(
                [&] {
                    answer = fn(c.doc.c_str());
                    error = A().last_error();
                },
                60000, "synchronous call");
            // Every refusal here is of the document: its code follows from its family.
            const std::string text = c.sync_error;
            const char *code = text == "invalid config json" ? "invalid_config_json"
                               : text.ends_with("too long")  ? "value_too_long"
                                                             : "invalid_value";
            EXPECT_EQ(answer, failure(c.sync_error, code));
            EXPECT_EQ(error, c.sync_error);
        }
    }
    EXPECT_EQ(srv.connections(), 0u) << "a refused document reached the server";
    for (int32_t id = 0; id < SQLKEEP_MAX_SESSIONS; id++) EXPECT_EQ(A().status(id), SQLKEEP_STATE_FREE);
}

TEST(BadInput, MegabytesInAnUnknownKeyAreSkipped) {
    simulated_server s(20);
    const std::string big(MEGABYTES, 'x');
    const std::string doc = config_doc(s.port(), ",\"database\":\"Sales\",\"out_path\":\"/b.bak\",\"note\":\"" +
                                                       big + "\",\"verify\":false");
    std::string version;
    returns_within([&] { version = A().test_connection(doc.c_str()); }, 60000, "connection test");
    EXPECT_EQ(version, "{\"ok\":true,\"server_version\":\"16.0.4135.4 Developer Edition (64-bit)\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[\"note\"]}");
    std::string listing;
    returns_within([&] { listing = A().list_databases(doc.c_str()); }, 60000, "listing");
    EXPECT_VALID_JSON(listing);
    EXPECT_EQ(json_members(listing)["ok"], "true");

    int32_t id = -9;
    returns_within([&] { id = A().start(doc.c_str()); }, 60000, "start");
    ASSERT_EQ(id, 0) << A().last_error();
    ASSERT_TRUE(wait_for([&] { return A().status(id) >= SQLKEEP_STATE_DONE; }, 20000));
    std::string r = A().result(id);
    EXPECT_VALID_JSON(r);
    auto m = json_members(r);
    EXPECT_EQ(m["ok"], "true") << r;
    EXPECT_EQ(m["verified"], "false");
    EXPECT_EQ(m["pages"], "147456");
    returns_within([id] { A().free_session(id); }, 20000, "free");
    EXPECT_EQ(A().status(id), SQLKEEP_STATE_FREE);
}

// Bad ids get their constant answers and leave the last error as it was.
TEST(BadInput, BadIdsLeaveTheLastErrorAlone) {
    EXPECT_EQ(A().start(nullptr), -1);
    ASSERT_STREQ(A().last_error(), "invalid config json");
    for (int32_t id : {INT32_MIN, -1, SQLKEEP_MAX_SESSIONS, INT32_MAX}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(A().status(id), -1);
        EXPECT_STREQ(A().progress(id), "{\"ok\":false,\"error\":\"bad session\"}");
        EXPECT_STREQ(A().result(id), "{\"ok\":false,\"error\":\"bad session\"}");
        A().cancel(id);
        A().free_session(id);
        EXPECT_STREQ(A().last_error(), "invalid config json");
    }
}

// The exported client calls on records that were never connected.
TEST(BadInput, ClientCallsOnAZeroedRecordLeaveDescriptorZeroAlone) {
    auto close_fn = reinterpret_cast<void (*)(tds_conn *)>(dlsym(A().handle, "tds_close"));
    auto exec_fn = reinterpret_cast<int (*)(tds_conn *, const char *, tds_meta *, tds_row *, int)>(
        dlsym(A().handle, "tds_exec"));
    auto connect_fn = reinterpret_cast<int (*)(tds_conn *, const char *, int, const char *, const char *,
                                               const char *)>(dlsym(A().handle, "tds_connect"));
    ASSERT_NE(close_fn, nullptr);
    ASSERT_NE(exec_fn, nullptr);
    ASSERT_NE(connect_fn, nullptr);

    // Descriptor 0 must be open to see whether anything closes it.
    int opened = -1;
    if (fcntl(0, F_GETFD) < 0) opened = open("/dev/null", O_RDONLY);
    ASSERT_NE(fcntl(0, F_GETFD), -1);
    struct stat before {};
    ASSERT_EQ(fstat(0, &before), 0);

    auto conn = std::make_unique<tds_conn>();
    memset(conn.get(), 0, sizeof *conn);
    ASSERT_EQ(conn->sock, 0);
    close_fn(conn.get());
    EXPECT_EQ(conn->sock, -1);
    EXPECT_EQ(conn->buf, nullptr);
    EXPECT_EQ(conn->cap, 0u);
    close_fn(conn.get());  // twice is harmless
    close_fn(nullptr);

    memset(conn.get(), 0, sizeof *conn);
    EXPECT_EQ(exec_fn(conn.get(), "SELECT 1", nullptr, nullptr, 0), -1);
    EXPECT_STREQ(conn->err, "not connected");
    EXPECT_EQ(exec_fn(nullptr, "SELECT 1", nullptr, nullptr, 0), -1);
    EXPECT_EQ(connect_fn(nullptr, "127.0.0.1", 1, "sa", "", nullptr), -1);

    struct stat after {};
    ASSERT_EQ(fstat(0, &after), 0) << "descriptor 0 was closed";
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (opened == 0) close(opened);
}

}  // namespace

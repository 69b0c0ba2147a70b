// The synchronous calls through the loaded library against the scripted
// test server: whole answers, every failure with sqlkeep_last_error after
// it, time-outs, small caller stacks, and the export list of the library.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

const char *const VERSION_SQL =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(64)) + N' ' + "
    "CAST(SERVERPROPERTY('Edition') AS NVARCHAR(64))";
const char *const LIST_SQL =
    "SELECT d.name, CAST(SUM(mf.size) * 8 / 1024 AS INT), d.recovery_model_desc FROM sys.databases d JOIN "
    "sys.master_files mf ON mf.database_id = d.database_id WHERE d.database_id > 4 AND d.state = 0 GROUP BY "
    "d.name, d.recovery_model_desc ORDER BY d.name";

plan version_answer(const std::vector<uint8_t> &col_and_rows, uint64_t n) {
    return answer(cat({col_and_rows, done(DONE_COUNT, CURCMD_SELECT, n)}));
}

plan version_text(const std::string &text) {
    // NVARCHAR(64) + N' ' + NVARCHAR(64): 129 characters, declared in bytes.
    return version_answer(cat({colmetadata({col_nvarchar("", 258)}), row({v_nvarchar(text)})}), 1);
}

std::vector<uint8_t> list_meta() {
    return colmetadata({col_nvarchar("name", 256), col_intn("", 4), col_nvarchar("recovery_model_desc", 120)});
}

std::vector<uint8_t> list_row(const std::string &name, int size, const std::string &model) {
    return row({v_nvarchar(name), v_intn(size), v_nvarchar(model)});
}

plan list_answer(const std::vector<std::vector<uint8_t>> &rows) {
    std::vector<uint8_t> body = list_meta();
    for (const auto &r : rows) body.insert(body.end(), r.begin(), r.end());
    std::vector<uint8_t> d = done(DONE_COUNT, CURCMD_SELECT, rows.size());
    body.insert(body.end(), d.begin(), d.end());
    return answer(body);
}

// Calls fn and checks the answer is valid JSON and free of the password.
std::string call(const char *(*fn)(const char *), const std::string &doc) {
    std::string a = fn(doc.c_str());
    EXPECT_VALID_JSON(a);
    EXPECT_EQ(a.find(fixture_password), std::string::npos) << "password in the answer";
    return a;
}

TEST(SyncCalls, VersionAndTheEmptyLastErrorOfAFreshLoad) {
    std::string error;
    sqlkeep_api fresh = load_fresh_copy(&error);
    ASSERT_NE(fresh.handle, nullptr) << error;
    EXPECT_STREQ(fresh.version(), "quorvex-sqlkeep 1.0.0");
    EXPECT_STREQ(fresh.last_error(), "");
    // A failure is kept after a later success.
    server srv;
    srv.on_batch = [](const request &) { return version_text("16.0"); };
    EXPECT_EQ(std::string(fresh.test_connection("{}")), failure("user required", "required_key_missing"));
    EXPECT_EQ(std::string(fresh.test_connection(config_doc(srv.port()).c_str())),
              "{\"ok\":true,\"server_version\":\"16.0\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}");
    EXPECT_STREQ(fresh.last_error(), "user required");
    dlclose(fresh.handle);
}

struct FailCase {
    std::string name;
    std::string doc;  // "@" stands for a null document; "PORT" for the server's port
    std::string error;
    std::string code;
    int32_t number;  // the server's error number and class, 0 for the library's own failures
    int32_t cls;
    std::function<void(server &)> script;
};

TEST(SyncCalls, EveryFailureAnswersAndSetsTheLastError) {
    uint16_t closed_port;
    {
        server gone;
        closed_port = gone.port();
    }
    const std::vector<FailCase> cases = {
        {"null document", "@", "invalid config json", "invalid_config_json", 0, 0, nullptr},
        {"not JSON", "not json", "invalid config json", "invalid_config_json", 0, 0, nullptr},
        {"empty text", "", "invalid config json", "invalid_config_json", 0, 0, nullptr},
        {"invalid UTF-8", "{\"user\":\"sa\xC3\"}", "invalid config json", "invalid_config_json", 0, 0, nullptr},
        {"no user", "{}", "user required", "required_key_missing", 0, 0, nullptr},
        {"empty user", "{\"user\":\"\"}", "user required", "required_key_missing", 0, 0, nullptr},
        {"port 0", "{\"user\":\"sa\",\"port\":0}", "invalid port", "invalid_value", 0, 0, nullptr},
        {"port 65536", "{\"user\":\"sa\",\"port\":65536}", "invalid port", "invalid_value", 0, 0, nullptr},
        {"port text", "{\"user\":\"sa\",\"port\":\"abc\"}", "invalid port", "invalid_value", 0, 0, nullptr},
        {"wrong password", "{\"host\":\"127.0.0.1\",\"port\":PORT,\"user\":\"sa\",\"password\":\"nope\"}",
         "Login failed for user 'sa'.", "login_refused", 18456, 14, nullptr},
        {"login to a database that cannot be opened", "PORTDOC", "Cannot open database \"X\" requested by the login.",
         "login_refused", 4060, 11,
         [](server &s) {
             s.on_login = [](const request &) {
                 plan p = answer(cat({error(4060, "Cannot open database \"X\" requested by the login.", 11),
                                      login_failed("sa")}));
                 p.push_back(do_close());
                 return p;
             };
         }},
        {"nobody listening", "{\"port\":" + std::to_string(closed_port) + ",\"user\":\"sa\"}", "connect failed",
         "connect_failed", 0, 0, nullptr},
        {"encryption mandatory, the server has none", "PORTDOC,\"encrypt\":\"mandatory\"",
         "server does not support encryption", "encryption_not_supported", 0, 0, nullptr},
        {"encryption mode misspelt", "PORTDOC,\"encrypt\":\"Strict\"", "invalid encrypt", "invalid_value", 0, 0, nullptr},
        {"encryption mode not a string", "PORTDOC,\"encrypt\":true", "invalid encrypt", "invalid_value", 0, 0, nullptr},
        {"certificate trust not a boolean", "PORTDOC,\"trust_server_certificate\":\"yes\"",
         "invalid trust_server_certificate", "invalid_value", 0, 0, nullptr},
        {"certificate name too long",
         "PORTDOC,\"host_name_in_certificate\":\"" + std::string(300, 'a') + "\"",
         "host_name_in_certificate too long", "value_too_long", 0, 0, nullptr},
        {"a packet of impossible length", "PORTDOC", "bad packet length", "bad_packet", 0, 0,
         [](server &s) {
             s.on_prelogin = [](const request &) { return plan{do_send({0x04, 0x01, 0x00, 0x03, 0, 0, 1, 0})}; };
         }},
        {"TDS 7.1 server", "PORTDOC", "server speaks TDS 7.1 or older: SQL Server 2005 or later is needed",
         "server_too_old", 0, 0,
         [](server &s) { s.on_login = [](const request &) { return answer(login_ok_version(0x71000001)); }; }},
        {"error of class 14 after the loginack", "PORTDOC", "Login failed for user 'sa'.", "login_refused", 18456, 14,
         [](server &s) {
             s.on_login = [](const request &) {
                 return answer(cat({loginack(), error(18456, "Login failed for user 'sa'.", 14), done()}));
             };
         }},
        {"server silent during the login", "PORTDOC,\"login_timeout\":1", "login timed out", "login_timeout", 0, 0,
         [](server &s) { s.on_login = [](const request &) { return plan{do_silent()}; }; }},
    };
    const sqlkeep_api &a = api();
    for (const FailCase &c : cases) {
        for (int listing = 0; listing < 2; listing++) {
            SCOPED_TRACE(c.name + (listing ? " (listing)" : " (connection test)"));
            server srv;
            if (c.script) c.script(srv);
            std::string doc = c.doc;
            if (doc.rfind("PORTDOC", 0) == 0) doc = config_doc(srv.port(), doc.substr(7));
            size_t at = doc.find("PORT");
            if (at != std::string::npos) doc.replace(at, 4, std::to_string(srv.port()));
            auto fn = listing ? a.list_databases : a.test_connection;
            std::string got = c.doc == "@" ? std::string(fn(nullptr)) : call(fn, doc);
            EXPECT_EQ(got, failure(c.error, c.code, c.number, c.cls));
            EXPECT_EQ(std::string(a.last_error()), c.error);
            EXPECT_TRUE(srv.statements().empty());
        }
    }
}

struct VersionCase {
    std::string name;
    std::function<plan(const request &)> on_batch;
    std::string want;
};

TEST(SyncCalls, ConnectionTestAnswers) {
    const std::string euro = "\xE2\x82\xAC";
    const std::vector<VersionCase> cases = {
        {"version and edition", [](const request &) { return version_text("16.0.4135.4 Developer Edition (64-bit)"); },
         "{\"ok\":true,\"server_version\":\"16.0.4135.4 Developer Edition (64-bit)\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}"},
        {"quote, backslash and control characters are escaped",
         [](const request &) { return version_text("a\"b\\c\td\ne\x01"); },
         "{\"ok\":true,\"server_version\":\"a\\\"b\\\\c\\td\\ne\\u0001\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}"},
        {"a long non-ASCII version is cut on a character",
         [euro](const request &) { return version_text(repeat(euro, 129)); },
         "{\"ok\":true,\"server_version\":\"" + repeat(euro, 84) + "\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}"},
        {"a VARCHAR cell in its collation's code page (1252)",
         [](const request &) {
             return version_answer(cat({colmetadata({col_varchar("", 64)}), row({v_varchar("Gr\xFC\xDF")})}), 1);
         },
         "{\"ok\":true,\"server_version\":\"Gr\xC3\xBC\xC3\x9F\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}"},
        {"NULL version",
         [](const request &) { return version_answer(cat({colmetadata({col_nvarchar("", 128)}), nbcrow(1, {std::nullopt})}), 1); },
         "{\"ok\":true,\"server_version\":\"unknown\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}"},
        {"no row", [](const request &) { return version_answer(colmetadata({col_nvarchar("", 128)}), 0); },
         "{\"ok\":true,\"server_version\":\"unknown\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}"},
        {"value length shorter than its bytes: out of step",
         [](const request &) {
             std::vector<uint8_t> v = v_nvarchar("16.0.4135.4 Developer Edition (64-bit)");
             v[0] = 8;  // "16.0", then the rest of the text where the next token belongs
             return version_answer(cat({colmetadata({col_nvarchar("", 258)}), row({v})}), 1);
         },
         "{\"ok\":false,\"error\":\"answer cut short inside token 0x2E\",\"error_code\":\"answer_cut_short\",\"error_kind\":\"protocol\",\"ignored_keys\":[]}"},
        // Every failure of the version question fails the test with the client's text.
        {"failing query",
         [](const request &) { return answer(cat({error(4121, "Cannot find the function."), done(DONE_ERROR)})); },
         failure("Cannot find the function.", "server_error", 4121, 16)},
        {"a packet whose length field is 7",
         [](const request &) { return plan{do_send({0x04, 0x01, 0x00, 0x07, 0, 0, 1, 0})}; },
         failure("bad packet length", "bad_packet")},
    };
    const sqlkeep_api &a = api();
    a.test_connection("{\"user\":\"\"}");  // a known last error
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.name);
        server srv;
        srv.on_batch = c.on_batch;
        EXPECT_EQ(call(a.test_connection, config_doc(srv.port())), c.want);
        EXPECT_EQ(srv.statements(), std::vector<std::string>{VERSION_SQL});
        EXPECT_EQ(srv.wait_closed_by_client(1, 5000), true) << "connection left open";
        EXPECT_STREQ(a.last_error(), "user required");  // answers after a login never touch it
    }
}

// The members a listing entry gains from its optional questions, when the
// server answered none of them.
const std::string NO_EXTRAS =
    ",\"state\":null,\"is_read_only\":null,\"last_full_backup\":null,\"last_differential_backup\":null,"
    "\"last_log_backup\":null,\"preferred_replica\":null,\"availability_group\":null,\"snapshot\":null";

// What a server without the listing's optional sources answers to them.
plan no_such_object(const request &r) {
    return answer(cat({error(208, "Invalid object name '" + r.sql.substr(0, 20) + "'."), done(DONE_ERROR)}));
}

TEST(SyncCalls, RoutedLoginsSayWhereTheyWent) {
    server target;
    target.on_batch = [](const request &r) {
        if (r.sql == VERSION_SQL) return version_text("16.0.4135.4 Enterprise Edition");
        if (r.sql == LIST_SQL)
            return answer(cat({list_meta(), list_row("Sales", 12, "FULL"), done(DONE_COUNT, CURCMD_SELECT, 1)}));
        return no_such_object(r);
    };
    server gateway;
    uint16_t to = target.port();
    gateway.on_login = [to](const request &) {
        return answer(cat({loginack(), env_routing("127.0.0.1", to), done()}));
    };
    const std::string routed = ",\"routed_to\":\"127.0.0.1:" + std::to_string(to) + "\"";
    const sqlkeep_api &a = api();
    EXPECT_EQ(call(a.test_connection, config_doc(gateway.port())),
              "{\"ok\":true,\"server_version\":\"16.0.4135.4 Enterprise Edition\"" + routed +
                  ",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}");
    // Both hops encrypt when both servers can.
    gateway.encryption = target.encryption = 1;
    EXPECT_EQ(call(a.test_connection, config_doc(gateway.port())),
              "{\"ok\":true,\"server_version\":\"16.0.4135.4 Enterprise Edition\"" + routed +
                  ",\"encryption\":\"session\",\"tls_version\":\"TLSv1.2\",\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}");
    gateway.encryption = target.encryption = 2;
    EXPECT_EQ(call(a.list_databases, config_doc(gateway.port())),
              "{\"ok\":true,\"databases\":[{\"name\":\"Sales\",\"size_mb\":12,\"recovery\":\"FULL\"" + NO_EXTRAS +
                  "}],\"ignored_keys\":[]" + routed + "}");
    EXPECT_TRUE(gateway.statements().empty());
    EXPECT_FALSE(target.statements().empty());
}

TEST(SyncCalls, HostFormsAndWhichPortWins) {
    server srv;
    srv.on_batch = [](const request &) { return version_text("16.0"); };
    const std::string p = std::to_string(srv.port());
    const std::string ok = "{\"ok\":true,\"server_version\":\"16.0\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}";
    const struct {
        const char *name;
        std::string doc;
        std::string want;
    } cases[] = {
        {"HOST,PORT", "{\"user\":\"sa\",\"password\":\"fixture-pass\",\"host\":\"127.0.0.1," + p + "\"}", ok},
        {"port key wins over HOST,PORT",
         "{\"user\":\"sa\",\"password\":\"fixture-pass\",\"host\":\"127.0.0.1,1\",\"port\":" + p + "}", ok},
        {"port key wins over an instance",
         "{\"user\":\"sa\",\"password\":\"fixture-pass\",\"host\":\"127.0.0.1\\\\NOPE\",\"port\":" + p + "}", ok},
        {"bad port in the host", "{\"user\":\"sa\",\"host\":\"127.0.0.1,0\"}", failure("invalid host", "invalid_host")},
    };
    const sqlkeep_api &a = api();
    for (const auto &c : cases) EXPECT_EQ(call(a.test_connection, c.doc), c.want) << c.name;
}

struct ListCase {
    std::string name;
    std::function<plan(const request &)> on_batch;
    std::string want;
};

TEST(SyncCalls, DatabaseListingAnswers) {
    std::vector<std::vector<uint8_t>> many;
    std::string many_entries;
    for (int i = 0; i < 257; i++) {
        char name[16];
        snprintf(name, sizeof name, "db%03d", i);
        many.push_back(list_row(name, i, "SIMPLE"));
        if (i < 256) {
            if (i) many_entries += ",";
            many_entries += std::string("{\"name\":\"") + name + "\",\"size_mb\":" + std::to_string(i) +
                            ",\"recovery\":\"SIMPLE\"" + NO_EXTRAS + "}";
        }
    }
    std::vector<std::vector<uint8_t>> exactly256(many.begin(), many.begin() + 256);
    const std::vector<ListCase> cases = {
        {"no user databases", [](const request &) { return list_answer({}); }, "{\"ok\":true,\"databases\":[],\"ignored_keys\":[]}"},
        {"entries in order with a NULL size, quotes, backslashes and non-ASCII",
         [](const request &) {
             return list_answer({list_row("Sales", 1024, "FULL"),
                                 nbcrow(3, {v_nvarchar("sta\"ging"), std::nullopt, v_nvarchar("SIMPLE")}),
                                 list_row("back\\slash", 0, "BULK_LOGGED"),
                                 list_row("M\xC3\xBCller", 7, "FULL")});
         },
         "{\"ok\":true,\"databases\":[{\"name\":\"Sales\",\"size_mb\":1024,\"recovery\":\"FULL\"" + NO_EXTRAS +
             "},{\"name\":\"sta\\\"ging\",\"size_mb\":0,\"recovery\":\"SIMPLE\"" + NO_EXTRAS +
             "},{\"name\":\"back\\\\slash\",\"size_mb\":0,\"recovery\":\"BULK_LOGGED\"" + NO_EXTRAS +
             "},{\"name\":\"M\xC3\xBCller\",\"size_mb\":7,\"recovery\":\"FULL\"" + NO_EXTRAS + "}],\"ignored_keys\":[]}"},
        {"256 rows are listed whole", [exactly256](const request &) { return list_answer(exactly256); },
         "{\"ok\":true,\"databases\":[" + many_entries + "],\"ignored_keys\":[]}"},
        {"more than 256 rows say truncated", [many](const request &) { return list_answer(many); },
         "{\"ok\":true,\"databases\":[" + many_entries + "],\"truncated\":true,\"ignored_keys\":[]}"},
        {"failing query carries every error text in order",
         [](const request &) {
             return answer(cat({error(208, "Invalid object name 'sys.master_files'."),
                                error(8180, "Statement(s) could not be prepared."), done(DONE_ERROR)}));
         },
         failure("Invalid object name 'sys.master_files'. Statement(s) could not be prepared.", "server_error", 208, 16)},
    };
    const sqlkeep_api &a = api();
    a.list_databases(nullptr);
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        server srv;
        srv.on_batch = [&c](const request &r) { return r.sql == LIST_SQL ? c.on_batch(r) : no_such_object(r); };
        std::string got = call(a.list_databases, config_doc(srv.port()));
        EXPECT_EQ(got, c.want);
        auto st = srv.statements();
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st[0], LIST_SQL);
        // The optional questions follow only a listing that succeeded.
        EXPECT_EQ(st.size(), json_members(got)["ok"] == "true" ? 5u : 1u);
        EXPECT_TRUE(srv.wait_closed_by_client(1, 5000)) << "connection left open";
        EXPECT_STREQ(a.last_error(), "invalid config json");
    }
}

TEST(SyncCalls, QueryTimeOutBoundsTheOneQuery) {
    const sqlkeep_api &a = api();
    server srv;
    srv.on_batch = [](const request &) { return plan{do_silent()}; };
    std::string doc = config_doc(srv.port(), ",\"query_timeout\":1");
    EXPECT_EQ(call(a.list_databases, doc), failure("query timed out", "query_timeout"));
    EXPECT_EQ(call(a.test_connection, doc), failure("query timed out", "query_timeout"));
}

// Runs fn on a thread whose stack is 64 KiB plus what the platform and the
// sanitizers need for themselves.
void on_small_stack(void (*fn)()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = 64 * 1024 + 32 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    stack *= 4;  // instrumented frames are larger
#endif
    pthread_attr_setstacksize(&attr, stack);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, [](void *f) -> void * {
        reinterpret_cast<void (*)()>(f)();
        return nullptr;
    }, reinterpret_cast<void *>(fn)), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

server *small_stack_server;
std::string small_stack_answers[2];

// The listing's optional members against servers that can answer some of
// their questions: every source, one without availability groups (no
// fn_hadr_* before 2012), a login that may not read msdb, and both.
TEST(SyncCalls, ListingMembersFromEachSourceAndNullsWithoutIt) {
    auto states = [](const request &) {
        return answer(cat({colmetadata({col_nvarchar("name", 256), col_nvarchar("state_desc", 120), col_bitn("is_read_only")}),
                           row({v_nvarchar("Archive"), v_nvarchar("ONLINE"), v_bitn(true)}),
                           row({v_nvarchar("Sales"), v_nvarchar("ONLINE"), v_bitn(false)}),
                           done(DONE_COUNT, CURCMD_SELECT, 2)}));
    };
    auto history = [](const request &) {
        // Sales has a full and a log backup, Archive none in msdb.
        return answer(cat({colmetadata({col_nvarchar("database_name", 256), col_nvarchar("", 46), col_nvarchar("", 46),
                                        col_nvarchar("", 46)}),
                           nbcrow(4, {v_nvarchar("Sales"), v_nvarchar("2026-12-20T01:00:03.497"), std::nullopt,
                                      v_nvarchar("2026-12-23T21:15:00")}),
                           info(8153, "Warning: Null value is eliminated by an aggregate or other SET operation."),
                           done(DONE_COUNT, CURCMD_SELECT, 1)}));
    };
    auto replica = [](const request &) {
        return answer(cat({colmetadata({col_nvarchar("name", 256), col_bitn("")}),
                           row({v_nvarchar("Archive"), v_bitn(false)}), row({v_nvarchar("Sales"), v_bitn(true)}),
                           done(DONE_COUNT, CURCMD_SELECT, 2)}));
    };
    auto msdb_denied = [](const request &) {
        return answer(cat({error(229, "The SELECT permission was denied on the object 'backupset', database 'msdb', schema 'dbo'.",
                                 14, 5),
                           done(DONE_ERROR)}));
    };
    auto no_hadr = [](const request &) {
        return answer(cat({error(4121,
                                 "Cannot find either column \"sys\" or the user-defined function or aggregate "
                                 "\"sys.fn_hadr_backup_is_preferred_replica\", or the name is ambiguous."),
                           done(DONE_ERROR)}));
    };
    const std::string archive = "{\"name\":\"Archive\",\"size_mb\":9,\"recovery\":\"SIMPLE\",\"state\":\"ONLINE\",\"is_read_only\":true,"
                                "\"last_full_backup\":null,\"last_differential_backup\":null,\"last_log_backup\":null,";
    const std::string sales_msdb = "{\"name\":\"Sales\",\"size_mb\":5,\"recovery\":\"FULL\",\"state\":\"ONLINE\",\"is_read_only\":false,"
                                   "\"last_full_backup\":\"2026-12-20T01:00:03.497\",\"last_differential_backup\":null,"
                                   "\"last_log_backup\":\"2026-12-23T21:15:00\",";
    const std::string sales_none = "{\"name\":\"Sales\",\"size_mb\":5,\"recovery\":\"FULL\",\"state\":\"ONLINE\",\"is_read_only\":false,"
                                   "\"last_full_backup\":null,\"last_differential_backup\":null,\"last_log_backup\":null,";
    const struct {
        std::string name;
        bool msdb, hadr;
        std::string want;
    } cases[] = {
        {"every source", true, true,
         "{\"ok\":true,\"databases\":[" + archive + "\"preferred_replica\":false,\"availability_group\":null,\"snapshot\":null}," + sales_msdb + "\"preferred_replica\":true,\"availability_group\":null,\"snapshot\":null}],\"ignored_keys\":[]}"},
        {"no availability groups", true, false,
         "{\"ok\":true,\"databases\":[" + archive + "\"preferred_replica\":null,\"availability_group\":null,\"snapshot\":null}," + sales_msdb + "\"preferred_replica\":null,\"availability_group\":null,\"snapshot\":null}],\"ignored_keys\":[]}"},
        {"msdb unreadable", false, true,
         "{\"ok\":true,\"databases\":[" + archive + "\"preferred_replica\":false,\"availability_group\":null,\"snapshot\":null}," + sales_none + "\"preferred_replica\":true,\"availability_group\":null,\"snapshot\":null}],\"ignored_keys\":[]}"},
        {"neither", false, false,
         "{\"ok\":true,\"databases\":[" + archive + "\"preferred_replica\":null,\"availability_group\":null,\"snapshot\":null}," + sales_none + "\"preferred_replica\":null,\"availability_group\":null,\"snapshot\":null}],\"ignored_keys\":[]}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server srv;
        srv.on_batch = [&](const request &r) {
            if (r.sql == LIST_SQL) return list_answer({list_row("Archive", 9, "SIMPLE"), list_row("Sales", 5, "FULL")});
            if (r.sql.find("state_desc") != std::string::npos) return states(r);
            if (r.sql.find("msdb.dbo.backupset") != std::string::npos) return c.msdb ? history(r) : msdb_denied(r);
            if (r.sql.find("fn_hadr_backup_is_preferred_replica") != std::string::npos) return c.hadr ? replica(r) : no_hadr(r);
            return no_such_object(r);
        };
        EXPECT_EQ(call(api().list_databases, config_doc(srv.port())), c.want);
    }
}

TEST(SyncCalls, CallsFitASmallCallerStack) {
    // In clear and with the whole session inside TLS (the handshake runs on
    // the caller's stack too).
    for (int setting : {2, 1}) {
        SCOPED_TRACE(setting);
        server srv;
        srv.encryption = setting;
        small_stack_server = &srv;
        srv.on_batch = [](const request &r) {
            if (r.sql == LIST_SQL) return list_answer({list_row("Sales", 5, "FULL")});
            if (r.sql.find("SERVERPROPERTY") == std::string::npos) return no_such_object(r);
            return version_text("16.0");
        };
        on_small_stack([] {
            std::string doc = config_doc(small_stack_server->port());
            small_stack_answers[0] = api().test_connection(doc.c_str());
            small_stack_answers[1] = api().list_databases(doc.c_str());
        });
        EXPECT_EQ(small_stack_answers[0],
                  setting == 2 ? "{\"ok\":true,\"server_version\":\"16.0\",\"encryption\":\"none\",\"tls_version\":null,\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}"
                               : "{\"ok\":true,\"server_version\":\"16.0\",\"encryption\":\"session\","
                                 "\"tls_version\":\"TLSv1.2\",\"auth_scheme\":\"SQL\",\"login_name\":\"sa\",\"ignored_keys\":[]}");
        EXPECT_EQ(small_stack_answers[1],
                  "{\"ok\":true,\"databases\":[{\"name\":\"Sales\",\"size_mb\":5,\"recovery\":\"FULL\"" + NO_EXTRAS +
                      "}],\"ignored_keys\":[]}");
    }
}

TEST(JsonCheck, RejectsWhatStrictParsersReject) {
    const std::vector<std::string> bad = {
        "{\"a\":\"x\xC3\"}",          // cut character
        "{\"a\":\"\xED\xA0\x80\"}",   // encoded surrogate
        "{\"a\":\"tab\there\"}",      // raw control character
        "{\"a\":\"q\"q\"}",           // unescaped quote
        "{\"a\":1}x",                 // text after the value
        "{\"a\":\"\\x\"}",            // unknown escape
        "{\"a\":01}",                 // leading zero
    };
    for (const std::string &t : bad) {
        EXPECT_NE(json_problem(t), "") << t;
        EXPECT_FALSE(python_accepts(t)) << t;
    }
    const std::string good = "{\"a\":\"M\xC3\xBCller \\ufffd\\u0001\",\"b\":[1,-2.5e3,true,null]}";
    EXPECT_EQ(json_problem(good), "");
    EXPECT_TRUE(python_accepts(good));
}

std::vector<std::string> run_lines(const std::string &cmd) {
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        out.push_back(s);
    }
    pclose(p);
    return out;
}

TEST(LibraryExports, ExactlyTheListedNamesAndNoWayToEndTheHost) {
    std::set<std::string> listed;
    std::ifstream in(SQLKEEP_EXPORTS_TXT);
    for (std::string name; std::getline(in, name);)
        if (!name.empty()) listed.insert(name);
    ASSERT_FALSE(listed.empty());
    void *h = api().handle;
    for (const std::string &name : listed) EXPECT_NE(dlsym(h, name.c_str()), nullptr) << name;

    std::set<std::string> defined;
    for (const std::string &l : run_lines(std::string("nm -D --defined-only ") + SQLKEEP_SO)) {
        size_t sp = l.rfind(' ');
        if (sp == std::string::npos) continue;
        std::string kind = l.substr(l.find(' ') + 1, 1);
        std::string name = l.substr(sp + 1);
        if (kind == "T" || kind == "D" || kind == "B" || kind == "W" || kind == "V" || kind == "R")
            defined.insert(name.substr(0, name.find('@')));
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(defined, listed);
#else
    for (const std::string &name : listed) EXPECT_TRUE(defined.count(name)) << name;
#endif
    std::vector<std::string> undefined = run_lines(std::string("nm -D -u -C ") + SQLKEEP_SO);
    ASSERT_FALSE(undefined.empty());
    for (const std::string &l : undefined) {
        for (const char *banned : {" exit", " _exit", " _Exit", " abort", "__cxa_throw", "std::terminate",
                                   "std::__throw_", "quick_exit"})
            EXPECT_EQ(l.find(banned), std::string::npos) << l;
    }
}

}  // namespace

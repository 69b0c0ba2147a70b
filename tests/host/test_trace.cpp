// The operator's trace: a "trace" key or SQLKEEP_TRACE names a file that
// receives one line per event, each with its monotonic time and the call's
// tag; the credentials of the login never reach it, in any encoding.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "simulated.h"
#include "sqlkeep.h"
#include "tds_server.h"

namespace {

using namespace tsrv;

const sqlkeep_api &A() { return api(); }

// A fresh path in the test's temporary folder, removed when it goes.
struct temp_path {
    std::string path;
    explicit temp_path(const std::string &name) {
        const char *dir = getenv("TMPDIR");
        path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/sqlkeep-trace-" +
               std::to_string(getpid()) + "-" + name;
        unlink(path.c_str());
    }
    ~temp_path() { unlink(path.c_str()); }
    std::string text() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool holds(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

std::string utf16le(const std::string &ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

// As LOGIN7 carries a password (MS-TDS 2.2.6.4): UTF-16LE, each byte's
// nibbles swapped, then XOR 0xA5.
std::string login7_form(const std::string &ascii) {
    std::string out;
    for (char c : utf16le(ascii)) {
        auto b = static_cast<uint8_t>(c);
        out += static_cast<char>(((b << 4) | (b >> 4)) ^ 0xA5);
    }
    return out;
}

TEST(Trace, ABackupTracesEveryStepAndNoCredential) {
    simulated_server s(20);
    s.srv.encryption = 1;  // TLS for the whole session: the trace names version and cipher
    temp_path trace("backup");
    const std::string doc = config_doc(s.port(), ",\"database\":\"Sales\",\"out_path\":\"/var/opt/mssql/data/t.bak\","
                                                 "\"trace\":\"" + trace.path + "\"");
    int32_t id = A().start(doc.c_str());
    ASSERT_GE(id, 0) << A().last_error();
    EXPECT_EQ(wait_final(id), SQLKEEP_STATE_DONE);
    EXPECT_EQ(json_members(checked(A().result(id)))["trace_error"], "");
    A().free_session(id);  // joins the worker: the trace is complete

    const std::string text = trace.text();
    const auto lines = lines_of(text);
    ASSERT_GT(lines.size(), 10u) << text;
    // Every line: the monotonic time in seconds and microseconds, the tag,
    // the event; the times never go back.
    double last = 0;
    for (const auto &l : lines) {
        size_t dot = l.find('.');
        ASSERT_TRUE(dot != std::string::npos && dot > 0 && l.size() > dot + 20) << l;
        EXPECT_EQ(l.find_first_not_of("0123456789"), dot) << l;
        EXPECT_EQ(l.substr(dot + 1, 6).find_first_not_of("0123456789"), std::string::npos) << l;
        const std::string rest = l.substr(dot + 7);
        EXPECT_TRUE(rest.rfind(" session ", 0) == 0 && rest[9] >= '0' && rest[9] <= '3' && rest[10] == ' ' &&
                    rest.size() > 11 && rest[11] != ' ')
            << l;
        double t = std::stod(l.substr(0, dot + 7));
        EXPECT_GE(t, last) << l;
        last = t;
    }
    for (const char *event : {" begin backup: quorvex-sqlkeep ", " connect 127.0.0.1 port ", " address 127.0.0.1: connected",
                              " prelogin sent: ", " prelogin answer: ", " tls TLSv1.2, cipher ", " login7 sent: ",
                              " password <12 bytes>", " login acknowledged: TDS 0x74000004",
                              " batch: SELECT CAST(SERVERPROPERTY('EngineEdition')",
                              " batch: BACKUP DATABASE [Sales] TO DISK = N'/var/opt/mssql/data/t.bak'",
                              " token 0xAB INFO, ", " info 3211, class 0: ", " token 0xFD DONE, 13 bytes",
                              " batch: RESTORE VERIFYONLY ", " close", " end"})
        EXPECT_TRUE(holds(text, event)) << "no line with \"" << event << "\":\n" << text;
    // The fixture password in no form: as typed, as UTF-16LE, as LOGIN7
    // obfuscates it; nor the user's name beside the login.
    EXPECT_FALSE(holds(text, fixture_password));
    EXPECT_FALSE(holds(text, utf16le(fixture_password)));
    EXPECT_FALSE(holds(text, login7_form(fixture_password)));
    EXPECT_FALSE(holds(text, "user sa"));
    struct stat st {};
    ASSERT_EQ(stat(trace.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Trace, TheEnvironmentNamesTheFileAndCancelsAreTraced) {
    simulated_server s(20);
    // The state question stalls: its time-out sends an ATTENTION, which the
    // server acknowledges.
    auto inner = s.srv.on_batch;
    s.srv.on_batch = [inner](const request &r) {
        if (r.sql.find("d.state_desc, d.is_read_only") != std::string::npos) return plan{do_sleep(60000)};
        return inner(r);
    };
    temp_path trace("env");
    ASSERT_EQ(setenv("SQLKEEP_TRACE", trace.path.c_str(), 1), 0);
    std::string got = checked(A().list_databases(config_doc(s.port(), ",\"query_timeout\":1").c_str()));
    unsetenv("SQLKEEP_TRACE");
    EXPECT_EQ(json_members(got)["ok"], "true") << got;
    const std::string text = trace.text();
    for (const char *event : {" list begin list: ", " list attention sent (query time-out)", " list attention acknowledged",
                              " list failure query_timeout: query timed out", " list close", " list end"})
        EXPECT_TRUE(holds(text, event)) << "no line with \"" << event << "\":\n" << text;
    EXPECT_FALSE(holds(text, fixture_password));

    // Without either, nothing is written.
    temp_path none("none");
    checked(A().test_connection(config_doc(s.port()).c_str()));
    EXPECT_NE(access(none.path.c_str(), F_OK), 0);
}

TEST(Trace, AFileThatCannotBeOpenedIsSaidAndTheCallGoesOn) {
    simulated_server s(20);
    const std::string doc = config_doc(s.port(), ",\"trace\":\"/nonexistent-dir/t.log\"");
    auto m = json_members(checked(A().test_connection(doc.c_str())));
    EXPECT_EQ(m["ok"], "true");
    EXPECT_EQ(m["trace_error"], "cannot open /nonexistent-dir/t.log: No such file or directory");
}

}  // namespace

// The failure codes of both tables against the documentation: every code
// has a row in the table of codes of docs/configuration.md with the same
// kind, the command line gives it the documented exit status (one that
// docs/cli.md lists), no row names a code that does not exist, and the
// answers show the server's number for the server's own failures only.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "../doc_table.h"
#include "cli.h"
#include "sqlkeep/api.h"
#include "sqlkeep/codes.h"

namespace {

// The statuses of the exit table of docs/cli.md: | N | meaning |
std::set<int> documented_exits() {
    std::set<int> exits;
    std::istringstream text(doc_text("cli.md"));
    for (std::string line; std::getline(text, line);) {
        auto c = doc_cells(line);
        if (c.size() >= 2 && doc_is_number(c[0])) exits.insert(std::stoi(c[0]));
    }
    return exits;
}

std::vector<int32_t> every_code() {
    std::vector<int32_t> codes;
    for (int32_t c = TDS_OK + 1; c < TDS_CODE_COUNT; c++) codes.push_back(c);
    for (int32_t c = SK_CODE_FIRST; c < SK_CODE_END; c++) codes.push_back(c);
    return codes;
}

TEST(FailureCodes, EveryCodeHasTheDocumentedKindAndExitStatus) {
    const auto rows = documented_codes();
    const auto exits = documented_exits();
    ASSERT_FALSE(rows.empty()) << "no table of codes in docs/configuration.md";
    ASSERT_FALSE(exits.empty()) << "no table of exit statuses in docs/cli.md";
    std::set<std::string> names;
    for (int32_t code : every_code()) {
        const std::string name = code_name(code);
        SCOPED_TRACE(name);
        ASSERT_FALSE(name.empty()) << "code " << code << " has no name";
        ASSERT_NE(code_kind(code), nullptr);
        EXPECT_TRUE(names.insert(name).second) << "two codes share the name";
        auto row = rows.find(name);
        ASSERT_NE(row, rows.end()) << "no row in the table of codes";
        EXPECT_EQ(row->second.kind, code_kind(code));
        EXPECT_EQ(cli::status_for_failure(code_kind(code), name), row->second.exit);
        EXPECT_TRUE(exits.count(row->second.exit)) << "exit status not in docs/cli.md";
    }
    for (const auto &[name, row] : rows) EXPECT_TRUE(names.count(name)) << "documented code " << name << " does not exist";
    // Outside the tables: no code, no kind (an answer about a state).
    for (int32_t none : {static_cast<int32_t>(TDS_OK), static_cast<int32_t>(TDS_CODE_COUNT), SK_CODE_FIRST - 1,
                         static_cast<int32_t>(SK_CODE_END), -1}) {
        EXPECT_STREQ(code_name(none), "");
        EXPECT_EQ(code_kind(none), nullptr);
    }
}

TEST(FailureCodes, TheAnswerShowsCodeKindAndOnlyTheServersNumber) {
    struct Case {
        failure_info info;
        const char *want;
    } cases[] = {
        {{TDS_E_LOGIN_REFUSED, 18456, 14},
         R"({"ok":false,"error":"t","error_number":18456,"error_class":14,"error_code":"login_refused","error_kind":"login"})"},
        {{TDS_E_SERVER_ERROR, 3201, 16},
         R"({"ok":false,"error":"t","error_number":3201,"error_class":16,"error_code":"server_error","error_kind":"server"})"},
        // A number that came with a failure of another code is not shown:
        // the client's own failure after a server error is not the server's.
        {{TDS_E_READ, 18456, 14}, R"({"ok":false,"error":"t","error_code":"socket_read_failed","error_kind":"connect"})"},
        {{SK_E_INVALID_VALUE, 0, 0}, R"({"ok":false,"error":"t","error_code":"invalid_value","error_kind":"config"})"},
        {{TDS_OK, 0, 0}, R"({"ok":false,"error":"t"})"},
    };
    for (const Case &c : cases) {
        char out[512];
        format_failure(out, sizeof out, "t", c.info);
        EXPECT_STREQ(out, c.want);
    }
}

}  // namespace

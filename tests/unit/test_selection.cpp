// Database selection: lists read against a server's databases, and the
// states that skip a database instead of failing it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selection.h"

namespace {

using cli::db_info;

// A server with every case the selection rules tell apart, in the
// listing's name order.
std::vector<db_info> server() {
    std::vector<db_info> d(12);
    d[0] = {.name = "AgSales", .recovery = "FULL", .in_group = true, .preferred = 0, .has_full = true};
    d[1] = {.name = "Archive", .state = "OFFLINE", .recovery = "FULL"};
    d[2] = {.name = "HR", .recovery = "FULL", .has_full = true};
    d[3] = {.name = "master", .recovery = "SIMPLE", .system = true, .has_full = true};
    d[4] = {.name = "model", .recovery = "FULL", .system = true};
    d[5] = {.name = "msdb", .recovery = "SIMPLE", .system = true, .has_full = true};
    d[6] = {.name = "Reports", .recovery = "FULL", .read_only = true, .has_full = true};
    d[7] = {.name = "Sales", .recovery = "FULL", .has_full = true};
    d[8] = {.name = "Sales_Snap", .recovery = "FULL", .snapshot = true};
    d[9] = {.name = "SalesNew", .state = "RESTORING", .recovery = "FULL"};
    d[10] = {.name = "Staging", .recovery = "SIMPLE"};
    d[11] = {.name = "tempdb", .recovery = "SIMPLE", .system = true};
    return d;
}

std::string join(const cli::selection &s) {
    std::string out;
    for (const auto &r : s.run) {
        out += (out.empty() ? "" : " ") + r.name;
        if (!r.asked.empty()) out += "(" + r.asked + "->" + r.kind + ")";
    }
    return out;
}

std::string skips(const cli::selection &s) {
    std::string out;
    for (const auto &k : s.skipped) out += (out.empty() ? "" : "; ") + k.name + ": " + k.reason;
    return out;
}

struct Case {
    const char *name, *list, *kind;
    bool change, preferred_only;
    const char *want_run, *want_skipped, *want_missing;
};

TEST(Selection, ListsAgainstAServer) {
    const Case cases[] = {
        {"user databases, states skipped with reasons", "USER_DATABASES", "full", false, false,
         "AgSales HR Reports Sales Staging",
         "Archive: database is offline; Sales_Snap: database snapshot; SalesNew: database is restoring", ""},
        {"system databases never include tempdb", "system_databases", "full", false, false, "master model msdb", "",
         ""},
        {"all databases: system ones too, in listing order", "ALL_DATABASES,-%a%", "full", false, false,
         "HR model msdb Reports", "", ""},
        {"names in the order given, any case, taken once", "sales, hr, SALES, Master", "full", false, false,
         "Sales HR master", "", ""},
        {"a pattern and an exclusion anywhere in the list", "-Sales_Snap,Sales%,-salesnew", "full", false, false,
         "Sales", "", ""},
        {"only exclusions start from the user databases", "-Staging,-Reports,-A%", "full", false, false, "HR Sales",
         "Sales_Snap: database snapshot; SalesNew: database is restoring", ""},
        {"a missing name is reported, a pattern matching nothing is not", "Nope,Zz%,HR", "full", false, false, "HR",
         "", "Nope"},
        {"tempdb asked by name is skipped", "tempdb,HR", "full", false, false, "HR",
         "tempdb: tempdb cannot be backed up", ""},
        {"log: SIMPLE and read-only skipped", "HR,Staging,Reports,msdb", "log", false, false, "HR",
         "Staging: SIMPLE recovery model: no log backup; Reports: read-only database: no log backup; msdb: SIMPLE "
         "recovery model: no log backup",
         ""},
        {"log without a full runs as asked unless changed", "model,HR", "log", false, false, "model HR", "", ""},
        {"change: a log without a full becomes a full", "model,HR", "log", true, false, "model(log->full) HR", "",
         ""},
        {"change: a SIMPLE log stays skipped", "Staging", "log", true, false, "",
         "Staging: SIMPLE recovery model: no log backup", ""},
        {"change: a differential without a full", "Staging,Sales", "differential", true, false,
         "Staging(differential->full) Sales", "", ""},
        {"master takes no differential", "master", "differential", false, false, "",
         "master: master takes full backups only", ""},
        {"availability group databases, the preferred replica only", "AVAILABILITY_GROUP_DATABASES", "full", false,
         true, "", "AgSales: not the preferred backup replica", ""},
        {"availability group databases anywhere", "AVAILABILITY_GROUP_DATABASES", "full", false, false, "AgSales", "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cli::selection_options opt;
        opt.kind = c.kind;
        opt.change_backup_type = c.change;
        opt.only_preferred_replica = c.preferred_only;
        cli::selection s = cli::select_databases(c.list, server(), opt);
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(join(s), c.want_run);
        EXPECT_EQ(skips(s), c.want_skipped);
        std::string missing;
        for (const auto &m : s.missing) missing += (missing.empty() ? "" : " ") + m;
        EXPECT_EQ(missing, c.want_missing);
    }
}

TEST(Selection, ChangedEntrySaysWhy) {
    cli::selection_options opt;
    opt.kind = "log";
    opt.change_backup_type = true;
    cli::selection s = cli::select_databases("model", server(), opt);
    ASSERT_EQ(s.run.size(), 1u);
    EXPECT_EQ(s.run[0].kind, "full");
    EXPECT_EQ(s.run[0].asked, "log");
    EXPECT_EQ(s.run[0].changed_because, "no full backup");
}

TEST(Selection, EmptyItemsAreRefused) {
    for (const char *list : {"", "HR,,Sales", "HR,", "-"}) {
        SCOPED_TRACE(list);
        cli::selection s = cli::select_databases(list, server(), {});
        EXPECT_NE(s.error, "");
        EXPECT_TRUE(s.run.empty());
    }
}

TEST(Selection, Patterns) {
    struct P {
        const char *pattern, *name;
        bool want;
    } cases[] = {
        {"Sales%", "sales_2024", true}, {"%2024", "Sales_2024", true}, {"S%s%4", "Sales_2024", true},
        {"%", "", true},                {"Sales", "Sales2", false},    {"S%x", "Sales", false},
        {"%%a%%", "a", true},           {"a%b%c", "abbbbc", true},     {"a%b%c", "acb", false},
    };
    for (const P &p : cases) EXPECT_EQ(cli::name_matches(p.pattern, p.name), p.want) << p.pattern << " " << p.name;
}

}  // namespace

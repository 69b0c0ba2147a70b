// The backup kinds of the simulated SQL Server: the edition a backup asks
// about, the backup chain of each database (full, differential and log
// backups with their LSNs), and the checks a real server makes before it
// writes a set. Builds answers and records only; the server performs them.
#include <algorithm>
#include <cctype>

#include "sim.h"

namespace tsrv {

namespace {

bool has_ci(const std::string &hay, const char *needle) {
    std::string h = hay, n = needle;
    for (char &c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char &c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find(n) != std::string::npos;
}

}  // namespace

int sim::engine_edition() const {
    // SERVERPROPERTY('EngineEdition'): 4 Express, 2 Standard (and Web), 3
    // Enterprise, Developer and Evaluation.
    if (express || has_ci(edition, "Express")) return 4;
    if (has_ci(edition, "Standard") || has_ci(edition, "Web")) return 2;
    return 3;
}

plan sim::edition_answer(const statement &) {
    // CAST(.. AS INT), CAST(.. AS NVARCHAR(128)), CAST(.. AS NVARCHAR(32)):
    // nullable and unnamed, as casts come back.
    const std::string major = version.substr(0, version.find('.'));
    return answer(cat({colmetadata({col_intn("", 4), col_nvarchar("", 256), col_nvarchar("", 64)}),
                       row({v_intn(engine_edition(), 4), v_nvarchar(edition), v_nvarchar(major)}),
                       done(DONE_COUNT, CURCMD_SELECT, 1)}));
}

}  // namespace tsrv

// xp_delete_file on one file, as the server's maintenance deletes an old
// backup: EXECUTE master.dbo.xp_delete_file 0, N'path'. The file is deleted
// only when it is backup media (its sets are read first); a file that is
// not is refused and stays. Also the simulated wall clock's offset.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "sim.h"
#include "sim_text.h"

namespace tsrv {

using namespace simtext;

namespace {

std::mutex clock_mu;
std::string clock_file;  // guarded by clock_mu

// The error an extended procedure reports for a file it will not delete.
std::vector<uint8_t> xp_error(const std::string &text) { return error(22049, text, 16, 1); }

}  // namespace

void set_clock_file(const std::string &path) {
    std::lock_guard<std::mutex> g(clock_mu);
    clock_file = path;
}

int64_t clock_offset_ms() {
    std::string path;
    {
        std::lock_guard<std::mutex> g(clock_mu);
        path = clock_file;
    }
    if (path.empty()) return 0;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    long long seconds = 0;
    if (fscanf(f, "%lld", &seconds) != 1) seconds = 0;
    fclose(f);
    return static_cast<int64_t>(seconds) * 1000;
}

plan sim::xp_delete_answer(const statement &st) {
    // EXEC[UTE] master.dbo|sys.xp_delete_file FILE_TYPE, N'path' [;]
    cursor c{st.tokens};
    c.i = 6;  // past EXEC master . dbo . xp_delete_file
    long file_type = -1;
    std::string path;
    if (!c.number(file_type) || !c.punct(',') || !c.string(path)) return errors({syntax_error(c.near())});
    c.punct(';');
    if (!c.at_end()) return errors({syntax_error(c.near())});
    if (file_type != 0)
        return errors({xp_error("xp_delete_file() returned error 87, 'The parameter is incorrect.'")});

    std::lock_guard<std::mutex> g(mu_);
    media_error e = media_error::ok;
    if (media) {
        e = media->remove(path);
    } else {
        auto it = memory_media_.find(path);
        if (it == memory_media_.end()) e = media_error::file_not_found;
        else if (it->second.empty()) e = media_error::not_media;
        else memory_media_.erase(it);
    }
    // A file that is already gone is no error: the procedure deletes what
    // is there.
    if (e == media_error::ok || e == media_error::file_not_found) return answer(cat({returnstatus(0), doneproc()}));
    if (e == media_error::not_media)
        return errors({xp_error("xp_delete_file() returned error 13, 'The data is invalid.': '" + path +
                                "' is not a backup file")});
    return errors({xp_error("xp_delete_file() returned error " + os_error_text(e))});
}

}  // namespace tsrv

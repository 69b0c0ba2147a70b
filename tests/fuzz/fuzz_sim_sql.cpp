// The simulator's batches over any text: split into statements, compiled,
// each SELECT bound, typed and run by SQLite, every other statement given
// its answer. Whatever the text, the answer must be whole packets whose last
// one ends the message, and the simulator must neither crash nor hang.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim.h"
#include "tds_server.h"

namespace {

// The wire bytes of a plan, performed without a socket (waits and sleeps skipped).
void perform(const tsrv::plan &p, std::vector<uint8_t> &wire) {
    for (const tsrv::step &s : p) {
        if (s.k == tsrv::step::send) {
            const std::vector<uint8_t> &b = s.shared ? *s.shared : s.bytes;
            wire.insert(wire.end(), b.begin(), b.end());
        } else if (s.k == tsrv::step::send_made) {
            std::vector<uint8_t> b = s.make();
            wire.insert(wire.end(), b.begin(), b.end());
        } else if (s.k == tsrv::step::expand) {
            perform(s.more(), wire);
        } else if (s.k == tsrv::step::call && s.fn) {
            s.fn();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;  // long batches are the same statements again
    // A new simulator for each input: what one batch backs up stays out of the next.
    tsrv::sim sim;
    sim.backup_ms = 0;
    sim.folders.insert("/b");
    std::vector<uint8_t> wire;
    perform(sim.answer_batch(std::string(reinterpret_cast<const char *>(data), size)), wire);
    // MS-TDS 2.2.3.1: whole packets, the end-of-message bit on the last one only.
    size_t at = 0;
    bool ended = false;
    while (at + 8 <= wire.size()) {
        const size_t len = static_cast<size_t>(wire[at + 2] << 8 | wire[at + 3]);
        if (len < 8 || at + len > wire.size() || ended) __builtin_trap();
        ended = (wire[at + 1] & 0x01) != 0;
        at += len;
    }
    if (at != wire.size() || !ended) __builtin_trap();
    return 0;
}

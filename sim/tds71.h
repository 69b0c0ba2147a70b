// Answers rewritten into TDS 7.1's token forms for a client that logged in
// with TDS 7.1 (tds71.cpp). Internal to the server's connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsrv {

// One connection's rewriter: fed the wire bytes (whole packets) of each send
// in order, it returns them in 7.1's forms, re-cut into packets of up to
// 4096 bytes. A token split across sends is held until it is whole. The
// (MAX) types become NTEXT, TEXT and IMAGE; DATE, TIME, DATETIME2 and
// DATETIMEOFFSET columns become NVARCHAR text; tokens it has no 7.1 form
// for pass unchanged to the end of their message.
class tds71_rewriter {
   public:
    std::vector<uint8_t> packets_of(const std::vector<uint8_t> &wire);

   private:
    struct column_shape {
        int framing;       // how its values are framed (tds71.cpp)
        size_t fixed_len;  // a fixed-length type's value size
        uint8_t type;      // the type code the server sent
        uint8_t scale;     // TIME, DATETIME2, DATETIMEOFFSET: digits of the fraction
    };
    std::vector<uint8_t> pending_;     // received tokens not yet whole
    std::vector<column_shape> cols_;   // the current result set's columns
    uint8_t packet_id_ = 0;            // within the current message
    bool broken_ = false;              // the rest of this message passes unchanged
    bool rewrite(std::vector<uint8_t> &out);
};

}  // namespace tsrv

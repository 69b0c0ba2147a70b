// The media header an S3 backup object begins with: everything a server
// needs to answer RESTORE HEADERONLY, FILELISTONLY and LABELONLY from the
// object alone (another server that never saw the backup reads it there),
// and what the rest of the object must hold. Pure: bytes in, values out.
//
//   SQLKEEP-SIM S3 MEDIA <seed, 16 hex digits>\n      (fill()'s own first line)
//   object bytes=<object size> sets=<n>\n
//   set position=1 type=D database=... families=2 family=1 media=... ...\n
//   file logical=... physical=... type=D pages=...\n  (the set's files, in order)
//   ...                                                (the next set and its files)
//   end fnv=<FNV-1a 64 of every byte before this line, 16 hex digits>\n
//
// Values are printable ASCII without spaces: any other byte, '%' and '='
// are written %XX. After the header the object holds fill()'s pseudo-random
// bytes of the seed up to its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

namespace tsrv::s3 {

struct media_header {
    uint64_t seed = 0;         // the content's seed
    int64_t object_bytes = 0;  // the whole object's size, header included
    // The sets this family (object) holds, in position order, each with the
    // media set's family count, this object's family number and media id.
    std::vector<media_set> sets;
};

// The header's bytes for h. Formatting what parse_header read gives the
// same bytes again.
std::string format_header(const media_header &h);

// The header at the front of p..end: its length in bytes; 0 when the bytes
// end before the end line does (read more); -1 when they are no such
// header (the mark missing, a line or value malformed, the checksum not
// that of the bytes before it). Never reads at or past end.
long parse_header(const uint8_t *p, const uint8_t *end, media_header &out);

// What the object h describes holds at [offset, offset + len), head being
// its header's bytes (format_header(h)).
void expected_bytes(const media_header &h, const std::string &head, int64_t offset, uint8_t *out,
                    size_t len);

}  // namespace tsrv::s3

namespace tsrv {

// One object of a restore's media set: where it is, the keys to read it
// with, and what its header says it holds.
struct s3_object {
    std::string url;
    s3::upload_request req;
    s3::media_header header;
    std::string head;  // the header's bytes
};

}  // namespace tsrv

// WITH BACKUP_OPTIONS = '...' and RESTORE_OPTIONS = '...' of the statements
// that reach S3 storage: a JSON text, {"s3": {"region": "..."}}, that names
// the region the server signs its requests for (us-east-1 when none is
// given). Builds errors only; no T-SQL cursor here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsrv {

// The option as a statement gave it.
struct url_options {
    bool given = false;
    std::string json;
};

// The region for a statement's devices: "us-east-1", or what opts names.
// Empty, or the error a server answers (before its 3013): 13609 for a text
// that is not JSON, 3032 for a member other than s3 and s3's region (or one
// of the wrong kind), and 3032 for the option on devices that are not S3
// URLs (s3_devices false). name: "BACKUP_OPTIONS" or "RESTORE_OPTIONS".
std::vector<uint8_t> s3_options_region(const url_options &opts, const char *name, bool s3_devices,
                                       std::string &region);

}  // namespace tsrv

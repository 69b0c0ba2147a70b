// The simulated server's reading of WITH BACKUP_OPTIONS / RESTORE_OPTIONS:
// the region it signs its S3 requests for, and the errors for a text that
// is no JSON, for members it does not know and for the option on a disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "s3_options.h"
#include "tds_server.h"

namespace {

struct message {
    int number = 0;
    std::string text;
};

// The ERROR token's number and text.
message read_error(const std::vector<uint8_t> &b) {
    message m;
    if (b.size() < 11 || b[0] != 0xAA) return m;
    m.number = static_cast<int>(b[3] | b[4] << 8 | b[5] << 16 | static_cast<uint32_t>(b[6]) << 24);
    const size_t chars = static_cast<size_t>(b[9] | b[10] << 8);
    if (b.size() >= 11 + 2 * chars) m.text = tsrv::ucs2_to_string(b.data() + 11, 2 * chars);
    return m;
}

TEST(SimS3Options, TheRegionOrTheServersError) {
    const std::string unsupported_tail =
        ") are not supported for this statement. Review the documentation for supported options.";
    struct Case {
        const char *name;
        bool given;
        std::string json;
        bool s3_devices;
        std::string region;  // when accepted
        int error;           // 0 when accepted
        std::string text;    // the error's text
    } cases[] = {
        {"no option", false, "", true, "us-east-1", 0, ""},
        {"a region", true, R"({"s3": {"region":"eu-west-3"}})", true, "eu-west-3", 0, ""},
        {"spaces and an escape", true, " {\n\"s3\":{ \"region\" : \"eu\\u002dnorth-1\" } } ", true,
         "eu-north-1", 0, ""},
        {"no region in s3", true, R"({"s3": {}})", true, "us-east-1", 0, ""},
        {"an empty object", true, "{}", true, "us-east-1", 0, ""},
        {"not closed", true, R"({"s3": {"region":"eu-west-1"})", true, "", 13609,
         "JSON text is not properly formatted. Unexpected character '' is found at position 29."},
        {"single quotes inside", true, R"({"s3": {"region":'eu'}})", true, "", 13609,
         "JSON text is not properly formatted. Unexpected character ''' is found at position 17."},
        {"something after it", true, R"({"s3": {}} x)", true, "", 13609,
         "JSON text is not properly formatted. Unexpected character 'x' is found at position 11."},
        {"nested beyond any sense", true, std::string(200, '[') + std::string(200, ']'), true, "",
         13609,
         "JSON text is not properly formatted. Unexpected character '[' is found at position 33."},
        {"an unknown s3 member", true, R"({"s3": {"region":"eu-west-1","addressing":"path"}})",
         true, "", 3032, "One or more of the options (addressing" + unsupported_tail},
        {"an unknown top member", true, R"({"azure": {}})", true, "", 3032,
         "One or more of the options (azure" + unsupported_tail},
        {"s3 of the wrong kind", true, R"({"s3": "eu-west-1"})", true, "", 3032,
         "One or more of the options (s3" + unsupported_tail},
        {"a region of the wrong kind", true, R"({"s3": {"region":7}})", true, "", 3032,
         "One or more of the options (region" + unsupported_tail},
        {"a region that would change the signing scope", true, R"({"s3": {"region":"eu:x"}})", true,
         "", 3032, "One or more of the options (region" + unsupported_tail},
        {"an empty region", true, R"({"s3": {"region":""}})", true, "", 3032,
         "One or more of the options (region" + unsupported_tail},
        {"the region twice", true, R"({"s3": {"region":"a","region":"b"}})", true, "", 3032,
         "One or more of the options (region" + unsupported_tail},
        {"not an object", true, "[1]", true, "", 3032,
         "One or more of the options (restore_options" + unsupported_tail},
        {"on a disk", true, R"({"s3": {"region":"eu-west-3"}})", false, "", 3032,
         "One or more of the options (restore_options" + unsupported_tail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tsrv::url_options o;
        o.given = c.given;
        o.json = c.json;
        std::string region = "unset";
        const std::vector<uint8_t> why =
            tsrv::s3_options_region(o, "RESTORE_OPTIONS", c.s3_devices, region);
        if (c.error == 0) {
            EXPECT_TRUE(why.empty());
            EXPECT_EQ(region, c.region);
        } else {
            const message m = read_error(why);
            EXPECT_EQ(m.number, c.error);
            EXPECT_EQ(m.text, c.text);
        }
    }
    // The backup's option is named as such.
    tsrv::url_options o{true, R"({"s3": {"region":"eu-west-3"}})"};
    std::string region;
    EXPECT_EQ(read_error(tsrv::s3_options_region(o, "BACKUP_OPTIONS", false, region)).text,
              "One or more of the options (backup_options" + unsupported_tail);
}

}  // namespace

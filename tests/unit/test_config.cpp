// The configuration document as one table: document text -> every field of
// the record (defaults unless the case says otherwise) and whether the
// document was accepted.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlkeep/config.h"

namespace {

struct Want {
    std::string host = "127.0.0.1";
    int port = 1433;
    std::string user = "";
    std::string password = "";
    std::string database = "";
    std::string out_path = "";
    int compression = 2;  // auto
    int copy_only = 0;
    int verify = 1;
    int login_timeout = 15;
    int query_timeout = 60;
    uint32_t cut = 0;
    std::string refused = "";
    int encrypt = 0;  // optional
    int trust_server_certificate = 0;
    std::string ca_file = "";
    std::string host_name_in_certificate = "";
    std::optional<std::string> ignored = std::nullopt;  // the ignored keys as listed; unset: not looked at
    int ignored_cut = 0;
};

struct Case {
    std::string name;
    std::string doc;
    bool ok;
    Want want;
};

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

// An object of n keys with number values: 1 + 2n tokens.
std::string numeric_keys(int n) {
    std::string d = "{";
    for (int i = 0; i < n; i++) d += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return d + "}";
}

const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes
const std::string u_uml = "\xC3\xBC";     // U+00FC, two bytes

std::vector<Case> cases() {
    return {
        {"empty object gives the defaults", "{}", true, {}},
        {"empty text is rejected", "", false, {}},
        {"blanks are rejected", "   \n\t", false, {}},
        {"an array is rejected", "[]", false, {}},
        {"a bare string is rejected", "\"host\"", false, {}},
        {"unterminated object is rejected", "{\"host\": \"x\"", false, {}},
        {"wrong closing bracket is rejected", "{\"host\": \"x\"]", false, {}},
        {"255 tokens are accepted", numeric_keys(127), true, {}},
        {"257 tokens are rejected", numeric_keys(128), false, {}},
        {"all keys", "{\"host\":\"db.local\",\"port\":2433,\"user\":\"sa\",\"password\":\"pw\",\"database\":\"Sales\","
                     "\"out_path\":\"/var/b.bak\",\"compression\":false,\"copy_only\":true,\"verify\":false,"
                     "\"login_timeout\":3,\"query_timeout\":7}",
         true, {.host = "db.local", .port = 2433, .user = "sa", .password = "pw", .database = "Sales",
                .out_path = "/var/b.bak", .compression = 0, .copy_only = 1, .verify = 0, .login_timeout = 3,
                .query_timeout = 7}},
        {"a later key overwrites", "{\"port\": 1, \"port\": 2}", true, {.port = 2}},
        {"keys are case-sensitive", "{\"Host\": \"x\"}", true, {}},
        // A port that is not a JSON integer from 1 to 65535 is stored as 0,
        // which every caller refuses as "invalid port".
        {"port: the largest", "{\"port\": 65535}", true, {.port = 65535}},
        {"port: a string with a trailing word", "{\"port\": \"1433abc\"}", true, {.port = 0}},
        {"port: a quoted number", "{\"port\": \"1433\"}", true, {.port = 0}},
        {"port: an exponent", "{\"port\": 1e3}", true, {.port = 0}},
        {"port: a fraction", "{\"port\": 1433.0}", true, {.port = 0}},
        {"port: negative", "{\"port\": -1433}", true, {.port = 0}},
        {"port: above 65535", "{\"port\": 65536}", true, {.port = 0}},
        {"port: 2^32 + 1433 does not wrap to 1433", "{\"port\": 4294968729}", true, {.port = 0}},
        {"port: 32 digits", "{\"port\": " + repeat("1", 32) + "}", true, {.port = 0}},
        {"port: a switch word", "{\"port\": true}", true, {.port = 0}},
        {"port: an object is invalid", "{\"port\": {\"n\": 1433}}", false, {}},
        {"switch: 0 is not false, and refused", "{\"verify\": 0}", true, {.refused = "invalid verify"}},
        {"switch: quoted false", "{\"verify\": \"false\"}", true, {.verify = 0}},
        {"switch: upper case is not JSON", "{\"compression\": FALSE}", false, {}},
        {"switch: a quoted upper case word keeps the default, refused", "{\"compression\": \"FALSE\"}", true,
         {.refused = "invalid compression"}},
        {"compression: auto", "{\"compression\": \"auto\"}", true, {.compression = 2}},
        {"compression: true", "{\"compression\": true}", true, {.compression = 1}},
        {"backup options: the first refusal is kept", "{\"copy_only\": 1, \"backup_type\": \"incremental\"}", true,
         {.refused = "invalid copy_only"}},
        {"backup options: null keeps the default", "{\"verify\": null, \"compression\": null}", true, {}},
        {"backup options: an object is invalid", "{\"checksum\": {}}", false, {}},
        {"out_path: an array of stripes, the first is out_path", "{\"out_path\": [\"/a\", \"/b\"]}", true,
         {.out_path = "/a"}},
        {"out_path: an empty array is refused", "{\"out_path\": []}", true, {.refused = "invalid out_path"}},
        {"out_path: an object is invalid", "{\"out_path\": {\"a\": \"/a\"}}", false, {}},
        {"out_path: 65 stripes are refused", "{\"out_path\": [" + repeat("\"/s\",", 64) + "\"/s\"]}", true,
         {.refused = "invalid out_path"}},
        {"switch: an array is invalid", "{\"verify\": [false]}", false, {}},
        {"switch: copy_only true", "{\"copy_only\": true}", true, {.copy_only = 1}},
        // null is the key's absence, never the text "null".
        {"text: null is the key's absence", "{\"host\": null}", true, {.ignored = ""}},
        {"null after a value gives the default again",
         "{\"host\":\"db\",\"host\":null,\"user\":\"sa\",\"user\":null,\"port\":2433,\"port\":null,"
         "\"out_path\":\"/b\",\"out_path\":null,\"verify\":false,\"verify\":null,\"encrypt\":\"strict\","
         "\"encrypt\":null,\"query_timeout\":5,\"query_timeout\":null,\"ca_file\":\"/ca\",\"ca_file\":null}",
         true, {.ignored = ""}},
        {"unknown keys are listed once each, escaped, nested keys not",
         "{\"encrpyt\":\"strict\",\"x\":{\"user\":\"a\",\"y\":[1]},\"encrpyt\":1,\"q\\\"\\u00fc\":null,\"user\":\"sa\"}",
         true, {.user = "sa", .ignored = "\"encrpyt\",\"x\",\"q\\\"" + u_uml + "\""}},
        {"ignored keys beyond the list's room are counted as cut",
         [] {
             std::string d = "{";
             for (int i = 0; i < 20; i++) d += "\"" + std::string(90, static_cast<char>('a' + i)) + "\":0,";
             return d + "\"user\":\"sa\"}";
         }(),
         true, {.user = "sa", .ignored = [] {
             std::string l;
             for (int i = 0; i < 11; i++) l += (i ? "," : "") + ("\"" + std::string(90, static_cast<char>('a' + i)) + "\"");
             return l;
         }(), .ignored_cut = 1}},
        {"text: a number is its text", "{\"host\": 10}", true, {.host = "10"}},
        {"doubled backslashes arrive single", "{\"out_path\": \"C:\\\\backup\\\\a.bak\"}", true,
         {.out_path = "C:\\backup\\a.bak"}},
        {"escapes n r t", "{\"password\": \"a\\nb\\rc\\td\"}", true, {.password = "a\nb\rc\td"}},
        {"escapes b and f are control bytes", "{\"password\": \"\\b\\f\"}", true, {.password = "\b\f"}},
        {"escaped quote and slash", "{\"password\": \"q\\\"s\\/\"}", true, {.password = "q\"s/"}},
        {"unknown escape letter is rejected", "{\"out_path\": \"C:\\data\"}", false, {}},
        {"a single backslash before b is a backspace", "{\"out_path\": \"C:\\backup\"}", true,
         {.out_path = "C:\backup"}},
        {"u escape decodes", "{\"host\": \"a\\u0041b\"}", true, {.host = "aAb"}},
        {"u escape to two bytes", "{\"database\": \"M\\u00fcller\"}", true, {.database = "M" + u_uml + "ller"}},
        {"u escape to three bytes", "{\"database\": \"\\u20AC\"}", true, {.database = euro}},
        {"surrogate pair is one character", "{\"database\": \"\\ud83d\\ude00\"}", true,
         {.database = "\xF0\x9F\x98\x80"}},
        {"lone high surrogate is rejected", "{\"database\": \"x\\ud83d\"}", false, {}},
        {"lone low surrogate is rejected", "{\"database\": \"\\ude00x\"}", false, {}},
        {"high surrogate before a plain escape is rejected", "{\"database\": \"\\ud83d\\u0041\"}", false, {}},
        {"u0000 is rejected", "{\"password\": \"a\\u0000b\"}", false, {}},
        {"lone surrogate in an unknown key is rejected", "{\"note\": \"\\udc00\"}", false, {}},
        {"raw UTF-8 is kept", "{\"database\": \"M" + u_uml + "ller\"}", true, {.database = "M" + u_uml + "ller"}},
        {"bare lead byte is rejected", "{\"database\": \"x\xC3\"}", false, {}},
        {"overlong form is rejected", "{\"database\": \"\xC0\xAF\"}", false, {}},
        {"encoded surrogate is rejected", "{\"database\": \"\xED\xA0\x80\"}", false, {}},
        {"invalid byte in an unknown key is rejected", "{\"note\": \"\xFF\"}", false, {}},
        {"host of 300 bytes is cut to 255", "{\"host\": \"" + repeat("h", 300) + "\"}", true,
         {.host = repeat("h", 255), .cut = CUT_HOST}},
        {"database of 384 bytes fits", "{\"database\": \"" + repeat("d", 384) + "\"}", true,
         {.database = repeat("d", 384)}},
        {"database of 385 bytes is cut and flagged", "{\"database\": \"" + repeat("d", 385) + "\"}", true,
         {.database = repeat("d", 384), .cut = CUT_DATABASE}},
        {"128 three-byte characters fit the database", "{\"database\": \"" + repeat(euro, 128) + "\"}", true,
         {.database = repeat(euro, 128)}},
        {"database cut backs off to a character start", "{\"database\": \"a" + repeat(euro, 128) + "\"}", true,
         {.database = "a" + repeat(euro, 127), .cut = CUT_DATABASE}},
        {"escaped characters count decoded", "{\"database\": \"" + repeat("\\u00fc", 192) + "\"}", true,
         {.database = repeat(u_uml, 192)}},
        {"out_path of 1023 bytes fits", "{\"out_path\": \"" + repeat("p", 1023) + "\"}", true,
         {.out_path = repeat("p", 1023)}},
        {"out_path of 1024 bytes is cut and flagged", "{\"out_path\": \"" + repeat("p", 1024) + "\"}", true,
         {.out_path = repeat("p", 1023), .cut = CUT_OUT_PATH}},
        {"user and password cuts are flagged", "{\"user\": \"" + repeat("u", 200) + "\", \"password\": \"" +
                                                   repeat("w", 256) + "\"}",
         true, {.user = repeat("u", 127), .password = repeat("w", 255), .cut = CUT_USER | CUT_PASSWORD}},
        {"a key without a value is invalid", "{\"host\"}", false, {}},
        {"a missing colon is invalid", "{\"host\", \"port\": 5}", false, {}},
        {"a missing comma is invalid", "{\"host\": \"a\" \"port\": 5}", false, {}},
        {"a trailing comma is invalid", "{\"host\": \"a\",}", false, {}},
        {"a known text key with an object value is invalid", "{\"user\": {\"database\": \"x\"}}", false, {}},
        {"a known text key with an array value is invalid", "{\"database\": [\"x\"]}", false, {}},
        {"an unknown key's value is skipped whole", "{\"a\": [1, 2, {\"host\": \"x\"}]}", true, {}},
        {"an unknown key's object holds no keys", "{\"a\": {\"database\": \"x\"}, \"user\": \"u\"}", true,
         {.user = "u"}},
        {"a second object after the first is invalid", "{\"database\": \"a\"} {\"database\": \"b\"}", false, {}},
        {"text after the object is invalid", "{\"a\": 1} \"port\" 5", false, {}},
        {"white space around the object is fine", " \r\n\t{\"port\": 5}\n ", true, {.port = 5}},
        {"unquoted words are invalid", "{host: x}", false, {}},
        {"single quotes are invalid", "{'host': 'x'}", false, {}},
        {"a raw control byte in a string is invalid", "{\"host\": \"a\tb\"}", false, {}},
        {"a leading zero is invalid", "{\"note\": 01}", false, {}},
        {"a bare minus is invalid", "{\"note\": -}", false, {}},
        {"nesting as deep as the tokens allow", repeat("{\"a\":", 127) + "1" + repeat("}", 127), true, {}},
        {"nesting deeper than the tokens allow", repeat("[", 100000) + repeat("]", 100000), false, {}},
        {"timeouts: zero means no limit", "{\"login_timeout\": 0, \"query_timeout\": 0}", true,
         {.login_timeout = 0, .query_timeout = 0}},
        {"timeouts: negative keeps the default", "{\"login_timeout\": -1, \"query_timeout\": -5}", true, {}},
        {"timeouts: a string keeps the default", "{\"login_timeout\": \"30\"}", true, {}},
        {"timeouts: fraction and exponent keep the default", "{\"login_timeout\": 1.5, \"query_timeout\": 1e3}",
         true, {}},
        {"timeouts: trailing letters are not JSON", "{\"query_timeout\": 30s}", false, {}},
        {"timeouts: an object is invalid", "{\"login_timeout\": {}}", false, {}},
        {"timeouts: too large for milliseconds keeps the default", "{\"login_timeout\": 9999999}", true, {}},
        {"timeouts: the largest accepted", "{\"query_timeout\": 2147483}", true, {.query_timeout = 2147483}},
        {"timeouts: a switch word keeps the default", "{\"query_timeout\": true}", true, {}},
        {"encrypt: each mode", "{\"encrypt\": \"strict\"}", true, {.encrypt = 2}},
        {"encrypt: mandatory", "{\"encrypt\": \"mandatory\"}", true, {.encrypt = 1}},
        {"encrypt: optional", "{\"encrypt\": \"optional\"}", true, {.encrypt = 0}},
        {"encrypt: another word is kept as invalid, not defaulted", "{\"encrypt\": \"Strict\"}", true,
         {.encrypt = -1}},
        {"encrypt: a switch word is invalid", "{\"encrypt\": true}", true, {.encrypt = -1}},
        {"encrypt: an object is invalid", "{\"encrypt\": {}}", false, {}},
        {"certificate keys", "{\"trust_server_certificate\": true, \"ca_file\": \"/etc/ca.pem\", "
         "\"host_name_in_certificate\": \"db.example\"}", true,
         {.trust_server_certificate = 1, .ca_file = "/etc/ca.pem", .host_name_in_certificate = "db.example"}},
        {"trust: another word is kept as invalid", "{\"trust_server_certificate\": 1}", true,
         {.trust_server_certificate = -1}},
        {"certificate name cut", "{\"host_name_in_certificate\": \"" + repeat("n", 256) + "\"}", true,
         {.cut = CUT_CERT_NAME, .host_name_in_certificate = repeat("n", 255)}},
    };
}

TEST(ConfigDocument, EveryCaseYieldsItsFields) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        backup_config cfg;
        memset(&cfg, 0x5A, sizeof cfg);  // whatever was there before must not show
        int rc = parse_config(c.doc.c_str(), &cfg);
        EXPECT_EQ(rc, c.ok ? 0 : -1);
        const Want &w = c.want;
        EXPECT_EQ(std::string(cfg.host), w.host);
        EXPECT_EQ(cfg.port, w.port);
        EXPECT_EQ(std::string(cfg.user), w.user);
        EXPECT_EQ(std::string(cfg.password), w.password);
        EXPECT_EQ(std::string(cfg.database), w.database);
        EXPECT_EQ(std::string(cfg.out_path), w.out_path);
        EXPECT_EQ(cfg.compression, w.compression);
        EXPECT_EQ(cfg.copy_only, w.copy_only);
        EXPECT_EQ(cfg.verify, w.verify);
        EXPECT_EQ(cfg.login_timeout, w.login_timeout);
        EXPECT_EQ(cfg.query_timeout, w.query_timeout);
        EXPECT_EQ(cfg.cut, w.cut);
        EXPECT_EQ(std::string(cfg.refused), w.refused);
        EXPECT_EQ(cfg.encrypt, w.encrypt);
        EXPECT_EQ(cfg.trust_server_certificate, w.trust_server_certificate);
        EXPECT_EQ(std::string(cfg.ca_file), w.ca_file);
        EXPECT_EQ(std::string(cfg.host_name_in_certificate), w.host_name_in_certificate);
        if (w.ignored) {
            EXPECT_EQ(std::string(cfg.ignored_keys), *w.ignored);
        }
        EXPECT_EQ(cfg.ignored_cut, w.ignored_cut);
    }
}

TEST(ConfigDocument, BadEncryptionSettingsAreRefused) {
    struct refusal {
        std::string doc;
        const char *text;  // null: accepted
    };
    const refusal cases[] = {
        {"{\"encrypt\": \"strict\", \"trust_server_certificate\": false}", nullptr},
        {"{\"encrypt\": \"on\"}", "invalid encrypt"},
        {"{\"trust_server_certificate\": \"yes\"}", "invalid trust_server_certificate"},
        {"{\"ca_file\": \"" + repeat("/x", 600) + "\"}", "ca_file too long"},
        {"{\"host_name_in_certificate\": \"" + repeat("n", 300) + "\"}", "host_name_in_certificate too long"},
    };
    for (const refusal &c : cases) {
        backup_config cfg;
        ASSERT_EQ(parse_config(c.doc.c_str(), &cfg), 0) << c.doc;
        const char *got = config_refusal(&cfg);
        EXPECT_STREQ(got, c.text) << c.doc;
    }
}

}  // namespace

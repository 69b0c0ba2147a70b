// What the library does with keys it does not know and with null values:
// unknown keys are still skipped (a host may pass keys of a newer version)
// but every answer to a call that took the document names them; null is
// the key's absence, so a required key given as null is missing, never the
// text "null".
#include <string>

#include "host_api.h"
#include "host_waits.h"
#include "json_check.h"
#include "simulated.h"
#include "sqlkeep.h"

namespace {

const sqlkeep_api &A() { return api(); }

TEST(Documents, EveryAnswerNamesTheIgnoredKeys) {
    simulated_server s(10);
    // A typo of encrypt: the run goes on with the default, and says so.
    const std::string typo = ",\"encrpyt\":\"strict\",\"x-note\":{\"encrypt\":\"strict\"}";
    auto m = json_members(checked(A().test_connection(config_doc(s.port(), typo).c_str())));
    EXPECT_EQ(m["ok"], "true");
    EXPECT_EQ(m["ignored_keys"], "[\"encrpyt\",\"x-note\"]");
    m = json_members(checked(A().list_databases(config_doc(s.port(), typo).c_str())));
    EXPECT_EQ(m["ok"], "true");
    EXPECT_EQ(m["ignored_keys"], "[\"encrpyt\",\"x-note\"]");
    // A failure answer names them too.
    EXPECT_EQ(checked(A().test_connection("{\"usr\":\"sa\"}")), failure("user required", "required_key_missing", 0, 0,
                                                                         "\"usr\""));

    const std::string backup = ",\"database\":\"Sales\",\"out_path\":\"/var/opt/mssql/data/d.bak\",\"verfy\":false";
    int32_t id = A().start(config_doc(s.port(), backup).c_str());
    ASSERT_GE(id, 0) << A().last_error();
    EXPECT_EQ(wait_final(id), SQLKEEP_STATE_DONE);
    m = json_members(checked(A().result(id)));
    EXPECT_EQ(m["verified"], "true");  // verfy is not verify
    EXPECT_EQ(m["ignored_keys"], "[\"verfy\"]");
    A().free_session(id);

    // A failed session's result as well.
    id = A().start(config_doc(s.port(), ",\"database\":\"Nope\",\"out_path\":\"/var/opt/mssql/data/n.bak\",\"zz\":1").c_str());
    ASSERT_GE(id, 0) << A().last_error();
    EXPECT_EQ(wait_final(id), SQLKEEP_STATE_FAILED);
    m = json_members(checked(A().result(id)));
    EXPECT_EQ(m["ok"], "false");
    EXPECT_EQ(m["ignored_keys"], "[\"zz\"]");
    A().free_session(id);
}

TEST(Documents, NullIsTheKeysAbsence) {
    simulated_server s(10);
    // "user": null does not log in as the user "null".
    const std::string no_user = "{\"port\":" + std::to_string(s.port()) + ",\"user\":null,\"password\":\"" +
                                fixture_password + "\"}";
    EXPECT_EQ(checked(A().test_connection(no_user.c_str())), failure("user required", "required_key_missing"));
    EXPECT_FALSE(s.srv.saw_login());
    // "out_path": null is no backup into a file named null.
    EXPECT_EQ(A().start(config_doc(s.port(), ",\"database\":\"Sales\",\"out_path\":null").c_str()), -1);
    EXPECT_STREQ(A().last_error(), "user, database and out_path required");
    // null for an optional key is its default: here the backup's options.
    int32_t id = A().start(config_doc(s.port(), ",\"database\":\"Sales\",\"out_path\":\"/var/opt/mssql/data/z.bak\","
                                                "\"backup_type\":null,\"verify\":null,\"query_timeout\":null,\"name\":null")
                               .c_str());
    ASSERT_GE(id, 0) << A().last_error();
    EXPECT_EQ(wait_final(id), SQLKEEP_STATE_DONE);
    auto m = json_members(checked(A().result(id)));
    EXPECT_EQ(m["backup_type"], "full");
    EXPECT_EQ(m["verified"], "true");
    EXPECT_EQ(m["ignored_keys"], "[]");
    A().free_session(id);
    for (const auto &st : s.srv.statements()) EXPECT_EQ(st.find("null"), std::string::npos) << st;
}

}  // namespace

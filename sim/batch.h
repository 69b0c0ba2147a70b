// Batches of several statements in the simulated SQL Server: splitting a
// batch's tokens into statements, the SET statements of a session, and the
// catalogue engine's compile step. Internal to sim/; builds bytes only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

namespace tsrv {

// The statements of a batch, in order, each with an end token. A statement
// ends at a ';' or where the next one begins (SELECT, SET, BACKUP, EXEC ...
// outside parentheses), as the server's parser reads T-SQL without
// terminators; a SELECT after UNION, the SELECT or EXEC of an INSERT, the
// SET of an UPDATE and the SET and ROLLBACK options of an ALTER stay in their
// statement. Blocks and the definitions that stand alone (IF, WHILE, BEGIN
// ... END, CREATE or ALTER of a procedure, function, view, trigger or
// schema) take the rest of the batch. Empty statements (";;") are dropped.
std::vector<std::vector<tsql_token>> split_statements(const std::vector<tsql_token> &t);

// The statement's tokens as T-SQL text on one line (names bracketed,
// strings quoted), for messages that quote a statement.
std::string statement_text(const std::vector<tsql_token> &t);

// One SET statement of the session settings (dispatch.cpp): true with the
// tokens it answers (the language change for SET LANGUAGE, else none),
// false with the server's error in why.
bool set_statement(const std::vector<tsql_token> &t, std::vector<uint8_t> &tokens,
                   std::vector<uint8_t> &why);

// The error a SELECT meets when the batch is compiled (sql_engine.cpp):
// syntax (102, 156), names of catalogue objects (207, 209, 4104), functions
// (195), or empty. An object the server does not have is no compile error:
// its 208 comes when the statement runs.
std::vector<uint8_t> select_compile_error(sim &s, const statement &st);
// The same for PRINT, whose expression is read as a SELECT's.
std::vector<uint8_t> print_compile_error(sim &s, const statement &st);

// What an error does to the batch it ends, by its number: compile errors
// (syntax, names) stop the batch before it runs, object and "not
// simulated" errors end it where they occur, the others only their statement.
enum class error_scope { statement, batch, compile };
error_scope scope_of(int number);

}  // namespace tsrv

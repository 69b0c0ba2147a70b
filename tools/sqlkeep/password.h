// The password: where it comes from and the one copy the program keeps.
// It never comes from the command line, and never goes to any output.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

// The one copy of the password: a buffer that never moves or grows, wiped
// when cleared and when it goes away. Longer passwords are refused before
// they are stored.
struct secret {
    static constexpr size_t CAP = 1024;
    char text[CAP];
    size_t len = 0;
    bool set = false;

    secret() { text[0] = '\0'; }
    ~secret() { clear(); }
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;

    // false (nothing stored) when n bytes do not fit.
    bool assign(const char *s, size_t n);
    void clear();
};

// Wipes a string's characters in place.
void wipe(std::string &s);

// Takes the variable name out of the environment: its value goes into out
// (set even when empty), its NAME=value entry in the environment block is
// wiped and the variable is removed, so that neither children nor
// /proc/PID/environ show it. false (out not set) when the value does not
// fit; true, out untouched, when the variable is not set.
bool take_env(const char *name, secret &out);

// take_env of SQLKEEP_PASSWORD.
bool take_env_password(secret &pw);

// take_env of SQLKEEP_S3_SECRET into the buffer env_s3_secret() gives (main
// calls it at start, beside take_env_password); false when it does not fit.
bool take_env_s3_secret();

// That buffer: the one copy of the S3 secret key from the environment
// until build_settings moves it into the document's (set is false when the
// variable was not given).
secret &env_s3_secret();

// Reads the first line of a password file into pw. Refused, with why in
// err, when the file is not a regular file, is readable or writable by its
// group or others (as libpq's password file is), cannot be read, or its
// line does not fit.
bool read_password_file(const std::string &path, secret &pw, std::string &err);

// The password typed at the terminal without echo into pw, the prompt naming
// who: 1 when typed, 0 when there is no terminal, -1 when it does not fit.
// An interrupting signal at the prompt restores the echo and ends the
// program with 128 + the signal's number.
int prompt_password(const std::string &who, secret &pw);

}  // namespace cli

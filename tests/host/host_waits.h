// Bounded waits and answer checks shared by the host tests. Every wait has a
// deadline far above any expected time: it guards against hangs, it does not
// measure speed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../doc_table.h"
#include "host_api.h"
#include "json_check.h"
#include "sqlkeep.h"

// s, n times over.
inline std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

// What went wrong in the threads of a test, counted, with the first few
// texts kept so that a fault does not flood the output; the test's own
// thread reports them.
struct findings {
    std::mutex m;
    std::vector<std::string> texts;
    std::atomic<long> count{0};

    void add(const std::string &what) {
        count++;
        std::lock_guard<std::mutex> g(m);
        if (texts.size() < 10) texts.push_back(what);
    }
    std::string text() {
        std::lock_guard<std::mutex> g(m);
        std::string s;
        for (const auto &t : texts) s += t + "\n";
        return s;
    }
};

// Polls cond every 5 ms; false when the deadline passed first.
inline bool wait_for(const std::function<bool()> &cond, int deadline_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Polls the state of session id until it is final (3, 4 or 5), the id is bad,
// or the deadline passes; the last state seen.
inline int32_t wait_final(int32_t id, int deadline_ms = 20000) {
    int32_t st = api().status(id);
    wait_for(
        [&] {
            st = api().status(id);
            return st < 0 || st >= SQLKEEP_STATE_DONE;
        },
        deadline_ms);
    return st;
}

// Runs fn and ends the test binary when it has not returned by the deadline:
// a call that hangs would otherwise hang the whole run.
inline void returns_within(const std::function<void()> &fn, int deadline_ms, const char *what) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fn, done] {
        fn();
        done->store(true);
    }).detach();
    if (!wait_for([&] { return done->load(); }, deadline_ms)) {
        ADD_FAILURE() << what << " did not return within " << deadline_ms << " ms";
        fflush(stdout);
        std::_Exit(1);
    }
}

// An answer, checked to be valid JSON without the fixture password in it.
inline std::string checked(const char *text) {
    std::string t = text;
    EXPECT_VALID_JSON(t);
    EXPECT_EQ(t.find(fixture_password), std::string::npos) << "password in an answer";
    return t;
}

// The failure answer with text (quotes and backslashes escaped), its kind
// (empty: an answer about a state, such as "not finished", which has none)
// and, when a server error caused it, that error's number and class.
// The kind that the table of failure codes in docs/configuration.md gives
// for code (a failure if the table has no such row): the answers are
// checked against the documented table, not a copy of it.
inline std::string documented_kind(const std::string &code) {
    static const std::map<std::string, doc_code_row> kinds = documented_codes();
    auto it = kinds.find(code);
    if (it == kinds.end()) {
        ADD_FAILURE() << "no row for the code " << code << " in docs/configuration.md";
        return "";
    }
    return it->second.kind;
}

// The failure answer with text, its code (empty: an answer about a state,
// with no code) and the kind the documentation gives for it, and the
// server's number and class when given. A failure of a call that took a
// document ends with the keys it ignored: ignored, the inside of the array.
inline std::string failure(const std::string &text, const std::string &code = "", int32_t number = 0,
                           int32_t cls = 0, const std::string &ignored = "") {
    std::string s = "{\"ok\":false,\"error\":\"";
    for (char c : text) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    s += "\"";
    if (number != 0)
        s += ",\"error_number\":" + std::to_string(number) + ",\"error_class\":" + std::to_string(cls);
    if (!code.empty()) s += ",\"error_code\":\"" + code + "\",\"error_kind\":\"" + documented_kind(code) + "\"";
    if (!code.empty()) s += ",\"ignored_keys\":[" + ignored + "]";
    return s + "}";
}

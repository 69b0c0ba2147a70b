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
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host_api.h"
#include "json_check.h"
#include "sqlkeep.h"

// s, n times over.
inline std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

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

// The failure answer with text.
inline std::string failure(const std::string &text) {
    return "{\"ok\":false,\"error\":\"" + text + "\"}";
}

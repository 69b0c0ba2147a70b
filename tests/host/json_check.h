// Strict checks of the library's answers: RFC 8259 JSON with nothing after
// the value and well-formed UTF-8 (no cut characters, no encoded surrogates,
// no overlong forms). Also reads the top-level members of an object.
#pragma once

#include <map>
#include <gtest/gtest.h>

#include <string>

// Empty when text is valid; otherwise what is wrong and where.
std::string json_problem(const std::string &text);

// The same check by Python's decoder and parser (bytes.decode("utf-8") then
// json.loads), for a second opinion on answers with unusual bytes.
bool python_accepts(const std::string &text);

// The top-level members of a JSON object: strings decoded, other values as
// compact JSON text (numbers as the parser prints them: 2.500 is 2.5). Empty
// for text that is not a valid object.
std::map<std::string, std::string> json_members(const std::string &text);

// Fails the current test when text is not strictly valid JSON.
#define EXPECT_VALID_JSON(text)                                           \
    do {                                                                  \
        std::string checked_text_ = (text);                               \
        EXPECT_EQ(json_problem(checked_text_), "") << checked_text_;      \
    } while (0)

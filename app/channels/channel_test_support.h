/*
 * Records what channel code under test sends out, so a test can inspect it after the call.
 * RecordingConsole keeps console text and RecordingResult keeps each reply a handler gives. Map
 * and Strings build the EncodableValue arguments passed into handlers.
 */
#pragma once

// Test doubles shared by the channel tests: a console that keeps its lines and a result that
// keeps its answers.

#include <flutter/encodable_value.h>
#include <flutter/method_result.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/channel_seams.h"

namespace corvel::testing {

class RecordingConsole : public ConsoleSink {
  public:
    // Out and Err append with no separators, so a test compares the whole text exactly as written.
    std::string out;
    std::string err;
    void Out(std::string_view text) override { out += text; }
    void Err(std::string_view text) override { err += text; }
};

// Only the fields for the answer's kind are filled; the others stay default-constructed.
struct Answer {
    enum class Kind { Success, Error, NotImplemented } kind;
    flutter::EncodableValue value;  // Success
    std::string code;               // Error
    std::string message;            // Error
};

class RecordingResult : public flutter::MethodResult<flutter::EncodableValue> {
  public:
    std::vector<Answer> answers;

    // True only when exactly one answer was recorded, so a handler that answered twice or never
    // fails the check.
    bool isError(const std::string& code, const std::string& message) const {
        return answers.size() == 1 && answers[0].kind == Answer::Kind::Error &&
               answers[0].code == code && answers[0].message == message;
    }
    bool isSuccess(const flutter::EncodableValue& value) const {
        return answers.size() == 1 && answers[0].kind == Answer::Kind::Success &&
               answers[0].value == value;
    }

  protected:
    // A null success value is kept as a default EncodableValue, so Success() and Success of an
    // empty value compare equal.
    void SuccessInternal(const flutter::EncodableValue* value) override {
        answers.push_back(
            {Answer::Kind::Success, value ? *value : flutter::EncodableValue(), {}, {}});
    }
    // The error details argument is dropped; only code and message are kept for comparison.
    void ErrorInternal(const std::string& code, const std::string& message,
                       const flutter::EncodableValue*) override {
        answers.push_back({Answer::Kind::Error, {}, code, message});
    }
    void NotImplementedInternal() override {
        answers.push_back({Answer::Kind::NotImplemented, {}, {}, {}});
    }
};

// A map from string keys, for call arguments.
inline flutter::EncodableValue Map(
    std::initializer_list<std::pair<const char*, flutter::EncodableValue>> entries) {
    flutter::EncodableMap map;
    for (const auto& [key, value] : entries) {
        // With a duplicated key, the later entry overwrites the earlier one.
        map[flutter::EncodableValue(key)] = value;
    }
    return flutter::EncodableValue(map);
}

// Builds a list of string values in the order given.
inline flutter::EncodableValue Strings(std::initializer_list<const char*> items) {
    flutter::EncodableList list;
    for (const char* item : items) {
        list.emplace_back(std::string(item));
    }
    return flutter::EncodableValue(list);
}

}  // namespace corvel::testing

#pragma once

// Records what a handler answers or sends, as short texts, for the device channels' tests.

#include <flutter/encodable_value.h>
#include <flutter/event_sink.h>
#include <flutter/method_result.h>

#include <cstdio>
#include <string>
#include <vector>

namespace corvel::devicetest {

// A value as text: "null", "\"text\"", "true", "5L" (64-bit), "5", "[a, b]".
inline std::string Describe(const flutter::EncodableValue* value) {
    if (!value || std::holds_alternative<std::monostate>(*value))
        return "null";
    if (const auto* s = std::get_if<std::string>(value))
        return '"' + *s + '"';
    if (const auto* b = std::get_if<bool>(value))
        return *b ? "true" : "false";
    if (const auto* i = std::get_if<int64_t>(value))
        return std::to_string(*i) + "L";
    if (const auto* i = std::get_if<int32_t>(value))
        return std::to_string(*i);
    if (const auto* list = std::get_if<flutter::EncodableList>(value)) {
        std::string text = "[";
        for (const auto& item : *list) {
            text += (text.size() > 1 ? ", " : "") + Describe(&item);
        }
        return text + "]";
    }
    return "?";
}

// Answers as "success <value>", "error <code> <message>" or "not-implemented".
class RecordingResult : public flutter::MethodResult<flutter::EncodableValue> {
  public:
    std::vector<std::string> answers;

  protected:
    void SuccessInternal(const flutter::EncodableValue* value) override {
        answers.push_back("success " + Describe(value));
    }
    void ErrorInternal(const std::string& code, const std::string& message,
                       const flutter::EncodableValue*) override {
        answers.push_back("error " + code + " " + message);
    }
    void NotImplementedInternal() override { answers.push_back("not-implemented"); }
};

// Events as their value's text, errors as "error <code> <message>", the end as "end".
class RecordingSink : public flutter::EventSink<flutter::EncodableValue> {
  public:
    explicit RecordingSink(std::vector<std::string>& events) : events(events) {}

  protected:
    void SuccessInternal(const flutter::EncodableValue* value) override {
        events.push_back(Describe(value));
    }
    void ErrorInternal(const std::string& code, const std::string& message,
                       const flutter::EncodableValue*) override {
        events.push_back("error " + code + " " + message);
    }
    void EndOfStreamInternal() override { events.push_back("end"); }

  private:
    std::vector<std::string>& events;
};

// Everything written to a temporary file so far.
inline std::string ReadAll(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    return text;
}

}  // namespace corvel::devicetest

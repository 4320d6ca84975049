#pragma once

// A text form of flutter::EncodableValue for the driver's command-line tool and for test
// output: null, true, false, 5 (32-bit), 5L (64-bit), 1.5, "text" (\" \\ \n \t \xNN),
// bytes:0a0b, i32[1,2], i64[1], f32[1.5], f64[0.5], [a, b], {key: value}.

#include <flutter/encodable_value.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::flutter_standin {

std::string formatValue(const flutter::EncodableValue& value);

// Nullopt, with `error` set, when the text is not one value.
std::optional<flutter::EncodableValue> parseValue(std::string_view text, std::string* error);

}  // namespace tarvo::flutter_standin

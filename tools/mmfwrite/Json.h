// The JSON mmfwrite writes (--summary-json), through nlohmann-json: its
// objects keep their members in the order they are set.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mmfwrite {

using Json = nlohmann::ordered_json;

// `json` as text, indented by `indent` spaces a level (-1: on one line).
// Bytes of a string that are not valid UTF-8 become U+FFFD; control
// characters are written \u00XX.
// Returns the text.
std::string DumpJson(const Json& json, int indent);

// Returns `text` as a JSON string literal, quotes included, as DumpJson
// writes it.
std::string JsonString(std::string_view text);

// Returns `json` on one line, with a blank after each comma and colon:
// {"path": "run.dat", "size": 1000}.
std::string DumpJsonInline(const Json& json);

// REQUIRES: `json` is an object.
// Returns it one member a line, indented by two spaces, and each element of
// an array member (inline) on a line of its own, indented by four; without
// a final newline.
std::string DumpJsonLines(const Json& json);

}  // namespace mmfwrite

/*
 * Renders JSON values as text in several layouts that all end in DumpJson, so strings are escaped
 * alike everywhere. DumpJsonLines lays out the outer object and its array members and leaves what
 * lies below to DumpJsonInline, which recurses through containers.
 */
#include "Json.h"

#include <cstdio>

namespace mmfwrite {

std::string DumpJson(const Json& json, int indent) {
  const std::string text = json.dump(indent, ' ', false, Json::error_handler_t::replace);
  // The library writes \b, \f, \n, \r and \t short; mmfwrite has always
  // written every control character as \u00XX. A backslash in the text
  // always starts an escape, so the one after it is its kind.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is consumed as a pair, so an escaped backslash followed by the letter n is not
    // mistaken for a newline.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char kind = text[++i];
    const char* code = kind == 'b'   ? "0008"
                       : kind == 'f' ? "000c"
                       : kind == 'n' ? "000a"
                       : kind == 'r' ? "000d"
                       : kind == 't' ? "0009"
                                     : nullptr;
    out += '\\';
    if (code != nullptr) {
      out += 'u';
      out += code;
    } else {
      out += kind;
    }
  }
  return out;
}

std::string JsonString(std::string_view text) { return DumpJson(Json(std::string(text)), -1); }

std::string DumpJsonInline(const Json& json) {
  // Scalars end the recursion here.
  if (!json.is_object() && !json.is_array()) return DumpJson(json, -1);
  std::string out(1, json.is_object() ? '{' : '[');
  bool first = true;
  for (const auto& item : json.items()) {
    if (!first) out += ", ";
    first = false;
    // For an array, items() gives the index as key, so keys are written for objects only.
    if (json.is_object()) out += JsonString(item.key()) + ": ";
    out += DumpJsonInline(item.value());
  }
  out += json.is_object() ? '}' : ']';
  return out;
}

std::string DumpJsonLines(const Json& json) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& item : json.items()) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + JsonString(item.key()) + ": ";
    const Json& value = item.value();
    // An empty array goes inline as [] instead of being split over two lines.
    if (!value.is_array() || value.empty()) {
      out += DumpJsonInline(value);
      continue;
    }
    out += "[";
    bool firstElement = true;
    for (const Json& element : value) {
      out += firstElement ? "\n    " : ",\n    ";
      firstElement = false;
      out += DumpJsonInline(element);
    }
    out += "\n  ]";
  }
  return out + "\n}";
}

}  // namespace mmfwrite

// Reading the library's JSON back as a strict parser does: RapidJSON with
// its UTF-8 check, so a document that is not valid UTF-8 JSON fails.
#pragma once

#include <rapidjson/document.h>

#include <string>

// Parses `text` strictly; false with the document left in error otherwise.
bool parse_strict(const std::string& text, rapidjson::Document* doc);

// The same reading with doubles at full precision, for documents whose
// numbers are compared to the last digit; HasParseError() tells whether the
// text is JSON.
rapidjson::Document strict_json(const std::string& text);

// A string member of an object, "" when there is none.
inline std::string string_member(const rapidjson::Value& object, const char* key) {
  const auto it = object.FindMember(key);
  if (it == object.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// What a JSON parser gives for a byte string the library wrote: the bytes
// that are no UTF-8 come back as the characters U+0080..U+00FF of their
// value, everything else as it was.
std::string as_parsed(const std::string& bytes);

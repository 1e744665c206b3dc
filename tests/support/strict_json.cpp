/*
 * Parses the library's JSON with RapidJSON's UTF-8 check on, and predicts in as_parsed what text
 * such a parse hands back for raw bytes.
 */
#include "support/strict_json.h"

#include "common/json_text.h"

bool parse_strict(const std::string& text, rapidjson::Document* doc) {
  doc->Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
  return !doc->HasParseError();
}

rapidjson::Document strict_json(const std::string& text) {
  rapidjson::Document doc;
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  doc.Parse<kFlags>(text.c_str(), text.size());
  return doc;
}

std::string as_parsed(const std::string& bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.c_str());
  // Reading ends at the first NUL byte.
  while (*p) {
    const size_t length = utf8_sequence_length(p);
    if (length == 0) {
      // A stray byte becomes the two-byte UTF-8 form of its value: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (*p >> 6));
      out += static_cast<char>(0x80 | (*p & 0x3F));
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return out;
}

/*
 * Parses the text with RapidJSON, iteratively so deep nesting can't exhaust the call stack; errors
 * stay in the document.
 */
#include "strict_json.h"

rapidjson::Document strict_json(const std::string& text) {
  rapidjson::Document doc;
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  doc.Parse<kFlags>(text.c_str(), text.size());
  return doc;
}

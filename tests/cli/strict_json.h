// A strict, independent reading of what the command writes: UTF-8 checked,
// doubles at full precision.
#pragma once

#include <rapidjson/document.h>

#include <string>

// The document; HasParseError() tells whether the text is JSON.
rapidjson::Document strict_json(const std::string& text);

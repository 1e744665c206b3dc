#include "documents.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/json_reader.h"
#include "common/json_text.h"

// Collects the members of one flat object, each value as its JSON text:
// numbers as they were written, strings quoted again the library's way
// (which gives back the library's own text). Anything nested, or a root
// that is no object, stops the reading.
struct FlatDocument::Reader : rapidjson::BaseReaderHandler<JsonBytes, Reader> {
  std::vector<Member>& members;
  int depth = 0;
  std::string key;

  explicit Reader(std::vector<Member>& into) : members(into) {}
  bool StartObject() { return depth++ == 0; }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    key.assign(text, length);
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return add(Member::of_text(key, std::string_view(text, length)));
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return add({key, std::string(text, length), std::nullopt});
  }
  bool Bool(bool value) { return add({key, value ? "true" : "false", std::nullopt}); }
  bool Null() { return add({key, "null", std::nullopt}); }
  bool Default() { return false; }  // an array

  bool add(Member member) {
    if (depth != 1) return false;
    members.push_back(std::move(member));
    return true;
  }
};

std::optional<FlatDocument> FlatDocument::parse(std::string_view text) {
  // The text is decoded in a copy of its own; a NUL would end it early.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string buffer(text);
  JsonInPlaceStream stream(buffer.data());
  FlatDocument doc;
  Reader reader(doc.members_);
  if (JsonBytesReader().Parse<kJsonInPlaceFlags>(stream, reader).IsError() || stream.invalid)
    return std::nullopt;
  return doc;
}

const FlatDocument::Member* FlatDocument::find(std::string_view key) const {
  // The first member wins, as in the library's own reader.
  for (const Member& m : members_)
    if (m.key == key) return &m;
  return nullptr;
}

FlatDocument::Member FlatDocument::Member::of_text(std::string_view key, std::string_view value) {
  return {std::string(key), json_quoted(value), std::string(value)};
}

std::optional<std::string> FlatDocument::text(std::string_view key) const {
  const Member* m = find(key);
  return m ? m->text : std::nullopt;
}

std::optional<double> FlatDocument::number(std::string_view key) const {
  const Member* m = find(key);
  if (!m || m->raw.empty() || m->raw[0] == '"') return std::nullopt;
  char* end = nullptr;
  const double value = strtod(m->raw.c_str(), &end);
  if (end == m->raw.c_str()) return std::nullopt;
  return value;
}

void FlatDocument::set_text(std::string_view key, std::string_view value) {
  for (Member& m : members_)
    if (m.key == key) {
      m = Member::of_text(key, value);
      return;
    }
  members_.push_back(Member::of_text(key, value));
}

void FlatDocument::prepend_text(std::string_view key, std::string_view value) {
  members_.insert(members_.begin(), Member::of_text(key, value));
}

std::string FlatDocument::json() const {
  std::string out = "{";
  for (const Member& m : members_) {
    if (out.size() > 1) out += ',';
    out += json_quoted(m.key) + ":" + m.raw;
  }
  return out + "}";
}

std::string json_quoted(std::string_view bytes) {
  // The library's own escaping, so the command's documents quote a path as
  // the library's do. It reads a NUL-terminated text; the copy gives one,
  // and a NUL inside is escaped like any control character.
  const std::string text(bytes);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char piece[kJsonPieceSize];
    i += json_escape_next(text.c_str() + i, piece);
    out += piece;
  }
  return out + "\"";
}

std::string failure_document(std::string_view input, std::string_view error) {
  return "{\"ok\":false,\"input\":" + json_quoted(input) + ",\"error\":" + json_quoted(error) + "}";
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char text[40];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    snprintf(text, sizeof text, "%.0f", v);
    return text;
  }
  for (int digits = 1; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, v);
    if (strtod(text, nullptr) == v) break;
  }
  return text;
}

std::string left_out_of(const std::optional<FlatDocument>& doc) {
  const std::string list = doc ? doc->text("left_out").value_or("") : "";
  std::string said;
  size_t from = 0;
  while (from < list.size()) {
    size_t end = list.find(',', from);
    if (end == std::string::npos) end = list.size();
    // "index:type:codec"
    const std::string entry = list.substr(from, end - from);
    const size_t a = entry.find(':'), b = entry.find(':', a == std::string::npos ? a : a + 1);
    if (!said.empty()) said += ", ";
    said += a == std::string::npos || b == std::string::npos
                ? entry
                : "stream " + entry.substr(0, a) + " (" + entry.substr(a + 1, b - a - 1) + ", " +
                      entry.substr(b + 1) + ")";
    from = end + 1;
  }
  return said;
}

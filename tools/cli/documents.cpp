#include "documents.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/json_text.h"

namespace {

void skip_space(std::string_view text, size_t& at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
}

// Advances past one JSON string starting at its quote; false when it is cut.
bool skip_string(std::string_view text, size_t& at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      ++at;
      return true;
    }
  }
  return false;
}

// Advances past a number, true, false or null.
bool skip_scalar(std::string_view text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ' ' &&
         text[at] != '\n' && text[at] != '\t' && text[at] != '\r')
    ++at;
  return at > start;
}

void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::optional<std::string> unquote(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        if (i + 4 >= raw.size()) return std::nullopt;
        const std::string hex(raw.substr(i + 1, 4));
        const unsigned code = static_cast<unsigned>(strtoul(hex.c_str(), nullptr, 16));
        i += 4;
        // Below 0x100 the escape stands for a byte of the original text.
        if (code < 0x100)
          out += static_cast<char>(code);
        else
          append_utf8(out, code);
        break;
      }
      default:
        out += e;  // \" \\ \/
    }
  }
  return out;
}

}  // namespace

std::optional<FlatDocument> FlatDocument::parse(std::string_view text) {
  FlatDocument doc;
  size_t at = 0;
  skip_space(text, at);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  skip_space(text, at);
  if (at < text.size() && text[at] == '}') return doc;
  for (;;) {
    skip_space(text, at);
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const size_t key_start = at;
    if (!skip_string(text, at)) return std::nullopt;
    std::optional<std::string> key = unquote(text.substr(key_start, at - key_start));
    skip_space(text, at);
    if (!key || at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    skip_space(text, at);
    const size_t value_start = at;
    const bool ok =
        at < text.size() && (text[at] == '"' ? skip_string(text, at) : skip_scalar(text, at));
    if (!ok) return std::nullopt;
    doc.members_.push_back({*key, std::string(text.substr(value_start, at - value_start))});
    skip_space(text, at);
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    if (at < text.size() && text[at] == '}') return doc;
    return std::nullopt;
  }
}

const FlatDocument::Member* FlatDocument::find(std::string_view key) const {
  // The first member wins, as in the library's own reader.
  for (const Member& m : members_)
    if (m.key == key) return &m;
  return nullptr;
}

std::optional<std::string> FlatDocument::text(std::string_view key) const {
  const Member* m = find(key);
  if (!m) return std::nullopt;
  return unquote(m->raw);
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
      m.raw = json_quoted(value);
      return;
    }
  members_.push_back({std::string(key), json_quoted(value)});
}

void FlatDocument::prepend_text(std::string_view key, std::string_view value) {
  members_.insert(members_.begin(), {std::string(key), json_quoted(value)});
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

// The library's documents as the command reads and rewrites them: flat JSON
// objects of strings, numbers and booleans.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class FlatDocument {
 public:
  // Empty when the text is not one flat JSON object.
  static std::optional<FlatDocument> parse(std::string_view text);

  // A string member with its escapes undone; \u00XX gives the byte XX, the
  // form the library writes for a byte that is not UTF-8.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;

  // Replaces a member's value (or appends the member) with a string.
  void set_text(std::string_view key, std::string_view value);
  // Puts a string member first.
  void prepend_text(std::string_view key, std::string_view value);
  // The members in their order, with the changes made: numbers as they
  // were written, strings in the library's own quoting.
  std::string json() const;

 private:
  struct Reader;
  struct Member {
    std::string key;
    std::string raw;                  // the value's JSON text
    std::optional<std::string> text;  // a string's bytes

    static Member of_text(std::string_view key, std::string_view value);
  };
  const Member* find(std::string_view key) const;
  std::vector<Member> members_;
};

// A JSON string for any bytes: valid UTF-8 passes, control characters and
// bytes that are not UTF-8 become \u00XX.
std::string json_quoted(std::string_view bytes);

// The shortest text that reads back as the same double; "null" for NaN and
// infinities, which JSON lacks.
std::string json_number(double v);
// The streams a stabilize document's "left_out" names, for people:
// "stream 3 (subtitle, subrip), stream 4 (attachment, ttf)"; "" for none.
std::string left_out_of(const std::optional<FlatDocument>& doc);

// A failure document of the command's own: {"ok":false,"input":..,"error":..}.
std::string failure_document(std::string_view input, std::string_view error);

#pragma once
// Reading and writing JSON text in the system's forms.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace vasmid::json {

// Malformed text, invalid UTF-8, or nesting deeper than kMaxDepth.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kMaxDepth = 1000;

// Reads one JSON document (surrounding white space allowed). Integers without
// fraction or exponent keep every digit; other numbers are doubles (1e400 is
// Infinity); NaN, Infinity and -Infinity are accepted; a duplicate member keeps
// its first place and takes its last value; lone surrogate escapes are kept as
// WTF-8 so that they are written back as they came.
Value parse(std::string_view text);

// Where parse_with_raw_elements writes elements straight to text: member
// names with an array between each two, so {"clients", "runs", "events"}
// reaches the elements of doc["clients"][i]["runs"][j]["events"].
struct RawElements {
  std::vector<std::string> path;
  // Told now and then that the text before an offset is not read again, so
  // that the caller can let go of it. Optional.
  // With more than one thread, from any of them, one at a time.
  std::function<void(std::size_t offset)> released;
  // Threads that read a document of the form {"path[0]": [...]}, each
  // element of that array on one of them; the result is the same.
  unsigned threads = 1;
};

// Reads a document exactly as parse does, except that each element of the
// arrays at raw.path comes out as a Raw value holding dump() of that element,
// written while reading: no value tree is built for it and nothing is written
// twice. Errors are parse's, at the same offsets.
Value parse_with_raw_elements(std::string_view text, const RawElements& raw);

// The system's one-line form: ", " and ": " separators, everything outside
// blank..tilde escaped (\uXXXX lower-case, surrogate pairs beyond U+FFFF),
// doubles in their shortest round-trip text (1.0, 1e+16, 1e-05, NaN, -Infinity).
std::string dump(const Value& v);
// Appends the one-line form to out (no intermediate strings).
void dump_to(std::string& out, const Value& v);
// Appends a string literal (quotes included) in the one-line form's escaping.
void dump_string_to(std::string& out, std::string_view utf8);
// The shortest round-trip text of a double in the one-line form's layout.
std::string format_double(double d);

// The configuration file's form: two-space indentation, "," at line ends,
// "{}" and "[]" for empty containers, same escaping, no final line feed.
std::string dump_indented(const Value& v);

}  // namespace vasmid::json

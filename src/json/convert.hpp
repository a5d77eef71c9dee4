#pragma once
// The value conversions that app messages need.

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vasmid::json {

// A value that cannot be converted as asked (a heartbeat or a run id that is no number).
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole number too large for a double; deliberately not a ConversionError,
// so that a caller catching failed conversions does not swallow it.
class OverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empty: missing (nullptr), null, false, 0 or 0.0, "", [] or {}.
bool is_empty(const Value* v);
inline bool is_empty(const Value& v) { return is_empty(&v); }

// Integer conversion: whole numbers as they are, fractions truncated toward zero,
// true 1, false 0, decimal strings with optional white space, sign and single
// underscores between digits. Everything else, and anything outside 64 bits,
// throws ConversionError.
std::int64_t to_integer(const Value& v);

// Number conversion: numbers, booleans, decimal strings (fraction, exponent,
// inf/infinity/nan words in any case). Throws ConversionError for anything else,
// OverflowError for a whole number beyond the range of a double.
double to_number(const Value& v);

// The text form of a value that should be text (an app's version): a string as
// it is, a whole number as its digits, other kinds as their one-line JSON text.
std::string text_form(const Value& v);

// The text without the characters that Unicode counts as white space at
// either end, the set that the integer and number conversions skip. Bytes
// that are no well-formed UTF-8 character are never white space.
std::string_view strip_space(std::string_view utf8);

// At most max_code_points leading code points of a UTF-8 text.
std::string cut_code_points(const std::string& utf8, std::size_t max_code_points);

// Total order of run sort keys: numbers (true as 1, false as 0) by value,
// strings by code point, arrays element-wise and shorter-prefix first. Kinds
// with no natural order between them rank: null < numbers < strings < arrays
// < objects; objects compare equal to each other.
std::weak_ordering compare_sort_keys(const Value& a, const Value& b);

}  // namespace vasmid::json

/*
 * Turns loosely typed JSON values into the integers, doubles and texts a caller needs, and puts
 * mixed values into one total order. String input is stripped of white space, checked character by
 * character and rebuilt as a plain digit text, and only then given to the library parser. A failed
 * parse travels as an empty optional up to to_integer or to_number, which turn it into a
 * ConversionError. Sorting first compares the rank of the two kinds and looks at contents only
 * when the ranks agree. The functions share no state and need no order of calls.
 */
#include "json/convert.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "json/json.hpp"

namespace vasmid::json {

namespace {

// Byte length of the white-space character at s[i] (Unicode White_Space as
// Python's str.strip and int() know it), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The caller must pass i below s.size(); the later bytes are read only after their own length
  // checks.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  // Bytes below 0xC2 cannot start a well-formed multi-byte character, so stray continuation bytes
  // end here as no white space.
  if (c < 0xC2 || i + 1 >= s.size()) return 0;
  const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  const unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                            // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; appends the digits to out.
bool take_digits(std::string_view s, std::size_t& i, std::string& out) {
  // Fails only when no digit stands at i. Otherwise it stops at the first character that does not
  // fit and leaves i there, so the caller must check what follows: "1__0" yields "1" with i on the
  // first underscore.
  if (i >= s.size() || !is_digit(s[i])) return false;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}

// Never returns, which lets to_integer and to_number end with this call in place of a return
// value. The message carries the whole value as JSON text.
[[noreturn]] void conversion_failed(const char* what, const Value& v) {
  throw ConversionError(std::string(what) + ": cannot convert " + dump(v));
}

std::optional<std::int64_t> parse_int_text(std::string_view raw) {
  const std::string_view s = strip_space(raw);
  std::size_t i = 0;
  std::string text;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // A plus is skipped rather than copied, because std::from_chars accepts only a minus sign. "
    // +1_000 " thus becomes "1000".
    if (s[i] == '-') text += '-';
    ++i;
  }
  if (!take_digits(s, i, text) || i != s.size()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A text beyond 64 bits gives an error code here and so counts as not convertible; it is not
  // clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Only a is lowered, and only its ASCII letters, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Admits only decimal forms before strtod sees the text, which would by itself also take
// hexadecimal such as "0x10". "1_0.5e3" is rebuilt as "10.5e3" and gives 10500.
std::optional<double> parse_float_text(std::string_view raw) {
  const std::string_view s = strip_space(raw);
  std::size_t i = 0;
  std::string text;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) text += s[i++];
  const std::string_view word = s.substr(i);
  const bool negative = !text.empty() && text[0] == '-';
  if (iequals(word, "inf") || iequals(word, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(word, "nan")) return negative ? -std::nan("") : std::nan("");
  const bool int_part = take_digits(s, i, text);
  bool frac_part = false;
  if (i < s.size() && s[i] == '.') {
    text += '.';
    ++i;
    frac_part = take_digits(s, i, text);
  }
  // One side of the point is enough: "5." and ".5" pass, a lone "." does not.
  if (!int_part && !frac_part) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    text += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) text += s[i++];
    if (!take_digits(s, i, text)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // An exponent too large, as in "1e400", gives infinity here and no error, unlike a big integer
  // in to_number.
  return std::strtod(text.c_str(), nullptr);
}

// Sign and magnitude comparison of decimal integer texts without leading zeros.
int compare_integer_texts(std::string_view a, std::string_view b) {
  const bool na = !a.empty() && a[0] == '-';
  const bool nb = !b.empty() && b[0] == '-';
  if (na != nb) return na ? -1 : 1;
  if (na) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // Without leading zeros the longer text is the larger magnitude, and at equal length character
  // order is numeric order. For "-12" and "-9" the magnitude result is 1, which the sign turns
  // into -1.
  int mag = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
  if (mag != 0) mag = mag < 0 ? -1 : 1;
  return na ? -mag : mag;
}

// Expects a whole number or a boolean; other kinds must be sorted out by the caller.
std::string integer_text(const Value& v) {
  if (v.kind() == Kind::big_integer) return v.as_big().text;
  if (v.is_bool()) return v.as_bool() ? "1" : "0";
  return std::to_string(v.as_int());
}

// Exact comparison of a whole number with a finite double.
int compare_integer_double(const Value& i, double d) {
  if (i.kind() == Kind::integer || i.is_bool()) {
    const std::int64_t n = i.is_bool() ? (i.as_bool() ? 1 : 0) : i.as_int();
    // These two bounds come before the cast below, which is undefined for a double outside the
    // 64-bit range. Converting n to double instead would lose digits above 2^53.
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    const double t = std::trunc(d);
    const auto ti = static_cast<std::int64_t>(t);
    if (n != ti) return n < ti ? -1 : 1;
    if (d == t) return 0;
    // With n = 5 and d = 5.5 the result is -1; with n = -5 and d = -5.5 it is 1, since truncation
    // went toward zero.
    return d > t ? -1 : 1;  // same whole part: the fraction decides
  }
  // A big integer lies outside 64 bits; doubles that large are whole numbers.
  const std::string& big = i.as_big().text;
  if (std::fabs(d) < 9223372036854775808.0) return big[0] == '-' ? -1 : 1;
  // The largest double has 309 digits, so sign and terminator fit. NaN and infinities must not
  // arrive here; compare_numbers handles them first.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", d);
  return compare_integer_texts(big, buf);
}

int three_way(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

int rank(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return 0;
    case Kind::boolean:
    case Kind::integer:
    case Kind::big_integer:
    case Kind::number: return 1;
    case Kind::string: return 2;
    case Kind::array: return 3;
    case Kind::object:
    case Kind::raw: return 4;
  }
  return 4;
}

int compare_numbers(const Value& a, const Value& b) {
  const bool ad = a.is_double(), bd = b.is_double();
  if (ad && bd) {
    const double x = a.as_double(), y = b.as_double();
    // NaN has no place among numbers; it is put below all of them.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) == std::isnan(y) ? 0 : (std::isnan(x) ? -1 : 1);
    return three_way(x, y);
  }
  if (ad || bd) {
    const double d = ad ? a.as_double() : b.as_double();
    const Value& whole = ad ? b : a;
    int r;
    if (std::isnan(d)) r = 1;  // the whole number is above NaN
    else if (std::isinf(d)) r = d > 0 ? -1 : 1;
    else r = compare_integer_double(whole, d);
    // r was worked out as whole number against double, so it is turned round when the double is a.
    return ad ? -r : r;
  }
  return compare_integer_texts(integer_text(a), integer_text(b));
}

// Recurses through nested arrays. Values of rank 0 or 4 have no contents compared and come out
// equal.
int compare(const Value& a, const Value& b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1: return compare_numbers(a, b);
    case 2: {
      const int c = a.as_string().compare(b.as_string());  // UTF-8 byte order is code point order
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 3: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (const int c = compare(x[i], y[i]); c != 0) return c;
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    default: return 0;
  }
}

}  // namespace

std::string_view strip_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Walk back to the start of the last character, then test it.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = space_at(s, start);
    // The character must end exactly at e. A blank followed by a stray continuation byte is found
    // by the walk back, but covers one byte of two, so stripping stops.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// -0.0 counts as empty, NaN does not. The string "0" is not empty either, and raw text is not
// looked into.
bool is_empty(const Value* v) {
  if (v == nullptr) return true;
  switch (v->kind()) {
    case Kind::null: return true;
    case Kind::boolean: return !v->as_bool();
    case Kind::integer: return v->as_int() == 0;
    case Kind::big_integer: return false;
    case Kind::number: return v->as_double() == 0.0;
    case Kind::string: return v->as_string().empty();
    case Kind::array: return v->as_array().empty();
    case Kind::object: return v->as_object().empty();
    case Kind::raw: return false;
  }
  return false;
}

std::int64_t to_integer(const Value& v) {
  switch (v.kind()) {
    case Kind::integer: return v.as_int();
    case Kind::boolean: return v.as_bool() ? 1 : 0;
    case Kind::number: {
      // -2.9 becomes -2. The upper bound is exclusive because 2^63 itself does not fit. Strings
      // get no such truncation: "2.5" is refused.
      const double d = std::trunc(v.as_double());
      // The range check also refuses NaN and the infinities.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) break;
      return static_cast<std::int64_t>(d);
    }
    case Kind::string:
      if (auto n = parse_int_text(v.as_string())) return *n;
      break;
    default: break;
  }
  conversion_failed("integer", v);
}

double to_number(const Value& v) {
  switch (v.kind()) {
    case Kind::integer: return static_cast<double>(v.as_int());
    case Kind::big_integer: {
      const double d = std::strtod(v.as_big().text.c_str(), nullptr);
      // strtod reports a whole number beyond the range of double as infinity, which is how the
      // overflow is noticed.
      if (std::isinf(d)) throw OverflowError("int too large to convert to float");
      return d;
    }
    case Kind::number: return v.as_double();
    case Kind::boolean: return v.as_bool() ? 1.0 : 0.0;
    case Kind::string:
      if (auto d = parse_float_text(v.as_string())) return *d;
      break;
    default: break;
  }
  conversion_failed("number", v);
}

std::string text_form(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  // Booleans are left out on purpose of this branch: integer_text would give "1", while dump gives
  // "true".
  if (v.kind() == Kind::integer || v.kind() == Kind::big_integer) return integer_text(v);
  return dump(v);
}

std::string cut_code_points(const std::string& utf8, std::size_t max_code_points) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      // Cuts just before the first byte of the character that would be one too many, so no
      // character is split. With a limit of 2, "aéb" is cut at byte 3 and leaves "aé".
      if (count == max_code_points) return utf8.substr(0, i);
      ++count;
    }
  }
  return utf8;
}

// Weak rather than strong, since equivalent keys may still differ: 1, 1.0 and true compare as
// equivalent, and so do two different objects.
std::weak_ordering compare_sort_keys(const Value& a, const Value& b) {
  const int c = compare(a, b);
  return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

}  // namespace vasmid::json

/*
 * Turns a Value into JSON text, appending to a string the caller owns. The write template walks
 * containers with its own stack, in a compact or an indented layout, and passes leaves to
 * append_scalar. Strings and object keys go through dump_string_to, which copies runs of plain
 * ASCII whole and escapes the rest; Raw and BigInt texts are copied unchanged. Doubles are laid
 * out by append_double, which format_double also uses.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "json/detail.hpp"
#include "json/json.hpp"

namespace vasmid::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low 16 bits of unit as four lower-case hex digits, so a code point above 0xFFFF must
// be split into surrogates first.
void append_u_escape(std::string& out, std::uint32_t unit) {
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(esc, 6);
}

// Decodes the (WTF-8) sequence at s[i]; a stray byte stands for itself so that
// nothing is ever lost or read past the end.
std::uint32_t decode_at(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<std::uint32_t>(s[k]) & 0x3F; };
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, and i moves past both bytes.
  if (c >= 0xC0 && c < 0xE0 && cont(i + 1)) {
    const std::uint32_t cp = ((c & 0x1Fu) << 6) | bits(i + 1);
    i += 2;
    return cp;
  }
  // A surrogate encoded in three bytes is accepted: ED A0 80 gives 0xD800, which is later written
  // as a single escape.
  if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
    const std::uint32_t cp = ((c & 0x0Fu) << 12) | (bits(i + 1) << 6) | bits(i + 2);
    i += 3;
    return cp;
  }
  if (c >= 0xF0 && c < 0xF8 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const std::uint32_t cp =
        ((c & 0x07u) << 18) | (bits(i + 1) << 12) | (bits(i + 2) << 6) | bits(i + 3);
    i += 4;
    return cp;
  }
  // i moves on even for a stray byte, so the loop in append_escaped ends.
  i += 1;
  return c;
}

void append_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Kind::integer: {
      // The longest 64-bit value, -9223372036854775808, takes 20 characters.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, res.ptr);
      break;
    }
    case Kind::big_integer: out += v.as_big().text; break;
    case Kind::number: detail::append_double(out, v.as_double()); break;
    case Kind::string: dump_string_to(out, v.as_string()); break;
    case Kind::raw: out += v.as_raw().text(); break;
    case Kind::array:
    case Kind::object: break;
  }
}

// Writes containers without recursion on the C++ stack: values read from
// outside may be nested up to the reader's limit.
template <bool Indented>
void write(std::string& out, const Value& root) {
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto newline = [&](std::size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  // Writes a leaf or an empty container whole. Any other container gets only its opening bracket
  // and a frame; the loop below writes its members and closes it.
  auto open = [&](const Value& v) {
    if (const Array* a = v.if_array()) {
      if (a->empty()) {
        out += "[]";
        return;
      }
      out += '[';
    } else if (const Object* o = v.if_object()) {
      if (o->empty()) {
        out += "{}";
        return;
      }
      out += '{';
    } else {
      append_scalar(out, v);
      return;
    }
    stack.push_back({&v, 0});
  };

  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Value& c = *top.container;
    const std::size_t size = c.is_array() ? c.as_array().size() : c.as_object().size();
    if (top.next == size) {
      const bool is_array = c.is_array();
      stack.pop_back();
      // The frame is already popped, so the bracket lines up with the line that opened the
      // container.
      if constexpr (Indented) newline(stack.size());
      out += is_array ? ']' : '}';
      continue;
    }
    // Advance before open runs: its push_back may reallocate the stack and leave top dangling. c
    // stays valid, as it refers to the Value and not to the frame.
    const std::size_t i = top.next++;
    if (i > 0) out += Indented ? "," : ", ";
    if constexpr (Indented) newline(stack.size());
    if (const Array* a = c.if_array()) {
      open((*a)[i]);
    } else {
      const Object& o = c.as_object();
      dump_string_to(out, o.key_at(i));
      out += ": ";
      open(o.value_at(i));
    }
  }
}

}  // namespace

namespace detail {

std::size_t printable_run(std::string_view s) {
  // Eight bytes at a time while none is below the blank, the quotation mark,
  // the backslash, DEL or beyond ASCII; then byte by byte.
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high = 0x8080808080808080;
  auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & high; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Subtracting 0x20 sets the high bit of a byte below 0x20. A borrow can mark the next byte
    // wrongly, but only when a lower byte is a true hit, so the decision to stop is still exact;
    // the same holds for has_zero.
    const std::uint64_t below_blank = (w - ones * 0x20) & ~w & high;
    // Adding 1 takes 0x7F to 0x80. Only 0xFF carries into the next byte, and its own high bit is
    // already set.
    const std::uint64_t del_or_beyond = (w | (w + ones)) & high;
    if (below_blank | del_or_beyond | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) break;
  }
  // Finds the exact stop inside the block that ended the loop above, or checks the last bytes when
  // fewer than eight remain.
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
  }
  return i;
}

void append_escaped(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (cp >= 0x20 && cp <= 0x7E) {
    out += static_cast<char>(cp);
  } else if (cp >= 0x10000) {
    // U+1F600 gives v = 0xF600, so the pair is 0xD83D and 0xDE00.
    const std::uint32_t v = cp - 0x10000;
    append_u_escape(out, 0xD800 + (v >> 10));
    append_u_escape(out, 0xDC00 + (v & 0x3FF));
  } else {
    append_u_escape(out, cp);
  }
}

void append_escaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = printable_run(s.substr(i));
    out.append(s.data() + i, run);
    i += run;
    // The run stopped at a byte that cannot be copied as it is; decode_at takes i by reference and
    // moves it past the sequence.
    if (i < s.size()) append_escaped(out, decode_at(s, i));
  }
}

void append_double(std::string& out, double d) {
  // JSON itself has no text for NaN or the infinities; these are the spellings of Python's json
  // module.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Shortest round-trip digits, laid out as Python's repr: fixed notation for
  // decimal exponents in [-4, 16), scientific with a signed two-digit exponent otherwise.
  char buf[40];
  // 1500.0 becomes 1.5e+03 here, which the steps below split into the digits 15 and exp 3.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  bool negative = false;
  if (!mant.empty() && mant[0] == '-') {
    negative = true;
    mant.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant)
    if (c != '.') digits += c;

  if (negative) out += '-';
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      // 1500.0 needs exp + 1 = 4 integer digits and has two, so two zeros are added. The .0 after
      // them keeps the text apart from the integer 1500.
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // 12.34 has the digits 1234 and exp 1, so the point goes after the second digit.
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      // 0.0001 has exp -4, so three zeros stand between the point and the digit 1.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  // 1e16 comes out as 1e+16, and 1.5e-7 as 1.5e-07.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  char ebuf[16];
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += ebuf;
}

}  // namespace detail

void dump_string_to(std::string& out, std::string_view s) {
  out += '"';
  detail::append_escaped(out, s);
  out += '"';
}

std::string format_double(double d) {
  std::string out;
  detail::append_double(out, d);
  return out;
}

void dump_to(std::string& out, const Value& v) { write<false>(out, v); }

std::string dump(const Value& v) {
  std::string out;
  dump_to(out, v);
  return out;
}

std::string dump_indented(const Value& v) {
  std::string out;
  write<true>(out, v);
  return out;
}

}  // namespace vasmid::json

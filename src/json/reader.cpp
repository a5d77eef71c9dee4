// An iterative reader, so that hostile nesting fails with a clear error instead
// of exhausting the stack.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "json/json.hpp"

namespace vasmid::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The caller keeps cp at or below 0x10FFFF, the highest value a surrogate pair can give; no range
// check is made here.
void append_utf8(std::string& out, std::uint32_t cp) {
  // Lone surrogates come out as their three-byte form (WTF-8) and are escaped
  // back the same way when written.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example U+00E9 gives 0xC0 | 0x03 and 0x80 | 0x29, the bytes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Plain char may be signed, and bytes from 0x80 up would then fail the range tests below, hence
  // the cast.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the final 0 like
  // stray continuation bytes. The length is tested before cont(), which keeps a sequence cut off
  // by the end of the text from being read past it.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // encoded surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// pos_ is the one cursor over s_ and stays within 0 and s_.size(). Methods start reading at pos_
// and leave it just past what they consumed. fail() reports pos_ as a byte offset, which is why
// some errors move it back first. The text is viewed, not copied, so it must outlive run().
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Value run() {
    skip_ws();
    Value result = read_document();
    skip_ws();
    // Also catches what a number leaves behind: 012 is read as 0, and the remaining 12 ends up
    // here.
    if (pos_ != s_.size()) fail("Extra data");
    return result;
  }

 private:
  struct Frame {
    Value container;  // an Array or an Object
    std::string key;  // the member being read, for objects
  };

  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError(what + " at offset " + std::to_string(pos_));
  }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  bool take(std::string_view word) {
    // substr clips at the end of the text, so a word longer than the rest simply compares unequal.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The '\0' given at the end matches no token, so running out of text lands in the callers'
  // ordinary error branches.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // The stack holds the containers still open, innermost last. With [1,{"a":2}] the '[' pushes a
  // frame and 1 is appended to it; '{' pushes a second frame and reads the key a; 2 is set under
  // it; '}' turns the object into the current value, which the inner loop appends to the array
  // before ']' closes that too.
  Value read_document() {
    std::vector<Frame> stack;
    for (;;) {
      // Read one value; containers push a frame and continue with their first item.
      Value value;
      skip_ws();
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        // Tested before the check for an empty container, so [] inside kMaxDepth open containers
        // fails as well.
        if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) fail("Nesting too deep");
        skip_ws();
        if (c == '{') {
          if (peek() == '}') {
            ++pos_;
            value = Object{};
          } else {
            stack.push_back({Object{}, {}});
            // The first key is read here and later ones after a comma, so the outer loop starts at
            // a value in both kinds of container.
            read_key(stack.back().key);
            continue;
          }
        } else {
          if (peek() == ']') {
            ++pos_;
            value = Array{};
          } else {
            stack.push_back({Array{}, {}});
            continue;
          }
        }
      } else {
        value = read_scalar();
      }

      // Store it, then close as many containers as end here.
      for (;;) {
        if (stack.empty()) return value;
        Frame& top = stack.back();
        if (Object* o = top.container.if_object()) {
          o->set(top.key, std::move(value));  // duplicate: first place, last value
        } else {
          top.container.as_array().push_back(std::move(value));
        }
        skip_ws();
        const char sep = peek();
        const bool in_object = top.container.is_object();
        if (sep == ',') {
          ++pos_;
          // A comma commits to another item: {"a":1,} fails in read_key, and [1,] fails in
          // read_scalar, which finds no value at ']'.
          if (in_object) read_key(top.key);
          break;
        }
        if (sep == (in_object ? '}' : ']')) {
          ++pos_;
          // Move the container out before the pop destroys the frame that top refers to. The next
          // round stores it in its parent, or returns it when no frame is left.
          value = std::move(top.container);
          stack.pop_back();
          continue;
        }
        fail(in_object ? "Expecting ',' delimiter or '}'" : "Expecting ',' delimiter or ']'");
      }
    }
  }

  void read_key(std::string& key) {
    skip_ws();
    if (peek() != '"') fail("Expecting property name enclosed in double quotes");
    // The frame reuses one string for all its members, and read_string only appends.
    key.clear();
    read_string(key);
    skip_ws();
    if (peek() != ':') fail("Expecting ':' delimiter");
    ++pos_;
  }

  Value read_scalar() {
    const char c = peek();
    if (c == '"') {
      std::string s;
      read_string(s);
      return Value(std::move(s));
    }
    if (c == '-' || is_digit(c)) {
      // Must come before read_number, which rejects a minus sign without a digit after it.
      if (take("-Infinity")) return -INFINITY;
      return read_number();
    }
    if (take("true")) return true;
    if (take("false")) return false;
    if (take("null")) return nullptr;
    if (take("NaN")) return NAN;
    if (take("Infinity")) return INFINITY;
    fail("Expecting value");
  }

  Value read_number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      pos_ = start;
      fail("Expecting value");
    }
    bool integral = true;
    // The point is consumed only when a digit follows. In "1." the number ends at 1 and the caller
    // trips over the point.
    if (peek() == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) {
      integral = false;
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      // p looks ahead without moving pos_, so an exponent without digits, as in 1e+, stays unread.
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && is_digit(s_[p])) {
        integral = false;
        pos_ = p;
        while (is_digit(peek())) ++pos_;
      }
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (integral) {
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      // 9223372036854775807 still fits; 9223372036854775808 is out of range for from_chars and
      // keeps its digits as a BigInt.
      if (ec == std::errc() && end == text.data() + text.size()) return i;
      return BigInt{std::string(text)};
    }
    // strtod rounds correctly and gives Infinity or 0 beyond the range of a double.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
  }

  int hex_digit(char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::uint32_t read_hex4() {
    if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(s_[pos_ + static_cast<std::size_t>(k)]);
      if (d < 0) fail("Invalid \\uXXXX escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    // The cursor moves only once all four digits are valid, so an error points at the first of
    // them.
    pos_ += 4;
    return v;
  }

  void read_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the run of plain characters in one go.
      std::size_t run = pos_;
      while (run < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++run;
          continue;
        }
        const std::size_t n = utf8_sequence(s_, run);
        if (n == 0) {
          pos_ = run;
          fail("Invalid UTF-8");
        }
        run += n;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) fail("Unterminated string");
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail("Invalid control character");
      ++pos_;
      if (pos_ >= s_.size()) fail("Unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = read_hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            const std::uint32_t low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape is then read again on its own, so it may itself begin a pair.
              pos_ = back;  // not a pair: the high surrogate stays alone
            }
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Step back over the backslash and the letter so that the offset names the start of the
          // escape.
          pos_ -= 2;
          fail("Invalid \\escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Value parse(std::string_view text) { return Reader(text).run(); }

}  // namespace vasmid::json

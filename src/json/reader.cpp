// An iterative reader, so that hostile nesting fails with a clear error instead
// of exhausting the stack.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "json/detail.hpp"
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

// Where the characters of a string go: decoded, for the value tree, or in the
// one-line form's escaping, for an element written straight to text.
struct Decoded {
  std::string& out;
  void plain(std::string_view run) { out.append(run); }
  void character(std::string_view utf8) { out.append(utf8); }
  void code_point(std::uint32_t cp) { append_utf8(out, cp); }
};

struct Escaped {
  std::string& out;
  void plain(std::string_view run) { out.append(run); }  // printable ASCII stays as it is
  void character(std::string_view utf8) { detail::append_escaped(out, utf8); }
  void code_point(std::uint32_t cp) { detail::append_escaped(out, cp); }
};

// Correctly rounded, in the C locale; beyond the range of a double strtod
// gives Infinity or 0, as Python's reader does.
double to_double(std::string_view text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size()) return d;
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

// True when dump writes the double that this fraction reads as in the same
// characters, so that no conversion is needed: fixed notation, no trailing
// zero, at most 15 significant digits (such a decimal is the shortest one
// that reads back to its double) and a decimal exponent in [-4, 16), where
// dump writes no exponent.
bool written_as_read(std::string_view fraction) {
  if (fraction.front() == '-') fraction.remove_prefix(1);
  const std::size_t point = fraction.find('.');
  if (point == std::string_view::npos || fraction.find_first_of("eE") != std::string_view::npos ||
      fraction.back() == '0')
    return false;
  std::size_t digits = fraction.size() - 1;
  if (fraction[0] == '0') {  // 0.000ddd: the zeros after the point are no digits of it
    const std::size_t first = fraction.find_first_not_of('0', point + 1);
    if (first - point - 1 > 3) return false;
    digits = fraction.size() - first;
  }
  return digits <= 15;
}

// An element written straight to text is read again as a tree when one of its
// objects repeats a member (dump shows it at its first place with its last
// value), or holds more members than are worth comparing one by one.
constexpr std::size_t kRawMembersCompared = 32;

class Reader {
 public:
  // depth: how many containers enclose the text, for the nesting limit.
  explicit Reader(std::string_view text, const RawElements* raw = nullptr, std::size_t depth = 0)
      : s_(text), raw_(raw), depth_(depth) {
    if (raw_ && !raw_->path.empty()) raw_level_ = static_cast<int>(raw_->path.size());
  }

  Value run() {
    skip_ws();
    return finish(read_document({}));
  }

  // Goes on reading the document at pos inside {"path[0]": [before..., as
  // if its first elements had been read just now: the state of run() there.
  Value resume_in_first_array(std::size_t pos, Array before) {
    pos_ = pos;
    std::vector<Frame> stack;
    stack.push_back({Object{}, raw_->path[0], 0});
    stack.push_back({std::move(before), {}, 1});
    return finish(read_document(std::move(stack)));
  }

 private:
  struct Frame {
    Value container;  // an Array or an Object
    std::string key;  // the member being read, for objects
    // How far the container is along the raw path: an object at level L
    // leads on through its member path[L], an array at level L < n through
    // its objects, and the elements of an array at level n are written
    // straight to text. -1 off the path.
    int level = -1;
  };

  struct Number {
    std::string_view text;
    bool integral;
  };

  // A container of an element being written straight to text.
  struct RawOpen {
    bool object;
    std::size_t first_key;  // its first member name in raw_keys_
  };

  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError(what + " at offset " + std::to_string(pos_));
  }

  Value finish(Value result) {
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data");
    return result;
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

  int child_level(const std::vector<Frame>& stack, bool is_object) const {
    if (raw_level_ < 0) return -1;
    if (stack.empty()) return is_object ? 0 : -1;
    const Frame& parent = stack.back();
    if (parent.level < 0) return -1;
    if (parent.container.is_object())
      return !is_object && parent.key == raw_->path[static_cast<std::size_t>(parent.level)] ? parent.level + 1 : -1;
    return is_object ? parent.level : -1;
  }

  Value read_document(std::vector<Frame> stack) {
    for (;;) {
      // Read one value; containers push a frame and continue with their first item.
      Value value;
      skip_ws();
      const char c = peek();
      if (!stack.empty() && stack.back().level == raw_level_) {
        value = read_raw(depth_ + stack.size());
      } else if (c == '{' || c == '[') {
        ++pos_;
        if (depth_ + stack.size() >= static_cast<std::size_t>(kMaxDepth)) fail("Nesting too deep");
        skip_ws();
        const int level = child_level(stack, c == '{');
        if (c == '{') {
          if (peek() == '}') {
            ++pos_;
            value = Object{};
          } else {
            stack.push_back({Object{}, {}, level});
            read_key(stack.back().key);
            continue;
          }
        } else {
          if (peek() == ']') {
            ++pos_;
            value = Array{};
          } else {
            stack.push_back({Array{}, {}, level});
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
          if (in_object) read_key(top.key);
          break;
        }
        if (sep == (in_object ? '}' : ']')) {
          ++pos_;
          // Many such arrays are kept for long: no room for growth.
          if (top.level == raw_level_) top.container.as_array().shrink_to_fit();
          value = std::move(top.container);
          stack.pop_back();
          continue;
        }
        fail(in_object ? "Expecting ',' delimiter or '}'" : "Expecting ',' delimiter or ']'");
      }
    }
  }

  // Reads one value, `depth` containers deep, and returns dump() of it as a
  // Raw value, written while reading. The checks and errors are those of the
  // tree reader above, in the same order.
  Value read_raw(std::size_t depth) {
    if (raw_->released) raw_->released(pos_);
    const std::size_t start = pos_;
    std::string& out = raw_text_;
    out.clear();
    std::vector<RawOpen>& open = raw_open_;
    std::vector<std::pair<std::size_t, std::size_t>>& keys = raw_keys_;  // offset and length in out
    open.clear();
    keys.clear();
    bool rebuild = false;
    auto read_member_name = [&] {
      skip_ws();
      if (peek() != '"') fail("Expecting property name enclosed in double quotes");
      const std::size_t from = out.size();
      out += '"';
      read_string(Escaped{out});
      out += '"';
      // The escaped form is one to one, so equal names have equal texts.
      const std::string_view name(out.data() + from, out.size() - from);
      const std::size_t first = open.back().first_key;
      if (keys.size() - first >= kRawMembersCompared) rebuild = true;
      for (std::size_t i = first; !rebuild && i < keys.size(); ++i)
        rebuild = std::string_view(out.data() + keys[i].first, keys[i].second) == name;
      keys.emplace_back(from, name.size());
      skip_ws();
      if (peek() != ':') fail("Expecting ':' delimiter");
      ++pos_;
      out += ": ";
    };
    for (;;) {
      skip_ws();
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        if (depth + open.size() >= static_cast<std::size_t>(kMaxDepth)) fail("Nesting too deep");
        skip_ws();
        const char close = c == '{' ? '}' : ']';
        if (peek() == close) {
          ++pos_;
          out += c;
          out += close;
        } else {
          out += c;
          open.push_back({c == '{', keys.size()});
          if (c == '{') read_member_name();
          continue;
        }
      } else {
        read_raw_scalar(out);
      }

      for (;;) {
        if (open.empty()) {
          if (rebuild) {
            out.clear();
            dump_to(out, Reader(s_.substr(start, pos_ - start)).run());
          }
          return Raw(out);
        }
        const bool in_object = open.back().object;
        skip_ws();
        const char sep = peek();
        if (sep == ',') {
          ++pos_;
          out += ", ";
          if (in_object) read_member_name();
          break;
        }
        if (sep == (in_object ? '}' : ']')) {
          ++pos_;
          out += sep;
          keys.resize(open.back().first_key);
          open.pop_back();
          continue;
        }
        fail(in_object ? "Expecting ',' delimiter or '}'" : "Expecting ',' delimiter or ']'");
      }
    }
  }

  void read_key(std::string& key) {
    skip_ws();
    if (peek() != '"') fail("Expecting property name enclosed in double quotes");
    key.clear();
    read_string(Decoded{key});
    skip_ws();
    if (peek() != ':') fail("Expecting ':' delimiter");
    ++pos_;
  }

  Value read_scalar() {
    const char c = peek();
    if (c == '"') {
      std::string s;
      read_string(Decoded{s});
      return Value(std::move(s));
    }
    if (c == '-' || is_digit(c)) {
      if (take("-Infinity")) return -INFINITY;
      const Number n = scan_number();
      if (!n.integral) return to_double(n.text);
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), i);
      if (ec == std::errc() && end == n.text.data() + n.text.size()) return i;
      return BigInt{std::string(n.text)};
    }
    if (take("true")) return true;
    if (take("false")) return false;
    if (take("null")) return nullptr;
    if (take("NaN")) return NAN;
    if (take("Infinity")) return INFINITY;
    fail("Expecting value");
  }

  // read_scalar, written as dump() would write its value.
  void read_raw_scalar(std::string& out) {
    const char c = peek();
    if (c == '"') {
      out += '"';
      read_string(Escaped{out});
      out += '"';
      return;
    }
    if (c == '-' || is_digit(c)) {
      if (take("-Infinity")) {
        out += "-Infinity";
        return;
      }
      const Number n = scan_number();
      if (!n.integral) {
        if (written_as_read(n.text)) {
          out += n.text;
        } else {
          detail::append_double(out, to_double(n.text));
        }
      } else {
        // Whole numbers keep their digits; "-0" is the one that reads as 0.
        out += n.text == "-0" ? std::string_view("0") : n.text;
      }
      return;
    }
    for (const std::string_view word : {"true", "false", "null", "NaN", "Infinity"}) {
      if (take(word)) {
        out += word;
        return;
      }
    }
    fail("Expecting value");
  }

  Number scan_number() {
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
    if (peek() == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) {
      integral = false;
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && is_digit(s_[p])) {
        integral = false;
        pos_ = p;
        while (is_digit(peek())) ++pos_;
      }
    }
    return {s_.substr(start, pos_ - start), integral};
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

  template <class Sink>
  void read_string(Sink out) {
    ++pos_;  // opening quote
    for (;;) {
      // Pass on the run of printable ASCII in one go.
      const std::size_t run = detail::printable_run(s_.substr(pos_));
      if (run > 0) out.plain(s_.substr(pos_, run));
      pos_ += run;
      if (pos_ >= s_.size()) fail("Unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c >= 0x7F) {
        const std::size_t n = c == 0x7F ? 1 : utf8_sequence(s_, pos_);
        if (n == 0) fail("Invalid UTF-8");
        out.character(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (c != '\\') fail("Invalid control character");
      ++pos_;
      if (pos_ >= s_.size()) fail("Unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.code_point('"'); break;
        case '\\': out.code_point('\\'); break;
        case '/': out.code_point('/'); break;
        case 'b': out.code_point('\b'); break;
        case 'f': out.code_point('\f'); break;
        case 'n': out.code_point('\n'); break;
        case 'r': out.code_point('\r'); break;
        case 't': out.code_point('\t'); break;
        case 'u': {
          std::uint32_t cp = read_hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            const std::uint32_t low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;  // not a pair: the high surrogate stays alone
            }
          }
          out.code_point(cp);
          break;
        }
        default:
          pos_ -= 2;
          fail("Invalid \\escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  const RawElements* raw_;
  std::size_t depth_;
  int raw_level_ = -2;  // never a frame's level without a raw path
  // Reused from element to element.
  std::string raw_text_;
  std::vector<RawOpen> raw_open_;
  std::vector<std::pair<std::size_t, std::size_t>> raw_keys_;
};

// The elements of the array in a document of the form {"name": [...]} (white
// space anywhere, nothing else): where each one's text begins and ends. Found
// by brackets and quotes alone, nothing checked; nullopt for any other form.
struct Span {
  std::size_t begin, end;
};

std::optional<std::vector<Span>> split_single_array(std::string_view s, std::string_view name) {
  std::size_t pos = 0;
  auto skip_ws = [&] {
    while (pos < s.size() && is_ws(s[pos])) ++pos;
  };
  auto take = [&](std::string_view word) {
    skip_ws();
    if (s.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  };
  std::string key = "\"";
  key.append(name).push_back('"');
  if (!take("{") || !take(key) || !take(":") || !take("[")) return std::nullopt;
  std::vector<Span> elements;
  skip_ws();
  if (s.substr(pos, 1) == "]") {
    ++pos;
  } else {
    std::size_t begin = pos;
    std::size_t depth = 0;
    for (bool closed = false; !closed; ++pos) {
      if (pos >= s.size()) return std::nullopt;
      switch (s[pos]) {
        case '"':
          // To the next quote after an even run of backslashes.
          for (;;) {
            const void* q = std::memchr(s.data() + pos + 1, '"', s.size() - pos - 1);
            if (q == nullptr) return std::nullopt;
            pos = static_cast<std::size_t>(static_cast<const char*>(q) - s.data());
            std::size_t backslashes = 0;
            while (s[pos - 1 - backslashes] == '\\') ++backslashes;
            if (backslashes % 2 == 0) break;
          }
          break;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (depth > 0) {
            --depth;
            break;
          }
          if (s[pos] == '}') return std::nullopt;
          closed = true;
          [[fallthrough]];
        case ',':
          if (depth == 0) {
            elements.push_back({begin, pos});
            begin = pos + 1;
          }
          break;
        default:
          break;
      }
    }
  }
  if (!take("}")) return std::nullopt;
  skip_ws();
  if (pos != s.size()) return std::nullopt;
  return elements;
}

// parse_with_raw_elements on raw.threads threads, for the document of the
// form {"path[0]": [...]}: each element of that array is read on its own, by
// the reader of one element in that place. Until the first element that fails
// to read so (or all of them, if none does), the sequential reading would
// have read exactly these elements; from there on it is what is run, for its
// result or its exact error. nullopt for a document of another form.
std::optional<Value> parse_in_parts(std::string_view text, const RawElements& raw) {
  const std::optional<std::vector<Span>> parts = split_single_array(text, raw.path[0]);
  if (!parts) return std::nullopt;
  const std::size_t n = parts->size();
  const RawElements inner{{raw.path.begin() + 1, raw.path.end()}, nullptr, 1};
  Array values(n);
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> stop = false;
  std::mutex m;  // guards the three below
  std::vector<bool> done(n);
  std::size_t done_before = 0;  // every element before it is read
  std::size_t first_failed = n;
  auto work = [&] {
    // Elements are taken in order and each one taken is read, so at a failure
    // every earlier one is read.
    while (!stop) {
      const std::size_t i = next++;
      if (i >= n) return;
      const Span part = (*parts)[i];
      try {
        values[i] = Reader(text.substr(part.begin, part.end - part.begin), &inner, 2).run();
      } catch (...) {
        stop = true;
        const std::lock_guard lock(m);
        first_failed = std::min(first_failed, i);
        return;
      }
      const std::lock_guard lock(m);
      done[i] = true;
      while (done_before < n && done[done_before]) ++done_before;
      if (raw.released && done_before < n) raw.released((*parts)[done_before].begin);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < std::min<std::size_t>(raw.threads, n); ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads, the same result
      }
    }
    work();
  }
  if (first_failed < n) {
    values.resize(first_failed);
    return Reader(text, &raw).resume_in_first_array((*parts)[first_failed].begin, std::move(values));
  }
  Object doc;
  doc.append_new(raw.path[0], std::move(values));
  return doc;
}

}  // namespace

Value parse(std::string_view text) { return Reader(text).run(); }

Value parse_with_raw_elements(std::string_view text, const RawElements& raw) {
  if (raw.threads > 1 && raw.path.size() >= 2)
    if (std::optional<Value> doc = parse_in_parts(text, raw)) return std::move(*doc);
  return Reader(text, &raw).run();
}

}  // namespace vasmid::json

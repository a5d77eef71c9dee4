/*
 * Looks up and edits header fields, reads cookies and query parameters out of a request, and
 * builds JSON answers and Set-Cookie lines. Header fields sit in a plain vector, so a lookup scans
 * it in order and case is folded while comparing, not when storing. Cookie and query text is
 * parsed anew on each call, with nothing cached in the request. Quoting and unquoting of cookie
 * values mirror each other, so a value written by set_cookie reads back the same once the client
 * returns it unchanged.
 */
#include "net/http.hpp"

#include <algorithm>

#include "json/json.hpp"

namespace vasmid::net {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a hex digit in either case, or -1, which percent_decode takes as a malformed
// escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 6265 cookie-octet: printable ASCII except blank, '"', ',', ';' and '\'.
bool is_cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

// RFC 7230 tchar.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases; '['
  // becomes '{', which lies just past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A quoted cookie value: backslash escapes and three-digit octal escapes are
// undone, as the common cookie writers produce them.
std::string unquote_cookie(std::string_view v) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    // The first digit stops at 3 so that the result fits a byte: \377 is 3*64 + 7*8 + 7 = 255.
    // Anything else after a backslash, such as \9, merely loses the backslash.
    if (i + 3 < v.size() && v[i + 1] >= '0' && v[i + 1] <= '3' && v[i + 2] >= '0' && v[i + 2] <= '7' &&
        v[i + 3] >= '0' && v[i + 3] <= '7') {
      out += static_cast<char>((v[i + 1] - '0') * 64 + (v[i + 2] - '0') * 8 + (v[i + 3] - '0'));
      // Skips the three digits; the loop's own step takes the backslash.
      i += 3;
    } else {
      out += v[++i];
    }
  }
  return out;
}

std::string quote_cookie(std::string_view v) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up land in the octal branch instead of comparing as
  // negative.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F || c == ',' || c == ';') {
      static const char digits[] = "01234567";
      out += '\\';
      // Always three digits, as unquote_cookie expects: ';' is 59, written \073 (0*64 + 7*8 + 3).
      out += digits[(c >> 6) & 7];
      out += digits[(c >> 3) & 7];
      out += digits[c & 7];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Walks "a=b; c=d" pairs; calls f(name, value) with trimmed parts. A piece
// without "=" counts as a value with an empty name, as browsers treat it.
template <class F>
void for_each_cookie(const Headers& headers, F&& f) {
  for (std::string_view line : headers.get_all("cookie")) {
    while (!line.empty()) {
      // The split ignores quotes. Values from quote_cookie survive it because their semicolons are
      // written in octal.
      const std::size_t semi = line.find(';');
      std::string_view piece = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      // The first "=" divides the piece, so "a=b=c" gives the name "a" and the value "b=c".
      const std::size_t eq = piece.find('=');
      std::string_view name = eq == std::string_view::npos ? std::string_view{} : trim_blanks(piece.substr(0, eq));
      std::string_view value = trim_blanks(eq == std::string_view::npos ? piece : piece.substr(eq + 1));
      // Drops what stray separators leave behind, as in "a=1;; b=2", but keeps a named cookie with
      // an empty value.
      if (!name.empty() || !value.empty()) f(name, value);
    }
  }
}

}  // namespace

// Folds ASCII letters only, independent of the locale. Equal lengths are established first, as the
// loop indexes both texts by the same position.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The view points into the stored field, so it must not be used after that field is changed or
// removed; the same holds for get_all.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // The search starts after the first match, which already holds the new value and must stay.
  fields_.erase(std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

bool Headers::erase(std::string_view name) {
  const auto before = fields_.size();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
  return fields_.size() != before;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  std::optional<std::string> found;
  for_each_cookie(headers, [&](std::string_view n, std::string_view v) {
    // Cookie names compare with case, unlike header names. Overwriting on each match lets the last
    // one win.
    if (n == name) found = unquote_cookie(v);
  });
  return found;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> found;
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // The key is decoded before comparing, so "a%62=1" is found as "ab". A key with a malformed
    // escape is passed over.
    auto key = percent_decode(piece.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A key without "=" yields an empty string, which tells it apart from an absent parameter
    // (nullopt).
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
    // A malformed value does not displace an earlier good one: "a=1&a=%zz" gives "1".
    if (value) found = std::move(*value);
  }
  return found;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "%4" the index 0 + 2 reaches the size 2 and decoding fails,
      // while "%41" passes and gives 4*16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Response Response::json(const json::Value& value, int status) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = json::dump(value);
  return r;
}

Response Response::error(int status, std::string_view detail) {
  json::Object o;
  o.append_new("detail", json::Value(detail));
  return json(json::Value(std::move(o)), status);
}

namespace {

std::string cookie_line(const Cookie& c) {
  if (c.name.empty() || !std::all_of(c.name.begin(), c.name.end(), [](unsigned char ch) { return is_token_char(ch); }))
    throw std::invalid_argument("cookie name is no token: " + c.name);
  // An empty value counts as bare and is written as "name=", the form delete_cookie produces.
  const bool bare = std::all_of(c.value.begin(), c.value.end(), [](unsigned char ch) { return is_cookie_octet(ch); });
  std::string line = c.name + "=" + (bare ? c.value : quote_cookie(c.value));
  if (c.http_only) line += "; HttpOnly";
  // Tests for presence, not for a non-zero number: delete_cookie relies on Max-Age=0 being
  // written.
  if (c.max_age) line += "; Max-Age=" + std::to_string(*c.max_age);
  if (!c.domain.empty()) line += "; Domain=" + c.domain;
  if (!c.path.empty()) line += "; Path=" + c.path;
  if (!c.same_site.empty()) line += "; SameSite=" + c.same_site;
  if (c.secure) line += "; Secure";
  return line;
}

}  // namespace

// Adds rather than sets, since each cookie needs a Set-Cookie field of its own.
void Response::set_cookie(const Cookie& c) { headers.add("Set-Cookie", cookie_line(c)); }

// Works on its own copy of the cookie. Path and domain are left alone because browsers match a
// stored cookie by them as well as by name.
void Response::delete_cookie(Cookie c) {
  c.value.clear();
  c.max_age = 0;
  // Old user agents ignore Max-Age; an expiry in the past reaches them too.
  headers.add("Set-Cookie", cookie_line(c) + "; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace vasmid::net

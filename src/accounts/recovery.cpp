#include "accounts/recovery.hpp"

#include <cstdint>

#include "accounts/crypto.hpp"

namespace vasmid::accounts::totp {
namespace {

// The characters that Unicode counts as white space (str.isspace).
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 character at s[i], giving its length; an invalid byte
// stands for itself (it is never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  const std::size_t need = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (need == 0 || i + need > s.size()) return 0xFFFD;
  char32_t cp = c & (0x7F >> need);
  for (std::size_t k = 1; k < need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // An overlong form is no character: it must not pass for white space.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need]) return 0xFFFD;
  len = need;
  return cp;
}

}  // namespace

std::string_view strip_unicode_space(std::string_view s) {
  // Leading.
  for (;;) {
    if (s.empty()) return s;
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  for (;;) {
    if (s.empty()) return s;
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, len);
    if (start + len != s.size() || !is_unicode_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::vector<std::string> new_recovery_codes(int n) {
  std::vector<std::string> codes;
  if (n <= 0) return codes;
  codes.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string code;
    for (int k = 0; k < 11; ++k) code += k == 5 ? '-' : alphabet[random_below(alphabet.size())];
    codes.push_back(std::move(code));
  }
  return codes;
}

std::string hash_recovery(std::string_view code) {
  const std::string_view trimmed = strip_unicode_space(code);
  std::string normal;
  normal.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(trimmed, i, len);
    if (c == U' ') {
      // dropped wherever it stands
    } else if (c >= U'A' && c <= U'Z') {
      normal += static_cast<char>(c - U'A' + U'a');
    } else if (c == 0x212A) {
      // KELVIN SIGN is the one character outside ASCII whose lower case is
      // ASCII ("k"). Every other one lower-cases to text outside ASCII, which
      // no stored hash (always of an ASCII code) can match, so it is hashed
      // as it stands.
      normal += 'k';
    } else {
      normal.append(trimmed.substr(i, len));
    }
    i += len;
  }
  return sha256_hex(normal);
}

}  // namespace vasmid::accounts::totp

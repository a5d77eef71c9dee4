/*
 * Converts bytes to and from text by regrouping bits: encoders cut the input into 6-bit, 5-bit or
 * 4-bit values and look each up in an alphabet, decoders go back through reverse tables built at
 * compile time. Both Base64 variants share encode64 and decode64 and differ only in the tables
 * passed in. The decoders check length and padding first, then leave the characters to unpack,
 * which serves Base32 as well. Nothing here keeps state between calls.
 */
#include "accounts/codecs.hpp"

#include <array>
#include <cstdint>

namespace vasmid::accounts {
namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse lookup: 0xFF for bytes outside the alphabet.
constexpr std::array<std::uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::uint8_t, 256> r{};
  r.fill(0xFF);
  for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return r;
}

constexpr auto kBase64Rev = reverse(kBase64);
constexpr auto kBase64UrlRev = reverse(kBase64Url);
constexpr auto kBase32Rev = reverse(kBase32);

// Three bytes become four characters. A rest of one or two bytes becomes two or three, then
// padding if wanted: "f" (102) gives the values 25 and 32, so "Zg==".
std::string encode64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (rest == 2) out += alphabet[n >> 6 & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

// Joins the width-bit values of the characters into bytes; bits left over in
// the last character are dropped. Nullopt for a character outside the alphabet.
std::optional<std::string> unpack(std::string_view body, const std::array<std::uint8_t, 256>& rev, int width) {
  std::string out;
  out.reserve(body.size() * static_cast<std::size_t>(width) / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const std::uint8_t v = rev[static_cast<unsigned char>(c)];
    if (v == 0xFF) return std::nullopt;
    acc = (acc << width | v) & 0xFFFF;
    bits += width;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

// At most two "=" are taken off, so in "====" two remain and unpack refuses them. Empty text
// decodes to empty bytes, not to nullopt.
std::optional<std::string> decode64(std::string_view text, const std::array<std::uint8_t, 256>& rev) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  // A third "=" or one in the middle is outside the alphabet.
  return unpack(text.substr(0, text.size() - pads), rev, 6);
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char shifted right would index outside the digits.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode64(bytes, kBase64, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode64(text, kBase64Rev); }
std::string base64url_encode(std::string_view bytes, bool pad) { return encode64(bytes, kBase64Url, pad); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode64(text, kBase64UrlRev); }

std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  // Each round packs five bytes into 40 bits, with zeros for missing ones, and reads eight 5-bit
  // values from the top. "f" gives 12 and 24, so "MY" and six "=".
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    const std::size_t n = std::min<std::size_t>(5, bytes.size() - i);
    std::uint64_t acc = 0;
    for (std::size_t k = 0; k < 5; ++k)
      acc = acc << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // 1..5 bytes fill 2, 4, 5, 7 or 8 characters of the group of eight.
    static constexpr std::size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (std::size_t k = 0; k < 8; ++k)
      out += k < kChars[n] ? kBase32[acc >> (35 - 5 * k) & 31] : '=';
  }
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  // Other counts would leave 1, 3 or 6 characters, which no whole number of bytes produces; eight
  // "=" are refused too.
  if (pads != 0 && pads != 1 && pads != 3 && pads != 4 && pads != 6) return std::nullopt;
  return unpack(text.substr(0, text.size() - pads), kBase32Rev, 5);
}

// "%" is encoded as well, so text already encoded changes again: "%20" becomes "%2520". A space
// becomes "%20" and a two-byte "é" becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace vasmid::accounts

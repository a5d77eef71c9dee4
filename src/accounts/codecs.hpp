#pragma once
// Byte codecs of RFC 4648 (Base64, base64url, Base32), hexadecimal and the
// percent-encoding of URI components. Bytes travel in std::string.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vasmid::accounts {

// Text that is not valid in the codec asked for (a TOTP secret outside Base32).
class DecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Lower-case hexadecimal, two digits per byte.
std::string hex_lower(std::string_view bytes);

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: length a multiple of 4, only the alphabet, "=" only as the last one
// or two characters. Nullopt for anything else (white space included).
std::optional<std::string> base64_decode(std::string_view text);

// base64url ("-" and "_" in place of "+" and "/"), with or without "=" padding.
std::string base64url_encode(std::string_view bytes, bool pad = true);
// Strict like base64_decode: the padding is required.
std::optional<std::string> base64url_decode(std::string_view text);

// Base32 (upper-case alphabet A-Z 2-7) with "=" padding.
std::string base32_encode(std::string_view bytes);
// Upper-case alphabet only; length a multiple of 8; trailing "=" count of 0, 1,
// 3, 4 or 6 (a last group of 8, 7, 5, 4 or 2 characters). Bits left over in
// the last character are ignored.
std::optional<std::string> base32_decode(std::string_view text);

// Percent-encodes the bytes of a UTF-8 text for a URI: letters, digits and
// "-._~/" stay, every other byte becomes %XX with upper-case digits.
std::string percent_encode(std::string_view text);

}  // namespace vasmid::accounts

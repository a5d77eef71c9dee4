#pragma once
// Time-based one-time codes (RFC 6238 over RFC 4226 HOTP, HMAC-SHA1, Unix epoch
// as time zero), the provisioning URI and its QR image. Stateless: the secret
// and the last accepted step live in the user entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/recovery.hpp"

namespace vasmid::accounts::totp {

inline constexpr int STEP = 30;
inline constexpr int DIGITS = 6;

// 20 random bytes in Base32: 32 characters of A-Z and 2-7, no "=".
std::string new_secret();

// The HOTP code of a counter, the building block of now_code and verify (the
// leading underscore marks it internal; it is declared here for the test
// vectors). The secret is Base32, lower case allowed, "=" padding supplied. Throws DecodeError for a secret that is no Base32 and
// std::out_of_range for a negative counter.
std::string _code(std::string_view secret, std::int64_t counter);

// The code of the step that holds at (seconds since the epoch); the current
// step when at is unset or zero.
std::string now_code(std::string_view secret, std::optional<double> at = std::nullopt);

// The step at which code matches, trying current-window..current+window in
// ascending order and only steps above last_step; nullopt for no match. Only
// the ASCII digits of code count, and any other number than DIGITS of them is
// no match. A secret that is no Base32 throws DecodeError, but only once a
// code has to be computed.
std::optional<std::int64_t> verify(std::string_view secret, std::string_view code, std::int64_t last_step = -1,
                                   std::optional<double> at = std::nullopt, int window = 1);

// otpauth://totp/<issuer>:<user>?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string otpauth_uri(std::string_view secret, std::string_view user, std::string_view issuer = "Vasmid");

// The URI as a QR code (error correction M) in inline SVG: 5 units per module,
// a 4-module quiet zone, no width or height so that the page sizes it. A URI
// too long for any QR code throws qrcodegen::data_too_long.
std::string qr_svg(std::string_view uri);

}  // namespace vasmid::accounts::totp

/*
 * Turns a Base32 secret and a time into short numeric codes, checks submitted ones, and builds the
 * enrolment URI with its SVG QR image. A time becomes a step number in step_of, and _code turns
 * that number into digits; now_code and verify share this path, so a shown code and a checked one
 * agree. Replay protection needs the caller: verify returns the step that matched, and that value
 * has to be stored and passed back as last_step next time.
 */
#include "accounts/totp.hpp"

#include <chrono>
#include <cmath>
#include <qrcodegen/qrcodegen.hpp>
#include <stdexcept>

#include "accounts/codecs.hpp"
#include "accounts/crypto.hpp"

namespace vasmid::accounts::totp {
namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// floor(t / STEP) exactly as floor division of doubles defines it (a plain
// floor(t / 30.0) can round up across a step boundary).
std::int64_t step_of(double t) {
  if (!std::isfinite(t)) throw std::out_of_range("time step of a non-finite time");
  const double w = STEP;
  // fmod is exact, so t - mod is a multiple of 30 up to rounding. 59 gives mod 29 and step 1; -1
  // gives mod -1 and quotient 0, which the next test lowers to step -1.
  const double mod = std::fmod(t, w);
  double div = (t - mod) / w;
  if (mod < 0.0) div -= 1.0;
  double floordiv = std::floor(div);
  // The quotient should be whole; if rounding left it just below, floor would lose a step, so it
  // is moved back up.
  if (div - floordiv > 0.5) floordiv += 1.0;
  // 2^63 is exact as a double; anything at or past it has no 64-bit counter.
  if (floordiv < -9223372036854775808.0 || floordiv >= 9223372036854775808.0)
    throw std::out_of_range("time step out of range");
  return static_cast<std::int64_t>(floordiv);
}

double time_or_now(std::optional<double> at) { return at && *at != 0.0 ? *at : wall_now(); }

}  // namespace

std::string new_secret() {
  std::string s = base32_encode(random_bytes(20));
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string _code(std::string_view secret, std::int64_t counter) {
  if (counter < 0) throw std::out_of_range("HOTP counter must not be negative");
  std::string text(secret);
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // 26 characters get 6 pads; the outer % 8 keeps a length of 32 from gaining 8.
  text.append((8 - text.size() % 8) % 8, '=');
  const auto key = base32_decode(text);
  if (!key) throw DecodeError("TOTP secret is not valid Base32");

  char message[8];
  auto c = static_cast<std::uint64_t>(counter);
  // HOTP hashes the counter as 8 bytes, most significant first: counter 1 is seven zero bytes,
  // then 01.
  for (int i = 7; i >= 0; --i, c >>= 8) message[i] = static_cast<char>(c & 0xFF);
  const std::string digest = hmac_sha1(*key, std::string_view(message, 8));

  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(digest[i])); };
  // The low four bits of the last digest byte give 0 to 15, so the four bytes read from there end
  // at index 18 at most, inside the 20-byte digest. Masking with 0x7F keeps the value to 31 bits.
  const std::size_t offset = byte(19) & 0x0F;
  const std::uint32_t value =
      (byte(offset) & 0x7F) << 24 | byte(offset + 1) << 16 | byte(offset + 2) << 8 | byte(offset + 3);
  std::string out = std::to_string(value % 1000000);
  static_assert(DIGITS == 6, "the modulus above is 10^DIGITS");
  // Leading zeros belong to the code: 4567 becomes "004567". The remainder has at most six digits,
  // so the subtraction cannot wrap.
  out.insert(0, DIGITS - out.size(), '0');
  return out;
}

std::string now_code(std::string_view secret, std::optional<double> at) {
  return _code(secret, step_of(time_or_now(at)));
}

std::optional<std::int64_t> verify(std::string_view secret, std::string_view code, std::int64_t last_step,
                                   std::optional<double> at, int window) {
  // Bytewise is exact: no byte of a multi-byte UTF-8 character is an ASCII digit.
  std::string digits;
  for (char c : code)
    if (c >= '0' && c <= '9') digits += c;
  // "123 456" passes as 123456. A recovery code with another digit count leaves here, before the
  // secret is decoded.
  if (digits.size() != static_cast<std::size_t>(DIGITS) || secret.empty()) return std::nullopt;
  const std::int64_t current = step_of(time_or_now(at));
  for (std::int64_t d = -static_cast<std::int64_t>(window); d <= window; ++d) {
    std::int64_t step = 0;
    if (__builtin_add_overflow(current, d, &step)) throw std::out_of_range("time step out of range");
    // With current 100, window 1 and last_step 100, only 101 is tried. The default of -1 also
    // keeps negative steps near the epoch away from _code, which would throw.
    if (step <= last_step) continue;
    if (constant_time_equal(_code(secret, step), digits)) return step;
  }
  return std::nullopt;
}

std::string otpauth_uri(std::string_view secret, std::string_view user, std::string_view issuer) {
  std::string uri = "otpauth://totp/";
  uri += percent_encode(issuer);
  uri += ':';
  uri += percent_encode(user);
  uri += "?secret=";
  // Appended unescaped, since Base32 letters and digits need no percent-encoding.
  uri += secret;
  uri += "&issuer=";
  uri += percent_encode(issuer);
  uri += "&algorithm=SHA1&digits=";
  uri += std::to_string(DIGITS);
  uri += "&period=";
  uri += std::to_string(STEP);
  return uri;
}

std::string qr_svg(std::string_view uri) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  constexpr int kUnit = 5;
  constexpr int kQuiet = 4;
  // encodeText would raise the level when it fits; the level is pinned to M.
  const QrCode qr = QrCode::encodeSegments(QrSegment::makeSegments(std::string(uri).c_str()), QrCode::Ecc::MEDIUM,
                                           QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
  const int size = qr.getSize();
  // A 21-module code gives (21 + 8) * 5 = 145 units a side.
  const std::string full = std::to_string((size + 2 * kQuiet) * kUnit);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + full + " " + full +
                    "\" shape-rendering=\"crispEdges\"><path fill=\"#ffffff\" d=\"M0,0h" + full + "v" + full + "h-" +
                    full + "z\"/><path fill=\"#02070d\" d=\"";
  const std::string unit = std::to_string(kUnit);
  const std::string cell = "h" + unit + "v" + unit + "h-" + unit + "z";
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Light modules are left out because the white background path already covers them.
      if (!qr.getModule(x, y)) continue;
      svg += 'M';
      svg += std::to_string((x + kQuiet) * kUnit);
      svg += ',';
      svg += std::to_string((y + kQuiet) * kUnit);
      svg += cell;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace vasmid::accounts::totp

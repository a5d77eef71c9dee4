/*
 * Tests one-time passwords and their QR image against fixed RFC vectors, against edge cases of
 * text, secret and time, and against outside programs: oathtool, rsvg-convert and zbarimg have to
 * be installed. Most tests pass the time in, because a code depends on the secret and the current
 * time step alone. verify returns the step that matched; handing that step back as last_step
 * refuses the same code a second time.
 */
#include "accounts/totp.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "accounts/codecs.hpp"
#include "accounts/crypto.hpp"
#include "support.hpp"

namespace vasmid::accounts::totp {
namespace {

// "12345678901234567890", the test key of RFC 4226 and RFC 6238, in Base32.
constexpr const char* kRfcKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, Rfc4226AppendixD) {
  ASSERT_EQ(base32_encode("12345678901234567890"), kRfcKey);
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (int counter = 0; counter < 10; ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(_code(kRfcKey, counter), expected[counter]);
  }
}

TEST(Totp, Rfc6238AppendixBSha1) {
  // The six-digit code is the eight-digit value of the table modulo 10^6.
  struct Case {
    double at;
    const char* code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(now_code(kRfcKey, c.at), c.code);
    // At 59 seconds the step is 59 / 30 = 1, so the code equals entry 1 of the counter table
    // above. The last time, 20000000000, no longer fits in 32 bits.
    EXPECT_EQ(verify(kRfcKey, c.code, -1, c.at), static_cast<std::int64_t>(c.at) / STEP);
  }
}

// Returns the command's standard output without trailing line ends, or a text beginning with
// "exit" when it fails. A missing program therefore shows up as a readable mismatch in the
// comparison.
std::string run(const std::string& command) {
  std::string out;
  // The command passes through a shell, so redirections such as 2>&1 work; arguments are not
  // quoted here.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status) + ": " + out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Totp, AgreesWithOathtool) {
  const std::string secret = new_secret();
  // A random secret and time on each run; both are printed on failure so that the case can be
  // repeated.
  const long long at = 1500000000 + static_cast<long long>(random_below(500000000));
  EXPECT_EQ(now_code(secret, static_cast<double>(at)),
            run("oathtool --totp -b --now=@" + std::to_string(at) + " " + secret + " 2>&1"))
      << "secret " << secret << " at " << at;
}

TEST(Totp, NewSecretIs32Base32Characters) {
  for (int i = 0; i < 50; ++i) {
    const std::string s = new_secret();
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << s;
  }
  EXPECT_NE(new_secret(), new_secret());
}

TEST(Totp, SecretFormsAndDecodingErrors) {
  const std::string upper = new_secret();
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(_code(lower, 12345), _code(upper, 12345));
  // 16 and 26 characters need padding supplied; 25 leaves a last group of one.
  EXPECT_EQ(_code("MZXW6YTBOI", 1), _code("MZXW6YTBOI======", 1));
  EXPECT_NO_THROW(_code(upper.substr(0, 16), 1));
  EXPECT_NO_THROW(_code(upper.substr(0, 26), 1));
  // 25 characters are three groups of eight and one left over, whose 5 bits cannot make a byte.
  EXPECT_THROW(_code(upper.substr(0, 25), 1), DecodeError);
  EXPECT_THROW(_code("ABCDEFG1", 1), DecodeError);
  // A counter below zero is refused, and so is a time before 1970, which would lead to one.
  EXPECT_THROW(_code(upper, -1), std::out_of_range);
  EXPECT_THROW(now_code(upper, -100.0), std::out_of_range);
}

TEST(Totp, VerifyNormalisesTheEnteredText) {
  const double at = 1234567890;
  const std::int64_t step = 1234567890 / STEP;
  const std::string code = now_code(kRfcKey, at);
  ASSERT_EQ(code, "005924");
  // Only ASCII digits count and other characters are dropped, after which exactly six must remain.
  // Some literals are split in two because a hex escape would otherwise swallow the digits that
  // follow it.
  struct Case {
    std::string entered;
    std::optional<std::int64_t> step;
  } cases[] = {
      {"005924", step},
      {"005 924", step},
      {"005-924", step},
      {" 0 0 5 9 2 4 ", step},
      {"a005924", step},
      {"00592", std::nullopt},
      {"0059245", std::nullopt},
      {"", std::nullopt},
      {"\xef\xbc\x90\xef\xbc\x90\xef\xbc\x95\xef\xbc\x99\xef\xbc\x92\xef\xbc\x94", std::nullopt},  // full-width
      {"\xd9\xa0\xd9\xa0\xd9\xa5\xd9\xa9\xd9\xa2\xd9\xa4", std::nullopt},                          // Arabic-Indic
      {"005\xc2\xb9" "924", step},          // the superscript one is dropped
      {"\xc2\xb9" "05924", std::nullopt},   // five ASCII digits remain
      {"00\xef\xbc\x91" "5924", step},     // so is a full-width digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entered);
    EXPECT_EQ(verify(kRfcKey, c.entered, -1, at), c.step);
  }
  EXPECT_EQ(verify("", "005924", -1, at), std::nullopt);
}

TEST(Totp, WindowAndReplayGuard) {
  const std::string secret = new_secret();
  // 1700000015 / 30 gives step 56666667, five seconds in, so prev and next are the codes of
  // 56666666 and 56666668.
  const double at = 1700000015;
  const std::int64_t now = 1700000015 / STEP;
  const std::string prev = _code(secret, now - 1), cur = _code(secret, now), next = _code(secret, now + 1);
  EXPECT_EQ(verify(secret, prev, -1, at), now - 1);
  EXPECT_EQ(verify(secret, cur, -1, at), now);
  EXPECT_EQ(verify(secret, next, -1, at), now + 1);
  EXPECT_EQ(verify(secret, _code(secret, now - 2), -1, at), std::nullopt);
  EXPECT_EQ(verify(secret, _code(secret, now + 2), -1, at), std::nullopt);
  // With the current step used, only the next one can match.
  EXPECT_EQ(verify(secret, cur, now, at), std::nullopt);
  EXPECT_EQ(verify(secret, prev, now, at), std::nullopt);
  // The guard refuses steps up to and including last_step, so a code from a clock running slightly
  // ahead still works.
  EXPECT_EQ(verify(secret, next, now, at), now + 1);
  // A wider window reaches further; window 0 only the current step.
  EXPECT_EQ(verify(secret, _code(secret, now + 2), -1, at, 2), now + 2);
  EXPECT_EQ(verify(secret, next, -1, at, 0), std::nullopt);
}

TEST(Totp, VerifyMeetsABadSecretOnlyWhenItComputes) {
  EXPECT_THROW(verify("ABCDEFG1", "123456", -1, 1e9), DecodeError);
  // Five digits are turned down before the secret is decoded, so the bad secret goes unnoticed. In
  // the next call the window around step 33333333 lies wholly below last_step.
  EXPECT_EQ(verify("ABCDEFG1", "12345", -1, 1e9), std::nullopt);
  // Every step of the window is at or below last_step: nothing is computed.
  EXPECT_EQ(verify("ABCDEFG1", "123456", 1000000000, 1e9), std::nullopt);
}

TEST(Totp, ZeroOrNoTimeMeansNow) {
  const std::string secret = new_secret();
  // The clock may cross into a new 30-second step between the calls and give different codes. A
  // second attempt right after that falls well inside one step.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = std::chrono::system_clock::now();
    const std::string by_now = now_code(secret), by_zero = now_code(secret, 0.0);
    const std::string expected = now_code(secret, std::chrono::duration<double>(before.time_since_epoch()).count());
    if (by_now == expected && by_zero == expected) return SUCCEED();
  }
  FAIL() << "now_code() and now_code(0) disagree with the clock";
}

TEST(Totp, ProvisioningUri) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  EXPECT_EQ(otpauth_uri(secret, "anna"),
            "otpauth://totp/Vasmid:anna?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"
            "&issuer=Vasmid&algorithm=SHA1&digits=6&period=30");
  // Each byte of the UTF-8 text is escaped by itself, and a space becomes %20, not "+". The colon
  // between issuer and user stays plain, so one inside the name has to be escaped.
  EXPECT_EQ(otpauth_uri(secret, "a b:c@d/\xc3\xa4", "Mein Server"),
            "otpauth://totp/Mein%20Server:a%20b%3Ac%40d/%C3%A4?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"
            "&issuer=Mein%20Server&algorithm=SHA1&digits=6&period=30");
}

TEST(Totp, QrImageScansBackToTheUri) {
  const std::string uri = otpauth_uri(new_secret(), "j\xc3\xbcrgen@example");
  const std::string svg = qr_svg(uri);
  ASSERT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find("viewBox=\"0 0 "), std::string::npos);
  EXPECT_NE(svg.find("#02070d"), std::string::npos);
  EXPECT_NE(svg.find("#ffffff"), std::string::npos);
  // Without a fixed width or height the image takes its proportions from the viewBox and scales to
  // its container.
  EXPECT_EQ(svg.find("width"), std::string::npos);
  EXPECT_EQ(svg.find("height"), std::string::npos);
  // The first dark module (the finder's corner) sits right after the quiet zone.
  EXPECT_NE(svg.find("M20,20h5v5h-5z"), std::string::npos);

  testing::TempDir dir;
  const auto svg_path = dir.path() / "qr.svg", png_path = dir.path() / "qr.png";
  testing::write_text(svg_path, svg);
  // Empty output means success: error text is merged in by 2>&1, and a failing exit status gives a
  // text of its own.
  ASSERT_EQ(run("rsvg-convert -o " + png_path.string() + " " + svg_path.string() + " 2>&1"), "");
  EXPECT_EQ(run("zbarimg -q --raw " + png_path.string() + " 2>/dev/null"), uri);
}

// A scan cannot tell the error-correction level, and an encoder that raises
// the level wherever the data still fits keeps the same symbol size; so the
// level is read back from both copies of the format bits.
TEST(Totp, QrImageIsAtLevelM) {
  for (const std::string user : {"anna", "a-much-longer-user-name@example.org"}) {
    SCOPED_TRACE(user);
    const std::string svg = qr_svg(otpauth_uri(new_secret(), user));
    const std::string dark_path = "fill=\"#02070d\" d=\"";
    const std::size_t from = svg.find(dark_path);
    ASSERT_NE(from, std::string::npos);
    std::set<std::pair<int, int>> dark;
    int size = 0;
    // Relies on each dark module starting its own "M" in the path; the search begins behind the
    // background, at the dark fill.
    for (std::size_t at = svg.find('M', from); at != std::string::npos; at = svg.find('M', at + 1)) {
      int x = 0, y = 0;
      ASSERT_EQ(std::sscanf(svg.c_str() + at, "M%d,%d", &x, &y), 2);
      ASSERT_TRUE(x % 5 == 0 && y % 5 == 0);
      // For example, M20,20 is 20 / 5 - 4 = 0 in both directions, the top left module. The size is
      // the highest index plus one, hence the 3 in the next line.
      dark.emplace(x / 5 - 4, y / 5 - 4);  // 5 units a module, behind a 4-module quiet zone
      size = std::max({size, x / 5 - 3, y / 5 - 3});
    }
    const auto bit = [&](int x, int y) { return dark.count({x, y}) ? 1 : 0; };
    // Format bits 14..10 (level and mask, XOR 10101): row 8 from column 0, and
    // column 8 from the bottom row upward.
    int first = 0, second = 0;
    for (int i = 14; i >= 10; --i) {
      // Builds the number from the top bit down: i = 14 reads column 0 and i = 10 column 4. The
      // second copy runs from row size - 1 up to row size - 5.
      first = first << 1 | bit(14 - i, 8);
      second = second << 1 | bit(8, size - 15 + i);
    }
    EXPECT_EQ(first, second);
    // Undoing the mask and dropping the three mask-pattern bits leaves the two level bits. A raw
    // 10101, for instance, becomes 00000.
    EXPECT_EQ((first ^ 0b10101) >> 3, 0) << "level bits 00 mean M";
  }
}

TEST(Totp, QrImageOfATooLongUriFails) {
  // 4000 bytes exceed what the largest QR symbol holds at any level, so the encoder has to give
  // up.
  EXPECT_THROW(qr_svg(std::string(4000, 'x')), std::length_error);
}

}  // namespace
}  // namespace vasmid::accounts::totp

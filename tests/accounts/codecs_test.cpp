/*
 * Checks the text codecs and the hash functions against published vectors and hand-picked edge
 * cases. Encoders and decoders are run on the same pairs, so a fault in one cannot be hidden by a
 * matching fault in the other.
 */
#include "accounts/codecs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "accounts/crypto.hpp"

namespace vasmid::accounts {
namespace {

// RFC 4648 section 10.
TEST(Codecs, Rfc4648Vectors) {
  // Lengths 0 to 6 go through every remainder of base64's 3-byte groups and all but one of the
  // partial lengths of base32's 5-byte groups.
  struct Case {
    const char* bytes;
    const char* base64;
    const char* base32;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "MY======"},
      {"fo", "Zm8=", "MZXQ===="},
      {"foo", "Zm9v", "MZXW6==="},
      {"foob", "Zm9vYg==", "MZXW6YQ="},
      {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64_encode(c.bytes), c.base64);
    EXPECT_EQ(base64_decode(c.base64), std::optional<std::string>(c.bytes));
    // The plain base64 text serves here too, because none of these vectors contains a character in
    // which the two alphabets differ.
    EXPECT_EQ(base64url_decode(c.base64), std::optional<std::string>(c.bytes));
    EXPECT_EQ(base32_encode(c.bytes), c.base32);
    EXPECT_EQ(base32_decode(c.base32), std::optional<std::string>(c.bytes));
  }
}

TEST(Codecs, Base64UrlUsesItsOwnAlphabetAndOptionalPadding) {
  // These 24 bits split into the 6-bit values 62, 63, 63, 62, the two for which the alphabets
  // differ.
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64url_encode(bytes), "-__-");
  EXPECT_EQ(base64url_encode("f"), "Zg==");
  EXPECT_EQ(base64url_encode("f", false), "Zg");
  EXPECT_EQ(base64url_decode("-__-"), std::optional<std::string>(bytes));
  EXPECT_EQ(base64url_decode("+//+"), std::nullopt);
  EXPECT_EQ(base64_decode("-__-"), std::nullopt);
  // 24 random bytes are 32 characters, 32 are 43.
  EXPECT_EQ(token_urlsafe(24).size(), 32u);
  // Ten groups of three bytes give 40 characters, and the remaining two bytes give 3 more without
  // padding.
  EXPECT_EQ(token_urlsafe(32).size(), 43u);
}

TEST(Codecs, StrictDecodingRefusesMalformedText) {
  // Covers missing, short and surplus padding, text after the padding, whitespace and a foreign
  // character.
  const char* bad64[] = {"Zg", "Zg=", "Z===", "Zg==Zg==", "Z g=", "Zm9v\n", "Zm9v!", "===="};
  for (const char* t : bad64) {
    SCOPED_TRACE(t);
    EXPECT_EQ(base64_decode(t), std::nullopt);
  }
  // Lengths that leave 1, 3 or 6 characters in the last group, wrong case,
  // characters outside the alphabet, interior padding.
  const char* bad32[] = {"M=======", "MZX=====", "MZXW6Y==", "mzxw6===", "MZXW1===", "MZ=W6===", "MZXW6", "========"};
  for (const char* t : bad32) {
    SCOPED_TRACE(t);
    EXPECT_EQ(base32_decode(t), std::nullopt);
  }
}

TEST(Codecs, PercentEncodingKeepsUnreservedAndSlash) {
  EXPECT_EQ(percent_encode("a b:c@d/e-f.g_h~i"), "a%20b%3Ac%40d/e-f.g_h~i");
  // The two bytes of one UTF-8 character are escaped separately, with uppercase hex digits.
  EXPECT_EQ(percent_encode("\xc3\xa4+&=?#%"), "%C3%A4%2B%26%3D%3F%23%25");
}

// The 64 derived bytes are two SHA-256 blocks, so joining PBKDF2 blocks is tested as well.
TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 7914 section 11.
  EXPECT_EQ(hex_lower(pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace vasmid::accounts

#include "accounts/passwords.hpp"

#include <gtest/gtest.h>

#include <string>

#include "accounts/codecs.hpp"
#include "accounts/crypto.hpp"

namespace vasmid::accounts {
namespace {

TEST(Passwords, KnownAnswerWithAGivenSalt) {
  // Python: hashlib.pbkdf2_hmac('sha256', b'geheim', b'0123456789abcdef', 240000, 32)
  EXPECT_EQ(hash_password("geheim", "0123456789abcdef"),
            "pbkdf2$240000$MDEyMzQ1Njc4OWFiY2RlZg==$c3RhfTHRwwf8awCakma0BSmKfyi/Sw44FjgYw62cVHY=");
}

TEST(Passwords, FreshSaltEachTimeAndBothVerify) {
  const std::string a = hash_password("pässwort");
  const std::string b = hash_password("pässwort");
  EXPECT_NE(a, b);
  // 14 characters of prefix, 24 for a 16-byte salt, one "$" and 44 for a 32-byte key make 83.
  EXPECT_EQ(a.size(), 83u);
  EXPECT_EQ(a.rfind("pbkdf2$240000$", 0), 0u);
  EXPECT_TRUE(verify_password("pässwort", a));
  EXPECT_TRUE(verify_password("pässwort", b));
  EXPECT_FALSE(verify_password("passwort", a));
}

// Made once per process without a derivation; checking against it costs one
// derivation at ITERATIONS, and no password passes through it.
TEST(Passwords, DummyHashIsOneFixedTextOfTheFullCount) {
  const std::string& dummy = dummy_hash();
  EXPECT_EQ(&dummy_hash(), &dummy);
  EXPECT_EQ(dummy.size(), 83u);
  EXPECT_EQ(dummy.rfind("pbkdf2$240000$", 0), 0u);
  const DerivationTally before = derivation_tally();
  EXPECT_FALSE(check_password("", std::nullopt));
  const DerivationTally after = derivation_tally();
  EXPECT_EQ(after.derivations - before.derivations, 1u);
  EXPECT_EQ(after.iterations - before.iterations, static_cast<std::uint64_t>(ITERATIONS));
}

// The members are initialised in the order they stand, and each later one uses salt, so the order
// matters. 1000 iterations keep the many checks quick.
class StoredText : public ::testing::Test {
 protected:
  const std::string salt = "saltsaltsaltsalt";
  const std::string salt64 = base64_encode(salt);
  const std::string key64 = base64_encode(pbkdf2_sha256("pw", salt, 1000, 32));
};

TEST_F(StoredText, CountAndSchemeComeFromTheText) {
  EXPECT_TRUE(verify_password("pw", "pbkdf2$1000$" + salt64 + "$" + key64));
  EXPECT_TRUE(verify_password("pw", "other$1000$" + salt64 + "$" + key64));
  EXPECT_FALSE(verify_password("pw", "pbkdf2$1001$" + salt64 + "$" + key64));
}

// And a login's check against them costs one derivation, at ITERATIONS when
// the text gives no count and salt to derive with: the time taken does not
// tell a broken entry from an unknown name.
TEST_F(StoredText, MalformedTextsGiveFalse) {
  std::string other_key = key64;
  other_key[0] = other_key[0] == 'A' ? 'B' : 'A';
  const std::string short_key = base64_encode(pbkdf2_sha256("pw", salt, 1000, 16));
  struct Case {
    std::string text;
    std::uint64_t checked_at;  // the iterations of check_password's one derivation
  } cases[] = {
      {"", ITERATIONS},
      {"pbkdf2$1000$" + salt64, ITERATIONS},                      // three fields
      {"pbkdf2$1000$" + salt64 + "$" + key64 + "$", ITERATIONS},  // five fields
      {"pbkdf2$0$" + salt64 + "$" + key64, ITERATIONS},
      {"pbkdf2$-1000$" + salt64 + "$" + key64, ITERATIONS},
      {"pbkdf2$zehn$" + salt64 + "$" + key64, ITERATIONS},
      {"pbkdf2$$" + salt64 + "$" + key64, ITERATIONS},
      {"pbkdf2$99999999999$" + salt64 + "$" + key64, ITERATIONS},
      {"pbkdf2$1000$not base64!$" + key64, ITERATIONS},
      {"pbkdf2$1000$" + salt64 + "$" + key64.substr(1), ITERATIONS},
      {"pbkdf2$1000$" + salt64 + "$" + other_key, 1000},
      {"pbkdf2$1000$" + salt64 + "$" + short_key, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(verify_password("pw", c.text));
    const DerivationTally before = derivation_tally();
    EXPECT_FALSE(check_password("pw", c.text));
    const DerivationTally after = derivation_tally();
    EXPECT_EQ(after.derivations - before.derivations, 1u);
    EXPECT_EQ(after.iterations - before.iterations, c.checked_at);
  }
}

}  // namespace
}  // namespace vasmid::accounts

#include "accounts/recovery.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vasmid::accounts::totp {
namespace {

TEST(Recovery, CodesHaveTheirForm) {
  EXPECT_EQ(alphabet.size(), 31u);
  EXPECT_EQ(new_recovery_codes().size(), 10u);
  EXPECT_TRUE(new_recovery_codes(0).empty());
  EXPECT_TRUE(new_recovery_codes(-3).empty());
  std::set<char> seen;
  for (const std::string& code : new_recovery_codes(200)) {
    ASSERT_EQ(code.size(), 11u) << code;
    EXPECT_EQ(code[5], '-') << code;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i == 5) continue;
      EXPECT_NE(alphabet.find(code[i]), std::string_view::npos) << code;
      seen.insert(code[i]);
    }
  }
  // 2000 draws from 31 characters: every one turns up.
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(Recovery, HashNormalisesCaseAndSpaces) {
  const std::string code = "abcde-fghjk";
  const std::string hash = hash_recovery(code);
  // Python: hashlib.sha256(b'abcde-fghjk').hexdigest()
  EXPECT_EQ(hash, "f43fe8875771ca2cb43a28612878e3569ceac3b56c1d88bd558122e69097db18");
  const char* same[] = {
      "ABCDE-FGHJK",
      "  abcde-fghjk  ",
      "\nabcde-fghjk\r\n",
      "\tabcde-fghjk\t",
      "a b c d e - f g h j k",
      "abcde - fghjk",
      "abcde-fghjk\xc2\xa0",             // no-break space at the end
      "\xe3\x80\x80" "abcde-fghjk",  // ideographic space at the start
      "abcde-fghj\xe2\x84\xaa",      // KELVIN SIGN lower-cases to "k"
  };
  for (const char* text : same) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hash_recovery(text), hash);
  }

  const char* other[] = {
      "abcdefghjk",          // no hyphen
      "abcde-fg\thjk",       // a tab inside stays
      "abcde-fghj\xc2\xa0k",  // a no-break space inside stays
      "abcde\xe2\x80\x90" "fghjk",  // another dash
      "abcde-fghjk\xe0\x80\xa0",    // an overlong form of a space is no white space
  };
  for (const char* text : other) {
    SCOPED_TRACE(text);
    EXPECT_NE(hash_recovery(text), hash);
  }
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vasmid::accounts::totp

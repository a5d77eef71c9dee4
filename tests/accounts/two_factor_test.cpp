/*
 * Drives enabling, checking and resetting a second factor on a ServerConfig held in memory, and
 * watches config.json to see which operations save. The fixture deletes the file once the record
 * is built, so its reappearance is the sign of a save. Most checks pass a fixed time, which lets
 * the expected codes and steps be computed beforehand. What a check used up is read back from the
 * user's entry: last_step for a one-time code, the recovery array for a recovery code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "accounts/codecs.hpp"
#include "accounts/config.hpp"
#include "accounts/totp.hpp"
#include "accounts/two_factor.hpp"
#include "json/convert.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace vasmid::accounts {
namespace {

namespace fs = std::filesystem;

// A record with one user "anna" (a password hash and a key of its own) in a
// temp folder. written() tells whether any operation saved since the fixture
// was built: the file is removed at the end of SetUp and only a save restores it.
class TwoFactorTest : public ::testing::Test {
 protected:
  // The entry is put straight into the users object, not through set_user, so its keys and their
  // order are known exactly. Removing the file must come last, or written() would start out true.
  void SetUp() override {
    cfg_ = ServerConfig::load(tmp_.path() / "config.json");
    json::Object anna;
    anna.append_new("pw", "pbkdf2$1$AA==$AA==");
    anna.append_new("note", "kept");
    cfg_.users.append_new("anna", anna);
    fs::remove(cfg_.path);
  }
  bool written() const { return fs::exists(cfg_.path); }
  const json::Object& anna() const { return cfg_.users.find("anna")->as_object(); }
  // Joins the keys in stored order, such as "pw,note", so one comparison covers both presence and
  // position.
  std::string keys_of_anna() const {
    std::string keys;
    for (std::size_t i = 0; i < anna().size(); ++i) keys += (i ? "," : "") + anna().key_at(i);
    return keys;
  }
  // The default step lies five below that of kAt, so codes for kAt and the step before it count as
  // new. The file is deleted again so that written() reports later operations and not this one.
  void enable(const std::vector<std::string>& hashes = {}, std::int64_t step = kStep - 5) {
    enable_2fa(cfg_, "anna", secret_, hashes, step);
    fs::remove(cfg_.path);
  }

  static constexpr double kAt = 1700000000;
  // Integer division gives the number of the time step that contains kAt.
  static constexpr std::int64_t kStep = 1700000000 / totp::STEP;
  testing::CleanEnv env_;
  testing::TempDir tmp_;
  ServerConfig cfg_;
  const std::string secret_ = totp::new_secret();
};

TEST_F(TwoFactorTest, EnableAppendsItsKeysAndKeepsTheOthers) {
  enable_2fa(cfg_, "anna", secret_, {"h1", "h2"}, 42);
  EXPECT_TRUE(written());
  EXPECT_EQ(keys_of_anna(), "pw,note,totp,recovery,last_step");
  EXPECT_EQ(json::dump(json::Value(anna())),
            R"({"pw": "pbkdf2$1$AA==$AA==", "note": "kept", "totp": ")" + secret_ +
                R"(", "recovery": ["h1", "h2"], "last_step": 42})");
  EXPECT_TRUE(has_2fa(cfg_, "anna"));
  // Enabling again replaces the values in their places.
  enable_2fa(cfg_, "anna", "JBSWY3DPEHPK3PXP", {}, 7);
  EXPECT_EQ(keys_of_anna(), "pw,note,totp,recovery,last_step");
  EXPECT_EQ(json::dump(*anna().find("recovery")), "[]");

  // For an unknown user the call must throw before it saves and without leaving an empty entry
  // behind.
  fs::remove(cfg_.path);
  EXPECT_THROW(enable_2fa(cfg_, "nobody", secret_, {}, 1), UserNotFound);
  EXPECT_FALSE(written());
  EXPECT_EQ(cfg_.users.find("nobody"), nullptr);
}

TEST_F(TwoFactorTest, OneTimeCodeWorksOnce) {
  enable();
  const std::string code = totp::now_code(secret_, kAt);
  EXPECT_EQ(check_2fa(cfg_, "anna", code, kAt), SecondFactor::totp);
  EXPECT_TRUE(written());
  EXPECT_EQ(json::to_integer(*anna().find("last_step")), kStep);
  // Loads the file afresh to show that the step was stored on disk and not just in memory.
  EXPECT_EQ(ServerConfig::load(cfg_.path).users.find("anna")->find("last_step")->as_int(), kStep);
  fs::remove(cfg_.path);
  // last_step now equals the step of this code, and a code must be above it to count. The refusal
  // changes nothing, so nothing is saved.
  EXPECT_EQ(check_2fa(cfg_, "anna", code, kAt + 20), SecondFactor::none);
  EXPECT_FALSE(written());
}

TEST_F(TwoFactorTest, StoredStepIsTheMatchingOne) {
  enable();
  const std::string previous = totp::_code(secret_, kStep - 1);
  // The code is typed in two groups, as in "123 456", and is one step old. Storing the current
  // step instead of the matching one would lock out the current code, which is tried next.
  EXPECT_EQ(check_2fa(cfg_, "anna", previous.substr(0, 3) + " " + previous.substr(3), kAt), SecondFactor::totp);
  EXPECT_EQ(anna().find("last_step")->as_int(), kStep - 1);
  // The current code is still above the stored step.
  EXPECT_EQ(check_2fa(cfg_, "anna", totp::_code(secret_, kStep), kAt), SecondFactor::totp);
  EXPECT_EQ(anna().find("last_step")->as_int(), kStep);
}

TEST_F(TwoFactorTest, WithoutLastStepAnyRealStepIsAccepted) {
  enable();
  // An entry without the key sets no lower bound. The check below runs on the real clock; if a
  // step ends between making and checking the code, the previous step is still accepted.
  cfg_.users.find("anna")->as_object().erase("last_step");
  EXPECT_EQ(check_2fa(cfg_, "anna", totp::now_code(secret_)), SecondFactor::totp);
}

TEST_F(TwoFactorTest, RecoveryCodesWorkOnce) {
  const auto codes = totp::new_recovery_codes();
  std::vector<std::string> hashes;
  for (const auto& c : codes) hashes.push_back(totp::hash_recovery(c));
  // Eleven hashes are stored for ten codes. Using codes[3] takes out both copies, which leaves the
  // nine expected below.
  hashes.push_back(hashes[3]);  // a duplicate goes with the first use
  enable(hashes);

  std::string upper = codes[3];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check_2fa(cfg_, "anna", "  " + upper + "\n", kAt), SecondFactor::recovery);
  EXPECT_TRUE(written());
  const json::Array& left = anna().find("recovery")->as_array();
  ASSERT_EQ(left.size(), 9u);
  // i walks the original codes and k the remaining hashes. Skipping i = 3 pairs left[3] with
  // hashes[4], so this also checks that the order is kept.
  for (std::size_t i = 0, k = 0; i < codes.size(); ++i) {
    if (i == 3) continue;
    EXPECT_EQ(left[k++].as_string(), hashes[i]);
  }
  fs::remove(cfg_.path);
  EXPECT_EQ(check_2fa(cfg_, "anna", codes[3], kAt), SecondFactor::none);
  // Without its hyphen the text hashes differently and is refused. The refusal must not use the
  // code up: its proper form works at the end.
  std::string no_hyphen = codes[4];
  no_hyphen.erase(5, 1);
  EXPECT_EQ(check_2fa(cfg_, "anna", no_hyphen, kAt), SecondFactor::none);
  EXPECT_FALSE(written());
  EXPECT_EQ(check_2fa(cfg_, "anna", codes[4], kAt), SecondFactor::recovery);
}

TEST_F(TwoFactorTest, NothingWithoutASecret) {
  const auto code = totp::new_recovery_codes(1)[0];
  json::Object& entry = cfg_.users.find("anna")->as_object();
  // A matching recovery hash is present, but without a "totp" value the factor is off and the code
  // counts for nothing. An empty text there is treated the same way.
  entry.set("recovery", json::Array{totp::hash_recovery(code)});
  EXPECT_EQ(check_2fa(cfg_, "anna", code, kAt), SecondFactor::none);
  entry.set("totp", "");
  EXPECT_EQ(check_2fa(cfg_, "anna", code, kAt), SecondFactor::none);
  EXPECT_EQ(check_2fa(cfg_, "nobody", "123456", kAt), SecondFactor::none);
  EXPECT_FALSE(written());
  EXPECT_EQ(cfg_.users.find("nobody"), nullptr);
}

TEST_F(TwoFactorTest, BrokenStoredValuesReachTheCaller) {
  enable();
  const std::string code = totp::_code(secret_, kStep);
  json::Object& entry = cfg_.users.find("anna")->as_object();
  // A null value is not the same as a missing key: it fails to convert and throws, while an absent
  // last_step is accepted.
  entry.set("last_step", nullptr);
  EXPECT_THROW(check_2fa(cfg_, "anna", code, kAt), json::ConversionError);
  entry.set("last_step", "1");
  entry.set("totp", "NOT*BASE32");
  EXPECT_THROW(check_2fa(cfg_, "anna", code, kAt), DecodeError);
  EXPECT_FALSE(written());
}

// The replay guard and the single use of a recovery code hold for the running
// process even when config.json cannot be written.
TEST_F(TwoFactorTest, AFailedSaveStillUsesTheCodeUp) {
  const std::string recovery = totp::new_recovery_codes(1)[0];
  enable({totp::hash_recovery(recovery)});
  // A directory at the file's path makes the save fail while the record in memory keeps working.
  fs::create_directory(cfg_.path);  // in the way of every save
  const std::string code = totp::now_code(secret_, kAt);
  EXPECT_THROW(check_2fa(cfg_, "anna", code, kAt), std::system_error);
  // The step was raised before the save was tried, so the exception does not undo it. The second
  // attempt therefore returns none: it is refused before it gets to a save.
  EXPECT_EQ(anna().find("last_step")->as_int(), kStep);
  EXPECT_EQ(check_2fa(cfg_, "anna", code, kAt), SecondFactor::none);
  EXPECT_THROW(check_2fa(cfg_, "anna", recovery, kAt), std::system_error);
  EXPECT_EQ(json::dump(*anna().find("recovery")), "[]");
  EXPECT_EQ(check_2fa(cfg_, "anna", recovery, kAt), SecondFactor::none);
}

TEST_F(TwoFactorTest, Reset) {
  enable({"h"});
  EXPECT_TRUE(reset_2fa(cfg_, "anna"));
  EXPECT_TRUE(written());
  EXPECT_EQ(keys_of_anna(), "pw,note");
  EXPECT_FALSE(has_2fa(cfg_, "anna"));
  // Nothing to remove still saves.
  fs::remove(cfg_.path);
  EXPECT_TRUE(reset_2fa(cfg_, "anna"));
  EXPECT_TRUE(written());
  // No such user, or an entry without keys: false, nothing written.
  fs::remove(cfg_.path);
  // This user exists but has an empty entry, and reset_2fa answers as it does for an unknown name.
  cfg_.users.append_new("leer", json::Object{});
  EXPECT_FALSE(reset_2fa(cfg_, "leer"));
  EXPECT_FALSE(reset_2fa(cfg_, "nobody"));
  EXPECT_FALSE(written());
}

}  // namespace
}  // namespace vasmid::accounts

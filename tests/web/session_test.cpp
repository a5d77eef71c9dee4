// The session token and cookie, without a network.

#include <gtest/gtest.h>

#include <cmath>

#include "accounts/codecs.hpp"
#include "accounts/crypto.hpp"
#include "json/json.hpp"
#include "loop/task.hpp"
#include "support.hpp"
#include "web/session.hpp"

namespace vasmid::web {
namespace {

using testing::TempDir;

// Holds one configuration with a fixed secret and three users, two with a second factor and one
// without. The difference matters because read_session accepts a full token only for a user who
// has a factor, while the partial stages can be read for either kind.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.path = dir.path() / "config.json";
    cfg.secret = "s3cret";
    json::Object with_factor;
    with_factor.set("pw", "x");
    with_factor.set("totp", "JBSWY3DPEHPK3PXP");
    cfg.users.set("anna", with_factor);
    json::Object without;
    without.set("pw", "x");
    cfg.users.set("neu", without);
    cfg.users.set("J\xc3\xbcrgen", with_factor);
  }

  // A token over an arbitrary payload text, signed with the configuration's secret.
  std::string forge(std::string_view payload_json) const {
    // The signature covers the encoded payload text, padding included, just as in a token from
    // sign_session. The result therefore passes the signature check, and when a test sees it
    // refused, the content must be the cause.
    std::string payload = accounts::base64url_encode(payload_json, true);
    return payload + "." + accounts::hmac_sha256_hex(cfg.secret, payload);
  }

  TempDir dir;
  accounts::ServerConfig cfg;
};

TEST_F(SessionTest, SignedTokenHasTheDocumentedForm) {
  // The fraction shows that the expiry is cut and not rounded: 1766312345.75 + 604800 =
  // 1766917145.75, and the payload carries 1766917145.
  const double now = 1766312345.75;
  const std::string token = sign_session(cfg, "anna", Stage::full, now);
  const std::size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(token.find('.', dot + 1), std::string::npos) << "exactly one dot";
  const std::string payload = token.substr(0, dot);
  // 4-letter user, 10-digit expiry, stage full: 43 JSON characters, 60 encoded.
  const std::string expected_json = "{\"u\": \"anna\", \"e\": 1766917145, \"s\": \"full\"}";
  ASSERT_EQ(expected_json.size(), 43u);
  EXPECT_EQ(payload, accounts::base64url_encode(expected_json, true));
  EXPECT_EQ(payload.size(), 60u);
  // 43 bytes are 14 groups of three with one byte left over, so the encoding has 15 * 4 = 60
  // characters, of which the last two are padding.
  EXPECT_TRUE(payload.ends_with("=="));
  EXPECT_EQ(token.substr(dot + 1), accounts::hmac_sha256_hex("s3cret", payload));
  EXPECT_EQ(read_session(cfg, token, now), (Session{"anna", Stage::full}));
}

TEST_F(SessionTest, PartialStagesLiveTenMinutes) {
  const double now = 1000.5;
  // "neu" has no second factor, yet both partial stages can be read back. 1000.5 + 600 = 1600.5 is
  // stored as 1600, so cutting the fraction shortens a token's life by less than a second.
  for (const Stage stage : {Stage::setup_2fa, Stage::otp}) {
    SCOPED_TRACE(name_of(stage));
    const std::string token = sign_session(cfg, "neu", stage, now);
    const auto payload = json::parse(*accounts::base64url_decode(token.substr(0, token.find('.'))));
    EXPECT_EQ(json::dump(payload), "{\"u\": \"neu\", \"e\": 1600, \"s\": \"" + std::string(name_of(stage)) + "\"}");
    EXPECT_EQ(read_session(cfg, token, now), (Session{"neu", stage}));
  }
  EXPECT_EQ(session_lifetime_s(cfg, Stage::setup_2fa), 600);
  EXPECT_EQ(session_lifetime_s(cfg, Stage::full), 168 * 3600);
  // The lifetime follows session_hours at the time of the call, here 2 * 3600 = 7200. Tokens
  // signed before such a change keep their old expiry, because it is written in the payload.
  cfg.session_hours = 2;
  EXPECT_EQ(session_lifetime_s(cfg, Stage::full), 7200);
}

TEST_F(SessionTest, NonAsciiUserTravelsEscaped) {
  const std::string token = sign_session(cfg, "J\xc3\xbcrgen", Stage::full, 1000.0);
  const std::string text = *accounts::base64url_decode(token.substr(0, token.find('.')));
  EXPECT_NE(text.find("\"J\\u00fcrgen\""), std::string::npos) << text;
  EXPECT_EQ(read_session(cfg, token, 1000.0), (Session{"J\xc3\xbcrgen", Stage::full}));
}

TEST_F(SessionTest, ExpiryIsInclusiveToTheInstant) {
  const std::string token = sign_session(cfg, "neu", Stage::setup_2fa, 1000.25);  // e = 1600
  EXPECT_TRUE(read_session(cfg, token, 1600.0));
  EXPECT_FALSE(read_session(cfg, token, 1600.0001));
  // nextafter gives the smallest double above 1600, so this fails as soon as the current time is
  // cut to whole seconds or compared with a tolerance.
  EXPECT_FALSE(read_session(cfg, token, std::nextafter(1600.0, 2000.0)));
}

TEST_F(SessionTest, TokensNotAcceptedAreNone) {
  // The numeric expiry 99999 in the table lies well after 5000, so no case is refused merely for
  // being late.
  const double now = 5000.0;
  const std::string good = sign_session(cfg, "anna", Stage::full, now);
  const std::size_t dot = good.find('.');
  std::string upper = good;
  // Only the part after the dot changes, so the payload is still the one that was signed. The
  // signature must match in letter case too, although both spellings stand for the same bytes.
  for (std::size_t i = dot + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string digit = good;
  // A final 0 becomes 1 and any other digit becomes 0, so the token differs from the good one
  // whatever its signature ends in.
  digit.back() = digit.back() == '0' ? '1' : '0';
  // A copy with the same users but another secret: a token signed with it differs from the good
  // one in its signature alone.
  accounts::ServerConfig old = cfg;
  old.secret = "earlier";

  // The token is an owned string because many entries are built from temporaries. nullopt stands
  // for no token at all, which is a different input from an empty one.
  struct Case {
    const char* name;
    std::optional<std::string> token;
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"no dot", "abc"},
      {"only a dot", "."},
      {"upper-case hex", upper},
      {"one digit changed", digit},
      {"non-ASCII signature", good.substr(0, good.size() - 2) + "\xc3\xa4"},
      {"signature cut", good.substr(0, good.size() - 1)},
      {"signature doubled", good + good.substr(dot + 1)},
      {"old secret", sign_session(old, "anna", Stage::full, now)},
      {"full stage without second factor", sign_session(cfg, "neu", Stage::full, now)},
      {"unknown user", sign_session(cfg, "nobody", Stage::setup_2fa, now)},
      {"no expiry", forge("{\"u\": \"anna\", \"s\": \"otp\"}")},
      {"expiry a string", forge("{\"u\": \"anna\", \"e\": \"99999\", \"s\": \"otp\"}")},
      {"user not a text", forge("{\"u\": 5, \"e\": 99999, \"s\": \"otp\"}")},
      {"stage not a text", forge("{\"u\": \"anna\", \"e\": 99999, \"s\": 1}")},
      {"stage never signed", forge("{\"u\": \"anna\", \"e\": 99999, \"s\": \"FULL\"}")},
      {"payload not an object", forge("[1, 2]")},
      {"payload not JSON", forge("{not json")},
      {"payload not base64url", "a+b/." + accounts::hmac_sha256_hex(cfg.secret, "a+b/")},
      {"unpadded payload", [&] {
         // With its padding this payload would be accepted, as PayloadWithoutStageCountsAsFull
         // shows. Its 25 bytes encode to 36 characters with "==" and to 34 without, and the
         // signature matches the short form, so only the missing padding can cause the refusal.
         std::string p = accounts::base64url_encode("{\"u\": \"anna\", \"e\": 99999}", false);
         return p + "." + accounts::hmac_sha256_hex(cfg.secret, p);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> token;
    if (c.token) token = *c.token;
    EXPECT_EQ(read_session(cfg, token, now), std::nullopt);
  }
}

TEST_F(SessionTest, PayloadWithoutStageCountsAsFull) {
  EXPECT_EQ(read_session(cfg, forge("{\"u\": \"anna\", \"e\": 99999}"), 1000.0), (Session{"anna", Stage::full}));
  // ... and so needs a second factor.
  EXPECT_EQ(read_session(cfg, forge("{\"u\": \"neu\", \"e\": 99999}"), 1000.0), std::nullopt);
  // A fractional expiry is compared as it stands.
  EXPECT_TRUE(read_session(cfg, forge("{\"u\": \"anna\", \"e\": 1000.5}"), 1000.5));
  EXPECT_FALSE(read_session(cfg, forge("{\"u\": \"anna\", \"e\": 1000.5}"), 1000.6));
}

TEST_F(SessionTest, RemovingTheSecondFactorEndsFullSessionsOnly) {
  const double now = loop::wall_now();
  const std::string full = sign_session(cfg, "anna", Stage::full, now);
  const std::string partial = sign_session(cfg, "anna", Stage::otp, now);
  // find points at the entry inside cfg.users, so the erase changes the configuration itself while
  // both tokens stay as they were. read_session looks the factor up at each read, which is how a
  // full session ends without any list of issued tokens.
  cfg.users.find("anna")->as_object().erase("totp");
  EXPECT_FALSE(read_session(cfg, full, now));
  EXPECT_TRUE(read_session(cfg, partial, now));
}

// Secure is set when the scheme is https or the forwarded header is exactly "https": letter case
// counts, blanks are not trimmed and a list is not split. Max-Age depends on the stage alone, 600
// for the partial ones and 168 * 3600 = 604800 for full.
TEST_F(SessionTest, CookieAttributesFollowStageAndScheme) {
  struct Case {
    const char* name;
    std::string scheme;
    std::optional<std::string> forwarded_proto;
    Stage stage;
    bool secure;
    std::string max_age;
  } cases[] = {
      {"plain", "http", std::nullopt, Stage::setup_2fa, false, "600"},
      {"https scheme", "https", std::nullopt, Stage::otp, true, "600"},
      {"forwarded https", "http", "https", Stage::full, true, "604800"},
      {"forwarded capitals", "http", "HTTPS", Stage::full, false, "604800"},
      {"forwarded list", "http", "https, http", Stage::setup_2fa, false, "600"},
      {"forwarded padded", "http", " https", Stage::setup_2fa, false, "600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request request;
    request.scheme = c.scheme;
    if (c.forwarded_proto) request.headers.add("X-Forwarded-Proto", *c.forwarded_proto);
    net::Response response;
    set_session(cfg, request, response, "anna", c.stage);
    const auto lines = response.headers.get_all("Set-Cookie");
    ASSERT_EQ(lines.size(), 1u);
    const std::string line(lines[0]);
    EXPECT_TRUE(line.starts_with("vasmid_session=")) << line;
    EXPECT_NE(line.find("Max-Age=" + c.max_age), std::string::npos) << line;
    EXPECT_NE(line.find("Path=/"), std::string::npos) << line;
    EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("SameSite=strict"), std::string::npos) << line;
    EXPECT_EQ(line.find("Secure") != std::string::npos, c.secure) << line;
    EXPECT_EQ(line.find("Expires"), std::string::npos) << line;
    // Without a Domain attribute the browser returns the cookie only to the host that set it, not
    // to subdomains.
    EXPECT_EQ(line.find("Domain"), std::string::npos) << line;
    // The token goes out unquoted, "=" and "." as they are.
    const std::string value = line.substr(15, line.find(';') - 15);
    // The 15 above is the length of "vasmid_session=", and the value ends at the first semicolon.
    EXPECT_EQ(read_session(cfg, value), (Session{"anna", c.stage}));
  }
}

TEST_F(SessionTest, SessionOfAndUserOf) {
  auto request_with = [](std::optional<std::string> cookie) {
    net::Request r;
    if (cookie) r.headers.add("Cookie", "vasmid_session=" + *cookie);
    return r;
  };
  // Turns a call's outcome into a pair that can be compared: status and detail of an HttpError, or
  // 200 and an empty text when nothing is thrown. Other exceptions pass through and fail the test.
  auto status_of = [](auto&& f) {
    try {
      f();
    } catch (const net::HttpError& e) {
      return std::make_pair(e.status(), e.detail());
    }
    return std::make_pair(200, std::string());
  };
  const auto none = request_with(std::nullopt);
  const auto partial = request_with(sign_session(cfg, "neu", Stage::setup_2fa));
  const auto full = request_with(sign_session(cfg, "anna", Stage::full));
  const auto quoted = request_with("\"" + sign_session(cfg, "anna", Stage::full) + "\"");

  EXPECT_EQ(status_of([&] { session_of(cfg, none); }), std::make_pair(401, std::string("Nicht angemeldet")));
  // session_of is content with a partial stage, while user_of also demands stage full. So 401
  // means that there is no usable session, and 403 that its login is not finished.
  EXPECT_EQ(session_of(cfg, partial), (Session{"neu", Stage::setup_2fa}));
  EXPECT_EQ(status_of([&] { user_of(cfg, none); }), std::make_pair(401, std::string("Nicht angemeldet")));
  EXPECT_EQ(status_of([&] { user_of(cfg, partial); }),
            std::make_pair(403, std::string("Zwei-Faktor-Anmeldung nicht abgeschlossen")));
  EXPECT_EQ(user_of(cfg, full), "anna");
  // The quotes around the cookie value are not part of the signed token and have to be removed
  // before the signature is compared.
  EXPECT_EQ(user_of(cfg, quoted), "anna");
}

}  // namespace
}  // namespace vasmid::web

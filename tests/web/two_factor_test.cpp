// End to end: the two-factor routes and the stage machine of a browser login.

#include <gtest/gtest.h>

#include "accounts/totp.hpp"
#include "accounts/two_factor.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "web/session.hpp"

namespace vasmid::web::testing {
namespace {

class TwoFactorTest : public WebTest {
 protected:
  void SetUp() override {
    // The base class comes first because add_user writes into the configuration that it creates.
    WebTest::SetUp();
    add_user("anna", "richtig-anna", /*with_2fa=*/true);
    add_user("neu", "richtig-neu", /*with_2fa=*/false);
  }

  // Performs the password step only, so the cookie is a partial one: stage otp for a user with a
  // second factor, setup_2fa for one without. The parameters are taken by value so that the
  // coroutine frame owns them across the co_await.
  awaitable<std::string> login(std::string user, std::string password) {
    Reply r = co_await call(post("/api/login", login_body(user, password)));
    if (r.status != 200) throw std::runtime_error("login: " + r.body);
    // value() throws when the reply set no cookie, so a missing session ends the test here and not
    // in a later request.
    co_return r.cookie("vasmid_session").value();
  }
};

constexpr const char* kNoSession = "Nicht angemeldet";
constexpr const char* kIncomplete = "Zwei-Faktor-Anmeldung nicht abgeschlossen";
constexpr const char* kAlreadySetUp = "2FA ist bereits eingerichtet";
constexpr const char* kStartSetup = "Erst die Einrichtung starten";
constexpr const char* kNoCodeExpected = "Kein Code erwartet";
constexpr const char* kNotConnected = "Der Vasmid-Client ist gerade nicht verbunden.";

// Sends each of the 11 requests as four callers, 44 in all, and compares the replies with the
// table. The cases share one application, so their order matters: a secret left pending by a setup
// call is still there for the cases that follow.
TEST_F(TwoFactorTest, StageMachine) {
  struct Expect {
    int status;
    std::string detail;  // "" for a success
  };
  struct Case {
    const char* name;
    Call call;
    // The extra call goes out only for callers with a token, and its own reply is not checked. For
    // otp and full it is refused and leaves no secret pending, which is why enabling still answers
    // with kStartSetup there.
    bool setup_first;  // call GET /api/2fa/setup in the same session first
    Expect none, setup, otp, full;
  };
  // No client named "weg" is connected, so a full session gets past the stage check and ends at
  // 409. The partial stages are stopped earlier with 403.
  const std::string reply = R"({"client_id": "weg", "run_id": 1, "text": "hallo"})";
  const std::string stop = R"({"client_id": "weg", "run_id": 1})";
  const Case cases[] = {
      {"login", post("/api/login", login_body("neu", "richtig-neu")), false,
       {200, ""}, {200, ""}, {200, ""}, {200, ""}},
      {"logout", post("/api/logout"), false, {200, ""}, {200, ""}, {200, ""}, {200, ""}},
      {"me", get("/api/me"), false, {401, kNoSession}, {200, ""}, {200, ""}, {200, ""}},
      // Before any setup call, so that no secret is pending yet.
      {"enable without setup", post("/api/2fa/enable", code_body("123456")), false,
       {401, kNoSession}, {403, kStartSetup}, {403, kStartSetup}, {403, kStartSetup}},
      {"setup", get("/api/2fa/setup"), false,
       {401, kNoSession}, {200, ""}, {403, kAlreadySetUp}, {403, kAlreadySetUp}},
      // After a setup call the stage test passes and the wrong code is what fails.
      {"enable after setup", post("/api/2fa/enable", code_body("abc")), true,
       {401, kNoSession}, {401, "Code stimmt nicht \xe2\x80\x93 Uhrzeit des Handys pr\xc3\xbc" "fen und den aktuellen Code eingeben"},
       {403, kStartSetup}, {403, kStartSetup}},
      {"verify", post("/api/2fa/verify", code_body("kein-code")), false,
       {401, kNoSession}, {403, kNoCodeExpected}, {401, "Code ung\xc3\xbcltig"}, {403, kNoCodeExpected}},
      {"state", get("/api/state"), false, {401, kNoSession}, {403, kIncomplete}, {403, kIncomplete}, {200, ""}},
      {"reply", post("/api/reply", reply), false,
       {401, kNoSession}, {403, kIncomplete}, {403, kIncomplete}, {409, kNotConnected}},
      {"stop", post("/api/stop", stop), false,
       {401, kNoSession}, {403, kIncomplete}, {403, kIncomplete}, {409, kNotConnected}},
      {"reset", post("/api/reset"), false, {401, kNoSession}, {403, kIncomplete}, {403, kIncomplete}, {200, ""}},
  };
  struct Caller {
    const char* name;
    std::optional<std::string> token;
    const Expect* expect;
  };
  // The tokens are signed directly, without a login, and anew for each case. "neu" stands for
  // setup_2fa and "anna" for otp and full, because a full token is accepted only with a second
  // factor. The expect pointers refer into the case passed in, which has to outlive the returned
  // list.
  const auto stages_of = [&](const Case& c) {
    std::vector<Caller> stages;
    stages.push_back({"no session", std::nullopt, &c.none});
    stages.push_back({"setup_2fa", sign_session(*cfg, "neu", Stage::setup_2fa), &c.setup});
    stages.push_back({"otp", sign_session(*cfg, "anna", Stage::otp), &c.otp});
    stages.push_back({"full", sign_session(*cfg, "anna", Stage::full), &c.full});
    return stages;
  };
  run(
      [&]() -> awaitable<void> {
        for (const Case& c : cases) {
          const std::vector<Caller> stages = stages_of(c);
          for (const Caller& stage : stages) {
            const std::optional<std::string>& token = stage.token;
            const Expect* expect = stage.expect;
            SCOPED_TRACE(std::string(c.name) + " with " + stage.name);
            if (c.setup_first && token) {
              Call setup = with_cookie(get("/api/2fa/setup"), *token);
              co_await call(std::move(setup));
            }
            // Built before the co_await: GCC 12 mishandles temporaries of a ?: inside one.
            Call request = c.call;
            if (token) request = with_cookie(std::move(request), *token);
            Reply r = co_await call(std::move(request));
            EXPECT_EQ(r.status, expect->status) << r.body;
            // An empty detail marks an expected success, for which the status alone is compared.
            if (!expect->detail.empty()) {
              EXPECT_EQ(r.detail(), expect->detail);
            }
          }
        }
        // The refused attempts left no failure behind: only the two wrong codes count.
        EXPECT_EQ(app->failures.times("2fa:neu")->size(), 1u);
        // Failures are counted under "2fa:" plus the user name. The one for "neu" comes from "abc"
        // after a setup call, the one for "anna" from "kein-code" at stage otp; requests refused
        // with 403 for their stage add nothing.
        EXPECT_EQ(app->failures.times("2fa:anna")->size(), 1u);
      },
      60);
}

TEST_F(TwoFactorTest, SetupThenEnableCompletesTheLogin) {
  run([&]() -> awaitable<void> {
    const std::string partial = co_await login("neu", "richtig-neu");
    Reply setup = co_await call(with_cookie(get("/api/2fa/setup"), partial));
    CO_ASSERT_EQ(setup.status, 200);
    const json::Value answer = setup.json();
    const json::Object& o = answer.as_object();
    // The key order is checked along with the count, so reordering the fields of the answer breaks
    // this test even though the JSON would mean the same.
    CO_ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.key_at(0), "secret");
    EXPECT_EQ(o.key_at(1), "uri");
    EXPECT_EQ(o.key_at(2), "qr_svg");
    const std::string secret = o.find("secret")->as_string();
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(o.find("uri")->as_string(), accounts::totp::otpauth_uri(secret, "neu"));
    EXPECT_TRUE(o.find("qr_svg")->as_string().starts_with("<svg") || o.find("qr_svg")->as_string().starts_with("<?xml"));

    // A second call, in another session of the same user, hands out the same secret.
    const std::string other = co_await login("neu", "richtig-neu");
    Reply again = co_await call(with_cookie(get("/api/2fa/setup"), other));
    // The pending secret belongs to the user and not to the session. Were it replaced by each
    // setup call, a second browser would make the code scanned in the first one useless.
    EXPECT_EQ(again.json().find("secret")->as_string(), secret);

    // A wrong code keeps the pending secret; the code of the previous step still works.
    Reply wrong = co_await call(with_cookie(post("/api/2fa/enable", code_body("12345")), partial));
    EXPECT_EQ(wrong.status, 401);
    // One-time codes change every 30 seconds, so going back by that much yields the code of the
    // step before the current one.
    const std::string code = accounts::totp::now_code(secret, loop::wall_now() - 30);
    Reply enabled = co_await call(with_cookie(post("/api/2fa/enable", code_body(code)), partial));
    CO_ASSERT_EQ(enabled.status, 200);
    const json::Value e = enabled.json();
    EXPECT_EQ(e.as_object().key_at(0), "user");
    EXPECT_EQ(e.find("user")->as_string(), "neu");
    EXPECT_EQ(e.find("recovery_codes")->as_array().size(), 10u);
    // The wrong code above had left an entry under this key. A null pointer means that the entry
    // is gone altogether, not just emptied.
    EXPECT_EQ(app->failures.times("2fa:neu"), nullptr) << "the success cleared the count";
    EXPECT_TRUE(has_2fa(*cfg, "neu"));
    EXPECT_TRUE(app->setup_secrets.empty());

    const std::string line = enabled.set_cookie_line("vasmid_session");
    // The reply replaces the ten-minute cookie of the setup stage with a full one: 168 hours *
    // 3600 = 604800 seconds.
    EXPECT_NE(line.find("Max-Age=604800"), std::string::npos) << line;
    const std::string full = enabled.cookie("vasmid_session").value();
    Reply me = co_await call(with_cookie(get("/api/me"), full));
    EXPECT_EQ(me.json().find("stage")->as_string(), "full");

    // The older setup session: setup says already set up, enable finds no secret.
    Reply stale_setup = co_await call(with_cookie(get("/api/2fa/setup"), other));
    EXPECT_EQ(stale_setup.detail(), kAlreadySetUp);
    Reply stale_enable = co_await call(with_cookie(post("/api/2fa/enable", code_body(code)), other));
    EXPECT_EQ(stale_enable.detail(), kStartSetup);

    // The code that enabled the factor cannot sign in again.
    const std::string otp = co_await login("neu", "richtig-neu");
    Reply replay = co_await call(with_cookie(post("/api/2fa/verify", code_body(code)), otp));
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(replay.detail(), "Code ung\xc3\xbcltig");
  });
}

TEST_F(TwoFactorTest, VerifyWithOneTimeAndRecoveryCodes) {
  run([&]() -> awaitable<void> {
    const std::string otp = co_await login("anna", "richtig-anna");
    // The same partial token serves all three requests of this test: a successful verify hands out
    // a full cookie but does not use up the old one.
    Reply totp = co_await call(
        with_cookie(post("/api/2fa/verify", code_body(accounts::totp::now_code(totp_secret["anna"]))), otp));
    CO_ASSERT_EQ(totp.status, 200);
    // The body is compared as text, so field order and spacing count as well.
    EXPECT_EQ(totp.body, "{\"user\": \"anna\", \"used\": \"totp\", \"recovery_left\": 10}");
    EXPECT_NE(totp.set_cookie_line("vasmid_session").find("Max-Age=604800"), std::string::npos);

    const std::string recovery = recovery_codes["anna"][3];
    Reply used = co_await call(with_cookie(post("/api/2fa/verify", code_body(recovery)), otp));
    // One of the ten recovery codes is spent, which leaves 9. The one-time code before it took
    // none.
    EXPECT_EQ(used.body, "{\"user\": \"anna\", \"used\": \"recovery\", \"recovery_left\": 9}");
    Reply twice = co_await call(with_cookie(post("/api/2fa/verify", code_body(recovery)), otp));
    EXPECT_EQ(twice.status, 401);
    EXPECT_EQ(twice.detail(), "Code ung\xc3\xbcltig");
  });
}

TEST_F(TwoFactorTest, CodeThrottleCountsPerUserAcrossBrowsers) {
  add_user("bert", "richtig-bert", /*with_2fa=*/true);
  run([&]() -> awaitable<void> {
    const std::string first = co_await login("anna", "richtig-anna");
    const std::string second = co_await login("anna", "richtig-anna");
    for (int i = 0; i < 8; ++i) {
      // Odd rounds use the first session and even rounds the second, four wrong codes each. Only a
      // count kept per user reaches the limit of 8; a count per session would stop at 4 and let
      // the next request through.
      Reply r = co_await call(with_cookie(post("/api/2fa/verify", code_body("falsch")), i % 2 ? first : second));
      EXPECT_EQ(r.status, 401);
    }
    const auto start = std::chrono::steady_clock::now();
    Reply refused = co_await call(
        with_cookie(post("/api/2fa/verify", code_body(accounts::totp::now_code(totp_secret["anna"]))), first));
    EXPECT_EQ(refused.status, 429);
    // The refused request carries a correct code and still gets 429, without the pause of at least
    // 0.8 s that a recorded failure costs. The eight failures above run one after another and take
    // 6.4 s or more, hence the longer timeout of this test.
    EXPECT_LT(seconds_since(start), 0.5);
    // A wrong-stage request is refused with 403 whatever the count.
    Reply wrong_stage = co_await call(with_cookie(get("/api/2fa/setup"), first));
    EXPECT_EQ(wrong_stage.status, 403);
    // Another user is not affected.
    const std::string bert = co_await login("bert", "richtig-bert");
    // This user's failures have a key of their own, so the correct code is accepted while the
    // other user is still locked out.
    Reply ok = co_await call(
        with_cookie(post("/api/2fa/verify", code_body(accounts::totp::now_code(totp_secret["bert"]))), bert));
    EXPECT_EQ(ok.status, 200);
  }, 60);
}

TEST_F(TwoFactorTest, RemovedFactorRefusesEveryCodeAndLeadsToSetup) {
  run([&]() -> awaitable<void> {
    const std::string otp = co_await login("anna", "richtig-anna");
    // Removes the factor between the two login steps. The fixture still has the old secret, so the
    // code sent next is the one that would have been right before.
    reset_2fa(*cfg, "anna");
    Reply r = co_await call(
        with_cookie(post("/api/2fa/verify", code_body(accounts::totp::now_code(totp_secret["anna"]))), otp));
    EXPECT_EQ(r.status, 401);
    // The detail shows that the otp session itself is still recognized; without a session the
    // answer would have been kNoSession.
    EXPECT_EQ(r.detail(), "Code ung\xc3\xbcltig");
    Reply again = co_await call(post("/api/login", login_body("anna", "richtig-anna")));
    // With the factor gone, the password step sends the user to setup instead of asking for a
    // code, so the account can be given a new factor.
    EXPECT_EQ(again.json().find("next")->as_string(), "setup_2fa");
  });
}

}  // namespace
}  // namespace vasmid::web::testing

// End to end: the password login with its throttle, logout, me, and the
// application's fixed routes (page, static files, health, security headers).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <fstream>

#include "accounts/crypto.hpp"
#include "accounts/passwords.hpp"
#include "json/json.hpp"
#include "loop/task.hpp"
#include "support.hpp"
#include "web/session.hpp"

namespace vasmid::web::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Gives every test two users at the two stages a correct password can lead to: anna has a second
// factor, so her login answers "otp", and neu has none, so hers answers "setup_2fa". Failures are
// counted per client address, so tests that provoke them log in through login_from with addresses
// of their own, and one test's burst cannot be mistaken for another user's or address's failures.
class LoginTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    add_user("anna", "richtig-anna", /*with_2fa=*/true);
    add_user("neu", "richtig-neu", /*with_2fa=*/false);
  }

  // A user whose hash has the full count: each check costs ~0.1 s.
  void add_real_user(const std::string& name, const std::string& password) {
    // The entry holds a password hash and no second factor. It goes into the record in memory
    // only, as nothing here saves the file.
    json::Object entry;
    entry.set("pw", accounts::hash_password(password));
    cfg->users.set(name, std::move(entry));
  }

  // The reply is taken by value because an awaitable starts only when awaited: the coroutine frame
  // has to own it until then. The vector is a reference, so it must outlive every coroutine
  // spawned with it.
  static awaitable<void> record_status(awaitable<Reply> reply, std::vector<int>& statuses) {
    statuses.push_back((co_await std::move(reply)).status);
  }

  // A login from the given client address (the loopback peer is a trusted proxy).
  awaitable<Reply> login_from(std::string address, std::string user, std::string password) {
    // The strings are parameters by value for the same reason: they lie in the coroutine frame,
    // while references to a caller's temporaries could dangle before the login starts.
    co_return co_await call(post("/api/login", login_body(user, password), one_header("X-Forwarded-For", address)));
  }
};

TEST_F(LoginTest, LoginGivesAPartialSessionByStage) {
  run([&]() -> awaitable<void> {
    Reply neu = co_await call(post("/api/login", login_body("neu", "richtig-neu")));
    EXPECT_EQ(neu.status, 200);
    EXPECT_EQ(neu.body, "{\"user\": \"neu\", \"next\": \"setup_2fa\"}");
    // Max-Age=600 is the mark of a partial session, which lasts ten minutes. Other checks in this
    // test recognise a partial cookie by it.
    const std::string line = neu.set_cookie_line("vasmid_session");
    EXPECT_NE(line.find("Max-Age=600"), std::string::npos) << line;
    EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("SameSite=strict"), std::string::npos) << line;
    EXPECT_NE(line.find("Path=/"), std::string::npos) << line;
    // Secure must be absent here: the request came over plain HTTP and no proxy header said
    // otherwise.
    EXPECT_EQ(line.find("Secure"), std::string::npos) << line;

    Reply anna = co_await call(post("/api/login", login_body("anna", "richtig-anna")));
    EXPECT_EQ(anna.body, "{\"user\": \"anna\", \"next\": \"otp\"}");
    // The partial cookie already opens /api/me, which reports the stage instead of refusing.
    Reply me = co_await call(with_cookie(get("/api/me"), anna.cookie("vasmid_session").value()));
    EXPECT_EQ(me.status, 200);
    // The whole body is compared, so key order, spacing and the version text are all fixed here. A
    // new server version has to change this line too.
    EXPECT_EQ(me.body, "{\"user\": \"anna\", \"stage\": \"otp\", \"server_version\": \"0.22.0\"}");

    // A login while holding a full session replaces it with a partial one.
    const std::string full = sign_session(*cfg, "anna", Stage::full);
    // The full session is signed directly, which skips the second factor. Sending it along must
    // not raise the new login to a full one: the password alone still gives a ten-minute cookie.
    Reply again = co_await call(with_cookie(post("/api/login", login_body("anna", "richtig-anna")), full));
    EXPECT_NE(again.set_cookie_line("vasmid_session").find("Max-Age=600"), std::string::npos);
    // The replacement happens through the new cookie only. The earlier full cookie, sent again, is
    // still accepted as full.
    Reply me_full = co_await call(with_cookie(get("/api/me"), full));
    EXPECT_EQ(me_full.json().find("stage")->as_string(), "full");

    // Secure when a proxy says https, whoever sent the header.
    Reply secure = co_await call(post("/api/login", login_body("neu", "richtig-neu"), one_header("X-Forwarded-Proto", "https")));
    EXPECT_NE(secure.set_cookie_line("vasmid_session").find("Secure"), std::string::npos);
  });
}

TEST_F(LoginTest, WrongPasswordsAreThrottledPerAddress) {
  run([&]() -> awaitable<void> {
    // Eight wrong attempts at once: each answered after the pause, the pauses side by side.
    auto start = std::chrono::steady_clock::now();
    // A lambda coroutine reads its captures through the lambda object, so wrong must live until
    // all its attempts have ended. As a local of the awaiting coroutine it does.
    auto wrong = [&]() -> awaitable<Reply> { co_return co_await login_from("10.0.0.1", "anna", "falsch"); };
    // The && operator runs the four logins side by side and goes on when all have answered. Two
    // such rounds make exactly the eight failures an address may have.
    auto [r1, r2, r3, r4] = co_await (wrong() && wrong() && wrong() && wrong());
    auto [r5, r6, r7, r8] = co_await (wrong() && wrong() && wrong() && wrong());
    const double took = seconds_since(start);
    for (const Reply* r : {&r1, &r2, &r3, &r4, &r5, &r6, &r7, &r8}) {
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->detail(), "Benutzername oder Passwort falsch");
    }
    EXPECT_GE(took, 1.6) << "two rounds, each paused 0.8 s";
    // One after another, eight pauses would take 8 x 0.8 = 6.4 s. Staying under 4 s therefore
    // shows that the pauses of a round overlap and do not hold up the loop.
    EXPECT_LT(took, 4.0);

    // The ninth, even with the right password, is refused at once.
    start = std::chrono::steady_clock::now();
    // The right password is used on purpose: a 429 then proves that the throttle decides before
    // the password counts. The short time shows that a refusal skips the pause for wrong
    // passwords.
    Reply refused = co_await login_from("10.0.0.1", "anna", "richtig-anna");
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.detail(), "Zu viele Fehlversuche \xe2\x80\x93 bitte 5 Minuten warten.");

    // Another address is not affected.
    Reply other = co_await login_from("10.0.0.2", "anna", "richtig-anna");
    EXPECT_EQ(other.status, 200);
    // Still eight after nine attempts, as the refused one is not recorded. Otherwise every retry
    // would lengthen the list.
    EXPECT_EQ(app->failures.times("10.0.0.1")->size(), 8u);
  });
}

TEST_F(LoginTest, ABurstOfAttemptsRecordsAtMostEightFailures) {
  std::vector<int> statuses;
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // The spawned coroutines refer to this counter and to statuses, so this frame must not end
    // before the last of them. The wait for pending to reach 0 ensures that.
    int pending = 12;
    for (int i = 0; i < 12; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> awaitable<void> {
            Reply r = co_await login_from("10.0.0.9", "anna", "falsch");
            statuses.push_back(r.status);
            --pending;
          },
          asio::detached);
    }
    while (pending > 0) co_await loop::sleep_for(0.05);
  });
  // Only the numbers are checked, since the order of the answers is not fixed: of 12 attempts 8
  // are checked and fail, and the other 12 - 8 = 4 are refused.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 8);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 4);
  EXPECT_EQ(app->failures.times("10.0.0.9")->size(), 8u);
}

// Key derivations run off the loop, so a burst arrives while the first checks
// still run: the attempts in flight count, and no more than 8 are checked.
TEST_F(LoginTest, ABurstWhileChecksRunChecksAtMostEight) {
  // The full iteration count matters here: each check runs long enough for later attempts to
  // arrive while it is unfinished. With a quick hash the test could pass without meeting that
  // case.
  add_real_user("echt", "richtig-echt");
  constexpr int kAttempts = 20;
  std::vector<int> statuses;
  // The tally keeps counting across calls, so only a difference says something. It is read after
  // the user is added, which keeps the hashing done there out of the result.
  const accounts::DerivationTally before = accounts::derivation_tally();
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kAttempts; ++i) {
      // record_status takes its arguments as parameters, so nothing refers to the loop variable or
      // to a lambda's captures. The loop has no co_await of its own between the spawns.
      asio::co_spawn(ex, record_status(login_from("10.0.0.8", "echt", "falsch"), statuses), asio::detached);
    }
    while (statuses.size() < kAttempts) co_await loop::sleep_for(0.05);
  });
  // Eight derivations for 20 attempts mean that the other 12 were refused before any hashing. The
  // status counts below could not tell that by themselves.
  EXPECT_EQ(accounts::derivation_tally().derivations - before.derivations, 8u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 8);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAttempts - 8);
  EXPECT_EQ(app->failures.times("10.0.0.8")->size(), 8u);
}

// Counted, not timed: a name without a usable hash costs one derivation at
// ITERATIONS, as a wrong password for a real hash does, with the same answer.
TEST_F(LoginTest, AnUnknownNameCostsWhatAWrongPasswordCosts) {
  add_real_user("echt", "richtig-echt");
  // An entry without "pw" is the third case: the user exists, but there is no hash to check
  // against.
  cfg->users.set("ohne", json::Object());
  // Each case has its own address, so that none adds to the failures of another.
  struct Case {
    const char* address;
    const char* user;
  } cases[] = {{"10.0.1.1", "echt"}, {"10.0.1.2", "niemand"}, {"10.0.1.3", "ohne"}};
  run([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.user);
      // The cases run one after another, so the difference between the two readings belongs to
      // this single login.
      const accounts::DerivationTally before = accounts::derivation_tally();
      Reply r = co_await login_from(c.address, c.user, "falsch");
      const accounts::DerivationTally after = accounts::derivation_tally();
      EXPECT_EQ(after.derivations - before.derivations, 1u);
      // The number of derivations alone would not do: one derivation at a lower count would still
      // answer faster and so tell a missing name from a wrong password.
      EXPECT_EQ(after.iterations - before.iterations, static_cast<std::uint64_t>(accounts::ITERATIONS));
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "{\"detail\": \"Benutzername oder Passwort falsch\"}");
    }
  });
}

TEST_F(LoginTest, SuccessClearsTheAddressWhateverUser) {
  run([&]() -> awaitable<void> {
    // Two failures under different names add up on one address, 1 + 1 = 2. The success below comes
    // from a third name and still clears them, so the record belongs to the address and not to the
    // user.
    Reply wrong = co_await login_from("10.0.0.3", "anna", "falsch");
    EXPECT_EQ(wrong.status, 401);
    Reply unknown = co_await login_from("10.0.0.3", "niemand", "egal");
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.detail(), "Benutzername oder Passwort falsch");
    EXPECT_EQ(app->failures.times("10.0.0.3")->size(), 2u);
    Reply ok = co_await login_from("10.0.0.3", "neu", "richtig-neu");
    EXPECT_EQ(ok.status, 200);
    // A cleared address has no entry at all: times() gives a null pointer, not an empty list.
    EXPECT_EQ(app->failures.times("10.0.0.3"), nullptr);
  });
}

TEST_F(LoginTest, RequestsWithoutAClientAddressShareOneKey) {
  run([&]() -> awaitable<void> {
    // No socket, so the layer reports no client address.
    for (int i = 0; i < 2; ++i) {
      // The request is built by hand and given straight to the router. No parser fills in the
      // three path fields, and they may be equal because the target has neither a query nor
      // escapes.
      net::Request request;
      request.method = "POST";
      request.path = request.raw_path = request.target = "/api/login";
      request.body = login_body("anna", "falsch");
      net::Response answer = co_await app->router().handle(request);
      EXPECT_EQ(answer.status, 401);
    }
    // Ends the coroutine before the next line would dereference a null pointer. The usual
    // ASSERT_TRUE cannot stand here, as it uses a plain return, which a coroutine may not contain.
    CO_ASSERT_TRUE(app->failures.times("?"));
    EXPECT_EQ(app->failures.times("?")->size(), 2u);
  });
}

TEST_F(LoginTest, MalformedBodiesAre422BeforeAnyCheck) {
  run([&]() -> awaitable<void> {
    // In order: no body, broken JSON, a top level that is no object, a missing field, and a field
    // of the wrong type.
    const char* bodies[] = {"", "{", "[]", "{\"username\": \"anna\"}", "{\"username\": 5, \"password\": \"x\"}"};
    for (const char* body : bodies) {
      Reply bad = co_await call(post("/api/login", body, one_header("X-Forwarded-For", "10.0.0.5")));
      EXPECT_EQ(bad.status, 422) << body;
      // Here detail is a list, while a failed login gives a plain text under the same key.
      EXPECT_TRUE(bad.json().find("detail")->is_array()) << bad.body;
    }
    EXPECT_EQ(app->failures.times("10.0.0.5"), nullptr) << "no throttle check, no failure";
    // The same for the two-factor and operator routes, without any session.
    for (const char* target : {"/api/2fa/enable", "/api/2fa/verify", "/api/reply", "/api/stop"}) {
      // A 422 and not a 401, although no cookie is sent: the body is judged before the session.
      Reply bad = co_await call(post(target, "{}"));
      EXPECT_EQ(bad.status, 422) << target;
    }
  });
}

// The attributes of a Set-Cookie line, without its value, Max-Age and Expires.
std::vector<std::string> cookie_attributes(const std::string& line) {
  // Starting at the first "; " skips the name and value. The order is kept, so comparing two
  // results compares the order of the attributes too. Max-Age and Expires are dropped because a
  // setting and a deleting cookie must differ in them.
  std::vector<std::string> out;
  for (std::size_t at = line.find("; "); at != std::string::npos;) {
    const std::size_t next = line.find("; ", at + 2);
    // For "s=1; HttpOnly; Path=/" at is 3 and next is 13, so the part is 13 - 3 - 2 = 8 characters
    // from position 5, "HttpOnly". The last part has no separator after it and runs to the end,
    // and the loop then stops at npos.
    std::string part = line.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (!part.starts_with("Max-Age=") && !part.starts_with("Expires=")) out.push_back(std::move(part));
    at = next;
  }
  return out;
}

TEST_F(LoginTest, LogoutDeletesTheCookieWithoutASession) {
  run([&]() -> awaitable<void> {
    Reply out = co_await call(post("/api/logout"));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"ok\": true}");
    const std::string line = out.set_cookie_line("vasmid_session");
    // The semicolon directly after the equals sign shows that the value is empty.
    EXPECT_TRUE(line.starts_with("vasmid_session=;")) << line;
    EXPECT_NE(line.find("Max-Age=0"), std::string::npos) << line;

    // The deleting cookie carries the attributes of the setting one, Secure included.
    for (const char* proto : {"http", "https"}) {
      SCOPED_TRACE(proto);
      const HeaderList forwarded = one_header("X-Forwarded-Proto", proto);
      Reply in = co_await call(post("/api/login", login_body("neu", "richtig-neu"), forwarded));
      // No session is sent with the logout, so its Secure attribute can only follow from the
      // forwarded protocol of this request.
      Reply gone = co_await call(post("/api/logout", "", forwarded));
      const std::vector<std::string> set = cookie_attributes(in.set_cookie_line("vasmid_session"));
      // A browser replaces a cookie only when name, domain and path match, so a difference here
      // could leave the session in place after a logout.
      EXPECT_EQ(cookie_attributes(gone.set_cookie_line("vasmid_session")), set);
      // These checks keep the comparison above from passing on two empty lists.
      EXPECT_NE(std::find(set.begin(), set.end(), "HttpOnly"), set.end());
      EXPECT_NE(std::find(set.begin(), set.end(), "SameSite=strict"), set.end());
      EXPECT_NE(std::find(set.begin(), set.end(), "Path=/"), set.end());
    }

    Reply me = co_await call(get("/api/me"));
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.detail(), "Nicht angemeldet");
  });
}

TEST_F(LoginTest, FixedRoutesAndSecurityHeaders) {
  // One loop checks status and headers together, so the security headers are required on errors,
  // on unknown paths and on refused upgrades just as on pages.
  struct Case {
    Call call;
    int status;
  } cases[] = {
      {get("/"), 200},
      {get("/static/app.js"), 200},
      {get("/static/missing.js"), 404},
      {get("/static/../config.json"), 404},
      {get("/healthz"), 200},
      {get("/api/me"), 401},
      {post("/api/login", "{}"), 422},
      {get("/api/login"), 405},
      {get("/docs"), 404},
      {get("/openapi.json"), 404},
      {get("/redoc"), 404},
      // Upgrades that the WebSocket handshake refuses: the server's own answers.
      {get("/api/client", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}), 400},
      {get("/api/web", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}),
       426},
  };
  run([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      Reply r = co_await call(c.call);
      SCOPED_TRACE(c.call.target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    }
    Reply page = co_await call(get("/"));
    EXPECT_EQ(page.header("Cache-Control"), "no-cache");
    EXPECT_EQ(page.body, "<!doctype html><title>Vasmid</title>");
    Reply health = co_await call(get("/healthz"));
    EXPECT_EQ(health.body, "{\"ok\": true, \"clients\": 0}");
    // Sends the last entry of the table again, the upgrade with version 8, so that entry has to
    // stay last. The answer names the version the server does speak.
    Reply old_version = co_await call(cases[std::size(cases) - 1].call);
    EXPECT_EQ(old_version.header("Sec-WebSocket-Version"), "13");
  });
}

class RestoredStateTest : public WebTest {
 protected:
  // The file has to be there before the base class sets up the application, which restores its
  // clients from it. The temporary stream is closed at the end of its statement, so the file is
  // complete by then.
  void SetUp() override {
    // Saved while both apps were connected.
    std::ofstream(home.path() / "state.json")
        << R"({"clients": [{"id": "A", "name": "A", "online": true, "last_seen": 1766312345.5, "runs": []},)"
        << R"( {"id": "B", "name": "B", "online": true, "last_seen": 1766312346.5, "runs": []}]})";
    WebTest::SetUp();
  }
  StateFile state_file_choice() override { return home.path() / "state.json"; }
};

TEST_F(RestoredStateTest, HealthCountsNoRestoredAppAsOnline) {
  // Both clients were restored, so the 0 below comes from their being offline and not from an
  // empty list.
  ASSERT_EQ(app->hub().clients().size(), 2u);
  run([&]() -> awaitable<void> {
    Reply health = co_await call(get("/healthz"));
    EXPECT_EQ(health.body, "{\"ok\": true, \"clients\": 0}");
  });
}

TEST_F(LoginTest, MissingIndexIsNotFound) {
  // Removed after the application was set up, so the 404 shows that the page is looked for at the
  // time of the request.
  std::filesystem::remove(home.path() / "static" / "index.html");
  run([&]() -> awaitable<void> {
    Reply page = co_await call(get("/"));
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  });
}

TEST(SecurityHeaders, KeepWhatTheAnswerSetAndAddTheRest) {
  // No server is needed: the middleware is called directly with a handler of the test's own. run()
  // returns once the coroutine has ended, and only then is out read.
  asio::io_context ioc;
  net::Response out;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        net::Request request;
        const net::Next next = [](net::Request&) -> awaitable<net::Response> {
          net::Response r = net::Response::error(500, "x");
          // Written in lower case and with a value other than the default DENY. One header with
          // SAMEORIGIN afterwards shows that names match without regard to case and that the
          // handler's value wins.
          r.headers.set("x-frame-options", "SAMEORIGIN");
          co_return r;
        };
        out = co_await security_headers(request, next);
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(out.headers.get_all("X-Frame-Options").size(), 1u);
  EXPECT_EQ(out.headers.get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(out.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(out.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(out.status, 500);
}

}  // namespace
}  // namespace vasmid::web::testing

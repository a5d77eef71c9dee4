/*
 * Starts an application and its server for each test and drives them from a client coroutine on
 * the same loop. SetUp creates the configuration first, then the loop, the application and the
 * server, since each later one is built from the earlier ones; TearDown goes the other way. The
 * configuration is shared with the running application, so users can be added after the start. A
 * login takes two requests, and the cookie of the first one authorizes the second.
 */
#include "support.hpp"

#include <boost/asio/co_spawn.hpp>

#include <fstream>

#include "accounts/codecs.hpp"
#include "accounts/crypto.hpp"
#include "accounts/recovery.hpp"
#include "accounts/totp.hpp"
#include "accounts/two_factor.hpp"
#include "json/json.hpp"

namespace vasmid::web::testing {

std::string cheap_hash(std::string_view password) {
  const std::string salt = accounts::random_bytes(16);
  // The iteration count stands in the text and again in the pbkdf2_sha256 call; the two must
  // agree, or no password would match the hash. The random salt makes each result different, even
  // for equal passwords.
  return "pbkdf2$1000$" + accounts::base64_encode(salt) + "$" +
         accounts::base64_encode(accounts::pbkdf2_sha256(password, salt, 1000, 32));
}

std::string login_body(std::string_view user, std::string_view password) {
  json::Object body;
  body.set("username", user);
  body.set("password", password);
  return json::dump(body);
}

std::string code_body(std::string_view code) {
  json::Object body;
  body.set("code", code);
  return json::dump(body);
}

void write_static_files(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "index.html") << "<!doctype html><title>Vasmid</title>";
  std::ofstream(folder / "app.js") << "console.log('ok');";
}

HeaderList one_header(std::string name, std::string value) {
  HeaderList list;
  list.emplace_back(std::move(name), std::move(value));
  return list;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WebTest::SetUp() {
  cfg = std::make_shared<accounts::ServerConfig>();
  cfg->path = home.path() / "config.json";
  cfg->secret = "test-secret-\xc3\xbc";
  cfg->client_token = "client-token-0123456789abcdef";
  write_static_files(home.path() / "static");
  ioc = std::make_unique<asio::io_context>();
  app = create_app(ioc->get_executor(), cfg, state_file_choice(), home.path() / "static");
  net::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so the real number can be read from the server only
  // after start().
  options.port = 0;
  server = std::make_unique<net::Server>(*ioc, app->router(), options);
  server->start();
  port = server->port();
}

void WebTest::TearDown() {
  // As the runner does: listener, application, and the loop last.
  server.reset();
  // The server was given this application's router, so it has to be gone before the application
  // is.
  app.reset();
  ioc.reset();
}

// body is kept as a parameter until run returns, because a coroutine lambda reads its captures
// from the closure object and not from its own frame.
void WebTest::run(std::function<asio::awaitable<void>()> body, double timeout_s) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(*ioc, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    // The listening server always has work pending, so without this stop the loop would run on
    // until the timeout.
    ioc->stop();
  });
  // A stopped io_context returns from run_for at once. The restart lets one test call run more
  // than once.
  ioc->restart();
  ioc->run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_s)));
  ASSERT_TRUE(done) << "the test's client did not finish within " << timeout_s << " s";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      FAIL() << "the test's client failed: " << e.what();
    }
  }
}

void WebTest::add_user(const std::string& name, const std::string& password, bool with_2fa) {
  json::Object entry;
  entry.set("pw", cheap_hash(password));
  cfg->users.set(name, std::move(entry));
  if (with_2fa) {
    const std::string secret = accounts::totp::new_secret();
    std::vector<std::string> codes = accounts::totp::new_recovery_codes();
    std::vector<std::string> hashes;
    // The configuration receives only the hashes; the plain codes stay in the fixture for tests to
    // send.
    for (const auto& c : codes) hashes.push_back(accounts::totp::hash_recovery(c));
    enable_2fa(*cfg, name, secret, hashes, -1);
    totp_secret[name] = secret;
    recovery_codes[name] = codes;
  } else {
    cfg->save();
  }
}

Call WebTest::with_cookie(Call call, const std::string& token) {
  call.headers.emplace_back("Cookie", "vasmid_session=" + token);
  return call;
}

Call WebTest::post(std::string target, std::string body, HeaderList headers) {
  return Call{"POST", std::move(target), std::move(body), std::move(headers)};
}

Call WebTest::get(std::string target, HeaderList headers) {
  return Call{"GET", std::move(target), {}, std::move(headers)};
}

awaitable<std::string> WebTest::full_login(const std::string& name, const std::string& password) {
  Reply login = co_await call(post("/api/login", login_body(name, password)));
  if (login.status != 200) throw std::runtime_error("login failed: " + login.body);
  const std::string partial = login.cookie("vasmid_session").value_or("");
  // at() throws for a user who was added without a second factor, which ends the client with an
  // error.
  const std::string code = accounts::totp::now_code(totp_secret.at(name));
  Reply verify = co_await call(with_cookie(post("/api/2fa/verify", code_body(code)), partial));
  if (verify.status != 200) throw std::runtime_error("verify failed: " + verify.body);
  co_return verify.cookie("vasmid_session").value_or("");
}

}  // namespace vasmid::web::testing

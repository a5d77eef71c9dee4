#include "web/login.hpp"

#include "accounts/two_factor.hpp"
#include "hub/version.hpp"
#include "web/app.hpp"
#include "web/json_util.hpp"
#include "web/session.hpp"

namespace vasmid::web::handlers {

const net::BodyRecord& login_body() {
  static const net::BodyRecord record{{
      net::Field::required("username", net::FieldType::string),
      net::Field::required("password", net::FieldType::string),
  }};
  return record;
}

awaitable<net::Response> login(App& app, net::Request& request) {
  const std::string& username = request.record.find("username")->as_string();
  const std::string& password = request.record.find("password")->as_string();
  const std::string key = request.client.empty() ? std::string("?") : request.client;
  app.refresh_config();

  // The key derivation runs off the loop, so other attempts arrive while it
  // runs: this one counts against its key from the throttle check until it is
  // settled. At most 8 checks of a key run and at most 8 failures are stored
  // within the window, however many attempts arrive together.
  FailureLog::Attempt attempt = app.failures.reserve(key);
  const bool right = co_await app.check_user(username, password);
  // No wait between settling and recording the failure.
  attempt.settle();
  if (!right) co_await app.failures.failed(key, 401, "Benutzername oder Passwort falsch");
  // A success clears the address's history, whichever user logged in.
  app.failures.clear(key);
  // The stage and the cookie's signature follow the file as it is after the wait.
  app.refresh_config();

  const Stage stage = has_2fa(app.cfg(), username) ? Stage::otp : Stage::setup_2fa;
  net::Response response = net::Response::json(object_of({{"user", username}, {"next", name_of(stage)}}));
  set_session(app.cfg(), request, response, username, stage);
  co_return response;
}

awaitable<net::Response> logout(App&, net::Request& request) {
  // Only the browser forgets the token; a copy stays valid until its expiry.
  net::Response response = net::Response::json(object_of({{"ok", true}}));
  clear_session(request, response);
  co_return response;
}

awaitable<net::Response> me(App& app, net::Request& request) {
  const Session session = session_of(app.refresh_config(), request);
  co_return net::Response::json(object_of(
      {{"user", session.user}, {"stage", name_of(session.stage)}, {"server_version", hub::SERVER_VERSION}}));
}

}  // namespace vasmid::web::handlers

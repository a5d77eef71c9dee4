// None of these routes waits except for the configuration lock, which enable
// and verify take first, and in the pause of a failure, so the stage test, the
// throttle, the code check and the storing of the second factor each run as
// one step: two setup calls always hand out the same secret, and of two valid
// enables of one user only the first finds the pending secret. The lock is let
// go before the pause.

#include "web/two_factor_routes.hpp"

#include "accounts/recovery.hpp"
#include "accounts/totp.hpp"
#include "accounts/two_factor.hpp"
#include "web/app.hpp"
#include "web/json_util.hpp"
#include "web/session.hpp"

namespace vasmid::web::handlers {

namespace {

std::string throttle_key(std::string_view user) { return "2fa:" + std::string(user); }

}  // namespace

const net::BodyRecord& code_body() {
  static const net::BodyRecord record{{net::Field::required("code", net::FieldType::string)}};
  return record;
}

awaitable<net::Response> twofa_setup(App& app, net::Request& request) {
  const Session session = session_of(app.refresh_config(), request);
  if (session.stage != Stage::setup_2fa || has_2fa(app.cfg(), session.user)) {
    throw net::HttpError(403, "2FA ist bereits eingerichtet");
  }
  auto pending = app.setup_secrets.find(session.user);
  if (pending == app.setup_secrets.end() || pending->second.empty()) {
    pending = app.setup_secrets.insert_or_assign(session.user, accounts::totp::new_secret()).first;
  }
  const std::string secret = pending->second;
  const std::string uri = accounts::totp::otpauth_uri(secret, session.user);
  // A failing QR encoder fails the request; the pending secret stays stored.
  std::string qr = accounts::totp::qr_svg(uri);
  co_return net::Response::json(object_of({{"secret", secret}, {"uri", uri}, {"qr_svg", std::move(qr)}}));
}

awaitable<net::Response> twofa_enable(App& app, net::Request& request) {
  accounts::ConfigLock lock = co_await app.lock_config();  // refreshed under it
  const Session session = session_of(app.cfg(), request);
  auto pending = app.setup_secrets.find(session.user);
  if (session.stage != Stage::setup_2fa || pending == app.setup_secrets.end() || pending->second.empty()) {
    throw net::HttpError(403, "Erst die Einrichtung starten");
  }
  const std::string key = throttle_key(session.user);
  app.failures.throttle(key);
  // Every step of the window counts: the secret has never been used.
  const std::optional<std::int64_t> step =
      accounts::totp::verify(pending->second, request.record.find("code")->as_string());
  if (!step) {
    // The pending secret stays for the next try.
    lock.release();
    co_await app.failures.failed(
        key, 401, "Code stimmt nicht \u2013 Uhrzeit des Handys pr\u00fcfen und den aktuellen Code eingeben");
  }
  std::vector<std::string> codes = accounts::totp::new_recovery_codes();
  const std::string secret = std::move(pending->second);
  app.setup_secrets.erase(pending);
  std::vector<std::string> hashes;
  hashes.reserve(codes.size());
  for (const std::string& code : codes) hashes.push_back(accounts::totp::hash_recovery(code));
  // The stored step is the replay guard: this code cannot sign in again.
  enable_2fa(app.cfg(), session.user, secret, hashes, *step);
  app.failures.clear(key);

  json::Array plain;
  plain.reserve(codes.size());
  // The only place where the plain recovery codes leave the server.
  for (std::string& code : codes) plain.emplace_back(std::move(code));
  net::Response response = net::Response::json(object_of({{"user", session.user}, {"recovery_codes", std::move(plain)}}));
  set_session(app.cfg(), request, response, session.user, Stage::full);
  co_return response;
}

awaitable<net::Response> twofa_verify(App& app, net::Request& request) {
  accounts::ConfigLock lock = co_await app.lock_config();  // refreshed under it
  const Session session = session_of(app.cfg(), request);
  if (session.stage != Stage::otp) throw net::HttpError(403, "Kein Code erwartet");
  const std::string key = throttle_key(session.user);
  app.failures.throttle(key);
  const accounts::SecondFactor used = check_2fa(app.cfg(), session.user, request.record.find("code")->as_string());
  lock.release();
  if (used == accounts::SecondFactor::none) co_await app.failures.failed(key, 401, "Code ung\u00fcltig");
  app.failures.clear(key);

  std::int64_t left = 0;
  if (const json::Object* entry = app.cfg().user(session.user)) {
    if (const json::Value* recovery = entry->find("recovery"); recovery && recovery->is_array()) {
      left = static_cast<std::int64_t>(recovery->as_array().size());
    }
  }
  net::Response response = net::Response::json(object_of(
      {{"user", session.user}, {"used", accounts::name_of(used)}, {"recovery_left", json::Value(static_cast<long long>(left))}}));
  set_session(app.cfg(), request, response, session.user, Stage::full);
  co_return response;
}

}  // namespace vasmid::web::handlers

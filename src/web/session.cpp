/*
 * Keeps browser logins without a table on the server: a cookie carries user, stage and expiry,
 * signed with the configuration's secret. Writing runs from set_session through sign_session;
 * reading runs from user_of through session_of, request_session and read_session to accept. Both
 * directions must agree on the payload's members and on the exact text that is signed. Because
 * accept looks the user up again each time, removing a user ends that user's sessions at the next
 * request, and tokens signed with an earlier secret no longer match.
 */
#include "web/session.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "accounts/codecs.hpp"
#include "accounts/crypto.hpp"
#include "accounts/two_factor.hpp"
#include "json/json.hpp"
#include "loop/task.hpp"
#include "net/proxy.hpp"
#include "web/json_util.hpp"

namespace vasmid::web {

namespace {

// One table serves both directions. A stage missing here would be signed with an empty name, and
// accept would then refuse the token.
constexpr std::pair<Stage, std::string_view> kStageNames[] = {
    {Stage::full, "full"},
    {Stage::setup_2fa, "setup_2fa"},
    {Stage::otp, "otp"},
};

// Only signed tokens reach this, and this server signs no other stage.
std::optional<Stage> stage_named(std::string_view name) {
  for (const auto& [stage, text] : kStageNames) {
    if (text == name) return stage;
  }
  return std::nullopt;
}

// The HMAC covers the encoded payload, not the JSON inside it, so accept can check it before
// decoding anything.
std::string signature_of(const accounts::ServerConfig& cfg, std::string_view payload) {
  return accounts::hmac_sha256_hex(cfg.secret, payload);
}

// Whether expiry e (a JSON number) lies before now. Anything but a number
// counts as expired: sign_session never writes one.
bool expired(const json::Value* e, double now) {
  // A missing expiry is read as 0, the start of the epoch, and so lies before any present time.
  if (e == nullptr) return 0.0 < now;
  switch (e->kind()) {
    case json::Kind::integer:
      // Strictly before: an expiry of 1000 still holds at 1000.0 and has passed at 1000.5.
      return static_cast<double>(e->as_int()) < now;
    case json::Kind::number:
      return !(e->as_double() >= now);  // NaN is expired too
    case json::Kind::big_integer:
      // The number does not fit into 64 bits, so its sign decides: negative is long past, positive
      // is far in the future.
      return e->as_big().text.starts_with('-');
    default:
      return true;
  }
}

std::optional<Session> accept(const accounts::ServerConfig& cfg, std::string_view token, double now) {
  // Neither base64url nor hex contains a dot, so a token from sign_session has exactly one:
  // "abc=.12ef" splits into payload "abc=" and signature "12ef".
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = token.substr(0, dot);
  const std::string_view signature = token.substr(dot + 1);
  // Compared in constant time: the signature guards every browser session.
  if (!accounts::constant_time_equal(signature_of(cfg, payload), signature)) return std::nullopt;

  std::optional<std::string> bytes = accounts::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  json::Value value;
  try {
    value = json::parse(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::nullopt;

  if (expired(object->find("e"), now)) return std::nullopt;
  const json::Value* u = object->find("u");
  if (u == nullptr || !u->is_string() || cfg.user(u->as_string()) == nullptr) return std::nullopt;
  const json::Value* s = object->find("s");
  // A token without s counts as full and must then pass the second-factor check below. An s that
  // is no string or names no known stage leaves the optional empty, and the token is refused.
  std::optional<Stage> stage = Stage::full;
  if (s != nullptr) stage = s->is_string() ? stage_named(s->as_string()) : std::nullopt;
  if (!stage) return std::nullopt;
  // A full session exists only while its user has a second factor.
  if (*stage == Stage::full && !has_2fa(cfg, u->as_string())) return std::nullopt;
  // The name is copied out, because u points into value, which ends with this function.
  return Session{u->as_string(), *stage};
}

}  // namespace

std::string_view name_of(Stage stage) {
  for (const auto& [known, text] : kStageNames) {
    if (known == stage) return text;
  }
  return "";
}

std::int64_t session_lifetime_s(const accounts::ServerConfig& cfg, Stage stage) {
  if (stage != Stage::full) return std::int64_t{PARTIAL_MINUTES} * 60;
  // Division truncates toward zero, so kMax * 3600 and kMin * 3600 both stay within int64.
  // Ordinary values pass unchanged: 12 hours give 43200 s. Negative hours are allowed and produce
  // a session that has already expired.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 3600;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 3600;
  // A config.json may hold any integer; saturate rather than overflow.
  if (cfg.session_hours > kMax) return kMax * 3600;
  if (cfg.session_hours < kMin) return kMin * 3600;
  return cfg.session_hours * 3600;
}

std::string sign_session(const accounts::ServerConfig& cfg, std::string_view user, Stage stage) {
  return sign_session(cfg, user, stage, loop::wall_now());
}

std::string sign_session(const accounts::ServerConfig& cfg, std::string_view user, Stage stage, double now) {
  // The fraction is dropped, so a session ends up to a second early: 1000.7 plus 43200 gives
  // 44200.
  const double expiry = std::trunc(now + static_cast<double>(session_lifetime_s(cfg, stage)));
  constexpr double kLimit = 9.2e18;  // inside int64 either way
  // Clamped before the cast, because converting a double outside the int64 range is undefined. A
  // saturated lifetime of about 9.223e18 ends up at 9.2e18 here.
  const std::int64_t e = static_cast<std::int64_t>(std::fmax(-kLimit, std::fmin(kLimit, expiry)));
  const std::string text = json::dump(object_of({{"u", user}, {"e", json::Value(static_cast<long long>(e))},
                                                 {"s", name_of(stage)}}));
  std::string token = accounts::base64url_encode(text, /*pad=*/true);
  // Signed before the dot is appended, so the signature covers exactly the part that accept cuts
  // off in front of the last dot.
  const std::string signature = signature_of(cfg, token);
  token += '.';
  token += signature;
  return token;
}

std::optional<Session> read_session(const accounts::ServerConfig& cfg, std::optional<std::string_view> token) {
  return read_session(cfg, token, loop::wall_now());
}

std::optional<Session> read_session(const accounts::ServerConfig& cfg, std::optional<std::string_view> token,
                                    double now) {
  if (!token || token->empty()) return std::nullopt;
  try {
    return accept(cfg, *token, now);
  } catch (const std::exception&) {
    // Nothing here waits, so no cancellation can pass; a token never fails the request.
    return std::nullopt;
  }
}

namespace {

// The session cookie's attributes, the same when it is set and when it is deleted.
net::Cookie session_cookie(const net::Request& request) {
  net::Cookie cookie;
  cookie.name = std::string(COOKIE);
  cookie.path = "/";
  cookie.same_site = "strict";
  cookie.http_only = true;
  // Follows the current request: a browser does not normally return a Secure cookie over plain
  // HTTP, so a login made there would be lost.
  cookie.secure = net::over_https(request);
  return cookie;
}

}  // namespace

void set_session(const accounts::ServerConfig& cfg, const net::Request& request, net::Response& response,
                 std::string_view user, Stage stage) {
  net::Cookie cookie = session_cookie(request);
  cookie.value = sign_session(cfg, user, stage);
  // Same lifetime as in the token. This one only tells the browser when to drop the cookie; the
  // expiry inside the token is what accept enforces.
  cookie.max_age = session_lifetime_s(cfg, stage);
  response.set_cookie(cookie);
}

void clear_session(const net::Request& request, net::Response& response) {
  // A browser removes a cookie only when name and path match the stored one, hence the shared
  // helper.
  response.delete_cookie(session_cookie(request));
}

std::optional<Session> request_session(const accounts::ServerConfig& cfg, const net::Request& request) {
  const std::optional<std::string> cookie = request.cookie(COOKIE);
  // The view points into the local cookie, which lives until the return; the Session handed back
  // owns its strings.
  return read_session(cfg, cookie ? std::optional<std::string_view>(*cookie) : std::nullopt);
}

// Accepts any stage, so that me can also answer a browser that is still between password and
// second factor. Handlers that need a finished login use user_of.
Session session_of(const accounts::ServerConfig& cfg, const net::Request& request) {
  std::optional<Session> session = request_session(cfg, request);
  if (!session) throw net::HttpError(401, "Nicht angemeldet");
  return std::move(*session);
}

std::string user_of(const accounts::ServerConfig& cfg, const net::Request& request) {
  Session session = session_of(cfg, request);
  // 403 rather than 401: the user is known, but the second step is still open.
  if (session.stage != Stage::full) throw net::HttpError(403, "Zwei-Faktor-Anmeldung nicht abgeschlossen");
  return std::move(session.user);
}

}  // namespace vasmid::web

#pragma once
// The signed, self-contained session token and its cookie. The server keeps no
// session table: a token names user, expiry and login stage and is signed with
// the configuration's secret.
//
// Token: base64url(payload JSON, with "=" padding) + "." + HMAC-SHA256 hex of
// that encoded text under the UTF-8 bytes of the secret. The payload is
// {"u": user, "e": expiry second, "s": stage} in the system's one-line form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/config.hpp"
#include "net/http.hpp"

namespace vasmid::web {

inline constexpr std::string_view COOKIE = "vasmid_session";
// Lifetime of the partial stages, in minutes.
inline constexpr int PARTIAL_MINUTES = 10;

// How far a browser login has come. A password alone gives a partial stage:
// setup_2fa for a user without a second factor, otp for one with it.
enum class Stage { full, setup_2fa, otp };

// The stage's text in a token and in answers: "full", "setup_2fa", "otp".
std::string_view name_of(Stage stage);

struct Session {
  std::string user;
  Stage stage;
  friend bool operator==(const Session&, const Session&) = default;
};

// Seconds a token and its cookie live: session_hours for full, PARTIAL_MINUTES
// for the partial stages.
std::int64_t session_lifetime_s(const accounts::ServerConfig& cfg, Stage stage);

// Signs a token for user and stage, expiring at the whole second of now + lifetime.
std::string sign_session(const accounts::ServerConfig& cfg, std::string_view user, Stage stage = Stage::full);
std::string sign_session(const accounts::ServerConfig& cfg, std::string_view user, Stage stage, double now);

// The session of an acceptable token; nullopt for every other token text (it
// never throws). Accepted up to and including the instant of its expiry; a
// full one only while its user has a second factor. A token without a stage
// is a full one.
std::optional<Session> read_session(const accounts::ServerConfig& cfg, std::optional<std::string_view> token);
std::optional<Session> read_session(const accounts::ServerConfig& cfg, std::optional<std::string_view> token,
                                    double now);

// Sets the session cookie on the response: HttpOnly, SameSite=strict, Path=/,
// Max-Age by stage, Secure when the request came over HTTPS (net::over_https).
void set_session(const accounts::ServerConfig& cfg, const net::Request& request, net::Response& response,
                 std::string_view user, Stage stage);

// Tells the browser to delete the session cookie: an empty value, Max-Age=0,
// and the attributes that set_session gives it.
void clear_session(const net::Request& request, net::Response& response);

// The session that the request's cookie carries, of any stage; nullopt without one.
std::optional<Session> request_session(const accounts::ServerConfig& cfg, const net::Request& request);

// The request's session of any stage; HttpError 401 "Nicht angemeldet" without one.
Session session_of(const accounts::ServerConfig& cfg, const net::Request& request);

// The user of a full session; 401 as session_of, 403 "Zwei-Faktor-Anmeldung
// nicht abgeschlossen" for a partial stage.
std::string user_of(const accounts::ServerConfig& cfg, const net::Request& request);

}  // namespace vasmid::web

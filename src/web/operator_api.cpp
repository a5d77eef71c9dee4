/*
 * Lets a logged-in operator read the hub's snapshot, send a reply or a stop to one connected app,
 * and reset the hub. Each handler starts with user_of on a refreshed configuration, which throws
 * before anything is read or sent unless the session is full. reply and stop then build a message
 * from the validated body record and hand it to deliver, which reports a missing connection as an
 * error.
 */
#include "web/operator_api.hpp"

#include <cstdint>
#include <string_view>

#include "hub/protocol.hpp"
#include "json/convert.hpp"
#include "loop/log.hpp"
#include "web/app.hpp"
#include "web/json_util.hpp"
#include "web/session.hpp"

namespace vasmid::web::handlers {

namespace {

inline constexpr std::size_t MAX_ANSWERS = 10;
inline constexpr std::size_t MAX_MESSAGE_CODE_POINTS = 20000;
inline constexpr std::string_view NOT_CONNECTED = "Der Vasmid-Client ist gerade nicht verbunden.";

// The result of find is dereferenced unchecked, so name must be a string field of the route's body
// record, either required or with a default.
const std::string& text_member(const json::Object& record, std::string_view name) {
  return record.find(name)->as_string();
}

// Sends msg to the app that body's client_id names: {"ok": true}, or 409 when
// the app has no connection.
awaitable<net::Response> deliver(App& app, const json::Object& body, json::Object msg) {
  // client_id only selects the app; neither reply nor stop copies it into the message.
  std::string client_id = text_member(body, "client_id");
  const bool delivered = co_await to_client(app.hub(), std::move(client_id), std::move(msg));
  if (!delivered) throw net::HttpError(409, std::string(NOT_CONNECTED));
  co_return net::Response::json(object_of({{"ok", true}}));
}

}  // namespace

const net::BodyRecord& reply_body() {
  using net::Field;
  using net::FieldType;
  // Thanks to the defaults, reply can read each optional field without testing for its presence.
  // Only answers may be null, which is also its default, and reply treats null differently from an
  // empty list.
  static const net::BodyRecord record{{
      Field::required("client_id", FieldType::string),
      Field::required("run_id", FieldType::integer),
      Field::optional("text", FieldType::string, ""),
      Field::optional("request_id", FieldType::string, ""),
      Field::optional("answers", FieldType::list_of_objects, nullptr, /*nullable=*/true),
      Field::optional("message", FieldType::string, ""),
  }};
  return record;
}

const net::BodyRecord& stop_body() {
  using net::Field;
  using net::FieldType;
  static const net::BodyRecord record{{
      Field::required("client_id", FieldType::string),
      Field::required("run_id", FieldType::integer),
  }};
  return record;
}

awaitable<net::Response> state(App& app, net::Request& request) {
  // Called for its check alone; the user name is not needed here.
  user_of(app.refresh_config(), request);
  // Written without a wait: one consistent view of the hub.
  net::Response response;
  // The snapshot is already JSON text and goes into the body as it is, so the content type is set
  // by hand.
  response.headers.set("Content-Type", "application/json");
  response.body = app.hub().snapshot_text();
  co_return response;
}

awaitable<net::Response> reply(App& app, net::Request& request) {
  const std::string user = user_of(app.refresh_config(), request);
  const json::Object& body = request.record;
  const std::string& text = text_member(body, "text");
  const std::string& request_id = text_member(body, "request_id");
  const json::Value& answers = *body.find("answers");
  // Null is tested first, because only a list may be read as an array. Blank text with null or []
  // is refused below, while blank text with one answer goes through.
  const bool no_answers = answers.is_null() || answers.as_array().empty();
  // Blank as a strip sees it: white space in the Unicode sense.
  if (json::strip_space(text).empty() && no_answers) throw net::HttpError(400, "Leere Antwort");

  // An empty request_id, which is also the default, makes this a free message instead of a reply
  // to a request; the field is sent in both cases.
  json::Object msg = object_of({
      {"type", request_id.empty() ? "message" : "reply"},
      {"run_id", *body.find("run_id")},
      {"request_id", request_id},
      {"text", text},
      {"user", user},
  });
  // Only with answers (an empty list included) does the message travel along.
  if (!answers.is_null()) {
    const json::Array& all = answers.as_array();
    // Keeps the first answers only: 12 become 10, 3 stay 3. The min also keeps the end iterator
    // inside a shorter array.
    msg.set("answers", json::Array(all.begin(), all.begin() + std::min(all.size(), MAX_ANSWERS)));
    // Cut by code points, not bytes, so a character such as ü counts once and is never split.
    msg.set("message", json::cut_code_points(text_member(body, "message"), MAX_MESSAGE_CODE_POINTS));
  }
  co_return co_await deliver(app, body, std::move(msg));
}

awaitable<net::Response> stop(App& app, net::Request& request) {
  const std::string user = user_of(app.refresh_config(), request);
  const json::Object& body = request.record;
  // run_id can be dereferenced directly because stop_body requires it.
  json::Object msg = object_of({{"type", "stop"}, {"run_id", *body.find("run_id")}, {"user", user}});
  co_return co_await deliver(app, body, std::move(msg));
}

awaitable<net::Response> reset(App& app, net::Request& request) {
  const std::string user = user_of(app.refresh_config(), request);
  // Logged before the wait, so the request is on record even if the reset does not complete.
  log().info("reset requested by {}", user);
  const std::int64_t forgotten = co_await app.hub().reset();
  co_return net::Response::json(object_of({{"ok", true}, {"apps", json::Value(static_cast<long long>(forgotten))}}));
}

}  // namespace vasmid::web::handlers

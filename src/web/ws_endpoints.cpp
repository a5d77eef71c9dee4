// The app endpoint /api/client and the browser endpoint /api/web.

#include "web/ws_endpoints.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <string>

#include "accounts/crypto.hpp"
#include "hub/hub.hpp"
#include "hub/log_failure.hpp"
#include "json/convert.hpp"
#include "json/json.hpp"
#include "loop/task.hpp"
#include "web/app.hpp"
#include "web/handlers.hpp"

namespace vasmid::web {

namespace asio = boost::asio;

asio::awaitable<void> WsConnection::send_text(hub::Text text) { co_await socket_->send_shared(std::move(text)); }

asio::awaitable<void> WsConnection::close(std::optional<int> code) {
  if (code) {
    co_await socket_->close(*code);
  } else {
    co_await socket_->close();
  }
}

namespace handlers {

namespace {

// The app id named by a first message: its "client" member as text, "client"
// when that is missing or empty. A non-string value takes its JSON text
// (a number its digits).
std::string app_id_of(const json::Value& first) {
  const json::Value* client = first.find("client");
  if (json::is_empty(client)) return "client";
  return json::text_form(*client);
}

}  // namespace

awaitable<void> client_ws(App& app, net::PendingWebSocket& pending) {
  const std::string token = pending.query_param("token").value_or(std::string());
  // Compared in constant time over the UTF-8 bytes: the token guards every app
  // connection. A refusal leaves no trace: no log line, no watchdog, no hub change.
  if (!accounts::constant_time_equal(token, app.cfg().client_token)) {
    co_await pending.refuse(4401);
    co_return;
  }
  const std::shared_ptr<net::WebSocket> socket = co_await pending.accept();
  const auto conn = std::make_shared<WsConnection>(socket);
  hub::Hub& hub = app.hub();
  hub.start_watchdog();

  std::optional<std::string> app_id;
  std::exception_ptr cancelled;
  try {
    // Frames land in locals first: GCC 12 mishandles temporaries inside co_await expressions.
    std::string frame = co_await socket->receive_text();
    json::Value first = json::parse(frame);
    if (!first.is_object()) throw hub::ProtocolError("the first message is not a JSON object");
    app_id = app_id_of(first);

    hub::ClientPtr client;
    if (const hub::ClientPtr* known = hub.clients.find(*app_id)) {
      client = *known;
    } else {
      client = std::make_shared<hub::ClientState>(hub::ClientState{.id = *app_id, .name = json::Value(*app_id)});
    }
    if (hub::ConnectionPtr older = client->ws) {
      try {
        co_await older->close(std::nullopt);
      } catch (const std::exception&) {
        if (loop::is_cancellation(std::current_exception())) throw;
      }
    }
    const double now = hub.clock();
    client->ws = conn;
    client->online = true;
    client->last_seen = now;
    // A record the table holds already keeps its place.
    hub.clients.set(*app_id, client);
    co_await hub.client_message(client, std::move(first));

    for (;;) {
      frame = co_await socket->receive_text();
      json::Value msg = json::parse(frame);
      client->last_seen = hub.clock();
      co_await hub.client_message(client, std::move(msg));
    }
  } catch (const net::PeerDisconnected&) {
    // The app went away: the usual end of a connection.
  } catch (...) {
    if (loop::is_cancellation(std::current_exception())) {
      cancelled = std::current_exception();
    } else {
      hub::log_failure("client connection failed", std::current_exception());
    }
  }

  // Only the current connection marks its app offline: a replaced connection,
  // an app that a reset forgot or the watchdog took offline changes nothing.
  if (app_id) {
    if (const hub::ClientPtr* current = hub.clients.find(*app_id); current && (*current)->ws == conn) {
      const hub::ClientPtr client = *current;
      client->ws = nullptr;
      client->online = false;
      if (cancelled) co_await asio::this_coro::reset_cancellation_state();
      hub::Text offline = hub::client_text(*client);
      co_await hub.broadcast_text(std::move(offline));
      hub.schedule_save();
    }
  }
  if (cancelled) std::rethrow_exception(cancelled);
}

awaitable<void> web_ws(App& app, net::PendingWebSocket& pending) {
  const std::optional<Session> session = request_session(app.cfg(), pending.request());
  if (!session || session->stage != FULL) {
    co_await pending.refuse(4401);
    co_return;
  }
  const std::shared_ptr<net::WebSocket> socket = co_await pending.accept();
  const auto conn = std::make_shared<WsConnection>(socket);
  hub::Hub& hub = app.hub();

  // Joining the set and starting the snapshot's send form one step: a broadcast
  // that starts afterwards can only queue behind the snapshot.
  hub.browsers.insert(conn);
  // Leaving is no failure when a failed broadcast send removed it already. No
  // guard object: a handler destroyed unresumed at shutdown must not touch the hub.
  try {
    std::string snapshot = hub.snapshot_text();
    co_await socket->send_text(std::move(snapshot));
    for (;;) co_await socket->receive_text();  // a browser's frames have no effect
  } catch (const net::PeerDisconnected&) {
    hub.browsers.erase(conn);
    co_return;
  } catch (...) {
    hub.browsers.erase(conn);
    throw;
  }
}

}  // namespace handlers
}  // namespace vasmid::web

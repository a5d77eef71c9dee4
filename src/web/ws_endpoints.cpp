#include "web/ws_endpoints.hpp"

#include <exception>
#include <string>

#include "accounts/crypto.hpp"
#include "hub/hub.hpp"
#include "hub/protocol.hpp"
#include "hub/watchdog.hpp"
#include "json/convert.hpp"
#include "json/json.hpp"
#include "loop/log.hpp"
#include "loop/task.hpp"
#include "web/app.hpp"
#include "web/session.hpp"

namespace vasmid::web {

namespace asio = boost::asio;

asio::awaitable<void> WsTransport::write(std::span<const hub::Text> frames) { co_await socket_->send_frames(frames); }

std::string WsTransport::address() const { return socket_->request().client; }

asio::awaitable<void> WsTransport::close(std::optional<int> code) {
  if (code) {
    co_await socket_->close(*code);
  } else {
    co_await socket_->close();
  }
}

namespace handlers {

using asio::awaitable;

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
  app.refresh_config();
  // Compared in constant time over the UTF-8 bytes: the token guards every app
  // connection. A refusal leaves no trace: no log line, no watchdog, no hub change.
  if (!accounts::constant_time_equal(token, app.cfg().client_token)) {
    co_await pending.refuse(4401);
    co_return;
  }
  const std::shared_ptr<net::WebSocket> socket = co_await pending.accept();
  hub::Hub& hub = app.hub();
  const hub::PeerPtr conn = hub.peer(std::make_shared<WsTransport>(socket), "app");
  start_watchdog(hub);

  std::optional<std::string> app_id;
  std::exception_ptr cancelled;
  try {
    // Frames land in locals first: GCC 12 mishandles temporaries inside co_await expressions.
    std::string frame = co_await socket->receive_text();
    json::Value first = json::parse(frame);
    if (!first.is_object()) throw hub::ProtocolError("the first message is not a JSON object");
    app_id = app_id_of(first);
    std::string id = *app_id;
    const hub::ClientPtr client = co_await hub.attach_app(std::move(id), conn);
    co_await client_message(hub, client, std::move(first));
    for (;;) {
      frame = co_await socket->receive_text();
      json::Value msg = json::parse(frame);
      co_await hub.app_frame(client, std::move(msg));
    }
  } catch (const net::PeerDisconnected&) {
    // The app went away: the usual end of a connection.
  } catch (const hub::ConnectionClosed&) {
    // Its connection was closed or fell behind while a message was handled.
  } catch (...) {
    if (loop::is_cancellation(std::current_exception())) {
      cancelled = std::current_exception();
    } else {
      log_failure("client connection failed", std::current_exception());
    }
  }
  if (app_id) {
    hub.detach_app(*app_id, conn);
  } else {
    conn->end();
  }
  if (cancelled) std::rethrow_exception(cancelled);
}

awaitable<void> web_ws(App& app, net::PendingWebSocket& pending) {
  app.refresh_config();
  const std::optional<Session> session = request_session(app.cfg(), pending.request());
  if (!session || session->stage != Stage::full) {
    co_await pending.refuse(4401);
    co_return;
  }
  const std::shared_ptr<net::WebSocket> socket = co_await pending.accept();
  hub::Hub& hub = app.hub();
  const hub::PeerPtr conn = hub.peer(std::make_shared<WsTransport>(socket), "browser");
  hub.join_browser(conn);
  // No guard object: a handler destroyed unresumed at shutdown must not touch the hub.
  try {
    for (;;) co_await socket->receive_text();  // a browser's frames have no effect
  } catch (const net::PeerDisconnected&) {
    hub.leave_browser(conn);
    co_return;
  } catch (...) {
    hub.leave_browser(conn);
    throw;
  }
}

}  // namespace handlers
}  // namespace vasmid::web

#pragma once
// The route handlers, each defined beside its peers (login.cpp,
// two_factor_routes.cpp, operator_api.cpp, ws_endpoints.cpp) and registered in
// one table by App::add_routes.

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "net/records.hpp"
#include "net/websocket.hpp"

namespace vasmid::web {

class App;

namespace handlers {

using boost::asio::awaitable;

// Body records, validated by the HTTP layer before the handler runs.
const net::BodyRecord& login_body();
const net::BodyRecord& code_body();
const net::BodyRecord& reply_body();
const net::BodyRecord& stop_body();

awaitable<net::Response> login(App& app, net::Request& request);
awaitable<net::Response> logout(App& app, net::Request& request);
awaitable<net::Response> me(App& app, net::Request& request);

awaitable<net::Response> twofa_setup(App& app, net::Request& request);
awaitable<net::Response> twofa_enable(App& app, net::Request& request);
awaitable<net::Response> twofa_verify(App& app, net::Request& request);

awaitable<net::Response> state(App& app, net::Request& request);
awaitable<net::Response> reply(App& app, net::Request& request);
awaitable<net::Response> stop(App& app, net::Request& request);
awaitable<net::Response> reset(App& app, net::Request& request);

awaitable<void> client_ws(App& app, net::PendingWebSocket& pending);
awaitable<void> web_ws(App& app, net::PendingWebSocket& pending);

}  // namespace handlers
}  // namespace vasmid::web

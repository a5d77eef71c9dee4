#pragma once
// GET /api/state, POST /api/reply, POST /api/stop, POST /api/reset: a user with
// a full session watches and steers the connected apps.

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "net/records.hpp"

namespace vasmid::web {

class App;

namespace handlers {

using boost::asio::awaitable;

const net::BodyRecord& reply_body();
const net::BodyRecord& stop_body();

awaitable<net::Response> state(App& app, net::Request& request);
awaitable<net::Response> reply(App& app, net::Request& request);
awaitable<net::Response> stop(App& app, net::Request& request);
awaitable<net::Response> reset(App& app, net::Request& request);

}  // namespace handlers
}  // namespace vasmid::web

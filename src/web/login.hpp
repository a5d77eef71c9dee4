#pragma once
// POST /api/login, POST /api/logout, GET /api/me: the password step of a browser
// login, its end, and who is logged in.

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "net/records.hpp"

namespace vasmid::web {

class App;

namespace handlers {

using boost::asio::awaitable;

// {"username", "password"}, both text.
const net::BodyRecord& login_body();

awaitable<net::Response> login(App& app, net::Request& request);
awaitable<net::Response> logout(App& app, net::Request& request);
awaitable<net::Response> me(App& app, net::Request& request);

}  // namespace handlers
}  // namespace vasmid::web

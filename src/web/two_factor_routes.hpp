#pragma once
// GET /api/2fa/setup, POST /api/2fa/enable, POST /api/2fa/verify: the second
// step of a browser login.

#include <boost/asio/awaitable.hpp>

#include "net/http.hpp"
#include "net/records.hpp"

namespace vasmid::web {

class App;

namespace handlers {

using boost::asio::awaitable;

// {"code"}, text: the body of enable and verify.
const net::BodyRecord& code_body();

awaitable<net::Response> twofa_setup(App& app, net::Request& request);
awaitable<net::Response> twofa_enable(App& app, net::Request& request);
awaitable<net::Response> twofa_verify(App& app, net::Request& request);

}  // namespace handlers
}  // namespace vasmid::web

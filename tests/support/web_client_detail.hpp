#pragma once
// Shared by the plain and the TLS client translation units.

#include <boost/beast/http.hpp>

#include "support/web_client.hpp"

namespace vasmid::web::testing::detail {

boost::beast::http::request<boost::beast::http::string_body> make_request(const Call& call, std::uint16_t port);
Reply to_reply(boost::beast::http::response<boost::beast::http::string_body>& res);

}  // namespace vasmid::web::testing::detail

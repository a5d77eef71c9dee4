#pragma once
// Serving one WebSocket route on an upgraded connection: the declarations that
// the HTTP connection needs. Each stream kind is defined in its own translation
// unit (websocket_plain.cpp, websocket_tls.cpp) from websocket_impl.hpp.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>

#include "net/detail/state.hpp"
#include "net/router.hpp"

namespace vasmid::net::detail {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

boost::asio::awaitable<void> serve_websocket(PlainStream stream, BeastRequest upgrade, Request request,
                                             const WebSocketHandler& handler, std::shared_ptr<ServerState> state);
boost::asio::awaitable<void> serve_websocket(TlsStream stream, BeastRequest upgrade, Request request,
                                             const WebSocketHandler& handler, std::shared_ptr<ServerState> state);

}  // namespace vasmid::net::detail

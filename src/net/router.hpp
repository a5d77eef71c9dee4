#pragma once
// The route table: HTTP routes by exact method and path, WebSocket routes,
// static folders under a path prefix, and one middleware hook around every
// HTTP response. A pure request -> response function (handle) that the server
// drives and tests can call directly. Lives on the loop thread; build it before
// serving starts and do not change it while serving.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "net/records.hpp"
#include "net/websocket.hpp"

namespace vasmid::net {

namespace asio = boost::asio;

// A route handler. The request is the layer's and lives until the answer is
// sent; a handler may co_await (a 0.8 s pause holds only its own request).
// Throwing HttpError answers {"detail": ...} with its status; any other
// ordinary error answers 500 {"detail": "Internal Server Error"} and is logged.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

// Hands the request on to the rest of the application and yields its answer
// (route answers, 404/405/422, error answers, static files alike).
using Next = std::function<asio::awaitable<Response>(Request&)>;
// The middleware hook around every HTTP response (not WebSocket connections).
using Middleware = std::function<asio::awaitable<Response>(Request&, const Next&)>;

// A WebSocket route handler: decide on the pending upgrade, refuse or accept,
// then talk. When it returns, an open connection is closed with 1000; when it
// fails with an ordinary error (PeerDisconnected excepted), that is logged at
// error level and the connection is closed with 1011.
using WebSocketHandler = std::function<asio::awaitable<void>(PendingWebSocket&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Exact method and path. A GET route answers HEAD too (same headers, no
  // body). Registering the same method and path twice replaces the handler.
  void route(std::string method, std::string path, Handler handler);
  // With a body record: the body is validated first (422 on a misfit) and the
  // handler finds the result in Request::record.
  void route(std::string method, std::string path, BodyRecord record, Handler handler);
  void get(std::string path, Handler handler) { route("GET", std::move(path), std::move(handler)); }
  void post(std::string path, Handler handler) { route("POST", std::move(path), std::move(handler)); }
  void post(std::string path, BodyRecord record, Handler handler) {
    route("POST", std::move(path), std::move(record), std::move(handler));
  }

  void websocket(std::string path, WebSocketHandler handler);

  // Serves the regular files inside folder under prefix (e.g. "/static"),
  // for GET and HEAD. The folder is resolved (symbolic links followed) now;
  // a missing folder only leads to 404 answers.
  void mount_static(std::string prefix, std::filesystem::path folder);

  // Sets the middleware hook (one; a later call replaces it).
  void use(Middleware middleware);

  // The full answer to an HTTP request: middleware around routing, body
  // validation, the handler, error conversion. Never throws an ordinary error
  // (cancellation passes). HEAD answers keep their body here; the server drops
  // it on the wire.
  asio::awaitable<Response> handle(Request& request) const;

  // Runs only the middleware around a fixed answer: the server's own answers
  // to malformed or oversized requests pass the hook too.
  asio::awaitable<Response> wrap(Request& request, Response answer) const;

  // The WebSocket route of that path, or nullptr.
  const WebSocketHandler* find_websocket(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file answer: the bytes of a regular file, Content-Type by extension,
// Content-Length and Last-Modified. Throws HttpError 404 "Not Found" when path
// names no readable regular file.
Response file_response(const std::filesystem::path& path);

// Content type for a file name by its extension; application/octet-stream
// when unknown.
std::string_view content_type_for(const std::filesystem::path& path);

}  // namespace vasmid::net

#pragma once
// One HTTP/1.1 connection as one coroutine, for either stream kind. Included
// only by http_plain.cpp and http_tls.cpp.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "net/detail/websocket_route.hpp"
#include "net/router.hpp"

namespace vasmid::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The message head splits into path and query; the path is decoded for
// routing and kept as sent for the static folder's checks.
inline void fill_request(Request& r, const BeastRequest& req) {
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const std::size_t q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  r.path = percent_decode(r.raw_path, false).value_or(r.raw_path);
  for (const auto& f : req) r.headers.add(std::string(f.name_string()), std::string(f.value()));
}

// Message framing that two parties could read differently (request
// smuggling): both Content-Length and Transfer-Encoding, a transfer coding
// other than exactly "chunked", chunked in HTTP/1.0, or Content-Length values
// that disagree.
inline bool ambiguous_framing(const BeastRequest& req) {
  std::size_t te = 0, cl = 0;
  std::string_view te_value, cl_value;
  bool cl_conflict = false;
  for (const auto& f : req) {
    if (f.name() == http::field::transfer_encoding) {
      ++te;
      te_value = f.value();
    } else if (f.name() == http::field::content_length) {
      if (cl++ > 0 && trim_blanks(f.value()) != cl_value) cl_conflict = true;
      cl_value = trim_blanks(f.value());
    }
  }
  if (cl_conflict || cl_value.find(',') != std::string_view::npos) return true;
  if (te == 0) return false;
  return cl > 0 || te > 1 || !iequals(trim_blanks(te_value), "chunked") || req.version() < 11;
}

// A field line that starts with a blank or tab (obsolete line folding): the
// parser joins it to the line before, while a proxy may read it as a field of
// its own, or not at all ("Content-Length:\r\n 35"). The head is refused.
inline bool has_folded_line(std::string_view head) {
  for (std::size_t i = head.find("\r\n"); i != std::string_view::npos && i + 2 < head.size();
       i = head.find("\r\n", i + 2)) {
    if (head[i + 2] == ' ' || head[i + 2] == '\t') return true;
  }
  return false;
}

// RFC 9112 3.2: an HTTP/1.1 request needs exactly one Host; no request may
// carry more than one.
inline bool host_rule_broken(const BeastRequest& req) {
  const std::size_t hosts = req.count(http::field::host);
  return hosts > 1 || (hosts == 0 && req.version() >= 11);
}

// What the WebSocket handshake would still refuse once is_upgrade and the Host
// rule hold, as Beast tests it: no Sec-WebSocket-Key or one over 24
// characters, no Sec-WebSocket-Version (400), another version than 13 (426).
// The server answers these itself, so that they pass the middleware like
// every other answer. 0 when the handshake can go ahead.
inline int upgrade_refusal(const BeastRequest& req) {
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().size() > 24) return 400;
  const auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end()) return 400;
  return version->value() == "13" ? 0 : 426;
}

inline bool is_http_error(const beast::error_code& ec) { return ec.category() == http::make_error_code(http::error::need_more).category(); }

// Reads the request head as http::async_read_header does (the same errors),
// and sets folded when its bytes hold a folded field line. The parser takes a
// head only once it is complete, so until then it lies whole in the buffer.
template <class Stream>
asio::awaitable<beast::error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser, bool& folded) {
  for (;;) {
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    if (parser.is_header_done())
      folded = has_folded_line(std::string_view(static_cast<const char*>(buffer.data().data()), used));
    buffer.consume(used);
    if (ec != http::error::need_more) co_return ec;
    const std::size_t room = std::min<std::size_t>(64 * 1024, buffer.max_size() - buffer.size());
    if (room == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(room), kAsTuple);
    buffer.commit(n);
    if (rec == asio::error::eof) co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    if (rec) co_return rec;
  }
}

template <class Stream>
asio::awaitable<beast::error_code> write_response(Stream& stream, const Request& request, Response& res,
                                                  unsigned version, bool keep_alive,
                                                  std::chrono::steady_clock::duration timeout) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers.fields()) {
    // Framing is the server's business, never a handler's.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    out.insert(name, value);
  }
  out.keep_alive(keep_alive);
  if (res.status < 200 || res.status == 204 || res.status == 304) {
    res.body.clear();
  } else {
    out.content_length(res.body.size());
  }
  // HEAD: the same head as GET, Content-Length included, but no body.
  if (request.method != "HEAD") out.body() = std::move(res.body);
  beast::get_lowest_layer(stream).expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, out, kAsTuple);
  if (ec == http::error::end_of_stream) ec = {};  // the close that keep_alive(false) announced
  co_return ec;
}

// Drains what the client still sends after an early answer (413 while the body
// is on its way), briefly, so that closing does not reset the connection
// before the client has read the answer.
template <class Stream>
asio::awaitable<void> linger(Stream& stream) {
  auto& tcp = beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    beast::error_code ec;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    tcp.expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    char scratch[4096];
    while (drained < 4 * 1024 * 1024) {
      auto [rec, n] = co_await tcp.async_read_some(asio::buffer(scratch), kAsTuple);
      if (rec) break;
      drained += n;
    }
  }
  co_return;
}

template <class Stream>
asio::awaitable<void> close_stream(Stream& stream) {
  auto& tcp = beast::get_lowest_layer(stream);
  beast::error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    tcp.expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kAsTuple);
  } else {
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  tcp.close();
}

template <class Stream>
asio::awaitable<void> http_loop(Stream stream, std::shared_ptr<ServerState> st, std::string peer,
                                std::string_view scheme) {
  const ServerOptions& opt = st->options;
  auto& tcp = beast::get_lowest_layer(stream);
  // Outlives one request: it may already hold the next. Bounded, since the
  // parser puts no limit on chunk-size lines, chunk extensions and trailers:
  // beyond the bound they end in buffer_overflow (400) instead of filling memory.
  beast::flat_buffer buffer(opt.max_header_bytes + 64 * 1024);
  bool idle = true;
  Registration registration(st, &ServerState::http_connections, [&tcp, &idle] {
    if (idle) tcp.cancel();
  });
  bool first = true;

  // The server's own answers to requests it will not serve; the connection ends.
  const auto refuse = [&](Request& partial, Response answer) -> asio::awaitable<void> {
    Response res = co_await st->router.wrap(partial, std::move(answer));
    const unsigned version = 11;
    co_await write_response(stream, partial, res, version, false, opt.request_timeout);
    log_access(partial, std::to_string(res.status));
    co_await linger(stream);
  };
  // A failed read of the head or the body: an answer for a request that is
  // malformed or too large; none for an I/O failure, the deadline or a peer
  // that closed (end_of_stream, partial_message), whose connection just ends.
  const auto refuse_failed_read = [&](Request& partial, beast::error_code ec) -> asio::awaitable<void> {
    if (ec == http::error::header_limit) {
      co_await refuse(partial, Response::error(431, "Request Header Fields Too Large"));
    } else if (ec == http::error::body_limit) {
      co_await refuse(partial, Response::error(413, "Payload Too Large"));
    } else if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await refuse(partial, Response::error(400, "Bad Request"));
    }
  };

  for (;;) {
    if (buffer.size() == 0) {
      if (st->stopping) break;
      idle = true;
      tcp.expires_after(first ? opt.request_timeout : opt.keep_alive_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAsTuple);
      idle = false;
      if (ec) break;  // end of stream, idle timeout, reset or stop: nothing to answer
      buffer.commit(n);
    }
    first = false;
    tcp.expires_after(opt.request_timeout);  // head and body together

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    parser.body_limit(opt.max_body_bytes);
    Request request;
    request.client = peer;
    request.scheme = std::string(scheme);

    bool folded = false;
    const beast::error_code hec = co_await read_head(stream, buffer, parser, folded);
    if (parser.is_header_done()) fill_request(request, parser.get());
    if (hec) {
      co_await refuse_failed_read(request, hec);
      break;
    }
    const auto resolved = opt.trusted_proxies.resolve(peer, scheme, request.headers);
    request.client = resolved.client;
    request.scheme = resolved.scheme;
    if (folded || ambiguous_framing(parser.get()) || host_rule_broken(parser.get())) {
      co_await refuse(request, Response::error(400, "Bad Request"));
      break;
    }

    if (beast::websocket::is_upgrade(parser.get())) {
      if (const WebSocketHandler* handler = st->router.find_websocket(request.path)) {
        if (!parser.is_done()) {  // an upgrade carries no body
          co_await refuse(request, Response::error(400, "Bad Request"));
          break;
        }
        if (const int status = upgrade_refusal(parser.get()); status != 0) {
          Response answer = Response::error(status, status == 426 ? "Upgrade Required" : "Bad Request");
          if (status == 426) answer.headers.set("Sec-WebSocket-Version", "13");
          co_await refuse(request, std::move(answer));
          break;
        }
        co_await serve_websocket(std::move(stream), parser.release(), std::move(request), *handler, st);
        co_return;
      }
    }

    if (!parser.is_done()) {
      const auto expect = parser.get()[http::field::expect];
      if (iequals(trim_blanks(expect), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), kAsTuple);
        if (cec) break;
      }
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAsTuple);
      if (bec) {
        co_await refuse_failed_read(request, bec);
        break;
      }
    }
    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    request.body = std::move(parser.get().body());

    Response res = co_await st->router.handle(request);
    const bool keep = keep_alive && !st->stopping;
    const beast::error_code wec = co_await write_response(stream, request, res, version, keep, opt.request_timeout);
    log_access(request, std::to_string(res.status));
    if (wec) co_return;
    if (!keep) break;
  }
  co_await close_stream(stream);
}

}  // namespace vasmid::net::detail

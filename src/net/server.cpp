/*
 * Binds one listening socket and runs an accept loop that starts a separate coroutine for each
 * connection, over TLS or plain TCP. The loop, the connections and the shutdown share one state
 * object, which carries the options, the TLS context, the stopping flag and the tables of open
 * connections. Stopping sets the flag, closes the listener, calls the stop callback of each table
 * entry and then starts a drain coroutine. The drain waits for the tables to empty or the grace
 * time to pass and stops the io_context, which lets the blocking run call return.
 */
#include "net/server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>

#include "loop/log.hpp"
#include "loop/task.hpp"
#include "net/detail/state.hpp"

namespace vasmid::net {

namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace detail {

std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  // The lookup fails when the peer has already disconnected. The empty text then counts as an
  // untrusted peer in TrustedProxies::resolve.
  if (ec) return {};
  auto addr = ep.address();
  // A dual-stack socket reports IPv4 clients in mapped IPv6 form; unwrapping gives them the same
  // text as on an IPv4 socket.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

void log_access(const Request& request, std::string_view what) {
  log().info("{} - \"{} {}\" {}", request.client.empty() ? "-" : request.client,
             request.method.empty() ? "-" : request.method, request.raw_path.empty() ? "-" : request.raw_path, what);
}

}  // namespace detail

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// The pause after a failed accept (out of descriptors and the like): the
// connection waits in the backlog meanwhile.
constexpr double kAcceptPause_s = 0.1;

void require_readable(const std::string& path, std::string_view what) {
  std::ifstream in(path);
  // Opening the file here lets the message carry the system's reason, such as a missing file or
  // denied permission, before OpenSSL parses it.
  if (!in) throw StartError(std::string(what) + " cannot be read: " + path + " (" + std::strerror(errno) + ")");
}

std::unique_ptr<ssl::context> make_tls(const TlsOptions& t) {
  if (t.cert_file.empty())
    throw StartError("TLS key file given without a certificate file: " + t.key_file);
  require_readable(t.cert_file, "TLS certificate file");
  if (!t.key_file.empty()) require_readable(t.key_file, "TLS key file");
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // TLS 1.2 only with forward secrecy and an AEAD cipher: no static RSA key
  // exchange, no CBC with SHA-1. TLS 1.3 keeps its own (all such) suites.
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
    throw StartError("TLS setup failed: no usable TLS 1.2 cipher suite");
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(t.cert_file, ec);
  if (ec) throw StartError("TLS certificate file " + t.cert_file + " holds no usable certificate: " + ec.message());
  const std::string& key = t.key_file.empty() ? t.cert_file : t.key_file;
  ctx->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) throw StartError("TLS key file " + key + " holds no usable private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    throw StartError("TLS key file " + key + " does not match the certificate in " + t.cert_file);
  return ctx;
}

}  // namespace

// Holds what the coroutines work on. The state is a shared pointer because connection coroutines
// get their own reference to it. own_ioc is null when the caller supplied the io_context; it is
// declared first so that it is destroyed last, after the acceptor that refers to it.
struct Server::Impl {
  Impl(asio::io_context* own, asio::io_context& ctx, const Router& router, ServerOptions options)
      : own_ioc(own), ioc(ctx), state(std::make_shared<detail::ServerState>(router, std::move(options))), acceptor(ioc) {}

  std::unique_ptr<asio::io_context> own_ioc;
  asio::io_context& ioc;
  std::shared_ptr<detail::ServerState> state;
  tcp::acceptor acceptor;
  std::uint16_t bound_port = 0;
  bool started = false;
  bool stopped = false;
  std::string url;

  tcp::endpoint endpoint() {
    const ServerOptions& o = state->options;
    boost::system::error_code ec;
    if (o.host.empty() || o.host == "::") return {tcp::v6(), o.port};
    const auto addr = asio::ip::make_address(o.host, ec);
    if (!ec) return {addr, o.port};
    // Only a host that is no literal address gets here. This resolve is synchronous and blocks the
    // calling thread until it finishes.
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(o.host, std::to_string(o.port), ec);
    if (ec || results.empty()) throw StartError("cannot resolve listen host " + o.host + ": " + ec.message());
    return results.begin()->endpoint();
  }

  void listen() {
    const tcp::endpoint ep = endpoint();
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first error for the
    // message below. The options have to be set before bind to take effect on it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // The empty host and "::" serve IPv4 clients too.
    if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // Closing lets a later start() open the acceptor again; started is still false at this
      // point.
      acceptor.close();
      throw StartError("cannot listen on " + state->options.host + ":" + std::to_string(state->options.port) + ": " +
                       ec.message());
    }
    // Read back from the socket because port 0 lets the system choose the number.
    bound_port = acceptor.local_endpoint().port();
  }

  asio::awaitable<void> accept_loop() {
    const auto st = state;
    // A run of failed accepts is one episode and one log line, written when
    // it ends or has lasted accept_failure_report: a server out of descriptors
    // would otherwise log each retry.
    std::size_t failures = 0;
    std::string failure;
    std::chrono::steady_clock::time_point first_failure;
    const auto log_episode = [&] {
      if (failures == 0) return;
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - first_failure;
      log().error("accept failed {} times in {:.1f} s: {}", failures, took.count(), failure);
      // Resetting the count makes the next failure open a new episode with its own start time.
      failures = 0;
    };
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      // Checked before ec, so a connection accepted just as the server stops is dropped with its
      // socket instead of being served.
      if (st->stopping) break;
      if (ec) {
        // Closing the acceptor ends the pending accept with one of these errors; retrying would
        // only repeat them.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        if (failures++ == 0) first_failure = std::chrono::steady_clock::now();
        failure = ec.message();
        // With the default of 60 s and a pause of 0.1 s, a lasting failure gives one line for
        // roughly 600 attempts.
        if (std::chrono::steady_clock::now() - first_failure >= st->options.accept_failure_report) log_episode();
        co_await loop::sleep_for(kAcceptPause_s);
        continue;
      }
      log_episode();
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Fetched before the socket is moved away, because the order in which the arguments of one
      // call are evaluated is not fixed.
      const auto ex = socket.get_executor();
      if (st->tls) {
        loop::spawn(ex, detail::serve_tls(std::move(socket), st), "https connection");
      } else {
        loop::spawn(ex, detail::serve_plain(std::move(socket), st), "http connection");
      }
    }
    log_episode();
  }

  // Waits for open connections to end, at most the grace time, then stops the loop.
  asio::awaitable<void> drain() {
    const auto st = state;
    const auto deadline = std::chrono::steady_clock::now() + st->options.shutdown_grace;
    asio::steady_timer timer(ioc);
    // Polls every 20 ms until both tables are empty or the deadline passes, so shutdown can end up
    // to one interval after the last connection.
    while ((!st->http_connections.empty() || !st->websockets.empty()) && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(kAsTuple);
    }
    log().info("Server stopped");
    // Connections still open at the deadline get no further turn. On a caller's io_context this
    // also halts the other tasks running there.
    ioc.stop();
  }
};

Server::Server(asio::io_context& ioc, const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(nullptr, ioc, router, std::move(options))) {}

Server::Server(const Router& router, ServerOptions options) {
  // Impl receives the same object twice, as the pointer it will own and as the reference it works
  // through. The hint 1 tells Asio that a single thread will run it.
  auto* own = new asio::io_context(1);
  impl_ = std::make_unique<Impl>(own, *own, router, std::move(options));
}

Server::~Server() = default;

asio::io_context& Server::context() { return impl_->ioc; }

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::start() {
  if (impl_->started) return;
  const ServerOptions& o = impl_->state->options;
  // TLS is loaded before the port is bound, so a bad certificate fails without opening it. It must
  // also be in place before the accept loop runs, which picks HTTPS or HTTP by this pointer.
  if (o.tls) impl_->state->tls = make_tls(*o.tls);
  impl_->listen();
  impl_->started = true;
  const std::string scheme = o.tls ? "https" : "http";
  // An IPv6 literal needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  const std::string host = o.host.empty() ? "[::]" : (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host);
  log().info("Server listening on {}://{}:{}", scheme, host, impl_->bound_port);
  loop::spawn(impl_->ioc.get_executor(), impl_->accept_loop(), "http listener");
}

void Server::stop() {
  Impl& i = *impl_;
  if (i.stopped) return;
  i.stopped = true;
  // Set before the acceptor closes, so the accept loop sees the flag whichever way its pending
  // accept completes.
  i.state->stopping = true;
  log().info("Shutting down");
  boost::system::error_code ec;
  i.acceptor.close(ec);
  // Copies: each callback may end its connection and so change the table.
  const auto connections = i.state->http_connections;
  for (const auto& [id, stop_fn] : connections) stop_fn();
  const auto sockets = i.state->websockets;
  for (const auto& [id, stop_fn] : sockets) stop_fn();
  loop::spawn(i.ioc.get_executor(), i.drain(), "http shutdown");
}

void Server::run(const std::function<void(Server&)>& on_started) {
  asio::signal_set signals(impl_->ioc, SIGINT, SIGTERM);
  // The wait is armed once, so the first signal starts the shutdown and a second one does not
  // hurry it. When the set is destroyed, a wait still pending completes with an error and does not
  // call stop().
  signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  start();
  if (on_started) on_started(*this);
  impl_->ioc.run();
}

}  // namespace vasmid::net

#pragma once
// What a Server is started with: the address, TLS, the trusted proxies and the
// limits of a request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "net/proxy.hpp"

namespace vasmid::net {

struct TlsOptions {
  // PEM files. A certificate file that also holds the key works alone (empty
  // key_file); a key file without a certificate file is a StartError.
  std::string cert_file;
  std::string key_file;
};

struct ServerOptions {
  // A literal IPv4/IPv6 address or a host name (its first address is bound).
  // "0.0.0.0" is every IPv4 interface; the empty text and "::" mean every
  // interface of both kinds (a dual-stack socket).
  std::string host = "0.0.0.0";
  std::uint16_t port = 8765;     // 0: an ephemeral port (see Server::port)
  std::optional<TlsOptions> tls; // HTTPS on the port when set; TLS 1.2 or newer
  TrustedProxies trusted_proxies = TrustedProxies::parse(TrustedProxies::kDefault);

  std::size_t max_header_bytes = 8 * 1024;       // 431 beyond
  std::size_t max_body_bytes = 1024 * 1024;      // 413 beyond, refused before reading it
  std::chrono::seconds request_timeout{30};      // head and body of one request
  std::chrono::seconds keep_alive_timeout{5};    // idle between requests
  std::chrono::seconds shutdown_grace{10};       // for requests in progress at stop
  // A run of failed accepts (out of descriptors) is logged when it ends, and
  // this often while it lasts, so a server that never recovers still says so.
  std::chrono::milliseconds accept_failure_report{60'000};
};

}  // namespace vasmid::net

/*
 * Finds the address under which this machine is likely reachable and formats it, with port and
 * client token, for the operator to enter in the app. _connection_info takes the address from
 * _local_ip, which lets the kernel choose a route and reads back the local end. A failed socket
 * step yields the loopback address instead of an error, so a machine without a network still gets
 * its summary.
 */
#include "cli/summary.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vasmid::cli {

namespace {

constexpr const char* kFallback = "127.0.0.1";
// Any publicly routed address: only the route to it matters, nothing is sent.
constexpr const char* kRouteProbe = "8.8.8.8";

// Owns one descriptor and closes it on every early return; copying is deleted because two owners
// would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string local_ip_towards(const char* ipv4) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  if (::inet_pton(AF_INET, ipv4, &to.sin_addr) != 1) return kFallback;

  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return kFallback;
  // A UDP connect only binds the route: the kernel picks the outgoing interface.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return kFallback;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Must follow connect: until then the socket has no specific local address to report.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return kFallback;
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return kFallback;
  return text;
}

std::string _local_ip() { return local_ip_towards(kRouteProbe); }

// The leading line end lets run_serve append this text directly to its heading.
std::string _connection_info(const accounts::ServerConfig& cfg, long long port) {
  const std::string port_text = std::to_string(port);
  std::string text = "\n";
  text += "  Web-UI:        http://" + _local_ip() + ":" + port_text + "/\n";
  text += "  In der Vasmid-App (Einstellungen \u2192 Server):\n";
  text += "    Adresse:     " + _local_ip() + ":" + port_text + "\n";
  text += "    Token:       " + cfg.client_token + "\n";
  return text;
}

}  // namespace vasmid::cli

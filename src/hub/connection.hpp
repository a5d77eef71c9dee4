#pragma once
// What the hub knows of a WebSocket peer: it sends whole text frames and closes.
// The web layer adapts its own connection type to this interface, so the hub
// never sees a socket.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vasmid::hub {

namespace asio = boost::asio;

// A frame's text, shared so that one broadcast hands the same bytes to every
// peer's send queue instead of copying them per peer.
using Text = std::shared_ptr<const std::string>;

inline Text make_text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Connections are held as std::shared_ptr<Connection> and compared by identity
// (pointer equality), never by content.
class Connection {
 public:
  virtual ~Connection() = default;

  // Sends one text frame and completes when it has been written. Throws when the
  // peer is gone or the write fails; throws system_error(operation_aborted) when
  // the waiting task is cancelled.
  virtual asio::awaitable<void> send_text(Text text) = 0;

  // Closes the connection with the given close code; nullopt closes it without
  // a code of its own. Throws on failure.
  virtual asio::awaitable<void> close(std::optional<int> code) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace vasmid::hub

#pragma once
// The hub's side of a WebSocket peer: a send queue with one writer task over the
// web layer's transport. Handing a frame over never waits for the peer, so a
// peer that stops reading holds up nobody but itself; one that falls too far
// behind is closed with 1013 and forgotten.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vasmid::hub {

namespace asio = boost::asio;

// A frame's text, shared so that one broadcast hands the same bytes to every
// peer's send queue instead of copying them per peer.
using Text = std::shared_ptr<const std::string>;

inline Text make_text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// What the web layer gives the hub of one accepted WebSocket. Used by one
// writer at a time.
class Transport {
 public:
  virtual ~Transport() = default;

  // Writes the frames in order, each as one text frame, and completes when all
  // are written. Throws when the peer is gone or the write fails.
  virtual asio::awaitable<void> write(std::span<const Text> frames) = 0;

  // Closes with the code (none: without a code of its own). Bounded in time
  // even for a peer that stopped reading. Throws on failure.
  virtual asio::awaitable<void> close(std::optional<int> code) = 0;

  // The peer's address, for log lines.
  virtual std::string address() const = 0;
};

// A hand-over to a connection that is closed, failed, or too far behind.
class ConnectionClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// When a peer counts as too far behind: frames have waited for it longer than
// max_wait_s since they were handed over, or more than max_queued_bytes wait
// behind the write in flight (which may be any size: a big snapshot goes
// through). Either way nobody else waits for it, and its backlog stays bounded.
struct SendLimits {
  double max_wait_s = 10.0;
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
  // Steady seconds; a seam for tests.
  std::function<double()> clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
};

// The close code for a peer that fell too far behind: Try Again Later. The
// browser UI reconnects by itself and gets a fresh snapshot.
inline constexpr int TRY_AGAIN_LATER = 1013;

// One peer's outgoing frames, written in the order handed over by one writer
// task that runs while frames wait. Held by std::shared_ptr and compared by
// identity; lives on the loop thread.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // role names the peer in the log line of a close ("browser", "app").
  Peer(asio::any_io_executor executor, std::shared_ptr<Transport> transport, std::string role,
             SendLimits limits);

  // Queues one frame; never waits. Throws ConnectionClosed when the connection
  // is closed or failed, or when this frame finds the peer too far behind: it
  // is then closed with TRY_AGAIN_LATER and one warning names it.
  void send(Text text);

  // Completes once every frame handed over before has been written; throws
  // ConnectionClosed when the connection closes or fails first.
  asio::awaitable<void> flushed();

  // Takes no more frames, drops the waiting ones and closes the transport (no
  // code: without a code of its own). A failed close is ignored.
  asio::awaitable<void> close(std::optional<int> code);

  // The peer has gone: takes no more frames and drops the waiting ones.
  void end();

  bool is_open() const { return state_ == State::open; }
  std::string address() const { return transport_->address(); }

 private:
  enum class State { open, closed, failed };
  struct Queued {
    Text text;
    double handed_at;
  };

  static asio::awaitable<void> write_all(std::shared_ptr<Peer> self);
  // Stops taking frames and lets go of the waiting ones and of flushed().
  void stop(State state);
  void wake_flushed();
  bool drained() const { return !writing_ && queue_.empty(); }

  asio::any_io_executor executor_;
  std::shared_ptr<Transport> transport_;
  std::string role_;
  SendLimits limits_;
  State state_ = State::open;
  std::deque<Queued> queue_;      // handed over, not yet taken by the writer
  std::size_t queued_bytes_ = 0;  // of queue_
  std::vector<Text> in_flight_;   // the writer's current batch
  double in_flight_since_ = 0.0;  // hand-over time of its oldest frame
  bool writing_ = false;
  std::shared_ptr<asio::steady_timer> drained_;  // flushed() waits on it; cancel() wakes
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace vasmid::hub

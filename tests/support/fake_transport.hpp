#pragma once
// A stand-in for a WebSocket peer under the hub's send queue: records the frames
// and closes it is given, and can be told to fail them or to hold writes until
// released.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/peer.hpp"

namespace vasmid::fakes {

namespace asio = boost::asio;

class FakeTransport : public hub::Transport {
 public:
  std::vector<std::string> frames;         // every frame written, in order
  std::vector<std::optional<int>> closes;  // every close, with its code
  std::vector<std::size_t> batches;        // frames per write call
  bool fail_sends = false;                 // writes throw as for a vanished peer
  bool fail_closes = false;                // closes throw
  bool cancel_closes = false;              // closes throw operation_aborted
  bool record = true;                      // false: count frames, keep none
  std::size_t sends_attempted = 0;         // frames the writer tried
  std::size_t frames_sent = 0;
  std::size_t bytes_sent = 0;
  // After this many frames written every later one fails (-1: never).
  long fail_after = -1;

  static std::shared_ptr<FakeTransport> make() { return std::make_shared<FakeTransport>(); }

  // While blocked, writes and closes wait until unblock(), as for a peer that
  // stopped reading.
  void block() { blocked_ = true; }
  void unblock() {
    blocked_ = false;
    if (gate_) gate_->cancel();
  }
  bool waiting() const { return waiting_ > 0; }

  asio::awaitable<void> write(std::span<const hub::Text> texts) override {
    batches.push_back(texts.size());
    co_await pass_gate();
    for (const hub::Text& text : texts) {
      ++sends_attempted;
      if (fail_sends || (fail_after >= 0 && static_cast<long>(frames_sent) >= fail_after))
        throw boost::system::system_error(asio::error::connection_reset, "fake peer gone");
      ++frames_sent;
      bytes_sent += text->size();
      if (record) frames.push_back(*text);
    }
  }

  asio::awaitable<void> close(std::optional<int> code) override {
    closes.push_back(code);
    co_await pass_gate();
    if (cancel_closes) throw boost::system::system_error(asio::error::operation_aborted);
    if (fail_closes) throw std::runtime_error("fake close failed");
  }

  std::string address() const override { return "192.0.2.7"; }

 private:
  asio::awaitable<void> pass_gate() {
    while (blocked_) {
      if (!gate_) {
        gate_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        gate_->expires_at(asio::steady_timer::time_point::max());
      }
      auto gate = gate_;
      ++waiting_;
      co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));  // woken by unblock()
      --waiting_;
      if (!blocked_) gate_.reset();
    }
  }

  bool blocked_ = false;
  std::size_t waiting_ = 0;
  std::shared_ptr<asio::steady_timer> gate_;
};

using FakePtr = std::shared_ptr<FakeTransport>;

}  // namespace vasmid::fakes

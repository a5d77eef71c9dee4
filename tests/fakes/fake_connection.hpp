#pragma once
// A stand-in for a WebSocket peer: records the frames and closes it is given,
// and can be told to fail them or to hold sends until released.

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

#include "hub/connection.hpp"

namespace vasmid::fakes {

namespace asio = boost::asio;

class FakeConnection : public hub::Connection {
 public:
  std::vector<std::string> frames;             // every frame sent, in order
  std::vector<std::optional<int>> closes;      // every close, with its code
  bool fail_sends = false;                     // sends throw as for a vanished peer
  bool fail_closes = false;                    // closes throw
  bool cancel_closes = false;                  // closes throw operation_aborted
  bool cancel_sends = false;                   // sends throw operation_aborted
  bool record = true;                          // false: count frames, keep none
  std::size_t sends_attempted = 0;
  std::size_t frames_sent = 0;
  std::size_t bytes_sent = 0;
  // After this many successful sends every later one fails (-1: never).
  long fail_after = -1;

  static std::shared_ptr<FakeConnection> make() { return std::make_shared<FakeConnection>(); }

  // While blocked, sends wait (in arrival order) until unblock().
  void block() { blocked_ = true; }
  void unblock() {
    blocked_ = false;
    if (gate_) gate_->cancel();
  }
  std::size_t waiting() const { return waiting_; }

  asio::awaitable<void> send_text(hub::Text text) override {
    ++sends_attempted;
    while (blocked_) {
      if (!gate_) {
        gate_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        gate_->expires_at(asio::steady_timer::time_point::max());
      }
      auto gate = gate_;
      ++waiting_;
      co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));  // woken by unblock()
      --waiting_;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      if (!blocked_) gate_.reset();
    }
    if (cancel_sends) throw boost::system::system_error(asio::error::operation_aborted);
    if (fail_sends || (fail_after >= 0 && static_cast<long>(frames_sent) >= fail_after))
      throw boost::system::system_error(asio::error::connection_reset, "fake peer gone");
    ++frames_sent;
    bytes_sent += text->size();
    if (record) frames.push_back(*text);
  }

  asio::awaitable<void> close(std::optional<int> code) override {
    closes.push_back(code);
    if (cancel_closes) throw boost::system::system_error(asio::error::operation_aborted);
    if (fail_closes) throw std::runtime_error("fake close failed");
    co_return;
  }

 private:
  bool blocked_ = false;
  std::size_t waiting_ = 0;
  std::shared_ptr<asio::steady_timer> gate_;
};

using FakePtr = std::shared_ptr<FakeConnection>;

}  // namespace vasmid::fakes

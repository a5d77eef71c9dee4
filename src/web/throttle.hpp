#pragma once
// The failure log and throttle shared by the password login and the two-factor
// routes: every failed attempt is recorded under a key and answered after a
// pause; while 8 failures of a key lie within the last 300 s, every further
// attempt under it is refused at once. An attempt whose check waits (the
// password login's key derivation) counts against its key as a failure would
// until it is settled. In memory only; lives on the loop thread.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "loop/task.hpp"

namespace vasmid::web {

inline constexpr double THROTTLE_WINDOW_S = 300.0;
inline constexpr std::size_t THROTTLE_LIMIT = 8;
inline constexpr double FAILURE_PAUSE_S = 0.8;

inline constexpr std::string_view TOO_MANY = "Zu viele Fehlversuche \u2013 bitte 5 Minuten warten.";

class FailureLog {
  // Key -> attempts let through and not yet settled. Shared with the Attempt
  // handles: one may outlive the log (a frame dropped with the loop at exit).
  using InFlight = std::unordered_map<std::string, std::size_t>;

 public:
  // An attempt let through the throttle and still being checked.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept = default;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt() { settle(); }
    // Stops counting against the key; a second call does nothing.
    void settle();

   private:
    friend class FailureLog;
    Attempt(std::shared_ptr<InFlight> in_flight, std::string key)
        : in_flight_(std::move(in_flight)), key_(std::move(key)) {}
    std::shared_ptr<InFlight> in_flight_;
    std::string key_;
  };

  // Prunes the key's failures to the window (the key stays, possibly with an
  // empty list) and throws HttpError 429 when THROTTLE_LIMIT or more remain,
  // attempts in flight counted with them. Never waits, so a check and the
  // recording that follows it are one step.
  void throttle(const std::string& key);

  // throttle, and on passing, the attempt counts against the key until it is
  // settled: so at most THROTTLE_LIMIT checks of a key run within the window
  // and at most THROTTLE_LIMIT failures are recorded, however many attempts
  // arrive while others still wait for their check.
  Attempt reserve(const std::string& key);

  // Records a failure now, waits FAILURE_PAUSE_S (holding only the calling
  // request), then always throws HttpError(status, msg).
  boost::asio::awaitable<void> failed(std::string key, int status, std::string msg);

  // Forgets the key after a success.
  void clear(const std::string& key) { failures_.erase(key); }

  // The key's failure times, oldest first; nullptr when the key is absent.
  const std::vector<double>* times(const std::string& key) const;

  // Seam for tests; production reads the wall clock.
  std::function<double()> clock = loop::wall_now;

 private:
  std::unordered_map<std::string, std::vector<double>> failures_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

}  // namespace vasmid::web

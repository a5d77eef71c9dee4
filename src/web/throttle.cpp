/*
 * Refuses a key once its recent failures and its unsettled attempts together reach the limit.
 * reserve raises the count that settle lowers again, while failed adds to the list that throttle
 * prunes.
 */
#include "web/throttle.hpp"

#include <algorithm>

#include "net/http.hpp"

namespace vasmid::web {

void FailureLog::throttle(const std::string& key) {
  std::vector<double>& times = failures_[key];
  const double oldest_counted = clock() - THROTTLE_WINDOW_S;
  // Strict: a failure exactly 300 s old no longer counts.
  std::erase_if(times, [&](double t) { return !(t > oldest_counted); });
  const auto pending = in_flight_->find(key);
  const std::size_t checking = pending == in_flight_->end() ? 0 : pending->second;
  // With 5 failures in the window and 3 attempts unsettled, 5 + 3 reaches 8 and this call throws.
  if (times.size() + checking >= THROTTLE_LIMIT) throw net::HttpError(429, std::string(TOO_MANY));
}

FailureLog::Attempt FailureLog::reserve(const std::string& key) {
  throttle(key);
  // Raised only after throttle has passed, so a refused attempt leaves no count behind.
  ++(*in_flight_)[key];
  return Attempt(in_flight_, key);
}

void FailureLog::Attempt::settle() {
  // Null after a settle or a move, so one reservation is given back once.
  if (!in_flight_) return;
  const auto it = in_flight_->find(key_);
  if (--it->second == 0) in_flight_->erase(it);
  in_flight_.reset();
}

boost::asio::awaitable<void> FailureLog::failed(std::string key, int status, std::string msg) {
  // Recorded before the pause, so a concurrent attempt under the key counts it.
  failures_[key].push_back(clock());
  co_await loop::sleep_for(FAILURE_PAUSE_S);
  throw net::HttpError(status, std::move(msg));
}

const std::vector<double>* FailureLog::times(const std::string& key) const {
  auto it = failures_.find(key);
  return it == failures_.end() ? nullptr : &it->second;
}

}  // namespace vasmid::web

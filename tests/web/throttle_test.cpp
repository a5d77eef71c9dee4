// The failure log and throttle with a controlled clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "net/http.hpp"
#include "support.hpp"
#include "web/throttle.hpp"

namespace vasmid::web {
namespace {

namespace asio = boost::asio;

int attempt(FailureLog& log, const std::string& key) {
  try {
    log.throttle(key);
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.detail(), "Zu viele Fehlversuche \xe2\x80\x93 bitte 5 Minuten warten.");
    return e.status();
  }
  return 200;
}

// Records n failures through failed() at once, on a loop of their own; returns
// the errors they threw and how long they took together.
std::pair<std::vector<net::HttpError>, double> fail(FailureLog& log, const std::string& key, int n) {
  asio::io_context ioc;
  std::vector<net::HttpError> errors;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(ioc, log.failed(key, 401, "nein"), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const net::HttpError& h) {
        errors.push_back(h);
      }
    });
  }
  ioc.run();
  return {errors, testing::seconds_since(start)};
}

TEST(Throttle, EightFailuresWithinTheWindowRefuseTheNinth) {
  FailureLog log;
  double now = 10'000.0;
  log.clock = [&] { return now; };
  EXPECT_EQ(attempt(log, "1.2.3.4"), 200);
  ASSERT_NE(log.times("1.2.3.4"), nullptr) << "the key enters the map at its first check";
  EXPECT_TRUE(log.times("1.2.3.4")->empty());

  auto [first, took_one] = fail(log, "1.2.3.4", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status(), 401);
  EXPECT_EQ(first[0].detail(), "nein");
  EXPECT_GE(took_one, 0.8);
  now += 10;
  ASSERT_EQ(attempt(log, "1.2.3.4"), 200);
  // The pauses run side by side: each holds only its own request.
  auto [more, took_seven] = fail(log, "1.2.3.4", 7);
  EXPECT_EQ(more.size(), 7u);
  EXPECT_GE(took_seven, 0.8);
  EXPECT_LT(took_seven, 2.0);
  EXPECT_EQ(attempt(log, "1.2.3.4"), 429);
  EXPECT_EQ(attempt(log, "other"), 200) << "another key is not affected";
  EXPECT_EQ(log.times("1.2.3.4")->size(), 8u) << "a refusal records nothing";

  // The oldest failure (at 10000) stops counting exactly 300 s later.
  now = 10'000.0 + 300.0 - 0.001;
  EXPECT_EQ(attempt(log, "1.2.3.4"), 429);
  now = 10'000.0 + 300.0;
  EXPECT_EQ(attempt(log, "1.2.3.4"), 200);
  EXPECT_EQ(log.times("1.2.3.4")->size(), 7u);

  log.clear("1.2.3.4");
  EXPECT_EQ(log.times("1.2.3.4"), nullptr);
  EXPECT_EQ(attempt(log, "1.2.3.4"), 200);
}

// Attempts being checked count like failures until settled, so however many
// arrive together at most 8 are let through, and a success's clearing of the
// key leaves the others in flight counted.
TEST(Throttle, AttemptsInFlightCountAgainstTheKey) {
  FailureLog log;
  double now = 10'000.0;
  log.clock = [&] { return now; };
  std::vector<FailureLog::Attempt> checking;
  for (int i = 0; i < 8; ++i) checking.push_back(log.reserve("k"));
  EXPECT_THROW(log.reserve("k"), net::HttpError);
  EXPECT_EQ(attempt(log, "k"), 429) << "the two-factor check sees them too";
  EXPECT_EQ(attempt(log, "other"), 200);

  // One turns into a failure: still 8 counted.
  checking.back().settle();
  checking.pop_back();
  fail(log, "k", 1);
  EXPECT_EQ(attempt(log, "k"), 429);

  // A success clears the failures; the 6 still in flight keep counting.
  checking.back().settle();
  checking.back().settle();
  log.clear("k");
  EXPECT_EQ(log.times("k"), nullptr);
  checking.push_back(log.reserve("k"));
  EXPECT_EQ(attempt(log, "k"), 200) << "a second settle of one attempt frees nothing more";
  checking.push_back(log.reserve("k"));
  EXPECT_EQ(attempt(log, "k"), 429);

  // Dropping a handle settles it.
  checking.clear();
  for (int i = 0; i < 8; ++i) checking.push_back(log.reserve("k"));
  EXPECT_EQ(attempt(log, "k"), 429);
  now += THROTTLE_WINDOW_S * 2;
  EXPECT_EQ(attempt(log, "k"), 429) << "attempts in flight do not age";
  checking.clear();
  EXPECT_EQ(attempt(log, "k"), 200);
}

}  // namespace
}  // namespace vasmid::web

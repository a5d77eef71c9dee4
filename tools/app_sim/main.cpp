// vasmid-app-sim: stands in for one or more desktop apps on /api/client.
// Demo partner of `make run`, peer of the end-to-end tests and load driver of
// the benchmarks. Every frame it receives is printed as one line
// "recv <app id> <frame text>", so a test can check the exact text.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_sim/sim_app.hpp"
#include "json/json.hpp"
#include "loop/task.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
// Makes an awaited operation return its error as the first part of a tuple instead of throwing it.
// A cancelled wait is thus an ordinary result for the loops below.
constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

constexpr int kRefused = 4401;  // wrong client token: retrying cannot help
constexpr double kFirstBackoff_s = 0.5;
// With the doubling in run() the pauses are 0.5, 1, 2, 4, 8 and then 10 seconds each time.
constexpr double kMaxBackoff_s = 10.0;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string path;  // ends in /api/client
};

// ws://host[:port][/prefix]; the endpoint path is appended unless already given.
std::optional<Target> parse_url(const std::string& url) {
  constexpr std::string_view scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  Target t;
  t.port = "80";
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    // "[::1]:8765" gives the host "::1" and the port "8765". The brackets are dropped because the
    // resolver wants the bare address; connect_once() puts them back for the Host header.
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      t.port = authority.substr(close + 2);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) t.port = authority.substr(colon + 1);
  }
  // Also catches a colon with nothing behind it, which leaves the port empty.
  if (t.host.empty() || t.port.empty() ||
      !std::all_of(t.port.begin(), t.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  while (!path.empty() && path.back() == '/') path.pop_back();
  constexpr std::string_view endpoint = "/api/client";
  // "/pre/" has become "/pre" by now and ends up as "/pre/api/client", while a path that already
  // ends in the endpoint stays as it is. The length is compared first, since the subtraction would
  // wrap around for a shorter path.
  if (path.size() < endpoint.size() || path.compare(path.size() - endpoint.size(), endpoint.size(), endpoint) != 0)
    path += endpoint;
  t.path = path;
  return t;
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes from 0x80 up must not turn negative: isalnum() is undefined for such values, and the
  // shift below would index in front of the digits. A '+' is 0x2B and becomes "%2B".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One output line at a time, flushed: a test reads the lines while we run.
void say(std::string_view what, std::string_view id, std::string_view text = {}) {
  std::string line;
  // The three extra characters are the two spaces and the line end.
  line.reserve(what.size() + id.size() + text.size() + 3);
  line.append(what).append(" ").append(id);
  if (!text.empty()) line.append(" ").append(text);
  line += '\n';
  std::cout << line << std::flush;
}

// Events are given as a rate, the other two as periods: 0.5 events per second is one every two
// seconds. Zero switches the kind off in each case.
struct Pace {
  double events_per_s = 0.5;
  double usage_every_s = 5.0;
  double ping_every_s = 15.0;
};

struct Output {
  bool quiet = false;    // do not print received frames
  bool verbose = false;  // print sent frames too
};

// One simulated app and its connection, reconnecting with backoff until stopped.
// Lives on the one loop thread; the reader, writer and ticker of a connection
// share its members between their waits.
class AppLink {
 public:
  AppLink(asio::any_io_executor ex, Target target, std::string token, vasmid::tools::SimApp app,
          Pace pace, Output out, bool reconnect)
      : ex_(ex), target_(std::move(target)), token_(std::move(token)), app_(std::move(app)),
        pace_(pace), out_(out), reconnect_(reconnect), wake_(ex), backoff_(ex) {}

  bool refused() const { return refused_; }

  // Only sets the flag and wakes the waits; the socket is left to the writer, which sends what is
  // queued and then closes properly. A connection still being set up is opened first and closed by
  // its writer afterwards. Calling it twice does no harm.
  void stop() {
    stopping_ = true;
    backoff_.cancel();
    wake_.cancel();
  }

  asio::awaitable<void> run() {
    double backoff_s = kFirstBackoff_s;
    while (!stopping_) {
      bool opened = co_await connect_once();
      // Has to come before the pause: a stop() that arrived during the connection has already used
      // up its cancel and would not cut short a wait started later.
      if (stopping_ || refused_ || !reconnect_) break;
      // A completed handshake counts as success however short the connection was, so the next
      // pause is 0.5 seconds again.
      if (opened) backoff_s = kFirstBackoff_s;
      backoff_.expires_after(seconds(backoff_s));
      co_await backoff_.async_wait(use_result);
      backoff_s = std::min(backoff_s * 2, kMaxBackoff_s);
    }
  }

 private:
  // One connection from connect to close; true when the handshake succeeded.
  asio::awaitable<bool> connect_once() {
    tcp::resolver resolver(ex_);
    auto [rec, endpoints] = co_await resolver.async_resolve(target_.host, target_.port, use_result);
    if (rec) {
      say("error", app_.id(), "resolve: " + rec.message());
      co_return false;
    }
    Ws ws(ex_);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_result);
    if (cec) {
      say("error", app_.id(), "connect: " + cec.message());
      co_return false;
    }
    // The ten seconds are for connecting only. From here on the WebSocket stream's own timeouts
    // apply, and the deadline of the layer below would otherwise end a healthy connection.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "vasmid-app-sim");
    }));
    std::string host = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
    auto [hec] = co_await ws.async_handshake(host + ":" + target_.port,
                                             target_.path + "?token=" + percent_encode(token_), use_result);
    if (hec) {
      say("error", app_.id(), "handshake: " + hec.message());
      co_return false;
    }
    ws.text(true);
    say("open", app_.id());
    // Frames queued for the previous connection must not go out on the new one, and its close code
    // must not be reported again.
    queue_.clear();
    closing_ = false;
    close_code_.reset();
    for (std::string& frame : app_.on_open(vasmid::loop::wall_now())) send(std::move(frame));
    // When one of the three returns, the other two are cancelled, and the expression completes
    // only after all have ended. That is why they may use `ws` by reference although it is a local
    // here.
    co_await (reader(ws) || writer(ws) || ticker());
    // No code means that the connection broke without a close frame; the output then shows "-".
    if (close_code_) {
      say("closed", app_.id(), std::to_string(*close_code_));
      if (*close_code_ == kRefused) {
        refused_ = true;
        std::cerr << "Verbindung abgelehnt (4401): das Client-Token stimmt nicht.\n";
      }
    } else {
      say("closed", app_.id(), "-");
    }
    co_return true;
  }

  void send(std::string frame) {
    // Never writes by itself, so reader and ticker can call it while a write is in flight. If the
    // writer is busy, the cancel has no effect and it finds the frame on its next round.
    queue_.push_back(std::move(frame));
    wake_.cancel();
  }

  // The error of a wait cannot tell why it ended: send() cancels the timer to wake the writer, and
  // the end of the group cancels it too. Only the coroutine's cancellation state tells the two
  // apart.
  static asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  // Ends the connection's group: everything else runs until the read fails.
  asio::awaitable<void> reader(Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_result);
      if (ec == websocket::error::closed) {
        close_code_ = ws.reason().code;
        co_return;
      }
      if (ec) {
        // An aborted read follows from our own close or from the group's end and is no error worth
        // a line.
        if (ec != asio::error::operation_aborted) say("error", app_.id(), "read: " + ec.message());
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(n);
      if (!out_.quiet) say("recv", app_.id(), text);
      // A frame that cannot be parsed or handled is reported, and the connection goes on with the
      // next one.
      try {
        for (std::string& frame : app_.on_frame(vasmid::json::parse(text), vasmid::loop::wall_now()))
          send(std::move(frame));
      } catch (const std::exception& e) {
        say("error", app_.id(), std::string("frame: ") + e.what());
      }
    }
  }

  // The one sender of the connection: Beast allows a single write in flight.
  asio::awaitable<void> writer(Ws& ws) {
    for (;;) {
      // The close waits until the queue is empty, so frames queued before the stop still go out.
      // Setting closing_ before the wait makes sure that it is started once.
      if (stopping_ && !closing_ && queue_.empty()) {
        closing_ = true;
        auto [cec] = co_await ws.async_close(websocket::close_code::normal, use_result);
        // The close handshake ends the pending read with operation_aborted, not
        // closed: note the code the server answered with here.
        if (!cec && !close_code_) close_code_ = ws.reason().code;
      }
      // After the close nothing may be written any more, so the writer stays in this loop, even
      // with frames queued, until the group ends.
      while (queue_.empty() || closing_) {
        // The timer is never meant to run out; it serves as a signal that send() and stop() raise
        // by cancelling it.
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(use_result);
        const bool stop = co_await cancelled();
        if (stop) co_return;
        // Woken by stop() with an empty queue: leaves the inner loop, passes the check below and
        // reaches the close at the top.
        if (stopping_ && !closing_) break;
      }
      if (queue_.empty()) continue;
      // The write only refers to the bytes, so the frame must stay in this local until it is done;
      // the queue may change in the meantime.
      std::string frame = std::move(queue_.front());
      queue_.pop_front();
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), use_result);
      if (ec) co_return;
      if (out_.verbose) say("sent", app_.id(), frame);
    }
  }

  asio::awaitable<void> ticker() {
    asio::steady_timer timer(ex_);
    auto period = [](double per_s) { return per_s > 0 ? std::optional(seconds(1.0 / per_s)) : std::nullopt; };
    auto every = [](double s) { return s > 0 ? std::optional(seconds(s)) : std::nullopt; };
    const auto event_gap = period(pace_.events_per_s);
    const auto usage_gap = every(pace_.usage_every_s);
    const auto ping_gap = every(pace_.ping_every_s);
    const auto start = Clock::now();
    // Each kind first comes due one full gap after the start. Where a kind is off, the zero only
    // fills the variable, which is then never looked at.
    auto next_event = start + event_gap.value_or(Clock::duration{});
    auto next_usage = start + usage_gap.value_or(Clock::duration{});
    auto next_ping = start + ping_gap.value_or(Clock::duration{});
    // A loaded loop may fall behind; catch up by at most one second, never in a burst.
    auto advance = [](Clock::time_point& next, Clock::duration gap) {
      // Adds to the planned time, not to the present one, so small delays do not add up. With a
      // gap of 0.1 s, a plan of 3.0 and the clock at 5.0, the new plan of 3.1 is more than a
      // second behind and is set to 5.0.
      next += gap;
      if (auto now = Clock::now(); next < now - std::chrono::seconds(1)) next = now;
    };
    for (;;) {
      // With all three kinds off, the wait has no end of its own and lasts until the group is
      // cancelled.
      auto due = Clock::time_point::max();
      if (event_gap) due = std::min(due, next_event);
      if (usage_gap) due = std::min(due, next_usage);
      if (ping_gap) due = std::min(due, next_ping);
      timer.expires_at(due);
      co_await timer.async_wait(use_result);
      const bool stop = co_await cancelled();
      if (stop) co_return;
      const auto now = Clock::now();
      const double wall = vasmid::loop::wall_now();
      if (event_gap && next_event <= now) {
        // The app may have no event to give; the schedule moves on all the same.
        if (auto frame = app_.next_event(wall)) send(std::move(*frame));
        advance(next_event, *event_gap);
      }
      if (usage_gap && next_usage <= now) {
        send(app_.usage_frame());
        advance(next_usage, *usage_gap);
      }
      if (ping_gap && next_ping <= now) {
        send(app_.ping_frame(wall));
        advance(next_ping, *ping_gap);
      }
    }
  }

  asio::any_io_executor ex_;
  Target target_;
  std::string token_;
  // Outlives the single connection, so after a reconnect the simulated app carries on from where
  // it was.
  vasmid::tools::SimApp app_;
  Pace pace_;
  Output out_;
  bool reconnect_;
  std::deque<std::string> queue_;
  asio::steady_timer wake_;     // cancelled to wake the writer
  asio::steady_timer backoff_;  // the pause before a reconnect
  // Set once and kept for good, like refused_ below, whereas closing_ and close_code_ start afresh
  // with each connection.
  bool stopping_ = false;
  bool closing_ = false;
  bool refused_ = false;
  std::optional<int> close_code_;
};

}  // namespace

// Exit codes: 0 after a normal end, 1 if the server refused the token of at least one app, 2 for
// bad arguments, a bad URL or a missing token.
int main(int argc, char** argv) {
  CLI::App cli{"Simulierte Vasmid-Desktop-Apps für vasmid-server"};
  cli.failure_message(CLI::FailureMessage::help);
  std::string url = "ws://127.0.0.1:8765";
  std::string token;
  std::string id = "demo";
  std::string name;
  int apps = 1;
  vasmid::tools::SimSettings base;
  Pace pace;
  Output out;
  double duration_s = 0;
  bool once = false;
  bool no_pending = false;
  // Read before the options are parsed, so --token overrides the environment.
  if (const char* env = std::getenv("VASMID_CLIENT_TOKEN")) token = env;

  cli.add_option("--url", url, "Server, ws://HOST:PORT (Pfad /api/client wird ergänzt)")->capture_default_str();
  cli.add_option("--token", token, "Client-Token (Vorgabe: VASMID_CLIENT_TOKEN)");
  cli.add_option("--id", id, "App-ID; bei mehreren Apps mit -1, -2, ... ergänzt")->capture_default_str();
  cli.add_option("--name", name, "Anzeigename (Vorgabe: die App-ID)");
  cli.add_option("--apps", apps, "Anzahl der Apps")->check(CLI::Range(1, 100000))->capture_default_str();
  cli.add_option("--runs", base.runs, "Läufe je App")->check(CLI::Range(0, 100000))->capture_default_str();
  cli.add_option("--rate", pace.events_per_s, "Ereignisse je Sekunde und App (0: keine)")
      ->check(CLI::Range(0.0, 100000.0))->capture_default_str();
  cli.add_option("--usage-every", pace.usage_every_s, "Sekunden zwischen usage-Meldungen (0: keine)")
      ->check(CLI::Range(0.0, 86400.0))->capture_default_str();
  cli.add_option("--heartbeat", base.heartbeat_s, "angekündigter Heartbeat und Ping-Abstand in Sekunden (0: keiner)")
      ->check(CLI::Range(0.0, 86400.0))->capture_default_str();
  cli.add_option("--language", base.language, "Sprache der App")->check(CLI::IsMember({"de", "en"}))->capture_default_str();
  cli.add_option("--app-version", base.version, "gemeldete Version")->capture_default_str();
  cli.add_flag("--no-pending", no_pending, "der erste Lauf stellt anfangs keine Frage");
  cli.add_option("--ask-every", base.ask_every, "ein Lauf fragt nach so vielen Schritten erneut (0: nie)")
      ->check(CLI::Range(0, 1000000))->capture_default_str();
  cli.add_flag("--library", base.library, "an der Dokumentbibliothek teilnehmen");
  cli.add_option("--library-docs", base.library_docs, "eigene Dokumente je App")
      ->check(CLI::Range(0, 100000))->capture_default_str();
  cli.add_option("--duration", duration_s, "nach so vielen Sekunden beenden (0: bis Strg+C)")
      ->check(CLI::Range(0.0, 1e7))->capture_default_str();
  cli.add_flag("--once", once, "nach dem Ende der Verbindung nicht neu verbinden");
  cli.add_flag("--quiet", out.quiet, "empfangene Frames nicht ausgeben");
  cli.add_flag("--verbose", out.verbose, "gesendete Frames auch ausgeben");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    // Sends both help and error text to stderr, which leaves stdout to the lines that a test
    // reads. CLI::Success is itself a ParseError and therefore has to be caught first.
    cli.exit(e, std::cerr, std::cerr);
    return 2;
  }
  auto target = parse_url(url);
  if (!target) {
    std::cerr << "Ungültige URL: " << url << " (erwartet ws://HOST:PORT)\n";
    return 2;
  }
  if (token.empty()) {
    std::cerr << "Kein Client-Token: --token angeben oder VASMID_CLIENT_TOKEN setzen.\n";
    return 2;
  }
  base.pending = !no_pending;
  // One option sets both the announced heartbeat and the real ping interval; 0 turns the pings
  // off.
  pace.ping_every_s = base.heartbeat_s;

  asio::io_context io;
  std::vector<std::unique_ptr<AppLink>> links;
  const double now = vasmid::loop::wall_now();
  for (int i = 1; i <= apps; ++i) {
    vasmid::tools::SimSettings s = base;
    // With --apps 3 the ids are demo-1, demo-2 and demo-3; a single app keeps the plain id.
    s.id = apps == 1 ? id : id + "-" + std::to_string(i);
    s.name = name.empty() ? s.id : (apps == 1 ? name : name + " " + std::to_string(i));
    links.push_back(std::make_unique<AppLink>(io.get_executor(), *target, token,
                                              vasmid::tools::SimApp(s, now), pace, out, !once));
  }
  int running = apps;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer deadline(io);
  auto stop_all = [&] {
    for (auto& link : links) link->stop();
    deadline.cancel();
  };
  // The handler also runs when the wait is cancelled, with an error set, and must then stop
  // nothing.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) stop_all();
  });
  if (duration_s > 0) {
    deadline.expires_after(seconds(duration_s));
    deadline.async_wait([&](boost::system::error_code ec) {
      if (!ec) stop_all();
    });
  }
  for (auto& link : links) {
    // Called for each link at its end, whether it returned or threw, so an exception in one app is
    // printed and still counted while the others go on.
    asio::co_spawn(io, link->run(), [&](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::cerr << "vasmid-app-sim: " << ex.what() << '\n';
        }
      }
      // The waits for a signal and for the deadline would keep io.run() from returning, so the
      // last link to end cancels them.
      if (--running == 0) {
        signals.cancel();
        deadline.cancel();
      }
    });
  }
  io.run();
  bool refused = std::any_of(links.begin(), links.end(), [](const auto& l) { return l->refused(); });
  return refused ? 1 : 0;
}

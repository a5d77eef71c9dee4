// End to end: the app and browser WebSocket endpoints and the operator routes
// that talk to apps, against the real endpoints with a fake app.

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <functional>
#include <map>

#include "hub/hub.hpp"
#include "json/json.hpp"
#include "loop/log.hpp"
#include "loop/task.hpp"
#include "support.hpp"
#include "web/session.hpp"

namespace vasmid::web::testing {
namespace {

// Captures the log lines written while it lives.
class LogCapture {
 public:
  // The ring buffer keeps the latest 100 formatted lines; older ones are overwritten, so a check
  // on a count holds only for a test that logs less than that.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100)) {
    // The sink joins those the logger already has, so lines still reach their usual outputs. The
    // tests make the capture before run() and read it afterwards, which puts all lines of the
    // scenario inside its life.
    vasmid::log().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = vasmid::log().sinks();
    // Removes this one sink by pointer equality and leaves the others in place; without it the
    // shared logger would go on feeding the sink after the test.
    std::erase(sinks, sink_);
  }
  // Joins the kept lines from oldest to newest into one string, so that find() and rfind() can
  // search the whole log at once.
  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Base of the endpoint tests: one user with a second factor, a ready session cookie, and helpers
// that open either WebSocket against the fixture's server.
class EndpointTest : public WebTest {
 protected:
  // The base goes first: the user and the cookie below are made with the configuration it sets up.
  void SetUp() override {
    WebTest::SetUp();
    add_user("anna", "richtig-anna", /*with_2fa=*/true);
    full = sign_session(*cfg, "anna", Stage::full);
  }

  // receive_buffer: see WsClient::connect.
  awaitable<std::unique_ptr<WsClient>> app_connect(std::string token_query = "", int receive_buffer = 0) {
    // An empty query means the right token, so a test that wants a query without any token has to
    // pass something else, as the refusal test does with "x=1".
    if (token_query.empty()) token_query = "token=" + cfg->client_token;
    std::string target = "/api/client?" + token_query;
    auto client = co_await WsClient::connect(port, std::move(target), HeaderList{}, receive_buffer);
    co_return client;
  }
  // Without a token no Cookie header is sent at all, which is a different case from a cookie with
  // a broken value.
  awaitable<std::unique_ptr<WsClient>> browser_connect(std::optional<std::string> token, int receive_buffer = 0) {
    HeaderList headers;
    if (token) headers.emplace_back("Cookie", "vasmid_session=" + *token);
    std::string target = "/api/web";
    auto client = co_await WsClient::connect(port, std::move(target), std::move(headers), receive_buffer);
    co_return client;
  }
  // Lets the server run until its handlers have caught up.
  static awaitable<void> settle(double seconds = 0.05) { co_await loop::sleep_for(seconds); }

  // Asks the hub afresh on each call, so a test can compare a pointer it kept with the current one
  // and see whether a reconnect reused the record.
  hub::ClientPtr record(const std::string& id) {
    return app->hub().client(id);
  }

  std::string full;
};

// The answer to a ping without "t".
constexpr const char* kPong = "{\"type\": \"pong\", \"t\": null}";
// Compared byte for byte with a browser's first frame, the frame after a reset and the body of
// /api/state. The server version is part of the text, so a new version has to be entered here too.
constexpr const char* kEmptyState = "{\"type\": \"state\", \"server_version\": \"0.22.0\", \"clients\": []}";

TEST_F(EndpointTest, AppTokenIsCheckedBeforeAnything) {
  const std::string token = cfg->client_token;
  // Near misses of the right token: none, empty, wrong parameter name, last character changed, one
  // too short, one too long. The last case gives the right token first and a wrong one second, and
  // must be refused as well.
  const std::string cases[] = {
      "",
      "token=",
      "tok=" + token,
      "token=" + token.substr(0, token.size() - 1) + "X",
      "token=" + token.substr(0, token.size() - 1),
      "token=" + token + "0",
      "token=" + token + "&token=falsch",
  };
  run([&]() -> awaitable<void> {
    for (const std::string& query : cases) {
      SCOPED_TRACE(query);
      std::string given = query.empty() ? "x=1" : query;
      auto client = co_await app_connect(std::move(given));
      {
        // The handshake succeeds even for a bad token; the refusal arrives as a close frame. The
        // read therefore has to end before the close code is there to be checked.
        auto got = co_await client->read();
        EXPECT_EQ(got, std::nullopt);
      }
      EXPECT_EQ(client->close_code(), 4401);
    }
    EXPECT_EQ(app->hub().clients().size(), 0u);
    EXPECT_TRUE(app->hub()._watchdog.done()) << "a refusal starts no watchdog";

    // The parameter is percent-decoded before the comparison.
    std::string encoded;
    // Encodes each character, even those that need no escape: 'a' is 0x61 and becomes "%61". The
    // std::string around the first digit makes the plus signs join text; "%" plus a char would
    // move a pointer. The masks keep both indexes within 0 to 15.
    for (char c : token) encoded += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 15]) + "0123456789ABCDEF"[c & 15];
    std::string query = "token=" + encoded;
    auto good = co_await app_connect(std::move(query));
    co_await good->write("{\"type\": \"ping\", \"client\": \"A\"}");
    {
      auto got = co_await good->read();
      EXPECT_EQ(got, std::optional<std::string>(kPong));
    }
    // The counterpart of the check after the refusals: the first accepted app has set the watchdog
    // going.
    EXPECT_FALSE(app->hub()._watchdog.done());
    co_await good->close();
  });
}

TEST_F(EndpointTest, BrowserNeedsAFullSession) {
  // Same user, same stage, other secret: only the signature of the resulting cookie is wrong.
  accounts::ServerConfig other = *cfg;
  other.secret = "anders";
  // Besides the missing and the unreadable cookie, these are well-formed sessions that each fail
  // on one point: a stage short of full, an age of 604,801 seconds, which is one second more than
  // 168 hours, and a foreign signature.
  const std::optional<std::string> refused[] = {
      std::nullopt,
      sign_session(*cfg, "anna", Stage::otp),
      sign_session(*cfg, "anna", Stage::setup_2fa),
      sign_session(*cfg, "anna", Stage::full, loop::wall_now() - 168 * 3600 - 1),
      sign_session(other, "anna", Stage::full),
      "kaputt",
  };
  run([&]() -> awaitable<void> {
    for (const auto& token : refused) {
      SCOPED_TRACE(token.value_or("no cookie"));
      auto browser = co_await browser_connect(token);
      {
        auto got = co_await browser->read();
        EXPECT_EQ(got, std::nullopt);
      }
      EXPECT_EQ(browser->close_code(), 4401);
    }
    EXPECT_TRUE(app->hub().browsers().empty());

    auto browser = co_await browser_connect(full);
    {
      auto got = co_await browser->read();
      EXPECT_EQ(got, std::optional<std::string>(kEmptyState));
    }
    EXPECT_EQ(app->hub().browsers().size(), 1u);
    co_await browser->write("{\"type\": \"hello\"}");  // a browser's frames have no effect
    co_await browser->close();
    // The server notices the close in its own coroutine, so it needs a moment before the browser
    // is out of the set.
    co_await settle();
    EXPECT_TRUE(app->hub().browsers().empty());
  });
}

TEST_F(EndpointTest, HelloReachesTheBrowserByteForByte) {
  run([&]() -> awaitable<void> {
    auto browser = co_await browser_connect(full);
    {
      // Takes the snapshot off the connection, so that the next read yields the frame caused by
      // the hello.
      auto got = co_await browser->read();
      EXPECT_EQ(got, std::optional<std::string>(kEmptyState));
    }

    auto fake = co_await app_connect();
    co_await fake->write(
        "{\"type\": \"hello\", \"client\": \"Werkstatt\", \"version\": \"2.1\", \"language\": \"de\", "
        "\"usage\": {\"tokens\": 12345678901234567890123}, \"runs\": [{\"run_id\": 7, \"title\": \"\xc3\x84rger\"}]}");
    // This read also does the waiting: once the browser has the frame, the hub has dealt with the
    // hello and the record below can be looked up.
    const std::optional<std::string> frame = co_await browser->read();
    const hub::ClientPtr rec = record("Werkstatt");
    CO_ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->online);
    EXPECT_GT(rec->last_seen, loop::wall_now() - 5);
    // The comparison covers key order, spacing and number format. Only last_seen varies between
    // runs, so it is rendered from the record with the server's own formatter.
    EXPECT_EQ(frame, "{\"type\": \"client\", \"client\": {\"id\": \"Werkstatt\", \"name\": \"Werkstatt\", "
                     "\"online\": true, \"last_seen\": " +
                         json::format_double(rec->last_seen) +
                         ", \"version\": \"2.1\", \"language\": \"de\", "
                         "\"usage\": {\"tokens\": 12345678901234567890123}, "
                         "\"runs\": [{\"run_id\": 7, \"title\": \"\\u00c4rger\"}]}}");

    // Every frame refreshes last_seen.
    const double before = rec->last_seen;
    // The check below is a strict "greater than", so the wall clock has to move on between the two
    // frames.
    co_await settle(0.02);
    co_await fake->write("{\"type\": \"ping\"}");
    {
      auto got = co_await fake->read();
      EXPECT_EQ(got, std::optional<std::string>(kPong));
    }
    EXPECT_GT(rec->last_seen, before);

    // A drop: the browsers see the app offline.
    fake->drop();
    // As this is the browser's next frame after the hello's, the ping in between must have sent it
    // nothing.
    const std::optional<std::string> offline = co_await browser->read();
    CO_ASSERT_TRUE(offline);
    EXPECT_NE(offline->find("\"online\": false"), std::string::npos) << *offline;
    // Rendering the record now gives the same text, so the record had reached its final offline
    // state when the frame was built.
    EXPECT_EQ(*offline, hub::client_text(*rec)->c_str());
    EXPECT_FALSE(rec->online);
    EXPECT_EQ(rec->ws, nullptr);
  });
}

// An id that is missing, null, empty or zero falls back to "client", while another number is
// turned into its digits: 42 becomes "42". The display name is checked too, and takes the id when
// the app gives none.
TEST_F(EndpointTest, FirstMessageNamesTheApp) {
  struct Case {
    std::string first;
    std::string id;
  } cases[] = {
      {"{\"type\": \"ping\", \"client\": \"A\"}", "A"},
      {"{\"type\": \"ping\"}", "client"},
      {"{\"type\": \"ping\", \"client\": null}", "client"},
      {"{\"type\": \"ping\", \"client\": \"\"}", "client"},
      {"{\"type\": \"ping\", \"client\": 0}", "client"},
      {"{\"type\": \"ping\", \"client\": 42}", "42"},
  };
  run([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.first);
      auto fake = co_await app_connect();
      co_await fake->write(c.first);
      {
        auto got = co_await fake->read();
        EXPECT_EQ(got, std::optional<std::string>(kPong));
      }
      const hub::ClientPtr rec = record(c.id);
      CO_ASSERT_TRUE(rec);
      EXPECT_EQ(rec->name, json::Value(c.id));
      // Four of the cases share the id "client"; closing here keeps them from being open side by
      // side.
      co_await fake->close();
    }
  });
}

TEST_F(EndpointTest, MalformedFirstFrameEndsTheConnectionUntouched) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    auto browser = co_await browser_connect(full);
    co_await browser->read();
    // The first is no JSON at all; the other three are valid JSON but not an object, and must fail
    // in the same way.
    const char* frames[] = {"not json", "[1, 2]", "\"text\"", "17"};
    for (const char* frame : frames) {
      SCOPED_TRACE(frame);
      auto fake = co_await app_connect();
      co_await fake->write(frame);
      auto got = co_await fake->read();
      EXPECT_EQ(got, std::nullopt) << "the connection ends";
    }
    // The text would be a good first message; only the binary frame type makes it fail.
    auto binary = co_await app_connect();
    co_await binary->write_binary("{\"type\": \"ping\"}");
    {
      auto got = co_await binary->read();
      EXPECT_EQ(got, std::nullopt);
    }
    co_await settle();
    // A connection that never gave a valid first message must leave no record behind, not even an
    // offline one.
    EXPECT_EQ(app->hub().clients().size(), 0u);
  });
  const std::string lines = log.text();
  std::size_t count = 0;
  for (std::size_t at = lines.find("client connection failed"); at != std::string::npos;
       at = lines.find("client connection failed", at + 1)) {
    ++count;
  }
  // Four text frames and one binary frame, each logged once. Searching on from at + 1 finds each
  // occurrence a single time.
  EXPECT_EQ(count, 5u) << lines;
}

TEST_F(EndpointTest, ReconnectReplacesTheOlderConnection) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    auto first = co_await app_connect();
    co_await first->write("{\"type\": \"hello\", \"client\": \"A\", \"version\": \"1\", "
                          "\"runs\": [{\"run_id\": 1}]}");
    // A hello gets no answer that could be awaited, so the test has to give the server time before
    // it looks for the record.
    co_await settle();
    const hub::ClientPtr rec = record("A");
    CO_ASSERT_TRUE(rec);
    const hub::PeerPtr older = rec->ws;

    auto second = co_await app_connect();
    // The app is known by its first message, so it is this ping, not the connect above, that
    // pushes the first connection out.
    co_await second->write("{\"type\": \"ping\", \"client\": \"A\"}");
    // The older connection is closed without a code of its own.
    {
      auto got = co_await first->read();
      EXPECT_EQ(got, std::nullopt);
    }
    // 1005 is the WebSocket protocol's local code for a close frame that carried no status; it is
    // never sent over the wire.
    EXPECT_TRUE(first->close_code() == 0 || first->close_code() == 1005) << first->close_code();
    {
      auto got = co_await second->read();
      EXPECT_EQ(got, std::optional<std::string>(kPong));
    }
    // Lets the handler of the first connection finish too. Its end must not mark the record
    // offline, as the record already belongs to the second connection.
    co_await settle();
    EXPECT_EQ(record("A"), rec) << "the same record serves the new connection";
    EXPECT_TRUE(rec->online);
    EXPECT_NE(rec->ws, older);
    // The ping that opened the second connection carried neither version nor runs, so both must
    // have survived from the earlier hello.
    EXPECT_EQ(rec->version, "1");
    EXPECT_EQ(rec->runs.size(), 1u);

    co_await second->close();
    co_await settle();
    EXPECT_FALSE(rec->online);
  });
  EXPECT_EQ(log.text().find("client connection failed"), std::string::npos) << "a disconnect is no failure";
}

// The first hello registers the app and the second fails on runs that are not a list. Unlike after
// a bad first frame, the record stays, but offline, and the failure is logged.
TEST_F(EndpointTest, FailingMessageEndsTheConnectionAndTakesTheAppOffline) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    auto fake = co_await app_connect();
    co_await fake->write("{\"type\": \"hello\", \"client\": \"A\"}");
    co_await fake->write("{\"type\": \"hello\", \"runs\": 5}");
    {
      auto got = co_await fake->read();
      EXPECT_EQ(got, std::nullopt);
    }
    co_await settle();
    CO_ASSERT_TRUE(record("A"));
    EXPECT_FALSE(record("A")->online);
  });
  EXPECT_NE(log.text().find("client connection failed"), std::string::npos);
}

TEST_F(EndpointTest, ReplyAndStopFramesAtTheApp) {
  // The rules behind the table: a request_id makes the frame a "reply", without one it is a
  // "message" with an empty request_id. Answers of null count as absent and take "message" away
  // with them; a list, even an empty one, brings "message" along, empty if not given. The user
  // comes from the session, not from the body.
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    // 400 stands for nothing to send, 409 for an app that is not connected, 422 for a field of the
    // wrong type or range. A run_id may be negative, but 7.5 and the 20-digit number are refused.
    // An empty list of answers does not make up for blank text, whereas a list with one empty
    // object does.
    int status;
    std::string frame;  // expected at the app for a 200
  } cases[] = {
      {"reply", "/api/reply",
       R"({"client_id": "A", "run_id": 7, "text": " ja ", "request_id": "q1", "answers": [{"a": 1}], "message": "m"})",
       200,
       R"({"type": "reply", "run_id": 7, "request_id": "q1", "text": " ja ", "user": "anna", "answers": [{"a": 1}], "message": "m"})"},
      {"message without answers drops message", "/api/reply",
       R"({"client_id": "A", "run_id": 7, "text": "hallo", "answers": null, "message": "weg"})", 200,
       R"({"type": "message", "run_id": 7, "request_id": "", "text": "hallo", "user": "anna"})"},
      {"empty text with one empty answer", "/api/reply", R"({"client_id": "A", "run_id": 7, "answers": [{}]})", 200,
       R"({"type": "message", "run_id": 7, "request_id": "", "text": "", "user": "anna", "answers": [{}], "message": ""})"},
      {"text with empty answers", "/api/reply",
       R"({"client_id": "A", "run_id": 7, "text": "x", "answers": [], "message": "\u00fc"})", 200,
       R"({"type": "message", "run_id": 7, "request_id": "", "text": "x", "user": "anna", "answers": [], "message": "\u00fc"})"},
      {"stop", "/api/stop", R"({"client_id": "A", "run_id": -3, "text": "ignored"})", 200,
       R"({"type": "stop", "run_id": -3, "user": "anna"})"},
      {"blank text", "/api/reply",
       R"({"client_id": "A", "run_id": 7, "text": " \t\n\u000b\u001c\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"})",
       400, ""},
      // A zero-width space is no white space: the text is sent.
      {"zero-width space", "/api/reply", R"({"client_id": "A", "run_id": 7, "text": "\u200b"})", 200,
       R"({"type": "message", "run_id": 7, "request_id": "", "text": "\u200b", "user": "anna"})"},
      {"blank text, empty answers", "/api/reply", R"({"client_id": "A", "run_id": 7, "text": "", "answers": []})",
       400, ""},
      {"unknown app", "/api/reply", R"({"client_id": "B", "run_id": 7, "text": "x"})", 409, ""},
      {"unknown app stop", "/api/stop", R"({"client_id": "B", "run_id": 7})", 409, ""},
      {"run_id a fraction", "/api/stop", R"({"client_id": "A", "run_id": 7.5})", 422, ""},
      {"run_id beyond 64 bits", "/api/stop", R"({"client_id": "A", "run_id": 99999999999999999999})", 422, ""},
      {"answers not objects", "/api/reply", R"({"client_id": "A", "run_id": 7, "answers": [1]})", 422, ""},
  };
  run([&]() -> awaitable<void> {
    auto fake = co_await app_connect();
    co_await fake->write("{\"type\": \"ping\", \"client\": \"A\"}");
    {
      // Waiting for the pong makes sure that "A" is registered; otherwise the first call could be
      // answered with 409.
      auto got = co_await fake->read();
      EXPECT_EQ(got, std::optional<std::string>(kPong));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = co_await call(with_cookie(post(c.target, c.body), full));
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 400) {
        EXPECT_EQ(r.detail(), "Leere Antwort");
      }
      if (c.status == 409) {
        EXPECT_EQ(r.detail(), "Der Vasmid-Client ist gerade nicht verbunden.");
      }
      // Nothing is read from the app after a refused call. Should one send a frame all the same,
      // the next read would find it and the comparison there would fail.
      if (c.status != 200) continue;
      EXPECT_EQ(r.body, "{\"ok\": true}");
      {
        auto got = co_await fake->read();
        EXPECT_EQ(got, std::optional<std::string>(c.frame));
      }
    }

    // 12 answers travel as 10; a message of 25000 code points as 20000.
    json::Array answers;
    for (int i = 0; i < 12; ++i) {
      // The index inside each answer shows which ones were kept: the last of the ten must equal
      // answers[9], so the cut is made at the end of the list.
      json::Object a;
      a.set("i", i);
      answers.emplace_back(std::move(a));
    }
    std::string long_message;
    for (int i = 0; i < 25000; ++i) long_message += "\xc3\xa4";
    json::Object body;
    body.set("client_id", "A");
    body.set("run_id", 1);
    body.set("answers", answers);
    body.set("message", long_message);
    Reply r = co_await call(with_cookie(post("/api/reply", json::dump(body)), full));
    EXPECT_EQ(r.status, 200);
    const json::Value sent = json::parse(*co_await fake->read());
    EXPECT_EQ(sent.find("answers")->as_array().size(), 10u);
    EXPECT_EQ(sent.find("answers")->as_array().back(), answers[9]);
    // Each character takes two bytes in UTF-8, so 20,000 code points are 40,000 bytes. A limit
    // counted in bytes would give a shorter text.
    EXPECT_EQ(sent.find("message")->as_string(), long_message.substr(0, 40000));

    // An offline app is not connected.
    co_await fake->close();
    co_await settle();
    Reply offline = co_await call(with_cookie(post("/api/stop", R"({"client_id": "A", "run_id": 1})"), full));
    // The record of "A" still exists, but an app that is offline gets the same 409 as one that was
    // never seen.
    EXPECT_EQ(offline.status, 409);
  });
}

TEST_F(EndpointTest, ResetForgetsAppsAndClosesThemWith4000) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    auto browser = co_await browser_connect(full);
    co_await browser->read();
    auto a = co_await app_connect();
    // Joins with a ping instead of a hello: it makes no browser frame, so the browser's next read
    // further down is the one caused by the reset.
    co_await a->write("{\"type\": \"ping\", \"client\": \"A\"}");
    co_await a->read();
    auto b = co_await app_connect();
    co_await b->write("{\"type\": \"ping\", \"client\": \"B\"}");
    co_await b->read();
    Reply health = co_await call(get("/healthz"));
    EXPECT_EQ(health.body, "{\"ok\": true, \"clients\": 2}");

    // The apps read on, as real ones do, so that they answer the close.
    int codes[2] = {0, 0};
    WsClient* apps[2] = {a.get(), b.get()};
    for (int i = 0; i < 2; ++i) {
      // The readers must run beside the reset call, so they are detached. They use the arrays by
      // reference, which outlive them here, but take i by value because it changes while they run.
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&, i]() -> awaitable<void> {
            std::optional<std::string> frame;
            do frame = co_await apps[i]->read();
            while (frame);
            codes[i] = apps[i]->close_code();
          },
          asio::detached);
    }
    Call request = with_cookie(post("/api/reset"), full);
    Reply reset = co_await call(std::move(request));
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(reset.body, "{\"ok\": true, \"apps\": 2}");
    co_await settle();
    EXPECT_EQ(codes[0], 4000);
    EXPECT_EQ(codes[1], 4000);
    {
      // The browser stays connected through a reset and is sent a fresh, empty snapshot.
      auto got = co_await browser->read();
      EXPECT_EQ(got, std::optional<std::string>(kEmptyState));
    }
    co_await settle();
    EXPECT_EQ(app->hub().clients().size(), 0u) << "the closed connections change nothing";
    Reply state = co_await call(with_cookie(get("/api/state"), full));
    EXPECT_EQ(state.body, kEmptyState);
    EXPECT_EQ(state.header("Content-Type"), "application/json");
  });
  EXPECT_NE(log.text().find("reset requested by anna"), std::string::npos) << log.text();
}

// Peers that stop reading: a small receive buffer, never read. The send queue
// bound is cut to 256 KiB so that a few MiB past the kernel's buffers trip it.
class StuckPeerTest : public EndpointTest {
 protected:
  static constexpr int kTinyBuffer = 4096;
  static constexpr int kFrames = 1000;  // ~8 KiB each: well past the socket buffers

  void SetUp() override {
    EndpointTest::SetUp();
    // At about 8 KiB a frame, 256 KiB hold some 32 frames, so 1000 frames overrun the queue of a
    // peer that reads nothing. The base has to run first, as it creates the app whose hub is
    // changed here.
    app->hub().send_limits.max_queued_bytes = 256 * 1024;
  }
  // Reads until the connection ends; counts the frames that contain `marker`.
  static awaitable<void> read_all(WsClient& client, std::string marker, int& count, bool& ended) {
    // Runs detached, so the client, the counter and the flag must outlive it; the marker is taken
    // by value and lives in the coroutine itself. Frames without the marker, such as the snapshot,
    // are read but not counted.
    for (;;) {
      std::optional<std::string> frame = co_await client.read();
      if (!frame) break;
      if (frame->find(marker) != std::string::npos) ++count;
    }
    ended = true;
  }
  // Waits (bounded) until the condition holds.
  static awaitable<bool> until(std::function<bool()> condition, double timeout_s = 10) {
    const auto start = std::chrono::steady_clock::now();
    while (!condition() && seconds_since(start) < timeout_s) co_await settle(0.02);
    // Evaluates the condition once more, so a change during the last pause still counts as
    // success.
    co_return condition();
  }
  // The number in front makes each text different: pad(7) is "7:" and 8000 letters, 8002 bytes.
  static std::string pad(int i) { return std::to_string(i) + ":" + std::string(8000, 'p'); }
};

TEST_F(StuckPeerTest, BrowserThatStopsReadingIsClosedAndHoldsUpNobody) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto stuck = co_await browser_connect(full, kTinyBuffer);
    auto healthy = co_await browser_connect(full);
    int events = 0;
    bool healthy_ended = false;
    // The healthy browser has to read all along, or it would fill its own queue and be closed like
    // the stuck one.
    asio::co_spawn(ex, read_all(*healthy, "\"type\": \"event\"", events, healthy_ended), asio::detached);
    auto fake = co_await app_connect();
    co_await fake->write("{\"type\": \"hello\", \"client\": \"A\", \"heartbeat\": 1}");
    for (int i = 0; i < kFrames; ++i)
      co_await fake->write("{\"type\": \"event\", \"run\": {\"run_id\": 1}, \"event\": {\"t\": \"" + pad(i) + "\"}}");
    // The app's own loop never waited: its ping is answered at once.
    co_await fake->write("{\"type\": \"ping\", \"t\": 1}");
    {
      auto got = co_await fake->read();
      EXPECT_EQ(got, std::optional<std::string>("{\"type\": \"pong\", \"t\": 1}"));
    }
    const bool all = co_await until([&] { return events == kFrames; });
    EXPECT_TRUE(all) << events << " of " << kFrames << " events reached the reading browser";
    EXPECT_FALSE(healthy_ended);
    EXPECT_EQ(app->hub().browsers().size(), 1u) << "the stuck browser left the set";
    EXPECT_TRUE(record("A")->online);
    // Its reader ends once the close's deadline has dropped the connection.
    int stuck_events = 0;
    bool stuck_ended = false;
    // Only now does the stuck browser read. It gets what the socket buffers had already taken and
    // then the end of the connection, hence fewer than kFrames events.
    asio::co_spawn(ex, read_all(*stuck, "\"type\": \"event\"", stuck_events, stuck_ended), asio::detached);
    const bool ended = co_await until([&] { return stuck_ended; });
    EXPECT_TRUE(ended);
    EXPECT_LT(stuck_events, kFrames);
    co_await healthy->close();
    co_await fake->close();
  });
  const std::string lines = log.text();
  EXPECT_NE(lines.find("browser 127.0.0.1 fell behind ("), std::string::npos) << lines;
  EXPECT_NE(lines.find("bytes waiting) \u2013 closed with 1013"), std::string::npos) << lines;
  // First and last occurrence at the same place means exactly one. Both would also agree if there
  // were none, which the check for the full text above rules out.
  EXPECT_EQ(lines.find("fell behind"), lines.rfind("fell behind")) << "one warning";
  EXPECT_EQ(lines.find("connection failed"), std::string::npos) << lines;
}

TEST_F(StuckPeerTest, AppThatStopsReadingLibraryForwardsIsClosedAndHoldsUpNobody) {
  LogCapture log;
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // The first message both names the app and brings it into the library. Waiting for the answer
    // makes sure that it takes part before the first document is offered.
    auto join = [&](std::string id, int buffer) -> awaitable<std::unique_ptr<WsClient>> {
      auto client = co_await app_connect("", buffer);
      co_await client->write("{\"type\": \"library_index\", \"client\": \"" + id + "\"}");
      auto answer = co_await client->read();  // the (empty) answer
      EXPECT_TRUE(answer);
      co_return client;
    };
    auto stuck = co_await join("S", kTinyBuffer);
    auto reader = co_await join("R", 0);
    auto offering = co_await join("O", 0);
    int forwards = 0;
    bool reader_ended = false;
    asio::co_spawn(ex, read_all(*reader, "library_docs", forwards, reader_ended), asio::detached);
    for (int i = 0; i < kFrames; ++i)
      co_await offering->write("{\"type\": \"library_put\", \"docs\": [{\"uid\": \"d" + std::to_string(i) +
                               "\", \"kind\": \"memory\", \"text\": \"" + pad(i) + "\"}]}");
    co_await offering->write("{\"type\": \"ping\", \"t\": 2}");
    {
      // The pong being the next frame also shows that an app does not get its own documents sent
      // back.
      auto got = co_await offering->read();
      EXPECT_EQ(got, std::optional<std::string>("{\"type\": \"pong\", \"t\": 2}"));
    }
    const bool all = co_await until([&] { return forwards == kFrames; });
    EXPECT_TRUE(all) << forwards << " of " << kFrames << " forwards reached the reading app";
    // Failed like a dropped connection: offline once its reader has ended.
    const bool offline = co_await until([&] { return !record("S")->online; });
    EXPECT_TRUE(offline);
    // Neither the app that offered the documents nor the one that read them may suffer from the
    // third one's failure.
    EXPECT_TRUE(record("O")->online);
    EXPECT_TRUE(record("R")->online);
    co_await reader->close();
    co_await offering->close();
  });
  const std::string lines = log.text();
  EXPECT_NE(lines.find("app 127.0.0.1 fell behind ("), std::string::npos) << lines;
  EXPECT_EQ(lines.find("fell behind"), lines.rfind("fell behind")) << "one warning";
  EXPECT_EQ(lines.find("connection failed"), std::string::npos) << lines;
}

TEST_F(StuckPeerTest, FramesKeepTheirOrderPerConnectionUnderConcurrentApps) {
  run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Neither browser reads until both apps have finished, so its frames pile up. 600 frames would
    // have to take more than 430 bytes each to reach the bound of 256 KiB, and these are short.
    constexpr int kEach = 300;
    auto early = co_await browser_connect(full);
    std::vector<std::unique_ptr<WsClient>> apps;
    for (const char* id : {"A", "B"}) {
      apps.push_back(co_await app_connect());
      co_await apps.back()->write(std::string("{\"type\": \"hello\", \"client\": \"") + id + "\"}");
    }
    int running = 2;
    for (auto& app : apps) {
      // Captures references to elements of the vector, which is why all apps are added before the
      // first sender starts: a later push_back could move them.
      asio::co_spawn(ex, [&app, &running]() -> awaitable<void> {
        for (int i = 0; i < kEach; ++i)
          co_await app->write("{\"type\": \"event\", \"run\": {\"run_id\": 1}, \"event\": {\"seq\": " + std::to_string(i) + "}}");
        --running;
      }, asio::detached);
    }
    co_await settle(0.005);
    auto late = co_await browser_connect(full);  // joins while both apps send
    while (running > 0) co_await settle(0.01);
    for (WsClient* browser : {early.get(), late.get()}) {
      SCOPED_TRACE(browser == early.get() ? "joined before" : "joined during");
      auto first = co_await browser->read();
      CO_ASSERT_TRUE(first);
      const json::Value snapshot = json::parse(*first);
      EXPECT_EQ(snapshot.find("type")->as_string(), "state");
      // Every event is either in the snapshot or in a frame after it, once.
      std::map<std::string, long> last{{"A", -1}, {"B", -1}};
      // The number of events in the snapshot tells which must come next: with 120 events for "A"
      // the last one seen is 119, so the first frame after it has to carry 120.
      for (const json::Value& c : snapshot.find("clients")->as_array())
        for (const json::Value& r : c.find("runs")->as_array())
          last[c.find("id")->as_string()] = static_cast<long>(r.find("events")->as_array().size()) - 1;
      int events = 0;
      // Ends when both apps have reached 299. If the late browser's snapshot already holds
      // everything, the loop does not run at all.
      while (last["A"] < kEach - 1 || last["B"] < kEach - 1) {
        auto frame = co_await browser->read();
        CO_ASSERT_TRUE(frame);
        const json::Value msg = json::parse(*frame);
        if (msg.find("type")->as_string() != "event") continue;
        const std::string id = msg.find("client_id")->as_string();
        const long seq = msg.find("event")->find("seq")->as_int();
        // Catches a gap as well as a repeat, since last[id] moves on by one with each event.
        EXPECT_EQ(seq, last[id] + 1) << id << " out of order";
        last[id] = seq;
        ++events;
      }
      if (browser == early.get()) {
        // The early browser joined before the apps, so all 600 events reach it as frames. For the
        // late one the split depends on timing, so no number is checked.
        EXPECT_EQ(events, 2 * kEach);
      }
    }
  });
}

TEST_F(StuckPeerTest, BrowserThatGoesWithFramesQueuedLeavesTheSetAndIsFreed) {
  struct Case {
    const char* name;
    void (WsClient::*go)();
  } cases[] = {
      {"drops the connection", &WsClient::drop},
      {"ends it without reading (FIN, window full)", &WsClient::half_close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      // The second case runs on the same hub. Without the reset the new browser's snapshot would
      // carry the first case's events, about 8 MB of them.
      co_await app->hub().reset();  // the snapshot stays small
      // Far more than the socket buffers hold, so a write is still waiting
      // for the peer when it goes; all of it within the queue's bound.
      app->hub().send_limits.max_queued_bytes = 64 * 1024 * 1024;
      auto stuck = co_await browser_connect(full, kTinyBuffer);
      auto fake = co_await app_connect();
      co_await fake->write("{\"type\": \"hello\", \"client\": \"A\"}");
      for (int i = 0; i < kFrames; ++i)
        co_await fake->write("{\"type\": \"event\", \"run\": {\"run_id\": 1}, \"event\": {\"t\": \"" + pad(i) + "\"}}");
      co_await settle();
      // The 8 MB of events lie well below the raised bound, so the browser is still in the set and
      // its departure, not the bound, is what gets tested.
      CO_ASSERT_EQ(app->hub().browsers().size(), 1u);
      // A weak pointer watches the connection without keeping it alive; a shared one would make
      // the check for its release fail.
      const std::weak_ptr conn(*app->hub().browsers().begin());
      ((*stuck).*c.go)();
      const bool left = co_await until([&] { return app->hub().browsers().empty(); });
      EXPECT_TRUE(left);
      // Nothing holds it any more: not a write to a peer that will never read.
      const bool freed = co_await until([&] { return conn.expired(); });
      EXPECT_TRUE(freed);
      co_await fake->close();
    });
  }
}

}  // namespace
}  // namespace vasmid::web::testing

namespace vasmid::web::testing {
namespace {

class SavedStateTest : public EndpointTest {
 protected:
  // Gives the application a state file in the test's own directory, which the test then reads and
  // hands to a second application.
  StateFile state_file_choice() override { return home.path() / "state.json"; }
};

TEST_F(SavedStateTest, DroppedAppIsSavedOfflineAndRestoredOffline) {
  app->hub().state_save_delay_s = 0.1;
  run([&]() -> awaitable<void> {
    auto fake = co_await app_connect();
    co_await fake->write("{\"type\": \"hello\", \"client\": \"Werkstatt\", \"runs\": [{\"run_id\": 3}]}");
    // Three times the save delay, so the online state is saved before the drop and the offline
    // state after it.
    co_await settle(0.3);
    fake->drop();
    co_await settle(0.3);
  });
  // The file may only be read once pending writes are through, or the parse below could meet an
  // older or incomplete state.
  app->hub().wait_for_writes();
  const auto state = home.path() / "state.json";
  ASSERT_TRUE(std::filesystem::exists(state));
  std::ifstream file(state);
  const json::Value saved = json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
  EXPECT_NE(json::dump(saved).find("\"Werkstatt\""), std::string::npos);

  // A new application reads it back: the app is known, and offline.
  auto restored = create_app(ioc->get_executor(), cfg, state, home.path() / "static");
  const hub::ClientPtr rec = restored->hub().client("Werkstatt");
  ASSERT_NE(rec, nullptr);
  EXPECT_FALSE(rec->online);
  EXPECT_EQ(rec->runs.size(), 1u);
}

}  // namespace
}  // namespace vasmid::web::testing

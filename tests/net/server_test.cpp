// The server end to end: an in-process server on 127.0.0.1 and an ephemeral
// port, driven by blocking clients from the test thread.
#include "net/server.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <vector>

#include "json/json.hpp"
#include "loop/log.hpp"
#include "loop/task.hpp"
#include "support/net_client.hpp"
#include "support/temp_env.hpp"

namespace vasmid::net {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::RawClient;
using testing::Reply;
using testing::ServerThread;
using testing::WsClient;

// Captures the server's log lines in a sink added to the system's logger.
std::ostringstream& log_text() {
  // The stream is allocated with new and never deleted, so it stays valid for the sink, which
  // writes to it by reference. The static initialiser runs once, so the call in each SetUp adds no
  // second sink. The text therefore grows across the tests of one process, and a test that counts
  // lines must remember where its own part begins.
  static std::ostringstream* text = [] {
    auto* out = new std::ostringstream;
    log().sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out));
    return out;
  }();
  return *text;
}

// The value lives in the lambda's closure and not in the coroutine frame, so the stored handler
// has to outlive each call it starts.
Handler answer(json::Value v) {
  return [v](Request&) -> asio::awaitable<Response> { co_return Response::json(v); };
}

// One send whose outcome lands in *what: "sent", "disconnected" or "cancelled".
asio::awaitable<void> send_and_tell(std::shared_ptr<WebSocket> conn, std::string* what) {
  // The connection is passed by value, so the coroutine frame keeps it alive while the send is
  // suspended. The string is a bare pointer and must outlive the coroutine.
  try {
    co_await conn->send_text("queued");
    *what = "sent";
  } catch (const PeerDisconnected&) {
    *what = "disconnected";
  } catch (const boost::system::system_error& e) {
    *what = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
    // A lost peer is swallowed above as an ordinary end, but a system error is passed on, so a
    // cancelled task still ends as cancelled after its outcome has been noted.
    throw;
  }
}

// Frame i of the batch route: mostly small, every 50th far over the write
// buffer under the stream.
std::string batch_frame(int i) {
  // Indexes 7, 57, 107 and so on up to 257 get 300 KiB of padding, six frames out of 300. The rest
  // get i * 37 % 400 bytes: frame 8 has 296, frame 11 has 7 and frame 0 has none.
  const std::size_t pad = i % 50 == 7 ? 300 * 1024 : static_cast<std::size_t>(i * 37 % 400);
  return std::to_string(i) + ":" + std::string(pad, static_cast<char>('a' + i % 26));
}
// The batch route and the test's expected list both use this count, so they cannot drift apart.
constexpr int kBatchFrames = 300;

// Each extra header must bring its own CRLF, because the last CRLF added here is the blank line
// that ends the head. Host is included since HTTP/1.1 requests without it are answered with 400.
std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra_headers) + "\r\n";
}

// The router is a fixture member and the servers are locals of the test bodies, so it outlives
// them. Tests that need more routes add them before they construct the server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink has to be in place before a server starts, or its listening line would be lost to
    // the tests that search the log.
    log_text();
    router.get("/ok", answer(json::Value("ok")));
    router.get("/crash", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("boom");
      // This is never reached, but the co_return makes the lambda a coroutine. The exception is
      // therefore raised when the handler is awaited, not by the plain call that creates the
      // awaitable.
      co_return Response{};
    });
    router.get("/whoami", [](Request& r) -> asio::awaitable<Response> {
      // The tests compare the JSON body as literal text, so client has to be added before scheme.
      json::Object o;
      o.append_new("client", json::Value(r.client));
      o.append_new("scheme", json::Value(r.scheme));
      co_return Response::json(json::Value(std::move(o)));
    });
    router.post("/echo", [](Request& r) -> asio::awaitable<Response> {
      Response res;
      res.body = r.body;
      co_return res;
    });
    router.get("/set", [](Request&) -> asio::awaitable<Response> {
      Response res = Response::json(json::Value(true));
      // The value contains '=' and '.', which must come through the header unquoted and unescaped.
      // The round trip test compares the resulting line character by character.
      Cookie c;
      c.name = "vasmid_session";
      c.value = "eyJ1IjogImFubmEiLCAiZSI6IDE3fQ==.0f1e";
      c.http_only = true;
      c.same_site = "strict";
      c.max_age = 600;
      res.set_cookie(c);
      co_return res;
    });
    router.get("/cookie", [](Request& r) -> asio::awaitable<Response> {
      // The placeholder tells a missing cookie apart from one whose value is empty.
      co_return Response::json(json::Value(r.cookie("vasmid_session").value_or("<none>")));
    });
  }
  Router router;
};

TEST_F(ServerTest, KeepAliveSurvivesAFailingHandler) {
  ServerThread s(router);
  RawClient c(s.port());
  c.send(get("/crash"));
  Reply crash = c.read();
  EXPECT_EQ(crash.status, 500);
  // The client sees a fixed text. The exception's own message, "boom", is looked for in the log at
  // the end of this test instead.
  EXPECT_EQ(crash.body, "{\"detail\": \"Internal Server Error\"}");
  // The next request uses the same socket, so it succeeds only if the failed handler left the
  // connection open and its answer was framed correctly.
  c.send(get("/ok"));
  Reply ok = c.read();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\"ok\"");
  EXPECT_EQ(ok.header("content-type"), "application/json");
  c.send(get("/nowhere"));
  EXPECT_EQ(c.read().status, 404);
  // HEAD: the GET head with its length, no body.
  c.send("HEAD /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  // The flag tells the client to expect no body. Without it the client would take the announced
  // length at its word and wait for bytes that never come.
  Reply head = c.read(true);
  EXPECT_EQ(head.status, 200);
  // Four bytes are the JSON text of the value: the two letters of ok and the two quotes around
  // them.
  EXPECT_EQ(head.header("content-length"), "4");
  EXPECT_EQ(head.body, "");
  c.send(get("/ok"));  // the connection is still in step after the bodiless answer
  EXPECT_EQ(c.read().body, "\"ok\"");
  EXPECT_NE(log_text().str().find("handler of GET /crash failed: boom"), std::string::npos);
}

TEST_F(ServerTest, CookieRoundTrip) {
  ServerThread s(router);
  Reply set = exchange(s.port(), get("/set"));
  const std::string line = set.header("set-cookie");
  EXPECT_EQ(line, "vasmid_session=eyJ1IjogImFubmEiLCAiZSI6IDE3fQ==.0f1e; HttpOnly; Max-Age=600; Path=/; SameSite=strict");
  // Everything before the first ';' is the name=value pair, which is what a browser sends back.
  // The attributes after it belong to Set-Cookie alone.
  const std::string pair = line.substr(0, line.find(';'));
  // The pair comes second in the header, so the server has to split at ';' and skip the blank. It
  // must also split the pair at its first '=' only, because the value itself ends in "==".
  Reply back = exchange(s.port(), get("/cookie", "Cookie: other=1; " + pair + "\r\n"));
  EXPECT_EQ(back.body, "\"eyJ1IjogImFubmEiLCAiZSI6IDE3fQ==.0f1e\"");
  // Here the quotes belong to the cookie syntax and are stripped from the value. The quotes in the
  // expected body are those of the JSON string; had the cookie's quotes been kept, they would show
  // up escaped inside it.
  Reply quoted = exchange(s.port(), get("/cookie", "Cookie: vasmid_session=\"a=.b\"\r\n"));
  EXPECT_EQ(quoted.body, "\"a=.b\"");
}

TEST_F(ServerTest, AmbiguousOrOversizedRequestsAreRefusedAndClosed) {
  ServerThread s(router);
  // The 9000 filler bytes alone exceed the 8192 bytes allowed for the header block.
  const std::string big_header = "X-Big: " + std::string(9000, 'a') + "\r\n";
  // Several rows leave it open where the body ends, for example when a length and a chunked coding
  // are both given. Whichever reading the server took, the next request might start at the wrong
  // byte, so the connection has to end with the answer.
  struct Case {
    std::string name, raw;
    int status;
  } cases[] = {
      {"length and chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"coding other than chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"conflicting lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"length list", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
      {"chunked, then a length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"coding folded onto a second line", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"length folded onto a second line", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc", 400},
      {"value folded with a tab", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /ok HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /ok HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET /ok HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"identity coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nabc", 400},
      {"signed length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", 400},
      {"blank before the colon", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length : 3\r\n\r\nabc", 400},
      {"bare LF line ends", "POST /echo HTTP/1.1\nHost: x\nContent-Length: 3\n\nabc", 400},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"header block over 8 KiB", get("/ok", big_header), 431},
      {"declared body over 1 MiB", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413},
  };
  // Each row needs a fresh connection because the previous one is closed. The row over 1 MiB
  // declares 1048577 bytes, one more than 1024 * 1024, and sends none of them, so its 413 has to
  // come from the head alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    client.send(c.raw);
    Reply r = client.read();
    EXPECT_EQ(r.status, c.status);
    // The answer has to announce the close, and the next check shows that the socket really ends.
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(client.closed_by_peer());
  }
  // A chunked body that grows past the limit is cut off too.
  RawClient chunked(s.port());
  chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are hexadecimal: 100000 is 1048576 bytes, exactly the limit, so this chunk on its
  // own would still be accepted.
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
  chunked.send(chunk);
  // One more byte takes the running total to 1048577. No length was declared, so the limit can be
  // noticed only while the chunks are being read.
  chunked.send("1\r\na\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read().status, 413);
  // Exactly at the limit is fine, and a chunked body arrives whole.
  const std::string body(1024 * 1024, 'b');
  Reply full = exchange(s.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body.size(), body.size());
  // The chunks of three and two bytes are echoed as one body of five, without the size lines
  // between them.
  Reply ch = exchange(s.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(ch.body, "abcde");
  // HTTP/1.0 may leave Host out; a head that arrives in pieces is read whole.
  EXPECT_EQ(exchange(s.port(), "GET /ok HTTP/1.0\r\n\r\n").status, 200);
  RawClient pieces(s.port());
  // The cuts fall inside the version, inside a header name and between the characters of the final
  // CRLF. The pause makes it likely that the pieces reach the server in separate reads.
  for (const char* piece : {"GET /ok HTT", "P/1.1\r\nHo", "st: x\r\n", "\r", "\n"}) {
    pieces.send(piece);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pieces.read().status, 200);
}

TEST_F(ServerTest, EndlessChunkLinesAreCutOff) {
  // Chunk sizes, extensions and trailers count towards no header or body
  // limit of the parser: without a bound the server buffers them until the
  // deadline, as much as the peer can send.
  ServerThread s(router);
  // The flood contains no line end, so the chunk size line or the trailer it belongs to never
  // finishes. The refusal has to come from a bound on the bytes, not from reaching the end of the
  // line.
  const std::string flood(256 * 1024, 'x');
  struct Case {
    std::string name, raw;
  } cases[] = {
      {"chunk extension", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=" + flood},
      {"trailer", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + flood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    client.send(c.raw);
    Reply r = client.read();
    // The status is 400 and not 413, because the body itself is tiny in both rows: three bytes
    // declared in one, none in the other.
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(ServerTest, SlowClientsAreDropped) {
  ServerOptions o;
  // The two limits are exercised in turn: the unfinished head runs into the request timeout, and
  // the answered connection into the keep-alive timeout.
  o.request_timeout = 1s;
  o.keep_alive_timeout = 1s;
  ServerThread s(router, o);
  const auto start = std::chrono::steady_clock::now();
  RawClient slow(s.port());
  slow.send("GET /ok HTTP/1.1\r\nHost: x\r\n");  // the head never ends
  EXPECT_TRUE(slow.closed_by_peer());
  RawClient idle(s.port());
  idle.send(get("/ok"));
  EXPECT_EQ(idle.read().status, 200);
  EXPECT_TRUE(idle.closed_by_peer());  // keep-alive idle time
  // Two waits of about one second each should fit well within five, so a connection held much
  // longer than its configured limit fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ServerTest, AWaitingHandlerHoldsOnlyItsRequest) {
  // /gate can only finish once /open has been served on another connection.
  bool opened = false;
  // The flag is declared before the server, so it outlives the handlers that refer to it. It is a
  // plain bool without a lock, which requires both handlers to run on the same thread.
  router.get("/gate", [&opened](Request&) -> asio::awaitable<Response> {
    while (!opened) co_await loop::sleep_for(0.01);
    co_return Response::json(json::Value("passed"));
  });
  router.get("/open", [&opened](Request&) -> asio::awaitable<Response> {
    opened = true;
    co_return Response::json(json::Value(true));
  });
  ServerThread s(router);
  RawClient gate(s.port());
  gate.send(get("/gate"));
  // The gate request is sent but not yet read. If its waiting handler blocked the server, this
  // exchange would never finish and the flag would never be set.
  EXPECT_EQ(exchange(s.port(), get("/open")).status, 200);
  EXPECT_EQ(gate.read().body, "\"passed\"");
}

TEST_F(ServerTest, ForwardedHeadersOnlyFromTrustedPeers) {
  const std::string fwd = "X-Forwarded-For: 203.0.113.7, 198.51.100.2\r\nX-Forwarded-Proto: https\r\n";
  {
    ServerThread s(router);  // loopback is trusted by default
    // The rightmost forwarded address wins, as it was added by the hop nearest to the server. The
    // entries to its left came in with the request and could hold anything.
    EXPECT_EQ(exchange(s.port(), get("/whoami", fwd)).body, R"({"client": "198.51.100.2", "scheme": "https"})");
    EXPECT_EQ(exchange(s.port(), get("/whoami")).body, R"({"client": "127.0.0.1", "scheme": "http"})");
  }
  {
    ServerOptions o;
    o.trusted_proxies = TrustedProxies::parse("10.0.0.1");
    ServerThread s(router, o);
    EXPECT_EQ(exchange(s.port(), get("/whoami", fwd)).body, R"({"client": "127.0.0.1", "scheme": "http"})");
  }
}

TEST_F(ServerTest, AccessLogHoldsNoQueryAndNoCookie) {
  router.websocket("/api/client", [](PendingWebSocket& ws) -> asio::awaitable<void> { co_await ws.refuse(4401); });
  ServerThread s(router);
  exchange(s.port(), get("/ok?token=query-secret", "Cookie: vasmid_session=cookie-secret\r\n"));
  {
    WsClient ws(s.port(), "/api/client?token=ws-secret");
    ws.read();
  }
  // Stopping first lets the server finish its log, including the line about the stop, before the
  // text is copied.
  s.stop();
  const std::string text = log_text().str();
  EXPECT_NE(text.find("127.0.0.1 - \"GET /ok\" 200"), std::string::npos) << text;
  EXPECT_NE(text.find("\"GET /api/client\" WebSocket refused 4401"), std::string::npos) << text;
  EXPECT_NE(text.find("Server listening on http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find("Server stopped"), std::string::npos);
  // The query token, the cookie and the WebSocket token all contain this word, so a single search
  // covers the three of them.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(ServerTest, EmptyHostMeansEveryInterface) {
  ServerOptions o;
  o.host = "";
  o.trusted_proxies = TrustedProxies::parse("");
  ServerThread s(router, o, true);
  struct Case {
    std::string address, client;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    RawClient client(s.port(), c.address);
    client.send(get("/whoami"));
    EXPECT_EQ(client.read().body, R"({"client": ")" + c.client + R"(", "scheme": "http"})");
  }
}

TEST(ServerStart, Failures) {
  Router router;
  const test_support::TempDir folder;
  const std::string dir = folder.path().string();
  testing::make_certificate(dir);
  // The certificate made above is good, so each row fails through the one path or pairing it
  // names. The last row passes an existing file that holds a certificate where a key is expected.
  struct Case {
    std::string name;
    TlsOptions tls;
    std::string names;  // the message must name this file
  } cases[] = {
      {"missing certificate", {dir + "/nope.pem", dir + "/key.pem"}, dir + "/nope.pem"},
      {"missing key", {dir + "/cert.pem", dir + "/nope-key.pem"}, dir + "/nope-key.pem"},
      {"key without certificate", {"", dir + "/key.pem"}, dir + "/key.pem"},
      {"certificate without its key", {dir + "/cert.pem", ""}, dir + "/cert.pem"},
      {"key is no key", {dir + "/cert.pem", dir + "/cert.pem"}, dir + "/cert.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so a busy port cannot be the cause of a failure in
    // this loop.
    o.port = 0;
    o.tls = c.tls;
    Server s(router, o);
    try {
      s.start();
      // This records a failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "started";
    } catch (const StartError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  // A port in use.
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  Server first(router, o);
  first.start();
  // The real port is known only once the first server has started, since it asked for port 0. That
  // server stays alive to the end of the test and keeps the port taken.
  o.port = first.port();
  Server second(router, o);
  EXPECT_THROW(second.start(), StartError);
}

TEST_F(ServerTest, Tls) {
  const test_support::TempDir folder;
  const std::string dir = folder.path().string();
  testing::make_certificate(dir);
  // Two layouts are tried: certificate and key in separate files, then a single file that holds
  // both.
  for (const TlsOptions& files : {TlsOptions{dir + "/cert.pem", dir + "/key.pem"}, TlsOptions{dir + "/both.pem", ""}}) {
    SCOPED_TRACE(files.cert_file);
    ServerOptions o;
    o.tls = files;
    o.trusted_proxies = TrustedProxies::parse("");
    ServerThread s(router, o);
    Reply r = testing::tls_exchange(s.port(), get("/whoami"));
    EXPECT_EQ(r.status, 200);
    // No forwarded header is sent here, so https has to come from the connection itself.
    EXPECT_EQ(r.body, R"({"client": "127.0.0.1", "scheme": "https"})");
    // Plain HTTP on the TLS port gets no answer and does not disturb the server.
    RawClient plain(s.port());
    plain.send(get("/ok"));
    EXPECT_TRUE(plain.closed_by_peer());
    EXPECT_EQ(testing::tls_exchange(s.port(), get("/ok")).status, 200);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, Tls12OnlyWithForwardSecrecyAndAead) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  const test_support::TempDir folder;
  const std::string cert = (folder.path() / "rsa-cert.pem").string();
  const std::string key = (folder.path() / "rsa-key.pem").string();
  // An RSA certificate: it could serve the suites without forward secrecy too.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  // Without the certificate the server could not start and the rows would say nothing, so the test
  // stops here.
  ASSERT_EQ(std::system(make.c_str()), 0);
  ServerOptions o;
  o.tls = TlsOptions{cert, key};
  ServerThread s(router, o);
  // The DHE row has both forward secrecy and an AEAD cipher and is still refused, so of the TLS
  // 1.2 key exchanges tried only ECDHE is accepted. The cipher option does not apply to TLS 1.3,
  // so the last row leaves the suite to the two sides.
  struct Case {
    std::string options;
    bool accepted;
  } cases[] = {
      {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
      {"-tls1_2 -cipher AES128-GCM-SHA256", false},         // RSA key exchange: no forward secrecy
      {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", false},
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},      // CBC with SHA-1
      {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", false},   // CBC
      {"-tls1_3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The empty standard input ends the session right after the handshake, so the exit status
    // tells whether the handshake worked. The timeout keeps a hanging client from blocking the
    // test, and its status counts as not accepted.
    const std::string command = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(s.port()) + " " +
                                c.options + " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()) == 0, c.accepted);
  }
}

// Connects a socket to the server at a moment no descriptor is left, keeps the
// process there for `hold` (the server retries meanwhile), then gives the
// descriptors back and checks that the waiting connection is served.
void connect_while_out_of_descriptors(std::uint16_t port, std::chrono::milliseconds hold) {
  // The socket has to exist before the limit is lowered, because creating it takes a descriptor.
  // Connecting it later takes none.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // If the waiting connection is never served, the receive below gives up after ten seconds
  // instead of hanging.
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // POSIX gives out the lowest unused number, so duplicating and closing again reveals which one
  // comes next.
  const int lowest_free = ::dup(fd);
  ::close(lowest_free);
  rlimit none_left = saved;
  // The limit is one more than the highest number that may be given out. If the lowest free number
  // is 12, then 0 to 11 are in use, and a limit of 12 forbids 12 and everything above it.
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen queue, so this can succeed although the
  // server cannot accept yet. The result is checked only after the limit is restored, because a
  // failed assertion returns at once and would leave the process without descriptors.
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  std::this_thread::sleep_for(hold);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);

  const std::string request = get("/ok");
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char answer[256];
  const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  // The count was checked to be positive first, since an error of -1 would turn into a huge length
  // in this cast. A single receive is enough because only the start of the status line matters.
  EXPECT_TRUE(std::string_view(answer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200"));
}

// The counts of the "accept failed N times" lines in a log text.
std::vector<int> accept_failure_counts(const std::string& text) {
  std::vector<int> counts;
  for (std::size_t at = text.find("accept failed "); at != std::string::npos; at = text.find("accept failed ", at + 1)) {
    // The searched text is 14 characters long, so the number begins right there, and stoi stops at
    // the first character that is not a digit.
    counts.push_back(std::stoi(text.substr(at + 14)));
    EXPECT_NE(text.find("Too many open files", at), std::string::npos) << text;
  }
  return counts;
}

TEST_F(ServerTest, FailedAcceptsAreOneLogLinePerEpisode) {
#ifdef VASMID_UBSAN
  GTEST_SKIP() << "UBSan needs free descriptors for its own checks";
#endif
  ServerThread s(router);
  // The captured log still holds the lines of earlier tests, so only what follows this offset is
  // counted.
  const std::size_t log_start = log_text().str().size();
  connect_while_out_of_descriptors(s.port(), 600ms);
  const std::vector<int> counts = accept_failure_counts(log_text().str().substr(log_start));
  ASSERT_EQ(counts.size(), 1u) << log_text().str().substr(log_start);
  // The single line has to stand for at least two failures, which shows that the server kept
  // retrying during the 600 ms and gathered the results.
  EXPECT_GE(counts[0], 2);
}

TEST_F(ServerTest, ALastingRunOfFailedAcceptsIsLoggedWhileItLasts) {
#ifdef VASMID_UBSAN
  GTEST_SKIP() << "UBSan needs free descriptors for its own checks";
#endif
  ServerOptions options;
  // The descriptors stay exhausted for 1200 ms, and 1200 / 250 is 4.8, so several reports fall due
  // while the failures last.
  options.accept_failure_report = 250ms;
  ServerThread s(router, options);
  const std::size_t log_start = log_text().str().size();
  connect_while_out_of_descriptors(s.port(), 1200ms);
  const std::vector<int> counts = accept_failure_counts(log_text().str().substr(log_start));
  EXPECT_GE(counts.size(), 2u) << log_text().str().substr(log_start);
  // The lower bound shows that reports do not wait for the failures to end, the upper one that
  // they keep to their interval. Both leave slack for a slow machine.
  EXPECT_LE(counts.size(), 6u) << log_text().str().substr(log_start);
}

// --- WebSocket ---

class WebSocketTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base comes first, so the log capture and the plain HTTP routes are present here too.
    ServerTest::SetUp();
    router.websocket("/refuse", [](PendingWebSocket& ws) -> asio::awaitable<void> {
      co_await ws.refuse(4401);
    });
    router.websocket("/echo-query", [](PendingWebSocket& ws) -> asio::awaitable<void> {
      // Query and cookie are read from the pending socket before the upgrade is accepted, which is
      // when a handler has to decide about a client.
      const std::string token = ws.query_param("token").value_or("<none>");
      const std::string cookie = ws.cookie("vasmid_session").value_or("<none>");
      auto conn = co_await ws.accept();
      co_await conn->send_text(token);
      co_await conn->send_text(cookie);
      co_await conn->close(1000);
    });
    router.websocket("/outcome", [this](PendingWebSocket& ws) -> asio::awaitable<void> {
      auto conn = co_await ws.accept();
      std::string what;
      try {
        // The loop has no exit of its own; an exception ends it, and its type tells how the
        // connection failed.
        for (;;) co_await conn->receive_text();
      } catch (const PeerDisconnected&) {
        what = "disconnected";
      } catch (const WebSocketError&) {
        what = "failure";
      }
      try {
        // Sending once more shows whether the connection is still usable: after a lost peer it
        // fails, after a mere receive failure it goes through.
        co_await conn->send_text("late");
        what += ", sent";
      } catch (const PeerDisconnected&) {
        what += ", send failed";
      }
      // A promise can be set once, so a test may open this route only once.
      outcome.set_value(what);
    });
    router.websocket("/burst", [](PendingWebSocket& ws) -> asio::awaitable<void> {
      auto conn = co_await ws.accept();
      const auto ex = co_await asio::this_coro::executor;
      // Both senders refer to this counter in the handler's frame, so the handler must not return
      // before it reaches zero. Closing only then also keeps the close frame behind the last
      // message.
      int running = 2;
      for (char who : {'A', 'B'}) {
        asio::co_spawn(ex, [conn, who, &running]() -> asio::awaitable<void> {
          for (int i = 0; i < 100; ++i) {
            // Sizes up to ~200 KiB, so frames need many socket writes.
            const std::size_t pad = static_cast<std::size_t>((i * 7919 + (who == 'A' ? 0 : 104729)) % 200000);
            co_await conn->send_text(std::string(1, who) + ":" + std::to_string(i) + ":" + std::string(pad, who));
          }
          --running;
        }, asio::detached);
      }
      while (running > 0) co_await loop::sleep_for(0.01);
      co_await conn->close(1000);
    });
    router.websocket("/reset-mid-write", [this](PendingWebSocket& ws) -> asio::awaitable<void> {
      auto conn = co_await ws.accept();
      const auto ex = co_await asio::this_coro::executor;
      // One write far larger than the socket buffers, so it is still going
      // when the peer resets; three more queue behind it.
      std::vector<std::string> sends(4, "pending");
      int running = 4;
      for (int i = 0; i < 4; ++i) {
        asio::co_spawn(ex, [conn, i, &sends, &running]() -> asio::awaitable<void> {
          try {
            // The coroutines are spawned in index order, so the 16 MiB message takes the turn
            // first and the three messages of ten bytes wait behind it.
            co_await conn->send_text(std::string(i == 0 ? 16 * 1024 * 1024 : 10, 'x'));
            sends[i] = "sent";
          } catch (const PeerDisconnected&) {
            sends[i] = "send failed";
          } catch (const std::exception& e) {
            sends[i] = e.what();
          }
          // This stands after the try block, so it runs however the send ended. If it were
          // skipped, the handler would wait for ever.
          --running;
        }, asio::detached);
      }
      std::string what;
      try {
        for (;;) co_await conn->receive_text();
      } catch (const PeerDisconnected&) {
        what = "disconnected";
      } catch (const WebSocketError&) {
        what = "failure";
      } catch (const std::exception& e) {
        what = e.what();  // a cancellation would land here
      }
      while (running > 0) co_await loop::sleep_for(0.01);
      // The outcomes are joined by index and not by the order of completion, so the test can
      // compare against one fixed text.
      for (const auto& s : sends) what += ", " + s;
      outcome.set_value(what);
    });
    router.websocket("/accept-when-released", [this](PendingWebSocket& ws) -> asio::awaitable<void> {
      // This tells the test that the handler is running and has not accepted yet, which is the
      // moment at which the stop has to be given.
      entered.set_value();
      while (!released) co_await loop::sleep_for(0.01);
      auto conn = co_await ws.accept();
      try {
        for (;;) co_await conn->receive_text();
      } catch (const PeerDisconnected&) {
      }
    });
    router.websocket("/cancel-queued-send", [this](PendingWebSocket& ws) -> asio::awaitable<void> {
      auto conn = co_await ws.accept();
      const auto ex = co_await asio::this_coro::executor;
      bool big_done = false;
      asio::co_spawn(ex, [conn, &big_done]() -> asio::awaitable<void> {
        try {
          co_await conn->send_text(std::string(16 * 1024 * 1024, 'x'));  // holds the turn: nobody reads
        } catch (const PeerDisconnected&) {
        }
        big_done = true;
      }, asio::detached);
      std::string what = "pending";
      loop::Task queued = loop::spawn(ex, send_and_tell(conn, &what), "queued send");
      co_await loop::sleep_for(0.05);  // the queued send waits for its turn now
      queued.cancel();
      // The wait is bounded at about two seconds, below the five the test allows. A cancellation
      // that has no effect is therefore reported as "pending" instead of running into the test's
      // timeout.
      for (int i = 0; i < 200 && what == "pending"; ++i) co_await loop::sleep_for(0.01);
      // The outcome is published while the big send is still blocked. The test drops the
      // connection afterwards, which frees that send, and the handler stays until then because the
      // send writes to a local flag.
      outcome.set_value(what);
      while (!big_done) co_await loop::sleep_for(0.01);
    });
    router.websocket("/batch", [](PendingWebSocket& ws) -> asio::awaitable<void> {
      auto conn = co_await ws.accept();
      std::vector<WebSocket::Frame> frames;
      for (int i = 0; i < kBatchFrames; ++i) frames.push_back(std::make_shared<const std::string>(batch_frame(i)));
      // The frames go out in one call, large and small together, and the close follows only when
      // that call has finished.
      co_await conn->send_frames(frames);
      co_await conn->close(1000);
    });
    router.websocket("/undecided", [](PendingWebSocket&) -> asio::awaitable<void> { co_return; });
    router.websocket("/close-plain", [](PendingWebSocket& ws) -> asio::awaitable<void> {
      auto conn = co_await ws.accept();
      co_await conn->close();
    });
    router.websocket("/throws", [](PendingWebSocket& ws) -> asio::awaitable<void> {
      auto conn = co_await ws.accept();
      throw std::runtime_error("handler broke");
    });
    router.websocket("/hold", [](PendingWebSocket& ws) -> asio::awaitable<void> {
      auto conn = co_await ws.accept();
      co_await conn->send_text("hello");
      for (;;) co_await conn->receive_text();
    });
  }
  // The handlers fill the promises on the server's side and the test waits on the futures, so
  // results cross between the threads without further locking.
  std::promise<std::string> outcome;
  std::promise<void> entered;
  // A plain bool, so the test changes it through a callback posted to the server's context and not
  // from its own thread.
  bool released = false;
};

TEST_F(WebSocketTest, RefusalShowsItsCodeToTheClient) {
  ServerThread s(router);
  WsClient ws(s.port(), "/refuse?token=wrong");
  // The constructor has already completed the upgrade, so the refusal arrives as a close frame. A
  // client whose handshake fails gets no close code to look at.
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_EQ(ws.close_code(), 4401);
}

TEST_F(WebSocketTest, OverTls) {
  const test_support::TempDir folder;
  const std::string dir = folder.path().string();
  testing::make_certificate(dir);
  ServerOptions o;
  o.tls = TlsOptions{dir + "/cert.pem", dir + "/key.pem"};
  ServerThread s(router, o);
  EXPECT_EQ(testing::tls_ws_read_all(s.port(), "/refuse"), (std::pair<std::vector<std::string>, int>{{}, 4401}));
  // The %20 arrives as a space. No cookie is sent here, so the second message is the placeholder.
  const auto [messages, code] = testing::tls_ws_read_all(s.port(), "/echo-query?token=t%20t");
  EXPECT_EQ(messages, (std::vector<std::string>{"t t", "<none>"}));
  EXPECT_EQ(code, 1000);
  std::filesystem::remove_all(dir);
}

TEST_F(WebSocketTest, QueryAndCookiesBeforeAcceptance) {
  ServerThread s(router);
  // Percent decoding turns %2B into '+' and %3D into '=', while a bare '+' means a space, so
  // a%2Bb%3D%3D+c becomes "a+b== c". Decoding in the wrong order would turn the first plus into a
  // space as well.
  WsClient ws(s.port(), "/echo-query?x=1&token=a%2Bb%3D%3D+c", "vasmid_session=p==.sig");
  EXPECT_EQ(ws.read(), "a+b== c");
  EXPECT_EQ(ws.read(), "p==.sig");
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_EQ(ws.close_code(), 1000);
}

TEST_F(WebSocketTest, ConcurrentSendsArriveWholeAndInOrder) {
  ServerThread s(router);
  WsClient ws(s.port(), "/burst");
  // The two senders may interleave in any way, so the expected index is kept per sender.
  int next[2] = {0, 0};
  for (int n = 0; n < 200; ++n) {
    auto msg = ws.read();
    ASSERT_TRUE(msg) << "after " << n << " messages";
    const char who = (*msg)[0];
    ASSERT_TRUE(who == 'A' || who == 'B');
    const int i = next[who - 'A']++;
    const std::string head = std::string(1, who) + ":" + std::to_string(i) + ":";
    ASSERT_EQ(msg->substr(0, head.size()), head);
    // This repeats the formula of the burst route, and the two must be changed together. For
    // example, A's message 26 has 205894 % 200000 = 5894 bytes of padding, and B's message 0 has
    // 104729.
    const std::size_t pad = static_cast<std::size_t>((i * 7919 + (who == 'A' ? 0 : 104729)) % 200000);
    ASSERT_EQ(msg->size(), head.size() + pad);
    // One foreign letter in the padding would mean that parts of two messages had been mixed.
    ASSERT_EQ(msg->find_first_not_of(who, head.size()), std::string::npos);
  }
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_EQ(ws.close_code(), 1000);
}

TEST_F(WebSocketTest, ABatchArrivesWholeAndInOrderThenTheClose) {
  std::vector<std::string> expected;
  for (int i = 0; i < kBatchFrames; ++i) expected.push_back(batch_frame(i));
  {
    ServerThread s(router);
    WsClient ws(s.port(), "/batch");
    std::vector<std::string> got;
    while (auto msg = ws.read()) got.push_back(*msg);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ws.close_code(), 1000);
  }
  const test_support::TempDir folder;
  // The same batch runs again over TLS, where the frames pass through a different stream.
  testing::make_certificate(folder.path().string());
  ServerOptions o;
  o.tls = TlsOptions{(folder / "cert.pem").string(), (folder / "key.pem").string()};
  ServerThread s(router, o);
  const auto [messages, code] = testing::tls_ws_read_all(s.port(), "/batch");
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(code, 1000);
}

TEST_F(WebSocketTest, BinaryFrameIsAFailure) {
  ServerThread s(router);
  auto fut = outcome.get_future();
  WsClient ws(s.port(), "/outcome");
  ws.write_binary("\x01\x02");
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  // The route reads text, so a binary frame fails the receive, but the connection stays open and
  // the later send still works.
  EXPECT_EQ(fut.get(), "failure, sent");
}

TEST_F(WebSocketTest, DroppedConnectionIsADisconnect) {
  ServerThread s(router);
  auto fut = outcome.get_future();
  WsClient ws(s.port(), "/outcome");
  ws.write_text("one");
  ws.drop();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "disconnected, send failed");
}

TEST_F(WebSocketTest, ResetMidWriteFailsTheReaderAndEverySendAsADisconnect) {
  // Beast hands a stream's first error to one pending operation and
  // operation_aborted to the others: the reader must not take that for a
  // cancellation of its own.
  ServerThread s(router);
  auto fut = outcome.get_future();
  WsClient ws(s.port(), "/reset-mid-write");
  // Unread bytes at the client prove that the big write has started. With 16 MiB to send and
  // nobody reading it cannot finish, so the reset is bound to hit it midway. The polling gives up
  // after about five seconds.
  for (int i = 0; i < 500 && ws.unread_bytes() < 64 * 1024; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(ws.unread_bytes(), 64u * 1024u);  // the big write is under way
  ws.drop();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "disconnected, send failed, send failed, send failed, send failed");
}

TEST_F(WebSocketTest, ASendCancelledWhileWaitingForItsTurnIsACancellation) {
  ServerThread s(router);
  auto fut = outcome.get_future();
  WsClient ws(s.port(), "/cancel-queued-send");
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "cancelled");
  // The client stays connected until the result is in, because an earlier drop would end the
  // queued send as a disconnect. Dropping now frees the big send, so that the handler can finish.
  ws.drop();
}

TEST_F(WebSocketTest, PeerCloseIsADisconnect) {
  ServerThread s(router);
  auto fut = outcome.get_future();
  {
    WsClient ws(s.port(), "/outcome");
    ws.write_text("one");
  }  // the client's socket closes without a close frame
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "disconnected, send failed");
}

TEST_F(WebSocketTest, CloseCodes) {
  ServerThread s(router);
  {
    WsClient ws(s.port(), "/close-plain");
    EXPECT_EQ(ws.read(), std::nullopt);
    // By the WebSocket standard 1005 is never sent; it is what a client reports when the close
    // frame carries no code.
    EXPECT_EQ(ws.close_code(), 1005);  // no code of its own
  }
  {
    WsClient ws(s.port(), "/undecided");  // neither accepted nor refused
    EXPECT_EQ(ws.read(), std::nullopt);
    EXPECT_EQ(ws.close_code(), 1008);
  }
  {
    WsClient ws(s.port(), "/throws");
    EXPECT_EQ(ws.read(), std::nullopt);
    EXPECT_EQ(ws.close_code(), 1011);
  }
  {
    WsClient ws(s.port(), "/hold");
    EXPECT_EQ(ws.read(), "hello");
    // The message is one byte over 16 MiB and is answered with 1009, the code for a message that
    // is too big.
    ws.write_text(std::string(16 * 1024 * 1024 + 1, 'x'));
    EXPECT_EQ(ws.read(), std::nullopt);
    EXPECT_EQ(ws.close_code(), 1009);
  }
  // An upgrade to a path without a WebSocket route is an ordinary 404.
  EXPECT_THROW(WsClient(s.port(), "/nowhere"), boost::system::system_error);
}

// A client frame (masked) with that opcode and payload.
std::string client_frame(unsigned char opcode, std::string_view payload) {
  static constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  // The high bit marks the frame as final, so opcode 0x8 gives 0x88.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    // Lengths below 126 fit in this byte beside the mask bit: a payload of 3 gives 0x83.
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    // The value 126 announces a length in the next two bytes, high byte first: 300 becomes 0x01
    // 0x2c. Payloads above 65535 would need a longer form that is not built here.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  // Masking is an XOR with the four key bytes in turn, and the receiver applies the same step to
  // undo it.
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return frame;
}

std::string close_payload(int code, std::string_view reason = {}) {
  // The code comes first, high byte first: 1000 is 0x03e8 and gives the bytes 03 and e8. The
  // reason follows without a length or terminator.
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + std::string(reason);
}

TEST_F(WebSocketTest, ThePeersCloseFrameIsAnsweredByTheRules) {
  ServerThread s(router);
  // Codes the peer may use are echoed, and a close without a code is answered with 1000. Codes out
  // of range or reserved, and a lone byte, give 1002; a reason that is not UTF-8 gives 1007. The
  // defaults let most rows leave out the last three fields.
  struct Case {
    std::string name, payload;
    int answer;
    std::string before = {};  // bytes sent ahead of the close frame
    bool in_pieces = false;
    unsigned char first = 0x88;  // FIN, RSV and opcode of the close frame
  } cases[] = {
      {"normal", close_payload(1000), 1000},
      {"no code", "", 1000},
      {"private code with a UTF-8 reason", close_payload(4999, "tsch\xc3\xbcss"), 4999},
      {"registered code", close_payload(3000), 3000},
      {"code 5000", close_payload(5000), 1002},
      {"code 65535", close_payload(65535), 1002},
      {"code 999", close_payload(999), 1002},
      {"code 1004", close_payload(1004), 1002},
      {"code 1005", close_payload(1005), 1002},
      {"code 2999", close_payload(2999), 1002},
      {"one byte", std::string(1, '\x03'), 1002},
      {"reason not UTF-8", close_payload(1000, "ab\xff"), 1007},
      {"reason with a lone surrogate", close_payload(1001, "\xed\xa0\x80"), 1007},
      {"after a long text frame", close_payload(5000), 1002, client_frame(0x1, std::string(300, 'x'))},
      {"arriving in pieces", close_payload(1000, "\xc3"), 1007, {}, true},
      // A close frame that is malformed as a frame is a protocol error,
      // whatever its reason holds.
      {"not final", close_payload(1000, "ab\xff"), 1002, {}, false, 0x08},
      {"a reserved bit set", close_payload(1000, "ab\xff"), 1002, {}, false, 0xc8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(s.port(), "/hold");
    EXPECT_EQ(ws.read(), "hello");
    std::string bytes = c.before + client_frame(0x8, c.payload);
    // The first byte is replaced after the frame is built, because the builder always sets the
    // final bit. The close frame starts behind any earlier bytes: the text frame of 300 takes 8
    // header bytes plus its payload, so the index is 308 in that row.
    bytes[c.before.size()] = static_cast<char>(c.first);
    if (c.in_pieces) {
      // Single bytes with a pause make the server meet an incomplete header, mask and payload one
      // after another.
      for (char b : bytes) {
        ws.write_raw(std::string_view(&b, 1));
        std::this_thread::sleep_for(2ms);
      }
    } else {
      ws.write_raw(bytes);
    }
    EXPECT_EQ(ws.read(), std::nullopt);
    EXPECT_EQ(ws.close_code(), c.answer);
  }
}

TEST_F(WebSocketTest, StopClosesWebSocketsWith1001AndReturns) {
  ServerThread s(router);
  WsClient ws(s.port(), "/hold");
  EXPECT_EQ(ws.read(), "hello");
  RawClient idle(s.port());
  idle.send(get("/ok"));
  EXPECT_EQ(idle.read().status, 200);
  const auto start = std::chrono::steady_clock::now();
  // The stop blocks this thread, and the client has to read during that time to see the close
  // frame and answer it, so the reading runs on a thread of its own.
  std::thread reader([&] {
    EXPECT_EQ(ws.read(), std::nullopt);
    EXPECT_EQ(ws.close_code(), 1001);
  });
  s.stop();
  reader.join();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(WebSocketTest, StopBeforeAcceptanceStillClosesWith1001) {
  // The optional allows the server to be destroyed before the client thread is joined, which a
  // plain local could not do.
  std::optional<ServerThread> s(std::in_place, router);
  std::thread client([port = s->port()] {
    WsClient ws(port, "/accept-when-released");
    EXPECT_EQ(ws.read(), std::nullopt);
    EXPECT_EQ(ws.close_code(), 1001);
  });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  // The handler accepts only after the stop has been given.
  asio::post(s->server().context(), [&] {
    s->server().stop();
    released = true;
  });
  s->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  s.reset();  // a connection left open ends with the server, so the client cannot hang
  client.join();
}

}  // namespace
}  // namespace vasmid::net

// The connection summary, the address lookup and the console's text rules.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "accounts/config.hpp"
#include "cli/prompt.hpp"
#include "cli/summary.hpp"

namespace vasmid::cli {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Summary, ByteExactForPort8765) {
  accounts::ServerConfig cfg;
  cfg.client_token = "tok_-123";
  const std::string ip = _local_ip();
  EXPECT_EQ(_connection_info(cfg, 8765),
            "\n"
            "  Web-UI:        http://" + ip + ":8765/\n"
            "  In der Vasmid-App (Einstellungen \xe2\x86\x92 Server):\n"
            "    Adresse:     " + ip + ":8765\n"
            "    Token:       tok_-123\n");
}

TEST(Summary, ValuesStartInColumn18) {
  accounts::ServerConfig cfg;
  cfg.client_token = "";
  const std::string text = _connection_info(cfg, 1);
  ASSERT_TRUE(text.ends_with("Token:       \n"));  // an empty token gives an empty value
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1].find("http://"), 17u);
  EXPECT_EQ(lines[3].find_first_not_of(' ', lines[3].find(':') + 1), 17u);
  EXPECT_EQ(lines[4].size(), 17u);
}

TEST(LocalIp, IsAnIpv4Address) {
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, _local_ip().c_str(), &parsed), 1);
}

TEST(LocalIp, FallsBackWithoutARoute) {
  // Both fail in the socket layer before anything could be sent: broadcast
  // needs a socket option, and the other is no address at all.
  EXPECT_EQ(local_ip_towards("255.255.255.255"), "127.0.0.1");
  EXPECT_EQ(local_ip_towards("no address"), "127.0.0.1");
}

TEST(ConsoleText, CharactersAndWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t characters;
    std::string stripped;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"admin", 5, "admin"},
      {" \t alice \r\n", 11, "alice"},
      {"\u00e4\u00e4", 2, "\u00e4\u00e4"},
      {"\xf0\x9f\x99\x82", 1, "\xf0\x9f\x99\x82"},
      {"\xc3", 1, "\xc3"},                           // a cut sequence counts as one character
      {"\xc0\xaf", 2, "\xc0\xaf"},                   // an overlong form is two invalid bytes, never a blank
      {"\u00a0bob\u3000\x1f", 6, "bob"},             // no-break, ideographic space, unit separator
      {"a b", 3, "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_characters(c.text), c.characters);
    EXPECT_EQ(strip_space(c.text), c.stripped);
  }
}

}  // namespace
}  // namespace vasmid::cli

#pragma once
// The connection summary that init and serve print: where the browser UI is
// and what to enter in the desktop app.

#include <string>

#include "accounts/config.hpp"

namespace vasmid::cli {

// The host's outward IPv4 address: the local address of a UDP socket connected
// towards a public address (connecting sends nothing). "127.0.0.1" when the
// host has no route.
std::string _local_ip();
// The same towards a given IPv4 address (dotted decimal) and port 80.
std::string local_ip_towards(const char* ipv4);

// An empty line, then "  Web-UI:", the app's settings heading, "    Adresse:"
// and "    Token:", their values starting in column 18, each line ending in a
// line feed. The Web-UI scheme is "http://" whatever the TLS setting. Looks the
// address up once per line that shows it; reads only cfg.client_token.
std::string _connection_info(const accounts::ServerConfig& cfg, long long port);

}  // namespace vasmid::cli

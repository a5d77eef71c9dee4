#pragma once
// The vasmid_server package: what a host program needs to build and run the
// server itself, without the command line.
//
//   auto cfg = std::make_shared<vasmid::ServerConfig>(vasmid::ServerConfig::load());
//   vasmid::VasmidServer server("127.0.0.1", 8765, cfg);
//   server.run();  // until SIGINT/SIGTERM or server.stop()
//
// CMake: find_package(vasmid_server) and link vasmid_server::vasmid_server.

#include <string_view>

#include "accounts/config.hpp"
#include "hub/version.hpp"
#include "web/app.hpp"
#include "web/server.hpp"

namespace vasmid {

using web::VasmidServer;
using accounts::ServerConfig;
using web::create_app;
using web::StatePlace;
using web::NoUsers;  // what run() throws without users

// The version that the server reports as server_version.
inline constexpr std::string_view version = hub::SERVER_VERSION;

}  // namespace vasmid

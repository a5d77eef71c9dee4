// Builds the application, then starts the server on an ephemeral port and
// stops it as soon as it listens. Prints the version and "served".

#include <vasmid_server/vasmid_server.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <iostream>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto cfg = std::make_shared<vasmid::ServerConfig>(vasmid::ServerConfig::load(std::filesystem::path(argv[1])));
  cfg->set_user("host", "host-password");

  boost::asio::io_context ioc;
  auto app = vasmid::create_app(ioc.get_executor(), cfg, vasmid::StatePlace::none);
  if (&app->cfg() != cfg.get()) return 3;

  vasmid::VasmidServer server("127.0.0.1", 0, cfg, vasmid::StatePlace::none);
  bool listened = false;
  server.on_started = [&](auto& http) {
    listened = http.port() != 0;
    boost::asio::post(server.context(), [&] { server.stop(); });
  };
  server.run();
  std::cout << vasmid::version << (listened ? " served" : " not served") << "\n";
  return 0;
}

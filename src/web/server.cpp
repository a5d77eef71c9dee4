#include "web/server.hpp"

namespace vasmid::web {

VasmidServer::VasmidServer(std::string host_, std::int64_t port_, std::shared_ptr<accounts::ServerConfig> config_,
                           StateFile state_file, std::optional<std::string> ssl_certfile,
                           std::optional<std::string> ssl_keyfile)
    : host(std::move(host_)), port(port_) {
  config = config_ ? std::move(config_) : std::make_shared<accounts::ServerConfig>(accounts::ServerConfig::load());
  // Here, and only for a running server, do the environment overrides act.
  accounts::change_locked(*config, [this] { config->apply_env(); });
  app = create_app(ioc_->get_executor(), config, std::move(state_file));
  // Both files as given: a certificate file that holds the key works alone,
  // a key file alone is refused by the HTTP layer when the server starts.
  if (ssl_certfile || ssl_keyfile) tls = net::TlsOptions{ssl_certfile.value_or(""), ssl_keyfile.value_or("")};
}

VasmidServer::~VasmidServer() {
  // The listener, then the application (its hub cancels its tasks on the
  // loop, and its connections close through the loop's services), and the
  // loop last, which destroys the handlers still pending without running them.
  server_.reset();
  app.reset();
  ioc_.reset();
}

void VasmidServer::run() {
  if (config->users.empty()) throw NoUsers();

  net::ServerOptions options;
  options.host = host;
  if (port < 0 || port > 65535) throw net::StartError("port out of range: " + std::to_string(port));
  options.port = static_cast<std::uint16_t>(port);
  options.tls = tls;
  options.trusted_proxies = net::TrustedProxies::from_env();

  server_ = std::make_unique<net::Server>(*ioc_, app->router(), std::move(options));
  server_->run(on_started);
}

void VasmidServer::stop() {
  if (server_) server_->stop();
}

}  // namespace vasmid::web

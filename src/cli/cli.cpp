#include "cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/config.hpp"
#include "accounts/two_factor.hpp"
#include "cli/exit_request.hpp"
#include "cli/prompt.hpp"
#include "cli/summary.hpp"
#include "json/convert.hpp"
#include "web/server.hpp"

namespace vasmid::cli {

namespace {

using accounts::ServerConfig;

constexpr int kInitPort = 8765;

void print(std::string_view text) { std::cout << text << '\n'; }

// A decimal integer as the console reads one: white space around it, an
// optional sign, single underscores between digits. nullopt for anything else
// and for values beyond 64 bits. A port outside 0..65535 is still an integer
// here; the server refuses it when it starts.
std::optional<long long> decimal_int(const std::string& text) {
  try {
    return json::to_integer(json::Value(text));
  } catch (const json::ConversionError&) {
    return std::nullopt;
  }
}

// The defaults that the environment gives the grammar, read while it is built.
struct EnvDefaults {
  std::string host = "0.0.0.0";
  long long port = 8765;
};

EnvDefaults read_env_defaults() {
  EnvDefaults d;
  // Set counts, even when empty: an empty host means every interface.
  if (const char* host = std::getenv("VASMID_HOST")) d.host = host;
  if (const char* port = std::getenv("VASMID_PORT")) {
    const auto value = decimal_int(port);
    if (!value) throw std::invalid_argument("VASMID_PORT is not a decimal integer: '" + std::string(port) + "'");
    d.port = *value;
  }
  return d;
}

struct Arguments {
  std::string home;
  // serve
  std::string host;
  std::string port_text;
  long long port = 8765;
  std::string ssl_certfile;
  std::string ssl_keyfile;
  bool no_state = false;
  // user
  std::string action;
  std::string name;
  // token
  bool rotate = false;
};

struct Grammar {
  CLI::App app{"Vasmid Server \u2013 Live-Status und Web-UI", "vasmid-server"};
  CLI::App* init = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* user = nullptr;
  CLI::App* token = nullptr;
  CLI::Option* ssl_certfile = nullptr;
  CLI::Option* ssl_keyfile = nullptr;
};

// Built anew for every call of main, so the environment defaults are current.
void build_grammar(Grammar& g, Arguments& a, const EnvDefaults& env) {
  CLI::App& app = g.app;
  app.failure_message(CLI::FailureMessage::help);
  app.require_subcommand(0, 1);
  // A repeated option counts with its last value, as on most command lines;
  // the subcommands inherit this.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--home", a.home, "Konfigurationsordner (Standard: ~/.vasmid-server oder $VASMID_SERVER_HOME)");

  g.init = app.add_subcommand("init", "Ersteinrichtung: Admin-Benutzer und Client-Token");

  g.serve = app.add_subcommand("serve", "Server starten");
  a.host = env.host;
  a.port = env.port;
  g.serve->add_option("--host", a.host);
  // Read as text and converted here: the parser's own integers also take
  // "0x10" and "010" in other bases.
  g.serve->add_option("--port", a.port_text)->check(CLI::Validator(
      [](std::string& value) { return decimal_int(value) ? std::string() : "'" + value + "' is not an integer"; },
      "INT", "integer"));
  g.ssl_certfile = g.serve->add_option("--ssl-certfile", a.ssl_certfile);
  g.ssl_keyfile = g.serve->add_option("--ssl-keyfile", a.ssl_keyfile);
  g.serve->add_flag("--no-state", a.no_state, "Status nicht auf Platte speichern");

  g.user = app.add_subcommand("user", "Benutzer verwalten");
  g.user->add_option("action", a.action)->required()->check(CLI::IsMember({"add", "remove", "list", "reset-2fa"}));
  g.user->add_option("name", a.name);

  g.token = app.add_subcommand("token", "Client-Token anzeigen");
  g.token->add_flag("--rotate", a.rotate, "neuen Token erzeugen (alte Apps verlieren die Verbindung)");
}

// Every change below is one read-modify-write under the configuration lock,
// on config.json as it stands (a running server may have written it since the
// load). Passwords are asked for first: no prompt holds the lock.

int run_init(ServerConfig& cfg) {
  std::string name = strip_space(read_line("Admin-Benutzername [admin]: "));
  if (name.empty()) name = "admin";
  const std::string password = _ask_password(name);
  accounts::change_locked(cfg, [&] { cfg.set_user(name, password); });
  print("\nGespeichert in " + cfg.path.string());
  // The app's default port, whatever VASMID_PORT says for serve.
  print(_connection_info(cfg, kInitPort));
  print("Starten mit:  vasmid-server serve");
  return 0;
}

int run_user(Grammar& g, ServerConfig& cfg, const Arguments& a) {
  if (a.action == "list") {
    if (cfg.users.empty()) {
      print("(keine Benutzer)");
      return 0;
    }
    std::string lines;
    for (std::size_t i = 0; i < cfg.users.size(); ++i) {
      const std::string& name = cfg.users.key_at(i);
      if (!lines.empty()) lines += '\n';
      lines += name + "  " + (has_2fa(cfg, name) ? "2FA aktiv" : "2FA noch nicht eingerichtet");
    }
    print(lines);
    return 0;
  }
  if (a.name.empty()) {
    // A usage error of the whole command, reported the way the parser reports its own.
    // The top-level usage, not the one of the subcommand that was chosen.
    std::cerr << g.app.get_formatter()->make_help(&g.app, g.app.get_name(), CLI::AppFormatMode::Normal)
              << "Name fehlt\n";
    return 2;
  }
  if (a.action == "add") {
    const std::string password = _ask_password(a.name);
    accounts::change_locked(cfg, [&] { cfg.set_user(a.name, password); });
    print("Benutzer " + a.name + " gespeichert. Beim ersten Login wird 2FA eingerichtet (Pflicht).");
  } else if (a.action == "reset-2fa") {
    const bool reset = accounts::change_locked(cfg, [&] { return reset_2fa(cfg, a.name); });
    print(reset ? "2FA zur\u00fcckgesetzt \u2013 beim n\u00e4chsten Login wird sie neu eingerichtet."
                : "Nicht gefunden.");
  } else {
    const bool removed = accounts::change_locked(cfg, [&] { return cfg.remove_user(a.name); });
    print(removed ? "Entfernt." : "Nicht gefunden.");
  }
  return 0;
}

int run_token(ServerConfig& cfg, const Arguments& a) {
  print(a.rotate ? accounts::change_locked(cfg, [&] { return cfg.rotate_token(); }) : cfg.client_token);
  return 0;
}

int run_serve(const Grammar& g, std::shared_ptr<ServerConfig> cfg, const Arguments& a) {
  const long long port = a.port_text.empty() ? a.port : *decimal_int(a.port_text);
  std::optional<std::string> certfile;
  std::optional<std::string> keyfile;
  if (g.ssl_certfile->count() > 0) certfile = a.ssl_certfile;
  if (g.ssl_keyfile->count() > 0) keyfile = a.ssl_keyfile;
  // The runner refuses every port outside 0..65535 when it starts; the summary
  // shows the value as given.
  const web::StatePlace state = a.no_state ? web::StatePlace::none : web::StatePlace::home;
  web::VasmidServer server(a.host, port, std::move(cfg), state, std::move(certfile), std::move(keyfile));
  // The token shown is the one after the environment overrides.
  print("VASMID SERVER ONLINE" + _connection_info(*server.config, port));
  print("  Konfiguration: " + accounts::home_dir().string() + "\n");
  // Whoever reads a pipe must see all of it before the loop takes the thread.
  std::cout.flush();
  try {
    server.run();
  } catch (const web::NoUsers& refusal) {
    throw ExitRequest(1, std::string(refusal.message()));
  }
  return 0;
}

int run(Grammar& g, Arguments& a, std::vector<std::string> reversed_args) {
  CLI::App& app = g.app;
  try {
    app.parse(reversed_args);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help: to standard output, status 0
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cerr, std::cerr);
    return 2;
  }

  // An empty --home leaves the folder choice to the environment.
  if (!a.home.empty()) ::setenv("VASMID_SERVER_HOME", a.home.c_str(), 1);
  auto cfg = std::make_shared<ServerConfig>(ServerConfig::load());

  if (g.init->parsed()) return run_init(*cfg);
  if (g.serve->parsed()) return run_serve(g, std::move(cfg), a);
  if (g.user->parsed()) return run_user(g, *cfg, a);
  if (g.token->parsed()) return run_token(*cfg, a);
  std::cout << app.help() << std::flush;
  return 1;
}

// A diagnostic takes one line: control characters of a failure's text (a
// VASMID_PORT value or a path may hold line ends) are written as \xNN.
std::string one_line(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

int main(const std::vector<std::string>& args) {
  const EnvDefaults env = read_env_defaults();
  Grammar g;
  Arguments a;
  build_grammar(g, a, env);
  // The parser takes its arguments last first.
  return run(g, a, std::vector<std::string>(args.rbegin(), args.rend()));
}

int main(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return main(args);
}

int run_program(int argc, const char* const* argv) {
  int status;
  try {
    status = main(argc, argv);
  } catch (const ExitRequest& request) {
    std::cout.flush();
    std::cerr << request.message() << '\n';
    return request.status();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "vasmid-server: error: " << one_line(e.what()) << '\n';
    return 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << "vasmid-server: error: unexpected failure\n";
    return 1;
  }
  std::cout.flush();
  return status;
}

}  // namespace vasmid::cli

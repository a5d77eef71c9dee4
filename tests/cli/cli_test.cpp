// The vasmid-server command run as a child process against a temporary
// configuration folder.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/config.hpp"
#include "accounts/two_factor.hpp"
#include "cli/summary.hpp"
#include "process.hpp"
#include "web/server.hpp"

namespace vasmid::cli::test {
namespace {

namespace fs = std::filesystem;
using accounts::ServerConfig;
using namespace std::chrono_literals;

// Returns the file as one string, line ends included. A file that cannot be opened gives an empty
// string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives a test its own folder tree and runs the real executable in it. home_ is named but not
// created, so the program starts without a configuration unless the test makes one with config()
// or with_users().
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the string has to be writable and holds
    // the real path only after the call.
    std::string tmpl = (fs::temp_directory_path() / "vasmid-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The folder and a home directory of its own, so that nothing outside is touched.
  Env env(Env extra = {}) const {
    // The entries in extra are assigned last, so a test can replace either default as well as add
    // variables of its own.
    Env e{{"VASMID_SERVER_HOME", home_.string()}, {"HOME", (root_ / "user").string()}};
    for (auto& [name, value] : extra) e[name] = value;
    return e;
  }
  // Puts the program's path in front of the arguments and feeds input to its standard input. With
  // the default empty input, a command that asks a question meets the end of input at once.
  Outcome cli(std::vector<std::string> args, Env extra = {}, const std::string& input = "") const {
    args.insert(args.begin(), VASMID_SERVER_EXE);
    return run(args, env(std::move(extra)), input);
  }
  fs::path config_file() const { return home_ / "config.json"; }
  // Loads the file in the test process. Where there is none yet, loading also creates it with a
  // token, which the token test relies on.
  ServerConfig config() const { return ServerConfig::load(config_file()); }
  // A configuration with users made in this process (one with a second factor).
  ServerConfig with_users() const {
    // Leaves alice with a second factor at step 7 and bob without one. The calls save as they go,
    // so tests that need just the file ignore the returned record.
    ServerConfig cfg = config();
    cfg.set_user("alice", "alice-password");
    enable_2fa(cfg, "alice", "JBSWY3DPEHPK3PXP", {"hash-1"}, 7);
    cfg.set_user("bob", "bob-password");
    return cfg;
  }

  fs::path root_;
  fs::path home_;
};

// Runs a table of command lines and checks status, output and whether a configuration was made.
// Status 2 stands for a wrong command line and 1 for a failure while running, with one special
// case: no command at all prints the help and also gives 1.
TEST_F(Cli, ExitStatuses) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string input;
    bool bad_config;  // config.json holds no JSON
    int status;
    std::string out_has;
    std::string err_has;
    // Shows how far the program got. "user frob" is refused while the arguments are parsed and
    // leaves no file, whereas "user add" without a name is refused after the configuration was
    // loaded, so the file exists.
    bool config_exists_after;
  };
  // The message as it must appear on standard error, with its line end. The loop also compares
  // against this string to recognise the cases where serve found no users.
  const std::string no_users = std::string(web::NO_USERS) + "\n";
  const Case cases[] = {
      {"no command: help", {}, {}, "", false, 1, "Vasmid Server \u2013 Live-Status und Web-UI", "", true},
      {"help option", {"--help"}, {}, "", false, 0, "Ersteinrichtung: Admin-Benutzer und Client-Token", "", false},
      {"init", {"init"}, {{"VASMID_PASSWORD", "pw"}}, "\n", false, 0, "Starten mit:  vasmid-server serve", "", true},
      {"init at end of input", {"init"}, {}, "", false, 1, "Admin-Benutzername [admin]: ", "vasmid-server: ", true},
      {"password at end of input", {"user", "add", "bob"}, {}, "only-one-line\n", false, 1, "Passwort f\u00fcr bob: ",
       "vasmid-server: ", true},
      {"user list", {"user", "list"}, {}, "", false, 0, "(keine Benutzer)\n", "", true},
      {"user list ignores a name", {"user", "list", "x"}, {}, "", false, 0, "(keine Benutzer)\n", "", true},
      {"user add without name", {"user", "add"}, {}, "", false, 2, "", "Name fehlt", true},
      {"user remove with empty name", {"user", "remove", ""}, {}, "", false, 2, "", "Name fehlt", true},
      {"user remove unknown", {"user", "remove", "nobody"}, {}, "", false, 0, "Nicht gefunden.\n", "", true},
      {"user reset-2fa unknown", {"user", "reset-2fa", "nobody"}, {}, "", false, 0, "Nicht gefunden.\n", "", true},
      {"user without action", {"user"}, {}, "", false, 2, "", "action", false},
      {"user with unknown action", {"user", "frob"}, {}, "", false, 2, "", "frob", false},
      {"user with two names", {"user", "add", "a", "b"}, {}, "", false, 2, "", "b", false},
      {"token", {"token"}, {}, "", false, 0, "", "", true},
      {"token --rotate", {"token", "--rotate"}, {}, "", false, 0, "", "", true},
      {"serve without users", {"serve", "--port", "1"}, {}, "", false, 1, "VASMID SERVER ONLINE", no_users, true},
      {"port no integer", {"serve", "--port", "abc"}, {}, "", false, 2, "", "abc", false},
      {"port in another base", {"serve", "--port", "0x10"}, {}, "", false, 2, "", "0x10", false},
      // An integer all the same: the server refuses it when it starts.
      {"port beyond int", {"serve", "--port", "99999999999"}, {}, "", false, 1, ":99999999999/\n", no_users, true},
      {"repeated port: the last counts", {"serve", "--port", "2", "--port", "1"}, {}, "", false, 1, ":1/\n", no_users,
       true},
      {"unknown command", {"bogus"}, {}, "", false, 2, "", "bogus", false},
      {"unknown option", {"--bogus"}, {}, "", false, 2, "", "--bogus", false},
      {"global option after the command", {"token", "--home", "x"}, {}, "", false, 2, "", "--home", false},
      {"VASMID_PORT no integer, user list", {"user", "list"}, {{"VASMID_PORT", "87x"}}, "", false, 1, "",
       "VASMID_PORT", false},
      {"VASMID_PORT no integer, help case", {}, {{"VASMID_PORT", ""}}, "", false, 1, "", "VASMID_PORT", false},
      {"VASMID_PORT beyond 64 bits", {"user", "list"}, {{"VASMID_PORT", "99999999999999999999"}}, "", false, 1, "",
       "VASMID_PORT", false},
      {"VASMID_PORT with a line end", {"token"}, {{"VASMID_PORT", "1\n2"}}, "", false, 1, "", "VASMID_PORT", false},
      // Only serve uses the port, and it would refuse this one.
      {"VASMID_PORT beyond int, user list", {"user", "list"}, {{"VASMID_PORT", "99999999999"}}, "", false, 0,
       "(keine Benutzer)\n", "", true},
      {"config.json no JSON", {"token"}, {}, "", true, 1, "", "vasmid-server: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Cases must not see each other's files, or the check for config.json at the end would mean
    // nothing.
    fs::remove_all(home_, ec);
    if (c.bad_config) {
      fs::create_directories(home_);
      // The stream is a temporary, so it is closed and its text written out before the program
      // starts.
      std::ofstream(config_file()) << "{not json";
    }
    const Outcome o = cli(c.args, c.env, c.input);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    // An empty expectation is found in whatever was printed, so cases with "" in this column leave
    // that output open.
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
    // A command that succeeds has nothing to say on standard error.
    if (c.status == 0 && !c.args.empty()) {
      EXPECT_EQ(o.err, "");
    }
    // For these cases finding the message is not enough: it has to be the last thing written.
    if (c.status == 1 && c.err_has == no_users) {
      EXPECT_TRUE(o.err.ends_with(no_users)) << o.err;
    }
    // A failure is told in one line.
    if (c.status == 1 && !o.err.empty()) {
      // One line end in total, and that at the very end, means exactly one complete line. The help
      // case has an empty error output and is passed over.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
    }
    EXPECT_EQ(fs::exists(config_file()), c.config_exists_after);
  }
}

TEST_F(Cli, HelpListsTheGlobalOptionAndTheCommands) {
  // Without a command the help goes to standard output, though the status is 1.
  const Outcome o = cli({});
  ASSERT_EQ(o.status, 1);
  for (const char* text : {"vasmid-server", "--home", "Konfigurationsordner (Standard: ~/.vasmid-server oder $VASMID_SERVER_HOME)",
                           "init", "Ersteinrichtung: Admin-Benutzer und Client-Token", "serve", "Server starten",
                           "user", "Benutzer verwalten", "token", "Client-Token anzeigen"}) {
    EXPECT_NE(o.out.find(text), std::string::npos) << text;
  }
  // The subcommands have help of their own, with options that the main help is not asked for here.
  const Outcome serve = cli({"serve", "--help"});
  EXPECT_NE(serve.out.find("Status nicht auf Platte speichern"), std::string::npos) << serve.out;
  const Outcome token = cli({"token", "--help"});
  EXPECT_NE(token.out.find("neuen Token erzeugen (alte Apps verlieren die Verbindung)"), std::string::npos);
}

TEST_F(Cli, InitAsksUntilAPasswordIsRepeated) {
  // Seven two-byte characters are too short; eight are enough.
  const std::string seven = "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4";
  // Length is counted in characters: the seven take 14 bytes and would pass a minimum of 8 if
  // bytes were counted.
  const std::string eight = seven + "\u00e4";
  // The answers in order: a name with blanks around it, a password that is too short, a good one
  // with a wrong repetition, then the good one twice. The short password is turned down before a
  // repetition is asked for, so it uses up a single line.
  const Outcome o = cli({"init"}, {{"VASMID_PORT", "9999"}},
                        "  alice \t\n" + seven + "\n" + eight + "\nsomething else\n" + eight + "\n" + eight + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  ServerConfig cfg = config();
  // Prompts run together on a line because input from a pipe is not echoed. The summary shows port
  // 8765 although VASMID_PORT is 9999, so init does not take its port from the environment.
  const std::string expected = std::string("Admin-Benutzername [admin]: ") +
                               "Passwort f\u00fcr alice: Mindestens 8 Zeichen.\n" +
                               "Passwort f\u00fcr alice: Wiederholen: Stimmt nicht \u00fcberein.\n" +
                               "Passwort f\u00fcr alice: Wiederholen: \n" +
                               "Gespeichert in " + config_file().string() + "\n" +
                               _connection_info(cfg, 8765) + "\n" + "Starten mit:  vasmid-server serve\n";
  EXPECT_EQ(o.out, expected);
  EXPECT_TRUE(cfg.check_user("alice", eight));
  // The rejected attempts must not leave further users behind.
  EXPECT_EQ(cfg.users.size(), 1u);
}

TEST_F(Cli, InitWithAnEmptyNameMakesAdmin) {
  // A name of one blank is trimmed to nothing, and the default from the prompt's brackets applies.
  const Outcome o = cli({"init"}, {{"VASMID_PASSWORD", "abc"}}, " \n");
  ASSERT_EQ(o.status, 0) << o.err;
  // No prompt for the password, and its length is not checked.
  EXPECT_TRUE(o.out.starts_with("Admin-Benutzername [admin]: \nGespeichert in ")) << o.out;
  EXPECT_TRUE(config().check_user("admin", "abc"));
}

TEST_F(Cli, InitAgainReplacesThePasswordAndKeepsTheSecondFactor) {
  // Called for the file it writes; the record it returns is not needed.
  with_users();
  const Outcome o = cli({"init"}, {{"VASMID_PASSWORD", "new-password"}}, "alice\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const ServerConfig cfg = config();
  EXPECT_TRUE(cfg.check_user("alice", "new-password"));
  EXPECT_TRUE(has_2fa(cfg, "alice"));
  // The step is still 7, so init changed the password inside the existing entry and did not build
  // a new one. Losing the step would let an already used code count again.
  EXPECT_EQ(*cfg.user("alice")->find("last_step"), json::Value(7));
  EXPECT_TRUE(cfg.check_user("bob", "bob-password"));
}

TEST_F(Cli, EmptyVasmidPasswordMeansAsking) {
  // Set but empty is treated like not set: the program asks, and the answers come from the input.
  const Outcome o = cli({"user", "add", "carl"}, {{"VASMID_PASSWORD", ""}}, "carl-password\ncarl-password\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Passwort f\u00fcr carl: Wiederholen: Benutzer carl gespeichert. Beim ersten Login wird 2FA "
            "eingerichtet (Pflicht).\n");
  EXPECT_TRUE(config().check_user("carl", "carl-password"));
}

TEST_F(Cli, EndOfInputLeavesTheConfigurationAsLoaded) {
  with_users();
  const std::string before = slurp(config_file());
  // One line is supplied where two are needed, so the input ends at the repetition. The file must
  // then be the same text as before, not merely lack dora.
  const Outcome o = cli({"user", "add", "dora"}, {}, "dora-password\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(slurp(config_file()), before);
}

TEST_F(Cli, UserCommands) {
  // The commands below build on one another: alice loses her second factor, bob is removed, and
  // later lists show the result of both.
  with_users();
  const Outcome list = cli({"user", "list"});
  EXPECT_EQ(list.out, "alice  2FA aktiv\nbob  2FA noch nicht eingerichtet\n");

  const Outcome reset = cli({"user", "reset-2fa", "alice"});
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(reset.out, "2FA zur\u00fcckgesetzt \u2013 beim n\u00e4chsten Login wird sie neu eingerichtet.\n");
  EXPECT_FALSE(has_2fa(config(), "alice"));

  const Outcome removed = cli({"user", "remove", "bob"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "Entfernt.\n");
  // Takes a surplus name without complaint and lists the one user left.
  EXPECT_EQ(cli({"user", "list", "ignored"}).out, "alice  2FA noch nicht eingerichtet\n");

  // A user added later is listed last.
  ASSERT_EQ(cli({"user", "add", "aaron"}, {{"VASMID_PASSWORD", "pw"}}).status, 0);
  // aaron comes after alice although he sorts before her, so the list follows the order of adding.
  EXPECT_EQ(cli({"user", "list"}).out, "alice  2FA noch nicht eingerichtet\naaron  2FA noch nicht eingerichtet\n");
}

TEST_F(Cli, HomeOptionNamesTheFolder) {
  const fs::path other = root_ / "other";
  // The option stands before the command, where it is accepted; after the command it is a usage
  // error, as the status table shows.
  ASSERT_EQ(cli({"--home", other.string(), "token"}).status, 0);
  EXPECT_TRUE(fs::exists(other / "config.json"));
  // Checked before the second run, which creates this very file.
  EXPECT_FALSE(fs::exists(config_file()));
  // An empty --home leaves the environment's folder in force.
  ASSERT_EQ(cli({"--home", "", "token"}).status, 0);
  EXPECT_TRUE(fs::exists(config_file()));
}

TEST_F(Cli, TokenShowsAndRotatesTheStoredToken) {
  // There is no configuration yet, so this load makes one and stores the token that the command
  // must print.
  const std::string stored = config().client_token;
  // The environment's token acts only for a running server.
  const Outcome shown = cli({"token"}, {{"VASMID_CLIENT_TOKEN", "from-the-environment"}});
  EXPECT_EQ(shown.out, stored + "\n");

  const Outcome rotated = cli({"token", "--rotate"});
  ASSERT_EQ(rotated.status, 0);
  // Cuts off the last character; the next check confirms that it was a line end and that the
  // output is nothing but the token.
  const std::string fresh = rotated.out.substr(0, rotated.out.size() - 1);
  EXPECT_EQ(rotated.out, fresh + "\n");
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, stored);
  // Read from the file, so the rotation was saved and not just printed.
  EXPECT_EQ(config().client_token, fresh);
  EXPECT_EQ(cli({"token"}).out, fresh + "\n");
}

// Starts serve, waits until it listens, stops it with SIGTERM.
struct Served {
  Outcome outcome;
  // Stays false when the server did not print its summary or did not answer within the polling
  // time.
  bool listened = false;
};

// Adds a helper that takes a server through a full run. Tests whose arguments do not suit it start
// a Child directly.
class Serve : public Cli {
 protected:
  // Expects the port as the last argument, because that is where it reads the number to connect
  // to. The program's path goes in front and does not disturb this.
  Served serve(std::vector<std::string> args, Env extra) {
    args.insert(args.begin(), VASMID_SERVER_EXE);
    Child child(args, env(std::move(extra)));
    Served s;
    // The configuration line closes the summary, so once it appears the output before it is there
    // too.
    const bool printed = child.wait_for_output("  Konfiguration: ", 20s);
    EXPECT_TRUE(printed) << child.out() << child.err();
    const int port = std::stoi(args.at(args.size() - 1));
    // Printing the summary does not mean the port is open yet. Up to 200 tries with 50 ms between
    // them give the server about ten seconds, and the loop is skipped if the summary did not
    // appear.
    for (int i = 0; printed && i < 200 && !s.listened; ++i) {
      s.listened = answers(port);
      if (!s.listened) ::usleep(50'000);
    }
    // Sent even if the server did not answer, so that a run ends here in either case.
    child.signal(SIGTERM);
    s.outcome = child.finish(30s);
    return s;
  }
};

TEST_F(Serve, BannerAndSummaryShowTheEnvironmentsToken) {
  const ServerConfig cfg = with_users();
  // Picked at run time so that the test does not depend on a fixed port being unused.
  const int port = free_port();
  const Served s =
      serve({"serve", "--no-state", "--host", "127.0.0.1", "--port", std::to_string(port)},
            {{"VASMID_CLIENT_TOKEN", "token-of-this-run"}, {"VASMID_PORT", "1"}});
  EXPECT_TRUE(s.listened);
  EXPECT_EQ(s.outcome.status, 0) << s.outcome.err;
  // A copy that carries the token from the environment gives the summary to expect. The output
  // must match it as a whole, and with the port from the option, not the 1 in VASMID_PORT.
  ServerConfig shown = cfg;
  shown.client_token = "token-of-this-run";
  EXPECT_EQ(s.outcome.out, "VASMID SERVER ONLINE" + _connection_info(shown, port) + "\n" + "  Konfiguration: " +
                               home_.string() + "\n\n");
  // The override stays in memory; config.json keeps its token, and no state was saved.
  EXPECT_EQ(config().client_token, cfg.client_token);
  // The effect of --no-state: a full start and stop leaves no state file.
  EXPECT_FALSE(fs::exists(home_ / "state.json"));
}

TEST_F(Serve, AdminVariablesCreateTheFirstUser) {
  const int port = free_port();
  // No users exist beforehand, a state in which serve otherwise ends with status 1. That it
  // listens shows the user was created before that check.
  const Served s = serve({"serve", "--host", "127.0.0.1", "--port", std::to_string(port)},
                         {{"VASMID_ADMIN_USER", "root"}, {"VASMID_ADMIN_PASSWORD", "root-password"}});
  EXPECT_TRUE(s.listened);
  EXPECT_EQ(s.outcome.status, 0) << s.outcome.err;
  EXPECT_TRUE(s.outcome.out.starts_with("VASMID SERVER ONLINE\n  Web-UI:        http://")) << s.outcome.out;
  // The user is in the file as well and so outlives this run.
  EXPECT_TRUE(config().check_user("root", "root-password"));
}

TEST_F(Serve, PortFromTheEnvironment) {
  with_users();
  const int port = free_port();
  // Blanks around the number are accepted, while "87x" or a line end between digits is an error.
  // The port appears nowhere in the arguments, so the serve() helper, which reads it there, cannot
  // be used.
  Env extra{{"VASMID_PORT", " " + std::to_string(port) + " "}, {"VASMID_HOST", "127.0.0.1"}};
  std::vector<std::string> args{VASMID_SERVER_EXE, "serve", "--no-state"};
  Child child(args, env(extra));
  ASSERT_TRUE(child.wait_for_output("  Konfiguration: ", 20s)) << child.err();
  bool listened = false;
  // The same polling as in serve(): up to 200 tries, 50 ms apart.
  for (int i = 0; i < 200 && !listened; ++i) {
    listened = answers(port);
    if (!listened) ::usleep(50'000);
  }
  child.signal(SIGTERM);
  const Outcome o = child.finish(30s);
  EXPECT_TRUE(listened);
  EXPECT_EQ(o.status, 0);
  // The "/\n" after the number keeps a longer port that merely begins with the same digits from
  // matching.
  EXPECT_NE(o.out.find(":" + std::to_string(port) + "/\n"), std::string::npos) << o.out;
}

TEST_F(Serve, TlsKeepsTheHttpLinkInTheSummary) {
  with_users();
  const fs::path cert = root_ / "cert.pem";
  const fs::path key = root_ / "key.pem";
  // Makes a self-signed certificate valid for one day. With -nodes the key is written unencrypted,
  // so the server can read it without a passphrase.
  const Outcome made = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                            "-keyout", key.string(), "-out", cert.string()},
                           env());
  ASSERT_EQ(made.status, 0) << made.err;
  const int port = free_port();
  Child child({VASMID_SERVER_EXE, "serve", "--no-state", "--host", "127.0.0.1", "--port", std::to_string(port),
               "--ssl-certfile", cert.string(), "--ssl-keyfile", key.string()},
              env());
  // Listening over TLS proves both files were taken; how it ends does not matter here.
  EXPECT_TRUE(child.wait_for_error("https://127.0.0.1:" + std::to_string(port), 20s)) << child.out() << child.err();
  child.signal(SIGTERM);
  const Outcome o = child.finish(30s);
  // The printed link remains http even though the server listens over TLS, and "https" must not
  // occur anywhere on standard output. The https address awaited above is looked for on standard
  // error.
  EXPECT_NE(o.out.find("  Web-UI:        http://"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("https"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace vasmid::cli::test

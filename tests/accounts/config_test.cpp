/*
 * Tests how the server configuration is found, loaded, saved and changed, working on real files
 * below a temporary folder. The fixture supplies the paths and small probes for mode bits,
 * modification time and folder contents. Most tests build or load a record, change it, and then
 * compare the file's text or load it a second time, since memory and file can differ. Whether a
 * call wrote is seen by backdating the file first and reading its time afterwards. The last part
 * covers password checks: their result, their time and the key derivations they cost.
 */
#include "accounts/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "accounts/codecs.hpp"
#include "accounts/crypto.hpp"
#include "accounts/passwords.hpp"
#include "accounts/two_factor.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace vasmid::accounts {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::write_text;

// gtest builds a new fixture object for every test, so records and folders are not carried from
// one to the next. home() only names a path: a test that writes a file before the first load or
// save has to create the folder itself.
class ConfigTest : public ::testing::Test {
 protected:
  testing::CleanEnv env_;
  testing::TempDir tmp_;
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path file() const { return home() / "config.json"; }

  // Backdates the file so that a rewrite within the same second still shows.
  void backdate(const fs::path& p) const {
    // Access and modification time both become 1000000000, the value the tests compare with later.
    // Any write in between would set the present time and so show up even if the bytes came out
    // the same.
    utimbuf times{1000000000, 1000000000};
    // A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  }
  // Gives -1 for a file that cannot be examined, which never equals the backdated time, so a
  // vanished file cannot pass as an untouched one.
  static long mtime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
  }
  // Sorted because a directory iterator promises no order. All entries are listed, so a leftover
  // temporary or lock file makes the comparison fail.
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ConfigTest, FirstLoadCreatesFolderAndFile) {
  // load() without an argument takes its folder from this variable; neither the folder nor the
  // file exists yet.
  testing::EnvGuard g("VASMID_SERVER_HOME", home().string());
  const ServerConfig cfg = ServerConfig::load();
  EXPECT_EQ(cfg.path, file());
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(cfg.secret.size(), 43u);
  EXPECT_EQ(cfg.client_token.size(), 32u);
  // Only the URL-safe base64 alphabet may occur, without "=" padding.
  EXPECT_EQ(cfg.secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Fixes the order of the members, the indent of two spaces, the default of 168 hours and the
  // absence of a newline at the end.
  EXPECT_EQ(read_text(file()), "{\n"
                               "  \"users\": {},\n"
                               "  \"client_token\": \"" + cfg.client_token + "\",\n"
                               "  \"secret\": \"" + cfg.secret + "\",\n"
                               "  \"session_hours\": 168\n"
                               "}");
  // The lock of that first write stays, private like the file.
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"config.json", "config.json.lock"}));
  EXPECT_EQ(mode_of(home() / "config.json.lock"), 0600u);
}

TEST_F(ConfigTest, HomeDirRules) {
  {
    // Empty means the default folder in the user's home.
    testing::EnvGuard h("HOME", tmp_.path().string());
    // HOME is redirected first, so the default folder is made below the temporary folder and not
    // in the real home of whoever runs the test.
    testing::EnvGuard g("VASMID_SERVER_HOME", "");
    EXPECT_EQ(home_dir(), tmp_.path() / ".vasmid-server");
    EXPECT_EQ(mode_of(tmp_.path() / ".vasmid-server"), 0700u);
  }
  {
    // "~" is not expanded and a relative path stays relative.
    const fs::path old = fs::current_path();
    // A relative path is resolved against the working directory, so home_dir has to run while that
    // is the temporary folder. The directory belongs to the whole process and is put back before
    // the checks, which then use absolute paths.
    fs::current_path(tmp_.path());
    testing::EnvGuard g("VASMID_SERVER_HOME", "~/x");
    const fs::path dir = home_dir();
    fs::current_path(old);
    EXPECT_EQ(dir, fs::path("~/x"));
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "~" / "x"));
  }
  {
    // An existing folder is narrowed to 0700 again; a file in the way fails.
    fs::create_directories(home());
    // Widened to 0777, so that the 0700 below can only come from home_dir narrowing it.
    fs::permissions(home(), fs::perms::all);
    testing::EnvGuard g("VASMID_SERVER_HOME", home().string());
    home_dir();
    EXPECT_EQ(mode_of(home()), 0700u);
    write_text(tmp_.path() / "plain", "x");
    testing::EnvGuard g2("VASMID_SERVER_HOME", (tmp_.path() / "plain").string());
    EXPECT_THROW(home_dir(), fs::filesystem_error);
  }
}

TEST_F(ConfigTest, LoadOfACompleteFileWritesNothing) {
  fs::create_directories(home());
  // A bare-string user and an unusual layout: both stay as they are until a save.
  const std::string text = R"({"users": {"bob": "pbkdf2$1$AA==$AA==", "eve": {"pw": "h", "note": [1]}},
    "client_token": "tok", "secret": "sec", "session_hours": "48", "extra": true})";
  write_text(file(), text);
  backdate(file());
  const ServerConfig cfg = ServerConfig::load(file());
  EXPECT_EQ(read_text(file()), text);
  EXPECT_EQ(mtime(file()), 1000000000);
  // A load that has nothing to store does not even leave a lock file, unlike the first load of a
  // missing file.
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(cfg.client_token, "tok");
  EXPECT_EQ(cfg.secret, "sec");
  // The stored value is the text "48"; the record holds the number, and the file keeps its text.
  EXPECT_EQ(cfg.session_hours, 48);
  ASSERT_EQ(cfg.users.size(), 2u);
  EXPECT_EQ(cfg.users.key_at(0), "bob");
  // In memory a bare string becomes an object with the string as its "pw", so other code meets one
  // form of user entry only.
  EXPECT_EQ(json::dump(cfg.users.value_at(0)), R"({"pw": "pbkdf2$1$AA==$AA=="})");
  EXPECT_EQ(json::dump(cfg.users.value_at(1)), R"({"pw": "h", "note": [1]})");
}

TEST_F(ConfigTest, MissingTokenIsMadeAndOtherTopLevelKeysDrop) {
  fs::create_directories(home());
  // The empty token counts as missing, and making a new one forces a save. That save writes the
  // whole record: "extra" is lost, the bare-string user is stored as an object and the absent
  // session_hours gets its default. The existing secret must survive.
  write_text(file(), R"({"extra": 1, "secret": "keep", "client_token": "", "users": {"bob": "h"}})");
  const ServerConfig cfg = ServerConfig::load(file());
  EXPECT_EQ(cfg.secret, "keep");
  EXPECT_EQ(cfg.client_token.size(), 32u);
  EXPECT_EQ(read_text(file()), "{\n"
                               "  \"users\": {\n"
                               "    \"bob\": {\n"
                               "      \"pw\": \"h\"\n"
                               "    }\n"
                               "  },\n"
                               "  \"client_token\": \"" + cfg.client_token + "\",\n"
                               "  \"secret\": \"keep\",\n"
                               "  \"session_hours\": 168\n"
                               "}");
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(ConfigTest, SessionHoursConversion) {
  fs::create_directories(home());
  // Fractions are cut toward zero: 7.9 gives 7 and -7.9 gives -7, where rounding down would give
  // -8. Booleans count as 1 and 0, and text may carry outer spaces and underscores between digits,
  // so " 1_000 " gives 1000.
  struct Case {
    const char* stored;
    std::int64_t hours;
  } cases[] = {{"\"48\"", 48}, {"7.9", 7}, {"-7.9", -7}, {"true", 1}, {"false", 0}, {"\" 1_000 \"", 1000}, {"12", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    write_text(file(), std::string(R"({"secret": "s", "client_token": "t", "session_hours": )") + c.stored + "}");
    EXPECT_EQ(ServerConfig::load(file()).session_hours, c.hours);
  }
}

TEST_F(ConfigTest, LoadFailuresNameFileAndCauseAndWriteNothing) {
  fs::create_directories(home());
  // The cases go from broken JSON over a wrong top-level value to members of a wrong type. An
  // empty file is an error, while a missing one is created. NaN gets past the parser and is
  // refused as a number of hours, which is why its cause names the member.
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {"{\"users\": ", "not valid JSON"},
      {"", "not valid JSON"},
      {"[1, 2]", "top-level value is not an object"},
      {"{\"users\": null}", "\"users\" is not an object"},
      {"{\"users\": [\"anna\"]}", "\"users\" is not an object"},
      {"{\"session_hours\": null}", "\"session_hours\""},
      {"{\"session_hours\": \"48h\"}", "\"session_hours\""},
      {"{\"session_hours\": [48]}", "\"session_hours\""},
      {"{\"session_hours\": NaN}", "\"session_hours\""},
      {"{\"secret\": 5, \"client_token\": \"t\"}", "\"secret\" is not text"},
      {"{\"secret\": \"s\", \"client_token\": [1]}", "\"client_token\" is not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file(), c.text);
    try {
      ServerConfig::load(file());
      // Reached only when load did not throw. ADD_FAILURE records the failure and lets the
      // remaining cases run.
      ADD_FAILURE() << "load succeeded";
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(file().string()), std::string::npos) << what;
      EXPECT_NE(what.find(c.cause), std::string::npos) << what;
    }
    // Several cases also lack a secret and a token, which a successful load would make up and
    // save. The unchanged text shows that a failing load stores nothing, so a damaged file stays
    // as it was for repair by hand.
    EXPECT_EQ(read_text(file()), c.text);
    EXPECT_EQ(names_in(home()), std::vector<std::string>{"config.json"});
  }
  // A folder where the file should be cannot be read.
  const fs::path dir = home() / "dir.json";
  // Opening or reading a folder as a file fails before any parsing, so the message speaks of
  // reading and not of JSON.
  fs::create_directories(dir);
  try {
    ServerConfig::load(dir);
    ADD_FAILURE() << "load succeeded";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read " + dir.string()), std::string::npos) << e.what();
  }
}

TEST_F(ConfigTest, SavedFormIsByteExact) {
  ServerConfig cfg{.path = file(), .client_token = "tok", .secret = "sec", .session_hours = 24};
  json::Object anna;
  anna.append_new("pw", "pbkdf2$1$AA==$AA==");
  anna.append_new("totp", "JBSWY3DPEHPK3PXP");
  anna.append_new("recovery", json::Array{"h1", "h2"});
  anna.append_new("last_step", 56666666);
  json::Object jurgen;
  // The quote, the backslash and the tab must be escaped in the file, while the slash stays plain.
  jurgen.append_new("pw", "x\"\\/\t");
  // An empty array and an empty object are written as [] and {} on one line, without the line
  // breaks that filled ones get.
  jurgen.append_new("recovery", json::Array{});
  jurgen.append_new("meta", json::Object{});
  cfg.users.append_new("anna", anna);
  // The name is given as UTF-8 bytes and saved as ASCII escapes. U+1F600 lies above U+FFFF and
  // needs a surrogate pair: less 0x10000 it is 0xF600, whose upper bits 0x3D give d83d and whose
  // lower ten bits 0x200 give de00. The expected text is a raw string, so the escapes in it are
  // plain characters.
  cfg.users.append_new("j\xc3\xbcrgen \xf0\x9f\x98\x80", jurgen);
  cfg.save();  // creates the missing folder
  EXPECT_EQ(read_text(file()), R"({
  "users": {
    "anna": {
      "pw": "pbkdf2$1$AA==$AA==",
      "totp": "JBSWY3DPEHPK3PXP",
      "recovery": [
        "h1",
        "h2"
      ],
      "last_step": 56666666
    },
    "j\u00fcrgen \ud83d\ude00": {
      "pw": "x\"\\/\t",
      "recovery": [],
      "meta": {}
    }
  },
  "client_token": "tok",
  "secret": "sec",
  "session_hours": 24
})");
  EXPECT_EQ(mode_of(file()), 0600u);
  // And it reads back as it was.
  const ServerConfig back = ServerConfig::load(file());
  EXPECT_EQ(back.users, cfg.users);
}

TEST_F(ConfigTest, SaveIsPrivateFromTheStartAndLeavesNoDebris) {
  fs::create_directories(home());
  write_text(file(), "old");
  // The old file is open to everybody, so the 0600 checked below shows that a save does not take
  // over the mode of the file it replaces.
  fs::permissions(file(), fs::perms::all);
  // With a mask of 0 the system removes no permission bits, so the private mode must come from
  // save itself. The mask holds for the whole process and is restored right after the save.
  const mode_t old_mask = ::umask(0);
  ServerConfig cfg{.path = file(), .client_token = "t", .secret = "s"};
  cfg.save();
  ::umask(old_mask);
  EXPECT_EQ(mode_of(file()), 0600u);
  // No lock file here: save alone does not make one, whereas the first load does.
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"config.json"});

  // A failing replacement throws, keeps nothing half-written and no sibling behind.
  const fs::path blocked = home() / "blocked";
  // A folder with content stands at the target path, so a file cannot take its place and the save
  // fails at the replacement.
  fs::create_directories(blocked / "inside");
  ServerConfig bad{.path = blocked, .client_token = "t", .secret = "s"};
  EXPECT_THROW(bad.save(), std::system_error);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"blocked", "config.json"}));
}

TEST_F(ConfigTest, RotateToken) {
  ServerConfig cfg = ServerConfig::load(file());
  const std::string old = cfg.client_token;
  const std::string fresh = cfg.rotate_token();
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(cfg.client_token, fresh);
  // A separate load reads the file, which shows that rotate_token saved the token and did not only
  // change the record.
  EXPECT_EQ(ServerConfig::load(file()).client_token, fresh);
}

TEST_F(ConfigTest, ClientTokenFromEnvironmentWaitsForTheNextSave) {
  ServerConfig cfg = ServerConfig::load(file());
  const std::string stored = cfg.client_token;
  testing::EnvGuard g("VASMID_CLIENT_TOKEN", "from-env");
  cfg.apply_env();
  EXPECT_EQ(cfg.client_token, "from-env");
  // The variable is still set here, so this also shows that load itself does not look at it; only
  // apply_env does.
  EXPECT_EQ(ServerConfig::load(file()).client_token, stored);
  cfg.save();
  EXPECT_EQ(ServerConfig::load(file()).client_token, "from-env");
}

TEST_F(ConfigTest, AdminFromEnvironment) {
  ServerConfig cfg = ServerConfig::load(file());
  {
    // Only one of the two: nothing happens.
    testing::EnvGuard u("VASMID_ADMIN_USER", "admin");
    // Backdated once for both halves: the user name alone and then the password alone must leave
    // this time in place.
    backdate(file());
    cfg.apply_env();
    EXPECT_TRUE(cfg.users.empty());
    EXPECT_EQ(mtime(file()), 1000000000);
  }
  {
    testing::EnvGuard p("VASMID_ADMIN_PASSWORD", "erstes");
    cfg.apply_env();
    EXPECT_TRUE(cfg.users.empty());
    EXPECT_EQ(mtime(file()), 1000000000);
  }
  testing::EnvGuard u("VASMID_ADMIN_USER", "admin");
  testing::EnvGuard p("VASMID_ADMIN_PASSWORD", "erstes");
  cfg.apply_env();
  // The check on the record comes first; the next line repeats it on a fresh load, so the new user
  // must have been saved by apply_env without a call to save.
  ASSERT_TRUE(cfg.check_user("admin", "erstes"));
  EXPECT_TRUE(ServerConfig::load(file()).check_user("admin", "erstes"));

  // The same password again: untouched.
  const std::string before = read_text(file());
  // Password hashes are usually salted, so hashing the same password again would change the text.
  // The time check also catches a rewrite with equal bytes.
  backdate(file());
  cfg.apply_env();
  EXPECT_EQ(read_text(file()), before);
  EXPECT_EQ(mtime(file()), 1000000000);

  // Another password: a new pw, the two-factor keys stay in their places.
  json::Object& entry = cfg.users.find("admin")->as_object();
  entry.set("totp", "JBSWY3DPEHPK3PXP");
  entry.set("recovery", json::Array{"h"});
  entry.set("last_step", 7);
  // Overrides the first password while it lives; both apply_env calls below see "zweites".
  testing::EnvGuard p2("VASMID_ADMIN_PASSWORD", "zweites");
  cfg.apply_env();
  const ServerConfig back = ServerConfig::load(file());
  EXPECT_TRUE(back.check_user("admin", "zweites"));
  const json::Object& stored = back.users.find("admin")->as_object();
  ASSERT_EQ(stored.size(), 4u);
  // Setting a key that exists keeps its position, so "pw" stays first and the three added keys
  // follow in the order they were set.
  EXPECT_EQ(stored.key_at(0), "pw");
  EXPECT_EQ(json::dump(stored.value_at(1)), "\"JBSWY3DPEHPK3PXP\"");
  EXPECT_EQ(json::dump(stored.value_at(2)), "[\"h\"]");
  EXPECT_EQ(json::dump(stored.value_at(3)), "7");

  // An entry without a hash gets one, behind its other keys.
  entry.erase("pw");
  // Without "pw" the entry holds totp, recovery and last_step at 0 to 2, so the new hash lands at
  // index 3.
  cfg.apply_env();
  EXPECT_EQ(entry.key_at(3), "pw");
  EXPECT_TRUE(ServerConfig::load(file()).check_user("admin", "zweites"));
}

// A name without a usable hash costs key derivations too, so the time taken
// does not tell which names exist. Only a lower bound, relative to one real
// check (which the dummy path outweighs about twice): a busy machine slows
// both sides and cannot make it fail.
TEST_F(ConfigTest, NamesWithoutAHashCostAKeyDerivation) {
  ServerConfig cfg{.path = file(), .client_token = "t", .secret = "s"};
  json::Object anna, nopw, emptypw;
  anna.append_new("pw", hash_password("geheim"));
  nopw.append_new("totp", "JBSWY3DPEHPK3PXP");
  emptypw.append_new("pw", "");
  cfg.users.append_new("anna", anna);
  cfg.users.append_new("nopw", nopw);
  cfg.users.append_new("emptypw", emptypw);
  const auto seconds_of = [&](const char* name) {
    // The steady clock cannot be set back, so a clock change during the run does not distort the
    // time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cfg.check_user(name, "falsch"));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The shorter of two runs is the measure, so a single stall does not raise the bar for the names
  // below.
  const double real = std::min(seconds_of("anna"), seconds_of("anna"));
  for (const char* name : {"nobody", "nopw", "emptypw"}) {
    SCOPED_TRACE(name);
    // Half is the margin for noise: if the real check takes 100 ms, each of these names must take
    // at least 50 ms, which an early return without a derivation would not reach.
    EXPECT_GE(seconds_of(name), real / 2);
  }
}

// What a check costs, counted: one derivation, at ITERATIONS for every name
// without a usable hash (against the dummy hash) as for a wrong password, and
// at the stored count for a hash of another count.
TEST_F(ConfigTest, ACheckCostsOneDerivationAtTheCountItChecksAgainst) {
  ServerConfig cfg{.path = file(), .client_token = "t", .secret = "s"};
  const std::string salt = "saltsaltsaltsalt";
  const auto entry_with_pw = [](json::Value pw) {
    json::Object entry;
    entry.append_new("pw", std::move(pw));
    return entry;
  };
  cfg.users.append_new("anna", entry_with_pw(hash_password("geheim")));
  // Put together by hand because this entry needs another count than ITERATIONS: the scheme, the
  // count 1000, then salt and 32-byte key in base64, separated by "$".
  cfg.users.append_new("billig", entry_with_pw("pbkdf2$1000$" + base64_encode(salt) + "$" +
                                               base64_encode(pbkdf2_sha256("geheim", salt, 1000, 32))));
  json::Object nopw;
  nopw.append_new("totp", "JBSWY3DPEHPK3PXP");
  cfg.users.append_new("nopw", nopw);
  // Tried below with an empty password: two empty texts must not count as a match.
  cfg.users.append_new("emptypw", entry_with_pw(""));
  cfg.users.append_new("nullpw", entry_with_pw(json::Value()));
  // Tried below with the password "5": a number is no hash, and its text must not be compared with
  // the password either.
  cfg.users.append_new("numberpw", entry_with_pw(5));
  struct Case {
    const char* name;
    const char* password;
    bool right;
    std::uint64_t iterations;
  } cases[] = {
      {"anna", "geheim", true, ITERATIONS},    {"anna", "falsch", false, ITERATIONS},
      {"billig", "geheim", true, 1000},        {"billig", "falsch", false, 1000},
      {"nobody", "geheim", false, ITERATIONS}, {"nopw", "geheim", false, ITERATIONS},
      {"emptypw", "", false, ITERATIONS},      {"nullpw", "geheim", false, ITERATIONS},
      {"numberpw", "5", false, ITERATIONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.password);
    // The tally only grows and also holds the derivations of the setup above, so the cost of one
    // check is the difference between two readings.
    const DerivationTally before = derivation_tally();
    EXPECT_EQ(cfg.check_user(c.name, c.password), c.right);
    const DerivationTally after = derivation_tally();
    EXPECT_EQ(after.derivations - before.derivations, 1u);
    EXPECT_EQ(after.iterations - before.iterations, c.iterations);
    // Only two names have a usable hash. 1000 iterations mark the rows of one; the other shares
    // its count with the names without a hash and has to be picked by name.
    EXPECT_EQ(cfg.password_hash(c.name).has_value(), c.iterations == 1000 || std::string(c.name) == "anna");
  }
}

// A failed write leaves the change in the record and reaches the caller.
TEST_F(ConfigTest, FailedSaveKeepsTheChangeInMemory) {
  ServerConfig cfg = ServerConfig::load(file());
  fs::remove(file());
  // With a folder in the place of the file, each save from here on fails, while the record in
  // memory stays usable.
  fs::create_directory(file());
  EXPECT_THROW(cfg.set_user("anna", "geheim"), std::system_error);
  // The new user can sign in although the save threw, so the record is changed before the write
  // and not rolled back. A caller that catches the error works on with a state that a restart
  // would lose.
  EXPECT_TRUE(cfg.check_user("anna", "geheim"));
  const std::string old = cfg.client_token;
  EXPECT_THROW(cfg.rotate_token(), std::system_error);
  EXPECT_NE(cfg.client_token, old);
  EXPECT_THROW(cfg.remove_user("anna"), std::system_error);
  EXPECT_EQ(cfg.user("anna"), nullptr);
  // "config.json" is the folder made above. The three failed saves left no temporary file, and the
  // lock file goes back to the first load at the latest.
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{"config.json", "config.json.lock"}));
}

TEST_F(ConfigTest, Users) {
  ServerConfig cfg = ServerConfig::load(file());
  // The entry starts without a hash, so set_user has to add "pw" behind the keys set here.
  cfg.users.append_new("zoe", json::Object{});
  json::Object& zoe = cfg.users.find("zoe")->as_object();
  zoe.set("totp", "JBSWY3DPEHPK3PXP");
  zoe.set("recovery", json::Array{"h"});
  zoe.set("last_step", 3);

  // A new name goes to the end; an existing entry keeps its other keys.
  cfg.set_user("anna", "geheim");
  cfg.set_user("zoe", "neu");
  EXPECT_EQ(cfg.users.key_at(0), "zoe");
  EXPECT_EQ(cfg.users.key_at(1), "anna");
  const ServerConfig back = ServerConfig::load(file());
  const json::Object& z = back.users.find("zoe")->as_object();
  ASSERT_EQ(z.size(), 4u);
  EXPECT_EQ(z.key_at(0), "totp");
  EXPECT_EQ(z.key_at(3), "pw");
  EXPECT_EQ(json::dump(z.value_at(2)), "3");
  EXPECT_TRUE(back.check_user("zoe", "neu"));
  EXPECT_TRUE(back.check_user("anna", "geheim"));
  // Passwords are compared with regard to case.
  EXPECT_FALSE(back.check_user("anna", "Geheim"));
  EXPECT_TRUE(has_2fa(back, "zoe"));
  EXPECT_FALSE(has_2fa(back, "anna"));
  EXPECT_FALSE(has_2fa(back, "nobody"));

  // Names without a usable hash are refused.
  cfg.users.append_new("nopw", json::Object{});
  json::Object empty_pw;
  empty_pw.append_new("pw", "");
  // An empty "totp" is treated like an absent one: has_2fa must answer false for this entry.
  empty_pw.append_new("totp", "");
  cfg.users.append_new("emptypw", empty_pw);
  EXPECT_FALSE(cfg.check_user("nobody", "x"));
  EXPECT_FALSE(cfg.check_user("nopw", "x"));
  EXPECT_FALSE(cfg.check_user("emptypw", ""));
  EXPECT_FALSE(has_2fa(cfg, "emptypw"));

  // Removing an unknown name writes nothing; a known one is gone from the file.
  backdate(file());
  // The time check that follows tells a skipped save from one that would write the same users
  // again.
  EXPECT_FALSE(cfg.remove_user("nobody"));
  EXPECT_EQ(mtime(file()), 1000000000);
  EXPECT_TRUE(cfg.remove_user("anna"));
  // Looked up in a fresh load, because the record in memory would not show whether the removal
  // reached the file.
  EXPECT_EQ(ServerConfig::load(file()).users.find("anna"), nullptr);
}

}  // namespace
}  // namespace vasmid::accounts

// A record beside other writers of its config.json: taking their changes,
// refusing a broken file without overwriting it, and the lock between them.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "accounts/config.hpp"
#include "accounts/two_factor.hpp"
#include "support.hpp"

namespace vasmid::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::mode_of;
using testing::read_text;
using testing::write_text;

// Folds seconds and nanoseconds into one count so that a test can store, restore or shift a file's
// time as a plain integer: 2 s and 5 ns become 2000000005. The check is EXPECT because ASSERT
// cannot be used in a function that returns a value, so a failed stat is recorded and the function
// still returns.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The reverse of mtime_ns: 2000000005 is split into {2, 5}. Access and modification time both get
// the value. A failing ASSERT leaves this helper but not the test that called it.
void set_mtime_ns(const fs::path& p, std::int64_t ns) {
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Compares the stored settings and leaves out path and refusal, which belong to the record in
// memory. That lets a record that has refused a file be compared with a copy made before the
// refusal.
void expect_same_content(const ServerConfig& a, const ServerConfig& b) {
  EXPECT_EQ(a.users, b.users);
  EXPECT_EQ(a.client_token, b.client_token);
  EXPECT_EQ(a.secret, b.secret);
  EXPECT_EQ(a.session_hours, b.session_hours);
}

// Starts a test with a config.json holding two users: anna with a second factor, bert without.
// Tests then load separate records from that one file to play the parts of several writers.
class ReloadTest : public ::testing::Test {
 protected:
  // The record is local and save() is not called here: set_user and enable_2fa write the file
  // themselves, and that file is what the tests work on.
  void SetUp() override {
    ServerConfig first = ServerConfig::load(file());
    first.set_user("anna", "anna-password");
    enable_2fa(first, "anna", "JBSWY3DPEHPK3PXP", {"hash-1", "hash-2"}, 5);
    first.set_user("bert", "bert-password");
  }
  fs::path file() const { return tmp_.path() / "config.json"; }

  testing::CleanEnv env_;
  testing::TempDir tmp_;
};

TEST_F(ReloadTest, AChangeByAnotherWriterIsTakenOnce) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    // Set for the case in which loading has to generate a secret. Two loads then give two
    // different secrets, so the comparison needs special handling.
    bool secret_made = false;
  };
  const Case cases[] = {
      {"another process removes a user", [](const fs::path& p) { ServerConfig::load(p).remove_user("bert"); }},
      {"another process resets a second factor", [](const fs::path& p) {
         ServerConfig other = ServerConfig::load(p);
         reset_2fa(other, "anna");
       }},
      {"another process gives a new password", [](const fs::path& p) { ServerConfig::load(p).set_user("anna", "x"); }},
      // A token of the same length, in a file of the same size, and the
      // modification time put back: only the inode tells, and the reader
      // holds the old one so the new file cannot be given its number.
      {"the token rotated twice, same size and time",
       [](const fs::path& p) {
         // Taken before the two rotations write the file, because their saves would move the time.
         const std::int64_t before = mtime_ns(p);
         ServerConfig other = ServerConfig::load(p);
         other.rotate_token();
         other.rotate_token();
         set_mtime_ns(p, before);
       }},
      // Same inode, same size: the modification time tells.
      {"a hand edit in place",
       [](const fs::path& p) {
         std::string text = read_text(p);
         // The search text is 20 characters long, as is its replacement, so the file size does not
         // change. If the setting were not found, replace would throw instead of leaving the case
         // without an edit.
         text.replace(text.find("\"session_hours\": 168"), 20, "\"session_hours\": 169");
         const std::int64_t before = mtime_ns(p);
         write_text(p, text);
         // A full second is added, so the new time differs even where the file system stores times
         // coarsely.
         set_mtime_ns(p, before + 1'000'000'000);
       }},
      {"a secret removed by hand, made anew in memory",
       [](const fs::path& p) {
         ServerConfig other = ServerConfig::load(p);
         other.secret.clear();
         other.save();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Loaded ahead of the change, so this record holds the old state. The cases share one file and
    // build on each other: bert, removed in the first, stays away in the later ones.
    ServerConfig mine = ServerConfig::load(file());
    c.change(file());
    const std::string written = read_text(file());
    EXPECT_EQ(mine.reload_if_changed(), Reload::taken);
    EXPECT_EQ(mine.reload_if_changed(), Reload::unchanged);
    EXPECT_EQ(read_text(file()), written) << "taking a file writes nothing";
    ServerConfig now = ServerConfig::load(file());
    if (c.secret_made) {
      EXPECT_EQ(mine.secret.size(), 43u);
      // The file holds no secret here, so the fresh load made one of its own. Copying it over lets
      // the remaining fields be compared.
      now.secret = mine.secret;
    }
    expect_same_content(mine, now);
    // Saving after a taken reload must work, and it puts the generated secret into the file for
    // whatever follows.
    mine.save();
  }
}

TEST_F(ReloadTest, UnchangedFileLeavesTheRecordAsItIs) {
  ServerConfig mine = ServerConfig::load(file());
  // Erased in memory without a save. The file still has bert, so a reload that read it would bring
  // him back; his absence shows that nothing was read.
  mine.users.erase("bert");
  EXPECT_EQ(mine.reload_if_changed(), Reload::unchanged);
  EXPECT_EQ(mine.user("bert"), nullptr);
}

TEST_F(ReloadTest, ABrokenFileIsRefusedOnceAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> edit;
    std::string cause;
  };
  // Builds an edit that overwrites the file with the given text. The text is captured by value,
  // since the returned function outlives the call that made it.
  const auto text = [](std::string t) { return [t](const fs::path& p) { write_text(p, t); }; };
  const Case cases[] = {
      {"not JSON", text("{\"users\": {"), "is not valid JSON"},
      {"an array", text("[]"), "top-level value is not an object"},
      {"users null", text("{\"users\": null}"), "\"users\" is not an object"},
      {"session_hours null", text("{\"session_hours\": null}"), "\"session_hours\" is not a whole number"},
      {"secret a number", text("{\"secret\": 5, \"client_token\": \"t\"}"), "\"secret\" is not text"},
      {"gone", [](const fs::path& p) { fs::remove(p); }, "is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerConfig mine = ServerConfig::load(file());
    // A copy to compare with after the refusal, which must leave the record's content untouched.
    const ServerConfig before = mine;
    const std::string good = read_text(file());
    c.edit(file());
    const bool exists = fs::exists(file());
    // The "gone" case has no file to read, so an empty text stands in and the later comparison is
    // skipped.
    const std::string broken = exists ? read_text(file()) : "";

    EXPECT_EQ(mine.reload_if_changed(), Reload::refused);
    EXPECT_NE(mine.refusal.find(file().string()), std::string::npos) << mine.refusal;
    EXPECT_NE(mine.refusal.find(c.cause), std::string::npos) << mine.refusal;
    expect_same_content(mine, before);
    // Reported once: the same broken file is not read again.
    EXPECT_EQ(mine.reload_if_changed(), Reload::unchanged);

    // A change fails as a failed save does: it stays in memory, the file stays.
    EXPECT_THROW(mine.remove_user("bert"), ConfigError);
    // The removal took effect in memory although the save threw.
    EXPECT_EQ(mine.user("bert"), nullptr);
    EXPECT_EQ(fs::exists(file()), exists);
    if (exists) {
      EXPECT_EQ(read_text(file()), broken);
    }

    // Readable again: taken, and saving works.
    write_text(file(), good);
    EXPECT_EQ(mine.reload_if_changed(), Reload::taken);
    EXPECT_TRUE(mine.refusal.empty());
    // Taking the file replaces the record's users, so the unsaved removal of bert is undone.
    EXPECT_NE(mine.user("bert"), nullptr);
    EXPECT_TRUE(mine.remove_user("bert"));
    EXPECT_EQ(ServerConfig::load(file()).user("bert"), nullptr);
    // The successful removal has just been saved, so the two-user file is put back for the next
    // case.
    write_text(file(), good);
  }
}

TEST_F(ReloadTest, TheEnvironmentsClientTokenStaysInForce) {
  ServerConfig mine = ServerConfig::load(file());
  testing::EnvGuard g("VASMID_CLIENT_TOKEN", "from-env");
  mine.apply_env();
  // Two outside changes, one of them to the token itself, so the reload has a different token in
  // the file to choose from.
  ServerConfig::load(file()).rotate_token();
  ServerConfig::load(file()).remove_user("bert");
  ASSERT_EQ(mine.reload_if_changed(), Reload::taken);
  EXPECT_EQ(mine.client_token, "from-env");
  EXPECT_EQ(mine.user("bert"), nullptr);
  // As before: the next save of any kind stores it.
  reset_2fa(mine, "anna");
  EXPECT_EQ(ServerConfig::load(file()).client_token, "from-env");
}

TEST_F(ReloadTest, ChangeLockedWorksOnTheFileAsItStands) {
  ServerConfig mine = ServerConfig::load(file());
  ServerConfig::load(file()).set_user("carl", "carl-password");
  // At this point mine does not know carl. If change_locked ran the callback without reading the
  // file first, the save inside remove_user would write a user list without him.
  change_locked(mine, [&] { mine.remove_user("bert"); });
  const ServerConfig now = ServerConfig::load(file());
  EXPECT_NE(now.user("carl"), nullptr) << "the other writer's user survives";
  EXPECT_EQ(now.user("bert"), nullptr);

  write_text(file(), "broken");
  // Shows that an unreadable file stops change_locked before the callback runs, so neither record
  // nor file is changed by it.
  bool ran = false;
  EXPECT_THROW(change_locked(mine, [&] { ran = true; }), ConfigError);
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_text(file()), "broken");
}

// A record made in memory for a folder not made yet (a host program's) is
// changed and saved as before: the lock beside the file needs the folder too.
TEST(ChangeLocked, MakesTheFolderAsASaveDoes) {
  const testing::TempDir tmp;
  // Built field by field without load, so the folder "neu" does not exist when the lock is
  // requested.
  ServerConfig cfg{.path = tmp.path() / "neu" / "config.json", .client_token = "t", .secret = "s"};
  change_locked(cfg, [&] { cfg.save(); });
  EXPECT_TRUE(fs::exists(cfg.path));
  EXPECT_TRUE(fs::exists(tmp.path() / "neu" / "config.json.lock"));
}

TEST(ConfigLock, ExcludesOtherHoldersUntilReleased) {
  const testing::TempDir tmp;
  const fs::path file = tmp.path() / "config.json";
  // With the mask cleared, the 0600 checked below must come from the lock's own creation mode and
  // not from the umask of whoever runs the tests.
  const mode_t old_mask = ::umask(0);
  std::optional<ConfigLock> first = ConfigLock::try_acquire(file);
  ::umask(old_mask);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(tmp.path() / "config.json.lock"), 0600u);
  EXPECT_FALSE(ConfigLock::try_acquire(file)) << "a second holder in the same process";
  // Waits up to 20 ms for a lock that is still held, then gives up with an exception.
  EXPECT_THROW(ConfigLock::acquire(file, 20ms), ConfigError);
  first->release();
  // The lock obtained here is a temporary, let go at the end of the statement.
  EXPECT_TRUE(ConfigLock::try_acquire(file));
  EXPECT_TRUE(fs::exists(tmp.path() / "config.json.lock")) << "the lock file stays";
}

TEST(ConfigLock, AHolderThatDiesLeavesNoLock) {
  const testing::TempDir tmp;
  const fs::path file = tmp.path() / "config.json";
  // The pipe makes the parent wait until the child has tried for the lock; without it the check
  // below could run too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::optional<ConfigLock> lock = ConfigLock::try_acquire(file);
    const char byte = lock ? '1' : '0';
    (void)::write(ready[1], &byte, 1);
    // The child must not return into the test framework or run destructors. It holds the lock
    // until SIGKILL, which leaves it no chance to release anything itself.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports. The parent's write end is closed by now, so a child that died
  // early gives 0 bytes instead of a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, '1');
  EXPECT_FALSE(ConfigLock::try_acquire(file));
  ::kill(child, SIGKILL);
  // Waits for the child's actual end, since kill returns before the process is necessarily gone
  // and its lock with it.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(ConfigLock::try_acquire(file));
}

}  // namespace
}  // namespace vasmid::accounts

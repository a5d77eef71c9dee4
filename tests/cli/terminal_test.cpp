// The password prompt on a real terminal: a pseudo-terminal stands in for the
// operator's console.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "accounts/config.hpp"

namespace vasmid::cli::test {
namespace {

namespace fs = std::filesystem;

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vasmid-tty-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::ptsname(master_);
  }
  // Starts `vasmid-server user add bob` on the terminal; with ignore_interrupt
  // the interrupt signal is ignored from the start, as in a background job of
  // a script.
  void launch(bool ignore_interrupt = false) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setsid();  // the terminal becomes the controlling one of the child
      const int fd = ::open(slave_.c_str(), O_RDWR);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, 0), ::dup2(fd, 1), ::dup2(fd, 2);
      ::setenv("VASMID_SERVER_HOME", home_.c_str(), 1);
      ::unsetenv("VASMID_PASSWORD");
      ::unsetenv("VASMID_PORT");
      if (ignore_interrupt) ::signal(SIGINT, SIG_IGN);
      ::execl(VASMID_SERVER_EXE, VASMID_SERVER_EXE, "user", "add", "bob", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Reads the terminal until its output holds marker (5 s at most).
  bool read_until(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (screen_.find(marker) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
  bool echo_on() {
    termios t{};
    ::tcgetattr(master_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  int wait_status() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  fs::path home_;
  std::string slave_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

TEST_F(Terminal, PasswordIsReadWithoutEcho) {
  launch();
  ASSERT_TRUE(read_until("Passwort f\u00fcr bob: ")) << screen_;
  EXPECT_FALSE(echo_on());
  type("geheim-123\n");
  ASSERT_TRUE(read_until("Wiederholen: ")) << screen_;
  EXPECT_FALSE(echo_on());
  type("geheim-123\n");
  ASSERT_TRUE(read_until("gespeichert.")) << screen_;
  const int status = wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(screen_.find("geheim"), std::string::npos) << screen_;
  EXPECT_TRUE(echo_on());
  EXPECT_TRUE(accounts::ServerConfig::load(home_ / "config.json").check_user("bob", "geheim-123"));
}

TEST_F(Terminal, InterruptAtThePromptGivesTheEchoBack) {
  launch();
  ASSERT_TRUE(read_until("Passwort f\u00fcr bob: ")) << screen_;
  ASSERT_FALSE(echo_on());
  type("\x03");  // the terminal's interrupt character
  const int status = wait_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_TRUE(echo_on());
}

TEST_F(Terminal, EndOfInputEndsTheCommand) {
  launch();
  ASSERT_TRUE(read_until("Passwort f\u00fcr bob: ")) << screen_;
  type("\x04");  // end of input on an empty line
  const int status = wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_TRUE(echo_on());
}

TEST_F(Terminal, IgnoredInterruptLeavesThePromptAsItWas) {
  launch(/*ignore_interrupt=*/true);
  ASSERT_TRUE(read_until("Passwort f\u00fcr bob: ")) << screen_;
  type("\x03");
  // Time for the signal to arrive before anything else is typed.
  ::usleep(200'000);
  type("geheim-123\n");
  ASSERT_TRUE(read_until("Wiederholen: ")) << screen_;
  EXPECT_FALSE(echo_on());
  type("geheim-123\n");
  ASSERT_TRUE(read_until("gespeichert.")) << screen_;
  const int status = wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen_;
  EXPECT_EQ(screen_.find("geheim"), std::string::npos) << screen_;
}

}  // namespace
}  // namespace vasmid::cli::test

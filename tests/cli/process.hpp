#pragma once
// Runs a program as a child process with a chosen environment and input,
// collecting its output and status within a time limit; finds a free port and
// tells when a server on it answers.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vasmid::cli::test {

struct Outcome {
  int status = -1;          // exit status; 128 + signal when killed by one
  bool timed_out = false;   // killed after the time limit
  std::string out;
  std::string err;
};

// The environment of this process with every VASMID_* variable removed, then
// the given entries set (an entry with nullopt is left unset).
using Env = std::map<std::string, std::optional<std::string>>;

// A started child. Its standard input is a pipe that is closed once `input`
// has been written.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Env& env, const std::string& input = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until stdout (or stderr) contains `marker` or the deadline passes.
  bool wait_for_output(const std::string& marker, std::chrono::milliseconds limit);
  bool wait_for_error(const std::string& marker, std::chrono::milliseconds limit);
  void signal(int number);
  // Reads everything until the child ends (killing it after limit).
  Outcome finish(std::chrono::milliseconds limit);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::milliseconds slice);
  bool wait_for(const std::string& stream, const std::string& marker, std::chrono::milliseconds limit);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// A port that was free a moment ago on 127.0.0.1.
int free_port();
// True once a server on 127.0.0.1:port answers /healthz: its loop runs, and
// with it the handling of SIGTERM.
bool answers(int port);

Outcome run(const std::vector<std::string>& argv, const Env& env, const std::string& input = "",
            std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace vasmid::cli::test

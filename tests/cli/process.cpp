/*
 * Starts a program with its three standard streams on pipes and collects what it prints, and
 * offers two loopback socket helpers for finding a port and probing a server on it. The
 * constructor forks and executes; after that, output moves into out_ and err_ only while a caller
 * is inside a wait or finish, since both go through pump. finish reaps the process and is the
 * normal end of a Child, while the destructor kills one that was never finished.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vasmid::cli::test {

namespace {

// Inherited VASMID_ variables are dropped, so settings of the calling shell cannot leak into the
// child. An entry in env replaces the inherited one, and an entry without a value removes it.
std::vector<std::string> environment(const Env& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("VASMID_", 0) == 0 || env.count(name)) continue;
    entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec matters for end of file: a stray copy of a write end in this or a later child
  // would keep the reader waiting. The dup2 copies on 0, 1 and 2 do not inherit the flag, so they
  // survive execve.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::vector<std::string> env_entries = environment(env);
  std::vector<char*> args, envp;
  // These arrays only borrow the strings' storage, so argv and env_entries must stay alive and
  // unchanged until the fork. execve does no PATH search, so argv[0] has to be a path.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small inputs only: they fit the pipe, so writing cannot block.
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  // Still positive only if finish has not reaped the process.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// One poll of both pipes; false once both are closed.
bool Child::pump(std::chrono::milliseconds slice) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  // poll skips negative descriptors, so a pipe already closed is ignored. A timeout returns true
  // as well: true means "not ended yet", not "data arrived".
  if (::poll(fds, 2, static_cast<int>(slice.count())) <= 0) return true;
  int* owners[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int k = 0; k < 2; ++k) {
    // A hang-up is read too, because buffered output may remain; the pipe is closed only once read
    // returns no more bytes.
    if (*owners[k] < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t n = ::read(*owners[k], buffer, sizeof buffer);
    if (n > 0) {
      sinks[k]->append(buffer, static_cast<std::size_t>(n));
    } else {
      ::close(*owners[k]);
      *owners[k] = -1;
    }
  }
  return true;
}

// stream refers to out_ or err_, which pump extends during the loop. Text that arrived before the
// call counts too. The limit is checked between polls, so a 1 ms limit can take about 50 ms.
bool Child::wait_for(const std::string& stream, const std::string& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (stream.find(marker) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(std::chrono::milliseconds(50))) return stream.find(marker) != std::string::npos;
  }
  return true;
}

bool Child::wait_for_output(const std::string& marker, std::chrono::milliseconds limit) {
  return wait_for(out_, marker, limit);
}

bool Child::wait_for_error(const std::string& marker, std::chrono::milliseconds limit) {
  return wait_for(err_, marker, limit);
}

void Child::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

Outcome Child::finish(std::chrono::milliseconds limit) {
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Runs until both pipes close, not until the process exits, so a descendant holding them open
  // delays the end.
  while (pump(std::chrono::milliseconds(50))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      o.timed_out = true;
      break;
    }
  }
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  // Keeps signal and the destructor away from a process id the system may reuse.
  pid_ = -1;
  // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = out_;
  o.err = err_;
  return o;
}

Outcome run(const std::vector<std::string>& argv, const Env& env, const std::string& input,
            std::chrono::milliseconds limit) {
  Child child(argv, env, input);
  return child.finish(limit);
}

// A port that was free a moment ago on 127.0.0.1.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port zero asks the kernel to choose; getsockname then reads back its choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv at two seconds, so a silent server cannot hang the probe.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // "Connection: close" makes the server end the stream, which ends the recv loop.
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // A refused connection leaves reply empty and so gives false.
  return reply.starts_with("HTTP/1.1 200");
}

}  // namespace vasmid::cli::test

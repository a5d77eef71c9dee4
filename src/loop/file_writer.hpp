#pragma once
// Writing big files off the loop: one thread of its own takes the writes that
// the loop hands over, one at a time and in the order handed over, so the loop
// never waits for the disk.

#include <boost/asio/any_io_executor.hpp>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vasmid::loop {

namespace asio = boost::asio;

// Made, fed and destroyed on the loop thread. A job runs on the writer's
// thread and must own, or share immutably, everything it touches.
class FileWriter {
 public:
  // Writes one file; throws on failure.
  using Job = std::function<void()>;

  // Failures are logged on `loop`, which must outlive the writer.
  explicit FileWriter(asio::any_io_executor loop);
  // Waits for the write under way and runs every one handed over: a stop never
  // leaves a file half written and never drops a write that was handed over.
  // Logs the failures that the loop, stopped by then, has not logged.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Hands over a write of `file`; returns at once. A write of the same file
  // that waits to start is replaced, as the new one shows a later moment: a
  // slow disk never lets writes of one file pile up. A failure is logged on
  // the loop as "<what> failed: <message>" at error level; the next write of
  // the file simply tries again.
  void write(std::filesystem::path file, std::string what, Job job);

  // Blocks until every write handed over has ended; the log lines of failures
  // are then posted to the loop. For tests and tools.
  void wait_idle();

 private:
  struct Write {
    std::filesystem::path file;
    std::string what;
    Job job;
  };

  // Failure lines not yet logged: the loop logs them when it next turns, or
  // the writer's end does, as a stopped loop runs nothing posted to it.
  struct Failures {
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
    void log_all();                  // on the loop thread
  };

  void work();

  asio::any_io_executor loop_;
  std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Write> queue_;  // guarded by mutex_
  bool busy_ = false;        // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  std::thread thread_;       // last: starts once the members above exist
};

}  // namespace vasmid::loop

/*
 * Runs file writes on one worker thread: write queues a job under mutex_, and work takes jobs from
 * the front and runs them with the lock released. The worker and wait_idle wait on the same
 * condition variable, so wake-ups use notify_all. Failure lines gather in a shared Failures, which
 * a post to the loop or the destructor logs.
 */
#include "loop/file_writer.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include "loop/log.hpp"

namespace vasmid::loop {

FileWriter::FileWriter(asio::any_io_executor loop) : loop_(std::move(loop)), thread_([this] { work(); }) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // After the join no more lines can be added, so this takes all that are left.
  failures_->log_all();
}

void FileWriter::Failures::log_all() {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(lines);
  }
  for (const std::string& line : taken) log().error("{}", line);
}

void FileWriter::write(std::filesystem::path file, std::string what, Job job) {
  {
    std::lock_guard lock(mutex_);
    // A write already running has left the queue, so a new one for its file is queued behind it. A
    // replaced write keeps its place in the queue.
    auto waiting = std::find_if(queue_.begin(), queue_.end(), [&](const Write& w) { return w.file == file; });
    if (waiting != queue_.end()) {
      waiting->what = std::move(what);
      waiting->job = std::move(job);
    } else {
      queue_.push_back({std::move(file), std::move(what), std::move(job)});
    }
  }
  changed_.notify_all();
}

void FileWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void FileWriter::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left to write
    Write next = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so wait_idle cannot find the queue empty and busy_ false
    // while this job has yet to run.
    busy_ = true;
    lock.unlock();
    std::optional<std::string> failure;
    try {
      next.job();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    // The job's data goes before the writer reports itself idle.
    next.job = nullptr;
    if (failure) {
      // The logger belongs to the loop thread.
      {
        std::lock_guard failures_lock(failures_->mutex);
        failures_->lines.push_back(next.what + " failed: " + *failure);
      }
      // Captures the shared Failures and not this, as the post may run after the writer is gone.
      asio::post(loop_, [failures = failures_] { failures->log_all(); });
    }
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace vasmid::loop

#include "loop/worker_pool.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>

namespace vasmid::loop {

// A place is a value in the channel's buffer: sending takes one (waiting in
// arrival order while all are taken), receiving gives it back.
struct WorkerPool::Places {
  Places(asio::any_io_executor loop, std::size_t count) : channel(std::move(loop), count) {}
  asio::experimental::channel<void(boost::system::error_code)> channel;
};

WorkerPool::WorkerPool(asio::any_io_executor loop, std::size_t threads, std::size_t max_jobs)
    : places_(std::make_unique<Places>(std::move(loop), max_jobs)), threads_(threads) {}

WorkerPool::~WorkerPool() {
  // Jobs are never dropped half-way: a job abandoned in the queue would
  // destroy its caller's frame on a worker thread.
  threads_.join();
}

asio::awaitable<void> WorkerPool::take_place() {
  co_await places_->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
}

void WorkerPool::free_place() { places_->channel.try_receive([](boost::system::error_code) {}); }

}  // namespace vasmid::loop

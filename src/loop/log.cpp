#include "loop/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vasmid {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("vasmid_server")) return existing;
    // One loop thread: the single-threaded sink needs no lock.
    auto created = std::make_shared<spdlog::logger>(
        "vasmid_server", std::make_shared<spdlog::sinks::stderr_sink_st>());
    created->set_level(spdlog::level::info);
    spdlog::register_logger(created);
    return created;
  }();
  return *logger;
}

}  // namespace vasmid

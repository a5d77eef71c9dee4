/*
 * Gives the program one shared logger that writes to stderr, and logs a caught exception as a text
 * followed by its type and message.
 */
#include "loop/log.hpp"

#include <cxxabi.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace vasmid {

namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so free has to release it.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    // Registering a name twice makes spdlog throw, so a logger already registered is reused.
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

void log_failure(std::string_view text, const std::exception_ptr& failure) {
  try {
    // Rethrowing gives access to the exception's type. A null pointer must not be rethrown, so
    // then the text is logged alone.
    if (failure) std::rethrow_exception(failure);
    log().error("{}", text);
  } catch (const std::exception& e) {
    // typeid on the reference gives the thrown type, not std::exception.
    log().error("{}\n{}: {}", text, type_name(typeid(e)), e.what());
  } catch (...) {
    log().error("{}\nunknown exception", text);
  }
}

}  // namespace vasmid

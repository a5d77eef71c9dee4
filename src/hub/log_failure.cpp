/*
 * Logs a text together with the type and message of a captured exception, and tells whether the
 * exception being handled is a task's cancellation.
 */
#include "hub/log_failure.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "loop/log.hpp"
#include "loop/task.hpp"

namespace vasmid::hub {

namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

void log_failure(std::string_view text, const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
    log().error("{}", text);
  } catch (const std::exception& e) {
    log().error("{}\n{}: {}", text, type_name(typeid(e)), e.what());
  } catch (...) {
    log().error("{}\nunknown exception", text);
  }
}

// Meaningful only while a catch block is active, since std::current_exception() is null elsewhere.
bool handling_cancellation() { return loop::is_cancellation(std::current_exception()); }

}  // namespace vasmid::hub

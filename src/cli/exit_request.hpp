#pragma once
// Ending the process from inside a command.

#include <string>
#include <utility>

namespace vasmid::cli {

// A request to end the process with a status and a message. Deliberately no
// std::exception: no handler of ordinary errors catches it on its way to the
// program's entry, which writes the message and a line end to the error
// stream and exits with the status.
class ExitRequest {
 public:
  ExitRequest(int status, std::string message) : status_(status), message_(std::move(message)) {}
  int status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  int status_;
  std::string message_;
};

}  // namespace vasmid::cli

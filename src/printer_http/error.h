#pragma once
// Failures of the printer HTTP client: a message and the chain of causes beneath it.
#include <memory>
#include <string>

namespace korvane::hub::printer_http {

struct ClientError {
  std::string message;
  std::shared_ptr<const ClientError> cause;

  static ClientError with_cause(std::string message, std::string cause) {
    return ClientError{std::move(message), std::make_shared<const ClientError>(ClientError{std::move(cause), nullptr})};
  }
};

// The message, then ": " and each cause's message in turn ("A: B: C").
std::string error_chain_string(const ClientError& error);

}  // namespace korvane::hub::printer_http

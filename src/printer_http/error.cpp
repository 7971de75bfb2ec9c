#include "printer_http/error.h"

namespace korvane::hub::printer_http {

std::string error_chain_string(const ClientError& error) {
  std::string text = error.message;
  for (const ClientError* c = error.cause.get(); c != nullptr; c = c->cause.get()) {
    text += ": ";
    text += c->message;
  }
  return text;
}

}  // namespace korvane::hub::printer_http

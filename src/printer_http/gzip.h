#pragma once
// Incremental gzip decoding of reply bodies, with bounded output per step.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::hub::printer_http {

class GzipDecoder {
 public:
  explicit GzipDecoder(std::size_t max_output = 256 * 1024);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Queues compressed bytes; only call when has_input() is false.
  void push(std::string input);
  bool has_input() const;
  // Decodes part of the queued input: at most max_output bytes out (possibly none).
  base::Result<std::string> step();
  // At the end of the compressed body: fails unless a whole gzip member was decoded.
  base::Status finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::hub::printer_http

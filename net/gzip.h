#pragma once
// Incremental gzip decoding of reply bodies, with bounded output per step so a small compressed
// body cannot make one step hold a huge decoded one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"

namespace korvane::net {

class GzipDecoder {
 public:
  explicit GzipDecoder(std::size_t max_output = 256 * 1024);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Queues compressed bytes; only call when has_input() is false.
  void push(std::vector<std::uint8_t> input);
  bool has_input() const;
  // Decodes part of the queued input: at most max_output bytes out (possibly none).
  base::Result<std::vector<std::uint8_t>> step();
  // At the end of the compressed body: fails unless every member was decoded whole.
  base::Status finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::net

#pragma once
// The KVX writer. It never seeks and holds at most two segments of plaintext and one record, so a
// file of any size can be encrypted while it is being sent.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kvx-format/format.h"
#include "kvx-format/source.h"

namespace korvane::kvx {

// One piece of a container: a span valid until the next call, or nothing after the final record.
using Piece = std::optional<std::span<const std::uint8_t>>;

// Produces a container piece by piece from a source: the 24 header bytes first (nothing is read
// for them), then one whole record per call. A streaming upload pulls it as its body needs bytes.
//
// Nonces are the salt's first eight bytes and the record index, so they are unique within one
// container only; across containers they are safe only because every container is sealed under a
// key derived from a data key drawn fresh for it. Never encrypt twice under one data key.
class KvxEncryptor {
 public:
  // `max_records` is the ceiling of the 32-bit record index; tests lower it to reach the refusal.
  KvxEncryptor(const DataKey& data_key, const Salt& salt, std::uint32_t segment_size, ByteSource& source,
               std::uint64_t max_records = kMaxRecords);
  ~KvxEncryptor();
  KvxEncryptor(const KvxEncryptor&) = delete;
  KvxEncryptor& operator=(const KvxEncryptor&) = delete;

  // The next piece. A segment size outside 1..64 MiB fails the first call before any I/O; a
  // source error fails the call that met it. After a failure every call repeats it.
  KvxResult<Piece> next();
  // Bytes handed out so far (header and whole records).
  std::uint64_t produced() const { return produced_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t produced_ = 0;
};

// Encrypts the whole source into the sink: one sink call for the header, then one per record.
// Answers the container's size.
KvxResult<std::uint64_t> kvx_encode(const DataKey& data_key, const Salt& salt, std::uint32_t segment_size,
                                    ByteSource& source, ByteSink& sink);

}  // namespace korvane::kvx

#pragma once
// The KVX reader: the hub's side of the container, here for the tests and the fuzz target. A
// record is verified with the final flag exactly when nothing follows it, so a container cut
// short at a record boundary fails authentication instead of reading as complete.
#include <cstdint>
#include <memory>

#include "kvx-format/encoder.h"

namespace korvane::kvx {

class KvxDecryptor {
 public:
  KvxDecryptor(const DataKey& data_key, ByteSource& source, std::uint64_t max_records = kMaxRecords);
  ~KvxDecryptor();
  KvxDecryptor(const KvxDecryptor&) = delete;
  KvxDecryptor& operator=(const KvxDecryptor&) = delete;

  // The plaintext of the next segment (valid until the next call), or nothing after the final
  // one. Fails with NotKvx, InvalidSegmentSize, SegmentAuthFailed or Io; then every call repeats it.
  KvxResult<Piece> next();
  // Known once the first call has read it.
  const KvxHeader& header() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decrypts a whole container into the sink; answers the plaintext size.
KvxResult<std::uint64_t> kvx_decode(const DataKey& data_key, ByteSource& source, ByteSink& sink);

}  // namespace korvane::kvx

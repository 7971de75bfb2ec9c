#pragma once
// The limits of the transfer commands. The commands use these defaults unless the application
// manages its own TransferSettings (tests shorten them and move the clock by hand).
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace korvane::hub::transfer {

struct TransferSettings {
  const base::Clock* clock = &base::system_clock();
  std::chrono::nanoseconds progress_interval = std::chrono::milliseconds(200);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds download_timeout = std::chrono::hours(1);
  std::chrono::milliseconds storage_timeout = std::chrono::seconds(300);
  std::uint64_t storage_max_bytes = 32ULL << 20;
  // Small pieces gather here before they reach the file.
  std::size_t write_buffer = 256 * 1024;
  // A download's reads from the connection, and the reply bytes the engine holds ahead of the
  // file writes.
  std::size_t receive_buffer = 512 * 1024;
  std::size_t unread_limit = 16 * 1024 * 1024;
};

}  // namespace korvane::hub::transfer

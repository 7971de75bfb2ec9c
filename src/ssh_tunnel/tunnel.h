#pragma once
// The local SSH tunnel: a listener on 127.0.0.1 whose every connection is carried over a
// WebSocket of its own to the printer host's "/orbelund/ssh". At most one tunnel listens; it lives
// in one process-wide slot. Connections run on by themselves when the tunnel is closed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"

namespace korvane::hub::ssh {

struct TunnelSettings {
  // wss may reach the hub host besides the printer network.
  std::string hub_host;
  // Trusted instead of the system's store for wss.
  std::string ca_file;
  // Connect, TLS and the opening handshake together; also the wait for the host's close answer.
  std::chrono::milliseconds open_timeout{15000};
  // Tried first; when it cannot be bound, the system chooses.
  std::uint16_t port = 2222;
};

// open_ssh_tunnel once its arguments are read: checks the tunnel address (nothing is stopped or
// sent when it is refused), stops the running tunnel, binds, starts the listener's task on `io`
// and answers its port. Failures: the address check's text, "не удалось открыть локальный порт:
// {error}", or the system's text when the listener's address cannot be read.
base::Result<std::uint16_t> ssh_open_tunnel(boost::asio::any_io_executor io, std::string_view base_url,
                                            std::string token, const TunnelSettings& settings);

// Takes the running tunnel out of the slot and asks its listener to stop; does not wait for it.
base::Status ssh_close_tunnel();

// The program's exit: takes the running tunnel out of the slot, stops its listener and waits until
// it has ended, so nothing of it outlives the run time. Call it while the run time still runs,
// never on one of its threads.
void ssh_end_tunnel();

}  // namespace korvane::hub::ssh

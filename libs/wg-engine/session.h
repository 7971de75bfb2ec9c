#pragma once
// One WireGuard peer session: the Noise_IKpsk2 handshake as initiator and responder, cookie
// replies under load, transport data with a replay window, key rotation and the protocol's
// timers. It owns no socket, no TUN and no thread: the caller hands in datagrams and packets,
// calls update_timers() every 100 ms or so, and sends or writes what each call answers.
// Output bytes live in the caller's buffer, which must not overlap the input. A session is used
// from one thread at a time.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "wg-engine/crypto.h"
#include "wg-engine/message.h"
#include "wg-engine/output.h"
#include "wg-engine/random.h"
#include "wg-engine/rate_limiter.h"
#include "wg-engine/replay_window.h"

namespace korvane::wg {

// The protocol's constants; tests and the interoperation check shorten them.
struct Timings {
  std::chrono::nanoseconds rekey_after_time = std::chrono::seconds(120);
  std::chrono::nanoseconds reject_after_time = std::chrono::seconds(180);
  std::chrono::nanoseconds rekey_attempt_time = std::chrono::seconds(90);
  std::chrono::nanoseconds rekey_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds max_rekey_jitter = std::chrono::milliseconds(333);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds cookie_lifetime = std::chrono::seconds(120);
  std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
  std::uint64_t reject_after_messages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);  // 2^64 - 2^13 - 1
};

struct SessionConfig {
  SecretKey private_key;
  PublicKey peer_public_key{};
  std::optional<SecretKey> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds; 0 or none: off
  // The upper 24 bits of every local index, so that a caller holding many sessions can route a
  // datagram by its receiver index.
  std::uint32_t index = 0;
  // Null: the session keeps a limiter of its own.
  std::shared_ptr<RateLimiter> rate_limiter;
  Timings timings;
  // Packets kept while no session key is ready; the oldest goes when it is full.
  std::size_t max_queued_packets = 128;
};

// Where a datagram came from, which the cookie binds; unknown for a connected socket.
struct SourceAddress {
  std::array<std::uint8_t, 16> ip{};
  std::uint8_t ip_size = 4;  // 4 or 16
  std::uint16_t port = 0;
};

struct Stats {
  std::optional<std::chrono::nanoseconds> since_last_handshake;  // absent while there is no session
  std::uint64_t tx_bytes = 0;  // inner packet bytes encrypted
  std::uint64_t rx_bytes = 0;  // inner packet bytes decrypted
};

class Session {
 public:
  // Creation does not fail; a key the crypto library refuses makes the operations answer
  // Err(CryptoFailure).
  Session(SessionConfig config, const base::Clock& clock, Random& random);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new initiation, unless one went out less than REKEY_TIMEOUT ago and `force` is false.
  Output format_handshake_initiation(MutableBytes out, bool force);
  // One datagram from the peer; an empty one hands out queued packets, then answers Done.
  Output decapsulate(const std::optional<SourceAddress>& source, Bytes datagram, MutableBytes out);
  // One IP packet for the peer. Without a session key it is queued and a handshake started.
  Output encapsulate(Bytes packet, MutableBytes out);
  // Retransmissions, rekeying, keepalives and expiry; one output per call.
  Output update_timers(MutableBytes out);
  Stats stats() const;

  const PublicKey& public_key() const { return public_key_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Keypair;
  struct PendingInitiation;
  struct SentMac1 {
    bool valid = false;
    std::uint32_t index = 0;
    std::array<std::uint8_t, kMacSize> mac1{};
  };

  Output initiate(MutableBytes out, TimePoint now);
  Output consume_initiation(const InitiationMessage& m, const std::optional<SourceAddress>& source,
                            MutableBytes out, TimePoint now);
  Output consume_response(const ResponseMessage& m, const std::optional<SourceAddress>& source,
                          MutableBytes out, TimePoint now);
  Output consume_cookie_reply(const CookieReplyMessage& m, TimePoint now);
  Output consume_data(const DataMessage& m, MutableBytes out, TimePoint now);
  // Checks MAC1 and, under load, MAC2; answers a cookie reply when MAC2 is missing or stale.
  std::optional<Output> check_macs(Bytes whole, std::size_t mac1_at, std::uint32_t sender,
                                   const std::optional<SourceAddress>& source, MutableBytes out);
  void write_macs(MutableBytes message, std::size_t mac1_at, SentMac1& sent, std::uint32_t index, TimePoint now);
  Output seal(Keypair& keypair, Bytes packet, MutableBytes out, TimePoint now);
  Keypair* sending_keypair(TimePoint now);
  Output send_queued_or(MutableBytes out, TimePoint now, bool keepalive_if_empty);
  std::uint32_t next_local_index();
  void expire_keypairs(TimePoint now);
  void clear_all();
  void queue(Bytes packet);

  SessionConfig config_;
  const base::Clock& clock_;
  Random& random_;
  std::shared_ptr<RateLimiter> limiter_;
  bool keys_ok_ = false;

  PublicKey public_key_{};
  SecretKey static_shared_;  // DH(our static, peer static), fixed for the session
  SecretKey preshared_;
  std::array<std::uint8_t, kHashSize> initial_chain_{};
  std::array<std::uint8_t, kHashSize> initial_hash_peer_{};  // as initiator
  std::array<std::uint8_t, kHashSize> initial_hash_self_{};  // as responder
  std::array<std::uint8_t, kHashSize> mac1_key_peer_{};
  std::array<std::uint8_t, kHashSize> mac1_key_self_{};
  std::array<std::uint8_t, kHashSize> cookie_key_peer_{};
  std::array<std::uint8_t, kHashSize> cookie_key_self_{};

  std::unique_ptr<Keypair> current_, previous_, next_;
  std::unique_ptr<PendingInitiation> pending_;
  TimePoint attempt_started_{};
  TimePoint retransmit_at_{};
  bool want_handshake_ = false;
  bool sent_last_minute_handshake_ = false;

  SentMac1 sent_initiation_mac_, sent_response_mac_;
  Secret<kMacSize> cookie_;
  std::optional<TimePoint> cookie_received_;

  std::array<std::uint8_t, 12> last_timestamp_received_{};
  bool have_timestamp_ = false;
  std::array<std::uint8_t, 12> last_timestamp_sent_{};

  std::optional<TimePoint> last_handshake_;
  std::optional<TimePoint> keepalive_at_;      // passive keepalive after received data
  std::optional<TimePoint> new_handshake_at_;  // data sent, nothing heard back
  TimePoint last_traversal_{};                 // any authenticated packet sent or received

  std::deque<std::vector<std::uint8_t>> queue_;
  std::uint8_t index_counter_ = 0;
  std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_bytes_ = 0;
};

}  // namespace korvane::wg

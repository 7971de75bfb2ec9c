/*
 * Runs one peer's side of the handshake and of transport data. initiate sends an initiation and
 * keeps its state as pending_; consume_initiation answers with a response and parks the new keys
 * in next_; consume_response turns the pending state into current_; consume_data decrypts with
 * current_, next_ or previous_ and promotes next_ on its first use. Only current_ ever sends;
 * packets with no usable keys wait in a bounded queue. encapsulate, decapsulate and update_timers
 * read the clock once each and pass `now` down, and every result is a span inside the caller's
 * output buffer.
 */
#include "wg-engine/session.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/log.h"

namespace korvane::wg {

namespace {

namespace log = base::log;

constexpr std::string_view kLog = "korvane::wg";
// The chaining key and both handshake hashes start from these bytes, so both peers must use
// exactly the same strings.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
// Eight bytes of seconds label, then four bytes of nanoseconds.
constexpr std::size_t kTimestampSize = 12;

Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

template <std::size_t N>
Bytes view(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.data(), N);
}

// Writable fixed-size views over either a plain array or a Secret, as hash needs.
std::span<std::uint8_t, kHashSize> hash_out(std::array<std::uint8_t, kHashSize>& a) { return a; }
std::span<std::uint8_t, kHashSize> hash_out(Secret<kHashSize>& s) {
  return std::span<std::uint8_t, kHashSize>(s.data(), kHashSize);
}

// h = HASH(h || data)
bool mix_hash(Secret<kHashSize>& h, Bytes data) {
  // The old value is copied first because the output overwrites h while the input still reads it.
  Secret<kHashSize> in = h;
  return hash(hash_out(h), {in.bytes(), data});
}

// TAI64N: the big-endian TAI64 label of the second, then big-endian nanoseconds.
std::array<std::uint8_t, kTimestampSize> tai64n(std::chrono::system_clock::time_point wall) {
  const auto since = wall.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::uint64_t label = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
  std::array<std::uint8_t, kTimestampSize> out{};
  // Most significant byte first, so comparing two timestamps byte by byte compares them as
  // numbers.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(nanos) >> (24 - 8 * i));
  return out;
}

// The next timestamp after `t`, read as a 96-bit big-endian number.
void increment(std::array<std::uint8_t, kTimestampSize>& t) {
  // Bytes that wrap to zero carry into the next: ...00 ff becomes ...01 00.
  for (int i = kTimestampSize - 1; i >= 0; --i)
    if (++t[i] != 0) break;
}

// Fails when the random source does.
bool random_secret(Random& random, SecretKey& key) { return random.fill(key.mutable_bytes()); }

}  // namespace

// One session key pair: a sealing and an opening cipher with the indices that route data to them.
// The replay limit equals reject_after_messages, so received counters at or past it are refused.
struct Session::Keypair {
  Keypair(const SecretKey& send_key, const SecretKey& receive_key, std::uint64_t reject_after_messages)
      : sender(send_key, TransportCipher::Direction::Seal),
        receiver(receive_key, TransportCipher::Direction::Open),
        replay(reject_after_messages) {}
  // local_index is matched against the receiver of incoming data; remote_index is written into
  // outgoing data.
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  TransportCipher sender;
  TransportCipher receiver;
  // The next counter to seal with, which is also the nonce.
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  TimePoint created{};
  // Only a keypair we got as initiator is rekeyed by age.
  bool initiator = false;
};

// What the initiator needs to finish on a response: the ephemeral key for the two DH steps, and
// the chaining key and hash as they stood after the initiation.
struct Session::PendingInitiation {
  std::uint32_t local_index = 0;
  SecretKey ephemeral;
  Secret<kHashSize> chain;
  Secret<kHashSize> hash;
  TimePoint sent_at{};
};

Session::Session(SessionConfig config, const base::Clock& clock, Random& random)
    : config_(std::move(config)), clock_(clock), random_(random), limiter_(config_.rate_limiter) {
  // Without a shared limiter each session makes its own at the default rate.
  if (!limiter_) limiter_ = std::make_shared<RateLimiter>(clock_, random_);
  // The key is moved into a Secret and dropped from the config, so only preshared_ holds it
  // afterwards; with none configured preshared_ keeps its default value.
  if (config_.preshared_key) preshared_ = *config_.preshared_key;
  config_.preshared_key.reset();
  std::uint8_t start = 0;
  // A random start for the low index byte; if no byte can be had the counter keeps its default.
  if (random_.fill(std::span<std::uint8_t>(&start, 1))) index_counter_ = start;
  // Everything that depends only on the static keys is worked out once: our public key, the
  // static-static shared secret, the chaining key and each role's starting hash, and the MAC1 and
  // cookie keys for both directions. Any failure leaves keys_ok_ false, and every handshake step
  // then fails with CryptoFailure.
  keys_ok_ = x25519_public(config_.private_key, public_key_) &&
             x25519(config_.private_key, config_.peer_public_key, static_shared_) &&
             hash(hash_out(initial_chain_), {text(kConstruction)});
  std::array<std::uint8_t, kHashSize> h0{};
  // The "peer" values serve messages we send, since the peer checks them under its own public key;
  // the "self" values serve messages we receive.
  keys_ok_ = keys_ok_ && hash(hash_out(h0), {view(initial_chain_), text(kIdentifier)}) &&
             hash(hash_out(initial_hash_peer_), {view(h0), view(config_.peer_public_key)}) &&
             hash(hash_out(initial_hash_self_), {view(h0), view(public_key_)}) &&
             hash(hash_out(mac1_key_peer_), {text(kLabelMac1), view(config_.peer_public_key)}) &&
             hash(hash_out(mac1_key_self_), {text(kLabelMac1), view(public_key_)}) &&
             hash(hash_out(cookie_key_peer_), {text(kLabelCookie), view(config_.peer_public_key)}) &&
             hash(hash_out(cookie_key_self_), {text(kLabelCookie), view(public_key_)});
  if (!keys_ok_) log::warn(kLog, "session keys refused by the crypto library");
  // Persistent keepalive timing starts from construction.
  last_traversal_ = clock_.now();
}

Session::~Session() { clear_all(); }

// Drops keys, the pending handshake, the queue, the cookie and the timers. Static keys,
// timestamps, index counter and byte counts stay, so a later handshake still works and our next
// initiation timestamp still increases.
void Session::clear_all() {
  current_.reset();
  previous_.reset();
  next_.reset();
  pending_.reset();
  queue_.clear();
  cookie_.wipe();
  cookie_received_.reset();
  last_handshake_.reset();
  keepalive_at_.reset();
  new_handshake_at_.reset();
  want_handshake_ = false;
  sent_last_minute_handshake_ = false;
  sent_initiation_mac_ = {};
  sent_response_mac_ = {};
}

// The index is config_.index shifted into the upper 24 bits with an 8-bit counter below; config 5
// with the counter reaching 0x12 gives 0x512. The loop skips values held by any keypair or the
// pending initiation, at most four of the 256 values.
std::uint32_t Session::next_local_index() {
  auto in_use = [this](std::uint32_t index) {
    for (const Keypair* k : {current_.get(), previous_.get(), next_.get()})
      if (k != nullptr && k->local_index == index) return true;
    return pending_ != nullptr && pending_->local_index == index;
  };
  std::uint32_t index = 0;
  do {
    index = (config_.index << 8) | ++index_counter_;
  } while (in_use(index));
  return index;
}

void Session::queue(Bytes packet) {
  // Zero turns queueing off; a full queue drops its oldest packets first.
  if (config_.max_queued_packets == 0) return;
  while (queue_.size() >= config_.max_queued_packets) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
}

// ---- handshake ----------------------------------------------------------------------------------

void Session::write_macs(MutableBytes message, std::size_t mac1_at, SentMac1& sent, std::uint32_t index,
                         TimePoint now) {
  // mac1 covers the message up to mac1, and mac2 covers it through mac1 under the cookie while
  // that is younger than cookie_lifetime, else mac2 stays zero. The sent mac1 and index are kept
  // because a cookie reply is matched by index and encrypted with that mac1 as associated data.
  std::span<std::uint8_t, kMacSize> mac1_out(message.data() + mac1_at, kMacSize);
  std::span<std::uint8_t, kMacSize> mac2_out(message.data() + mac1_at + kMacSize, kMacSize);
  mac(mac1_out, view(mac1_key_peer_), {message.first(mac1_at)});
  if (cookie_received_ && now - *cookie_received_ < config_.timings.cookie_lifetime)
    mac(mac2_out, cookie_.bytes(), {message.first(mac1_at + kMacSize)});
  else
    std::fill(mac2_out.begin(), mac2_out.end(), 0);
  sent.valid = true;
  sent.index = index;
  std::copy(mac1_out.begin(), mac1_out.end(), sent.mac1.begin());
}

Output Session::initiate(MutableBytes out, TimePoint now) {
  if (!keys_ok_) return Output::fail(ErrorKind::CryptoFailure);
  if (out.size() < kInitiationSize) return Output::fail(ErrorKind::DestinationBufferTooSmall);
  // Work happens on a fresh pending state; pending_ is replaced only once the message is complete,
  // so a failure keeps any earlier attempt.
  auto p = std::make_unique<PendingInitiation>();
  PublicKey ephemeral_public{};
  SecretKey k, dh;
  if (!random_secret(random_, p->ephemeral) || !x25519_public(p->ephemeral, ephemeral_public))
    return Output::fail(ErrorKind::CryptoFailure);

  std::uint8_t* m = out.data();
  // Zeroing covers the reserved bytes and the mac2 field.
  std::memset(m, 0, kInitiationSize);
  m[0] = static_cast<std::uint8_t>(MessageType::Initiation);
  p->local_index = next_local_index();
  write_le32(m + offset::kInitSender, p->local_index);
  std::memcpy(m + offset::kInitEphemeral, ephemeral_public.data(), kKeySize);

  auto timestamp = tai64n(clock_.wall());
  // The peer refuses a timestamp not newer than the last: keep ours strictly increasing.
  if (std::memcmp(timestamp.data(), last_timestamp_sent_.data(), kTimestampSize) <= 0) {
    timestamp = last_timestamp_sent_;
    increment(timestamp);
  }

  p->chain.assign(view(initial_chain_));
  p->hash.assign(view(initial_hash_peer_));
  // Steps: mix our ephemeral into chain and hash, derive k from DH(ephemeral, peer static) and
  // seal our static public key, then derive k from the static-static secret and seal the
  // timestamp. Each ciphertext is mixed into the hash, which is the associated data of the next
  // seal, so the order must match consume_initiation step for step.
  const bool ok =
      kdf(p->chain.bytes(), view(ephemeral_public), &p->chain) && mix_hash(p->hash, view(ephemeral_public)) &&
      x25519(p->ephemeral, config_.peer_public_key, dh) && kdf(p->chain.bytes(), dh.bytes(), &p->chain, &k) &&
      aead_seal(k.bytes(), 0, view(public_key_), p->hash.bytes(), m + offset::kInitStatic) &&
      mix_hash(p->hash, Bytes(m + offset::kInitStatic, kKeySize + kTagSize)) &&
      kdf(p->chain.bytes(), static_shared_.bytes(), &p->chain, &k) &&
      aead_seal(k.bytes(), 0, view(timestamp), p->hash.bytes(), m + offset::kInitTimestamp) &&
      mix_hash(p->hash, Bytes(m + offset::kInitTimestamp, kTimestampSize + kTagSize));
  if (!ok) return Output::fail(ErrorKind::CryptoFailure);
  // The MACs come last because they cover every byte before them.
  write_macs(out.first(kInitiationSize), offset::kInitMac1, sent_initiation_mac_, p->local_index, now);

  std::uint8_t jitter_bytes[4] = {};
  random_.fill(jitter_bytes);
  const auto max_jitter = config_.timings.max_rekey_jitter.count();
  // Jitter is 32 random bits taken modulo max+1, in nanoseconds; with a max of 0 there is none.
  const auto jitter = max_jitter > 0 ? std::chrono::nanoseconds(read_le32(jitter_bytes) % (max_jitter + 1))
                                     : std::chrono::nanoseconds(0);
  // attempt_started_ marks only the first attempt of a series, so retransmissions count towards
  // rekey_attempt_time.
  if (!pending_) attempt_started_ = now;
  p->sent_at = now;
  pending_ = std::move(p);
  retransmit_at_ = now + config_.timings.rekey_timeout + jitter;
  last_timestamp_sent_ = timestamp;
  last_traversal_ = now;
  keepalive_at_.reset();
  return Output::network(out.first(kInitiationSize));
}

// nullopt means go on with the handshake; anything else is the answer to return. A wrong mac1 is
// InvalidMac; not under load, the message is processed; under load, it goes on only with a mac2
// that matches the cookie of its source, and otherwise a cookie reply is sent.
std::optional<Output> Session::check_macs(Bytes whole, std::size_t mac1_at, std::uint32_t sender,
                                          const std::optional<SourceAddress>& source, MutableBytes out) {
  std::array<std::uint8_t, kMacSize> expected{};
  if (!mac(expected, view(mac1_key_self_), {whole.first(mac1_at)})) return Output::fail(ErrorKind::CryptoFailure);
  if (!equal_ct(view(expected), whole.subspan(mac1_at, kMacSize))) return Output::fail(ErrorKind::InvalidMac);
  if (!limiter_->note_handshake()) return std::nullopt;

  // Under load: only a sender that proves its address with a fresh cookie gets an answer.
  std::array<std::uint8_t, 18> address{};
  std::size_t address_size = 0;
  if (source) {
    address_size = std::min<std::size_t>(source->ip_size, 16);
    std::copy_n(source->ip.begin(), address_size, address.begin());
    address[address_size++] = static_cast<std::uint8_t>(source->port >> 8);
    address[address_size++] = static_cast<std::uint8_t>(source->port);
  }
  std::array<std::uint8_t, kMacSize> cookie{};
  if (!limiter_->cookie(Bytes(address.data(), address_size), cookie)) return Output::fail(ErrorKind::CryptoFailure);
  if (!mac(expected, view(cookie), {whole.first(mac1_at + kMacSize)})) return Output::fail(ErrorKind::CryptoFailure);
  const bool mac2_ok = equal_ct(view(expected), whole.subspan(mac1_at + kMacSize, kMacSize));
  if (mac2_ok) {
    OPENSSL_cleanse(cookie.data(), cookie.size());
    return std::nullopt;
  }

  if (out.size() < kCookieReplySize) return Output::fail(ErrorKind::DestinationBufferTooSmall);
  std::uint8_t* r = out.data();
  std::memset(r, 0, kCookieReplySize);
  r[0] = static_cast<std::uint8_t>(MessageType::CookieReply);
  write_le32(r + offset::kCookieReceiver, sender);
  std::span<std::uint8_t, kXNonceSize> nonce(r + offset::kCookieNonce, kXNonceSize);
  // The cookie is sealed under our cookie key with a random 24-byte nonce and the received mac1 as
  // associated data, so only the holder of that message can open it.
  const bool ok = random_.fill(nonce) && xaead_seal(view(cookie_key_self_), nonce, view(cookie),
                                                    whole.subspan(mac1_at, kMacSize), r + offset::kCookieValue);
  OPENSSL_cleanse(cookie.data(), cookie.size());
  if (!ok) return Output::fail(ErrorKind::CryptoFailure);
  log::debug(kLog, "under load: cookie reply sent");
  return Output::network(out.first(kCookieReplySize));
}

Output Session::consume_initiation(const InitiationMessage& msg, const std::optional<SourceAddress>& source,
                                   MutableBytes out, TimePoint now) {
  if (!keys_ok_) return Output::fail(ErrorKind::CryptoFailure);
  if (auto early = check_macs(msg.whole, offset::kInitMac1, msg.sender, source, out)) return *early;
  if (out.size() < kResponseSize) return Output::fail(ErrorKind::DestinationBufferTooSmall);

  PublicKey initiator_ephemeral{};
  std::copy(msg.ephemeral.begin(), msg.ephemeral.end(), initiator_ephemeral.begin());
  // The hash starts from the value built with our public key, the one the initiator used.
  Secret<kHashSize> chain(view(initial_chain_)), h(view(initial_hash_self_));
  SecretKey k, dh;
  PublicKey their_static{};
  std::array<std::uint8_t, kTimestampSize> timestamp{};

  if (!kdf(chain.bytes(), msg.ephemeral, &chain) || !mix_hash(h, msg.ephemeral))
    return Output::fail(ErrorKind::CryptoFailure);
  // A DH failure on the initiator's ephemeral, such as a low-order point, is reported as a bad
  // message.
  if (!x25519(config_.private_key, initiator_ephemeral, dh)) return Output::fail(ErrorKind::InvalidMessage);
  if (!kdf(chain.bytes(), dh.bytes(), &chain, &k)) return Output::fail(ErrorKind::CryptoFailure);
  if (!aead_open(k.bytes(), 0, msg.encrypted_static, h.bytes(), their_static.data()))
    return Output::fail(ErrorKind::InvalidAeadTag);
  // An initiation is accepted only from the configured peer's static key.
  if (!equal_ct(view(their_static), view(config_.peer_public_key))) return Output::fail(ErrorKind::WrongKey);
  if (!mix_hash(h, msg.encrypted_static) || !kdf(chain.bytes(), static_shared_.bytes(), &chain, &k))
    return Output::fail(ErrorKind::CryptoFailure);
  if (!aead_open(k.bytes(), 0, msg.encrypted_timestamp, h.bytes(), timestamp.data()))
    return Output::fail(ErrorKind::InvalidAeadTag);
  if (!mix_hash(h, msg.encrypted_timestamp)) return Output::fail(ErrorKind::CryptoFailure);
  // A replayed initiation carries an old timestamp.
  if (have_timestamp_ && std::memcmp(timestamp.data(), last_timestamp_received_.data(), kTimestampSize) <= 0)
    return Output::fail(ErrorKind::InvalidTimestamp);

  // The response.
  SecretKey ephemeral, tau, t_recv, t_send;
  PublicKey ephemeral_public{};
  if (!random_secret(random_, ephemeral) || !x25519_public(ephemeral, ephemeral_public))
    return Output::fail(ErrorKind::CryptoFailure);
  std::uint8_t* r = out.data();
  std::memset(r, 0, kResponseSize);
  r[0] = static_cast<std::uint8_t>(MessageType::Response);
  const std::uint32_t local = next_local_index();
  write_le32(r + offset::kRespSender, local);
  write_le32(r + offset::kRespReceiver, msg.sender);
  std::memcpy(r + offset::kRespEphemeral, ephemeral_public.data(), kKeySize);
  // Mix our ephemeral, then DH ephemeral-ephemeral and DH of our ephemeral with the initiator's
  // static, then the preshared key gives tau and k, and k seals an empty plaintext into a bare
  // 16-byte tag. The final split names receive first and send second, the reverse of the
  // initiator's, so each side's sending key is the other's receiving key.
  bool ok = kdf(chain.bytes(), view(ephemeral_public), &chain) && mix_hash(h, view(ephemeral_public)) &&
            x25519(ephemeral, initiator_ephemeral, dh) && kdf(chain.bytes(), dh.bytes(), &chain) &&
            x25519(ephemeral, config_.peer_public_key, dh) && kdf(chain.bytes(), dh.bytes(), &chain) &&
            kdf(chain.bytes(), preshared_.bytes(), &chain, &tau, &k) && mix_hash(h, tau.bytes()) &&
            aead_seal(k.bytes(), 0, {}, h.bytes(), r + offset::kRespEmpty) &&
            kdf(chain.bytes(), {}, &t_recv, &t_send);
  if (!ok) return Output::fail(ErrorKind::CryptoFailure);
  auto keypair = std::make_unique<Keypair>(t_send, t_recv, config_.timings.reject_after_messages);
  if (!keypair->sender.ok() || !keypair->receiver.ok()) return Output::fail(ErrorKind::CryptoFailure);
  keypair->local_index = local;
  keypair->remote_index = msg.sender;
  keypair->created = now;
  keypair->initiator = false;
  write_macs(out.first(kResponseSize), offset::kRespMac1, sent_response_mac_, local, now);

  // The new keys wait for the initiator's first data message before they are used to send.
  next_ = std::move(keypair);
  last_timestamp_received_ = timestamp;
  have_timestamp_ = true;
  last_handshake_ = now;
  last_traversal_ = now;
  keepalive_at_.reset();
  log::debug(kLog, "handshake answered as responder");
  return Output::network(out.first(kResponseSize));
}

Output Session::consume_response(const ResponseMessage& msg, const std::optional<SourceAddress>& source,
                                 MutableBytes out, TimePoint now) {
  if (!keys_ok_) return Output::fail(ErrorKind::CryptoFailure);
  if (auto early = check_macs(msg.whole, offset::kRespMac1, msg.sender, source, out)) return *early;
  // MACs are checked first, so a bad mac1 is reported ahead of a response with nothing waiting.
  if (!pending_) return Output::fail(ErrorKind::UnexpectedMessage);
  if (msg.receiver != pending_->local_index) return Output::fail(ErrorKind::UnknownIndex);

  PublicKey responder_ephemeral{};
  std::copy(msg.ephemeral.begin(), msg.ephemeral.end(), responder_ephemeral.begin());
  // Worked on copies: a forged response leaves the pending initiation usable.
  Secret<kHashSize> chain = pending_->chain, h = pending_->hash;
  SecretKey dh, tau, k, t_send, t_recv;
  if (!kdf(chain.bytes(), msg.ephemeral, &chain) || !mix_hash(h, msg.ephemeral))
    return Output::fail(ErrorKind::CryptoFailure);
  if (!x25519(pending_->ephemeral, responder_ephemeral, dh) || !kdf(chain.bytes(), dh.bytes(), &chain) ||
      !x25519(config_.private_key, responder_ephemeral, dh) || !kdf(chain.bytes(), dh.bytes(), &chain))
    return Output::fail(ErrorKind::InvalidMessage);
  if (!kdf(chain.bytes(), preshared_.bytes(), &chain, &tau, &k) || !mix_hash(h, tau.bytes()))
    return Output::fail(ErrorKind::CryptoFailure);
  // The empty plaintext writes nothing; the buffer only gives open a valid pointer.
  std::uint8_t nothing[1];
  if (!aead_open(k.bytes(), 0, msg.encrypted_nothing, h.bytes(), nothing)) return Output::fail(ErrorKind::InvalidAeadTag);
  if (!kdf(chain.bytes(), {}, &t_send, &t_recv)) return Output::fail(ErrorKind::CryptoFailure);
  auto keypair = std::make_unique<Keypair>(t_send, t_recv, config_.timings.reject_after_messages);
  if (!keypair->sender.ok() || !keypair->receiver.ok()) return Output::fail(ErrorKind::CryptoFailure);
  keypair->local_index = pending_->local_index;
  keypair->remote_index = msg.sender;
  keypair->created = now;
  keypair->initiator = true;

  // Keys of a response we sent meanwhile (both sides initiated at once) stay usable for
  // receiving: the peer may already send with them.
  previous_ = next_ ? std::move(next_) : std::move(current_);
  current_ = std::move(keypair);
  pending_.reset();
  want_handshake_ = false;
  // Allows a fresh near-expiry rekey for the new keys (see consume_data).
  sent_last_minute_handshake_ = false;
  last_handshake_ = now;
  last_traversal_ = now;
  new_handshake_at_.reset();
  log::debug(kLog, "handshake complete as initiator");
  // Confirms the keys to the responder: a queued packet, or else a keepalive.
  return send_queued_or(out, now, true);
}

Output Session::consume_cookie_reply(const CookieReplyMessage& msg, TimePoint now) {
  const SentMac1* sent = nullptr;
  // A cookie reply matches the last initiation only while it is pending, otherwise the last
  // response we sent, by index.
  if (pending_ && sent_initiation_mac_.valid && msg.receiver == sent_initiation_mac_.index)
    sent = &sent_initiation_mac_;
  else if (sent_response_mac_.valid && msg.receiver == sent_response_mac_.index)
    sent = &sent_response_mac_;
  if (sent == nullptr) return Output::fail(ErrorKind::UnknownIndex);
  Secret<kMacSize> cookie;
  // The associated data is the mac1 we sent, which is how the peer sealed it.
  if (!xaead_open(view(cookie_key_peer_), std::span<const std::uint8_t, kXNonceSize>(msg.nonce.data(), kXNonceSize),
                  msg.encrypted_cookie, view(sent->mac1), cookie.data()))
    return Output::fail(ErrorKind::InvalidAeadTag);
  // write_macs puts the cookie into mac2 of our next handshake message while it is fresh.
  cookie_ = cookie;
  cookie_received_ = now;
  log::debug(kLog, "cookie received; the next handshake message carries it");
  return Output::done();
}

// ---- transport data -----------------------------------------------------------------------------

Session::Keypair* Session::sending_keypair(TimePoint now) {
  // Only current_ sends; it is unusable once past reject_after_time or after reject_after_messages
  // seals.
  Keypair* k = current_.get();
  if (k == nullptr || now - k->created >= config_.timings.reject_after_time ||
      k->send_counter >= config_.timings.reject_after_messages)
    return nullptr;
  return k;
}

Output Session::seal(Keypair& keypair, Bytes packet, MutableBytes out, TimePoint now) {
  // Padding to a multiple of 16: a 100-byte packet gets 12, for 16 + 100 + 12 + 16 = 144 bytes on
  // the wire.
  const std::size_t padding = (16 - packet.size() % 16) % 16;
  const std::size_t total = kDataHeaderSize + packet.size() + padding + kTagSize;
  if (out.size() < total) return Output::fail(ErrorKind::DestinationBufferTooSmall);
  std::uint8_t* m = out.data();
  const std::uint64_t counter = keypair.send_counter;
  m[0] = static_cast<std::uint8_t>(MessageType::Data);
  m[1] = m[2] = m[3] = 0;
  write_le32(m + offset::kDataReceiver, keypair.remote_index);
  write_le64(m + offset::kDataCounter, counter);
  if (!keypair.sender.seal(counter, packet, padding, m + kDataHeaderSize)) return Output::fail(ErrorKind::CryptoFailure);
  // The counter moves only on a successful seal.
  ++keypair.send_counter;

  const auto age = now - keypair.created;
  // Message count triggers a rekey on either side; age only on keys we initiated.
  if (keypair.send_counter >= config_.timings.rekey_after_messages ||
      (keypair.initiator && age >= config_.timings.rekey_after_time))
    want_handshake_ = true;
  // Keepalives are not counted as traffic; the first real packet arms a deadline that incoming
  // data clears, and update_timers starts a handshake if it passes.
  if (!packet.empty()) {
    tx_bytes_ += packet.size();
    if (!new_handshake_at_) new_handshake_at_ = now + config_.timings.keepalive_timeout + config_.timings.rekey_timeout;
  }
  // Anything sent counts as an answer, so a pending keepalive is cancelled.
  keepalive_at_.reset();
  last_traversal_ = now;
  return Output::network(out.first(total));
}

// Sends at most one queued packet per call, or a keepalive when asked and the queue is empty.
Output Session::send_queued_or(MutableBytes out, TimePoint now, bool keepalive_if_empty) {
  Keypair* k = sending_keypair(now);
  if (k == nullptr) return Output::done();
  if (queue_.empty()) return keepalive_if_empty ? seal(*k, {}, out, now) : Output::done();
  Output o = seal(*k, queue_.front(), out, now);
  // A packet too big for the buffer stays queued for a later call; after any other outcome it is
  // dropped.
  if (o.kind != ResultKind::Err || o.error != ErrorKind::DestinationBufferTooSmall) queue_.pop_front();
  return o;
}

Output Session::consume_data(const DataMessage& msg, MutableBytes out, TimePoint now) {
  Keypair* k = nullptr;
  for (Keypair* candidate : {current_.get(), next_.get(), previous_.get()})
    if (candidate != nullptr && candidate->local_index == msg.receiver) k = candidate;
  if (k == nullptr) return Output::fail(ErrorKind::UnknownIndex);
  // Expiry is checked before the replay window and the tag.
  if (now - k->created >= config_.timings.reject_after_time) return Output::fail(ErrorKind::ExpiredKey);
  if (!k->replay.check(msg.counter)) return Output::fail(ErrorKind::InvalidCounter);
  // parse_message guarantees at least a tag's worth of bytes, so this does not wrap.
  const std::size_t plain_size = msg.encrypted.size() - kTagSize;
  if (out.size() < plain_size) return Output::fail(ErrorKind::DestinationBufferTooSmall);
  // The plaintext is written straight into the caller's buffer.
  if (!k->receiver.open(msg.counter, msg.encrypted, out.data())) return Output::fail(ErrorKind::InvalidAeadTag);
  k->replay.accept(msg.counter);

  // Promotion drops the old previous_ and keeps current_ as previous_ for late packets.
  if (k == next_.get()) {
    // The initiator's first data message confirms the keys of our response.
    previous_ = std::move(current_);
    current_ = std::move(next_);
  }
  new_handshake_at_.reset();
  last_traversal_ = now;
  // As initiator, once the keys reach reject_after_time minus keepalive_timeout minus
  // rekey_timeout, one handshake is requested per keypair, guarded by sent_last_minute_handshake_.
  if (k->initiator && !sent_last_minute_handshake_ &&
      now - k->created >= config_.timings.reject_after_time - config_.timings.keepalive_timeout -
                              config_.timings.rekey_timeout) {
    want_handshake_ = true;
    sent_last_minute_handshake_ = true;
  }
  // A keepalive needs no answer and arms no keepalive of ours.
  if (plain_size == 0) return Output::done();  // a keepalive
  // If nothing of ours goes out before keepalive_timeout, update_timers sends a keepalive; seal
  // clears this.
  if (!keepalive_at_) keepalive_at_ = now + config_.timings.keepalive_timeout;

  const std::uint8_t* p = out.data();
  Output o;
  std::size_t length = 0;
  // IPv4: version nibble 4 and a full 20-byte header; the total length in bytes 2-3 must be 20 to
  // plain_size, and the padding after it is cut off. The source address is bytes 12-15.
  if ((p[0] >> 4) == 4 && plain_size >= 20) {
    length = static_cast<std::size_t>(p[2]) << 8 | p[3];
    if (length < 20 || length > plain_size) return Output::fail(ErrorKind::InvalidPacket);
    o.kind = ResultKind::WriteToTunnelV4;
    std::copy_n(p + 12, 4, o.source.bytes.begin());
  } else if ((p[0] >> 4) == 6 && plain_size >= 40) {
    // IPv6: the payload length in bytes 4-5 plus the 40-byte header; the source address is bytes
    // 8-23.
    length = 40 + (static_cast<std::size_t>(p[4]) << 8 | p[5]);
    if (length > plain_size) return Output::fail(ErrorKind::InvalidPacket);
    o.kind = ResultKind::WriteToTunnelV6;
    o.source.v6 = true;
    std::copy_n(p + 8, 16, o.source.bytes.begin());
  } else {
    return Output::fail(ErrorKind::InvalidPacket);
  }
  // Received bytes count the inner packet, not the padding.
  rx_bytes_ += length;
  o.bytes = out.first(length);
  return o;
}

// ---- operations ---------------------------------------------------------------------------------

Output Session::format_handshake_initiation(MutableBytes out, bool force) {
  const auto now = clock_.now();
  // Unless forced, an initiation sent less than rekey_timeout ago stops another.
  if (!force && pending_ && now - pending_->sent_at < config_.timings.rekey_timeout) return Output::done();
  return initiate(out, now);
}

Output Session::decapsulate(const std::optional<SourceAddress>& source, Bytes datagram, MutableBytes out) {
  const auto now = clock_.now();
  // An empty datagram asks for the next queued packet to be sent.
  if (datagram.empty()) return send_queued_or(out, now, false);
  auto message = parse_message(datagram);
  if (!message) return Output::fail(ErrorKind::InvalidMessage);
  if (auto* m = std::get_if<DataMessage>(&*message)) return consume_data(*m, out, now);
  if (auto* m = std::get_if<InitiationMessage>(&*message)) return consume_initiation(*m, source, out, now);
  if (auto* m = std::get_if<ResponseMessage>(&*message)) return consume_response(*m, source, out, now);
  return consume_cookie_reply(std::get<CookieReplyMessage>(*message), now);
}

Output Session::encapsulate(Bytes packet, MutableBytes out) {
  const auto now = clock_.now();
  Keypair* k = sending_keypair(now);
  if (k == nullptr) {
    // The packet is queued whether or not a handshake starts now.
    queue(packet);
    // Keys of our own response are on their way to being confirmed: wait for that.
    if (next_ && now - next_->created < config_.timings.rekey_timeout) return Output::done();
    if (pending_ && now - pending_->sent_at < config_.timings.rekey_timeout) return Output::done();
    return initiate(out, now);
  }
  // Something is already queued, so this packet joins the queue to keep order.
  if (!queue_.empty()) {
    // Older packets go first.
    queue(packet);
    return send_queued_or(out, now, false);
  }
  return seal(*k, packet, out, now);
}

void Session::expire_keypairs(TimePoint now) {
  // Any keypair past reject_after_time is dropped, whichever slot holds it.
  for (auto* slot : {&current_, &previous_, &next_})
    if (*slot && now - (*slot)->created >= config_.timings.reject_after_time) slot->reset();
}

Output Session::update_timers(MutableBytes out) {
  const auto now = clock_.now();
  const Timings& t = config_.timings;
  // Three reject times without a handshake drop every key and all state of the connection.
  if (last_handshake_ && now - *last_handshake_ >= 3 * t.reject_after_time) {
    clear_all();
    log::debug(kLog, "no handshake for three reject times: session keys dropped");
    return Output::fail(ErrorKind::ConnectionExpired);
  }
  expire_keypairs(now);

  if (pending_ && now >= retransmit_at_) {
    // Retransmissions stop once rekey_attempt_time has passed since the first attempt; queued
    // packets are dropped with it.
    if (now - attempt_started_ >= t.rekey_attempt_time) {
      pending_.reset();
      queue_.clear();
      want_handshake_ = false;
      log::debug(kLog, "handshake attempts gave up");
      return Output::fail(ErrorKind::HandshakeTimeout);
    }
    return initiate(out, now);
  }
  if (!pending_) {
    // Queued packets start a handshake only when no response of ours younger than rekey_timeout is
    // waiting to be confirmed.
    const bool stale_response = !next_ || now - next_->created >= t.rekey_timeout;
    const bool queued_without_keys = !queue_.empty() && sending_keypair(now) == nullptr && stale_response;
    // The peer stayed silent after we sent data.
    const bool silent_peer = new_handshake_at_ && now >= *new_handshake_at_;
    if (want_handshake_ || queued_without_keys || silent_peer) {
      new_handshake_at_.reset();
      want_handshake_ = false;
      return initiate(out, now);
    }
  }
  // Once keys exist, queued packets go out one per call.
  if (!queue_.empty() && sending_keypair(now) != nullptr) return send_queued_or(out, now, false);
  if (keepalive_at_ && now >= *keepalive_at_) {
    keepalive_at_.reset();
    if (Keypair* k = sending_keypair(now)) return seal(*k, {}, out, now);
  }
  // Persistent keepalive counts from the last packet sent or handled; with keys it sends an empty
  // data message, without keys it starts a handshake unless one is pending.
  if (config_.persistent_keepalive.value_or(0) > 0 &&
      now - last_traversal_ >= std::chrono::seconds(*config_.persistent_keepalive)) {
    if (Keypair* k = sending_keypair(now)) return seal(*k, {}, out, now);
    if (!pending_) return initiate(out, now);
  }
  return Output::done();
}

Stats Session::stats() const {
  Stats s;
  // Left unset until a handshake has completed.
  if (last_handshake_) s.since_last_handshake = clock_.now() - *last_handshake_;
  s.tx_bytes = tx_bytes_;
  s.rx_bytes = rx_bytes_;
  return s;
}

}  // namespace korvane::wg

// Drives one engine session over a plain UDP socket (no TUN) for the interoperation test: it
// initiates or answers a handshake, exchanges hand-built IPv4/UDP packets with the echo behind
// the other side's tunnel, idles on keepalives, or keeps traffic going across forced rekeys.
// It prints one summary line "handshakes=N echoes=N keepalives=N errors=N" and exits 0 when
// the scenario's goal was met.
//
//   wg_engine_probe --private HEX --peer-public HEX --bind IP:PORT --endpoint IP:PORT
//                   --scenario echo|respond|idle|rekey [--count N] [--seconds S]
//                   [--keepalive S] [--rekey-after S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "wg-engine/session.h"
#include "wg-engine/test_support.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

bool parse_address(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

const std::array<std::uint8_t, 4> kOwnInner{10, 99, 0, 2};
const std::array<std::uint8_t, 4> kEchoInner{10, 99, 0, 1};
constexpr std::uint16_t kEchoPort = 9000;

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  // Arguments are taken in flag/value pairs: a trailing unpaired argument is ignored, and a
  // repeated flag keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  sockaddr_in bind_addr{}, endpoint{};
  // A missing --bind or --endpoint reads as an empty string, which has no colon, so parse_address
  // rejects it.
  if (!opt.count("--private") || !opt.count("--peer-public") || !parse_address(opt["--bind"], bind_addr) ||
      !parse_address(opt["--endpoint"], endpoint) || !opt.count("--scenario")) {
    std::fprintf(stderr, "usage: see the head of wg_engine_probe.cpp\n");
    return 2;
  }
  const std::string scenario = opt["--scenario"];
  const int count = opt.count("--count") ? std::stoi(opt["--count"]) : 5;
  const double seconds = opt.count("--seconds") ? std::stod(opt["--seconds"]) : 10.0;

  wg::SessionConfig config;
  config.private_key = wg::SecretKey(wg::testing::from_hex(opt["--private"]));
  const auto peer = wg::testing::from_hex(opt["--peer-public"]);
  // A peer key that is not exactly kKeySize bytes exits with 2 and prints nothing.
  if (peer.size() != wg::kKeySize) return 2;
  std::copy(peer.begin(), peer.end(), config.peer_public_key.begin());
  if (opt.count("--keepalive")) config.persistent_keepalive = static_cast<std::uint16_t>(std::stoi(opt["--keepalive"]));
  if (opt.count("--rekey-after")) config.timings.rekey_after_time = std::chrono::seconds(std::stoi(opt["--rekey-after"]));
  wg::Session session(std::move(config), base::system_clock(), wg::system_random());

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    std::perror("bind");
    return 2;
  }
  std::vector<std::uint8_t> out(65536), in(65536);
  int handshakes = 0, echoes = 0, keepalives = 0, errors = 0, sent_probes = 0;
  auto send = [&](std::span<const std::uint8_t> bytes) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
  };
  auto report_error = [&](const char* where, const wg::Output& o) {
    ++errors;
    std::fprintf(stderr, "%s: %s\n", where, std::string(wg::error_name(o.error)).c_str());
  };

  // Every scenario except respond sends the first initiation; respond only answers what arrives.
  const bool initiator = scenario != "respond";
  if (initiator) {
    auto o = session.format_handshake_initiation(out, false);
    if (o.kind == wg::ResultKind::WriteToNetwork) send(o.bytes);
  }

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto last_tick = start;
  // Starting one second back lets the first probe go out as soon as a handshake exists, since both
  // probe intervals are under a second.
  auto last_probe = start - std::chrono::seconds(1);
  bool done = false;
  while (!done && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 10 ms poll timeout keeps the loop turning, so timers and probes run even when nothing
    // arrives.
    if (poll(&p, 1, 10) > 0) {
      const ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n > 0) {
        std::span<const std::uint8_t> datagram(in.data(), static_cast<std::size_t>(n));
        // The first byte is the WireGuard message type, where 1 is an initiation and 2 is a
        // response; a handshake is counted only when such a datagram makes the session write back
        // to the network.
        const bool handshake_message = in[0] == 1 || in[0] == 2;
        auto o = session.decapsulate(std::nullopt, datagram, out);
        if (o.kind == wg::ResultKind::WriteToNetwork && handshake_message) ++handshakes;
        // Calling decapsulate again with an empty datagram drains packets the session still has
        // queued; the loop ends on the first result that is not a network write, and that result
        // is what the checks below see.
        while (o.kind == wg::ResultKind::WriteToNetwork) {
          send(o.bytes);
          o = session.decapsulate(std::nullopt, {}, out);
        }
        if (o.kind == wg::ResultKind::Err) report_error("decapsulate", o);
        // At least 28 bytes covers a 20-byte IPv4 header without options plus the 8-byte UDP
        // header, and byte 9 equal to 17 means UDP; the payload starts at offset 28.
        if (o.kind == wg::ResultKind::WriteToTunnelV4 && o.bytes.size() >= 28 && o.bytes[9] == 17) {
          const std::string payload(o.bytes.begin() + 28, o.bytes.end());
          if (scenario == "respond") {
            // Answer whatever came in, addresses and ports swapped.
            const std::uint16_t sport = static_cast<std::uint16_t>(o.bytes[20] << 8 | o.bytes[21]);
            const std::uint16_t dport = static_cast<std::uint16_t>(o.bytes[22] << 8 | o.bytes[23]);
            std::array<std::uint8_t, 4> src{};
            std::copy_n(o.bytes.begin() + 12, 4, src.begin());
            // The reply comes from kOwnInner back to the sender, with source and destination ports
            // swapped.
            const auto reply = wg::testing::ipv4_udp(kOwnInner, src, dport, sport, payload);
            auto e = session.encapsulate(reply, out);
            if (e.kind == wg::ResultKind::WriteToNetwork) send(e.bytes);
            if (++echoes >= count) done = true;
          } else if (std::equal(kEchoInner.begin(), kEchoInner.end(), o.source.bytes.begin()) &&
                     payload.rfind("probe ", 0) == 0) {
            ++echoes;
            if (scenario == "echo" && echoes >= count) done = true;
          }
        }
      }
    }
    const auto now = Clock::now();
    // Timers run at most once every 100 ms, whatever the traffic.
    if (now - last_tick >= std::chrono::milliseconds(100)) {
      last_tick = now;
      auto o = session.update_timers(out);
      if (o.kind == wg::ResultKind::WriteToNetwork) {
        // A network write of exactly kDataMinSize bytes is a data packet with no payload, counted
        // here as a keepalive.
        if (o.bytes.size() == wg::kDataMinSize) ++keepalives;
        send(o.bytes);
      } else if (o.kind == wg::ResultKind::Err) {
        report_error("timers", o);
      }
    }
    const bool probing = scenario == "echo" || scenario == "rekey";
    const auto interval = scenario == "rekey" ? std::chrono::milliseconds(200) : std::chrono::milliseconds(100);
    // Probes start only once a handshake has happened: every 200 ms for rekey and every 100 ms for
    // echo. For example, 10 seconds of rekey sends about 50 probes.
    if (probing && session.stats().since_last_handshake && now - last_probe >= interval) {
      last_probe = now;
      const auto packet = wg::testing::ipv4_udp(kOwnInner, kEchoInner, 4000, kEchoPort,
                                                "probe " + std::to_string(sent_probes++));
      auto o = session.encapsulate(packet, out);
      if (o.kind == wg::ResultKind::WriteToNetwork) send(o.bytes);
      if (o.kind == wg::ResultKind::Err) report_error("encapsulate", o);
    }
  }
  const auto stats = session.stats();
  std::printf("handshakes=%d echoes=%d probes=%d keepalives=%d errors=%d tx=%llu rx=%llu\n", handshakes, echoes,
              sent_probes, keepalives, errors, static_cast<unsigned long long>(stats.tx_bytes),
              static_cast<unsigned long long>(stats.rx_bytes));
  close(fd);
  if (scenario == "echo" || scenario == "respond") return echoes >= count ? 0 : 1;
  if (scenario == "idle") return handshakes >= 1 && keepalives >= 2 ? 0 : 1;
  // At least 80% of probes must come back: 50 probes need 40 echoes, because 40*10 = 400 ≥ 50*8 =
  // 400.
  if (scenario == "rekey") return handshakes >= 3 && echoes * 10 >= sent_probes * 8 ? 0 : 1;
  return 2;
}

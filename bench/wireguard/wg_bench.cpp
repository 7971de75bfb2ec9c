// Encapsulate + decapsulate of 1,420-byte packets between two engine sessions on one core,
// printed beside `openssl speed -evp chacha20-poly1305` at 1,024 and 8,192 bytes from the same
// run. Each packet passes the cipher twice (sealed by one side, opened by the other), so the
// engine's cipher throughput is 2 x 1,420 bytes per round trip; that is the figure set against
// openssl's one-pass rate.
//
//   korvane_wg_engine_bench [--quick] [Google Benchmark flags]

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/clock.h"
#include "base/process.h"
#include "wg-engine/session.h"
#include "wg-engine/test_support.h"

namespace {

using namespace korvane;
constexpr std::size_t kPacket = 1420;

void BM_EncapDecap1420(benchmark::State& state) {
  base::ManualClock clock;
  wg::testing::FakeRandom ra(1), rb(2);
  wg::SessionConfig ca, cb;
  ca.private_key = wg::testing::key_from_byte(1);
  ca.peer_public_key = wg::testing::public_of(wg::testing::key_from_byte(2));
  cb.private_key = wg::testing::key_from_byte(2);
  cb.peer_public_key = wg::testing::public_of(wg::testing::key_from_byte(1));
  wg::Session a(std::move(ca), clock, ra), b(std::move(cb), clock, rb);
  std::vector<std::uint8_t> wire(65536), inner(65536), scratch(65536);
  auto o = a.format_handshake_initiation(wire, true);
  o = b.decapsulate(std::nullopt, o.bytes, scratch);
  o = a.decapsulate(std::nullopt, o.bytes, wire);
  b.decapsulate(std::nullopt, o.bytes, scratch);

  const std::string payload(kPacket - 28, 'x');
  const auto packet = wg::testing::ipv4_udp({10, 99, 0, 2}, {10, 99, 0, 1}, 4000, 9000, payload);
  for (auto _ : state) {
    auto sealed = a.encapsulate(packet, wire);
    auto opened = b.decapsulate(std::nullopt, sealed.bytes, inner);
    if (opened.kind != wg::ResultKind::WriteToTunnelV4 || opened.bytes.size() != kPacket) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(opened.bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket * 2));
}
BENCHMARK(BM_EncapDecap1420);

// The floor under the engine: the same OpenSSL calls for one padded 1,424-byte packet sealed and
// opened under keys set up once, and nothing else.
void BM_BareAead1424(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  std::uint8_t key[32] = {7}, nonce[12] = {}, tag[16];
  EVP_EncryptInit_ex2(seal, cipher, key, nullptr, nullptr);
  EVP_DecryptInit_ex2(open, cipher, key, nullptr, nullptr);
  std::vector<std::uint8_t> buf(2048, 0x55), back(2048);
  const int size = 1424;
  int n = 0;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    EVP_EncryptInit_ex2(seal, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(seal, buf.data(), &n, buf.data(), size);
    EVP_EncryptFinal_ex(seal, buf.data() + size, &n);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex2(open, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(open, back.data(), &n, buf.data(), size);
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(open, back.data() + size, &n) != 1) {
      state.SkipWithError("tag mismatch");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 1420 * 2));
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_BareAead1424);

class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      auto items = r.counters.find("items_per_second");
      if (it == r.counters.end() || items == r.counters.end() || r.error_occurred) continue;
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      Rate& rate = r.run_name.function_name == "BM_BareAead1424" ? bare : engine;
      rate.bytes_per_second = it->second.value;
      rate.packets_per_second = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Rate {
    double bytes_per_second = 0;
    double packets_per_second = 0;
  };
  Rate engine, bare;
};

// `openssl speed [-aead] -evp chacha20-poly1305 -bytes N -seconds S -mr`: the "+F:" line's last
// field is bytes per second. Without -aead openssl times one long stream. With it, OpenSSL 3.0
// still times that stream for this cipher: one update per block, no nonce set and no tag taken
// (a debugger counts one EVP_EncryptUpdate per block, no init and one final in the whole run), so
// it is no per-message figure there; the bare calls below are.
std::string openssl_version() {
  const auto run = base::run_process("openssl", {"version"});
  if (!run.success()) return "";
  return std::string(base::trim_unicode_space(run.out));
}

std::optional<double> openssl_speed(int bytes, int seconds, bool aead = false) {
  std::vector<std::string> args{"speed", "-evp", "chacha20-poly1305", "-bytes", std::to_string(bytes),
                                "-seconds", std::to_string(seconds), "-mr"};
  if (aead) args.insert(args.begin() + 1, "-aead");
  const auto run = base::run_process("openssl", args);
  if (!run.success()) return std::nullopt;
  const std::string& text = run.out;
  const auto at = text.find("+F:");
  if (at == std::string::npos) return std::nullopt;
  const auto line_end = text.find('\n', at);
  const std::string line = text.substr(at, line_end - at);
  return std::stod(line.substr(line.rfind(':') + 1));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else args.push_back(argv[i]);
  }
  std::string min_time = "--benchmark_min_time=0.05";
  if (quick) args.push_back(min_time.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Capture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.engine.bytes_per_second <= 0) {
    std::printf("the engine benchmark did not run\n");
    return 1;
  }

  const int seconds = quick ? 1 : 3;
  const auto at_1k = openssl_speed(1024, seconds);
  const auto at_8k = openssl_speed(8192, seconds);
  const auto per_message = openssl_speed(1420, seconds, true);
  const double engine = reporter.engine.bytes_per_second;
  std::printf("\nengine, 1,420-byte packets: %.0f round trips/s = %.1f MB/s through the cipher (2 x 1,420 B each)\n",
              reporter.engine.packets_per_second, engine / 1e6);
  if (reporter.bare.bytes_per_second > 0)
    std::printf("bare OpenSSL AEAD calls for the same packets (nonce, data and tag per packet, keys set up once; "
                "OpenSSL's own per-message figure): %.1f MB/s   engine/bare ratio %.2f   goal >= 0.90\n",
                reporter.bare.bytes_per_second / 1e6, engine / reporter.bare.bytes_per_second);
  if (!at_1k || !at_8k) {
    std::printf("openssl speed unavailable: no ratio\n");
    return quick ? 0 : 1;
  }
  std::printf("openssl speed -evp chacha20-poly1305, 1,024 B: %.1f MB/s   ratio %.2f\n", *at_1k / 1e6,
              engine / *at_1k);
  std::printf("openssl speed -evp chacha20-poly1305, 8,192 B: %.1f MB/s   ratio %.2f\n", *at_8k / 1e6,
              engine / *at_8k);
  std::printf("goal: ratio >= 0.80 against both\n");
  if (per_message) {
    const std::string version = openssl_version();
    const bool stream = version.rfind("OpenSSL 3.0.", 0) == 0;
    std::printf("openssl speed -aead -evp chacha20-poly1305, 1,420 B: %.1f MB/s   ratio %.2f%s\n", *per_message / 1e6,
                engine / *per_message,
                stream ? "   (this OpenSSL times one stream here, not messages: no reference for a packet)" : "");
    if (reporter.bare.bytes_per_second > 0)
      std::printf("bare per-message calls / openssl speed -aead: %.2f (%s)\n",
                  reporter.bare.bytes_per_second / *per_message, version.c_str());
  }
  return 0;
}

// Reads arbitrary bytes as the saved-printer file: every operation answers, the file it leaves
// is always a readable array (or gone, when it was set aside), and reading it again changes
// nothing.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bambu/registry.h"
#include "bambu/test_fakes.h"
#include "base/json.h"
#include "base/log.h"
#include "base/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane::hub::bambu;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder goes with the static that holds it, when the program ends.
const fs::path& folder() {
  static const korvane::base::testing::TempTree dir("korvane-registry-fuzz");
  return dir.root();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    korvane::base::log::Config config;
    config.level = korvane::base::log::Level::Error;
    config.to_stdout = false;
    korvane::base::log::init(config);
    return true;
  }();
  (void)quiet;
  for (const auto& e : fs::directory_iterator(folder())) fs::remove_all(e.path());
  std::ofstream(folder() / kRegistryFile, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  Registry registry(folder(), std::make_shared<testing::FakeProtection>());
  auto first = registry_list(registry);
  check(first.ok());
  const bool kept = fs::exists(registry.file());
  const std::string after_first = kept ? read(registry.file()) : std::string();
  if (kept) check(korvane::base::json::parse_strict(after_first, kRegistryReading).ok());

  auto second = registry_list(registry);
  check(second.ok() && *second == *first);
  check(fs::exists(registry.file()) == kept);
  if (kept) check(read(registry.file()) == after_first);

  auto added = registry_add(registry, "FUZZSERIAL0001", "C12", std::nullopt, ControlData{"10.0.0.2", "12345678"});
  auto listed = registry_list(registry);
  check(listed.ok());
  if (added.ok()) {
    check(korvane::base::json::parse_strict(read(registry.file()), kRegistryReading).ok());
    check(listed->size() == first->size() + 1 || listed->size() == first->size());
  }
  return 0;
}

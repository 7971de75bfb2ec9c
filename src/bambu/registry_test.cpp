/*
 * Checks the registry against golden files and in single behaviours: missing and corrupt files,
 * adds and upgrades, raw and locked records, failed writes, protection of the access code, name
 * and time formats, and two processes adding at once. Most tests share RegistryFixture, which
 * holds a temporary folder, the fake protection and a manual clock set to kNow, all handed to one
 * lazily made Registry.
 */
#include "bambu/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/test_processes.h"
#include "base/test_support.h"
#include "bambu/test_fakes.h"

namespace korvane::hub::bambu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole second, so added_at strings carry no fraction until the clock is advanced.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// nullopt when the file cannot be opened, so an absent file differs from any text, even an empty
// one.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path fixtures() { return base::testing::source_dir() / "src/bambu/testdata/registry"; }

// The list in the form to_json gives it, pretty-printed for comparison with golden text.
std::string list_text(const std::vector<EntryView>& views) {
  base::json::Json a = base::json::Json::array();
  for (const auto& v : views) a.push_back(to_json(v));
  return base::json::dump(a, 2);
}

struct RegistryFixture : ::testing::Test {
  RegistryFixture() {
    // The registry shares this pointer, so later set_wall and advance calls still reach it.
    clock->set_wall(kNow);
  }
  Registry& registry() {
    // Made on first use, after a test may have written the file. Protection and clock are shared,
    // so changes such as fail_protect apply to it.
    if (!reg) reg = std::make_unique<Registry>(tree.root(), protection, clock);
    return *reg;
  }
  fs::path file() const { return tree.root() / kRegistryFile; }
  void write(const std::string& content) const { tree.write(kRegistryFile, content); }

  base::testing::TempTree tree;
  std::shared_ptr<testing::FakeProtection> protection = std::make_shared<testing::FakeProtection>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::unique_ptr<Registry> reg;
};

// ---- golden files ----

struct Golden {
  const char* name;
  // Marks inputs expected to be set aside and logged as corrupt.
  bool corrupt;
};
// Lets gtest print a parameter as its name.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

class RegistryGolden : public RegistryFixture, public ::testing::WithParamInterface<Golden> {
 protected:
  // Compares with the golden file; KORVANE_UPDATE_GOLDEN=1 writes it instead.
  void expect_golden(const std::string& suffix, const std::optional<std::string>& actual) {
    const fs::path golden = fixtures() / (std::string(GetParam().name) + suffix);
    // With the variable set, a nullopt actual removes the golden, recording that the file should
    // be absent.
    if (std::getenv("KORVANE_UPDATE_GOLDEN")) {
      if (actual) std::ofstream(golden, std::ios::binary) << *actual;
      else fs::remove(golden);
      return;
    }
    // Comparing optionals makes an absent golden match only an absent file.
    EXPECT_EQ(read_text(golden), actual) << golden;
  }
};

TEST_P(RegistryGolden, ListThenAddWritesTheGoldenFiles) {
  const auto input = read_text(fixtures() / (std::string(GetParam().name) + ".json"));
  // The missing fixture has no input, so that case starts without a file.
  if (input) write(*input);
  base::log::Capture capture;

  auto listed = registry_list(registry());
  ASSERT_TRUE(listed.ok()) << listed.error();
  expect_golden(".list.golden", list_text(*listed));
  expect_golden(".after-list.golden", read_text(file()));
  EXPECT_EQ(capture.contains("Повреждён локальный реестр принтеров Bambu"), GetParam().corrupt);
  // A set-aside file keeps the original bytes under the kNow suffix and leaves no registry file
  // behind.
  if (GetParam().corrupt) {
    EXPECT_EQ(read_text(tree.root() / "bambu-printers.json.corrupt-1700000000"), input);
    EXPECT_FALSE(fs::exists(file()));
  }

  // 1500 ms puts the add's added_at on a .500 fraction, so the after-add golden also shows the
  // fraction form.
  clock->advance(1500ms);
  auto added = registry_add(registry(), "01S00C000000009", "C11", std::nullopt, std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error();
  expect_golden(".after-add.golden", read_text(file()));
}

// depth-127 and depth-128 sit on either side of the depth limit in kRegistryReading.
// repeated-member is not corrupt because duplicate keys are accepted there.
INSTANTIATE_TEST_SUITE_P(Fixtures, RegistryGolden,
                         ::testing::Values(Golden{"missing", false}, Golden{"empty", true}, Golden{"bom", true},
                                           Golden{"trailing-text", true}, Golden{"top-level-object", true},
                                           Golden{"depth-127", false}, Golden{"depth-128", true},
                                           Golden{"plain-access-code", false}, Golden{"undecryptable", false},
                                           Golden{"unknown-level", false}, Golden{"extra-members", false},
                                           Golden{"repeated-member", false}),
                         [](const auto& info) {
                           // gtest names allow only letters, digits and underscores, so dashes
                           // become underscores.
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// ---- behaviour ----

const ControlData kControl{"192.168.1.20", "12345678"};

// load returns empty without writing, so listing creates nothing.
TEST_F(RegistryFixture, NoFileListsNothingAndCreatesNothing) {
  auto listed = registry_list(registry());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(file()));
}

// The manual clock never moves here, so all three set-asides fall in one second and the later ones
// get -1 and -2.
TEST_F(RegistryFixture, CorruptFilesOfOneSecondTakeNumberedNames) {
  for (int i = 0; i < 3; ++i) {
    write("not json " + std::to_string(i));
    ASSERT_TRUE(registry_list(registry()).ok());
  }
  EXPECT_EQ(read_text(tree.root() / "bambu-printers.json.corrupt-1700000000"), "not json 0");
  EXPECT_EQ(read_text(tree.root() / "bambu-printers.json.corrupt-1700000000-1"), "not json 1");
  EXPECT_EQ(read_text(tree.root() / "bambu-printers.json.corrupt-1700000000-2"), "not json 2");
}

// The read fails while the path exists, so load reports open_failed instead of an empty list; the
// add fails in load before any write.
TEST_F(RegistryFixture, AnUnreadableFileIsOpenFailed) {
  fs::create_directory(file());  // a folder where the file should be
  EXPECT_EQ(registry_list(registry()).error(), "open_failed");
  EXPECT_EQ(registry_add(registry(), "S1", "", std::nullopt, std::nullopt).error(), "open_failed");
}

// Without the file's lock nothing is written: a holder of the lock may remove any temporary
// of the file as a dead writer's.
TEST_F(RegistryFixture, WithoutTheFilesLockNothingIsWritten) {
  // A symlink in the lock's place; the file lock is not taken, and neither the registry file nor
  // the link's target may appear.
  fs::create_symlink(tree.root() / "elsewhere", tree.root() / ".bambu-printers.json.lock");
  auto added = registry_add(registry(), "S1", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "open_failed");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(tree.root() / "elsewhere"));
}

TEST_F(RegistryFixture, AddingNamesAndLevels) {
  struct Case {
    const char* serial;
    const char* model;
    std::optional<std::string> name;
    std::optional<ControlData> control;
    const char* expected_name;
    Level level;
  };
  // Model codes map through the driver: N2S to A1, an empty code to Bambu Lab, and an unknown Z9
  // to itself; a given name is trimmed.
  const Case cases[] = {
      {"039S1", "N2S", std::nullopt, std::nullopt, "A1", Level::Send},
      {"XX1", "", std::nullopt, std::nullopt, "Bambu Lab", Level::Send},
      {"XX2", "Z9", std::nullopt, std::nullopt, "Z9", Level::Send},
      {"XX3", "C12", std::string("  Цех  "), kControl, "Цех", Level::Control},
  };
  for (const auto& c : cases) {
    auto view = registry_add(registry(), c.serial, c.model, c.name, c.control);
    ASSERT_TRUE(view.ok()) << c.serial << ": " << view.error();
    EXPECT_EQ(view->id, std::string("bambu:") + c.serial);
    EXPECT_EQ(view->name, c.expected_name);
    EXPECT_EQ(view->level, c.level);
    EXPECT_EQ(view->host, c.control ? std::optional<std::string>(c.control->host) : std::nullopt);
    EXPECT_EQ(view->added_at, "2023-11-14T22:13:20+00:00");
  }
  auto listed = registry_list(registry());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 4u);
  // The list keeps add order: index 3 is the C12 add and index 1 the empty model code.
  EXPECT_EQ((*listed)[3].model_name, "P1S");
  EXPECT_EQ((*listed)[1].model_name, "Bambu Lab");
}

TEST_F(RegistryFixture, DuplicatesAndTheUpgradeOfASendPrinter) {
  ASSERT_TRUE(registry_add(registry(), "S1", "C11", std::string("Mine"), std::nullopt).ok());
  EXPECT_EQ(registry_add(registry(), "S1", "C12", std::nullopt, std::nullopt).error(), "duplicate");
  auto looked = registry_lookup(registry(), "S1");
  ASSERT_TRUE(looked.ok());
  ASSERT_TRUE(looked->has_value());
  EXPECT_EQ((*looked)->level, Level::Send);

  // The hour shows that the upgrade keeps the first added_at.
  clock->advance(1h);
  // Only level, host and code come from this add; name, model code and added_at stay those of the
  // first.
  auto upgraded = registry_add(registry(), "S1", "C12", std::string("Other"), kControl);
  ASSERT_TRUE(upgraded.ok());
  EXPECT_EQ(upgraded->name, "Mine");
  EXPECT_EQ(upgraded->model_code, "C11");
  EXPECT_EQ(upgraded->added_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(upgraded->level, Level::Control);
  EXPECT_EQ(registry_add(registry(), "S1", "C12", std::nullopt, kControl).error(), "duplicate");
  // Once the serial is a control entry, lookup also treats it as taken.
  EXPECT_EQ(registry_lookup(registry(), "S1").error(), "duplicate");
  EXPECT_EQ(registry_lookup(registry(), "s1")->has_value(), false) << "serials compare exactly";

  auto target = registry_session_target(registry(), "bambu:S1");
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(target->has_value());
  EXPECT_EQ((*target)->host, "192.168.1.20");
  EXPECT_EQ((*target)->accessCode, "12345678");
  // The model name comes from the entry's C11, not from the C12 of the later adds.
  EXPECT_EQ((*target)->modelName, "P1P");
}

TEST_F(RegistryFixture, ARawItemStaysAndBlocksItsSerial) {
  // A control record with a host but no access code fails the control check and is kept raw,
  // unlocked because no protected code failed to open.
  write(R"([{"id":"bambu:R1","serial":"R1","modelCode":"","name":"x","level":"control","host":"h","addedAt":"t"}])");
  base::log::Capture capture;
  EXPECT_TRUE(registry_list(registry())->empty());
  EXPECT_TRUE(capture.contains("Пропущена неизвестная или повреждённая запись принтера Bambu"));
  EXPECT_EQ(registry_add(registry(), "R1", "", std::nullopt, kControl).error(), "duplicate");
  EXPECT_EQ(registry_lookup(registry(), "R1").error(), "duplicate");
  // Only locked raw records can be removed, and rename sees parsed entries only, so both give
  // not_found.
  EXPECT_EQ(registry_remove(registry(), "bambu:R1").error(), "not_found");
  EXPECT_EQ(registry_rename(registry(), "bambu:R1", "y").error(), "not_found");
}

TEST_F(RegistryFixture, AnEntryWhoseKeyIsLostIsKeptUntilRemoved) {
  // A protected value the fake cannot open makes the first record locked; the second is a send
  // record with no level and no code.
  const std::string lost = base::base64_encode("\x01\x02 sealed by a key that is gone");
  const std::string locked = R"({"id":"bambu:L1","serial":"L1","modelCode":"C12","name":"Old","level":"control",)"
                             R"("host":"10.0.0.2","accessCodeProtected":")" + lost + R"(","addedAt":"t"})";
  const std::string other = R"({"id":"bambu:S2","serial":"S2","modelCode":"","name":"n","addedAt":"t"})";
  write("[" + locked + "," + other + "]");
  const auto before = read_text(file());
  ASSERT_EQ(registry_list(registry())->size(), 1u);

  // A keyring that is only away for a while must not cost the saved record: adding the same
  // serial is a duplicate, whatever the access level, and the file stays as it was.
  EXPECT_EQ(registry_lookup(registry(), "L1").error(), "duplicate");
  EXPECT_EQ(registry_add(registry(), "L1", "C12", std::nullopt, kControl).error(), "duplicate");
  EXPECT_EQ(registry_add(registry(), "L1", "C12", std::nullopt, std::nullopt).error(), "duplicate");
  // No plain code needs rewriting and a duplicate add never writes, so the bytes are unchanged.
  EXPECT_EQ(read_text(file()), before);

  // Removing it by its id frees the serial for a new entry.
  ASSERT_TRUE(registry_remove(registry(), "bambu:L1").ok());
  EXPECT_EQ(read_text(file())->find("L1"), std::string::npos);
  EXPECT_EQ(registry_list(registry())->size(), 1u);
  auto added = registry_add(registry(), "L1", "C12", std::nullopt, kControl);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(registry_list(registry())->size(), 2u);
}

TEST_F(RegistryFixture, RemoveRenameSetCodeSetHost) {
  ASSERT_TRUE(registry_add(registry(), "S1", "", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(registry_add(registry(), "C1", "", std::nullopt, kControl).ok());
  // A send entry's stored host never shows.
  EXPECT_EQ(registry_list(registry())->at(0).host, std::nullopt);

  // The id is looked up before the name is checked, so an empty name still gives not_found.
  EXPECT_EQ(registry_rename(registry(), "bambu:nope", "").error(), "not_found");
  EXPECT_EQ(registry_rename(registry(), "bambu:S1", "   ").error(), "invalid_name");
  EXPECT_EQ(registry_rename(registry(), "bambu:S1", " Полка 2 ")->name, "Полка 2");
  // set_code and set_host work on control entries only.
  EXPECT_EQ(registry_set_code(registry(), "bambu:S1", "87654321").error(), "not_found");
  EXPECT_EQ(registry_set_host(registry(), "bambu:S1", "10.0.0.5").error(), "not_found");
  EXPECT_EQ(registry_set_host(registry(), "bambu:C1", "10.0.0.5")->host, "10.0.0.5");
  ASSERT_TRUE(registry_set_code(registry(), "bambu:C1", "87654321").ok());
  EXPECT_EQ(registry_session_target(registry(), "bambu:C1")->value().accessCode, "87654321");
  // A send entry has no session target.
  EXPECT_EQ(registry_session_target(registry(), "bambu:S1")->has_value(), false);

  ASSERT_TRUE(registry_remove(registry(), "bambu:S1").ok());
  EXPECT_EQ(registry_remove(registry(), "bambu:S1").error(), "not_found");
  EXPECT_EQ(registry_list(registry())->size(), 1u);
}

TEST_F(RegistryFixture, AFailedWriteKeepsTheOldContent) {
  ASSERT_TRUE(registry_add(registry(), "S1", "", std::nullopt, std::nullopt).ok());
  const auto before = read_text(file());
  // Protecting the code fails, so the control add cannot be written.
  protection->fail_protect = true;
  EXPECT_EQ(registry_add(registry(), "C1", "", std::nullopt, kControl).error(), "open_failed");
  protection->fail_protect = false;
  {
    base::testing::FileSizeLimit full(0);  // the atomic write cannot write a byte
    EXPECT_EQ(registry_rename(registry(), "bambu:S1", "New").error(), "open_failed");
    EXPECT_EQ(registry_remove(registry(), "bambu:S1").error(), "open_failed");
  }
  // The file still holds the state after the first add, and the name is still the default for an
  // empty model code.
  EXPECT_EQ(read_text(file()), before);
  EXPECT_EQ(registry_list(registry())->at(0).name, "Bambu Lab");
}

TEST_F(RegistryFixture, TheAccessCodeNeverReachesTheFileOrTheViewInTheClear) {
  ASSERT_TRUE(registry_add(registry(), "C1", "", std::nullopt, kControl).ok());
  const auto text = read_text(file());
  ASSERT_TRUE(text);
  // The key with its closing quote would match a plain accessCode member but not
  // accessCodeProtected.
  EXPECT_EQ(text->find("accessCode\""), std::string::npos);
  // The fake's protected form of the code, base64-encoded as write_items stores it.
  EXPECT_NE(text->find("\"accessCodeProtected\": \"" + base::base64_encode("\xFFtest:12345678") + "\""),
            std::string::npos);
  EXPECT_EQ(base::json::dump(to_json(registry_list(registry())->at(0))).find("12345678"), std::string::npos);
}

TEST_F(RegistryFixture, RealProtectionWithAKeyFile) {
  auto real = platform::make_data_protection({platform::make_file_key_store(tree.root() / "keys/key")});
  Registry with_key(tree.root(), real, clock);
  ASSERT_TRUE(registry_add(with_key, "C1", "", std::nullopt, kControl).ok());
  EXPECT_EQ(read_text(file())->find("12345678"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((tree.root() / "keys/key").c_str(), &st), 0);
  // The key file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(registry_session_target(with_key, "bambu:C1")->value().accessCode, "12345678");

  // Another user's key cannot open it: the entry is kept but no longer listed.
  auto other = platform::make_data_protection({platform::make_file_key_store(tree.root() / "other/key")});
  // A second key store cannot open the saved code, so the control entry becomes locked raw and
  // drops out of the list, yet the file still holds it.
  Registry foreign(tree.root(), other, clock);
  EXPECT_TRUE(registry_list(foreign)->empty());
  EXPECT_NE(read_text(file())->find("bambu:C1"), std::string::npos);
}

TEST(RegistryNames, ValidateName) {
  const std::string cyrillic64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "Ж";
    return s;
  }();
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The trim covers Unicode spaces beyond ASCII (no-break, ideographic, line separator). The limit
  // counts scalar values, so 64 two-byte letters pass and a 65th fails.
  const Case cases[] = {
      {"P1S", "P1S"},
      {"  a b \t\n", "a b"},
      {"\u00a0\u3000x\u2028", "x"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::nullopt},
      {" " + std::string(64, 'x') + " ", std::string(64, 'x')},
      {cyrillic64, cyrillic64},
      {cyrillic64 + "Ж", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_EQ(r.error(), "invalid_name") << c.in;
    }
  }
}

TEST(RegistryTime, AddedAtForm) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1'700'000'000));
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  // Whole seconds print no fraction; other values get the shortest exact 3, 6 or 9 digits, so
  // 120000 µs is .120.
  EXPECT_EQ(rfc3339_utc(base + milliseconds(500)), "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(123456)), "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(120000)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(1)), "2023-11-14T22:13:20.000000001+00:00");
}

// Two processes with a registry each on one folder (two windows on one home): every add of
// both is saved.
TEST_F(RegistryFixture, TwoProcessesAddingLoseNoPrinter) {
  constexpr int kEach = 25;
  // Each child has its own Registry and mutex on the same folder, so only the file lock keeps
  // their read-modify-write cycles apart, and all 50 adds must survive.
  auto codes = base::testing::in_child_processes(2, [&](int child) {
    Registry own(tree.root(), protection, clock);
    for (int i = 0; i < kEach; ++i) {
      // Serials A00 to A24 and B00 to B24 never collide, so a missing entry means a lost update.
      const std::string serial = fmt::format("{}{:02}", child ? "B" : "A", i);
      if (!registry_add(own, serial, "C12", std::nullopt, ControlData{"10.0.0.2", "12345678"}).ok()) return 1;
    }
    return 0;
  });
  // A child exits 0 only if every one of its adds succeeded.
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  auto listed = registry_list(registry());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), 2u * kEach);
}

}  // namespace
}  // namespace korvane::hub::bambu

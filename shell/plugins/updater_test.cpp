// The updater against a Python server on loopback and packages signed with a per-run minisign key.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/test_support.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/semver.h"
#include "shell/plugins/test_support.h"

using namespace korvane;
using namespace korvane::shell;
using namespace korvane::shell::plugins;
using namespace korvane::shell::plugins::testing;
namespace fs = std::filesystem;

namespace {

// Counts every entry, hidden ones too, so a leftover temporary of replace_executable would show
// up.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

struct UpdaterFixture : ::testing::Test {
  // Each test gets a fresh tree: two key pairs, a package of 200,010 bytes served by the static
  // folder, forged.bin with extra bytes, and a manifest for 1.0.246 signed with key.
  void SetUp() override {
    if (!have_tool("minisign")) GTEST_SKIP() << "minisign is not installed";
    ASSERT_NE(server.port(), 0) << "python3 did not start";
    fs::create_directories(tree.root() / "install");
    make_key("key");
    make_key("other");
    package = std::string(200000, 'P') + "#!/bin/sh\n";
    tree.write("serve/KorvaneHub.AppImage", package);
    tree.write("serve/forged.bin", package + "tampered");
    publish("1.0.246", sign("key", "KorvaneHub.AppImage"));
  }

  void make_key(const std::string& name) {
    auto dir = tree.root() / "keys";
    fs::create_directories(dir);
    // -W makes a key without a password, so signing needs no input.
    ASSERT_EQ(run_tool({"minisign", "-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s",
                        (dir / (name + ".sec")).string()}),
              0);
  }
  // The setting is the base64 text of the whole public key file.
  std::string key_setting(const std::string& name) {
    return base::base64_encode(*base::read_file(tree.root() / "keys" / (name + ".pub")));
  }
  // The manifest's form of a signature: the base64 text of the signature file.
  std::string sign(const std::string& key, const std::string& file) {
    auto path = (tree.root() / "serve" / file).string();
    // EXPECT rather than ASSERT, since this method returns a value.
    EXPECT_EQ(run_tool({"minisign", "-S", "-s", (tree.root() / "keys" / (key + ".sec")).string(), "-m", path}), 0);
    auto sig = *base::read_file(path + ".minisig");
    // Removing the .minisig file keeps the served folder down to the package files.
    fs::remove(path + ".minisig");
    return base::base64_encode(sig);
  }
  // A nullopt signature writes an entry with no signature member, for the case check must refuse.
  void publish(const std::string& version, std::optional<std::string> signature) {
    Json entry{{"url", fmt::format("http://127.0.0.1:{}/KorvaneHub.AppImage", server.port())}};
    if (signature) entry["signature"] = *signature;
    Json manifest{{"version", version},
                  {"notes", "Исправления"},
                  {"pub_date", "2026-11-02T10:00:00Z"},
                  {"platforms", {{"linux-x86_64", entry}}}};
    tree.write("serve/KorvaneHub/stable/latest.json", manifest.dump());
  }

  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoints = {fmt::format("http://127.0.0.1:{}/KorvaneHub/stable/latest.json", server.port())};
    s.pubkey = key_setting("key");
    s.install_path = tree.root() / "install" / "KorvaneHub";
    return s;
  }

  // The plugin runs as version 1.0.245, one patch below the published 1.0.246.
  std::unique_ptr<Harness> start(UpdaterSettings s) {
    auto h = std::make_unique<Harness>();
    h->add(make_updater_plugin(std::move(s), "1.0.245", std::make_shared<ResourceTable>()));
    h->setup();
    return h;
  }

  base::testing::TempTree tree;
  // Declared after tree, so the static folder path is taken from a tree that already exists.
  PyServer server{"127.0.0.1", 0, "updates", (tree.root() / "serve").string()};
  std::string package;
};

}  // namespace

// Neighbours must compare less: "beta.2" before "beta.11" checks numeric order by length, and
// "1.0.0-rc.1" before "1.0.0" checks that a release outranks its pre-release.
TEST(SemVer, OrdersByPrecedence) {
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.245", "1.0.246", "1.1.0", "v2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]), b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << ascending[i];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(compare(*SemVer::parse("1.0.0+build.5"), *SemVer::parse("1.0.0")), std::strong_ordering::equal);
  // "1.0.0-" fails because its empty pre-release part is no identifier, "01.0.0" and "1.0.0-01"
  // fail because of leading zeros, and "" fails because it splits into one core part instead of
  // three.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "a.b.c", ""})
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
}

// Walks check, download and install on one rid, checking the channel events and the installed file
// along the way.
TEST_F(UpdaterFixture, AVerifiedPackageIsInstalled) {
  auto h = start(settings());
  auto check = h->call("plugin:updater|check");
  ASSERT_EQ(check.kind, Reply::Kind::Json) << check.message;
  EXPECT_EQ(check.json["currentVersion"], "1.0.245");
  EXPECT_EQ(check.json["version"], "1.0.246");
  EXPECT_EQ(check.json["body"], "Исправления");
  EXPECT_EQ(check.json["date"], "2026-11-02T10:00:00Z");
  EXPECT_EQ(check.json["rawJson"]["version"], "1.0.246");
  auto rid = check.json["rid"];

  // The onEvent value names channel 9, which the later checks expect on every progress message.
  auto download = h->call("plugin:updater|download", Json{{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_EQ(download.kind, Reply::Kind::Json) << download.message;
  EXPECT_EQ(entries_in(tree.root() / "install"), 0u) << "download writes nothing";

  auto messages = h->sink->channel_copy();
  ASSERT_GE(messages.size(), 3u);
  // Started must carry the exact Content-Length the static server sends, and the Progress sizes in
  // between must add up to it.
  EXPECT_EQ(messages.front().second, (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(messages.back().second, (Json{{"event", "Finished"}}));
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].first, 9u);
    EXPECT_EQ(messages[i].second["event"], "Progress");
    total += messages[i].second["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, package.size());

  auto install = h->call("plugin:updater|install", Json{{"rid", rid}});
  ASSERT_EQ(install.kind, Reply::Kind::Json) << install.message;
  auto installed = tree.root() / "install" / "KorvaneHub";
  EXPECT_EQ(*base::read_file(installed), package);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // One entry means the temporary was renamed into place and none was left behind.
  EXPECT_EQ(entries_in(tree.root() / "install"), 1u);
  // Installed once: the bytes are not kept for a second time.
  EXPECT_EQ(h->call("plugin:updater|install", Json{{"rid", rid}}).message, "the update has not been downloaded");
}

// Four signatures that must each stop the package before it reaches the install folder.
TEST_F(UpdaterFixture, AnUnverifiedPackageLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"signature of other bytes", sign("key", "forged.bin")},
      {"signature by another key", sign("other", "KorvaneHub.AppImage")},
      {"signature not base64", "%%%"},
      {"empty signature", ""},
  };
  // Each case builds a new harness after republishing, so every check reads the manifest with that
  // case's signature.
  for (const auto& c : cases) {
    publish("1.0.246", c.signature);
    auto h = start(settings());
    auto check = h->call("plugin:updater|check");
    ASSERT_EQ(check.kind, Reply::Kind::Json) << c.name << ": " << check.message;
    auto r = h->call("plugin:updater|download_and_install", Json{{"rid", check.json["rid"]}, {"onEvent", "__CHANNEL__:1"}});
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.name;
    EXPECT_NE(r.message.find("signature"), std::string::npos) << c.name << ": " << r.message;
    // A refused download must leave no bytes for install, write no file and never send Finished.
    EXPECT_EQ(h->call("plugin:updater|install", Json{{"rid", check.json["rid"]}}).message,
              "the update has not been downloaded")
        << c.name;
    EXPECT_EQ(entries_in(tree.root() / "install"), 0u) << c.name;
    for (const auto& [id, m] : h->sink->channel_copy()) EXPECT_NE(m["event"], "Finished") << c.name;
  }
  // A manifest without a signature offers no update at all.
  publish("1.0.246", std::nullopt);
  // Without a signature the manifest itself is invalid, so check fails instead of offering an
  // update that could never verify.
  auto h = start(settings());
  EXPECT_EQ(h->call("plugin:updater|check").message,
            "no usable update manifest: the update manifest is not valid: no signature for linux-x86_64");
  EXPECT_EQ(entries_in(tree.root() / "install"), 0u);
}

TEST_F(UpdaterFixture, OffersOnlyANewerVersion) {
  // An equal version, an older one and a pre-release of the current one all compare not greater,
  // so check replies null.
  for (const char* version : {"1.0.245", "1.0.244", "1.0.245-rc.1"}) {
    publish(version, sign("key", "KorvaneHub.AppImage"));
    auto h = start(settings());
    auto check = h->call("plugin:updater|check");
    ASSERT_EQ(check.kind, Reply::Kind::Json) << version << ": " << check.message;
    EXPECT_EQ(check.json, Json(nullptr)) << version;
  }
}

TEST_F(UpdaterFixture, EndpointsAreTriedInOrderAndTheKeyIsChecked) {
  auto s = settings();
  // The static server answers 404 for the missing manifest at the first endpoint, so check must
  // move on to the second.
  s.endpoints.insert(s.endpoints.begin(), fmt::format("http://127.0.0.1:{}/missing.json", server.port()));
  EXPECT_EQ(start(s)->call("plugin:updater|check").json["version"], "1.0.246");

  s.endpoints = {fmt::format("http://127.0.0.1:{}/missing.json", server.port())};
  EXPECT_EQ(start(s)->call("plugin:updater|check").message, "no usable update manifest: the update server answered 404");

  s = settings();
  // A pubkey that is not a minisign public key fails in check before any endpoint is asked.
  s.pubkey = "bm90IGEga2V5";
  EXPECT_EQ(start(s)->call("plugin:updater|check").message,
            "the update signature key cannot be used: not a minisign public key");
  s = settings();
  s.endpoints.clear();
  EXPECT_EQ(start(s)->call("plugin:updater|check").message, "no update endpoint is configured");
}

TEST(UpdaterSettings, ReadsThePluginValue) {
  auto s = UpdaterSettings::from_json(Json{{"endpoints", {"https://updates.korvane.test/KorvaneHub/stable/latest.json"}},
                                            {"pubkey", "a2V5"},
                                            {"windows", {{"installMode", "passive"}}}});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://updates.korvane.test/KorvaneHub/stable/latest.json"});
  EXPECT_EQ(s->pubkey, "a2V5");
  EXPECT_EQ(s->install_mode, "passive");
  // A string where the list of endpoints belongs is refused.
  EXPECT_FALSE(UpdaterSettings::from_json(Json{{"endpoints", "x"}}).ok());
}

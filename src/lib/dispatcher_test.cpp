#include "lib/dispatcher.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_support.h"
#include "lib/paths.h"
#include "lib/small_commands.h"
#include "lib/test_fakes.h"

namespace fs = std::filesystem;
using namespace korvane;
using hub::testing::FakeNetwork;
using hub::testing::FakeOpener;
using hub::testing::PendingCall;
using shell::Json;
using shell::Reply;

namespace {

using base::testing::TempTree;

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : runtime_(2, 1), app_(runtime_, main_) {
    app_.set_invoke_handler(hub::dispatch);
    services_->opener = opener_;
    services_->network = network_;
    services_->power_supply_root = tree_.root() / "power_supply";
    app_.manage(services_);
    ::setenv("XDG_DATA_HOME", (tree_.root() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tree_.root() / "config").c_str(), 1);
  }

  Reply call(std::string command, shell::Body body = Json::object()) {
    PendingCall pending;
    app_.invoke(pending.make(std::move(command), std::move(body)));
    EXPECT_EQ(pending.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return pending.future.get();
  }


  TempTree tree_;
  base::Runtime runtime_;
  shell::QueueMainThread main_;
  shell::App app_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::shared_ptr<hub::HostServices> services_ = std::make_shared<hub::HostServices>();
};

}  // namespace

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"BAMBU_LIST", "bambu_lis", "power_on_battery ", "Power_on_battery", "plugin:x|y", ""}) {
    auto r = call(name);
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << name;
    EXPECT_EQ(r.message, fmt::format("Command {} not found", name));
  }
}

TEST_F(DispatcherTest, LocalAddressesKeepPrivateOnesInOrder) {
  network_->addresses = {
      FakeNetwork::v4("lo", {127, 0, 0, 1}),
      FakeNetwork::v4("eth0", {169, 254, 3, 4}),
      FakeNetwork::v4("eth0", {192, 168, 1, 20}),
      FakeNetwork::v4("eth0", {8, 8, 8, 8}),
      FakeNetwork::v4("vpn", {100, 64, 1, 2}),
      FakeNetwork::v4("vpn", {100, 128, 0, 1}),
      FakeNetwork::v4("eth1", {10, 0, 0, 5}),
      FakeNetwork::v4("eth2", {10, 0, 0, 5}),
      FakeNetwork::v4("down", {10, 9, 9, 9}, /*up=*/false),
      FakeNetwork::v4("new", {10, 8, 8, 8}, true, /*tentative=*/true),
      FakeNetwork::v4("eth3", {172, 16, 0, 1}),
      FakeNetwork::v4("eth3", {172, 32, 0, 1}),
  };
  base::log::Capture cap;
  auto r = call("local_ipv4_addresses");
  ASSERT_EQ(r.kind, Reply::Kind::Json);
  EXPECT_EQ(r.json, Json::parse(R"(["192.168.1.20","100.64.1.2","10.0.0.5","172.16.0.1"])"));
  EXPECT_TRUE(cap.contains(
      "Локальные адреса для поиска принтеров: [\"192.168.1.20\", \"100.64.1.2\", \"10.0.0.5\", \"172.16.0.1\"]"));
}

TEST_F(DispatcherTest, FailedListingAnswersAnEmptyList) {
  network_->error = "Operation not permitted";
  base::log::Capture cap;
  auto r = call("local_ipv4_addresses");
  EXPECT_EQ(r.json, Json::array());
  EXPECT_TRUE(cap.contains("Не удалось перечислить сетевые интерфейсы: Operation not permitted"));
}

TEST_F(DispatcherTest, PowerOnBattery) {
  auto root = tree_.root() / "power_supply";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool on_battery;
  } cases[] = {
      {"desktop", {}, false},
      {"laptop on mains", {{"AC/type", "Mains"}, {"AC/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/present", "1"}, {"BAT0/capacity", "80"}, {"BAT0/status", "Charging"}}, false},
      {"laptop unplugged", {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/present", "1"}, {"BAT0/capacity", "80"}, {"BAT0/status", "Discharging"}}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [file, text] : c.files) tree_.write(fs::path("power_supply") / file, text + "\n");
    auto r = call("power_on_battery");
    ASSERT_EQ(r.kind, Reply::Kind::Json) << c.name;
    EXPECT_EQ(r.json, Json(c.on_battery)) << c.name;
  }
}

TEST_F(DispatcherTest, OpenLogsFolderCreatesAndOpensIt) {
  auto r = call("open_logs_folder");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  EXPECT_EQ(r.json, Json(nullptr));
  auto logs = tree_.root() / "data" / "tech.korvane.hub" / "logs";
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{logs.string()});

  opener_->fail = "No application is registered as handling this file";
  EXPECT_EQ(call("open_logs_folder").message, "No application is registered as handling this file");
}

TEST_F(DispatcherTest, OpenLogsFolderReportsAFolderThatCannotBeMade) {
  tree_.write("data/tech.korvane.hub", "a file where the folder belongs");
  auto r = call("open_logs_folder");
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_EQ(r.message, "Not a directory");
}

TEST_F(DispatcherTest, MissingStateNamesTheCommand) {
  base::Runtime rt(1, 1);
  shell::QueueMainThread main;
  shell::App bare(rt, main);
  bare.set_invoke_handler(hub::dispatch);
  PendingCall pending;
  bare.invoke(pending.make("local_ipv4_addresses"));
  EXPECT_EQ(pending.future.get().message,
            "state not managed for field `services` on command `local_ipv4_addresses`. You must call `.manage()` "
            "before using this command");
}

TEST(PrintersDir, IsPrivateAndUnderTheRoamingFolder) {
  TempTree tree;
  ::setenv("XDG_CONFIG_HOME", (tree.root() / "cfg").c_str(), 1);
  auto dir = hub::printers_dir();
  EXPECT_EQ(dir, tree.root() / "cfg" / "tech.korvane.hub" / "printers");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs in a network namespace made for the test, where links and addresses can be set up freely.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/network.h"

extern char** environ;

namespace korvane::platform {
namespace {

int run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class platform_netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0) << std::strerror(errno);
    // Only this thread (and what it starts) moves to the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    inside_ = true;
  }
  void TearDown() override {
    if (inside_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (original_ >= 0) ::close(original_);
  }

 private:
  int original_ = -1;
  bool inside_ = false;
};

std::string text_of(const InterfaceAddress& a) {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.is_ipv6 ? AF_INET6 : AF_INET, a.is_ipv6 ? static_cast<const void*>(a.ipv6.data()) : a.ipv4.data(),
              buffer, sizeof buffer);
  return buffer;
}

TEST_F(platform_netns, reports_link_state_tentative_addresses_and_order) {
  // kva is up without a carrier (its peer kvb is down), so duplicate address detection cannot run
  // and a new IPv6 address stays tentative; nodad skips detection.
  const std::vector<std::vector<std::string>> setup = {
      {"link", "set", "lo", "up"},
      {"link", "add", "kva", "type", "veth", "peer", "name", "kvb"},
      {"addr", "add", "10.1.2.3/24", "dev", "kva"},
      {"addr", "add", "10.1.2.4/24", "dev", "kva"},
      {"link", "set", "kva", "up"},
      {"-6", "addr", "add", "fd00::5/64", "dev", "kva"},
      {"-6", "addr", "add", "fd00::6/64", "dev", "kva", "nodad"},
      {"addr", "add", "10.9.9.9/24", "dev", "kvb"},
  };
  for (const auto& args : setup) {
    if (run_ip(args) != 0) GTEST_SKIP() << "cannot run ip " << args[0] << " " << args[1] << " here (iproute2, veth)";
  }

  auto addresses = LinuxNetworkInterfaces().list();
  ASSERT_TRUE(addresses.ok()) << addresses.error();

  struct Expected {
    const char* address;
    const char* interface;
    bool link_up;
    bool tentative;
  };
  const Expected expected[] = {
      {"127.0.0.1", "lo", true, false},   {"::1", "lo", true, false},
      {"10.1.2.3", "kva", true, false},   {"10.1.2.4", "kva", true, false},
      {"fd00::5", "kva", true, true},     {"fd00::6", "kva", true, false},
      {"10.9.9.9", "kvb", false, false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.address);
    auto it = std::find_if(addresses->begin(), addresses->end(),
                           [&](const InterfaceAddress& a) { return text_of(a) == e.address; });
    ASSERT_NE(it, addresses->end());
    EXPECT_EQ(it->interface_name, e.interface);
    EXPECT_EQ(it->interface_index, ::if_nametoindex(e.interface));
    EXPECT_EQ(it->is_ipv6, std::string(e.address).find(':') != std::string::npos);
    EXPECT_EQ(it->link_up, e.link_up);
    EXPECT_EQ(it->tentative, e.tentative);
  }

  // Interfaces come in the kernel's link order (by index in a fresh namespace), each one's
  // addresses together and in the kernel's order.
  std::vector<unsigned> indexes;
  std::vector<std::string> kva_ipv4;
  for (const auto& a : *addresses) {
    if (indexes.empty() || indexes.back() != a.interface_index) indexes.push_back(a.interface_index);
    if (a.interface_name == "kva" && !a.is_ipv6) kva_ipv4.push_back(text_of(a));
  }
  EXPECT_EQ(std::adjacent_find(indexes.begin(), indexes.end(), std::greater_equal<>()), indexes.end())
      << "interfaces out of order or split";
  EXPECT_EQ(kva_ipv4, (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
}

}  // namespace
}  // namespace korvane::platform

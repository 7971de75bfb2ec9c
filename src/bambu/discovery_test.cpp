#include "bambu/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "bambu/test_fakes.h"
#include "shell/runtime/main_thread.h"

namespace korvane::hub::bambu {
namespace {

using namespace std::chrono_literals;
using testing::free_udp_port;
using testing::send_udp;

std::string notify(const std::string& serial, const std::string& location, const std::string& extra = "") {
  // extra goes in as more header lines before the blank line that ends the message. Every
  // announcement carries model code C12.
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: " +
         serial + "\r\nLocation: " + location + "\r\nDevModel.bambu.com: C12\r\n" + extra + "\r\n";
}

TEST(BambuPresence, JsonForms) {
  drv::DiscoveredPrinter full{"01P00A391800001", "C12", "P1S", "Цех", "10.0.0.3", "01.07.00.00",
                              drv::ConnectMode::Lan, false, true, 1700000000123};
  // bare leaves device name, firmware and bound absent, which should come out as null, and uses
  // the unknown connect mode.
  drv::DiscoveredPrinter bare{"03W00X000000001", "C13", "X1E", std::nullopt, "10.0.0.4", std::nullopt,
                              drv::ConnectMode::Unknown, std::nullopt, false, 5};
  EXPECT_EQ(base::json::dump(to_json(drv::DiscoverySnapshot{{full, bare}, std::nullopt})),
            R"({"devices":[{"serial":"01P00A391800001","modelCode":"C12","modelName":"P1S","deviceName":"Цех",)"
            R"("host":"10.0.0.3","firmware":"01.07.00.00","mode":"lan","bound":false,"online":true,)"
            R"("lastSeenMs":1700000000123},{"serial":"03W00X000000001","modelCode":"C13","modelName":"X1E",)"
            R"("deviceName":null,"host":"10.0.0.4","firmware":null,"mode":"unknown","bound":null,"online":false,)"
            R"("lastSeenMs":5}],"error":null})");
  // An empty device list still appears as an array, next to the error string.
  EXPECT_EQ(base::json::dump(to_json(drv::DiscoverySnapshot{{}, std::string("bind_failed")})),
            R"({"devices":[],"error":"bind_failed"})");
}

TEST(BambuPresence, TheChannelKeepsOnlyTheNewestList) {
  base::Runtime runtime(1, 1);
  PresenceChannel channel(runtime.executor());
  auto receiver = channel.receiver();
  EXPECT_FALSE(receiver.has_changed()) << "the empty list counts as seen";
  {
    auto sender = channel.sender();
    drv::DiscoveredPrinter a;
    a.serial = "A";
    drv::DiscoveredPrinter b;
    b.serial = "B";
    // Two sends before one take: only the second list, B, is returned.
    sender.send({a});
    sender.send({b});
    ASSERT_TRUE(receiver.has_changed());
    const auto list = receiver.take();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, "B");
    EXPECT_FALSE(receiver.has_changed());

    // A waiting receiver wakes for the next list.
    auto waited = asio::co_spawn(runtime.executor(), receiver.wait(), asio::use_future);
    // The 50 ms time-out shows that the wait does not finish without a new send.
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    sender.send({a, b});
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
    // The last list is sent just before the sender is destroyed at the end of the block.
    sender.send({});
  }
  // A list stored before the sender went is still seen, then the end.
  EXPECT_FALSE(receiver.ended());
  EXPECT_TRUE(receiver.has_changed());
  (void)receiver.take();
  EXPECT_TRUE(receiver.ended());
  // A receiver that has ended finishes its wait at once.
  auto ended = asio::co_spawn(runtime.executor(), receiver.wait(), asio::use_future);
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

struct DiscoveryFixture : ::testing::Test {
  DiscoveryFixture() {
    app.set_page_sink(sink);
    settings.bind_address = "127.0.0.1";
    settings.port = free_udp_port();
    settings.receive_timeout = 20ms;
    settings.clock = clock;
  }
  base::Runtime runtime{2, 1};
  shell::QueueMainThread main_thread;
  shell::App app{runtime, main_thread};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  drv::DiscoverySettings settings;
};

TEST_F(DiscoveryFixture, NothingListensBeforeTheFirstStart) {
  auto made = hub_discovery_new(app, settings, nullptr);
  // With no start call nothing is bound, so the datagram produces no event and the snapshot stays
  // empty.
  send_udp(settings.port, notify("01P00A391800001", "10.0.0.3"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sink->events(kPresenceEvent).empty());
  EXPECT_EQ(base::json::dump(to_json(drv::discovery_snapshot(made.discovery->listener))),
            R"({"devices":[],"error":null})");
}

TEST_F(DiscoveryFixture, AnAnnouncementBecomesAnEventAndTheNewestList) {
  auto made = hub_discovery_new(app, settings, nullptr);
  discovery_ensure_started(*made.discovery);
  discovery_ensure_started(*made.discovery);  // the second call finds it running
  send_udp(settings.port, notify("01S00C000000002", "10.0.0.4"));
  ASSERT_TRUE(sink->wait_for(kPresenceEvent, 1));
  send_udp(settings.port, notify("01P00A391800001", "10.0.0.3", "DevName.bambu.com: Workshop\r\n"));
  // The second event holds both printers, the second one announced first here, each with the
  // device name its announcement gave.
  const auto second = sink->wait_for(kPresenceEvent, 2);
  ASSERT_TRUE(second);
  // The manual clock never advances in this test, so both lastSeenMs values equal its current wall
  // time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count();
  EXPECT_EQ(second->payload,
            R"([{"serial":"01P00A391800001","modelCode":"C12","modelName":"P1S","deviceName":"Workshop",)"
            R"("host":"10.0.0.3","firmware":null,"mode":"unknown","bound":null,"online":true,"lastSeenMs":)" +
                std::to_string(ms) +
                R"(},{"serial":"01S00C000000002","modelCode":"C12","modelName":"P1S","deviceName":null,)"
                R"("host":"10.0.0.4","firmware":null,"mode":"unknown","bound":null,"online":true,"lastSeenMs":)" +
                std::to_string(ms) + "}]");
  // The channel gets the list right after the event.
  std::vector<drv::DiscoveredPrinter> list;
  // Polls for up to 1000 times 2 ms, about 2 s, because the channel is updated right after the
  // event, on the listener's thread.
  for (int i = 0; i < 1000 && list.size() < 2; ++i) {
    if (made.receiver.has_changed()) list = made.receiver.take();
    else std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].serial, "01P00A391800001");
}

TEST_F(DiscoveryFixture, ABindFailureShowsAndIsNotRetriedWithinTenSeconds) {
  // A socket without address reuse holds the port.
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(settings.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto made = hub_discovery_new(app, settings, nullptr);
  discovery_ensure_started(*made.discovery);
  EXPECT_EQ(base::json::dump(to_json(drv::discovery_snapshot(made.discovery->listener))),
            R"({"devices":[],"error":"bind_failed"})");
  ::close(holder);
  // Nine seconds after the failed start the listener does not retry, and the error stays even
  // though the port is now free.
  clock->advance(9s);
  discovery_ensure_started(*made.discovery);
  EXPECT_EQ(drv::discovery_snapshot(made.discovery->listener).error, "bind_failed");
  // At ten seconds the listener retries; the freed port binds and the error clears.
  clock->advance(1s);
  discovery_ensure_started(*made.discovery);
  EXPECT_EQ(drv::discovery_snapshot(made.discovery->listener).error, std::nullopt);
}

}  // namespace
}  // namespace korvane::hub::bambu

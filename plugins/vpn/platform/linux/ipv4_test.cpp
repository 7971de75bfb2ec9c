/*
 * Pins down the text formats the Linux tunnel reads: strict dotted-decimal IPv4, a tunnel address
 * whose prefix is read leniently, strictly parsed allowed-IP items and their comma-separated list,
 * the text made from a finished command, and the metric-1 routes picked out of a route table
 * listing. Each case list pairs an input with the exact value or rejection expected. Failures
 * print the input that caused them.
 */
#include "plugins/vpn/platform/linux/ipv4.h"

#include <gtest/gtest.h>

#include "plugins/vpn/platform/linux/command_text.h"

namespace korvane::plugins::vpn::linux_tunnel {
namespace {

TEST(Ipv4, ParsesDottedDecimalOnly) {
  EXPECT_EQ(parse_ipv4("10.8.0.2"), 0x0A080002u);
  EXPECT_EQ(parse_ipv4("0.0.0.0"), 0u);
  EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
  // Rejected: too few or too many octets, octets over 255, leading zeros, signs, surrounding
  // spaces, letters, empty octets, exponent forms, trailing text and non-IPv4 forms.
  for (const char* bad : {"", "10.8.0", "10.8.0.2.1", "10.8.0.256", "10.08.0.2", "10.8.0.-1", " 10.8.0.2",
                          "10.8.0.2 ", "a.b.c.d", "10..0.2", "1e1.0.0.1", "10.8.0.2; reboot", "::1", "-c"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
}

// With no usable prefix the mask falls back to /24. The prefixes 33 and 200 clamp to /32, while
// 256 falls back to /24. A leading '+' is accepted, and anything after a second slash is ignored.
TEST(TunnelAddress, PrefixAndMaskFollowTheLenientRule) {
  struct Case {
    const char* text;
    const char* address;
    const char* mask;
    const char* cidr;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"10.8.0.2", "10.8.0.2", "255.255.255.0", "10.8.0.2/24"},
           {"10.8.0.2/16", "10.8.0.2", "255.255.0.0", "10.8.0.2/16"},
           {"10.8.0.2/0", "10.8.0.2", "0.0.0.0", "10.8.0.2/0"},
           {"10.8.0.2/32", "10.8.0.2", "255.255.255.255", "10.8.0.2/32"},
           {"10.8.0.2/33", "10.8.0.2", "255.255.255.255", "10.8.0.2/32"},
           {"10.8.0.2/200", "10.8.0.2", "255.255.255.255", "10.8.0.2/32"},
           {"10.8.0.2/+16", "10.8.0.2", "255.255.0.0", "10.8.0.2/16"},
           {"10.8.0.2/abc", "10.8.0.2", "255.255.255.0", "10.8.0.2/24"},
           {"10.8.0.2/-1", "10.8.0.2", "255.255.255.0", "10.8.0.2/24"},
           {"10.8.0.2/256", "10.8.0.2", "255.255.255.0", "10.8.0.2/24"},
           {"10.8.0.2/", "10.8.0.2", "255.255.255.0", "10.8.0.2/24"},
           {"10.8.0.2/16/8", "10.8.0.2", "255.255.0.0", "10.8.0.2/16"},
       }) {
    auto a = split_tunnel_address(c.text);
    EXPECT_EQ(a.address, c.address) << c.text;
    EXPECT_EQ(a.mask, c.mask) << c.text;
    EXPECT_EQ(a.cidr(), c.cidr) << c.text;
  }
}

// Unlike the tunnel address, an item fails on a prefix over 32, on an empty, signed or zero-padded
// prefix, on trailing text or on a second slash. With no prefix the item is a single host, /32.
TEST(AllowedIps, ItemsAreStrictIpv4WithAnOptionalPrefix) {
  auto net = parse_allowed_ip("10.0.0.0/24");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->contains(0x0A0000FEu));
  EXPECT_FALSE(net->contains(0x0A000100u));
  auto host = parse_allowed_ip("10.1.2.3");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->prefix, 32);
  // A /0 network contains every address, here 192.168.1.1.
  EXPECT_TRUE(parse_allowed_ip("0.0.0.0/0")->contains(0xC0A80101u));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/08", "10.0.0/8", "fd00::/8",
                          "10.0.0.0/8 dev eth0", "default", "10.0.0.0/24/1"}) {
    EXPECT_FALSE(parse_allowed_ip(bad)) << bad;
  }
}

TEST(AllowedIps, SplitTrimsAndSkipsEmptyItems) {
  EXPECT_EQ(split_allowed_ips("10.0.0.0/24, 10.1.2.3"), (std::vector<std::string>{"10.0.0.0/24", "10.1.2.3"}));
  EXPECT_EQ(split_allowed_ips(" , ,10.2.0.0/16,, "), (std::vector<std::string>{"10.2.0.0/16"}));
  EXPECT_TRUE(split_allowed_ips("").empty());
}

// Each stream is trimmed, and the non-empty ones are joined by one space with inner newlines kept.
// Only when both are empty does the text name the exit code: Some(n) after a normal exit, None for
// a timeout.
TEST(CommandOutputText, JoinsTrimmedStreamsOrNamesTheExitCode) {
  base::ProcessResult run;
  run.outcome = base::ProcessResult::Outcome::Exited;
  run.exit_code = 1;
  run.out = "word\r\n\r\n";
  EXPECT_EQ(command_output_text(run), "word");
  run.out = "";
  run.err = "RTNETLINK answers: File exists\n";
  EXPECT_EQ(command_output_text(run), "RTNETLINK answers: File exists");
  run.out = "a\nb";
  EXPECT_EQ(command_output_text(run), "a\nb RTNETLINK answers: File exists");
  run.out = " \t";
  run.err = "\n";
  run.exit_code = 5;
  EXPECT_EQ(command_output_text(run), "код возврата Some(5), вывода нет");
  run.outcome = base::ProcessResult::Outcome::TimedOut;
  EXPECT_EQ(command_output_text(run), "код возврата None, вывода нет");
}

TEST(MetricOneRoutes, ReadsTheRoutesThisProgramAddsFromTheTable) {
  auto ip = [](const char* text) { return *parse_ipv4(text); };
  const std::string table =
      "10.0.0.0/24 scope link metric 1 \n"
      "10.1.2.3 scope link metric 1\n"
      "10.8.0.0/24 proto kernel scope link src 10.8.0.2 \n"
      "default scope link metric 1\n"
      "10.9.0.0/16 scope link metric 10\n"
      "unreachable 10.5.0.0/16 metric 1\n"
      "10.7.0.0/16 via 10.8.0.1 metric 1\r\n"
      "\n"
      "  \n"
      "10.6.0.0/33 scope link metric 1\n"
      "10.6.0.0/16 scope link metric\n"
      "10.3.0.0/16 scope link metric 1";
  EXPECT_EQ(metric_one_routes(table), (std::vector<Ipv4Net>{{ip("10.0.0.0"), 24},
                                                            {ip("10.1.2.3"), 32},
                                                            {0, 0},
                                                            {ip("10.7.0.0"), 16},
                                                            {ip("10.3.0.0"), 16}}));
  EXPECT_TRUE(metric_one_routes("").empty());
}

}  // namespace
}  // namespace korvane::plugins::vpn::linux_tunnel

/*
 * Unit tests for ssdp_parse_notify and parse_ipv4. notify() builds each datagram as text by
 * joining a start line and header lines with CRLF and adding the closing blank line. parse()
 * passes it as bytes, from a private LAN sender by default. Expected results start from minimal(),
 * the announcement produced by the three required headers, and with() applies one change to a copy
 * of it. EdgeCases runs a table of named Cases, and the other tests cover the size limit, UTF-8
 * rejection and address syntax.
 */
#include "korvane-bambu/ssdp.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::bambu {
namespace {

// A private 192.168/16 sender, so any datagram whose location is rejected falls back to it as the
// host.
const Ipv4Address kLan{{192, 168, 1, 7}};
// Loopback is not private, so from this sender only a private location can supply a host.
const Ipv4Address kLoopback{{127, 0, 0, 1}};

std::optional<SsdpAnnouncement> parse(const std::string& text, Ipv4Address source = kLan) {
  // The announcement owns copies of its strings, so the text may go away after the call.
  return ssdp_parse_notify(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), source);
}

// A NOTIFY with these header lines, CRLF line ends and the closing blank line.
std::string notify(const std::vector<std::string>& headers, const std::string& start = "NOTIFY * HTTP/1.1") {
  // The final "\r\n" after the headers forms the blank line that ends them.
  std::string out = start + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

// These three headers are the minimum accepted, given a private sender.
const std::string kNt = "NT: urn:bambulab-com:device:3dprinter:1";
// Fifteen characters, within 8 to 32, and already upper case, so the parsed serial equals it
// unchanged.
const std::string kUsn = "USN: 01P00A391800001";
const std::string kModel = "DevModel.bambu.com: C12";

// No optional fields, mode Unknown and bound unset, as the parser leaves them when those headers
// are missing; host defaults to the sender kLan.
SsdpAnnouncement minimal(Ipv4Address host = kLan) {
  SsdpAnnouncement a;
  a.serial = "01P00A391800001";
  a.model_code = "C12";
  a.host = host;
  return a;
}

TEST(SsdpParseNotify, ReadsEveryFieldOfAFullAnnouncement) {
  const auto a = parse(notify({"HOST: 239.255.255.250:1990", "Server: UPnP/1.0", "Location: 192.168.1.42",
                               kNt, kUsn, "Cache-Control: max-age=1800", kModel,
                               "DevName.bambu.com: Мастерская P1S", "DevConnect.bambu.com: lan",
                               "DevBind.bambu.com: occupied", "DevSEC.bambu.com: 0",
                               "DevVersion.bambu.com: 01.07.00.00"}));
  ASSERT_TRUE(a.has_value());
  SsdpAnnouncement expected = minimal({{192, 168, 1, 42}});
  expected.device_name = "Мастерская P1S";
  expected.firmware = "01.07.00.00";
  expected.mode = ConnectMode::Lan;
  expected.bound = true;
  EXPECT_EQ(*a, expected);
  EXPECT_EQ(a->host.text(), "192.168.1.42");
}

struct Case {
  const char* name;
  std::string datagram;
  Ipv4Address source;
  // The parse result is compared as a whole, so a nullopt here also checks that nothing partial is
  // returned.
  std::optional<SsdpAnnouncement> expected;  // nullopt: dropped
};

SsdpAnnouncement with(SsdpAnnouncement a, auto change) {
  // `a` is a copy taken by value, so the announcement passed in is not modified.
  change(a);
  return a;
}

TEST(SsdpParseNotify, EdgeCases) {
  // 200 bytes, past the 128-byte limit, for the truncation case.
  const std::string m200(200, 'm');
  // The two-byte character sits at bytes 127 and 128, so a plain cut at 128 would split it and the
  // parser backs off to 127.
  const std::string cut_before_two_bytes = std::string(127, 'a') + "é";  // é would end at byte 129
  // Each group varies one aspect of the minimal datagram; a rejected location, as in the host
  // group, still yields minimal() because the sender kLan takes over.
  const Case cases[] = {
      // start line
      {"lower-case notify", notify({kNt, kUsn, kModel}, "notify * HTTP/1.1"), kLan, minimal()},
      {"bare NOTIFY", notify({kNt, kUsn, kModel}, "NOTIFY"), kLan, minimal()},
      {"search reply", notify({kNt, kUsn, kModel}, "HTTP/1.1 200 OK"), kLan, std::nullopt},
      {"search request", notify({kNt, kUsn, kModel}, "M-SEARCH * HTTP/1.1"), kLan, std::nullopt},
      {"NOTIFY glued to more text", notify({kNt, kUsn, kModel}, "NOTIFYX * HTTP/1.1"), kLan, std::nullopt},
      {"empty datagram", "", kLan, std::nullopt},
      // header names and lines
      {"upper-case names", notify({"NT: urn:bambulab-com:device:3dprinter:1", "USN: 01P00A391800001",
                                   "DEVMODEL.BAMBU.COM: C12"}), kLan, minimal()},
      {"mixed-case names and blanks", notify({" Nt :urn:bambulab-com:device:3dprinter:1 ", "uSn:01P00A391800001",
                                              "devModel.Bambu.Com:\tC12"}), kLan, minimal()},
      {"line feeds only", "NOTIFY * HTTP/1.1\n" + kNt + "\n" + kUsn + "\n" + kModel + "\n", kLan, minimal()},
      {"no closing blank line", "NOTIFY * HTTP/1.1\r\n" + kNt + "\r\n" + kUsn + "\r\n" + kModel, kLan, minimal()},
      {"line without a colon skipped", notify({kNt, "garbage line", kUsn, kModel}), kLan, minimal()},
      {"headers end at the first blank line", "NOTIFY * HTTP/1.1\r\n" + kNt + "\r\n" + kUsn + "\r\n\r\n" + kModel + "\r\n",
       kLan, std::nullopt},
      {"later value wins", notify({kNt, "USN: AAAAAAAAAAAA", kUsn, "DevModel.bambu.com: N1", kModel}), kLan, minimal()},
      // nt
      {"nt missing", notify({kUsn, kModel}), kLan, std::nullopt},
      {"nt ending in :2", notify({"NT: urn:bambulab-com:device:3dprinter:2", kUsn, kModel}), kLan, std::nullopt},
      {"nt with one more character", notify({"NT: urn:bambulab-com:device:3dprinter:10", kUsn, kModel}), kLan,
       std::nullopt},
      {"nt in upper case", notify({"NT: URN:BAMBULAB-COM:DEVICE:3DPRINTER:1", kUsn, kModel}), kLan, minimal()},
      // usn
      {"usn missing", notify({kNt, kModel}), kLan, std::nullopt},
      {"usn of 7", notify({kNt, "USN: 01P00A3", kModel}), kLan, std::nullopt},
      {"usn of 8", notify({kNt, "USN: 01p00a39", kModel}), kLan,
       with(minimal(), [](auto& a) { a.serial = "01P00A39"; })},
      {"usn of 32 in lower case", notify({kNt, "USN: " + std::string(16, 'a') + std::string(16, '7'), kModel}), kLan,
       with(minimal(), [](auto& a) { a.serial = std::string(16, 'A') + std::string(16, '7'); })},
      {"usn of 33", notify({kNt, "USN: " + std::string(33, 'A'), kModel}), kLan, std::nullopt},
      {"usn with a hyphen", notify({kNt, "USN: 01P00A39-1800001", kModel}), kLan, std::nullopt},
      {"usn with a colon", notify({kNt, "USN: uuid:01P00A391800001", kModel}), kLan, std::nullopt},
      {"usn with a non-ASCII letter", notify({kNt, "USN: 01P00A39180000Ä", kModel}), kLan, std::nullopt},
      // host
      {"location of a full URL", notify({"Location: http://192.168.1.42/desc.xml", kNt, kUsn, kModel}), kLan,
       minimal()},
      {"public location", notify({"Location: 8.8.8.8", kNt, kUsn, kModel}), kLan, minimal()},
      {"location with a port", notify({"Location: 192.168.1.42:80", kNt, kUsn, kModel}), kLan, minimal()},
      {"location with a leading zero", notify({"Location: 192.168.01.42", kNt, kUsn, kModel}), kLan, minimal()},
      {"location with an octet past 255", notify({"Location: 192.168.1.256", kNt, kUsn, kModel}), kLan, minimal()},
      {"loopback location", notify({"Location: 127.0.0.1", kNt, kUsn, kModel}), kLan, minimal()},
      {"private location from loopback", notify({"Location: 10.1.2.3", kNt, kUsn, kModel}), kLoopback,
       minimal({{10, 1, 2, 3}})},
      {"loopback without a usable location", notify({"Location: 8.8.8.8", kNt, kUsn, kModel}), kLoopback,
       std::nullopt},
      {"source 100.64.0.1", notify({kNt, kUsn, kModel}), {{100, 64, 0, 1}}, minimal({{100, 64, 0, 1}})},
      {"source 100.127.255.255", notify({kNt, kUsn, kModel}), {{100, 127, 255, 255}},
       minimal({{100, 127, 255, 255}})},
      {"source 100.128.0.1", notify({kNt, kUsn, kModel}), {{100, 128, 0, 1}}, std::nullopt},
      {"source 172.31.0.1", notify({kNt, kUsn, kModel}), {{172, 31, 0, 1}}, minimal({{172, 31, 0, 1}})},
      {"source 172.32.0.1", notify({kNt, kUsn, kModel}), {{172, 32, 0, 1}}, std::nullopt},
      {"source 10.0.0.3", notify({kNt, kUsn, kModel}), {{10, 0, 0, 3}}, minimal({{10, 0, 0, 3}})},
      {"link-local source", notify({kNt, kUsn, kModel}), {{169, 254, 1, 1}}, std::nullopt},
      {"public source", notify({kNt, kUsn, kModel}), {{8, 8, 8, 8}}, std::nullopt},
      // text fields
      {"model code missing", notify({kNt, kUsn}), kLan, std::nullopt},
      {"model code of spaces", notify({kNt, kUsn, "DevModel.bambu.com:     "}), kLan, std::nullopt},
      {"model code of 200 bytes", notify({kNt, kUsn, "DevModel.bambu.com: " + m200}), kLan,
       with(minimal(), [&](auto& a) { a.model_code = m200.substr(0, 128); })},
      {"model code cut on a character boundary", notify({kNt, kUsn, "DevModel.bambu.com: " + cut_before_two_bytes}),
       kLan, with(minimal(), [](auto& a) { a.model_code = std::string(127, 'a'); })},
      {"empty device name and firmware", notify({kNt, kUsn, kModel, "DevName.bambu.com:", "DevVersion.bambu.com:  "}),
       kLan, minimal()},
      {"device name and firmware kept with inner colons",
       notify({kNt, kUsn, kModel, "DevName.bambu.com: a: b", "DevVersion.bambu.com: 01.07:00"}), kLan,
       with(minimal(), [](auto& a) {
         // Only the first colon separates name from value, so later colons stay in the text.
         a.device_name = "a: b";
         a.firmware = "01.07:00";
       })},
      // mode and bound
      {"mode cloud, free", notify({kNt, kUsn, kModel, "DevConnect.bambu.com: cloud", "DevBind.bambu.com: free"}), kLan,
       with(minimal(), [](auto& a) {
         // Only the exact lower-case words "cloud"/"lan" and "free"/"occupied" set these fields;
         // the next two cases show other spellings leave them unset.
         a.mode = ConnectMode::Cloud;
         a.bound = false;
       })},
      {"mode LAN in upper case, Free with a capital",
       notify({kNt, kUsn, kModel, "DevConnect.bambu.com: LAN", "DevBind.bambu.com: Free"}), kLan, minimal()},
      {"mode and bound of other words", notify({kNt, kUsn, kModel, "DevConnect.bambu.com: wifi",
                                                "DevBind.bambu.com: yes"}), kLan, minimal()},
  };
  // EXPECT rather than ASSERT, so every case runs, and the case name identifies any failure.
  for (const Case& c : cases) EXPECT_EQ(parse(c.datagram, c.source), c.expected) << c.name;
}

TEST(SsdpParseNotify, DropsOversizedAndInvalidText) {
  std::string full = notify({kNt, kUsn, kModel, "X-Fill: "});
  // Inserting before the last four bytes (the header's CRLF and the closing blank line) pads the
  // X-Fill value until the datagram is exactly kMaxSsdpDatagram bytes.
  full.insert(full.size() - 4, kMaxSsdpDatagram - full.size(), 'x');  // pads the last header
  ASSERT_EQ(full.size(), kMaxSsdpDatagram);
  // A datagram of exactly the limit is accepted.
  EXPECT_EQ(parse(full), minimal());
  std::string longer = full;
  // One more byte in the same header takes it past the limit, and it is dropped before any
  // parsing.
  longer.insert(longer.size() - 4, "x");
  EXPECT_EQ(parse(longer), std::nullopt);

  const std::string invalid[] = {
      "\xff",            // never in UTF-8
      "\xc3",            // cut short
      "\xc0\xaf",        // overlong "/"
      "\xed\xa0\x80",    // a surrogate
      "\xf4\x90\x80\x80" // past U+10FFFF
  };
  // Each invalid sequence sits in a header the parser never reads, yet the whole datagram is still
  // rejected.
  for (const std::string& bytes : invalid)
    EXPECT_EQ(parse(notify({kNt, kUsn, kModel, "X-Other: " + bytes})), std::nullopt);
  // A valid four-byte sequence in the same place is accepted.
  EXPECT_EQ(parse(notify({kNt, kUsn, kModel, "X-Other: \xf0\x9f\x96\xa8"})), minimal());  // U+1F5A8
}

TEST(Ipv4Address, ParsesOnlyFourPlainDecimalOctets) {
  EXPECT_EQ(parse_ipv4("0.0.0.0"), (Ipv4Address{{0, 0, 0, 0}}));
  EXPECT_EQ(parse_ipv4("255.255.255.255"), (Ipv4Address{{255, 255, 255, 255}}));
  // These fail on too few or too many octets, an empty octet, surrounding spaces, a leading zero,
  // hex, a four-digit octet or a sign.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "1..3.4", " 1.2.3.4", "1.2.3.4 ", "01.2.3.4",
                          "1.2.3.0x4", "1.2.3.1000", "+1.2.3.4", "1.2.3.-4"})
    EXPECT_EQ(parse_ipv4(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace korvane::bambu

#include "base/url.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::base {
namespace {

// ---- Inputs that parse ------------------------------------------------------------------------

struct ParseCase {
  std::string_view input;
  std::string_view href;
  HostType host_type;
  std::string_view host;
  std::string_view path;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.input; }

using HT = HostType;

constexpr ParseCase kParses[] = {
    // IPv4 number forms, normalised to dotted decimal.
    {"http://0x7f.1/", "http://127.0.0.1/", HT::IPv4, "127.0.0.1", "/"},
    {"http://3232235777/", "http://192.168.1.1/", HT::IPv4, "192.168.1.1", "/"},
    {"http://10.1/", "http://10.0.0.1/", HT::IPv4, "10.0.0.1", "/"},
    {"http://10.0.1/", "http://10.0.0.1/", HT::IPv4, "10.0.0.1", "/"},
    {"http://192.168.1.1./", "http://192.168.1.1/", HT::IPv4, "192.168.1.1", "/"},
    {"http://0300.0250.1.1/", "http://192.168.1.1/", HT::IPv4, "192.168.1.1", "/"},
    {"http://0XC0.0xa8.0x.01/", "http://192.168.0.1/", HT::IPv4, "192.168.0.1", "/"},
    {"http://%31%30.0.0.5/", "http://10.0.0.5/", HT::IPv4, "10.0.0.5", "/"},
    {"http://4294967295/", "http://255.255.255.255/", HT::IPv4, "255.255.255.255", "/"},
    {"http://1.0x/", "http://1.0.0.0/", HT::IPv4, "1.0.0.0", "/"},
    {"http://00000000000000000000000012.0.0.1/", "http://10.0.0.1/", HT::IPv4, "10.0.0.1", "/"},
    // Scheme and host lower-casing, default ports.
    {"HTTP://10.0.0.5", "http://10.0.0.5/", HT::IPv4, "10.0.0.5", "/"},
    {"HtTpS://ExAmple.COM/A", "https://example.com/A", HT::Domain, "example.com", "/A"},
    {"http://example.com.:80/", "http://example.com./", HT::Domain, "example.com.", "/"},
    {"https://h:443/", "https://h/", HT::Domain, "h", "/"},
    {"ws://h:80/", "ws://h/", HT::Domain, "h", "/"},
    {"wss://h:0443/", "wss://h/", HT::Domain, "h", "/"},
    {"ftp://h:21/", "ftp://h/", HT::Domain, "h", "/"},
    {"http://h:8080/", "http://h:8080/", HT::Domain, "h", "/"},
    {"http://h:/", "http://h/", HT::Domain, "h", "/"},
    {"http://h:65535", "http://h:65535/", HT::Domain, "h", "/"},
    {"http://ex%41mple.com/", "http://example.com/", HT::Domain, "example.com", "/"},
    {"http://1.2.3.4.example/", "http://1.2.3.4.example/", HT::Domain, "1.2.3.4.example", "/"},
    // Userinfo.
    {"http://user:pa%20ss@10.0.0.1:8080/x", "http://user:pa%20ss@10.0.0.1:8080/x", HT::IPv4,
     "10.0.0.1", "/x"},
    {"http://u s:p@ss@h/", "http://u%20s:p%40ss@h/", HT::Domain, "h", "/"},
    {"http://a@b@c/", "http://a%40b@c/", HT::Domain, "c", "/"},
    {"http://:@h/", "http://h/", HT::Domain, "h", "/"},
    {"http://:p@h/", "http://:p@h/", HT::Domain, "h", "/"},
    {"http://u:@h/", "http://u@h/", HT::Domain, "h", "/"},
    {"http://u:a:b;=[]|^@h/", "http://u:a%3Ab%3B%3D%5B%5D%7C%5E@h/", HT::Domain, "h", "/"},
    // Backslashes are slashes in special URLs, so the '@' lands in the path.
    {"http://192.168.1.10\\@evil.com/", "http://192.168.1.10/@evil.com/", HT::IPv4,
     "192.168.1.10", "/@evil.com/"},
    {"http:\\\\h\\a\\b", "http://h/a/b", HT::Domain, "h", "/a/b"},
    {"sc://h/a\\b", "sc://h/a\\b", HT::Opaque, "h", "/a\\b"},
    // Special URLs need no slashes at all.
    {"http:h/p", "http://h/p", HT::Domain, "h", "/p"},
    {"http:///h/p", "http://h/p", HT::Domain, "h", "/p"},
    // IPv6.
    {"http://[::1]:7125/", "http://[::1]:7125/", HT::IPv6, "[::1]", "/"},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", HT::IPv6, "[::1]", "/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", HT::IPv6, "[::ffff:c0a8:1]", "/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", HT::IPv6, "[1:0:0:2::3]", "/"},
    {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/", HT::IPv6, "[1::2:0:0:3:4]", "/"},
    {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/", HT::IPv6, "[1:0:2:3:4:5:6:7]",
     "/"},
    {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/", HT::IPv6, "[1:2:3:4:5:6:7:0]",
     "/"},
    {"http://[::]/", "http://[::]/", HT::IPv6, "[::]", "/"},
    {"http://[FE80::ABCD]/", "http://[fe80::abcd]/", HT::IPv6, "[fe80::abcd]", "/"},
    {"http://[1::]/", "http://[1::]/", HT::IPv6, "[1::]", "/"},
    {"sc://[::1]/", "sc://[::1]/", HT::IPv6, "[::1]", "/"},
    // Paths: dot segments, including percent-encoded ones, and the path percent-encode set.
    {"http://h/a/./b/../c", "http://h/a/c", HT::Domain, "h", "/a/c"},
    {"http://h/a/%2e/b/%2E%2e/c/.%2E", "http://h/a/", HT::Domain, "h", "/a/"},
    {"http://h/../../x", "http://h/x", HT::Domain, "h", "/x"},
    {"http://h/a/..", "http://h/", HT::Domain, "h", "/"},
    {"http://h/a b\"<>`{}?x", "http://h/a%20b%22%3C%3E%60%7B%7D?x", HT::Domain, "h",
     "/a%20b%22%3C%3E%60%7B%7D"},
    // '^' belongs to the path set, in special and other paths alike; queries and fragments keep it.
    {"http://h/^|[]?^#^", "http://h/%5E|[]?^#^", HT::Domain, "h", "/%5E|[]"},
    {"sc://h/a^b", "sc://h/a%5Eb", HT::Opaque, "h", "/a%5Eb"},
    {"sc:a^b", "sc:a^b", HT::None, "", "a^b"},
    {"http://h/%zz%41", "http://h/%zz%41", HT::Domain, "h", "/%zz%41"},
    {"http://h/\xC3\xA9", "http://h/%C3%A9", HT::Domain, "h", "/%C3%A9"},
    // Query and fragment sets; the apostrophe is encoded only in special queries.
    {"http://h/?a b'\"#f g`", "http://h/?a%20b%27%22#f%20g%60", HT::Domain, "h", "/"},
    {"sc://h/?a b'", "sc://h/?a%20b'", HT::Opaque, "h", "/"},
    {"http://h/?#", "http://h/?#", HT::Domain, "h", "/"},
    {"http://h/#a#b", "http://h/#a#b", HT::Domain, "h", "/"},
    // Leading and trailing C0 control or space are trimmed; tabs and newlines go everywhere.
    {" \x01http://h/\x1F ", "http://h/", HT::Domain, "h", "/"},
    {"ht\ttp://ex\nam\rple.com/p\ta\nth", "http://example.com/path", HT::Domain, "example.com",
     "/path"},
    // File URLs.
    {"file:///C:/x", "file:///C:/x", HT::Empty, "", "/C:/x"},
    {"file:///C|/x", "file:///C:/x", HT::Empty, "", "/C:/x"},
    {"file:///C:/../..", "file:///C:/", HT::Empty, "", "/C:/"},
    {"file://C:/x", "file:///C:/x", HT::Empty, "", "/C:/x"},
    {"file:c:\\x", "file:///c:/x", HT::Empty, "", "/c:/x"},
    {"file://host/share", "file://host/share", HT::Domain, "host", "/share"},
    {"file://host/C|/x", "file://host/C:/x", HT::Domain, "host", "/C:/x"},
    {"file:///", "file:///", HT::Empty, "", "/"},
    {"file:", "file:///", HT::Empty, "", "/"},
    {"file://localhost/etc", "file:///etc", HT::Empty, "", "/etc"},
    {"file://LocalHost/etc", "file:///etc", HT::Empty, "", "/etc"},
    {"file://10.1/x", "file://10.0.0.1/x", HT::IPv4, "10.0.0.1", "/x"},
    // Non-special schemes: opaque paths and opaque hosts.
    {"mailto:x@y", "mailto:x@y", HT::None, "", "x@y"},
    {"MAILTO:X@Y", "mailto:X@Y", HT::None, "", "X@Y"},
    {"data:text/plain,a b\x7F", "data:text/plain,a b%7F", HT::None, "", "text/plain,a b%7F"},
    {"sc:", "sc:", HT::None, "", ""},
    {"sc://opaque%20host/", "sc://opaque%20host/", HT::Opaque, "opaque%20host", "/"},
    {"sc://H\xC3\xA9/", "sc://H%C3%A9/", HT::Opaque, "H%C3%A9", "/"},
    {"sc://%/", "sc://%/", HT::Opaque, "%", "/"},
    {"sc://h:80/", "sc://h:80/", HT::Opaque, "h", "/"},
    {"sc://h", "sc://h", HT::Opaque, "h", ""},
    {"sc:///x", "sc:///x", HT::Empty, "", "/x"},
    {"sc:/a/../b", "sc:/b", HT::None, "", "/b"},
    {"sc:/.//x", "sc:/.//x", HT::None, "", "//x"},
    {"web+demo:/..//x", "web+demo:/.//x", HT::None, "", "//x"},
    {"a1+-.b:x", "a1+-.b:x", HT::None, "", "x"},
    // International domain names: UTS #46 maps the host first, so the IPv4 parser and the
    // forbidden-character check see the ASCII result.
    {"http://\xef\xbc\x91\xef\xbc\x90.0.0.5/", "http://10.0.0.5/", HT::IPv4, "10.0.0.5",
     "/"},  // １０
    {"http://\xef\xbc\x90\xef\xbd\x98\xef\xbc\x97\xef\xbd\x86.1/", "http://127.0.0.1/", HT::IPv4,
     "127.0.0.1", "/"},  // ０ｘ７ｆ
    {"http://10\xe3\x80\x82" "0\xe3\x80\x82" "0\xe3\x80\x82" "5/", "http://10.0.0.5/", HT::IPv4,
     "10.0.0.5", "/"},  // ideographic full stops
    {"http://%EF%BC%91%EF%BC%90.0.0.5/", "http://10.0.0.5/", HT::IPv4, "10.0.0.5", "/"},
    {"http://\xef\xbc\xacocalhost/", "http://localhost/", HT::Domain, "localhost", "/"},  // Ｌ
    {"http://\xef\xbc\xacocalhost:8080/x", "http://localhost:8080/x", HT::Domain, "localhost",
     "/x"},
    {"http://\xef\xbd\x85\xef\xbd\x98.\xef\xbd\x83\xef\xbd\x8f\xef\xbd\x8d/", "http://ex.com/",
     HT::Domain, "ex.com", "/"},  // ｅｘ.ｃｏｍ
    {"http://ex\xc3\xa4mple.com/", "http://xn--exmple-cua.com/", HT::Domain, "xn--exmple-cua.com",
     "/"},
    {"http://ex%C3%A4mple.com/", "http://xn--exmple-cua.com/", HT::Domain, "xn--exmple-cua.com",
     "/"},
    {"http://\xc3\x84\xc3\x96\xc3\x9c.de/", "http://xn--4ca0bs.de/", HT::Domain, "xn--4ca0bs.de",
     "/"},  // upper case is mapped to lower case before punycode
    {"http://XN--EXMPLE-CUA.com/", "http://xn--exmple-cua.com/", HT::Domain, "xn--exmple-cua.com",
     "/"},
    {"http://a.xn--nxasmq6b/", "http://a.xn--nxasmq6b/", HT::Domain, "a.xn--nxasmq6b", "/"},
    {"http://fa\xc3\x9f.de/", "http://xn--fa-hia.de/", HT::Domain, "xn--fa-hia.de",
     "/"},  // ß is kept, not mapped to "ss"
    {"http://ex\u00ADample.com/", "http://example.com/", HT::Domain, "example.com",
     "/"},  // a soft hyphen is mapped to nothing
    {"http://\uFEFFexample.com/", "http://example.com/", HT::Domain, "example.com", "/"},
    {"http://%C2%AD./", "http://./", HT::Domain, ".", "/"},  // a lone dot is left
    // Joiners where their context allows them: ZWJ after a virama, ZWNJ between joining letters.
    {"http://\u0915\u094D\u200D\u0937/", "http://xn--11b2ezcw70k/", HT::Domain, "xn--11b2ezcw70k",
     "/"},
    {"http://\u062A\u200C\u0628.com/", "http://xn--ngbd299q.com/", HT::Domain, "xn--ngbd299q.com",
     "/"},
    {"http://\u05D0\u05D1.com/", "http://xn--4dbc.com/", HT::Domain, "xn--4dbc.com", "/"},  // RTL
    // Hyphens and lengths are not checked.
    {"http://-\xc3\xa4.com/", "http://xn----0fa.com/", HT::Domain, "xn----0fa.com", "/"},
    {"http://ab--\xc3\xa4.com/", "http://xn--ab---ooa.com/", HT::Domain, "xn--ab---ooa.com", "/"},
    {"http://a..\xc3\xa4./", "http://a..xn--4ca./", HT::Domain, "a..xn--4ca.", "/"},
    {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3\xa4/",
     "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-ppf/",
     HT::Domain, "xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-ppf", "/"},
    {"file://\xef\xbc\xacocalhost/etc", "file:///etc", HT::Empty, "", "/etc"},
    {"sc://\xef\xbc\xacocalhost/", "sc://%EF%BC%ACocalhost/", HT::Opaque, "%EF%BC%ACocalhost",
     "/"},  // opaque hosts are not mapped
    // Node 20 (Ada 2.9.2) differs from the standard on these, so they are not in the Node
    // cross-check (tests/url/urls.txt). A ".." with nothing left to remove still leaves an empty
    // last segment; and only a two-code-point segment ("C:") is a Windows drive letter that ".."
    // keeps.
    {"sc://t/..", "sc://t/", HT::Opaque, "t", "/"},
    {"sc:/a/../..", "sc:/", HT::None, "", "/"},
    {"c:/..", "c:/", HT::None, "", "/"},
    {"file:///u:x/..", "file:///", HT::Empty, "", "/"},
    {"file:///C:x/../y", "file:///y", HT::Empty, "", "/y"},
};

class UrlParses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParses, ToItsNormalForm) {
  const ParseCase& c = GetParam();
  const auto url = parse_url(c.input);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->href(), c.href);
  EXPECT_EQ(url->host_type, c.host_type);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->path, c.path);
  EXPECT_EQ(url->opaque_path, c.host_type == HostType::None && !c.path.starts_with('/'));
  // The href is a fixed point.
  const auto again = parse_url(url->href());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *url);
}

INSTANTIATE_TEST_SUITE_P(Table, UrlParses, ::testing::ValuesIn(kParses));

// ---- Inputs that fail -------------------------------------------------------------------------

struct FailCase {
  std::string_view input;
  std::string_view error;
};

std::ostream& operator<<(std::ostream& os, const FailCase& c) { return os << c.input; }

constexpr FailCase kFailures[] = {
    {"10.0.0.5/file", "relative URL without a base"},
    {"", "relative URL without a base"},
    {"//h/p", "relative URL without a base"},
    {"1http://h/", "relative URL without a base"},
    {"http://256.256.256.256/", "invalid IPv4 address"},
    {"http://1.2.3.4.5/", "invalid IPv4 address"},
    {"http://4294967296/", "invalid IPv4 address"},
    {"http://1.2.3.256/", "invalid IPv4 address"},
    {"http://1.2.65536/", "invalid IPv4 address"},
    {"http://0x100000000/", "invalid IPv4 address"},
    {"http://99999999999999999999999/", "invalid IPv4 address"},
    {"http://1.2.3.09/", "invalid IPv4 address"},
    {"http://1..2/", "invalid IPv4 address"},
    {"http://foo.1/", "invalid IPv4 address"},
    {"http://foo.0x/", "invalid IPv4 address"},
    {"http://[::1/", "invalid IPv6 address"},
    {"http://[:1]/", "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
    {"http://[1::2::3]/", "invalid IPv6 address"},
    {"http://[1:2]/", "invalid IPv6 address"},
    {"http://[12345::]/", "invalid IPv6 address"},
    {"http://[::1.2.3]/", "invalid IPv6 address"},
    {"http://[::1.2.3.04]/", "invalid IPv6 address"},
    {"http://[::1.2.3.256]/", "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
    {"http://[1:]/", "invalid IPv6 address"},
    {"http://[]/", "invalid IPv6 address"},
    {"http://h:65536/", "invalid port number"},
    {"http://h:99999999999999999999/", "invalid port number"},
    {"http://h:8a/", "invalid port number"},
    {"http://h:-1/", "invalid port number"},
    {"http://exa mple.com", "invalid domain character"},
    {"http://a<b/", "invalid domain character"},
    {"http://a%2fb/", "invalid domain character"},
    {"http://%25/", "invalid domain character"},
    {"http://a%00b/", "invalid domain character"},
    {"http://a|b/", "invalid domain character"},
    {"file://h:80/", "invalid domain character"},
    {"sc://a b/", "invalid host character"},
    {"sc://a^b/", "invalid host character"},
    {"http://", "empty host"},
    {"http:///", "empty host"},
    {"http://user@/", "empty host"},
    {"http://u:p@/", "empty host"},
    {"http://:80/", "empty host"},
    {"sc://:80/", "empty host"},
    // International domain names: UTS #46 failures, then the checks on its ASCII result.
    {"http://\u05D0a/", "domain name breaks the bidi rule"},
    {"http://a\u200Db/", "misplaced joiner in domain name"},
    {"http://a\u200Cb/", "misplaced joiner in domain name"},
    {"http://a\u200D.com/", "misplaced joiner in domain name"},
    {"http://\u00AD/", "empty host"},
    {"http://xn--/", "invalid punycode label"},
    {"http://xn--a.com/", "invalid punycode label"},
    {"http://xn--\xc3\xa4.com/", "invalid punycode label"},
    {"http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/", "invalid domain character"},  // ％４１
    {"http://\xc3\xa4<b/", "invalid domain character"},
    {"http://\xc3\xa4%25b/", "invalid domain character"},
    {"http://%ff/", "invalid international domain name"},
    {"http://%C3%28/", "invalid international domain name"},
    {"http://\u2488com/", "invalid international domain name"},  // ⒈ maps to "1."
    {"http://x\u200Ey.com/", "invalid international domain name"},
    {"http://\xef\xbc\x91\xef\xbc\x90.0.0.256/", "invalid IPv4 address"},
    {"http://\xc3\xa4.1/", "invalid IPv4 address"},
    // Node 20 (Ada 2.9.2) accepts these three, against the bidi rule: in a domain with a
    // right-to-left label every label starts with a letter and keeps to its own direction.
    {"http://a\u05D0/", "domain name breaks the bidi rule"},
    {"http://0a.\u05D0/", "domain name breaks the bidi rule"},
    {"http://\xc3\xa4.\u0661/", "domain name breaks the bidi rule"},
};

class UrlFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(UrlFails, WithItsDescription) {
  const FailCase& c = GetParam();
  const auto url = parse_url(c.input);
  ASSERT_FALSE(url.ok()) << url->href();
  EXPECT_EQ(url.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Table, UrlFails, ::testing::ValuesIn(kFailures));

// ---- Relative resolution ----------------------------------------------------------------------

struct RelativeCase {
  std::string_view base;
  std::string_view input;
  std::string_view href;  // empty: the parse fails
};

std::ostream& operator<<(std::ostream& os, const RelativeCase& c) {
  return os << c.input << " against " << c.base;
}

constexpr RelativeCase kRelatives[] = {
    {"http://u:p@h:81/a/b/c?q#f", "../a", "http://u:p@h:81/a/a"},
    {"http://u:p@h:81/a/b/c?q#f", "//host/p", "http://host/p"},
    {"http://u:p@h:81/a/b/c?q#f", "?q2", "http://u:p@h:81/a/b/c?q2"},
    {"http://u:p@h:81/a/b/c?q#f", "#g", "http://u:p@h:81/a/b/c?q#g"},
    {"http://u:p@h:81/a/b/c?q#f", "", "http://u:p@h:81/a/b/c?q"},
    {"http://u:p@h:81/a/b/c?q#f", "d", "http://u:p@h:81/a/b/d"},
    {"http://u:p@h:81/a/b/c?q#f", "./", "http://u:p@h:81/a/b/"},
    {"http://u:p@h:81/a/b/c?q#f", "../../../..", "http://u:p@h:81/"},
    {"http://u:p@h:81/a/b/c?q#f", "/x/y", "http://u:p@h:81/x/y"},
    {"http://u:p@h:81/a/b/c?q#f", "\\x", "http://u:p@h:81/x"},
    {"http://u:p@h:81/a/b/c?q#f", "\\\\other\\x", "http://other/x"},
    {"http://u:p@h:81/a/b/c?q#f", "http:d", "http://u:p@h:81/a/b/d"},
    {"http://u:p@h:81/a/b/c?q#f", "http://10.1", "http://10.0.0.1/"},
    {"http://u:p@h:81/a/b/c?q#f", "https:d", "https://d/"},
    {"http://u:p@h:81/a/b/c?q#f", "g:h", "g:h"},
    {"http://h/a", "1x:y", "http://h/1x:y"},
    {"sc://h/a/b", "../c", "sc://h/c"},
    {"sc://h/a/b", "\\c", "sc://h/a/\\c"},
    {"sc:/a/b", "//h", "sc://h"},
    {"sc:opaque", "#f", "sc:opaque#f"},
    {"sc:opaque?q", "#f", "sc:opaque?q#f"},
    {"sc:opaque", "x", ""},
    {"file:///C:/a/b", "..", "file:///C:/"},
    {"file:///C:/a/b", "/d", "file:///C:/d"},
    {"file:///C:/a/b", "D|/x", "file:///D:/x"},
    {"file:///C:/a/b", "D:/x", "d:/x"},
    {"file:///C:/a/b", "//server/x", "file://server/x"},
    {"file://server/a/b", "c", "file://server/a/c"},
    {"file://server/a/b", "/c", "file://server/c"},
    {"file:///a/b?q", "?r", "file:///a/b?r"},
    {"file:///a/b?q", "", "file:///a/b?q"},
    {"file:///a/b", "file:c", "file:///a/c"},
    {"http://h/a", "file:x", "file:///x"},
    {"http://h/a", "//\xef\xbc\xacocalhost/x", "http://localhost/x"},
    {"http://h/a", "//ex\xc3\xa4mple.com", "http://xn--exmple-cua.com/"},
};

class UrlResolves : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(UrlResolves, AgainstItsBase) {
  const RelativeCase& c = GetParam();
  const auto base = parse_url(c.base);
  ASSERT_TRUE(base.ok()) << base.error();
  const auto url = parse_url(c.input, *base);
  if (c.href.empty()) {
    EXPECT_FALSE(url.ok()) << url->href();
  } else {
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), c.href);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UrlResolves, ::testing::ValuesIn(kRelatives));

// ---- Components and accessors -----------------------------------------------------------------

TEST(Url, KeepsTheIPv4AddressAsANumber) {
  const auto url = parse_url("http://0300.0250.1.1/");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->ipv4, 0xC0A80101u);
  EXPECT_EQ(url->hostname(), "192.168.1.1");
}

TEST(Url, KeepsTheAddressAFullWidthHostMapsTo) {
  const auto url = parse_url("http://\xef\xbc\x91\xef\xbc\x90.0.0.5:7125/");  // １０.0.0.5
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->host_type, HostType::IPv4);
  EXPECT_EQ(url->ipv4, 0x0A000005u);
  EXPECT_EQ(url->href(), "http://10.0.0.5:7125/");
}

TEST(Url, KeepsTheIPv6AddressAsPieces) {
  const auto url = parse_url("http://[::ffff:192.168.0.1]:7125/");
  ASSERT_TRUE(url.ok());
  constexpr std::array<uint16_t, 8> kPieces{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0001};
  EXPECT_EQ(url->ipv6, kPieces);
  EXPECT_EQ(url->host, "[::ffff:c0a8:1]");
  EXPECT_EQ(url->hostname(), "::ffff:c0a8:1");
  EXPECT_EQ(url->port, 7125);
}

TEST(Url, SplitsUserinfoAtTheFirstColon) {
  const auto url = parse_url("http://user:pa%20ss:x@10.0.0.1:8080/x");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pa%20ss%3Ax");
  EXPECT_EQ(url->port, 8080);
}

TEST(Url, DropsTheDefaultPortButReportsIt) {
  const auto http = parse_url("http://10.0.0.5:80/");
  ASSERT_TRUE(http.ok());
  EXPECT_FALSE(http->port.has_value());
  EXPECT_EQ(http->port_or_default(), 80);
  const auto https = parse_url("https://h/");
  ASSERT_TRUE(https.ok());
  EXPECT_EQ(https->port_or_default(), 443);
  const auto sc = parse_url("sc://h/");
  ASSERT_TRUE(sc.ok());
  EXPECT_EQ(sc->port_or_default(), 0);
  const auto file = parse_url("file:///x");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->port_or_default(), 0);
}

TEST(Url, TellsAnEmptyQueryAndFragmentFromMissingOnes) {
  const auto empty = parse_url("http://h/p?#");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  const auto missing = parse_url("http://h/p");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->query.has_value());
  EXPECT_FALSE(missing->fragment.has_value());
}

TEST(Url, GivesTheRequestTarget) {
  const auto url = parse_url("http://192.168.1.20:7125/server/files?root=gcodes#top");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->path_and_query(), "/server/files?root=gcodes");
  const auto bare = parse_url("http://192.168.1.20");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->path_and_query(), "/");
}

TEST(Url, KnowsWhichSchemesAreSpecial) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    EXPECT_TRUE(is_special_scheme(scheme)) << scheme;
  }
  for (std::string_view scheme : {"mailto", "sc", "HTTP", "httpx", ""}) {
    EXPECT_FALSE(is_special_scheme(scheme)) << scheme;
  }
  const auto url = parse_url("mailto:x@y");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(url->special());
  EXPECT_FALSE(url->has_host());
  EXPECT_TRUE(url->opaque_path);
}

}  // namespace
}  // namespace korvane::base

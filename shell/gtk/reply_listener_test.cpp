/*
 * Tests the reply listener by speaking raw HTTP over plain sockets. exchange sends a head on a
 * fresh connection and reads until the server closes it, and send parses that into an Answer. Head
 * and head_text build requests that default to a keyed GET from the page with Connection: close.
 * The cases cover binding, a one-time fetch, refusals decided from the head alone, the preflight,
 * answers on a kept-alive connection, the head size limit, refusal before serve, release of an
 * owner, expiry and shutdown with replies pending.
 */
#include "shell/gtk/reply_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <fmt/format.h>

namespace korvane::shell::gtk {
namespace {

using namespace std::chrono_literals;

// A fixed key that the cases alter by replacing, shortening or leaving it out.
const std::string kSecret(64, 'k');
// The origin given to serve and sent as Origin unless a case changes it.
constexpr const char* kPage = "korvane://localhost";

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

std::uint16_t port_of(const ReplyListener& l) {
  return static_cast<std::uint16_t>(std::stoi(l.origin().substr(l.origin().rfind(':') + 1)));
}

// Requests on one connection of their own; everything the server sends is read until it closes.
// A server that waited for a body it was promised but never sent would run into the time-out.
std::string exchange(std::uint16_t port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Five seconds, so a server left waiting yields an empty answer rather than a hung test.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return {};
  }
  std::string text;
  char buf[65536];
  // Reads until the server closes, so each request sent through here must end its connection.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// One request; its answer.
Answer send(std::uint16_t port, const std::string& head) {
  Answer a;
  std::string text = exchange(port, head);
  auto end = text.find("\r\n\r\n");
  // Needs at least "HTTP/1.1 " plus the three status digits read below; a missing answer leaves
  // status 0.
  if (end == std::string::npos || text.size() < 12) return a;
  a.status = std::stoi(text.substr(9, 3));
  std::size_t at = text.find("\r\n") + 2;
  while (at < end) {
    auto eol = text.find("\r\n", at);
    auto line = text.substr(at, eol - at);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A repeated header name keeps only its last value.
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = eol + 2;
  }
  a.body = text.substr(end + 4);
  return a;
}

struct Head {
  std::string method = "GET";
  std::string path;
  std::string host;  // empty: the listener's own
  std::string origin = kPage;
  std::string key = kSecret;
  std::string extra;

  // The comma expression assigns, then returns the Head, so calls chain.
  Head& with_method(std::string v) { return method = std::move(v), *this; }
  Head& with_host(std::string v) { return host = std::move(v), *this; }
  Head& with_origin(std::string v) { return origin = std::move(v), *this; }
  Head& with_key(std::string v) { return key = std::move(v), *this; }
  Head& with_extra(std::string v) { return extra = std::move(v), *this; }
};

// A GET of `path` from our page with the key.
Head at(std::string path) {
  Head h;
  h.path = std::move(path);
  return h;
}

std::string head_text(const ReplyListener& l, const Head& h) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", h.method, h.path,
                                 h.host.empty() ? l.origin().substr(7) : h.host);
  // An empty origin or key leaves that header out entirely.
  if (!h.origin.empty()) text += fmt::format("Origin: {}\r\n", h.origin);
  if (!h.key.empty()) text += fmt::format("Korvane-Ipc-Secret: {}\r\n", h.key);
  // Each line in extra must end with CRLF; the last CRLF closes the head.
  return text + h.extra + "\r\n";
}

std::string path_of(const std::string& url) { return url.substr(url.find('/', 7)); }

std::shared_ptr<ReplyListener> listener(ReplyListenerSettings settings = {}) {
  auto l = ReplyListener::bind(settings);
  EXPECT_TRUE(l.ok()) << l.error();
  return l.ok() ? *l : nullptr;
}

TEST(ReplyListener, BindsToLoopbackOnAChosenPort) {
  auto l = listener();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->origin().rfind("http://127.0.0.1:", 0), 0u) << l->origin();
  EXPECT_NE(port_of(*l), 0);
}

TEST(ReplyListener, OurPageFetchesAReplyOnceWithTheKey) {
  auto l = listener();
  ASSERT_TRUE(l);
  l->serve(kSecret, kPage);
  std::vector<std::uint8_t> bytes(3 << 20);
  // Position-dependent bytes, so a shifted or reordered body fails the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7919 + (i >> 9));
  auto url = l->offer(bytes);
  EXPECT_EQ(url.rfind(l->origin() + "/reply/", 0), 0u) << url;
  EXPECT_EQ(l->pending(), 1u);

  auto a = send(port_of(*l), head_text(*l, at(path_of(url))));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(a.headers["access-control-allow-origin"], kPage);
  EXPECT_EQ(a.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(a.headers["cache-control"], "no-store");
  EXPECT_EQ(l->pending(), 0u);
  // The same token again gets 404, because the first GET took it.
  EXPECT_EQ(send(port_of(*l), head_text(*l, at(path_of(url)))).status, 404);
}

TEST(ReplyListener, RefusesFromTheHeadAloneAndKeepsTheReply) {
  auto l = listener();
  ASSERT_TRUE(l);
  l->serve(kSecret, kPage);
  auto path = path_of(l->offer({1, 2, 3}));
  auto port = port_of(*l);
  // A 1 GiB body is announced but never sent; a server waiting for it would make exchange time out
  // instead of returning a status.
  const std::string huge = "Content-Length: 1073741824\r\n";  // promised, never sent
  struct Case {
    const char* name;
    Head head;
    int status;
    // Whether the refusal carries Access-Control-Allow-Origin, which only happens once Host and
    // Origin have passed.
    bool cors;
  } cases[] = {
      {"no key", at(path).with_key(""), 403, true},
      {"another key", at(path).with_key(std::string(64, 'x')), 403, true},
      {"a shorter key", at(path).with_key(kSecret.substr(1)), 403, true},
      {"another page", at(path).with_origin("http://127.0.0.1:5180"), 403, false},
      {"no origin", at(path).with_origin(""), 403, false},
      {"a null origin", at(path).with_origin("null"), 403, false},
      {"another name for the address", at(path).with_host(fmt::format("localhost:{}", port)), 403, false},
      {"another port in the host", at(path).with_host("127.0.0.1:1"), 403, false},
      {"a body without the key", at(path).with_key("").with_extra(huge), 403, true},
      {"a body from another page", at(path).with_origin("http://evil.test").with_extra(huge), 403, false},
      {"a POST with a body", at(path).with_method("POST").with_extra(huge), 405, true},
      {"another path", at("/reply/" + std::string(64, '0')), 404, true},
      {"outside the replies", at("/"), 404, true},
  };
  for (const auto& c : cases) {
    auto a = send(port, head_text(*l, c.head));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.headers.count("access-control-allow-origin"), c.cors ? 1u : 0u) << c.name;
    EXPECT_TRUE(a.body.empty()) << c.name;
  }
  // None of the refused requests claimed the reply, so the keyed GET below still gets it.
  EXPECT_EQ(l->pending(), 1u);
  auto a = send(port, head_text(*l, at(path)));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "\x01\x02\x03");
}

TEST(ReplyListener, PreflightAllowsTheKeyHeaderForOurPageOnly) {
  auto l = listener();
  ASSERT_TRUE(l);
  l->serve(kSecret, kPage);
  auto preflight = [&](std::string origin) {
    // The key is left out, as a page's preflight carries none.
    auto head = at("/reply/x").with_method("OPTIONS").with_origin(std::move(origin)).with_key("").with_extra(
        "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: korvane-ipc-secret\r\n");
    return send(port_of(*l), head_text(*l, head));
  };
  auto a = preflight(kPage);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.headers["access-control-allow-origin"], kPage);
  EXPECT_EQ(a.headers["access-control-allow-methods"], "GET");
  // The allowed header keeps the listener's casing even though the request named it in lower case.
  EXPECT_EQ(a.headers["access-control-allow-headers"], "Korvane-Ipc-Secret");
  a = preflight("http://127.0.0.1:5180");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u);
}

TEST(ReplyListener, AnswersRequestsOneAfterAnotherOnAConnection) {
  auto l = listener();
  ASSERT_TRUE(l);
  l->serve(kSecret, kPage);
  auto path = path_of(l->offer({'o', 'k'}));
  // The page's preflight and its GET, sent together; the connection stays open between them.
  std::string first = head_text(*l, at(path).with_method("OPTIONS").with_key(""));
  // 19 is the length of "Connection: close\r\n"; removing it keeps the connection open after the
  // first answer.
  first.replace(first.find("Connection: close\r\n"), 19, "");
  // Both heads go out in one send, so the GET is already buffered when the preflight is answered.
  auto text = exchange(port_of(*l), first + head_text(*l, at(path)));
  EXPECT_EQ(text.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << text;
  auto second = text.find("\r\n\r\nHTTP/1.1 200 OK\r\n");
  ASSERT_NE(second, std::string::npos) << text;
  // The 2-byte body of the GET is the last thing sent before the close.
  EXPECT_EQ(text.substr(text.size() - 6), "\r\n\r\nok");
  EXPECT_EQ(text.find("Connection: close"), text.rfind("Connection: close")) << "only the last answer ends it";
}

TEST(ReplyListener, RefusesAnEndlessHead) {
  auto l = listener();
  ASSERT_TRUE(l);
  l->serve(kSecret, kPage);
  // 40000 bytes with no blank line exceed the 16 KiB head limit before a full head can arrive.
  auto a = send(port_of(*l), "GET / HTTP/1.1\r\nX-Long: " + std::string(40000, 'x'));
  EXPECT_EQ(a.status, 431);
}

TEST(ReplyListener, RefusesEverythingUntilItServes) {
  auto l = listener();
  ASSERT_TRUE(l);
  auto path = path_of(l->offer({1}));
  EXPECT_EQ(send(port_of(*l), head_text(*l, at(path))).status, 403);
  l->serve(kSecret, kPage);
  EXPECT_EQ(send(port_of(*l), head_text(*l, at(path))).status, 200);
}

TEST(ReplyListener, ServesBytesTheirOwnerKeepsAndThenLetsItGo) {
  auto l = listener();
  ASSERT_TRUE(l);
  l->serve(kSecret, kPage);
  // 2 MiB filled with varied bytes below, so a wrong offset would show in the comparison.
  auto owner = std::make_shared<std::string>(2 << 20, 'x');
  for (std::size_t i = 0; i < owner->size(); ++i) (*owner)[i] = static_cast<char>(i * 31 + (i >> 10));
  std::weak_ptr<std::string> watch = owner;
  const std::string expected = *owner;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
  auto url = l->offer(bytes, std::move(owner));
  // The listener holds the owner while the reply is pending.
  EXPECT_FALSE(watch.expired());
  auto a = send(port_of(*l), head_text(*l, at(path_of(url))));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-length"], std::to_string(expected.size()));
  EXPECT_EQ(a.body, expected);
  // The owner is released on the listener thread after the write completes, which can be after the
  // client has read everything, so this waits up to five seconds.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
}

TEST(ReplyListener, DropsAReplyNobodyFetched) {
  ReplyListenerSettings settings;
  // A 20 ms limit so the expiry timer fires almost at once.
  settings.keep_unclaimed = 20ms;
  auto l = listener(settings);
  ASSERT_TRUE(l);
  l->serve(kSecret, kPage);
  auto path = path_of(l->offer(std::vector<std::uint8_t>(1 << 20)));
  // Polls for up to five seconds for the timer to drop the entry.
  for (int i = 0; i < 500 && l->pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(l->pending(), 0u);
  EXPECT_EQ(send(port_of(*l), head_text(*l, at(path))).status, 404);
}

TEST(ReplyListener, EndsWithRepliesStillPending) {
  // Each listener is destroyed at the end of its iteration with an entry and its timer still
  // pending, repeated to exercise shutdown.
  for (int i = 0; i < 20; ++i) {
    auto l = listener();
    ASSERT_TRUE(l);
    l->offer({1, 2});
  }
}

}  // namespace
}  // namespace korvane::shell::gtk

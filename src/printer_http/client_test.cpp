#include "printer_http/client.h"

#include <gtest/gtest.h>

#include "net/redirect.h"

using namespace korvane;
using namespace korvane::hub::printer_http;

namespace {

base::Url url(const char* text) { return *base::parse_url(text); }

Request printer_request(const char* method, HeaderPairs headers, std::string body = "") {
  Request r;
  r.method = method;
  r.url = url("http://10.0.0.1:7125/printer/info");
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(PrinterClient, EngineRequestCarriesThePrinterOptions) {
  ClientSettings settings;
  settings.ca_file = "/tmp/test-ca.pem";
  auto r = engine_request(printer_request("GET", {{"x-api-key", "k"}}), settings);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url.href(), "http://10.0.0.1:7125/printer/info");
  EXPECT_EQ(r.headers, (HeaderPairs{{"x-api-key", "k"}, {"user-agent", "KorvaneHub/1.0.245"}}));
  EXPECT_FALSE(r.body);
  EXPECT_FALSE(r.source);
  const auto& o = r.options;
  EXPECT_EQ(o.limits.connect, std::chrono::milliseconds(15000));
  EXPECT_FALSE(o.limits.total);
  EXPECT_FALSE(o.limits.idle);
  EXPECT_TRUE(o.gzip);
  EXPECT_EQ(o.proxy, net::Proxy::Direct);
  EXPECT_EQ(o.ca_file, std::filesystem::path("/tmp/test-ca.pem"));
  EXPECT_EQ(o.receive_buffer, 256u * 1024);
  EXPECT_EQ(o.block_size, 1024u * 1024);
  EXPECT_EQ(o.unread_limit, 4u * 1024 * 1024);
  EXPECT_FALSE(o.body_limit);
  EXPECT_TRUE(o.redirects.follow);
  EXPECT_EQ(o.redirects.max_hops, 9u);
  EXPECT_TRUE(o.redirects.unresolvable_is_reply);
  EXPECT_EQ(o.redirects.origin_bound, (std::vector<std::string>{"authorization", "cookie", "x-api-key"}));

  // No CA file: the library's own trust.
  EXPECT_FALSE(engine_request(printer_request("GET", {}), ClientSettings{}).options.ca_file);
}

TEST(PrinterClient, EngineRequestBodiesAndUserAgent) {
  const ClientSettings settings;
  // The page's own user agent stays as it is.
  auto own = engine_request(printer_request("GET", {{"user-agent", "page/1"}}), settings);
  EXPECT_EQ(own.headers, (HeaderPairs{{"user-agent", "page/1"}}));
  // An announced empty body goes out as an empty body (the engine writes its length).
  auto empty_post = engine_request(printer_request("POST", {{"content-length", "0"}}), settings);
  ASSERT_TRUE(empty_post.body);
  EXPECT_EQ(*empty_post.body, "");
  EXPECT_FALSE(engine_request(printer_request("PATCH", {}), settings).body);
  auto put = engine_request(printer_request("PUT", {}, "payload"), settings);
  EXPECT_EQ(put.body.value_or(""), "payload");

  // A streamed body keeps its length and follows no redirect.
  struct Empty final : BodySource {
    Read read(char*, std::size_t, std::function<void()>) override { return {Read::Kind::End, 0}; }
    std::string failure() const override { return {}; }
    void detach() override {}
  };
  auto upload = printer_request("POST", {{"content-type", "multipart/form-data; boundary=b"}});
  upload.source = std::make_shared<Empty>();
  upload.source_length = 1234;
  upload.follow_redirects = false;
  auto streamed = engine_request(std::move(upload), settings);
  EXPECT_TRUE(streamed.source);
  EXPECT_EQ(streamed.source_length, 1234u);
  EXPECT_FALSE(streamed.body);
  EXPECT_FALSE(streamed.options.redirects.follow);
}

TEST(PrinterClient, RedirectHopsStayInThePrinterNetwork) {
  const auto policy = printer_redirects(9);
  auto hop = [&](const char* location, std::size_t followed) {
    net::Head head;
    head.status = 302;
    head.url = url("http://10.0.0.1/a");
    head.headers = {{"Location", location}};
    return net::redirect_step(policy, head, followed);
  };
  EXPECT_EQ(hop("http://192.168.1.5:8080/b", 0).kind, net::RedirectStep::Kind::Follow);
  EXPECT_EQ(hop("/b", 8).kind, net::RedirectStep::Kind::Follow);
  EXPECT_EQ(hop("/b", 9).error, "too many redirects");
  EXPECT_EQ(hop("http://localhost/b", 0).error, "Blocked: http://localhost/b is outside the printer network");
  EXPECT_EQ(hop("http://u:secret@8.8.8.8/", 0).error, "Blocked: http://8.8.8.8/ is outside the printer network");
  // A Location that does not resolve is the reply itself.
  EXPECT_EQ(hop("http://[::", 0).kind, net::RedirectStep::Kind::Reply);
}

TEST(PrinterClient, ErrorTexts) {
  const auto at = url("http://admin:secret@10.0.0.1:8080/x?y");
  struct Case {
    net::ErrorKind kind;
    std::string send;
    std::string read;
  } cases[] = {
      {net::ErrorKind::Redirect, "error following redirect for url (http://10.0.0.1:8080/x?y): cause",
       "error reading the response body: cause"},
      {net::ErrorKind::Transport, "error sending request for url (http://10.0.0.1:8080/x?y): cause",
       "error reading the response body: cause"},
      {net::ErrorKind::Timeout, "error sending request for url (http://10.0.0.1:8080/x?y): cause",
       "error reading the response body: cause"},
      {net::ErrorKind::Decode, "error sending request for url (http://10.0.0.1:8080/x?y): cause",
       "error decoding the response body: cause"},
  };
  for (const auto& c : cases) {
    const net::Error e{c.kind, "cause", at};
    EXPECT_EQ(error_chain_string(send_error(e)), c.send);
    EXPECT_EQ(error_chain_string(read_error(e)), c.read);
  }
}

/*
 * Pins the default transfer limits and checks what plain_get sets: no redirects, headers or body,
 * the given total, and the deployment CA file only for https to the hub's domain.
 */
#include "file_transfer/transfer_common.h"

#include <gtest/gtest.h>

using namespace korvane;
using hub::transfer::plain_get;
using hub::transfer::TransferSettings;

namespace {

// The parse result is dereferenced without a check, so every literal passed here must be a valid
// URL.
base::Url url(const char* text) { return *base::parse_url(text); }

TEST(TransferRequest, ProductionLimits) {
  TransferSettings s;
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(s.download_timeout, std::chrono::seconds(3600));
  EXPECT_EQ(s.storage_timeout, std::chrono::seconds(300));
  // 200,000,000 ns is 200 ms.
  EXPECT_EQ(s.progress_interval, std::chrono::nanoseconds(200'000'000));
  EXPECT_EQ(s.storage_max_bytes, 33'554'432u);
  EXPECT_EQ(s.write_buffer, 262'144u);
}

TEST(TransferRequest, PlainGetWithoutRedirectsOrHeaders) {
  TransferSettings s;
  auto r = plain_get(url("http://192.168.1.5/a"), s, s.download_timeout, hub::Deployment{});
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url.href(), "http://192.168.1.5/a");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.body);
  EXPECT_FALSE(r.options.redirects.follow);
  EXPECT_EQ(r.options.limits.connect, std::chrono::milliseconds(15000));
  EXPECT_EQ(r.options.limits.total, std::chrono::milliseconds(3600000));
  // Only connect and total are set; the idle limit, gzip and CA file stay unset.
  EXPECT_FALSE(r.options.limits.idle);
  EXPECT_FALSE(r.options.gzip);
  EXPECT_FALSE(r.options.ca_file);
}

TEST(TransferRequest, DeploymentAuthorityOnlyForTheHub) {
  TransferSettings s;
  hub::Deployment d;
  d.hub_host = "hub.test";
  d.tls_ca_file = "/tmp/ca.pem";
  EXPECT_EQ(plain_get(url("https://hub.test/x"), s, s.storage_timeout, d).options.ca_file, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_FALSE(plain_get(url("https://storage.test/x"), s, s.storage_timeout, d).options.ca_file);
  // A host that only begins with the hub's name is a different domain and gets no CA file.
  EXPECT_FALSE(plain_get(url("https://hub.test.evil/x"), s, s.storage_timeout, d).options.ca_file);
  // Plain http to the hub never takes the bundle.
  EXPECT_FALSE(plain_get(url("http://hub.test/x"), s, s.storage_timeout, d).options.ca_file);
  d.tls_ca_file.clear();
  EXPECT_FALSE(plain_get(url("https://hub.test/x"), s, s.storage_timeout, d).options.ca_file);
}

}  // namespace

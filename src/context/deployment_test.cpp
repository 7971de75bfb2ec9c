/*
 * Checks that deployment_with changes only the named members and refuses each kind of bad input
 * with its exact message.
 */
#include "context/deployment.h"

#include <gtest/gtest.h>

using korvane::hub::Deployment;
using korvane::hub::deployment_with;
using Json = korvane::base::json::Json;

TEST(Deployment, OverridesReplaceOnlyTheNamedMembers) {
  auto d = deployment_with({}, Json::parse(R"({"hub_host":"127.0.0.1","hub_origin":"https://127.0.0.1:8443"})"));
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->hub_host, "127.0.0.1");
  EXPECT_EQ(d->hub_origin, "https://127.0.0.1:8443");
  // An unnamed member keeps the value a default-built Deployment has.
  EXPECT_EQ(d->identity_server_origin, Deployment{}.identity_server_origin);
}

TEST(Deployment, BadOverridesAreRefused) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([])", "deployment: not a JSON object"},
      {R"({"hub":"x"})", "deployment: unknown member hub"},
      {R"({"hub_host":1})", "deployment: hub_host is not a string"},
  };
  for (const auto& c : cases) {
    // "hub" is refused although "hub_host" exists, so the lookup is an exact match, not a prefix
    // match.
    auto d = deployment_with({}, Json::parse(c.json));
    ASSERT_FALSE(d.ok()) << c.json;
    EXPECT_EQ(d.error(), c.error);
  }
}

/*
 * Tests the scheme matching and normalisation of the URL filter. It also checks that only a later
 * launch with a matching link emits an event and replaces the current links.
 */
#include "shell/gtk/deep_links.h"

#include <gtest/gtest.h>

#include "shell/runtime/main_thread.h"

namespace korvane::shell::gtk {
namespace {

TEST(DeepLinks, OnlyUrlsOfOurSchemesInTheirSerialisedForm) {
  // The arguments cover a flag, a mixed-case scheme with a space, another scheme, a scheme with
  // nothing after it, free text, and a scheme that only begins with ours.
  std::vector<std::string> args = {
      "--flag",    "korvanehub://callback?code=x", "KorvaneHub://Callback/a b", "https://korvane.tech/", "korvanehub:",
      "not a url", "korvanehubx://callback"};
  EXPECT_EQ(deep_link_urls(args, {"korvanehub"}),
            (std::vector<std::string>{"korvanehub://callback?code=x", "korvanehub://Callback/a%20b", "korvanehub:"}));
}

TEST(DeepLinks, LaterLaunchEmitsAndBecomesCurrent) {
  base::Runtime runtime(1, 1);
  QueueMainThread main_thread;
  App app(runtime, main_thread);
  std::vector<Json> seen;
  app.listen(kDeepLinkEvent, [&](const Json& payload) { seen.push_back(payload); });

  DeepLinkStore store({"korvanehub"});
  store.set_launch_arguments({"korvanehub://first"});
  EXPECT_EQ(store.current(), (std::vector<std::string>{"korvanehub://first"}));
  EXPECT_TRUE(seen.empty());  // the launch's own links are only kept

  // A launch with no matching link answers false and leaves the earlier links current.
  EXPECT_FALSE(store.deliver(app, {"--x", "https://a/"}));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(store.current(), (std::vector<std::string>{"korvanehub://first"}));

  EXPECT_TRUE(store.deliver(app, {"korvanehub://callback?code=x"}));
  ASSERT_EQ(seen.size(), 1u);
  // The payload is the whole list, sent as a JSON array.
  EXPECT_EQ(seen[0], Json::array({"korvanehub://callback?code=x"}));
  EXPECT_EQ(store.current(), (std::vector<std::string>{"korvanehub://callback?code=x"}));
  runtime.shutdown();
}

}  // namespace
}  // namespace korvane::shell::gtk

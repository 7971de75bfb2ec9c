#include "printer_http/error.h"

#include <gtest/gtest.h>

using namespace korvane::hub::printer_http;

TEST(ErrorChain, JoinsCauses) {
  EXPECT_EQ(error_chain_string(ClientError{"A", nullptr}), "A");
  auto c = std::make_shared<const ClientError>(ClientError{"C", nullptr});
  auto b = std::make_shared<const ClientError>(ClientError{"B", c});
  EXPECT_EQ(error_chain_string(ClientError{"A", b}), "A: B: C");
}

// The MCP HTTP client: error texts, reply bodies and tool rows.

#include "mcp_client/mcp_client.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zorv::mcp_client {
namespace {

TEST(McpTruncate, CountsCharactersNotBytes) {
  const std::string exact(300, 'a');
  EXPECT_EQ(truncate(exact, 300), exact);
  EXPECT_EQ(truncate(exact + "b", 300), exact + "\u2026");
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u4e2d";
  EXPECT_EQ(truncate(wide, 300), wide);  // 600 bytes, 200 characters
}

}  // namespace
}  // namespace zorv::mcp_client

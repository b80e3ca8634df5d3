/*
 * Pins down how an AppError looks from outside: its JSON form, its message text, whether it counts
 * as unavailable, and its I/O kind. Tables hold one error per row with the expected results, and a
 * loop puts each row through the same checks. The expected strings are exact, so rewording a
 * message in the error code means changing its row here.
 */
#include "core/error.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv {
namespace {

using Json = nlohmann::json;
namespace ae = app_error;

struct JsonCase {
  const char* name;
  AppError err;
  const char* kind;
  const char* message;
  Json detail;
};

TEST(AppError, JsonFormOfEveryVariant) {
  // A detail of nullptr means JSON null, which is not the same as the empty string expected for
  // "config_empty" or the empty array for "direction_none". The budget row shows that rounding
  // belongs to the message alone: 12.5 reads "$12.50" there but stays the number 12.5 in the
  // detail.
  const JsonCase cases[] = {
      {"rate_limited_none", ae::RateLimited{}, "rate_limited", "rate limited", nullptr},
      {"rate_limited_wait", ae::RateLimited{1500}, "rate_limited", "rate limited", 1500},
      {"server", ae::Server{503}, "server", "upstream server error 503", 503},
      {"client", ae::Client{404, "T"}, "client", "request rejected (404): T",
       Json{{"code", 404}, {"message", "T"}}},
      {"network", ae::Network{"down"}, "network", "network: down", "down"},
      {"stream", ae::Stream{"cut"}, "stream", "stream interrupted: cut", "cut"},
      {"empty", ae::EmptyResponse{}, "empty_response",
       "The AI did not return an answer or an action. Please try again.", nullptr},
      {"io", AppError::from_errno(2), "io", "io: No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {"json", ae::Json{"expected value at line 1 column 1"}, "json",
       "json: expected value at line 1 column 1", "expected value at line 1 column 1"},
      {"keyring", ae::Keyring{"locked"}, "keyring", "keychain: locked", "locked"},
      {"direction_two", ae::InvalidDirection{{"A", "B"}}, "invalid_direction",
       "invalid direction: A; B", Json::array({"A", "B"})},
      {"direction_none", ae::InvalidDirection{}, "invalid_direction", "invalid direction: ",
       Json::array()},
      {"config_empty", ae::Config{""}, "config", "", ""},
      {"mcp_auth", ae::McpAuthRequired{"x"}, "mcp_auth_required", "MCP sign-in required: x", "x"},
      {"mcp_unreachable", ae::McpUnreachable{"x"}, "mcp_unreachable", "MCP server unreachable: x",
       "x"},
      {"mcp_protocol", ae::McpProtocol{"x"}, "mcp_protocol", "MCP protocol error: x", "x"},
      {"budget", ae::BudgetExceeded{"workspace", 12.5, 10, 30}, "budget_exceeded",
       "workspace budget exhausted: $12.50 of $10.00 used in the last 30 days",
       Json{{"scope_kind", "workspace"}, {"used_usd", 12.5}, {"cap_usd", 10.0},
            {"window_days", 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = c.err.to_json();
    // The size is checked first because operator[] on a non-const Json adds a missing key as null.
    // Without this, an object lacking "detail" would pass in the rows that expect null.
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j["kind"], c.kind);
    EXPECT_EQ(j["message"], c.message);
    EXPECT_EQ(j["detail"], c.detail);
    EXPECT_EQ(c.err.message(), c.message);
  }
  // Detail numbers keep their JSON kind: the status is a number, not a string.
  EXPECT_TRUE(AppError(ae::Server{503}).detail().is_number_unsigned());
}

TEST(AppError, BudgetDetailWritesNonFiniteAmountsAsNull) {
  // nlohmann::json can hold NaN or infinity as a float and writes null only when dumping. Testing
  // is_null() on the value itself therefore requires the conversion to happen while the detail is
  // built.
  AppError e(ae::BudgetExceeded{"project", NAN, INFINITY, 30});
  EXPECT_TRUE(e.detail()["used_usd"].is_null());
  EXPECT_TRUE(e.detail()["cap_usd"].is_null());
}

TEST(AppError, BrelmUnavailable) {
  struct BrelmCase { AppError err; bool expected; };
  // Both the variant and its content matter. Server turns true between 499 and 500. McpProtocol is
  // judged by its text: "HTTP 503" and "status code: 502" count, but "status code 502" without the
  // colon does not. Client and McpAuthRequired stay false even when they mention 500.
  const BrelmCase cases[] = {
      {ae::Server{499}, false},
      {ae::Server{500}, true},
      {ae::Network{"x"}, true},
      {ae::McpUnreachable{"x"}, true},
      {ae::McpProtocol{"upstream said HTTP 503"}, true},
      {ae::McpProtocol{"status code: 502"}, true},
      {ae::McpProtocol{"status code 502"}, false},
      {ae::McpAuthRequired{"http 500"}, false},
      {ae::Client{500, "x"}, false},
      {ae::RateLimited{}, false},
      {ae::BudgetExceeded{"workspace", 1, 1, 30}, false},
  };
  for (const auto& [err, expected] : cases) {
    SCOPED_TRACE(err.message());
    EXPECT_EQ(err.is_brelm_unavailable(), expected);
  }
}

TEST(AppError, IoCarriesItsKind) {
  // io_kind() is an optional; comparing it with a plain IoKind also fails when it is empty, so no
  // separate has_value() check is needed.
  EXPECT_EQ(AppError::from_errno(ENOSPC).io_kind(), IoKind::StorageFull);
  EXPECT_EQ(AppError::from_errno(ENOENT).io_kind(), IoKind::NotFound);
  EXPECT_FALSE(AppError::config("x").io_kind().has_value());
}

}  // namespace
}  // namespace zorv

// Routing records and retry notices: JSON forms, the reason texts the turn loop puts into them,
// and the live payloads.
#include "chat/routing.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"
#include "core/text.hpp"

namespace zorv::chat {
namespace {

using test::text_error;
using test::value_error;

// Covers what the user interface is told about model choice and retries: the RoutingInfo record,
// the sentences explaining a fallback or a late success, and the RetryEvent notices. The builders
// take attempt counts, model ids and error texts and return finished records, which retry_payload
// and routing_payload then wrap with a workspace and a request id. Long error texts are cut on the
// way into a notice, with this ellipsis marking the cut.
const std::string kEllipsis(text::kEllipsis);

TEST(RoutingInfo, WritesSixKeys) {
  RoutingInfo r{std::nullopt, "a/b", "fast", {}, 0, 300};
  EXPECT_EQ(json::to_compact(r),
            R"({"requested_model":null,"routed_model":"a/b","reason":"fast",)"
            R"("fallbacks_tried":[],"attempts_used":0,"max_attempts":300})");
  // Reading may leave out requested_model and both counters, which come back as null and 0. The
  // unknown key is dropped.
  EXPECT_EQ(test::round_trip<RoutingInfo>(R"({"routed_model":"a/b","reason":"r",)"
                                          R"("fallbacks_tried":[],"other":true})"),
            R"({"requested_model":null,"routed_model":"a/b","reason":"r",)"
            R"("fallbacks_tried":[],"attempts_used":0,"max_attempts":0})");
}

TEST(RoutingInfo, Reading) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"routed_model":"m","reason":"r"})", "missing field `fallbacks_tried`"},
      {R"({"routed_model":"m","reason":"r","fallbacks_tried":null})",
       "invalid type: null, expected a sequence"},
      {R"({"fallbacks_tried":[]})", "missing field `routed_model`"},
      {R"({"routed_model":"m","reason":"r","fallbacks_tried":[],"attempts_used":4294967295})",
       ""},
      {R"({"routed_model":"m","reason":"r","fallbacks_tried":[],"attempts_used":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"routed_model":"m","reason":"r","fallbacks_tried":[],"max_attempts":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"([null,"m","r",[]])", ""},
      {R"(["x","m","r",["f"],2,300])", ""},
      {R"([null,"m","r"])", "invalid length 3, expected struct RoutingInfo with 6 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<RoutingInfo>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<RoutingInfo>(c.text), c.error) << c.text;
  }
  // The wording for too many elements is not pinned here, just that the text route fails.
  EXPECT_NE(text_error<RoutingInfo>(R"([null,"m","r",[],1,2,3])"), "");
  RoutingInfo r = test::from_text<RoutingInfo>(R"(["x","m","r",["f"],2,300])");
  EXPECT_EQ(r, (RoutingInfo{"x", "m", "r", {"f"}, 2, 300}));
}

TEST(RoutingInfo, ReasonTexts) {
  EXPECT_EQ(fallback_routing_reason(7, 300, "upstream server error 502"),
            "Fallback from failed model (attempt 7/300): upstream server error 502");
  // The arguments after the reason are the fallback number, the attempt and the budget. A
  // first-try success keeps the reason as it is, a later one adds the attempt, and a success on a
  // fallback replaces the reason altogether, since it explained a model that was not used in the
  // end.
  EXPECT_EQ(final_routing_reason("Simple question", 0, 1, 300), "Simple question");
  EXPECT_EQ(final_routing_reason("Simple question", 0, 3, 600),
            "Simple question: succeeded on attempt 3/600");
  EXPECT_EQ(final_routing_reason("Simple question", 1, 5, 300),
            "Succeeded on fallback 1 (attempt 5/300)");
}

TEST(RetryEvent, NoticesForEachCase) {
  // Exactly 200 characters, the longest reason that passes uncut. One more, as in the shrink
  // notice below, gives 200 characters and the ellipsis.
  std::string reason200(200, 'x');
  RetryEvent backoff = same_model_retry_event(2, 300, "a/b", reason200, 512, false);
  // The event's own keys are written in camel case, maxAttempts and waitMs, unlike those of
  // RoutingInfo.
  EXPECT_EQ(json::dump_compact(json::to_value(backoff)),
            R"({"attempt":2,"kind":"backoff","maxAttempts":300,"model":"a/b","reason":")" +
                reason200 + R"(","waitMs":512})");
  RetryEvent shrink = same_model_retry_event(3, 300, "a/b", reason200 + "y", 0, true);
  // The last argument alone sets the kind here: true gives "context-shrink", false "backoff".
  EXPECT_EQ(shrink.kind, "context-shrink");
  EXPECT_EQ(shrink.reason, reason200 + kEllipsis);

  RetryEvent circuit = circuit_open_retry_event(9, 300, "c/d");
  EXPECT_EQ(circuit, (RetryEvent{9, 300, "c/d", "fallback",
                                 "circuit open: 4 consecutive failures with no stream events: "
                                 "switching to c/d",
                                 0}));

  // The error is cut at 160 before the prefix is added, so 161 characters lose one and the prefix
  // with the model name stays whole.
  RetryEvent fallback = fallback_retry_event(10, 600, "e/f", std::string(161, 'z'));
  EXPECT_EQ(fallback.kind, "fallback");
  EXPECT_EQ(fallback.wait_ms, 0u);
  EXPECT_EQ(fallback.model, "e/f");
  EXPECT_EQ(fallback.reason, "switching to e/f after " + std::string(160, 'z') + kEllipsis);
}

TEST(RetryEvent, LivePayloads) {
  RetryEvent e = circuit_open_retry_event(1, 300, "c/d");
  nlohmann::json p = retry_payload("home", std::nullopt, e);
  // A missing request id is written as null and the key is kept. Keys are sorted, so requestId
  // comes first.
  EXPECT_EQ(json::dump_compact(p).rfind(R"({"requestId":null,"retry":{"attempt":1,)", 0), 0u);
  EXPECT_EQ(p["workspaceId"], "home");
  nlohmann::json r =
      routing_payload("proj", std::string("req"), RoutingInfo{"m", "m", "r", {}, 0, 300});
  // The wrapper's keys are in camel case while the routing record inside keeps its own underscored
  // names.
  EXPECT_EQ(json::dump_compact(r),
            R"({"requestId":"req","routing":{"attempts_used":0,"fallbacks_tried":[],)"
            R"("max_attempts":300,"reason":"r","requested_model":"m","routed_model":"m"},)"
            R"("workspaceId":"proj"})");
}

}  // namespace
}  // namespace zorv::chat

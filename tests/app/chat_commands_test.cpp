// steer_chat_cmd through the dispatcher: it answers whether the running turn took the text.
#include "app/chat_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orchestrator/run_signals.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// Checks that steering text reaches a turn only while that turn is registered, with the answer
// given as the text "true" or "false" and the accepted text queued for the turn to drain.
TEST(SteerChatCmd, AnswersWhetherTheTurnTookTheText) {
  test::CommandHarness h;
  register_chat_commands(h.dispatcher());
  EXPECT_EQ(h.call("steer_chat_cmd", {{"requestId", "r-1"}, {"text", "go left"}}).text, "false")
      << "no such turn";
  orchestrator::run_signals::TurnRegistration turn("r-1");
  EXPECT_EQ(h.call("steer_chat_cmd", {{"requestId", "r-1"}, {"text", "   "}}).text, "false");
  // The text is trimmed before it is queued: " go left " drains as "go left", while the blank text
  // above trims to nothing and is refused.
  const auto taken = h.call("steer_chat_cmd", {{"requestId", "r-1"}, {"text", " go left "}});
  EXPECT_TRUE(taken.ok);
  EXPECT_EQ(taken.text, "true");
  EXPECT_EQ(orchestrator::run_signals::drain("r-1")->text, "go left");
  EXPECT_FALSE(h.call("steer_chat_cmd", {{"requestId", "r-1"}}).ok) << "text is required";
}

}  // namespace
}  // namespace zorv::app

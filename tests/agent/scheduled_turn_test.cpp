#include "agent/scheduled_turn.hpp"

#include <gtest/gtest.h>

#include "llm/stream.hpp"

namespace zorv::agent {
namespace {

TEST(ScheduledTurn, FireOutputKeepsTheTailAtACharacterBoundary) {
  FireOutput out;
  out.append(std::string(kFireOutputBytes - 1, 'a'));
  out.append("\xC3\xA9");  // two bytes: one byte over the bound, the first "a" goes
  EXPECT_EQ(out.text().size(), kFireOutputBytes);
  EXPECT_EQ(out.dropped_bytes(), 1U);
  out.append("b");  // the cut would split nothing: one more "a"
  out.append(std::string(kFireOutputBytes - 2, 'c'));
  // Now the bound falls inside "é": the whole character goes.
  EXPECT_EQ(out.text(), "b" + std::string(kFireOutputBytes - 2, 'c'));
}

TEST(ScheduledTurn, SinksKeepContentAndOneLinePerCountedCall) {
  auto output = std::make_shared<FireOutput>();
  auto events = std::make_shared<FireEvents>();
  const auto sinks = scheduled_turn_sinks(output, events, [](const chat::ToolCallEvent& e) {
    return EventCount{e.status == "error", e.status == "done"};
  });
  sinks.on_chunk(llm::StreamChunk{"reasoning", "secret thoughts", "m"});
  sinks.on_chunk(llm::StreamChunk{"content", "Working.", "m"});
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"a", "started"}, {"b", "started"}, {"a", "done"}, {"b", "error"}}) {
    chat::ToolCallEvent e;
    e.id = id;
    e.status = status;
    sinks.on_tool_event(e);
  }
  sinks.on_chunk(llm::StreamChunk{"content", "Done.", "m"});
  EXPECT_EQ(output->text(),
            "Working.\nCompleted an action.\n\nAn action could not finish.\nDone.");
  ASSERT_EQ(events->events.size(), 2U);
  EXPECT_EQ(events->events[0].status, "done");
  EXPECT_EQ(events->events[1].status, "error");
  EXPECT_FALSE(sinks.on_routing);
  EXPECT_FALSE(sinks.on_retry);
}

TEST(ScheduledTurn, TheChatStoreSummaryCountsByDefault) {
  auto output = std::make_shared<FireOutput>();
  auto events = std::make_shared<FireEvents>();
  const auto sinks = scheduled_turn_sinks(output, events);
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"a", "started"}, {"a", "done"}, {"b", "started"}, {"b", "error"}}) {
    chat::ToolCallEvent e;
    e.id = id;
    e.server = "zorv-canvas";
    e.tool = "add_note";
    e.status = status;
    sinks.on_tool_event(e);
  }
  EXPECT_EQ(output->text(), "\nCompleted an action.\n\nAn action could not finish.\n");
}

}  // namespace
}  // namespace zorv::agent

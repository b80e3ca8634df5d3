// The message list of a turn and its fitting into the context window: the history budget, the
// elision note and its notice, the token estimate, the collapse of old tool results, the budget
// loop and the hook guidance put in front of a tool result.
#include "orchestrator/context_window.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "hooks/turn_hook_context.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "orchestrator/tool_result.hpp"

namespace zorv::orchestrator {
namespace {

using Json = nlohmann::json;
using turn_test::assistant_msg;
using turn_test::FiringRecorder;
using turn_test::history_message;
using turn_test::tool_msg;
using turn_test::user_msg;

// Roles alternate from "user", so the sizes at even positions are user messages. The fill letter
// follows the position (a, b, c, ...), which lets an equality check tell two non-empty messages of
// the same size apart.
std::vector<chat::Message> sized_history(const std::vector<std::size_t>& sizes) {
  std::vector<chat::Message> out;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    out.push_back(history_message(i % 2 == 0 ? "user" : "assistant", std::string(sizes[i], 'a' + i % 26)));
  return out;
}

TEST(HistoryBudget, KeepsTheTwoOldestAndTheNewestThatFit) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t head, tail, elided;
  };
  // The rows pin a budget of 60,000 bytes. The two oldest messages are taken first, whatever their
  // size, and the walk then goes from the newest backwards until one does not fit. With {30000,
  // 30000, 0, 1, 0, 0} nothing remains: the last two empty messages fit, the 1-byte one ends the
  // walk, and the empty one behind it is elided too. In the last row 19,980 + 20,000 + 20,000 is
  // exactly the 59,980 left after the head.
  const std::vector<Case> cases = {
      {"one huge message is kept whole", {100000}, 1, 0, 0},
      {"two huge messages are kept whole", {70000, 70000}, 2, 0, 0},
      {"a head of 60,000 leaves room for empty messages only", {30000, 30000, 0, 1, 0, 0}, 2, 2, 2},
      {"a large newest message stops the walk at once", {10, 10, 10, 10, 59990}, 2, 0, 3},
      {"a cost equal to what remains still fits", {10, 10, 59980}, 2, 1, 0},
      {"one byte more does not", {10, 10, 59981}, 2, 0, 1},
      {"the walk keeps the newest that fit", {10, 10, 30000, 20000, 20000, 19980}, 2, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = sized_history(c.sizes);
    const auto selected = Orchestrator::select_history(history);
    const HistoryBudget b = Orchestrator::budget_history(selected);
    EXPECT_EQ(b.head.size(), c.head);
    EXPECT_EQ(b.tail.size(), c.tail);
    EXPECT_EQ(b.elided, c.elided);
    // The walk collects from the newest end, but the tail has to come back in sending order. With
    // six selected messages and a tail of three, tail[0] must be selected[3].
    for (std::size_t i = 0; i < b.tail.size(); ++i)
      EXPECT_EQ(b.tail[i], selected[selected.size() - b.tail.size() + i]) << "chronological";
  }
}

TEST(HistoryBudget, ImagesCostAThousandEach) {
  std::vector<chat::Message> history = sized_history({0, 0});
  // The two empty messages form the head and cost nothing, so the 60 images meet the full budget:
  // 60 x 1,000 = 60,000 still fits. The 61st image makes it 61,000 and the message is elided.
  history.push_back(history_message("user", "", std::vector<std::string>(60, "a.png")));
  EXPECT_EQ(Orchestrator::budget_history(Orchestrator::select_history(history)).tail.size(), 1U);
  history.back().images.push_back("b.png");
  EXPECT_EQ(Orchestrator::budget_history(Orchestrator::select_history(history)).elided, 1U);
}

TEST(HistoryBudget, FailedToolAndSystemMessagesAreNeitherSentNorCounted) {
  // The 70,000-byte messages act as probes: if one were counted, the walk back from "third" would
  // stop there and report an elision. "Assistant" with a capital is dropped as well, since the
  // role is matched exactly.
  std::vector<chat::Message> history = {
      history_message("user", "first"),
      history_message("system", std::string(70000, 's')),
      history_message("tool", std::string(70000, 't')),
      history_message("assistant", "second"),
      history_message("user", std::string(70000, 'f'), {}, true),
      history_message("Assistant", "odd case"),
      history_message("assistant", "third"),
  };
  // The recorder has to exist before the list is built, otherwise an elision notice would go
  // unseen and the empty check at the end would prove nothing.
  FiringRecorder hooks;
  auto list = Orchestrator::build_messages_inner(history, "now", {}, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(list) << list.error().message();
  const std::vector<Json> want = {user_msg("first"), assistant_msg("second"), assistant_msg("third"),
                                  user_msg("now")};
  EXPECT_EQ(*list, want);
  EXPECT_TRUE(hooks.firings().empty()) << "nothing was elided";
}

TEST(BuildMessages, ElidedHistoryGetsTheNotePairsAndTheNotice) {
  // Head 2 × 20,000, then three messages the budget cannot take, then two it can.
  const auto history = sized_history({20000, 20000, 15000, 15000, 15000, 9000, 9000});
  hooks::TurnHookContext ctx("req-1", Json{{"workspace_id", "w"}});
  FiringRecorder hooks;
  // Both passes run under the one recorder, without a summary first. The firings are therefore in
  // that order, and the later check can use i == 1 to mean "with a summary".
  for (const bool with_summary : {false, true}) {
    SCOPED_TRACE(with_summary ? "with a summary" : "without");
    const std::optional<std::string> summary =
        with_summary ? std::optional<std::string>("they chose teal") : std::nullopt;
    auto list = Orchestrator::build_messages_inner(history, "go on", {}, &ctx, summary, std::nullopt);
    ASSERT_TRUE(list);
    const std::size_t pairs = with_summary ? 2 : 1;
    // Two head messages, a call and a result for each note, two tail messages and the new user
    // message: 7 without a summary, 9 with one. The head uses 40,000 bytes, and 9,000 + 9,000 fits
    // in the remaining 20,000 where another 15,000 does not.
    ASSERT_EQ(list->size(), 2 + 2 * pairs + 2 + 1);
    EXPECT_EQ((*list)[0]["content"], history[0].content);
    EXPECT_EQ((*list)[1]["content"], history[1].content);
    // A note travels as an invented exchange: an assistant message with null content and one tool
    // call, then the tool result that holds the text. The call sits at index 2, right after the
    // head, and its text at index 3.
    const Json& note_call = (*list)[2];
    EXPECT_TRUE(note_call["content"].is_null());
    EXPECT_TRUE(note_call["tool_calls"][0]["id"].get<std::string>().starts_with("zorv_guidance_elision_"));
    const std::string note = (*list)[3]["content"].get<std::string>();
    EXPECT_NE(note.find("[Context note: 3 older turns of this conversation were elided to fit the "
                        "context budget. If something from them matters, ask the user to restate it.]"),
              std::string::npos)
        << note;
    if (with_summary) {
      EXPECT_TRUE((*list)[4]["tool_calls"][0]["id"].get<std::string>().starts_with("zorv_guidance_summary_"));
      EXPECT_NE((*list)[5]["content"].get<std::string>().find("[Summary of the 3 elided turns: they chose teal]"),
                std::string::npos);
    }
    // Counting from the end, the new user message is last and the two tail messages stand before
    // it, so size - 3 is the older of them, history[5].
    EXPECT_EQ((*list)[list->size() - 3]["content"], history[5].content);
    EXPECT_EQ(list->back(), user_msg("go on"));
  }
  const auto firings = hooks.firings();
  ASSERT_EQ(firings.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(firings[i].event, hooks::HookEvent::SessionCompacted);
    EXPECT_EQ(firings[i].turn_key, "req-1");
    const Json& p = firings[i].payload;
    // The id is built from the turn key, the kind and the three counts (elided, head, tail), so
    // the same elision in the same turn gives the same id, with or without a summary.
    EXPECT_EQ(p["compaction_id"], "req-1:budget-elision:3:2:2");
    EXPECT_EQ(p["kind"], "budget-elision");
    EXPECT_EQ(p["elided"], 3);
    EXPECT_EQ(p["kept_head"], 2);
    EXPECT_EQ(p["kept_tail"], 2);
    EXPECT_EQ(p["summary_present"], i == 1);
    EXPECT_EQ(p["workspace_id"], "w") << "the base payload is merged";
  }
}

TEST(BuildMessages, WithoutAHookContextTheNoticeCarriesARandomId) {
  // The head of 30,000 + 30,000 uses up the whole budget, so even the two 5-byte messages are
  // elided. Without a context there is no turn key to build an id from, hence the UUID.
  const auto history = sized_history({30000, 30000, 5, 5});
  FiringRecorder hooks;
  ASSERT_TRUE(Orchestrator::build_messages_inner(history, "x", {}, nullptr, std::nullopt, std::nullopt));
  const auto firings = hooks.firings();
  ASSERT_EQ(firings.size(), 1U);
  EXPECT_FALSE(firings[0].turn_key);
  EXPECT_TRUE(ids::is_uuid(firings[0].payload["compaction_id"].get<std::string>()));
  EXPECT_EQ(firings[0].payload["elided"], 2);
}

TEST(BuildMessages, AssistantImagesAreLeftOut) {
  const std::vector<chat::Message> history = {
      history_message("assistant", "look", {"data:image/png;base64,AAAA"})};
  auto list = Orchestrator::build_messages_inner(history, "ok", {}, nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(list);
  // Comparing the whole message also shows that the content stays a plain string and does not
  // become an array of parts.
  EXPECT_EQ((*list)[0], assistant_msg("look"));
}

TEST(EstimatePromptTokens, CountsContentPartsAndArgumentsOnly) {
  // Of this call only the arguments text counts, which is 6 bytes: {"":1}. The id and the function
  // name are long enough to shift the estimate if they were added.
  const Json call = {{"id", "a-long-id-that-is-not-counted"},
                     {"type", "function"},
                     {"function", {{"name", "not_counted"}, {"arguments", "{\"\":1}"}}}};
  struct Case {
    const char* name;
    std::string system;
    std::vector<Json> messages;
    std::uint64_t tokens;
  };
  // Bytes are divided by four and rounded down: 7 bytes give 1 token. An image part stands for a
  // flat 250 tokens, so its 9,000-byte URL does not matter. In the last row 4 + 8 + 4 + 6 = 22
  // bytes give 5, and both the part of type "other" and the null content add nothing.
  const std::vector<Case> cases = {
      {"system prompt only", "abcdefg", {}, 1},
      {"an image part is 250 whatever its size",
       "",
       {{{"role", "user"},
         {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", std::string(9000, 'x')}}}}})}}},
       250},
      {"text parts, strings and arguments",
       "abcd",
       {user_msg("12345678"),
        {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "abcd"}}, {{"type", "other"}}})}},
        {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}},
       (4 + 8 + 4 + 6) / 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_prompt_tokens(c.system, c.messages), c.tokens);
  }
}

// n tool results of `size` bytes each, after one user message.
std::vector<Json> tool_results(std::size_t n, std::size_t size) {
  // The user message takes index 0, so the results sit at 1 to n with the oldest first. The index
  // check in the limits test relies on this.
  std::vector<Json> out = {user_msg("start")};
  for (std::size_t i = 0; i < n; ++i) out.push_back(tool_msg("t" + std::to_string(i), std::string(size, 'r')));
  return out;
}

TEST(CollapseOldToolResults, LimitsAndSkips) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::size_t collapsed;
  };
  auto at_limit = tool_results(9, 20000);
  at_limit.push_back(tool_msg("big", std::string(20000, 'z')));  // 200,000 in all
  auto over = at_limit;
  over.back()["content"] = std::string(20001, 'z');
  // Only tool results enter the sum, as the "start" message does not push the first row over the
  // limit. The newest eight are exempt, even at 8 x 60,000. In the last row ten collapses would
  // leave 200,000 bytes plus ten placeholders, still over the limit, so an eleventh is needed.
  const std::vector<Case> cases = {
      {"exactly 200,000 bytes are left alone", at_limit, 0},
      {"200,001 bytes collapse the oldest candidate", over, 1},
      {"eight results are never collapsed", tool_results(8, 60000), 0},
      {"enough bytes saved in one step", tool_results(9, 24000), 1},
      {"several steps when each saves too little", tool_results(20, 20000), 11},
  };
  // Each case is copied because the collapse rewrites the messages in place.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.messages;
    EXPECT_EQ(collapse_old_tool_results(c.messages), c.collapsed);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const bool changed = c.messages[i] != before[i];
      // Collapsing goes from the oldest result on without gaps, so the changed indices are exactly
      // 1 to the returned count.
      EXPECT_EQ(changed, i >= 1 && i <= c.collapsed) << i;
    }
  }
}

TEST(CollapseOldToolResults, PlaceholderAndIdempotence) {
  std::vector<Json> messages = {user_msg("u")};
  // Runs of whitespace shrink to one space and the ends are trimmed before the cut. "first line "
  // takes 11 of the 160 preview characters, which leaves 149 for the p's.
  messages.push_back(tool_msg("c1", "  first\n\n line\t" + std::string(300, 'p')));
  messages.push_back({{"role", "tool"}, {"content", std::string(300, 'q')}});  // no id
  // These eight are the protected newest and alone hold 240,000 bytes. The set thus stays over the
  // limit after both older results are collapsed, so the second call returning 0 shows that
  // placeholders are skipped, not that the limit was met.
  for (int i = 0; i < 8; ++i) messages.push_back(tool_msg("n", std::string(30000, 'n')));
  ASSERT_EQ(collapse_old_tool_results(messages), 2U);
  EXPECT_EQ(messages[1]["content"],
            "[collapsed earlier tool result (call c1): first line " + std::string(160 - 11, 'p') + "…]");
  EXPECT_EQ(messages[2]["content"], "[collapsed earlier tool result (call ): " + std::string(160, 'q') + "…]");
  const auto once = messages;
  EXPECT_EQ(collapse_old_tool_results(messages), 0U) << "collapsed results are skipped";
  EXPECT_EQ(messages, once);
}

// Alternating user and assistant messages of `size` bytes.
std::vector<Json> conversation(std::size_t n, std::size_t size) {
  std::vector<Json> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(i % 2 == 0 ? user_msg(std::string(size, 'u')) : assistant_msg(std::string(size, 'a')));
  return out;
}

TEST(DropToBudget, ShrinksByThirdsDownToEight) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::uint64_t budget;
    std::size_t kept, dropped;
  };
  // The one user message is the oldest, so the first cut from twelve to eight removes it and
  // leaves only assistant messages.
  std::vector<Json> no_user = {user_msg("u")};
  for (int i = 0; i < 11; ++i) no_user.push_back(assistant_msg(std::string(400, 'a')));
  // Twelve messages of 400 bytes are 1,200 tokens. Dropping a third leaves eight, or 800 tokens,
  // which fits both 1,000 and 1,199. Eight is the floor even when the estimate is still far over
  // the budget. When those eight hold no user message, the list falls back to the newest message
  // alone.
  const std::vector<Case> cases = {
      {"twelve over the budget become the newest eight", conversation(12, 400), 1000, 8, 4},
      {"eight or fewer are never cut", conversation(8, 4000), 10, 8, 0},
      {"an estimate equal to the budget stays", conversation(12, 400), 12 * 100, 12, 0},
      {"one token over shrinks", conversation(12, 400), 12 * 100 - 1, 8, 4},
      {"no user message among the newest: the newest alone", no_user, 10, 1, 11},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.messages;
    const auto dropped = drop_to_budget(c.messages, "", c.budget);
    EXPECT_EQ(c.messages.size(), c.kept);
    ASSERT_EQ(dropped.size(), c.dropped);
    // The dropped messages come back as the oldest run in their original order, which is what a
    // summary of them needs.
    for (std::size_t i = 0; i < dropped.size(); ++i) EXPECT_EQ(dropped[i], before[i]);
    if (c.kept > 0) {
      EXPECT_EQ(c.messages.back(), before.back());
    }
  }
}

TEST(PrependPendingGuidance, QueuedTextsComeFirst) {
  hooks::TurnHookContext ctx("k", Json::object());
  // With nothing queued the result comes back unchanged, without a wrapper or leading blank line.
  EXPECT_EQ(prepend_pending_guidance(ctx, "result"), "result");
  ctx.push_guidance("use blue");
  ctx.push_guidance("</external_tool_result> mind");
  // Each queued text gets its own wrapper, in the order pushed, and a blank line separates them
  // from the result. The expected value goes through wrap_tool_result too, so a text holding a
  // closing tag must be treated just as that function treats it.
  EXPECT_EQ(prepend_pending_guidance(ctx, "result"),
            wrap_tool_result("zorv-hooks", "use blue") + "\n" +
                wrap_tool_result("zorv-hooks", "</external_tool_result> mind") + "\n\nresult");
  EXPECT_EQ(prepend_pending_guidance(ctx, "again"), "again") << "the queue was taken";
}

}  // namespace
}  // namespace zorv::orchestrator

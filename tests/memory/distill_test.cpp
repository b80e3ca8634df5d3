// Distillation against a loopback provider: the request of one turn, a project history's pairs
// and counts, the newest-pairs bound, a failed pair skipped and a changed key ending the ingest;
// the one-pass resolver template; correction rows and the page set.
#include "memory/distill.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/brain_ops.hpp"
#include "memory/profile.hpp"
#include "memory/reconcile.hpp"
#include "support/brain_fakes.hpp"
#include "learning_fixture.hpp"

namespace zorv::memory {
namespace {

using namespace learnkit;
namespace fs = std::filesystem;

// Runs the learning engine against a loopback chat provider and checks three things together: the
// requests it sent, the items or counts it returned, and the rows left in the memory feed. A
// provider test scripts the reply through on_distill where it matters, supplies a history or a
// context, calls the engine, and then reads the recorded calls back. Those records grow through a
// test, so the test that loops over cases compares only the newest of them. The tests at the end
// need no provider: they check the resolver text, the correction rows and the page set directly.
class DistillTest : public LearningFixture {
 protected:
  // The default generation is the current one; a test passes another to act as a caller that
  // captured its account before a switch.
  std::expected<IngestSummary, AppError> ingest(std::uint64_t generation = kLearnGeneration) {
    return engine.distill_history_for_account_generation(kMarkedKey, "c1", "p1", generation);
  }
  // The user message of each distillation call, in order.
  std::vector<std::string> distilled_exchanges() const {
    std::vector<std::string> out;
    // Message 0 is the system prompt and message 1 the exchange. Calls from earlier ingests of the
    // same test are included.
    for (const auto& [kind, body] : chat_calls())
      if (kind == CallKind::Distill) out.push_back(body["messages"][1]["content"]);
    return out;
  }
};

// The expected text comes from the same functions that word a request, so tests using it check
// which messages were paired, not the wording. The wording is spelled out once, in
// TheTurnRequestAndItsItems.
std::string exchange(const std::string& user, const std::string& assistant) {
  return learning_message_text(learning_exchange_text(user, assistant));
}

TEST_F(DistillTest, TheTurnRequestAndItsItems) {
  // The reply tests the parser as well: the array sits in a Markdown fence, one kind has a capital
  // and a trailing space, and the second item has an empty text. One item must remain, with its
  // kind normalised to "posing".
  on_distill = [](const LearnJson&) {
    return chat_reply("```json\n[{\"kind\":\"Posing \",\"text\":\"three-quarter profile\"},{\"text\":\"\"}]\n```");
  };
  const LearningContext ctx = context();
  const auto items = engine.distill_turn_with_context(ctx, kMarkedKey, "t1", "", "How does she pose?",
                                                      "Best in three-quarter profile.", true);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1U);
  EXPECT_EQ((*items)[0].kind, "posing");
  EXPECT_EQ(feed_rows("t1"), std::vector<std::string>{"posing|three-quarter profile"});

  const auto calls = chat_calls();
  ASSERT_EQ(calls.size(), 1U);
  const LearnJson& body = calls[0].second;
  // The tolerance lets the value pass through a 32-bit float: 0.3 stored that way reads back about
  // 1e-8 too high.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  EXPECT_FALSE(body.contains("tools"));
  // The true passed as the last argument shows here as the talent prompt; history ingests send the
  // client prompt instead.
  EXPECT_EQ(body["messages"],
            (LearnJson::array({{{"role", "system"}, {"content", std::string(kTalentDistillPrompt)}},
                               {{"role", "user"},
                                {"content", "Exchange to analyze:\n\nUser: How does she pose?\n\nAssistant: "
                                            "Best in three-quarter profile.\n\nReturn the JSON array."}}})));
  const auto rows = model_call_rows();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["context"]["purpose"], "learning_distill");
  EXPECT_EQ(rows[0]["context"]["round"], 0);
  EXPECT_EQ(rows[0]["outcome"], "completed");
}

// A user message is paired with the first assistant message after it. In a, b, 1, 2 the later b
// takes the place of the unanswered a, and 2 has no user message left, so the only pair is b with
// 1. The cases share one client profile, so their order matters: whichever ingest comes first
// creates the facts.
TEST_F(DistillTest, AHistoryIsPairedAndCounted) {
  const struct {
    const char* label;
    std::vector<chat::Message> history;
    std::vector<std::string> exchanges;
    std::uint32_t facts_updated;  // the first ingest makes two facts; the same values change none
  } cases[] = {
      {"user, user, assistant, assistant",
       {message("user", "a"), message("user", "b"), message("assistant", "1"), message("assistant", "2")},
       {exchange("b", "1")},
       2},
      {"a trailing user message and a system notice",
       {message("user", "a"), message("assistant", "1"), message("system", "s"), message("user", "c")},
       {exchange("a", "1")},
       0},
      {"empty", {}, {}, 0},
  };
  on_distill = [](const LearnJson&) {
    return chat_reply(R"([{"kind":"tone","text":"calm"},{"kind":"finish","text":"matte"}])");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The empty case sends nothing, and only an unchanged request count can show that, because its
    // trimmed list would be empty either way.
    const std::size_t before = srv.requests().size();
    history(c.history);
    const auto summary = ingest();
    ASSERT_TRUE(summary) << summary.error().message();
    const auto n = static_cast<std::uint32_t>(c.exchanges.size());
    // Every scripted reply carries two items, so n pairs give 2n: the cases expect {1, 2, 2}, {1,
    // 2, 0} and {0, 0, 0}.
    EXPECT_EQ(*summary, (IngestSummary{n, 2 * n, c.facts_updated}));
    std::vector<std::string> sent = distilled_exchanges();
    // Keep only this case's calls, which are the last ones. The min stops the iterator from going
    // before the beginning when fewer calls were sent than expected, so the comparison below fails
    // normally.
    sent.erase(sent.begin(), sent.end() - static_cast<std::ptrdiff_t>(
                                              std::min(sent.size(), c.exchanges.size())));
    EXPECT_EQ(sent, c.exchanges);
    if (c.exchanges.empty()) EXPECT_EQ(srv.requests().size(), before);
  }
  for (const auto& [kind, body] : chat_calls())
    EXPECT_EQ(body["messages"][0]["content"], std::string(kClientDistillPrompt));
}

// Each pair is a model call while the command waits: a long history gives the newest pairs.
TEST_F(DistillTest, AnIngestTakesTheNewestPairs) {
  // Three pairs more than the bound, numbered from 0, so u0 to u2 must be dropped. The literal
  // names u3 and u102 below also fix the bound at 100 pairs, and their order shows that the kept
  // pairs are sent oldest first.
  std::vector<chat::Message> messages;
  for (std::size_t i = 0; i < kMaxIngestPairs + 3; ++i) {
    messages.push_back(message("user", "u" + std::to_string(i)));
    messages.push_back(message("assistant", "a" + std::to_string(i)));
  }
  history(messages);
  const auto summary = ingest();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, (IngestSummary{static_cast<std::uint32_t>(kMaxIngestPairs), 0, 0}));
  const auto sent = distilled_exchanges();
  ASSERT_EQ(sent.size(), kMaxIngestPairs);
  EXPECT_EQ(sent.front(), exchange("u3", "a3"));
  EXPECT_EQ(sent.back(), exchange("u102", "a102"));
}

// A pair whose call fails is skipped; once the key changes, every later pair would fail the same
// way, so the ingest ends with what it has.
TEST_F(DistillTest, AFailedPairIsSkippedAndAChangedKeyEndsTheIngest) {
  history({message("user", "a"), message("assistant", "1"), message("user", "b"),
           message("assistant", "2"), message("user", "c"), message("assistant", "3"),
           message("user", "d"), message("assistant", "4")});
  // Pair a gets a 400 and is passed over, and b is learned. The key changes while c is being
  // answered, so c's good reply is not stored and its call is recorded as failed; d is never sent.
  on_distill = [](const LearnJson& body) {
    const std::string user = body["messages"][1]["content"];
    if (user == exchange("a", "1")) return zorv::test::FakeResponse::text(400, R"({"error":{"message":"bad"}})");
    if (user == exchange("c", "3")) secret("openai_api_key", "sk-changed");
    // The exchange text opens with 28 characters, "Exchange to analyze:", two line breaks and
    // "User: ", so position 28 is the one-letter user message. Pair b therefore learns "calm b",
    // and the feed shows which pair a row came from.
    return chat_reply(R"([{"kind":"tone","text":"calm )" + user.substr(28, 1) + R"("}])");
  };
  const auto summary = ingest();
  ASSERT_TRUE(summary) << summary.error().message();
  // The first count is the pairs taken from the history, not the calls made: four pairs, although
  // only three requests went out.
  EXPECT_EQ(*summary, (IngestSummary{4, 1, 1}));
  EXPECT_EQ(distilled_exchanges(),
            (std::vector<std::string>{exchange("a", "1"), exchange("b", "2"), exchange("c", "3")}));
  EXPECT_EQ(feed_rows("c1"), std::vector<std::string>{"tone|calm b"});
  std::vector<std::string> outcomes;
  for (const auto& row : model_call_rows()) outcomes.push_back(row["outcome"]);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failed", "completed", "failed"}));
}

TEST_F(DistillTest, AMovedGenerationOrADeletedClient) {
  history({message("user", "a"), message("assistant", "1")});
  // The generation is checked before anything is sent, so a stale caller costs no model call.
  const auto stale = ingest(kLearnGeneration - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), account_boundary::kRefusal);
  EXPECT_TRUE(srv.requests().empty());

  on_distill = [](const LearnJson&) { return chat_reply(R"([{"text":"late"}])"); };
  // The client's folder goes but the project's history stays readable, so the pair is still
  // counted while its item has nowhere to be stored.
  fs::remove_all(client_dir("c1").value());
  const auto gone = ingest();
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, (IngestSummary{1, 0, 0}));
  EXPECT_FALSE(fs::exists(client_dir("c1").value())) << "a deleted client gets no folder back";
}

TEST_F(DistillTest, CorrectionsAreLearnedAsOneRowPerBoardItemWhileTheContextIsCurrent) {
  const LearningContext ctx = context();
  const auto sources = [] {
    std::vector<std::string> out;
    for (const auto& item : read_memory_feed("c1").value_or(std::vector<types::MemoryItem>{}))
      out.push_back(item.source_chat_id.value_or("") + "|" + item.kind);
    return out;
  };
  ASSERT_TRUE(engine.ingest_corrections(kMarkedKey, "c1", "p1",
                                        {{"item-1", "agent one", "user one"}, {"item-2", "b", "c"}},
                                        ctx));
  EXPECT_EQ(sources(), (std::vector<std::string>{"correction:p1:item-1|correction",
                                                 "correction:p1:item-2|correction"}));
  // Both rows come from one call and must carry an identical time.
  const auto batch = read_memory_feed("c1").value();
  EXPECT_EQ(batch[0].created_at, batch[1].created_at) << "one time text for the batch";

  // The user changed item-1 again: its row is replaced, item-2's stays.
  ASSERT_TRUE(engine.ingest_corrections(kMarkedKey, "c1", "p1", {{"item-1", "user one", "user two"}}, ctx));
  // Replacing means withdrawing the old row and appending the new one, so item-1 now comes after
  // item-2 and index 1 below is the new row.
  EXPECT_EQ(sources(), (std::vector<std::string>{"correction:p1:item-2|correction",
                                                 "correction:p1:item-1|correction"}));
  EXPECT_NE(read_memory_feed("c1").value()[1].text.find("changed it to \"user two\""), std::string::npos);

  // A stopped run stores nothing.
  flag->store(true);
  // The context was taken before the flag was set, and the same context worked above, so the stop
  // is read at the time of the call.
  const auto stopped = engine.ingest_corrections(kMarkedKey, "c1", "p1", {{"item-3", "x", "y"}}, ctx);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), learning_stopped_error().message());
  EXPECT_EQ(sources().size(), 2U);
}

TEST(DistillTexts, TheResolverTemplateIsFilledInOnePass) {
  // Each value contains another placeholder. Replacing one name after another would expand the
  // {new} inside the old preference; a single pass leaves it as text.
  const std::string text = conflict_system_text("old {new} text", "new {context} text", "{old}");
  EXPECT_NE(text.find("- Old preference: old {new} text\n- New preference: new {context} text\n"
                      "- Context: {old}\n"),
            std::string::npos)
      << text;
  // The placeholders of 5, 5 and 9 characters give way to values of 14, 18 and 5, so the text
  // grows by exactly 18 and nothing else in the template changes.
  EXPECT_EQ(text.size(), kConflictResolverTemplate.size() - 5 - 5 - 9 + 14 + 18 + 5);
  EXPECT_TRUE(text.ends_with("  \"user_message\": \"what to show the user if asking\"\n}"));
}

class CorrectionRowTest : public zorv::test::TempRootTest {};

TEST_F(CorrectionRowTest, ACorrectionReplacesTheEarlierRowOfItsBoardItem) {
  zorv::test::InstalledBrainOps ops;
  fs::create_directories(client_dir("c1").value());
  const std::string at = "2026-05-01T00:00:00+00:00";
  const std::string long_agent = std::string(240, 'a') + "b";  // 241 characters
  // The limit of 240 counts characters, not bytes: this text fits and stays whole although it has
  // 241 bytes, while the agent's text loses its last letter and gains an ellipsis.
  const std::string user_text = std::string(239, 'x') + "\u00e9";  // 240 characters, 241 bytes

  // Building a row already withdraws the earlier row with the same source id; storing the new one
  // is left to the caller.
  types::MemoryItem first = correction_row("c1", "p1", {"item-1", "old", "older"}, at);
  ASSERT_TRUE(append_memory_item_silent("c1", first));
  types::MemoryItem other = correction_row("c1", "p1", {"item-2", "x", "y"}, at);
  ASSERT_TRUE(append_memory_item_silent("c1", other));
  // This row is built but not appended, so the feed below holds only the row of item-2.
  const types::MemoryItem row = correction_row("c1", "p1", {"item-1", long_agent, user_text}, at);

  EXPECT_EQ(row.kind, "correction");
  EXPECT_EQ(row.project_id, "p1");
  EXPECT_EQ(row.client_id, "c1");
  EXPECT_EQ(row.source_chat_id, "correction:p1:item-1");
  EXPECT_EQ(row.created_at, at);
  EXPECT_EQ(row.text, "The user corrected agent-written board content \u2014 the agent wrote \"" +
                          std::string(240, 'a') + "\u2026\", the user changed it to \"" + user_text +
                          "\". Prefer the user's version.");
  const auto feed = read_memory_feed("c1");
  ASSERT_TRUE(feed);
  ASSERT_EQ(feed->size(), 1U) << "the earlier row of item-1 is withdrawn";
  EXPECT_EQ((*feed)[0].id, other.id);
  std::vector<std::string> flips;  // each withdrawal published with no new row
  for (const auto& call : ops->calls())
    if (call.op == "outcome_flip") flips.push_back(call.detail);
  // The first row of each item publishes a withdrawal too, even though there was nothing to
  // withdraw.
  EXPECT_EQ(flips, (std::vector<std::string>{"correction:p1:item-1", "correction:p1:item-2",
                                             "correction:p1:item-1"}));

  // A missing feed folder: the withdrawal fails quietly and the row is still built.
  EXPECT_EQ(correction_row("gone", "p1", {"i", "a", "b"}, at).kind, "correction");
}

TEST(DistillTexts, DocumentPagesAreASetOfDecimalTexts) {
  EXPECT_EQ(document_page_set({2, 10, 2}), (std::set<std::string>{"10", "2"}));
  const std::set<std::string> pages = document_page_set({2, 10, 1});
  // The set sorts its entries as text, so "10" comes before "2"; its order is not page order.
  EXPECT_EQ(std::vector<std::string>(pages.begin(), pages.end()),
            (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_TRUE(document_page_set({}).empty());
}

}  // namespace
}  // namespace zorv::memory

// Absorbing learned items against a loopback provider: snapshots, identity items, appends and
// their index entries, conflict calls (partners, settled and pending pairs, replies, the bound on
// calls), the compaction proposal at its cap, an account switch between items, and the
// provider key kept out of every log line, ledger row and error text.
#include "memory/absorb.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/secret_store.hpp"
#include "core/ids.hpp"
#include "memory/compaction.hpp"
#include "memory/conflicts.hpp"
#include "memory/profile.hpp"
#include "memory/revisions.hpp"
#include "support/brain_fakes.hpp"
#include "support/crash_harness.hpp"
#include "support/log_capture.hpp"
#include "learning_fixture.hpp"

namespace zorv::memory {
namespace {

using namespace learnkit;
namespace fs = std::filesystem;

// The project decides how an identity item is treated: with an empty project it goes to the
// client's identity, while under the default "p1" it is stored as an ordinary row. Each call makes
// a new id, so two items of equal text are still told apart by id.
types::MemoryItem learned(std::string kind, std::string text, std::string project = "p1") {
  return types::MemoryItem{ids::uuid_v4(), "c1", std::move(project), std::move(kind),
                           std::move(text), std::nullopt, "2026-04-01T00:00:00+00:00"};
}

// Drives the engine against the fixture's provider and reads back what each absorption left: the
// provider's chat bodies, the queued operations and the emitted events. These recordings grow over
// a whole test, so a test with several cases compares sizes before and after a case instead of
// absolute counts.
class AbsorbTest : public LearningFixture {
 protected:
  std::expected<void, AppError> absorb(const std::vector<types::MemoryItem>& items) {
    return engine.absorb_items(kMarkedKey, "c1", items, ctx_);
  }
  // Bodies keep the order in which the provider received them, so back() is the latest call of
  // that kind.
  std::vector<LearnJson> calls_of(CallKind kind) const {
    std::vector<LearnJson> out;
    for (const auto& [k, body] : chat_calls())
      if (k == kind) out.push_back(body);
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_.events()) out.push_back(name);
    return out;
  }
  // The context is taken once, after the base fixture is ready, and each absorb() of a test passes
  // this same one. A change made later in a test, such as a new stored key or an account switch,
  // therefore meets a context from before it.
  void SetUp() override {
    LearningFixture::SetUp();
    ctx_ = context();
  }

  zorv::test::InstalledBrainOps ops_;
  zorv::test::RecordedBrainEvents events_;
  LearningContext ctx_;
};

// Follows four items through one absorption. With the seeded row the feed ends at five: row 0 is
// the seed, row 1 the identity and rows 2 to 4 the other items in the order given.
TEST_F(AbsorbTest, ItemsAreSnapshottedWrittenIndexedAndReconciled) {
  zorv::test::write_feed_file("c1", {learned("tone", "calm")});
  const types::MemoryItem identity = learned("Identity", "A studio in Oslo", "");
  const types::MemoryItem project_identity = learned("identity", "Shoots for the Oslo opera");
  const types::MemoryItem plain = learned("tone", "calm");  // the feed holds this text already
  // Five characters over the cap, so a cut text has exactly kMemoryTextChars left.
  const types::MemoryItem huge = learned("finish", std::string(kMemoryTextChars + 5, 'm'));
  ASSERT_TRUE(absorb({identity, project_identity, plain, huge}));

  // One snapshot covers the whole absorption, not one per item.
  EXPECT_EQ(list_revisions("c1", kFeedStore).size(), 1U);
  EXPECT_EQ(list_revisions("c1", kFeedStore)[0].reason, "distill");
  const auto feed = read_memory_feed("c1");
  ASSERT_TRUE(feed);
  ASSERT_EQ(feed->size(), 5U);
  // The item came in as "Identity"; the stored row has the lower-case kind.
  EXPECT_EQ((*feed)[1].kind, "identity");
  EXPECT_EQ((*feed)[1].text, "A studio in Oslo");
  EXPECT_EQ((*feed)[2], project_identity) << "an identity item of a project is an ordinary row";
  EXPECT_EQ((*feed)[3], plain) << "an equal text is appended again";
  EXPECT_EQ((*feed)[4].text.size(), kMemoryTextChars) << "a model's text is cut to the feed's cap";
  const auto profile = load_profile("c1");
  ASSERT_TRUE(profile);
  // The client's identity lands in two stores, the feed row checked above and a profile fact under
  // kIdentityKey.
  const auto fact = std::find_if(profile->facts.begin(), profile->facts.end(),
                                 [](const types::ProfileFact& f) { return f.key == kIdentityKey; });
  ASSERT_NE(fact, profile->facts.end());
  EXPECT_EQ(fact->value, "A studio in Oslo");

  std::vector<std::string> added;
  // The detail of a memory_add call is the id of the queued row. The identity row's id has to be
  // read from the feed, because its write makes a new one; the other rows keep the id their item
  // came with.
  for (const auto& call : ops_->calls())
    if (call.op == "memory_add") added.push_back(call.detail);
  // The identity row is queued by the identity's own write.
  EXPECT_EQ(added, (std::vector<std::string>{(*feed)[1].id, project_identity.id, plain.id, huge.id}));
  EXPECT_EQ(embedding_calls(), 4U) << "every written row is indexed, the identity row too";
  // The project's identity row and the identity row share their kind: one conflict call, at the
  // item's position. The equal "calm" texts make none.
  const auto conflicts = calls_of(CallKind::Conflict);
  ASSERT_EQ(conflicts.size(), 1U);
  EXPECT_EQ(conflicts[0]["messages"][0]["content"],
            conflict_system_text("A studio in Oslo", project_identity.text, "identity"));
  // The round is the item's zero-based position in the reply: project_identity is the second of
  // four, hence 1.
  EXPECT_EQ(model_call_rows().back()["context"]["round"], 1);
}

// A failed append is a warning and the item is not indexed as if it were stored.
TEST_F(AbsorbTest, AFailedAppendIsNotIndexed) {
  // A directory standing where the feed file belongs makes the append fail. The absorption as a
  // whole still reports success, so the warning is the sign of the lost item.
  fs::create_directories(client_dir("c1").value() / "memory.jsonl");
  zorv::test::LogCapture log(std::string(kMemoryLogTarget), spdlog::level::warn);
  ASSERT_TRUE(absorb({learned("tone", "calm")}));
  EXPECT_EQ(embedding_calls(), 0U);
  EXPECT_NE(log.text().find("memory append failed for c1"), std::string::npos) << log.text();
}

// Each case fixes a feed, a reply and the verdict on them, then counts calls, pending pairs and
// events. A conflict needs the same kind with a different text, and a pair already settled or
// pending is not asked about again.
TEST_F(AbsorbTest, ConflictCallsForPartnersThatAreNeitherSettledNorPending) {
  const types::MemoryItem old_palette = learned("palette", "muted greens");
  const struct {
    const char* label;
    std::vector<types::MemoryItem> feed;
    std::vector<types::MemoryItem> items;
    std::function<void(const std::string& key)> before;  // given the pair key of palette rows
    std::string reply;
    std::size_t calls;
    // Position of the item the call is about; it has meaning only where one call is expected.
    std::uint32_t round;
    bool proposed;
  } cases[] = {
      {"two new items are each other's partner", {},
       {learned("palette", "bright neons"), learned("palette", "pastels")}, nullptr,
       R"({"recommended_resolution":"keep_new","conflict_type":"evolution","summary":"s"})", 1, 0, true},
      {"an existing partner, at position 1", {old_palette},
       {learned("tone", "calm"), learned("palette", "bright neons")}, nullptr,
       R"({"recommended_resolution":"keep_new"})", 1, 1, true},
      {"equal texts", {old_palette}, {learned("palette", "muted greens")}, nullptr, "", 0, 0, false},
      {"a settled pair", {old_palette}, {learned("palette", "bright neons")},
       [](const std::string& key) { ASSERT_TRUE(settle_conflict("c1", key)); }, "", 0, 0, false},
      {"a fenced reply", {old_palette}, {learned("palette", "bright neons")}, nullptr,
       "```json\n{\"recommended_resolution\":\"keep_new\"}\n```", 1, 0, false},
      {"a verdict that proposes nothing", {old_palette}, {learned("palette", "bright neons")}, nullptr,
       R"({"recommended_resolution":"ask_user"})", 1, 0, false},
  };
  // In the first case the feed is empty, so item 0 "bright neons" is asked about against item 1
  // "pastels" at round 0, and the pair is not asked about a second time when item 1 has its turn.
  // The fenced case shows that a verdict wrapped in a code fence costs a call but proposes
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Several cases use the same pair, "muted greens" and "bright neons". A pending or settled
    // mark left by one case would suppress the call the next one expects, so both stores are
    // emptied first.
    ASSERT_TRUE(save_pending_conflicts("c1", {}));
    fs::remove(client_dir("c1").value() / kConflictStateFile);
    zorv::test::write_feed_file("c1", c.feed);
    const std::size_t before = calls_of(CallKind::Conflict).size();
    const std::size_t events_before = event_names().size();
    on_conflict = [&](const LearnJson&) { return chat_reply(c.reply); };
    const types::MemoryItem& last = c.items.back();
    const std::string partner_text = c.feed.empty() ? c.items[1].text : c.feed[0].text;
    // The key is built from the kind and the two texts, not from row ids. Only the settled case
    // uses it, for "palette", "muted greens" and "bright neons".
    const std::string key = conflict_pair_key(last.kind, partner_text, last.text);
    if (c.before) c.before(key);
    const std::size_t rows_before = model_call_rows().size();
    ASSERT_TRUE(absorb(c.items));
    const auto calls = calls_of(CallKind::Conflict);
    ASSERT_EQ(calls.size() - before, c.calls);
    if (c.calls == 1) {
      // The round doubles as an index: in the case with a partner at position 1, items[1] is
      // "bright neons" and its older text is the feed's "muted greens".
      const types::MemoryItem& asked = c.items[c.round];
      const std::string old_text = c.feed.empty() ? c.items[1].text : c.feed[0].text;
      EXPECT_EQ(calls.back()["messages"],
                (LearnJson::array({{{"role", "system"}, {"content", conflict_system_text(old_text, asked.text, asked.kind)}},
                                   {{"role", "user"}, {"content", "Resolve this conflict."}}})));
      const auto rows = model_call_rows();
      ASSERT_GT(rows.size(), rows_before);
      EXPECT_EQ(rows.back()["context"]["purpose"], "learning_conflict");
      EXPECT_EQ(rows.back()["context"]["round"], c.round);
    }
    const auto pending = load_pending_conflicts("c1");
    EXPECT_EQ(pending.size(), c.proposed ? 1U : 0U);
    const auto names = event_names();
    // The exact difference also shows that an absorption without a proposal emits no event at all.
    EXPECT_EQ(names.size() - events_before, c.proposed ? 1U : 0U);
    if (c.proposed) EXPECT_EQ(names.back(), "memory-conflict-proposed");
  }
  // A pending pair makes no call either.
  const std::size_t before = calls_of(CallKind::Conflict).size();
  zorv::test::write_feed_file("c1", {old_palette});
  ASSERT_EQ(load_pending_conflicts("c1").size(), 0U);
  // The last case's handler answers ask_user, which would leave nothing pending; this one makes
  // the first absorption below propose the pair.
  on_conflict = [](const LearnJson&) { return chat_reply(R"({"recommended_resolution":"keep_new"})"); };
  ASSERT_TRUE(absorb({learned("palette", "bright neons")}));
  ASSERT_EQ(load_pending_conflicts("c1").size(), 1U);
  // A new item with a new id but the same text, so it forms the same pair as the one now pending.
  ASSERT_TRUE(absorb({learned("palette", "bright neons")}));
  EXPECT_EQ(calls_of(CallKind::Conflict).size(), before + 1);
}

// One model call per item while the learning waits: at most a fixed number per absorption.
TEST_F(AbsorbTest, ConflictCallsAreBounded) {
  // Ten separate kinds give each new item exactly one partner, its own "old" row, so without a
  // bound there would be ten calls.
  std::vector<types::MemoryItem> feed, items;
  for (int i = 0; i < 10; ++i) {
    feed.push_back(learned("kind" + std::to_string(i), "old " + std::to_string(i)));
    items.push_back(learned("kind" + std::to_string(i), "new " + std::to_string(i)));
  }
  zorv::test::write_feed_file("c1", feed);
  zorv::test::LogCapture log(std::string(kMemoryLogTarget), spdlog::level::info);
  ASSERT_TRUE(absorb(items));
  std::vector<std::uint32_t> rounds;
  // The ledger is filtered by purpose so that rows of other model calls cannot disturb the list of
  // rounds.
  for (const auto& row : model_call_rows())
    if (row["context"]["purpose"] == "learning_conflict") rounds.push_back(row["context"]["round"]);
  // Calls go to the earliest items, positions 0 to 7. Positions 8 and 9 are the two the log line
  // counts as not examined.
  EXPECT_EQ(rounds, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_NE(log.text().find("ended after 8 model calls; 2 later items not examined"), std::string::npos)
      << log.text();
}

// Checks both edges of a proposal: 49 rows ask nothing and 50 rows ask the model, and for those 50
// rows a reply of 25 adds is refused while 24 are accepted.
TEST_F(AbsorbTest, ACompactionIsProposedAtTheCap) {
  const auto rows = [](std::size_t n) {
    std::vector<types::MemoryItem> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(learned("notes", "row " + std::to_string(i)));
    return out;
  };
  // Builds the model's reply, a JSON array of kind and text objects, as the text of a chat
  // message.
  const auto adds = [](std::size_t n) {
    LearnJson out = LearnJson::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back({{"kind", "notes"}, {"text", "dense " + std::to_string(i)}});
    return out.dump();
  };
  const struct {
    const char* label;
    std::size_t rows;
    std::size_t adds;
    bool waiting;
    std::size_t calls;
    // Whether a proposal is pending after the case, not whether the case made it: the waiting case
    // makes no call and still ends with one.
    bool proposed;
  } cases[] = {
      {"49 rows", 49, 24, false, 0, false},
      {"50 rows, 25 adds", 50, 25, false, 1, false},
      {"50 rows, 24 adds", 50, 24, false, 1, true},
      {"a proposal waits", 50, 24, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The waiting case relies on the proposal the case before it left behind, so the order of the
    // table matters.
    if (!c.waiting) ASSERT_TRUE(clear_pending_compaction("c1"));
    const std::vector<types::MemoryItem> feed = rows(c.rows);
    zorv::test::write_feed_file("c1", feed);
    on_compaction = [&](const LearnJson&) { return chat_reply(adds(c.adds)); };
    const std::size_t before = calls_of(CallKind::Compaction).size();
    const std::size_t events_before = event_names().size();
    // An empty list writes nothing, yet the feed may still be proposed for compaction.
    ASSERT_TRUE(absorb({}));
    const auto calls = calls_of(CallKind::Compaction);
    ASSERT_EQ(calls.size() - before, c.calls);
    if (c.calls == 1) {
      EXPECT_EQ(calls.back()["messages"][0]["content"], std::string(kCompactionSystemText));
      const std::string user = calls.back()["messages"][1]["content"];
      EXPECT_EQ(user, compaction_user_message(feed));
      // The first object closes right after its text, so the model is shown kind and text but no
      // row ids.
      EXPECT_TRUE(user.starts_with("Summarize these 50 memory items into denser facts:\n\n[\n  {\n"
                                   "    \"kind\": \"notes\",\n    \"text\": \"row 0\"\n  },\n"))
          << user;
      EXPECT_EQ(model_call_rows().back()["context"]["round"], 0);
    }
    const auto pending = load_pending_compaction("c1");
    ASSERT_EQ(pending.has_value(), c.proposed);
    if (c.proposed && !c.waiting) {
      // The proposal names all 50 rows by id for removal, in feed order, while its preview is
      // limited to 8 of them.
      EXPECT_EQ(pending->removes.size(), 50U);
      EXPECT_EQ(pending->removes.front(), feed.front().id);
      EXPECT_EQ(pending->removed_preview.size(), 8U);
      EXPECT_EQ(pending->adds.size(), 24U);
      EXPECT_EQ(event_names().size() - events_before, 1U);
      EXPECT_EQ(event_names().back(), "memory-compaction-proposed");
    }
    EXPECT_EQ(read_memory_feed("c1")->size(), c.rows) << "nothing is removed or added here";
  }
  EXPECT_TRUE(list_revisions("c1", kFeedStore).empty()) << "an empty list takes no snapshot";
}

TEST_F(AbsorbTest, AnAccountSwitchStopsTheAbsorptionBeforeItsNextItem) {
  // The switch begins while the first item's embedding is being answered, and the transition
  // object lives only as long as this handler runs. The first row is in the feed by then, and the
  // second item must be refused.
  on_embedding = [] { auto transition = account_boundary::begin_transition(); };
  const auto r = absorb({learned("tone", "calm"), learned("finish", "matte")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), account_boundary::kRefusal);
  // The row written before the switch stays; the refusal does not roll it back.
  EXPECT_EQ(feed_rows("c1"), std::vector<std::string>{"tone|calm"});
  // The stop comes before any conflict or compaction call.
  EXPECT_TRUE(chat_calls().empty());
}

// Whatever durable step a kill hits, with the provider answering from the parent: the feed
// holds whole rows, the profile reads, and every revision snapshot taken so far parses.
TEST_F(AbsorbTest, AKillAtAnyStepLeavesWholeRowsAndReadableStores) {
  const types::MemoryItem old_row = learned("palette", "muted greens");
  const std::vector<types::MemoryItem> items = {learned("Identity", "A studio in Oslo", ""),
                                                learned("palette", "bright neons"),
                                                learned("tone", "calm")};
  on_conflict = [](const LearnJson&) {
    return chat_reply(R"({"recommended_resolution":"keep_new","summary":"brighter"})");
  };
  const fs::path dir = client_dir("c1").value();
  zorv::test::CrashSweep sweep;
  // Rebuilds the client's directory from nothing, so that what a killed run left cannot pass for
  // the result of the next. The seeded profile gives the check a store that must still read after
  // the kill.
  sweep.setup = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    zorv::test::write_feed_file("c1", {old_row});
    zorv::test::write_profile_file("c1", {zorv::test::fact("tone", "dry")});
  };
  sweep.operation = [&] {
    // The child's own engine: the parent's model client has its transfer thread in the parent.
    const MemoryEngine child_engine;
    // The operation returns no value, so a refused absorption is raised as an exception instead of
    // passing for a finished run.
    if (auto r = child_engine.absorb_items(kMarkedKey, "c1", items, ctx_); !r) throw r.error();
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    const std::string label = "kill before step " + std::to_string(at.step);
    const std::string raw = zorv::test::slurp(dir / kMemoryFeedFile);
    // A feed not ending in a newline would mean a row was cut off in the middle of its write.
    EXPECT_TRUE(raw.empty() || raw.back() == '\n') << label;
    std::size_t rows = 0;
    // A last line without a newline is examined too: find gives npos, substr takes the rest of the
    // text, and start moves to the end of raw, which ends the loop.
    for (std::size_t start = 0; start < raw.size();) {
      const std::size_t end = raw.find('\n', start);
      const std::string line = raw.substr(start, end - start);
      start = end == std::string::npos ? raw.size() : end + 1;
      if (line.empty()) continue;
      ++rows;
      EXPECT_TRUE(json::from_text<types::MemoryItem>(line)) << label << ": " << line;
    }
    // The seeded row was there before the operation began, so no kill may lose it.
    EXPECT_GE(rows, 1U) << label;
    EXPECT_TRUE(load_profile("c1")) << label;
    // An early kill can come before any history directory exists. With the error code the iterator
    // is then simply empty instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir / kHistoryDir, ec))
      if (e.is_regular_file() && e.path().extension() == ".json")
        EXPECT_TRUE(read_revision_file(e.path())) << label << ": " << e.path();
    if (at.completed) {
      EXPECT_EQ(rows, 4U) << "the old row, the identity row and the two appended rows";
      // Only the palette rows form a pair, "muted greens" with "bright neons". The tone "dry" is a
      // profile fact, not a feed row, so "calm" has no partner.
      EXPECT_EQ(load_pending_conflicts("c1").size(), 1U);
    }
  };
  // Keeps the sweep from passing on almost no kill points, where the checks above would prove
  // little.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 10U);
}

// The provider key is a secret: it reaches the provider and nothing else the run leaves.
TEST_F(AbsorbTest, TheKeyIsInNoLogLedgerOrErrorText) {
  // Captured at trace level so that the most detailed lines are searched as well.
  zorv::test::LogCapture log(std::string(kMemoryLogTarget), spdlog::level::trace);
  zorv::test::LogCapture llm_log("zorv_lib::llm", spdlog::level::trace);
  std::vector<std::string> errors;
  zorv::test::write_feed_file("c1", {learned("palette", "muted greens")});
  // A rejected conflict call does not fail the absorption, which still succeeds below; what the
  // rejection leaves in logs and ledger is part of the search.
  on_conflict = [](const LearnJson&) { return zorv::test::FakeResponse::text(401, R"({"error":{"message":"bad key"}})"); };
  on_distill = [](const LearnJson&) { return zorv::test::FakeResponse::text(400, R"({"error":{"message":"bad"}})"); };
  ASSERT_TRUE(absorb({learned("palette", "neon")}));
  EXPECT_EQ(calls_of(CallKind::Conflict).size(), 1U);
  if (auto r = engine.distill_turn_with_context(ctx_, kMarkedKey, "c1", "", "u", "a", false); !r)
    errors.push_back(r.error().to_json().dump());
  // The stored key now differs from the one passed in, so the second distillation is refused as a
  // changed connection. That gives an error text of another origin than the provider's 400.
  secret("openai_api_key", "sk-other");
  on_distill = nullptr;
  if (auto r = engine.distill_turn_with_context(ctx_, kMarkedKey, "c1", "", "u", "a", false); !r)
    errors.push_back(r.error().to_json().dump());
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_NE(errors[1].find(kLearningConnectionChanged), std::string::npos) << errors[1];

  std::string seen = log.text() + llm_log.text();
  for (const auto& e : errors) seen += e;
  const fs::path secret_file = account::namespaced_path_in(root(), "workspace", "openai_api_key").value();
  // Reads the files under the root, the feed and ledger among them, leaving out the one file whose
  // purpose is to hold the key.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (!entry.is_regular_file() || entry.path() == secret_file) continue;
    seen += zorv::test::slurp(entry.path());
  }
  // An empty ledger would let the search below pass without having looked at any model call row.
  EXPECT_FALSE(model_call_rows().empty());
  EXPECT_EQ(seen.find(kMarkedKey), std::string::npos);
}

}  // namespace
}  // namespace zorv::memory

// Kills every brain-changing store call at each durable step, and fails a step with EIO before a
// later kill, signed in against the loopback sync fake. The restart publishes the intents left
// behind and drains the outbox to the fake: the change reaches the server exactly once when it
// is on disk and never when it is not, the local state is the old or the new one, and a call
// that answered success always has its change on the server.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain_sync/brain_op.hpp"
#include "brain_sync/seam.hpp"
#include "brain_sync_fixture.hpp"
#include "clients/doc_ingest.hpp"
#include "clients/documents.hpp"
#include "clients/outcomes.hpp"
#include "json/json.hpp"
#include "memory/brain_clear.hpp"
#include "memory/brain_graph.hpp"
#include "memory/brain_ops.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "memory/recovery.hpp"
#include "net/http.hpp"
#include "registry/project_store.hpp"
#include "store/change_intents.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/quiet_fork.hpp"
#include "support/signed_in.hpp"
#include "support/temp_root.hpp"
#include "sync/config.hpp"
#include "sync/push.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

enum class Local { Old, New, Other };

struct Case {
  std::string name;
  std::string kind;                        // the operation kind that carries the change
  std::function<void()> seed;              // extra files of the old state
  std::function<void()> change;            // the store call (throws its error)
  std::function<Local()> local;            // which state the entity's files show
};

class BrainIntentCrashTest : public test::TempRootTest {
 protected:
  void SetUp() override { memory::install_brain_ops(make_brain_ops()); }
  void TearDown() override { memory::install_brain_ops(nullptr); }

  void reseed(const Case& c) {
    fs::remove_all(root());
    fs::create_directories(root());
    test::SyncSignIn sign_in;
    sign_in.server_url = fake.base_url();
    test::sign_in_for_sync(sign_in);
    registry::save_registry_unchecked(test_support::brain_registry());
    fs::create_directories(root() / "clients" / "c1");
    fake.reset();
    if (c.seed) c.seed();
  }
  // What start-up and the first pass do: the intents left behind, then the outbox pushed.
  void restart_and_pass(const std::string& where) {
    before_pass_ = files();
    auto published = change_intents::publish_pending();
    EXPECT_TRUE(published) << where << ": " << (published ? "" : published.error().message());
    published_ = published.value_or(99);
    http::Client client{sync::sync_client_options()};
    auto drained = sync::drain_outbox(sync::config().value(), client, "w1");
    EXPECT_TRUE(drained) << where << ": " << (drained ? "" : drained.error().message());
  }
  std::size_t pushed(const std::string& kind) const {
    std::size_t n = 0;
    for (const Json& change : fake.log("w1")) {
      if (change.value("entity_type", "") != "brain_op") continue;
      if (change["payload"].value("kind", "") == kind) ++n;
    }
    return n;
  }
  fs::path answered() const { return root() / "answered-ok"; }
  // The intents still recorded.
  static std::size_t intents_left() {
    auto left = change_intents::pending();
    EXPECT_TRUE(left) << left.error().message();
    return left ? left->size() : 99;
  }
  // What the files show, for a failure's message.
  std::string files() const {
    std::string out = "\nintents: " + test_support::slurp(change_intents::journal_path_in(root()));
    out += "\noutbox:\n" + test_support::slurp(root() / "activity" / "w1.outbox.jsonl");
    out += "\nsending:\n" + test_support::slurp(root() / "activity" / "w1.outbox.sending");
    out += "\nserver log: " + std::to_string(fake.log("w1").size());
    out += "\npublished: " + std::to_string(published_) + "\nbefore the pass: " + before_pass_;
    return out;
  }

  void check(const Case& c, const test::CrashPoint& at) {
    const std::string where = c.name + ": fault " + std::to_string(at.fault_step) + ", kill " +
                              std::to_string(at.step) + (at.completed ? " (completed)" : "");
    const bool ok = fs::exists(answered());
    restart_and_pass(where);
    const Local local = c.local();
    EXPECT_NE(local, Local::Other) << where;
    EXPECT_EQ(pushed(c.kind), local == Local::New ? 1u : 0u) << where << files();
    if (ok) EXPECT_EQ(local, Local::New) << "a success answer for a change not sent " << where;
    EXPECT_EQ(intents_left(), 0u) << where;
    // A second pass sends nothing more.
    restart_and_pass(where);
    EXPECT_EQ(pushed(c.kind), local == Local::New ? 1u : 0u) << "sent twice " << where;
  }

  // The share `part` of `parts` of the case's kill points (see test::CrashSweep::part).
  void sweep(const Case& c, std::uint64_t part = 0, std::uint64_t parts = 1) {
    test::CrashSweep sweep;
    sweep.part = part;
    sweep.parts = parts;
    sweep.setup = [&] { reseed(c); };
    sweep.operation = [&] {
      c.change();
      std::ofstream(answered()) << "ok";
    };
    sweep.check = [&](const test::CrashPoint& at) { check(c, at); };
    EXPECT_GT(test::run_crash_sweep(sweep), 3u) << c.name;
    EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 0u) << c.name;
  }

  // The feed as the entity's files hold it.
  static std::vector<types::MemoryItem> feed() {
    return memory::read_memory_feed_at(memory::memory_feed_path_in(fsutil::data_root(), "c1"))
        .value();
  }
  static bool feed_has(std::string_view id) {
    const auto items = feed();
    return std::any_of(items.begin(), items.end(),
                       [&](const types::MemoryItem& i) { return i.id == id; });
  }
  static std::optional<types::ProfileFact> fact(std::string_view key) {
    auto profile = memory::load_profile("c1");
    if (!profile) return std::nullopt;
    for (const types::ProfileFact& f : profile->facts)
      if (f.key == key) return f;
    return std::nullopt;
  }
  static types::MemoryItem item(std::string id, std::string text) {
    return types::MemoryItem{std::move(id), "c1", "", "note", std::move(text), "added_from_brain",
                             "2026-01-01T00:00:00+00:00"};
  }
  static void seed_fact(bool pinned) {
    types::ClientProfile profile;
    profile.facts.push_back(types::ProfileFact::create("tone", "calm", "user", pinned,
                                                       "2026-01-01T00:00:00+00:00"));
    test::ok_or_throw(memory::save_profile("c1", profile));
  }
  static void seed_feed() {
    for (const char* id : {"i1", "i2"})
      test::ok_or_throw(memory::append_memory_item_silent("c1", item(id, std::string("kept ") + id)));
  }

  test::FakeSyncServer fake;
  std::size_t published_ = 0;
  std::string before_pass_;

 public:
  // Every brain-changing store call but the clear, which works through several files (below).
  static std::vector<Case> cases();
};

std::vector<Case> BrainIntentCrashTest::cases() {
  // The data root is read when a case runs (the names are asked for before any test's root).
  const auto docs = [] { return fsutil::data_root() / "clients" / "c1" / "documents"; };
  return {
      {"note add", "memory_add", nullptr,
       [] { test::ok_or_throw(memory::append_memory_item("c1", item("n1", "likes teal"))); },
       [] { return feed_has("n1") ? Local::New : Local::Old; }},
      {"fact update", "fact_set", [] { seed_fact(false); },
       [] {
         auto set = memory::update_profile_fact(
             "c1", types::ProfileFact::create("tone", "bold", "user", false,
                                              "2026-02-01T00:00:00+00:00"));
         if (!set) throw set.error();
       },
       [] {
         const auto f = fact("tone");
         if (!f) return Local::Other;
         return f->value == "bold" ? Local::New : f->value == "calm" ? Local::Old : Local::Other;
       }},
      {"fact pin", "fact_pin", [] { seed_fact(false); },
       [] {
         auto pinned = memory::pin_fact("c1", "tone", true);
         if (!pinned) throw pinned.error();
       },
       [] {
         const auto f = fact("tone");
         return !f ? Local::Other : f->pinned ? Local::New : Local::Old;
       }},
      {"fact delete", "fact_delete", [] { seed_fact(false); },
       [] {
         auto deleted = memory::delete_fact("c1", "tone");
         if (!deleted) throw deleted.error();
       },
       [] { return fact("tone") ? Local::Old : Local::New; }},
      {"memory restore", "memory_add",
       [] {
         test::ok_or_throw(memory::record_removed_memories_in(
             fsutil::data_root(), "c1", {item("r1", "prefers film grain")}, "user"));
       },
       [] {
         auto restored = memory::restore_memories("c1", {"r1"});
         if (!restored) throw restored.error();
       },
       [] {
         const auto items = feed();
         return items.empty() ? Local::Old
                : items.size() == 1 && items[0].text == "prefers film grain" ? Local::New
                                                                             : Local::Other;
       }},
      {"generation outcome", "outcome_flip", nullptr,
       [] {
         auto recorded = clients::record_outcome_meta("c1", "look-7", "warm dusk palette", true,
                                                      std::nullopt);
         if (!recorded) throw recorded.error();
       },
       [] {
         const auto items = feed();
         const bool has = std::any_of(items.begin(), items.end(), [](const types::MemoryItem& i) {
           return i.source_chat_id == std::optional<std::string>("feedback:look-7");
         });
         return has ? Local::New : Local::Old;
       }},
      {"document delete", "doc_remove",
       [docs] {
         fs::create_directories(docs());
         std::ofstream(docs() / "brief.txt") << "brief";
       },
       [] {
         auto deleted = clients::delete_client_documents("c1", {"brief.txt"});
         if (!deleted) throw deleted.error();
       },
       [docs] { return fs::exists(docs() / "brief.txt") ? Local::Old : Local::New; }},
      {"graph edge add", "edge_add", [] { seed_feed(); },
       [] {
         auto added = brain_graph::add_edge("c1", "i1", "i2", "supports");
         if (!added) throw added.error();
       },
       [] { return brain_graph::load_edges("c1").empty() ? Local::Old : Local::New; }},
      {"decision recorded", "decision_add", nullptr,
       [] {
         auto recorded = brain_graph::record_decision("c1", "palette", "a dusk shoot",
                                                      "warm light", "amber", {});
         if (!recorded) throw recorded.error();
       },
       [] {
         return brain_graph::load_decisions_in(fsutil::data_root(), "c1").empty() ? Local::Old
                                                                                  : Local::New;
       }},
      {"document ingested", "ingest_mark",
       [docs] {
         fs::create_directories(docs());
         std::ofstream(docs() / "brief.txt") << "brief";
       },
       [] { test::ok_or_throw(clients::mark_document_ingested("c1", "brief.txt", 4)); },
       [] {
         const auto counts = clients::load_doc_ingest("c1");
         const auto at = counts.find("brief.txt");
         return at == counts.end() ? Local::Old : at->second == 4 ? Local::New : Local::Other;
       }},
      {"identity replaced", "memory_add",
       [] {
         types::MemoryItem row = item("id-old", "A studio in Oslo");
         row.kind = "identity";
         test::ok_or_throw(memory::append_memory_item_silent("c1", row));
       },
       [] {
         auto set = memory::upsert_identity("c1", "A studio in Bergen", "user");
         if (!set) throw set.error();
       },
       [] {
         const auto items = feed();
         if (items.size() != 1) return Local::Other;
         return items[0].text == "A studio in Bergen" ? Local::New
                : items[0].text == "A studio in Oslo" ? Local::Old
                                                      : Local::Other;
       }},
  };
}

// A case and the share of its kill points one test runs: the long sweeps run as several tests,
// which the test shards deal out apart.
struct CaseShare {
  std::size_t index = 0;
  std::uint64_t part = 0;
  std::uint64_t parts = 1;
};

std::vector<CaseShare> case_shares() {
  const std::vector<Case> all = BrainIntentCrashTest::cases();
  std::vector<CaseShare> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::uint64_t parts = all[i].name == "generation outcome" ? 6 : all[i].name == "identity replaced" ? 3 : 1;
    for (std::uint64_t part = 0; part < parts; ++part) out.push_back({i, part, parts});
  }
  return out;
}

class BrainChangeCrashTest : public BrainIntentCrashTest,
                             public ::testing::WithParamInterface<CaseShare> {};

TEST_P(BrainChangeCrashTest, ReachesTheServerOnceExactlyWhenItIsOnDisk) {
  const Case c = cases().at(GetParam().index);
  SCOPED_TRACE(c.name);
  sweep(c, GetParam().part, GetParam().parts);
}

INSTANTIATE_TEST_SUITE_P(EveryBrainChange, BrainChangeCrashTest, ::testing::ValuesIn(case_shares()),
                         [](const ::testing::TestParamInfo<CaseShare>& info) {
                           std::string name = BrainIntentCrashTest::cases().at(info.param.index).name;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           if (info.param.parts > 1) {
                             name += "_" + std::to_string(info.param.part + 1) + "of" +
                                     std::to_string(info.param.parts);
                           }
                           return name;
                         });

// A clear works through several files. A kill after the feed went and before the empty
// profile landed leaves a brain that is neither the old nor the cleared one: the next pass
// finishes the clear (the profile is still the one it began with) and sends it, so after the
// pass the brain is old or cleared, and the clear reaches the server exactly when it is cleared.
TEST_F(BrainIntentCrashTest, AClearStoppedPartWayIsFinishedAndSent) {
  const Case c{"memory clear", "clear",
               [] {
                 seed_feed();
                 seed_fact(true);
               },
               [] { test::ok_or_throw(memory::clear_client_memory("c1")); },
               [&] {
                 const bool facts = fact("tone").has_value();
                 const bool items = !feed().empty();
                 if (!facts && !items) return Local::New;
                 if (facts && items) return Local::Old;
                 return Local::Other;
               }};
  test::CrashSweep sweep;
  sweep.setup = [&] { reseed(c); };
  sweep.operation = [&] {
    c.change();
    std::ofstream(answered()) << "ok";
  };
  bool partial_seen = false;
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = "kill " + std::to_string(at.step) + ", fault " +
                              std::to_string(at.fault_step);
    const bool ok = fs::exists(answered());
    partial_seen |= c.local() == Local::Other;
    restart_and_pass(where);
    const Local local = c.local();
    EXPECT_NE(local, Local::Other) << where << files();
    EXPECT_EQ(pushed("clear"), local == Local::New ? 1u : 0u) << where << files();
    if (ok) EXPECT_EQ(local, Local::New) << where;
    EXPECT_EQ(intents_left(), 0u) << where;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 3), 0u);
  EXPECT_TRUE(partial_seen) << "no kill point fell between the feed and the profile";
}

// Writing after the clear stopped changes what the pass may finish: a fact set since keeps the
// brain as it is and the clear is not sent.
TEST_F(BrainIntentCrashTest, AStoppedClearIsLeftAloneOnceTheProfileChanged) {
  reseed({});
  seed_feed();
  seed_fact(false);
  // A process that recorded the clear and died after the feed went, the profile untouched.
  const pid_t pid = zorv::test::quiet_fork();
  if (pid == 0) {
    auto prepared = memory::brain_ops()->prepare_change("c1", {.kind = "clear"});
    std::error_code ec;
    fs::remove(memory::memory_feed_path_in(fsutil::data_root(), "c1"), ec);
    ::_exit(prepared && !ec ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  seed_fact(true);  // a later write
  restart_and_pass("changed profile");
  EXPECT_EQ(pushed("clear"), 0u);
  EXPECT_TRUE(fact("tone").has_value());
  EXPECT_EQ(intents_left(), 0u);
}

// A change of several rows is one intent: after a kill, the rows that reached the feed are sent
// once each and the others not at all.
TEST_F(BrainIntentCrashTest, ABatchOfRowsSendsWhatReachedTheFeed) {
  const std::vector<types::MemoryItem> batch = {item("b1", "grain"), item("b2", "teal"),
                                                item("b3", "dusk")};
  test::CrashSweep sweep;
  sweep.setup = [&] { reseed({}); };
  sweep.operation = [&] {
    const std::shared_ptr<memory::BrainOps> ops = memory::brain_ops();
    const memory::BrainChange change{.kind = "memory_add", .items = batch};
    auto prepared = ops->prepare_change("c1", change);
    if (!prepared) throw prepared.error();
    const memory::AppendedItems appended = memory::append_memory_items_silent("c1", batch);
    if (appended.error) throw *appended.error;
    ops->publish_change("c1", change, std::move(*prepared));
    std::ofstream(answered()) << "ok";
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = "kill " + std::to_string(at.step) + ", fault " +
                              std::to_string(at.fault_step);
    const bool ok = fs::exists(answered());
    restart_and_pass(where);
    const std::size_t stored = feed().size();
    EXPECT_EQ(pushed("memory_add"), stored) << where << files();
    if (ok) EXPECT_EQ(stored, batch.size()) << where;
    EXPECT_EQ(intents_left(), 0u) << where;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 0u);
}

}  // namespace
}  // namespace zorv::brain_sync

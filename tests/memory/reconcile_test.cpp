/*
 * Checks how incoming memory items are folded into a client's stored profile and how that profile
 * is held to 120 facts. The first test calls the selection on plain lists. Later ones go through
 * files under a temporary root: a profile is written, reconciled and read back, then compared with
 * the eviction log and the recorded events. A thread through the tests is that a fact may leave
 * the profile after its row is in the log, so a failed or interrupted run loses nothing. The last
 * fixture adds a hand-driven clock, because the listing of evicted facts and its acknowledgement
 * depend on time.
 */
#include "memory/reconcile.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "json/json.hpp"
#include "memory/brain_events.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "memory/revisions.hpp"
#include "support/brain_fakes.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using types::MemoryItem;
using types::ProfileFact;

using test::RecordedBrainEvents;

// "2025-01-01T00:00:00Z" plus `n` seconds: text order is time order.
std::string second(int n) {
  // Zero padding is what makes the text sort by time: second(3725) gives "2025-01-01T01:02:05Z".
  // Hours do not carry into the date, so n has to stay from 0 to 86399.
  char at[32];
  std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:%02dZ", n / 3600, n / 60 % 60, n % 60);
  return at;
}

// The default date is later than any time second() gives for a valid n, so an item folded with it
// becomes the newest fact and survives a cap made by age. A source of nullopt stands for an item
// that names no origin, which reconciliation treats as "auto".
MemoryItem item_of(std::string kind, std::string text, std::optional<std::string> source,
                   std::string project = "", std::string at = "2026-02-01T00:00:00Z") {
  MemoryItem item = test::memory_item("c1", std::move(text), std::move(source));
  item.kind = std::move(kind);
  item.project_id = std::move(project);
  item.created_at = std::move(at);
  return item;
}

std::vector<std::string> keys_of(const std::vector<ProfileFact>& facts) {
  std::vector<std::string> out;
  for (const ProfileFact& f : facts) out.push_back(f.key);
  return out;
}

// Log rows are read from disk on each call, so a test sees what was written up to that moment and
// can compare counts before and after a second reconciliation.
class ReconcileTest : public test::TempRootTest {
 protected:
  fs::path log_path() const { return root() / "clients/c1/facts-evicted.jsonl"; }
  std::vector<EvictedFact> log_rows() const { return read_jsonl<EvictedFact>(log_path()); }

  test::InstalledBrainOps ops_;
  RecordedBrainEvents events_;
};

// The rules are tried in order of strength: pinned facts first, then trusted ones, then inferred
// ones, with families taking turns inside a group and the newest fact of a family going first.
// Case lists are built by loops because the cap is 120 and each case must go over it.
TEST_F(ReconcileTest, TheCapChoosesByPinTrustRecencyAndFamily) {
  // Each case: the facts (in list order) and the keys the cap sets aside.
  struct Case {
    std::string name;
    std::vector<ProfileFact> facts;
    std::vector<std::string> set_aside;
    std::vector<std::string> first_kept;  // the head of the kept list
  };
  std::vector<Case> cases;
  {
    // With one family there is no turn-taking, so age decides alone: tone_0 holds the earliest
    // time and is the one fact over the cap.
    Case c{"121 trusted facts of one family"};
    for (int i = 0; i < 121; ++i) c.facts.push_back(test::fact("tone_" + std::to_string(i), i, "team", false, second(i)));
    c.set_aside = {"tone_0"};
    c.first_kept = {"tone_120", "tone_119"};
    cases.push_back(std::move(c));
  }
  {
    // Turns alternate between the families until lit_ runs out after 30 turns each, which fills 60
    // places. Brand_ gets the other 60, so it keeps 90 and loses its ten oldest. The head of the
    // kept list shows that a turn beats age: lit_29 is at second 58, yet comes before Brand_98 at
    // second 197.
    Case c{"100 and 30 of two families, the larger one newest"};
    for (int i = 0; i < 30; ++i) c.facts.push_back(test::fact("lit_" + std::to_string(i), i, "team", false, second(2 * i)));
    for (int i = 0; i < 100; ++i) c.facts.push_back(test::fact("Brand_" + std::to_string(i), i, "team", false, second(2 * i + 1)));
    for (int i = 0; i < 10; ++i) c.set_aside.push_back("Brand_" + std::to_string(i));
    c.first_kept = {"Brand_99", "lit_29", "Brand_98", "lit_28"};
    cases.push_back(std::move(c));
  }
  {
    // The trusted facts, from a client and from a document, take 110 places although they are
    // older than the inferred ones, which leaves ten places for twenty.
    Case c{"110 trusted and 20 inferred"};
    for (int i = 0; i < 110; ++i) c.facts.push_back(test::fact("t" + std::to_string(i), i, i % 2 ? "client" : "doc:a", false, second(i)));
    // Two inferred families: the round robin takes 5 of each, the newest.
    for (int i = 0; i < 10; ++i) c.facts.push_back(test::fact("a_" + std::to_string(i), i, "auto", false, second(500 + i)));
    // Each a_ fact is newer than each b_ fact, so choosing by age alone would give all ten free
    // places to a_. The expected result drops five of each instead.
    for (int i = 0; i < 10; ++i) c.facts.push_back(test::fact("b_" + std::to_string(i), i, "chat:x", false, second(400 + i)));
    for (int i = 0; i < 5; ++i) c.set_aside.push_back("a_" + std::to_string(i));
    for (int i = 0; i < 5; ++i) c.set_aside.push_back("b_" + std::to_string(i));
    c.first_kept = {"t109", "t108"};
    cases.push_back(std::move(c));
  }
  {
    // The five facts at 0, 26, 52, 78 and 104 are not pinned. The 125 pinned ones exceed the cap
    // and are still kept in full, so the kept list can be longer than 120. Its head, p1 and p2,
    // shows that pinned facts stay in list order and are not sorted by age.
    Case c{"125 pinned of 130"};
    for (int i = 0; i < 130; ++i) c.facts.push_back(test::fact("p" + std::to_string(i), i, "team", i % 26 != 0, second(i)));
    for (int i = 0; i < 130; i += 26) c.set_aside.push_back("p" + std::to_string(i));
    c.first_kept = {"p1", "p2"};
    cases.push_back(std::move(c));
  }
  {
    // Trust follows the source and not the confidence label. The manual fact is the oldest here
    // and labelled "inferred", yet it leads the kept list and pushes out x0, the oldest "auto"
    // fact.
    Case c{"inferred label, manual source: trusted"};
    for (int i = 0; i < 120; ++i) c.facts.push_back(test::fact("x" + std::to_string(i), i, "auto", false, second(100 + i)));
    ProfileFact manual = test::fact("m", 1, "manual", false, second(0));
    manual.confidence = "inferred";
    c.facts.push_back(manual);
    c.set_aside = {"x0"};
    c.first_kept = {"m", "x119"};
    cases.push_back(std::move(c));
  }
  {
    // The key k5 ends up in both lists: its newer fact is kept and the older copy is set aside.
    // Code that reads the set-aside list therefore can't take a key found there as gone from the
    // profile.
    Case c{"a second fact of a kept key is set aside too"};
    for (int i = 0; i < 120; ++i) c.facts.push_back(test::fact("k" + std::to_string(i), i, "team", false, second(10 + i)));
    c.facts.push_back(test::fact("k5", "older copy", "team", false, second(0)));
    c.set_aside = {"k5"};
    c.first_kept = {"k119"};
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CappedFacts capped = cap_facts_diverse(c.facts);
    // The comparison is exact in order as well as content: facts set aside keep the order of the
    // input list.
    EXPECT_EQ(keys_of(capped.set_aside), c.set_aside);
    // Together with the line above, this shows that no fact disappears or is doubled when the list
    // is split.
    EXPECT_EQ(capped.kept.size() + capped.set_aside.size(), c.facts.size());
    const std::vector<std::string> kept = keys_of(capped.kept);
    // Has to stop the test on failure, because the next line steps first_kept.size() places into
    // the kept list and would run past its end.
    ASSERT_GE(kept.size(), c.first_kept.size());
    EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + c.first_kept.size()), c.first_kept);
  }
}

TEST_F(ReconcileTest, ACappedReconciliationLogsRaisesAndSaves) {
  std::vector<ProfileFact> facts;
  for (int i = 0; i < 121; ++i) facts.push_back(test::fact("tone_" + std::to_string(i), i, "team", false, second(i)));
  test::write_profile_file("c1", facts);
  // The returned number counts facts changed by items. With no items it is 0, even though the same
  // call drops a fact for the cap.
  EXPECT_EQ(reconcile_profile("c1", {}).value(), 0u);
  EXPECT_EQ(test::stored_profile("c1").facts.size(), 120u);
  const auto rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cap, 120u);
  EXPECT_EQ(rows[0].client_id, "c1");
  // The row holds the whole fact, not just its key, so its value, source and time remain readable
  // after it has left the profile.
  EXPECT_EQ(json::to_compact(rows[0].fact), json::to_compact(facts[0]));
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "brain-facts-evicted");
  EXPECT_EQ(events[0].second, Json::parse(R"({"client_id":"c1","count":1,"cap":120,"keys":["tone_0"]})"));
  EXPECT_EQ(list_revisions("c1", kProfileStore).size(), 1u) << "the old profile is a revision";

  // Exactly 120: nothing set aside, no row, no event, but saved.
  const auto saved_at = fs::last_write_time(root() / "clients/c1/profile.json");
  // Moving the file time back an hour makes a rewrite visible even where file times are coarse.
  // Two saves in quick succession could otherwise carry the same time.
  fs::last_write_time(root() / "clients/c1/profile.json", saved_at - std::chrono::hours(1));
  EXPECT_EQ(reconcile_profile("c1", {}).value(), 0u);
  EXPECT_GT(fs::last_write_time(root() / "clients/c1/profile.json"), saved_at - std::chrono::hours(1));
  // One row and one event are the ones from the first call. The second call found exactly 120
  // facts and added nothing.
  EXPECT_EQ(log_rows().size(), 1u);
  EXPECT_EQ(events_.events().size(), 1u);
}

TEST_F(ReconcileTest, EventKeysFollowTheProfileOrder) {
  std::vector<ProfileFact> facts;
  // Oldest facts spread through the list: the keys come in list order, not in age order.
  for (int i = 0; i < 123; ++i) facts.push_back(test::fact("k" + std::to_string(i), i, "team", false, second(i == 50 ? 0 : i == 7 ? 1 : i == 90 ? 2 : 100 + i)));
  test::write_profile_file("c1", facts);
  ASSERT_TRUE(reconcile_profile("c1", {}));
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  // By age the order would be k50, k7, k90, since those facts hold seconds 0, 1 and 2. The event
  // and the log rows follow their positions in the profile instead.
  EXPECT_EQ(events[0].second["keys"], Json::array({"k7", "k50", "k90"}));
  EXPECT_EQ(keys_of({log_rows()[0].fact, log_rows()[1].fact, log_rows()[2].fact}),
            (std::vector<std::string>{"k7", "k50", "k90"}));
  EXPECT_EQ(log_rows()[0].evicted_at, log_rows()[2].evicted_at) << "one time for the whole cap";
}

TEST_F(ReconcileTest, AnUnwritableLogSetsNothingAside) {
  std::vector<ProfileFact> facts;
  for (int i = 0; i < 125; ++i) facts.push_back(test::fact("k" + std::to_string(i), i, "team", false, second(i)));
  test::write_profile_file("c1", facts);
  // A directory in the place of the log file makes opening it for writing fail, whatever rights
  // the test runs with.
  fs::create_directories(log_path());
  test::LogCapture warnings(std::string(kMemoryLogTarget), spdlog::level::warn);
  EXPECT_TRUE(reconcile_profile("c1", {item_of("new", "v", "team")}));
  // The 125 stored facts and the new one are all kept. Going over the cap is accepted when the
  // evicted facts can't be recorded, and the call still succeeds.
  EXPECT_EQ(test::stored_profile("c1").facts.size(), 126u) << "saved uncapped";
  EXPECT_NE(warnings.text().find("could not record evicted facts for c1: "), std::string::npos);
  EXPECT_TRUE(events_.events().empty());
  // The next reconciliation tries again.
  fs::remove_all(log_path());
  // Six facts are now over the cap, and with the path free again they are logged and dropped in
  // one go. No item is needed to trigger this.
  ASSERT_TRUE(reconcile_profile("c1", {}));
  EXPECT_EQ(test::stored_profile("c1").facts.size(), 120u);
  EXPECT_EQ(log_rows().size(), 6u);
}

// Whether an item wins depends on both sides. A pinned or manual fact resists even a "team" item,
// a client fact resists inferred items, and an inferred fact gives way to either kind. Items of a
// project add one more condition: inferred ones count just when the caller asks for
// ProjectInferred::Fold, which doesn't lift the protection of the stored fact.
TEST_F(ReconcileTest, ItemsFoldIntoFactsUnlessAFactIsProtected) {
  const struct {
    std::string name;
    ProfileFact fact;  // the stored fact (key "tone" unless the case says otherwise)
    MemoryItem item;
    std::uint32_t changed;
    std::string value;  // the fact's value afterwards
    std::size_t facts;  // facts afterwards
    ProjectInferred project_inferred = ProjectInferred::Skip;
  } cases[] = {
      {"an inferred item updates an inferred fact", test::fact("tone", "a", "auto"), item_of("tone", "b", "chat:1"), 1, "b", 1},
      {"no source is auto", test::fact("tone", "a", "chat:9"), item_of("tone", "b", std::nullopt), 1, "b", 1},
      {"an inferred item leaves a client fact", test::fact("tone", "a", "client"), item_of("tone", "b", "chat:1"), 0, "a", 1},
      {"a document item changes an inferred fact", test::fact("tone", "a", "auto"), item_of("tone", "b", "doc:x.pdf"), 1, "b", 1},
      {"nothing changes a pinned fact", test::fact("tone", "a", "auto", true), item_of("tone", "b", "team"), 0, "a", 1},
      {"nothing changes a manual fact", test::fact("tone", "a", "manual"), item_of("tone", "b", "team"), 0, "a", 1},
      {"an inferred item of a project is skipped", test::fact("tone", "a", "auto"), item_of("tone", "b", "chat:1", "p1"), 0, "a", 1},
      {"a trusted item of a project counts", test::fact("tone", "a", "auto"), item_of("tone", "b", "team", "p1"), 1, "b", 1},
      {"a history ingest folds an inferred item of a project", test::fact("tone", "a", "auto"), item_of("tone", "b", std::nullopt, "p1"), 1, "b", 1, ProjectInferred::Fold},
      {"... but not over a client fact", test::fact("tone", "a", "client"), item_of("tone", "b", std::nullopt, "p1"), 0, "a", 1, ProjectInferred::Fold},
      {"... nor over a pinned one", test::fact("tone", "a", "auto", true), item_of("tone", "b", std::nullopt, "p1"), 0, "a", 1, ProjectInferred::Fold},
      {"an equal value is no change", test::fact("tone", "a", "auto"), item_of("tone", "a", "team"), 0, "a", 1},
      {"a key that normalises to the kind matches", test::fact("Brand Tone", "a", "auto"), item_of("brand_tone", "b", "auto"), 1, "b", 1},
      {"a kind is not normalised", test::fact("brand_tone", "a", "auto"), item_of("Brand Tone", "b", "auto"), 1, "a", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a profile with one fact, so results don't carry over from the case
    // before.
    test::write_profile_file("c1", {c.fact});
    EXPECT_EQ(reconcile_profile("c1", {c.item}, c.project_inferred).value(), c.changed);
    const auto facts = test::stored_profile("c1").facts;
    ASSERT_EQ(facts.size(), c.facts);
    EXPECT_EQ(facts[0].value, c.value);
    // Leaves out the last case, where the change is a second fact: facts[0] is then the untouched
    // "brand_tone" and keeps its own time and source.
    if (c.changed == 1 && c.facts == 1) {
      EXPECT_EQ(facts[0].updated_at, c.item.created_at);
      EXPECT_EQ(facts[0].source, c.item.source_chat_id.value_or("auto"));
    }
  }
  // A new kind is a new fact, not pinned, dated by the item.
  test::write_profile_file("c1", {});
  EXPECT_EQ(reconcile_profile("c1", {item_of("palette", "teal", "doc:b.pdf", "", "2026-03-03T00:00:00Z")}).value(), 1u);
  const ProfileFact made = test::stored_profile("c1").facts.at(0);
  EXPECT_EQ(made.key, "palette");
  EXPECT_EQ(made.value, "teal");
  // A document counts as a trusted source, so the new fact gets the confidence "client" and not
  // "inferred".
  EXPECT_EQ(made.confidence, "client");
  EXPECT_FALSE(made.pinned);
  EXPECT_EQ(made.updated_at, "2026-03-03T00:00:00Z");
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(ReconcileTest, AFailedLoadWritesNothing) {
  // A directory named profile.json exists but can't be read as a file, so loading fails instead of
  // giving an empty profile. Treating that as empty would let the save replace facts that merely
  // couldn't be read.
  fs::create_directories(root() / "clients/c1/profile.json");
  EXPECT_FALSE(reconcile_profile("c1", {item_of("tone", "b", "team")}));
  EXPECT_FALSE(reconcile_profile("../c1", {}));
  EXPECT_FALSE(fs::exists(log_path()));
}

// Guards the order of writes: the log row has to be on disk before the smaller profile is. With
// 124 facts and one new item, five facts must go, and a crash between the two writes may leave
// them in both places but not in neither.
TEST_F(ReconcileTest, ReconcileCrashSweepRecordsEveryFactItDrops) {
  std::vector<ProfileFact> facts;
  for (int i = 0; i < 124; ++i) facts.push_back(test::fact("k" + std::to_string(i), i, "team", false, second(i)));
  test::CrashSweep sweep;
  // Clearing the client folder removes the log and profile left by the previous run. Old log rows
  // would otherwise make a missing row look present.
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    test::write_profile_file("c1", facts);
  };
  sweep.operation = [&] {
    // A returned error is turned into an exception, so a failed reconciliation isn't taken for a
    // completed one.
    if (auto done = reconcile_profile("c1", {item_of("new", "v", "team")}); !done) throw done.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto profile = load_profile("c1");
    // The profile has to load at each crash point, which rules out a half-written file.
    ASSERT_TRUE(profile) << at.step;
    std::set<std::string> present;
    for (const ProfileFact& f : profile->facts) present.insert(f.key);
    std::set<std::string> logged;
    for (const EvictedFact& row : log_rows()) logged.insert(row.fact.key);
    for (const ProfileFact& f : facts)
      if (!present.contains(f.key)) EXPECT_TRUE(logged.contains(f.key)) << f.key << " at " << at.step;
    // Before completion either the old profile of 124 facts or the capped one is acceptable, so
    // the size is checked just for a finished run.
    if (at.completed) EXPECT_EQ(profile->facts.size(), 120u);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

// Replaces the process-wide clock with one that stands still until step() moves it, so the times
// in the log are set by the test and not by how fast it runs.
class EvictedListTest : public ReconcileTest {
 protected:
  EvictedListTest() : clock_(std::make_shared<FakeClock>(SystemTime(std::chrono::hours(24 * 20000)))) {
    previous_ = set_clock(clock_);
  }
  // Puts the earlier clock back, so later tests in the same process don't run on the fake time.
  ~EvictedListTest() override { set_clock(previous_); }
  void step() { clock_->advance(std::chrono::seconds(1)); }
  // Sets aside `keys` now, as one cap would.
  void set_aside(const std::vector<std::string>& keys) {
    std::vector<ProfileFact> facts;
    for (const std::string& k : keys) facts.push_back(test::fact(k, 1));
    // A failed ASSERT in a helper leaves the helper and not the test, so the calling test carries
    // on after it.
    ASSERT_TRUE(record_set_aside_facts("reconcile_profile", "c1", facts, kFactCap));
    // Moving on a second gives each call its own eviction time. Without it, rows of successive
    // calls would tie and "newest first" would have no meaning.
    step();
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    // The rows get a named variable before the loop. Looping straight over value() of a temporary
    // result could leave the loop reading a list already destroyed.
    const std::vector<EvictedFact> rows = unacked_evicted_facts("c1").value();
    for (const EvictedFact& row : rows) out.push_back(row.fact.key);
    return out;
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
};

TEST_F(EvictedListTest, ListingAndAcknowledging) {
  EXPECT_TRUE(listed().empty()) << "no log";
  set_aside({"a", "b"});
  set_aside({"a"});
  const auto rows = unacked_evicted_facts("c1").value();
  // Three rows were logged, but "a" appears twice and is listed once, with its newer time, ahead
  // of "b".
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].fact.key, "a");
  EXPECT_GT(rows[0].evicted_at, rows[1].evicted_at) << "the newer row of a key set aside twice";

  // Damaged lines and rows without one of the four fields are skipped.
  std::string text = test::slurp(log_path());
  // The rows lack "fact" here and "cap" below. Their time "9999" sorts after any real date, so if
  // one were accepted it would show up at the head of the list.
  text += "not json\n\n{\"client_id\":\"c1\",\"evicted_at\":\"9999\",\"cap\":120}\n";
  text += "{\"client_id\":\"c1\",\"evicted_at\":\"9999\",\"fact\":" + json::to_compact(test::fact("z", 1)) + "}\n";
  test::spit(log_path(), text);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b"}));

  // A key back in the profile is never listed.
  test::write_profile_file("c1", {test::fact("b", 2)});
  EXPECT_EQ(listed(), std::vector<std::string>{"a"});

  ASSERT_TRUE(ack_evicted_facts("c1"));
  EXPECT_TRUE(listed().empty());
  // The new row must be later than the acknowledgement, which hides what was evicted up to that
  // point.
  step();
  set_aside({"c"});
  EXPECT_EQ(listed(), std::vector<std::string>{"c"});

  // A damaged acknowledgement counts as none.
  test::spit(root() / "clients/c1/facts-evicted-ack.json", "{");
  // The row of "a" is offered again once the acknowledgement can't be read. "b" stays out because
  // its key is still in the profile.
  EXPECT_EQ(listed(), (std::vector<std::string>{"c", "a"}));
}

TEST_F(EvictedListTest, TheTwentyNewest) {
  // Each pass is a cap of its own, one second after the last. Of k0 to k24 the newest twenty are
  // k24 down to k5.
  for (int i = 0; i < 25; ++i) set_aside({"k" + std::to_string(i)});
  const std::vector<std::string> shown = listed();
  ASSERT_EQ(shown.size(), 20u);
  EXPECT_EQ(shown.front(), "k24");
  EXPECT_EQ(shown.back(), "k5");
  // A log that exists but cannot be read fails the listing.
  fs::remove(log_path());
  // A missing log gives an empty list, but an unreadable one gives an error, so a caller can tell
  // "nothing evicted" from "unknown".
  fs::create_directories(log_path());
  EXPECT_FALSE(unacked_evicted_facts("c1"));
  EXPECT_FALSE(unacked_evicted_facts("a/b"));
}

}  // namespace
}  // namespace zorv::memory

/*
 * Checks the stored client profile: loading with recovery from backups, saves with snapshots,
 * updates and deletes with their recorded operations and audit row, the onboarding upsert with its
 * cap, and the single identity kept in both profile and feed. The tests work on real files under a
 * temporary root and often put a directory where a file belongs, which makes a read or write fail
 * on demand. Crash sweeps stop an operation at its steps and check the state left behind. The last
 * test mixes writing threads with reconciliation to show that no update is lost.
 */
#include "memory/profile.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "json/json.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/reconcile.hpp"
#include "memory/revisions.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::BrainOpCall;
using types::MemoryItem;
using types::ProfileFact;

class ProfileTest : public test::TempRootTest {
 protected:
  fs::path profile_path(const std::string& id = "c1") const {
    return root() / "clients" / id / "profile.json";
  }
  std::vector<memory_audit::MemoryAuditRow> audit_rows() const {
    return read_jsonl<memory_audit::MemoryAuditRow>(memory_audit::audit_log_path_in(root(), "c1"));
  }
  static std::vector<std::string> keys(const types::ClientProfile& p) {
    std::vector<std::string> out;
    for (const ProfileFact& f : p.facts) out.push_back(f.key);
    return out;
  }

  test::InstalledBrainOps ops_;
};

TEST_F(ProfileTest, LoadingAProfile) {
  EXPECT_TRUE(load_profile("c1").value().facts.empty()) << "missing is empty";
  EXPECT_FALSE(load_profile("../c1")) << "the id is checked";

  // A fact written before histories gets one when read; the file is not rewritten.
  const std::string old_form =
      R"({"facts":[{"key":"tone","value":"warm","source":"doc:brief.pdf","pinned":false,"updated_at":"t1"}]})";
  // The old form has no `values` and no `confidence`. Loading fills in both in memory: this "doc:"
  // source gives "client", and the single history entry takes its time from `updated_at`.
  test::spit(profile_path(), old_form);
  const types::ClientProfile read = load_profile("c1").value();
  ASSERT_EQ(read.facts.size(), 1u);
  EXPECT_EQ(read.facts[0].confidence, "client");
  ASSERT_EQ(read.facts[0].values.size(), 1u);
  EXPECT_EQ(read.facts[0].values[0].at, "t1");
  EXPECT_EQ(test::slurp(profile_path()), old_form);

  // A damaged profile comes back from its newest backup that parses: the one this save kept.
  ASSERT_TRUE(save_profile("c1", types::ClientProfile{{test::fact("a", 1)}}));
  // With the copy kept by the save above, three backups exist after the next two writes: one dated
  // 2020, the save's own, and one dated 2999 that is not valid JSON. Recovery goes from the newest
  // back, passes over the broken one and stops at the save's copy, so "tone" comes back and not
  // "b".
  test::spit(profile_path().string() + ".bak.20200101T000000000", json::to_pretty(types::ClientProfile{{test::fact("b", 2)}}));
  test::spit(profile_path().string() + ".bak.29991231T000000000", "{");
  test::spit(profile_path(), "{\"facts\": [");
  EXPECT_EQ(keys(load_profile("c1").value()), std::vector<std::string>{"tone"});

  // A profile that cannot be read is an error now, not an empty profile.
  fs::remove_all(root() / "clients" / "c2");
  fs::create_directories(profile_path("c2"));
  // An empty answer here would let a following save replace facts that are still on disk.
  const auto unreadable = load_profile("c2");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<app_error::Io>());
}

TEST_F(ProfileTest, SavingSnapshotsTheOldProfileAndKeepsABackup) {
  ASSERT_TRUE(save_profile("c1", types::ClientProfile{{test::fact("a", 1)}}));
  EXPECT_TRUE(list_revisions("c1", kProfileStore).empty()) << "nothing to snapshot yet";
  ASSERT_TRUE(save_profile("c1", types::ClientProfile{{test::fact("b", 2)}}));
  const auto revisions = list_revisions("c1", kProfileStore);
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].reason, "profile-write");
  EXPECT_EQ(fsutil::newest_backups(profile_path()).size(), 1u);
  EXPECT_EQ(keys(test::stored_profile("c1")), std::vector<std::string>{"b"});

  // A history that cannot be written does not stop the save.
  fs::remove_all(root() / "clients" / "c1" / std::string(kHistoryDir));
  // A plain file under the directory's name keeps any snapshot from being written there.
  test::spit(root() / "clients" / "c1" / std::string(kHistoryDir), "in the way");
  ASSERT_TRUE(save_profile("c1", types::ClientProfile{{test::fact("c", 3)}}));
  EXPECT_EQ(keys(test::stored_profile("c1")), std::vector<std::string>{"c"});
}

TEST_F(ProfileTest, UpdatingAFact) {
  ProfileFact tone = test::fact("tone", "warm", "team", false, "t1");
  test::write_profile_file("c1", {tone});

  // Same value: history and time stay, the pin is applied, fact_set is still recorded.
  ProfileFact same = test::fact("tone", "warm", "auto", true, "t2");
  types::ClientProfile p = update_profile_fact("c1", same).value();
  ASSERT_EQ(p.facts.size(), 1u);
  EXPECT_TRUE(p.facts[0].pinned);
  // Time and source still describe the first write: only the pin moved, so the "t2" and "auto" of
  // the argument are dropped.
  EXPECT_EQ(p.facts[0].updated_at, "t1");
  EXPECT_EQ(p.facts[0].source, "team");
  EXPECT_EQ(p.facts[0].values.size(), 1u);

  // A new value goes through the history; the other fields of the argument are ignored.
  ProfileFact next = test::fact("tone", "cool", "doc:brief.pdf", false, "t3");
  next.confidence = "team";
  p = update_profile_fact("c1", next).value();
  EXPECT_EQ(p.facts[0].value, "cool");
  // Confidence comes from the source "doc:brief.pdf", not from the "team" set on the argument,
  // while the pin follows the argument back to false.
  EXPECT_EQ(p.facts[0].confidence, "client");
  EXPECT_EQ(p.facts[0].values.size(), 2u);
  EXPECT_FALSE(p.facts[0].pinned);

  // A new key without history is seeded from its source; one with history is stored as given.
  ProfileFact bare;
  // Filled in by hand because `test::fact` already brings a history, which would send the fact
  // down the other path.
  bare.key = "palette";
  bare.value = Json::array({"red"});
  bare.source = "client";
  bare.updated_at = "t4";
  bare.confidence = "inferred";
  ProfileFact given = test::fact("light", "soft", "auto", false, "t5");
  given.confidence = "team";
  (void)update_profile_fact("c1", bare).value();
  p = update_profile_fact("c1", given).value();
  ASSERT_EQ(keys(p), (std::vector<std::string>{"tone", "palette", "light"}));
  // For `palette` the "inferred" of the argument gives way to what its source implies; for `light`
  // the "team" stands although its source is "auto".
  EXPECT_EQ(p.facts[1].confidence, "client");
  ASSERT_EQ(p.facts[1].values.size(), 1u);
  EXPECT_EQ(p.facts[1].values[0].at, "t4");
  EXPECT_EQ(p.facts[2].confidence, "team");
  EXPECT_EQ(json::to_compact(test::stored_profile("c1")), json::to_compact(p));
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"fact_set", "fact_set", "fact_set", "fact_set"}));
}

// The audit row must be written before the fact may go: a delete that cannot log leaves the
// profile untouched and queues no operation.
TEST_F(ProfileTest, PinningAndDeleting) {
  test::write_profile_file("c1", {test::fact("tone", "warm"), test::fact("dup", 1),
                                  test::fact("dup", 2), test::fact("palette", "red")});

  // Unknown keys: the profile is written back as it was, no operation, no audit row.
  const std::string before = json::to_pretty(test::stored_profile("c1"));
  EXPECT_EQ(json::to_pretty(pin_fact("c1", "nope", true).value()), before);
  EXPECT_EQ(json::to_pretty(delete_fact("c1", "nope").value()), before);
  EXPECT_TRUE(ops_->calls().empty());
  EXPECT_TRUE(audit_rows().empty());

  EXPECT_TRUE(pin_fact("c1", "tone", true).value().facts[0].pinned);
  EXPECT_FALSE(pin_fact("c1", "tone", false).value().facts[0].pinned);

  // Every fact of the key goes; the audit row carries the first.
  const ProfileFact first = test::stored_profile("c1").facts[1];
  // `first` had to be read before this call, because the audit row is compared with its exact
  // compact JSON, and the hash is taken over that same text.
  const types::ClientProfile after = delete_fact("c1", "dup").value();
  EXPECT_EQ(keys(after), (std::vector<std::string>{"tone", "palette"}));
  EXPECT_EQ(keys(test::stored_profile("c1")), keys(after));
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, "fact_delete");
  EXPECT_EQ(rows[0].origin, "local");
  EXPECT_EQ(rows[0].target, "dup");
  EXPECT_EQ(rows[0].actor, memory_audit::local_actor());
  EXPECT_EQ(rows[0].snapshot, json::to_compact(first));
  EXPECT_EQ(rows[0].payload_hash, hash::sha256_hex(json::to_compact(first)));
  // Unpinning is recorded under its own name, and the two facts of `dup` make a single delete
  // entry.
  EXPECT_EQ(ops_->calls(), (std::vector<BrainOpCall>{{"fact_pin", "c1", "tone"},
                                                     {"fact_unpin", "c1", "tone"},
                                                     {"fact_delete", "c1", "dup"}}));

  // No audit row, no delete: the fact stays.
  fs::remove(memory_audit::audit_log_path_in(root(), "c1"));
  fs::create_directories(memory_audit::audit_log_path_in(root(), "c1"));
  EXPECT_FALSE(delete_fact("c1", "tone"));
  EXPECT_EQ(keys(test::stored_profile("c1")), keys(after));
  EXPECT_EQ(ops_->calls().size(), 3u);
}

TEST_F(ProfileTest, DeleteFactCrashSweep) {
  // Whenever the fact is gone from the profile, its audit row exists.
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    test::write_profile_file("c1", {test::fact("tone", "warm"), test::fact("palette", "red")});
  };
  sweep.operation = [&] {
    // Thrown so that an ordinary error cannot pass for a finished delete.
    if (auto deleted = delete_fact("c1", "tone"); !deleted) throw deleted.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto profile = load_profile("c1");
    ASSERT_TRUE(profile) << at.step;
    const bool gone = keys(*profile) == std::vector<std::string>{"palette"};
    // A surviving fact must come with the whole old profile. An audit row may already exist at
    // that point, because it is written first, so the log is not checked here.
    if (!gone) {
      EXPECT_EQ(keys(*profile), (std::vector<std::string>{"tone", "palette"})) << at.step;
      return;
    }
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u) << at.step;
    EXPECT_EQ(rows[0].target, "tone");
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

class OnboardingUpsertTest : public ProfileTest {
 protected:
  // The loader reads the members through `this` when it is called, so the entries added in the
  // body below, and an error set later by a test, take effect.
  OnboardingUpsertTest()
      : services_(workspace::NeighbourServices{
            .load_registry = [this]() -> workspace::Fallible<types::Registry> {
              if (registry_error_) return std::unexpected(*registry_error_);
              return registry_;
            }}) {
    types::Client c;
    c.id = "c1";
    registry_.clients.push_back(c);
    types::Talent t;
    t.id = "t1";
    registry_.talents.push_back(t);
  }
  // `n` unpinned facts f0..f(n-1), f0 the oldest, the first `pinned` of them pinned.
  static std::vector<ProfileFact> numbered(int n, int pinned = 0) {
    std::vector<ProfileFact> facts;
    for (int i = 0; i < n; ++i) {
      char at[32];
      // The index is spread over minutes and seconds, f75 at 00:01:15, with leading zeros so that
      // comparing the times as text also gives their order.
      std::snprintf(at, sizeof at, "2025-01-01T00:%02d:%02dZ", i / 60, i % 60);
      facts.push_back(test::fact("f" + std::to_string(i), i, "team", i < pinned, at));
    }
    return facts;
  }

  types::Registry registry_;
  std::optional<AppError> registry_error_;
  // Declared last and so destroyed first, because its loader refers to the two members above.
  test::ScopedNeighbourServices services_;
};

// The key is trimmed but the entity id is not: "  tone " is stored as "tone", while " c1" is
// unknown and keeps its space in the message.
TEST_F(OnboardingUpsertTest, RefusalsAndTheTrimmedKey) {
  const struct {
    std::string entity;
    std::string key;
    std::string message;
  } refused[] = {
      {"c1", "   ", "request rejected (400): Fact key required"},
      {"c9", "tone", "request rejected (404): No client or talent c9 found"},
      {" c1", "tone", "request rejected (404): No client or talent  c1 found"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.entity + "/" + r.key);
    const auto answer = upsert_profile_fact(r.entity, r.key, "warm");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), r.message);
  }
  registry_error_ = AppError::io(IoKind::InvalidData, "registry unreadable");
  EXPECT_FALSE(upsert_profile_fact("c1", "tone", "warm"));
  registry_error_.reset();
  EXPECT_FALSE(fs::exists(root() / "clients"));

  // A fact written before histories stays as stored: the upsert does not migrate.
  test::spit(profile_path("t1"),
             R"({"facts":[{"key":"old","value":1,"source":"auto","pinned":true,"updated_at":"t"}]})");
  // Talent t1 has its profile under `clients` as well. The fact stored without a history comes
  // back still without one, where `load_profile` would have added it.
  types::ClientProfile p = upsert_profile_fact("t1", "  tone ", "warm").value();
  ASSERT_EQ(keys(p), (std::vector<std::string>{"old", "tone"}));
  EXPECT_TRUE(p.facts[0].values.empty());
  EXPECT_EQ(p.facts[1].source, "onboarding");
  EXPECT_EQ(p.facts[1].confidence, "team");
  // An existing key takes the value and keeps its pin.
  p = upsert_profile_fact("t1", "old", Json(nullptr)).value();
  EXPECT_TRUE(p.facts[0].value.is_null());
  EXPECT_TRUE(p.facts[0].pinned);
  EXPECT_EQ(json::to_compact(test::stored_profile("t1")), json::to_compact(p));
  EXPECT_TRUE(ops_->calls().empty()) << "the onboarding upsert queues no brain operation";
  EXPECT_TRUE(audit_rows().empty());
}

// Pinned facts are kept whatever their number, and the cap applies only when a key is added. 100
// facts and a new one make 101, so 41 go and 60 stay; 61 pinned and a new one make 62, and the
// only unpinned fact, the new one, goes.
TEST_F(OnboardingUpsertTest, TheCapOfSixtyWhenAFactIsAdded) {
  const struct {
    std::string name;
    int facts;
    int pinned;
    std::string key;
    std::size_t kept;
    std::size_t set_aside;
  } cases[] = {
      {"60 with 5 pinned, a new key", 60, 5, "new", 60, 1},
      {"100 facts, a new key", 100, 0, "new", 60, 41},
      {"100 facts, an existing key", 100, 0, "f3", 100, 0},
      {"59 facts, a new key", 59, 0, "new", 60, 0},
      {"61 pinned, a new key", 61, 61, "new", 61, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "clients");
    test::write_profile_file("c1", numbered(c.facts, c.pinned));
    const types::ClientProfile p = upsert_profile_fact("c1", c.key, "v").value();
    EXPECT_EQ(p.facts.size(), c.kept);
    for (int i = 0; i < c.pinned; ++i) EXPECT_EQ(p.facts[i].key, "f" + std::to_string(i));
    // With 61 pinned there is no place left for an unpinned fact, so the order check is skipped.
    // Otherwise the pinned facts lead in their old order, then comes the new fact, then the newest
    // of the old ones, f99 out of 100.
    if (c.set_aside > 0 && c.pinned < 60) {
      EXPECT_EQ(p.facts[c.pinned].key, c.key) << "the new fact is the newest";
      EXPECT_EQ(p.facts[c.pinned + 1].key, "f" + std::to_string(c.facts - 1));
    }
    const auto rows = read_jsonl<EvictedFact>(root() / "clients/c1/facts-evicted.jsonl");
    ASSERT_EQ(rows.size(), c.set_aside);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].cap, 60u);
      // Rows run upwards from the oldest unpinned fact: 60 facts with 5 pinned set f5 aside, and
      // 100 with none pinned set aside f0 to f40.
      EXPECT_EQ(rows[i].fact.key, c.pinned == c.facts ? c.key : "f" + std::to_string(c.pinned + i));
    }
    EXPECT_EQ(list_revisions("c1", kProfileStore).size(), 1u) << "the write snapshots the old profile";
  }
}

// Logging comes before cutting: when the log cannot take the evicted fact, the profile stays at
// 61, over the cap, and no fact is lost.
TEST_F(OnboardingUpsertTest, NothingIsCutWhenTheEvictionLogCannotBeWritten) {
  test::write_profile_file("c1", numbered(60));
  fs::create_directories(root() / "clients/c1/facts-evicted.jsonl");
  const types::ClientProfile p = upsert_profile_fact("c1", "new", "v").value();
  EXPECT_EQ(p.facts.size(), 61u);
  EXPECT_EQ(test::stored_profile("c1").facts.size(), 61u);
}

// An identity key is compared whole, after trimming and without regard to case. In the row built
// from an identity fact, the fact's source becomes `source_chat_id` and its `updated_at` becomes
// `created_at`.
TEST(ProfileText, IdentityKeysAndValueTexts) {
  for (const char* key : {"identity", "Identity", " IDENTITY\t", "\nidentity "})
    EXPECT_TRUE(is_identity_key(key)) << key;
  for (const char* key : {"identity_text", "identities", "ident", "", "identity x"})
    EXPECT_FALSE(is_identity_key(key)) << key;
  EXPECT_EQ(fact_value_text("bold \"studio\""), "bold \"studio\"");
  EXPECT_EQ(fact_value_text(3), "3");
  EXPECT_EQ(fact_value_text(Json::parse(R"({"b":[1,true],"a":null})")), R"({"a":null,"b":[1,true]})");
  const MemoryItem row = memory_from_identity_fact("c1", test::fact("identity", "Bold", "manual", true, "t9"));
  EXPECT_EQ(row.kind, "identity");
  EXPECT_EQ(row.text, "Bold");
  EXPECT_EQ(row.source_chat_id, "manual");
  EXPECT_EQ(row.created_at, "t9");
  EXPECT_EQ(row.project_id, "");
  EXPECT_EQ(row.id.size(), 36u);
}

// An identity lives twice, as a pinned profile fact and as a feed row. These tests check that the
// two fit together and in which order they change.
class IdentityTest : public ProfileTest {
 protected:
  static MemoryItem identity_row(std::string text, std::string source = "manual") {
    MemoryItem row = test::memory_item("c1", std::move(text), std::move(source));
    row.kind = "identity";
    return row;
  }
  std::vector<MemoryItem> identity_rows() const {
    std::vector<MemoryItem> out;
    // Held in a named variable, because a loop straight over the `.value()` of a temporary would,
    // before C++23, read a destroyed vector.
    const std::vector<MemoryItem> feed = read_memory_feed("c1").value();
    for (const MemoryItem& item : feed)
      if (item.kind == "identity") out.push_back(item);
    return out;
  }
  // Points into `p`, so callers keep the profile in a variable for as long as they use the result;
  // null when no fact has the key.
  const ProfileFact* identity_fact(const types::ClientProfile& p) const {
    for (const ProfileFact& f : p.facts)
      if (f.key == "identity") return &f;
    return nullptr;
  }
};

TEST_F(IdentityTest, TextRulesAndAFirstIdentity) {
  EXPECT_EQ(upsert_identity("c1", " \n ", "manual").error().message(),
            "request rejected (400): Identity text is empty");
  EXPECT_FALSE(fs::exists(root() / "clients" / "c1"));

  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xC3\xA9";
  const MemoryItem row = upsert_identity("c1", "  " + long_text + "  ", "manual").value();
  // "é" takes two bytes, so the 4000 characters kept out of 5000 are 8000 bytes.
  EXPECT_EQ(row.text, long_text.substr(0, 8000)) << "4000 characters, trimmed";
  const auto rows = identity_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], row);
  const types::ClientProfile stored = test::stored_profile("c1");
  const ProfileFact* fact = identity_fact(stored);
  ASSERT_NE(fact, nullptr);
  EXPECT_TRUE(fact->pinned);
  EXPECT_EQ(fact->value, row.text);
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"fact_set", "memory_add"}));
}

// The sources "auto" and "chat:abc" cannot replace an identity that came from "manual". The caller
// still gets a row with the standing text, from the feed if there is one and otherwise built from
// the fact.
TEST_F(IdentityTest, AnInferredSourceNeverReplacesATrustedIdentity) {
  test::write_profile_file("c1", {test::fact("identity", "Bold studio", "manual", true, "t1")});
  const std::string profile_before = test::slurp(profile_path());

  // No row in the feed: a row built from the fact, not stored.
  const MemoryItem built = upsert_identity("c1", "Something learned", "auto").value();
  EXPECT_EQ(built.text, "Bold studio");
  EXPECT_EQ(built.source_chat_id, "manual");
  EXPECT_TRUE(read_memory_feed("c1").value().empty());

  const MemoryItem standing = identity_row("Bold studio");
  test::write_feed_file("c1", {test::memory_item("c1", "note"), standing});
  EXPECT_EQ(upsert_identity("c1", "Something learned", "chat:abc").value(), standing);
  EXPECT_EQ(test::slurp(profile_path()), profile_before);
  EXPECT_TRUE(ops_->calls().empty());
}

// The feed already holds this text but no fact exists. The fact is created and pinned, while the
// row keeps its id and the file its bytes, so no `memory_add` follows.
TEST_F(IdentityTest, TheUnchangedIdentityLeavesTheFeedAlone) {
  const MemoryItem standing = identity_row("Bold studio", "manual");
  test::write_feed_file("c1", {standing});
  const std::string feed_before = test::slurp(memory_feed_path_in(root(), "c1"));
  EXPECT_EQ(upsert_identity("c1", "Bold studio", "manual").value(), standing);
  EXPECT_EQ(test::slurp(memory_feed_path_in(root(), "c1")), feed_before);
  const types::ClientProfile stored = test::stored_profile("c1");
  const ProfileFact* fact = identity_fact(stored);
  ASSERT_NE(fact, nullptr);
  EXPECT_TRUE(fact->pinned);
  EXPECT_EQ(ops_->ops(), std::vector<std::string>{"fact_set"});
}

// The removal is bracketed by two operations: the ids of the old rows are admitted first, then the
// fact is set, the feed is rewritten with the old rows copied to the removal log, the removal is
// finished, and only then is the new row announced.
TEST_F(IdentityTest, ManyIdentityRowsBecomeOne) {
  const std::vector<MemoryItem> old{identity_row("One"), test::memory_item("c1", "note"),
                                    identity_row("Two"), identity_row("Three")};
  test::write_feed_file("c1", old);
  const MemoryItem row = upsert_identity("c1", "Four", "team").value();
  const auto feed = read_memory_feed("c1").value();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0], old[1]);
  EXPECT_EQ(feed[1], row);
  const auto removed = read_jsonl<RemovedMemory>(removed_memories_path_in(root(), "c1"));
  ASSERT_EQ(removed.size(), 3u);
  for (const RemovedMemory& r : removed) EXPECT_EQ(r.reason, "identity-upsert");
  // Ids are joined by commas in feed order; the note at index 1 is not among them.
  const std::string ids = old[0].id + "," + old[2].id + "," + old[3].id;
  EXPECT_EQ(ops_->calls(), (std::vector<BrainOpCall>{{"admit", "c1", ids},
                                                     {"fact_set", "c1", "identity"},
                                                     {"finish", "c1", ""},
                                                     {"memory_add", "c1", row.id}}));
}

// The fact is already set when the rewrite fails, so the profile can be ahead of the feed.
// `withdraw` takes the place of `finish` with the same id, and the old row stays.
TEST_F(IdentityTest, AFailedRewriteWithdrawsTheAdmittedRemovals) {
  const MemoryItem standing = identity_row("One");
  test::write_feed_file("c1", {standing});
  fs::create_directories(removed_memories_path_in(root(), "c1"));  // the removal log cannot be written
  EXPECT_FALSE(upsert_identity("c1", "Two", "manual"));
  EXPECT_EQ(identity_rows(), std::vector<MemoryItem>{standing});
  EXPECT_EQ(ops_->calls(), (std::vector<BrainOpCall>{{"admit", "c1", standing.id},
                                                     {"fact_set", "c1", "identity"},
                                                     {"withdraw", "c1", standing.id}}));
}

TEST_F(IdentityTest, CrashSweepKeepsOneIdentityRow) {
  const MemoryItem standing = identity_row("One");
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    test::write_feed_file("c1", {test::memory_item("c1", "note"), standing});
    test::write_profile_file("c1", {test::fact("identity", "One", "manual", true)});
  };
  sweep.operation = [&] {
    if (auto set = upsert_identity("c1", "Two", "manual"); !set) throw set.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto rows = identity_rows();
    // Either text will do, but none or two rows would mean that removing the old row and adding
    // the new one had become separate steps.
    ASSERT_EQ(rows.size(), 1u) << at.step;
    EXPECT_TRUE(rows[0].text == "One" || rows[0].text == "Two") << at.step;
    const auto profile = load_profile("c1");
    ASSERT_TRUE(profile) << at.step;
    const ProfileFact* fact = identity_fact(*profile);
    ASSERT_NE(fact, nullptr) << at.step;
    EXPECT_TRUE(fact->pinned);
    // Row "One" beside fact "Two" is a permitted stop between the two writes; the reverse is not.
    if (rows[0].text == "Two") EXPECT_EQ(fact->value, "Two") << "the row never runs ahead of the fact";
    EXPECT_EQ(read_memory_feed("c1").value().size(), 2u) << at.step;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

TEST_F(ProfileTest, ConcurrentUpdatesAndAReconciliationLoseNothing) {
  // Each update reads and writes the whole profile, so the cost grows with the square of the
  // facts: 160 keep the test short under the sanitizers and still lose facts without the lock.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied, since the loop changes it while the threads run; `failures` is shared and
    // therefore atomic.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        // Pinned, so that the cap of the reconciliation keeps them all.
        ProfileFact f = test::fact("k" + std::to_string(t) + "_" + std::to_string(i), i, "team", true);
        if (!update_profile_fact("c1", f)) ++failures;
      }
    });
  }
  std::vector<MemoryItem> items;
  for (int i = 0; i < 50; ++i) {
    MemoryItem item = test::memory_item("c1", "learned " + std::to_string(i), "team");
    item.kind = "learned_" + std::to_string(i);
    items.push_back(item);
  }
  // Runs on this thread before the others are joined, so reconciliation and updates can meet on
  // the same file.
  for (int round = 0; round < 5; ++round) EXPECT_TRUE(reconcile_profile("c1", items));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::size_t pinned = 0;
  // Only pinned facts are counted, because the learned ones may fall to the cap; 8 threads with 20
  // updates each must leave 160.
  for (const ProfileFact& f : test::stored_profile("c1").facts) pinned += f.pinned ? 1 : 0;
  EXPECT_EQ(pinned, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace zorv::memory

/*
 * Pins how a profile fact keeps its value history, how its confidence label follows from its
 * source, and how facts and whole profiles are read, written and migrated. Tests make a fact with
 * create or read it from text, change it with push_value, and compare single fields or the whole
 * compact text. Facts stored without a history get one from migrate_versioned_facts, which returns
 * whether it changed something, so a second run returns false.
 */
#include "types/profile.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::types {
namespace {

using Json = nlohmann::json;

// The result is dereferenced without a check, so the text passed in must be valid JSON.
Json parse(std::string_view text) { return *zorv::json::parse_value(text); }

// A fact with `n` history entries valued 0 .. n-1, the last being the current value.
ProfileFact fact_with_history(int n) {
  // The create call already seeds entry 0, which is why the loop starts at 1. With n = 20 the
  // entries run from 0 to 19, stamped t0 to t19; a larger n would pass the cap and lose the oldest
  // ones.
  ProfileFact f = ProfileFact::create("k", Json(0), "auto", false, "t0");
  for (int i = 1; i < n; ++i) f.push_value(Json(i), "auto", "t" + std::to_string(i));
  return f;
}

// Sources match exactly, case and spaces included. The label "client" needs the word itself or the
// prefix "doc:", so "doc:" alone qualifies while "doc" and "docs:x" fall through to "inferred".
TEST(Confidence, ForSource) {
  struct Case {
    const char* source;
    const char* label;
  } cases[] = {
      {"team", "team"},         {"manual", "team"},        {"onboarding", "team"},
      {"MANUAL", "inferred"},   {"Team", "inferred"},      {"manual ", "inferred"},
      {"doc:", "client"},       {"doc:brief.pdf", "client"}, {"client", "client"},
      {"doc", "inferred"},      {"docs:x", "inferred"},    {"clients", "inferred"},
      {"", "inferred"},         {"auto", "inferred"},      {"brand_analysis", "inferred"},
      {"chat:p1", "inferred"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProfileFact::confidence_for_source(c.source), c.label) << c.source;
  EXPECT_EQ(default_confidence(), "inferred");
}

// The new fact and its first history entry carry the same value, source, time and label. The label
// is derived, not passed in: "manual" gives "team".
TEST(ProfileFactOps, CreateSeedsOneEntry) {
  const ProfileFact f = ProfileFact::create("identity", Json("Acme"), "manual", true, "t1");
  EXPECT_EQ(zorv::json::to_compact(f),
            R"({"key":"identity","value":"Acme","source":"manual","pinned":true,"updated_at":"t1",)"
            R"("values":[{"value":"Acme","source":"manual","at":"t1","confidence":"team"}],"confidence":"team"})");
}

// A changed value replaces the value, source, time and label of the fact together, then the same
// four go into a new last entry. The label moves from "inferred" to "client" because the new
// source starts with "doc:".
TEST(ProfileFactOps, PushValueMovesStateAndAppends) {
  ProfileFact f = ProfileFact::create("k", Json("a"), "auto", true, "t1");
  EXPECT_TRUE(f.push_value(Json("b"), "doc:x.pdf", "t2"));
  EXPECT_EQ(f.value, Json("b"));
  EXPECT_EQ(f.source, "doc:x.pdf");
  EXPECT_EQ(f.updated_at, "t2");
  EXPECT_EQ(f.confidence, "client");
  // Pinning neither blocks the push nor is cleared by it.
  EXPECT_TRUE(f.pinned);
  ASSERT_EQ(f.values.size(), 2u);
  EXPECT_EQ(zorv::json::to_compact(f.values.back()),
            R"({"value":"b","source":"doc:x.pdf","at":"t2","confidence":"client"})");
}

TEST(ProfileFactOps, EqualValueChangesNothing) {
  ProfileFact f = ProfileFact::create("k", parse(R"({"a":1,"b":[true,null]})"), "auto", false, "t1");
  // The snapshot is the whole fact as text, so one comparison covers the source, time, label and
  // history as well as the value.
  const std::string before = zorv::json::to_compact(f);
  // Same value, other source and key order: no change at all.
  EXPECT_FALSE(f.push_value(parse(R"({"b":[true,null],"a":1})"), "manual", "t2"));
  EXPECT_EQ(zorv::json::to_compact(f), before);
}

// Integers and floating-point numbers count as different values even when numerically equal, also
// inside arrays and objects. The == of nlohmann::json treats 1 and 1.0 as equal, so replacing the
// comparison behind push_value with it would break these rows.
TEST(ProfileFactOps, NumbersCompareWithinTheirKind) {
  struct Case {
    const char* current;
    const char* pushed;
    bool changes;
  } cases[] = {
      {"1", "1.0", true},   {"1.0", "1", true},   {"1", "1", false},     {"1.5", "1.5", false},
      {"-1", "-1", false},  {"-1", "-1.0", true}, {"[1]", "[1.0]", true},
      {"null", "null", false}, {"null", "false", true}, {R"({"x":1})", R"({"x":1.0})", true},
      {R"("1")", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " <- " + c.pushed);
    ProfileFact f = ProfileFact::create("k", parse(c.current), "auto", false, "t1");
    EXPECT_EQ(f.push_value(parse(c.pushed), "auto", "t2"), c.changes);
    // The entry seeded by create is always there, so a change gives two entries and an equal push
    // leaves one.
    EXPECT_EQ(f.values.size(), c.changes ? 2u : 1u);
  }
}

// A push is compared with the last history entry if there is one, and with the fact's own value
// otherwise. The two can disagree in stored data, which the edited fact below shows from both
// sides.
TEST(ProfileFactOps, ComparesWithLastHistoryEntry) {
  // Empty history: compared with the fact's own value and the history stays empty.
  ProfileFact empty = zorv::json::from_text_or_throw<ProfileFact>(
      R"({"key":"k","value":"v","source":"s","pinned":false,"updated_at":"t"})");
  // An equal push does not seed the missing history; that is left to the migration.
  EXPECT_FALSE(empty.push_value(Json("v"), "s", "t2"));
  EXPECT_TRUE(empty.values.empty());

  // Hand-edited: the last entry says "old", the fact says "new".
  const char* edited =
      R"({"key":"k","value":"new","source":"s","pinned":false,"updated_at":"t",)"
      R"("values":[{"value":"old","source":"s","at":"t"}]})";
  ProfileFact a = zorv::json::from_text_or_throw<ProfileFact>(edited);
  // "old" equals the last entry, so nothing changes although the fact's own value is "new".
  EXPECT_FALSE(a.push_value(Json("old"), "s", "t2"));
  EXPECT_EQ(a.values.size(), 1u);
  ProfileFact b = zorv::json::from_text_or_throw<ProfileFact>(edited);
  // "new" equals the fact's own value but not the last entry, so it is appended and the history
  // grows from one to two.
  EXPECT_TRUE(b.push_value(Json("new"), "s", "t2"));
  EXPECT_EQ(b.values.size(), 2u);
}

TEST(ProfileFactOps, HistoryCapKeepsNewest) {
  ProfileFact f = fact_with_history(20);
  ASSERT_EQ(f.values.size(), 20u);
  // The history is full with 0 to 19; appending 20 drops the oldest, leaving 1 to 20.
  EXPECT_TRUE(f.push_value(Json(20), "auto", "t20"));
  ASSERT_EQ(f.values.size(), kFactHistoryCap);
  EXPECT_EQ(f.values.front().value, Json(1));
  EXPECT_EQ(f.values.back().value, Json(20));
  EXPECT_EQ(f.values.back().at, "t20");

  // A fact read with 25 entries: an equal push keeps all of them, a change cuts to 20.
  ProfileFact long_one = fact_with_history(20);
  // Appending to the vector directly bypasses the cap in push_value, giving 25 entries valued 0 to
  // 24.
  for (int i = 20; i < 25; ++i) {
    long_one.values.push_back(FactValue{Json(i), "auto", "t" + std::to_string(i), "inferred"});
  }
  // Brings the fact's own value into line with its last entry.
  long_one.value = Json(24);
  // Going through text shows that reading does not trim a long history.
  ProfileFact read = zorv::json::from_text_or_throw<ProfileFact>(zorv::json::to_compact(long_one));
  ASSERT_EQ(read.values.size(), 25u);
  EXPECT_FALSE(read.push_value(Json(24), "auto", "x"));
  EXPECT_EQ(read.values.size(), 25u);
  // Appending makes 26 entries, so the six oldest, 0 to 5, are dropped at once and 6 to 25 remain.
  EXPECT_TRUE(read.push_value(Json(25), "auto", "t25"));
  ASSERT_EQ(read.values.size(), 20u);
  EXPECT_EQ(read.values.front().value, Json(6));
  EXPECT_EQ(read.values.back().value, Json(25));
}

TEST(ProfileFactJson, ReadingRules) {
  // No confidence: "inferred" whatever the source; no values: empty history.
  const ProfileFact f = zorv::json::from_text_or_throw<ProfileFact>(
      R"({"key":"k","value":null,"source":"manual","pinned":false,"updated_at":"t","extra":1})");
  EXPECT_EQ(f.confidence, "inferred");
  EXPECT_TRUE(f.values.empty());
  EXPECT_TRUE(f.value.is_null());
  EXPECT_EQ(zorv::json::to_compact(f),
            R"({"key":"k","value":null,"source":"manual","pinned":false,"updated_at":"t","values":[],"confidence":"inferred"})");
  for (const char* missing : {"key", "value", "source", "pinned", "updated_at"}) {
    // Rebuilt on each pass, so exactly one key is missing and the error can name it.
    Json v = {{"key", "k"}, {"value", 1}, {"source", "s"}, {"pinned", false}, {"updated_at", "t"}};
    v.erase(missing);
    auto r = zorv::json::from_value<ProfileFact>(v);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().text, std::string("missing field `") + missing + "`");
  }
  // The array form may stop after the five required values; history and label then take their
  // defaults.
  EXPECT_EQ(zorv::json::from_text_or_throw<ProfileFact>(R"(["k",1,"s",true,"t"])").confidence, "inferred");
}

// The time is free text and is kept as read. Object keys inside the value are written sorted at
// each depth, while the entry's own fields keep their declared order. The label is not derived on
// reading: the source "team" still gives "inferred".
TEST(FactValueJson, ReadingRules) {
  const FactValue v = zorv::json::from_text_or_throw<FactValue>(
      R"({"at":"yesterday-ish","source":"team","value":{"z":1,"a":{"y":2,"b":3}}})");
  EXPECT_EQ(v.confidence, "inferred");
  EXPECT_EQ(zorv::json::to_compact(v),
            R"({"value":{"a":{"b":3,"y":2},"z":1},"source":"team","at":"yesterday-ish","confidence":"inferred"})");
  // A default for an absent confidence does not make null acceptable there, and the value key
  // itself must be present.
  for (const char* bad : {R"({"value":1,"source":"s","at":"t","confidence":null})",
                          R"({"value":1,"source":null,"at":"t"})", R"({"value":1,"source":"s","at":null})",
                          R"({"source":"s","at":"t"})", R"({"value":1,"at":"t"})"}) {
    EXPECT_FALSE(zorv::json::from_text<FactValue>(bad)) << bad;
  }
  // Null is a real value here, unlike an absent key, and is written back as null.
  const FactValue n = zorv::json::from_text_or_throw<FactValue>(R"({"value":null,"source":"s","at":"t"})");
  EXPECT_TRUE(n.value.is_null());
  EXPECT_EQ(zorv::json::to_compact(n), R"({"value":null,"source":"s","at":"t","confidence":"inferred"})");
}

// ---- the client profile and its migration ----

TEST(ClientProfileJson, Reading) {
  // The facts list has no default, so an empty object fails instead of giving an empty profile.
  EXPECT_EQ(zorv::json::from_text<ClientProfile>("{}").error().text, "missing field `facts`");
  EXPECT_FALSE(zorv::json::from_text<ClientProfile>(R"({"facts":null})"));
  ClientProfile p = zorv::json::from_text_or_throw<ClientProfile>(R"({"facts":[],"other":true})");
  EXPECT_TRUE(p.facts.empty());
  EXPECT_FALSE(p.migrate_versioned_facts());
  EXPECT_EQ(zorv::json::to_pretty(p), "{\n  \"facts\": []\n}");
}

TEST(ClientProfileMigration, SeedsOnlyFactsWithoutHistory) {
  // The source "doc:x" would give "client", so the stored "team" shows whether the migration
  // relabels a fact it should leave alone.
  const std::string with_history =
      R"({"key":"a","value":1,"source":"doc:x","pinned":false,"updated_at":"t1",)"
      R"("values":[{"value":1,"source":"doc:x","at":"t1","confidence":"team"}],"confidence":"team"})";
  const std::string bare_manual =
      R"({"key":"b","value":{"n":2},"source":"manual","pinned":true,"updated_at":"t2"})";
  const std::string bare_doc =
      R"({"key":"c","value":"x","source":"doc:brief.pdf","pinned":false,"updated_at":"t3","confidence":"team"})";

  // Facts that have a history are left alone, even with a label that disagrees with the source.
  ClientProfile untouched =
      zorv::json::from_text_or_throw<ClientProfile>(R"({"facts":[)" + with_history + "]}");
  const std::string before = zorv::json::to_compact(untouched);
  EXPECT_FALSE(untouched.migrate_versioned_facts());
  EXPECT_EQ(zorv::json::to_compact(untouched), before);

  ClientProfile p = zorv::json::from_text_or_throw<ClientProfile>(
      R"({"facts":[)" + with_history + "," + bare_manual + "," + bare_doc + "]}");
  // Reading gives "inferred" even for a manual source; the "team" label below comes from the
  // migration.
  EXPECT_EQ(p.facts[1].confidence, "inferred");
  EXPECT_TRUE(p.migrate_versioned_facts());
  ASSERT_EQ(p.facts.size(), 3u);
  EXPECT_EQ(zorv::json::to_compact(p.facts[0]), with_history);
  EXPECT_EQ(zorv::json::to_compact(p.facts[1]),
            R"({"key":"b","value":{"n":2},"source":"manual","pinned":true,"updated_at":"t2",)"
            R"("values":[{"value":{"n":2},"source":"manual","at":"t2","confidence":"team"}],"confidence":"team"})");
  // The stored "team" is replaced, since seeding derives the label afresh from the source.
  EXPECT_EQ(p.facts[2].confidence, "client");
  ASSERT_EQ(p.facts[2].values.size(), 1u);
  EXPECT_EQ(p.facts[2].values[0].confidence, "client");
  // The seeded entry takes its time from the fact's updated_at, not from the moment of migration.
  EXPECT_EQ(p.facts[2].values[0].at, "t3");

  // A second run finds nothing to do.
  const std::string migrated = zorv::json::to_compact(p);
  EXPECT_FALSE(p.migrate_versioned_facts());
  EXPECT_EQ(zorv::json::to_compact(p), migrated);
}

TEST(ClientProfileMigration, OnlyTheMiddleFactLacksHistory) {
  ClientProfile p;
  p.facts.push_back(ProfileFact::create("a", Json(1), "auto", false, "t1"));
  p.facts.push_back(zorv::json::from_text_or_throw<ProfileFact>(
      R"({"key":"b","value":2,"source":"auto","pinned":false,"updated_at":"t2"})"));
  p.facts.push_back(ProfileFact::create("c", Json(3), "team", false, "t3"));
  const std::string first = zorv::json::to_compact(p.facts[0]);
  const std::string third = zorv::json::to_compact(p.facts[2]);
  // One seeded fact is enough for true, even when its neighbours already have a history.
  EXPECT_TRUE(p.migrate_versioned_facts());
  // Facts are seeded in place, so their order in the list must not change.
  EXPECT_EQ(p.facts[0].key, "a");
  EXPECT_EQ(p.facts[1].key, "b");
  EXPECT_EQ(p.facts[2].key, "c");
  EXPECT_EQ(zorv::json::to_compact(p.facts[0]), first);
  EXPECT_EQ(zorv::json::to_compact(p.facts[2]), third);
  EXPECT_EQ(p.facts[1].values.size(), 1u);
}

}  // namespace
}  // namespace zorv::types

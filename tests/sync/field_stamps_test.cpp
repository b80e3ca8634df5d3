// The field-stamp store, the stamping of outgoing payloads (a talent's holds with their
// tombstones), the stamping of a current registry row, and the local-mutation counter with its
// fence, on the test clock.
#include "sync/field_stamps.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "support/file_bytes.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"

namespace zorv::sync::field_stamps {
namespace {

using Json = nlohmann::json;

// Fixture for the tests that read or write the store file. It freezes time at 1,800,000,000 s
// after the epoch, which is 2027-01-15T08:00:00 UTC, so a stamp's time can be predicted exactly
// and moves only when a test moves the clock.
class FieldStampsTest : public zorv::test::TempRootTest {
 protected:
  // set_clock hands back the clock it replaces; it is kept because the clock is shared by the
  // whole process and has to be put back.
  void SetUp() override {
    fake = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'800'000'000)));
    previous_clock = set_clock(fake);
  }
  // This restores the clock found in SetUp even when a test has installed further clocks of its
  // own, so no fake time leaks into the next test.
  void TearDown() override { set_clock(previous_clock); }

  // Reads the fixture's own clock, not whichever one is installed. After a test calls set_clock
  // with another clock, this no longer tells the time that the stamps get.
  std::string at_now() { return timefmt::rfc3339(fake->now_utc()); }

  std::shared_ptr<FakeClock> fake;
  std::shared_ptr<Clock> previous_clock;
  zorv::test::ScopedSyncServices sync_services;
};

// A field map from its JSON text: {"key": {"at": ..., "v": ..., "local": ...}}.
FieldMap field_map(std::string_view text) {
  FieldMap out;
  const Json parsed = Json::parse(text);
  for (const auto& [key, s] : parsed.items()) {
    // operator[] on a const JSON value has no fallback for a missing key, so every stamp written
    // in a test table must name at, v and local.
    out[key] = FieldStamp{s["at"].get<std::string>(), s["v"].get<std::string>(),
                          s["local"].get<bool>()};
  }
  return out;
}

// The inverse of field_map. Comparing as JSON makes the order of members irrelevant and lets a
// failed check print the whole map.
Json field_map_json(const FieldMap& fields) {
  // Starting from an object matters for an empty map: it must compare equal to {} and not to null.
  Json out = Json::object();
  for (const auto& [key, s] : fields) out[key] = {{"at", s.at}, {"v", s.v}, {"local", s.local}};
  return out;
}

TEST_F(FieldStampsTest, PerFieldTimesMoveOnlyWhenAValueChanges) {
  // The null member is there to show that null is a value with a stamp of its own. The "_stamps"
  // member plays a leftover from earlier: it must be replaced, and must not be stamped as a field
  // itself.
  Json payload = {{"id", "t1"}, {"title", "A"}, {"agent_id", nullptr}, {"_stamps", {{"x", 1}}}};
  // The counter belongs to the process and earlier tests may have moved it, so the checks compare
  // against this starting value and never against a fixed number.
  const std::uint64_t before = registry::local_mutation_revision().load();
  try_stamp_outgoing_global("chat_thread", "t1", payload);
  const std::string t0 = at_now();
  EXPECT_EQ(payload["_stamps"], (Json{{"agent_id", t0}, {"id", t0}, {"title", t0}}));
  // One call counts as one mutation, although three fields were stamped in it.
  EXPECT_EQ(registry::local_mutation_revision().load(), before + 1);
  StampStore store = load_unlocked();
  // v holds the JSON text of the value, so null is recorded as the four letters null. local is
  // false because the store had no earlier stamp for this field.
  EXPECT_EQ(store.entities.at("chat_thread:t1").at("agent_id"), (FieldStamp{t0, "null", false}));
  EXPECT_EQ(store.entities.at("chat_thread:t1").at("title").local, false);

  // Without this step both calls would write the same time, and a kept stamp could not be told
  // from a new one.
  fake->sleep_for(std::chrono::milliseconds(1500));
  Json next = {{"id", "t1"}, {"title", "B"}, {"agent_id", nullptr}};
  try_stamp_outgoing_global("chat_thread", "t1", next);
  const std::string t1 = at_now();
  EXPECT_NE(t0, t1);
  // agent_id and id have the same value text as before and keep t0; title went from "A" to "B" and
  // takes t1.
  EXPECT_EQ(next["_stamps"], (Json{{"agent_id", t0}, {"id", t0}, {"title", t1}}));
  store = load_unlocked();
  // The quotes are part of the recorded text. local is now true, since an earlier stamp with
  // another text was replaced.
  EXPECT_EQ(store.entities.at("chat_thread:t1").at("title"), (FieldStamp{t1, "\"B\"", true}));
}

TEST_F(FieldStampsTest, FailedSaveLeavesThePayloadUnchanged) {
  // The store path is a folder: the atomic write cannot replace it.
  std::filesystem::create_directories(store_path() / "blocker");
  Json payload = {{"id", "t1"}, {"title", "A"}};
  const Json copy = payload;
  const std::uint64_t before = registry::local_mutation_revision().load();
  EXPECT_THROW(try_stamp_outgoing_global("chat_thread", "t1", payload), AppError);
  // The caller must not be left with stamps that the store failed to keep: the next call would
  // compare with the old store and could give the same values other times. The counter stays put
  // for the same reason, as nothing was recorded.
  EXPECT_EQ(payload, copy);
  EXPECT_EQ(registry::local_mutation_revision().load(), before);
}

TEST_F(FieldStampsTest, StoreFileRules) {
  // No store and nothing beside it is a first start, which reads as an empty store.
  EXPECT_TRUE(load_unlocked().entities.empty());
  // A backup next to the missing store shows that there once was one. Reading that as empty would
  // make the next stamping treat every field as first seen and give it a new time, so loading has
  // to fail instead.
  zorv::test::spit(store_path().parent_path() / "field-stamps.json.bak.20260101T000000000", "{}");
  try {
    (void)load_unlocked();
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("is missing while older safety evidence exists"),
              std::string::npos);
  }
  // With a store file in place the backup no longer matters. A file without "entities" reads as
  // empty.
  zorv::test::spit(store_path(), R"({"other":1})");
  EXPECT_TRUE(load_unlocked().entities.empty());
  zorv::test::spit(store_path(), R"({"entities":{"a:b":{"f":{"at":"x","v":"1"}}}})");
  EXPECT_THROW((void)load_unlocked(), AppError);
  zorv::test::spit(store_path(),
                   R"({"entities":{"a:b":{"f":{"at":"x","v":"1","local":true,"more":0}}}})");
  // The extra member "more" is accepted on reading but has no place in a FieldStamp, so saving
  // drops it. The store read back is still equal, because the comparison covers just what was
  // loaded.
  const StampStore loaded = load_unlocked();
  save_unlocked(loaded);
  EXPECT_EQ(load_unlocked(), loaded);
  // No newline anywhere, not even at the end: the file is compact JSON.
  EXPECT_EQ(zorv::test::slurp(store_path()).find('\n'), std::string::npos);
}

// stamp_outgoing works on a store in memory and takes the time as a text, so this test needs
// neither the temporary root nor the fake clock.
TEST(FieldStampsPure, EmptyObjectAndNonObject) {
  StampStore store;
  Json empty = Json::object();
  stamp_outgoing(store, "chat_thread", "e", empty, "now");
  // An empty object is still an entity: it gets an empty "_stamps" and an empty field map in the
  // store.
  EXPECT_EQ(empty, (Json{{"_stamps", Json::object()}}));
  EXPECT_TRUE(store.entities.contains("chat_thread:e"));
  Json list = Json::array({1});
  stamp_outgoing(store, "chat_thread", "l", list, "now");
  // A payload that is not an object has no members to stamp. It comes back as it was, and no
  // entity is created for it.
  EXPECT_EQ(list, Json::array({1}));
  EXPECT_FALSE(store.entities.contains("chat_thread:l"));
}

TEST_F(FieldStampsTest, TheReaderIsTolerantAtTheTopAndStrictPerStamp) {
  struct Case {
    const char* name;
    const char* text;
    const char* entities;  // the field maps read, as JSON; nullptr: a JSON error
  };
  const Case cases[] = {
      {"no entities", R"({})", "{}"},
      {"other top-level members", R"({"version":3,"entities":{},"x":[1]})", "{}"},
      {"extra member of a stamp", R"({"entities":{"a:b":{"f":{"at":"t","v":"1","local":true,"w":0}}}})",
       R"({"a:b":{"f":{"at":"t","v":"1","local":true}}})"},
      {"members in another order", R"({"entities":{"a:b":{"f":{"local":false,"v":"2","at":"t"}}}})",
       R"({"a:b":{"f":{"at":"t","v":"2","local":false}}})"},
      {"an empty field map", R"({"entities":{"a:b":{}}})", R"({"a:b":{}})"},
      {"a stamp without local", R"({"entities":{"a:b":{"f":{"at":"t","v":"1"}}}})", nullptr},
      {"a stamp without at", R"({"entities":{"a:b":{"f":{"v":"1","local":true}}}})", nullptr},
      {"a member twice", R"({"entities":{"a:b":{"f":{"at":"t","at":"u","v":"1","local":true}}}})",
       nullptr},
      {"local as text", R"({"entities":{"a:b":{"f":{"at":"t","v":"1","local":"true"}}}})", nullptr},
      {"v as a number", R"({"entities":{"a:b":{"f":{"at":"t","v":1,"local":true}}}})", nullptr},
      {"entities as an array of maps", R"({"entities":[{}]})", nullptr},
      {"a field map as a string", R"({"entities":{"a:b":"x"}})", nullptr},
      {"not JSON", R"({"entities":)", nullptr},
      {"a top-level array", R"([1])", nullptr},
  };
  // Each case overwrites the same store file, so the order of the cases does not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zorv::test::spit(store_path(), c.text);
    if (!c.entities) {
      try {
        (void)load_unlocked();
        ADD_FAILURE() << "read";
      } catch (const AppError& e) {
        // The kind is checked as well as the throw, so that a failure to open the file could not
        // pass for a refusal of its contents.
        EXPECT_TRUE(e.is<app_error::Json>()) << e.what();
      }
      continue;
    }
    const StampStore store = load_unlocked();
    Json entities = Json::object();
    for (const auto& [key, fields] : store.entities) entities[key] = field_map_json(fields);
    EXPECT_EQ(entities, Json::parse(c.entities));
  }

  // The writer: compact, stamp members in the order at, v, local.
  StampStore store;
  // The v here is the string "null", the text of a JSON null. It is therefore written with quotes,
  // unlike the bare true of local.
  store.entities["talent:t"]["holds.p"] = FieldStamp{"t", "null", true};
  // An entity without fields must survive the save as {} and not be dropped. It is inserted after
  // "talent:t" but expected before it in the file, which pins the sorted order of the keys.
  store.entities["a:b"] = {};
  save_unlocked(store);
  EXPECT_EQ(zorv::test::slurp(store_path()),
            R"({"entities":{"a:b":{},"talent:t":{"holds.p":{"at":"t","v":"null","local":true}}}})");
}

// One entity stamped call after call; each step gives the payload, the time, the "_stamps" it
// must carry and the field map afterwards.
struct OutgoingStep {
  const char* payload;
  const char* now;
  // Times appear here under the names T0, T1, T2 and T180S; with_times puts in the real texts
  // before the comparison. The now of a step is the real text from the start.
  const char* stamps;
  const char* fields;
};
// The steps of a case share one store, so each step starts from the field map that the step before
// it left behind.
struct OutgoingCase {
  const char* name;
  const char* type;
  const char* initial;  // the field map before the first step
  std::vector<OutgoingStep> steps;
};

TEST(FieldStampsOutgoing, StampsFollowValueTextsHoldsAndTombstones) {
  const char* t0 = "2026-01-01T00:00:00+00:00";
  const char* t1 = "2026-01-02T00:00:00.5+00:00";
  const char* t2 = "2026-01-03T00:00:00+00:00";
  // 180 days after t0 exactly, and one second more.
  const char* d180 = "2026-06-30T00:00:00+00:00";
  // The pair pins the limit to the second. A tombstone from t0 is exactly 180 days old at d180 and
  // is kept; one second later it goes from both the field map and "_stamps".
  const char* d180s = "2026-06-30T00:00:01+00:00";
  // A key takes the new time when its value text differs from the recorded one, and local tells
  // whether there was something to differ from. For a = 1, 2, 1 at t0, t1, t2 the stamps are T0
  // with local false, then T1 and T2 with local true; the return to 1 is not matched with the
  // first stamp. A talent's holds are stamped as a whole under "holds" and one by one under
  // "holds.<project_id>". An entry that is gone keeps its key with the text null, and one without
  // a project id in text form falls under "holds.".
  const OutgoingCase cases[] = {
      {"the same payload twice changes no stamp",
       "project",
       "{}",
       {{R"({"a":1,"b":"x"})", t0, R"({"a":"T0","b":"T0"})",
         R"({"a":{"at":"T0","v":"1","local":false},"b":{"at":"T0","v":"\"x\"","local":false}})"},
        {R"({"a":1,"b":"x"})", t1, R"({"a":"T0","b":"T0"})",
         R"({"a":{"at":"T0","v":"1","local":false},"b":{"at":"T0","v":"\"x\"","local":false}})"}}},
      {"a value back to an earlier text is a new change",
       "project",
       "{}",
       {{R"({"a":1})", t0, R"({"a":"T0"})", R"({"a":{"at":"T0","v":"1","local":false}})"},
        {R"({"a":2})", t1, R"({"a":"T1"})", R"({"a":{"at":"T1","v":"2","local":true}})"},
        {R"({"a":1})", t2, R"({"a":"T2"})", R"({"a":{"at":"T2","v":"1","local":true}})"}}},
      {"a given _stamps is neither stamped nor kept; null is a value; 1 is not 1.0",
       "client",
       R"({"n":{"at":"old","v":"1","local":false}})",
       {{R"({"_stamps":{"z":"bogus"},"z":null,"n":1.0,"o":{"b":[1,{"d":1,"c":2}],"a":"é"}})", t0,
         R"({"n":"T0","o":"T0","z":"T0"})",
         R"({"n":{"at":"T0","v":"1.0","local":true},"o":{"at":"T0","v":"{\"a\":\"é\",\"b\":[1,{\"c\":2,\"d\":1}]}","local":false},"z":{"at":"T0","v":"null","local":false}})"}}},
      {"an empty object leaves an empty field map", "workspace", "{}", {{"{}", t0, "{}", "{}"}}},
      {"a removed hold becomes a tombstone that lives 180 days",
       "talent",
       "{}",
       {{R"({"holds":[{"project_id":"p","from":"2026-02-01"}]})", t0,
         R"({"holds":"T0","holds.p":"T0"})",
         R"({"holds":{"at":"T0","v":"[{\"from\":\"2026-02-01\",\"project_id\":\"p\"}]","local":false},"holds.p":{"at":"T0","v":"{\"from\":\"2026-02-01\",\"project_id\":\"p\"}","local":false}})"},
        {R"({"holds":[]})", t0, R"({"holds":"T0","holds.p":"T0"})",
         R"({"holds":{"at":"T0","v":"[]","local":true},"holds.p":{"at":"T0","v":"null","local":true}})"},
        {R"({"holds":[]})", t1, R"({"holds":"T0","holds.p":"T0"})",
         R"({"holds":{"at":"T0","v":"[]","local":true},"holds.p":{"at":"T0","v":"null","local":true}})"},
        {R"({"holds":[]})", d180, R"({"holds":"T0","holds.p":"T0"})",
         R"({"holds":{"at":"T0","v":"[]","local":true},"holds.p":{"at":"T0","v":"null","local":true}})"},
        {R"({"holds":[]})", d180s, R"({"holds":"T0"})",
         R"({"holds":{"at":"T0","v":"[]","local":true}})"}}},
      {"a hold that comes back is stamped afresh",
       "talent",
       R"({"holds.p":{"at":"T0","v":"null","local":true}})",
       {{R"({"holds":[{"project_id":"p"}]})", t1, R"({"holds":"T1","holds.p":"T1"})",
         R"({"holds":{"at":"T1","v":"[{\"project_id\":\"p\"}]","local":false},"holds.p":{"at":"T1","v":"{\"project_id\":\"p\"}","local":true}})"}}},
      {"entries of the last stamped array without a stamp of their own become tombstones",
       "talent",
       R"({"holds":{"at":"T0","v":"[{\"project_id\":\"q\"},{\"x\":1}]","local":false}})",
       {{R"({"holds":[]})", t1, R"({"holds":"T1","holds.":"T1","holds.q":"T1"})",
         R"({"holds":{"at":"T1","v":"[]","local":true},"holds.":{"at":"T1","v":"null","local":true},"holds.q":{"at":"T1","v":"null","local":true}})"}}},
      {"a tombstone whose time does not parse is kept",
       "talent",
       R"({"holds.p":{"at":"someday","v":"null","local":true}})",
       {{R"({"holds":[]})", d180s, R"({"holds":"T180S","holds.p":"someday"})",
         R"({"holds":{"at":"T180S","v":"[]","local":false},"holds.p":{"at":"someday","v":"null","local":true}})"}}},
      {"two holds without a project share one key, the last entry's text",
       "talent",
       "{}",
       {{R"({"holds":[{"from":"a"},{"from":"b","project_id":7}]})", t0,
         R"({"holds":"T0","holds.":"T0"})",
         R"({"holds":{"at":"T0","v":"[{\"from\":\"a\"},{\"from\":\"b\",\"project_id\":7}]","local":false},"holds.":{"at":"T0","v":"{\"from\":\"b\",\"project_id\":7}","local":false}})"}}},
      {"holds that are not an array, or another type's holds, get no hold keys",
       "talent",
       R"({"holds.p":{"at":"T0","v":"null","local":true}})",
       {{R"({"holds":{"project_id":"p"}})", t1, R"({"holds":"T1"})",
         R"({"holds":{"at":"T1","v":"{\"project_id\":\"p\"}","local":false},"holds.p":{"at":"T0","v":"null","local":true}})"}}},
      {"a project's holds are a plain member",
       "project",
       "{}",
       {{R"({"holds":[{"project_id":"p"}]})", t0, R"({"holds":"T0"})",
         R"({"holds":{"at":"T0","v":"[{\"project_id\":\"p\"}]","local":false}})"}}},
  };
  const std::pair<std::string, std::string> names[] = {
      {"T180S", d180s}, {"T0", t0}, {"T1", t1}, {"T2", t2}};
  // Replaces the quoted names by their times. Since the quotes belong to the search, "T1" cannot
  // match the beginning of "T180S", and texts such as "someday" or "old" pass through unchanged.
  auto with_times = [&](std::string text) {
    for (const auto& [name, time] : names) {
      // The search resumes at the same place after a replacement. That ends, because a time text
      // is never one of the names.
      for (std::size_t at = text.find('"' + name + '"'); at != std::string::npos;
           at = text.find('"' + name + '"', at)) {
        // The offset of one skips the opening quote, so both quotes stay and the result is still
        // valid JSON.
        text.replace(at + 1, name.size(), time);
      }
    }
    return text;
  };
  for (const OutgoingCase& c : cases) {
    SCOPED_TRACE(c.name);
    StampStore store;
    // operator[] creates an empty bystander entity. Stamping another key must leave it empty,
    // which is checked after the last step.
    store.entities["e:1"];
    store.entities[std::string(c.type) + ":1"] = field_map(with_times(c.initial));
    int n = 0;
    for (const OutgoingStep& step : c.steps) {
      SCOPED_TRACE(++n);
      Json payload = Json::parse(step.payload);
      stamp_outgoing(store, c.type, "1", payload, step.now);
      EXPECT_EQ(payload["_stamps"], Json::parse(with_times(step.stamps)));
      Json expected = Json::parse(step.payload);
      // One case sends a "_stamps" of its own, which the stamping replaces. It is taken out on
      // both sides so that the comparison covers the other members.
      expected.erase("_stamps");
      payload.erase("_stamps");
      EXPECT_EQ(payload, expected) << "only _stamps changes";
      EXPECT_EQ(field_map_json(store.entities.at(std::string(c.type) + ":1")),
                Json::parse(with_times(step.fields)));
    }
    EXPECT_TRUE(store.entities.at("e:1").empty()) << "another entity stays as it was";
  }
}

TEST_F(FieldStampsTest, OneTimePerCallInTheStampFormat) {
  // 0, 3, 6 or 9 fraction digits, "+00:00"; every changed field of a call gets the same text.
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {{0, "2027-01-15T08:00:00+00:00"},
               {120'000'000, "2027-01-15T08:00:00.120+00:00"},
               {120'500'000, "2027-01-15T08:00:00.120500+00:00"},
               {120'500'001, "2027-01-15T08:00:00.120500001+00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new clock for each case gives an exact number of nanoseconds. The digits come in groups of
    // three: 120,000,000 ns is .120, while 120,500,001 ns needs all nine.
    set_clock(std::make_shared<FakeClock>(
        SystemTime(std::chrono::seconds(1'800'000'000) + std::chrono::nanoseconds(c.nanos))));
    // Both values differ from case to case on purpose. The cases share one store, and a field with
    // an unchanged value would keep the time of the case before.
    Json payload = {{"a", c.nanos}, {"b", c.text}};
    try_stamp_outgoing_global("project", "p", payload);
    EXPECT_EQ(payload["_stamps"], (Json{{"a", c.text}, {"b", c.text}}));
  }
}

TEST_F(FieldStampsTest, AFailedStampingChangesNeitherPayloadNorStoreNorCounter) {
  Json first = {{"id", "t1"}, {"title", "A"}};
  try_stamp_outgoing_global("chat_thread", "t1", first);
  // One good call first, so that there is a store file to compare with and to put back after the
  // case that damages it.
  const std::string stored = zorv::test::slurp(store_path());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  const std::filesystem::path journal = registry_commit_path();
  const Case cases[] = {
      {"a journal that does not parse",
       [&] { zorv::test::spit(journal, "{not json"); },
       [&] { std::filesystem::remove(journal); }},
      {"a journal whose target is refused",
       [&] {
         // This text is valid JSON, so the refusal comes from the target, whose path climbs out
         // with "..", and not from the parser.
         zorv::test::spit(journal, R"({"target":{"kind":"ChatMetadata","path":"../x/chats/.threads.json","data":[]},"stamps":{}})");
       },
       [&] { std::filesystem::remove(journal); }},
      {"a store that does not parse",
       [&] { zorv::test::spit(store_path(), "{\"entities\":"); },
       [&] { zorv::test::spit(store_path(), stored); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Read after arrange, so in the last case this is the damaged text itself: a failed call must
    // not replace a store it could not read.
    const std::string before = zorv::test::slurp(store_path());
    // The title differs from the stored "A", so a call that went through would change the payload,
    // the store and the counter.
    Json payload = {{"id", "t1"}, {"title", "B"}};
    const Json copy = payload;
    const std::uint64_t revision = registry::local_mutation_revision().load();
    EXPECT_THROW(try_stamp_outgoing_global("chat_thread", "t1", payload), AppError);
    EXPECT_EQ(payload, copy);
    EXPECT_EQ(registry::local_mutation_revision().load(), revision);
    EXPECT_EQ(zorv::test::slurp(store_path()), before);
    // A journal left in place would make the next case fail for the wrong reason.
    c.undo();
  }
}

// Adds a saved registry with one workspace, two projects, a talent with a hold, and two clients
// under the same id.
class CurrentRowStampTest : public FieldStampsTest {
 protected:
  void SetUp() override {
    // The base SetUp comes first, so the fake clock is already installed when the registry is
    // saved.
    FieldStampsTest::SetUp();
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "One", "2026-01-01T00:00:00+00:00", std::nullopt});
    types::Project p;
    p.id = "p1";
    p.title = "Film";
    p.status = "Active";
    p.created_at = "2026-02-01T00:00:00+00:00";
    p.org_id = "o1";
    r.projects.push_back(p);
    // push_back copied the first project, so changing p and adding it again gives a second row
    // that differs only in its id and in having no workspace.
    p.id = "loose";
    p.org_id = std::nullopt;
    r.projects.push_back(p);
    types::Talent t;
    t.id = "t1";
    t.name = "Ada";
    t.created_at = "2026-03-01T00:00:00+00:00";
    t.org_id = "o1";
    t.holds.push_back(types::TalentHold{});
    t.holds.back().project_id = "p1";
    r.talents.push_back(t);
    r.clients.push_back(types::Client{});
    r.clients.back().id = "c1";
    // The second client with id "c1" is intended: the lookup must refuse an id that two rows
    // share.
    r.clients.push_back(types::Client{});
    r.clients.back().id = "c1";
    registry::save_registry_unchecked(r);
    registry = r;
  }
  types::Registry registry;
};

TEST_F(CurrentRowStampTest, OnlyTheExpectedIncarnationIsStamped) {
  struct Case {
    const char* type;
    const char* id;
    const char* workspace;
    const char* created_at;
    bool stamped;
  };
  // A row is stamped when its id, its workspace and its created_at text all match. The last is
  // compared as text: "2026-02-01T00:00:00Z" names the same instant as the stored "+00:00" form
  // and is still refused. For a workspace row the id itself has to be the expected workspace.
  const Case cases[] = {
      {"workspace", "o1", "o1", "2026-01-01T00:00:00+00:00", true},
      {"project", "p1", "o1", "2026-02-01T00:00:00+00:00", true},
      {"talent", "t1", "o1", "2026-03-01T00:00:00+00:00", true},
      {"project", "p1", "o2", "2026-02-01T00:00:00+00:00", false},   // another workspace
      {"project", "p1", "o1", "2026-02-01T00:00:00Z", false},        // another incarnation
      {"project", "loose", "o1", "2026-02-01T00:00:00+00:00", false},  // no owner
      {"project", "nothing", "o1", "2026-02-01T00:00:00+00:00", false},
      {"workspace", "o1", "o2", "2026-01-01T00:00:00+00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.id + " " + c.workspace + " " + c.created_at);
    // The stamped cases come first, so the refused ones run against an existing store and really
    // compare its bytes.
    const bool had_store = std::filesystem::exists(store_path());
    const std::string before = zorv::test::slurp(store_path());
    const std::uint64_t revision = registry::local_mutation_revision().load();
    const std::optional<StampedRow> got =
        try_stamp_current_registry_global(c.type, c.id, c.workspace, c.created_at);
    ASSERT_EQ(got.has_value(), c.stamped);
    if (!c.stamped) {
      EXPECT_EQ(std::filesystem::exists(store_path()), had_store);
      EXPECT_EQ(zorv::test::slurp(store_path()), before) << "the store file is left alone";
      EXPECT_EQ(registry::local_mutation_revision().load(), revision);
      continue;
    }
    EXPECT_EQ(registry::local_mutation_revision().load(), revision + 1);
    EXPECT_FALSE(got->row.contains("_stamps"));
    EXPECT_EQ(got->row["id"], c.id);
    // row is the registry row as it stands and stamped is the same row with "_stamps" added;
    // without that member the two must be equal.
    Json expected = got->row;
    expected.erase("_stamps");
    Json stamped = got->stamped;
    ASSERT_TRUE(stamped.contains("_stamps"));
    stamped.erase("_stamps");
    EXPECT_TRUE(json::json_equal(stamped, expected));
    const StampStore stored = load_unlocked();
    const FieldMap& fields = stored.entities.at(std::string(c.type) + ":" + c.id);
    EXPECT_TRUE(fields.contains("created_at"));
    // The talent's hold on p1 gets its own key beside "holds", just as in an ordinary outgoing
    // payload.
    if (std::string_view(c.type) == "talent") EXPECT_TRUE(fields.contains("holds.p1"));
  }

  // The row's lookup refuses an unsafe id, a kind it does not know and a doubled id.
  const struct {
    const char* type;
    const char* id;
    const char* error;
  } refusals[] = {{"project", "../x", "Invalid name"},
                  {"org", "o1", "invalid registry intent kind"},
                  {"client", "c1", "duplicate registry entity identity"}};
  // These throw, whereas an id that is simply not found gives an empty result. The created_at "x"
  // matches no row, so the error must come from the lookup and not from a later step.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error);
    try {
      (void)try_stamp_current_registry_global(r.type, r.id, "o1", "x");
      ADD_FAILURE() << "stamped";
    } catch (const AppError& e) {
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
    }
  }
}

TEST_F(FieldStampsTest, TheFenceRunsItsStepOnlyWhileNothingChanged) {
  int runs = 0;
  const std::uint64_t start = registry::local_mutation_revision().load();
  // The fence hands back what its step returns: runs becomes 1, and the result is 10.
  EXPECT_EQ(with_local_mutation_fence(start, [&] { return ++runs * 10; }), 10);

  // The step's own failure comes back unchanged, after one run.
  try {
    with_local_mutation_fence(start, [&] {
      // Counted before the throw, so the total of 2 below proves that the fence does not try a
      // failed step again.
      ++runs;
      throw AppError::config("the step's own");
    });
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "the step's own");
  }
  EXPECT_EQ(runs, 2);

  // Moves the counter to start + 1, which makes start outdated for the next fence.
  note_local_mutation();
  EXPECT_EQ(registry::local_mutation_revision().load(), start + 1);
  try {
    with_local_mutation_fence(start, [&] { ++runs; });
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is<app_error::Config>());
    // The step's own error above was a config error too, so the message is what tells a refusal by
    // the fence from a failure of the step.
    EXPECT_EQ(e.message(), "Local state changed during sync snapshot apply; retrying full replay");
  }
  EXPECT_EQ(runs, 2);

  // A journal that cannot be replayed is the answer, before the counter is looked at.
  zorv::test::spit(registry_commit_path(), "[");
  // start + 1 is the current count, so the broken journal is the one thing that can refuse here.
  EXPECT_THROW(with_local_mutation_fence(start + 1, [&] { ++runs; }), AppError);
  try {
    // Now both are wrong, the journal and the count. The error being of the JSON kind and not the
    // config kind shows which is checked first.
    with_local_mutation_fence(start, [&] { ++runs; });
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is<app_error::Json>()) << e.what();
  }
  EXPECT_EQ(runs, 2);
  std::filesystem::remove(registry_commit_path());
  // The same count still fits once the journal is gone: the refused attempts did not move the
  // counter.
  EXPECT_EQ(with_local_mutation_fence(start + 1, [&] { return ++runs; }), 3);
}

TEST_F(FieldStampsTest, AFenceRacingLocalMutationsRefusesOrRunsBeforeThem) {
  std::atomic<bool> done{false};
  std::thread mutator([&] {
    for (int i = 0; i < 3000; ++i) note_local_mutation();
    done = true;
  });
  int ran = 0;
  // The loop goes on past the mutator's end if no step has run yet. By then the counter stands
  // still, so the next attempt succeeds and the loop is sure to finish.
  while (!done || ran == 0) {
    const std::uint64_t expected = registry::local_mutation_revision().load();
    try {
      with_local_mutation_fence(expected, [&] {
        // Under the fence no increment can come between the check and the step.
        EXPECT_EQ(registry::local_mutation_revision().load(), expected);
        // Gives the mutator a chance to run in the middle of the step. Were the counter free to
        // move under the fence, the second reading could differ from the first.
        std::this_thread::yield();
        EXPECT_EQ(registry::local_mutation_revision().load(), expected);
        ++ran;
      });
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is<app_error::Config>()) << e.what();
      // A refusal must have a cause. The counter only grows here, so once it has left the expected
      // value it stays different and this check cannot fail by bad timing.
      EXPECT_NE(registry::local_mutation_revision().load(), expected);
    }
  }
  mutator.join();
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace zorv::sync::field_stamps

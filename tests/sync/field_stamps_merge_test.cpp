// Merging pulled payloads by field stamps (one table over the member rules, one over a talent's
// hold entries), the stamp comparison (against Python's datetime), and the stamp-commit journal
// of a thread index: its refusals, and a commit killed at every step, after which the next index
// read sees the index and the stamps both old or both new.
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "registry/neighbours.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::sync::field_stamps {
namespace {

using Json = nlohmann::json;

// One row is one merge_incoming call on the entity chat_thread:t. In `stored` both "" and "{}"
// leave the store without the entity, since the setup loop creates it only when it writes a field.
// In `stored_after` the two differ: "{}" demands an entity with an empty field map, "" demands
// that no entity was created.
struct MergeCase {
  const char* name;
  const char* local;     // JSON text, or "" for none
  const char* stored;    // the entity's field map before, as JSON
  const char* incoming;  // JSON text
  const char* merged;
  bool changed;
  std::vector<std::string> superseded;
  const char* stored_after;  // the field map after ("" when the store stays without the entity)
};

// The rows cover the choice for one member: the later stamp wins, a tie goes to the greater value
// text, and a member without a pulled stamp is taken as if stamped at `now`. A local edit is
// reported as superseded only where its value really gives way, so the equal-value row restamps
// "a" to February and clears its local mark, yet expects changed false and no report.
TEST(FieldStampsMerge, MembersTakeTheNewerSide) {
  // Later than the real times in the rows, so a result stamped with it shows that the payload gave
  // no stamp for that member.
  const char* now = "2026-05-01T00:00:00+00:00";
  const MergeCase cases[] = {
      {"later pulled stamp takes the value and reports the local edit",
       R"({"title":"mine"})", R"({"title":{"at":"2026-01-01T10:00:00+00:00","v":"\"mine\"","local":true}})",
       R"({"title":"theirs","_stamps":{"title":"2026-01-02T00:00:00+00:00"}})",
       R"({"title":"theirs"})", true, {"title"},
       R"({"title":{"at":"2026-01-02T00:00:00+00:00","v":"\"theirs\"","local":false}})"},
      {"earlier pulled stamp: the local edit stands",
       R"({"title":"mine"})", R"({"title":{"at":"2026-01-01T10:00:00+00:00","v":"\"mine\"","local":true}})",
       R"({"title":"theirs","_stamps":{"title":"2026-01-01T09:00:00+00:00"}})",
       R"({"title":"mine"})", false, {},
       R"({"title":{"at":"2026-01-01T10:00:00+00:00","v":"\"mine\"","local":true}})"},
      {"no stamps: every member taken at now",
       R"({"a":1,"b":2})", R"({"a":{"at":"x","v":"1","local":true}})", R"({"a":5,"c":3})",
       R"({"a":5,"b":2,"c":3})", true, {"a"},
       R"({"a":{"at":"2026-05-01T00:00:00+00:00","v":"5","local":false},"c":{"at":"2026-05-01T00:00:00+00:00","v":"3","local":false}})"},
      {"later stamp, equal value: restamped, not changed",
       R"({"a":1})", R"({"a":{"at":"2026-01-01T00:00:00+00:00","v":"1","local":true}})",
       R"({"a":1,"_stamps":{"a":"2026-02-01T00:00:00+00:00"}})", R"({"a":1})", false, {},
       R"({"a":{"at":"2026-02-01T00:00:00+00:00","v":"1","local":false}})"},
      {"equal instants in two offsets: the greater value text wins (pulled greater)",
       R"({"a":"b"})", R"({"a":{"at":"2026-01-01T08:00:00+00:00","v":"\"b\"","local":false}})",
       R"({"a":"c","_stamps":{"a":"2026-01-01T10:00:00+02:00"}})", R"({"a":"c"})", true, {},
       R"({"a":{"at":"2026-01-01T10:00:00+02:00","v":"\"c\"","local":false}})"},
      {"equal stamps, pulled text smaller: local stands",
       R"({"a":"b"})", R"({"a":{"at":"t","v":"\"b\"","local":false}})",
       R"({"a":"a","_stamps":{"a":"t"}})", R"({"a":"b"})", false, {},
       R"({"a":{"at":"t","v":"\"b\"","local":false}})"},
      {"1 and 1.0 differ; null wins like a value",
       R"({"n":1,"z":5})", "{}", R"({"n":1.0,"z":null})", R"({"n":1.0,"z":null})", true, {},
       R"({"n":{"at":"2026-05-01T00:00:00+00:00","v":"1.0","local":false},"z":{"at":"2026-05-01T00:00:00+00:00","v":"null","local":false}})"},
      {"local not an object: taken whole", "null", "{}", R"({"a":1,"_stamps":{"a":"s"}})",
       R"({"a":1})", true, {}, R"({"a":{"at":"s","v":"1","local":false}})"},
      {"empty pulled object", R"({"a":1})", "", "{}", R"({"a":1})", false, {}, "{}"},
      {"pulled array passes through", R"({"a":1})", "", "[1]", "[1]", true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StampStore store;
    if (*c.stored) {
      // The parsed value needs a name of its own: items() refers to the object it is called on,
      // and a temporary in the loop header could be gone before the first pass.
      const Json stored = Json::parse(c.stored);
      for (const auto& [field, s] : stored.items()) {
        store.entities["chat_thread:t"][field] =
            FieldStamp{s["at"].get<std::string>(), s["v"].get<std::string>(), s["local"].get<bool>()};
      }
    }
    // Two forms of "no usable local side" are kept apart here: "" becomes a null pointer in the
    // call, while the text null becomes a valid pointer to a JSON null. The row "local not an
    // object" takes the second form; the talent table below has a row for the first.
    const Json local = *c.local ? Json::parse(c.local) : Json();
    const StampMerge m = merge_incoming(store, "chat_thread", "t", *c.local ? &local : nullptr,
                                        Json::parse(c.incoming), now);
    // The texts are compared, not the JSON values, because nlohmann's == finds 1 and 1.0 equal.
    // With == the row that turns n from 1 into 1.0 would pass even if the local 1 had been kept.
    EXPECT_EQ(json::dump_compact(m.merged), json::dump_compact(Json::parse(c.merged)));
    EXPECT_EQ(m.changed, c.changed);
    EXPECT_EQ(m.superseded, c.superseded);
    // A payload that is not an object, such as [1], must pass through without creating the entity.
    // The `continue` is needed too, as at() below would throw for an entity that is not there.
    if (!*c.stored_after) {
      EXPECT_FALSE(store.entities.contains("chat_thread:t"));
      continue;
    }
    // It starts as an empty object because a default Json is null, which would not equal the "{}"
    // expected after an empty payload.
    Json after = Json::object();
    for (const auto& [field, s] : store.entities.at("chat_thread:t")) {
      after[field] = {{"at", s.at}, {"v", s.v}, {"local", s.local}};
    }
    // The whole field map is compared, so a stamp too many fails as well as one missing or wrong.
    // The hold table below is looser on this point.
    EXPECT_EQ(after, Json::parse(c.stored_after));
  }
}

// The field map of one entity from its JSON text, and back.
FieldMap fields_from(std::string_view text) {
  FieldMap out;
  // Kept in a named variable for the whole loop, as items() does not own the object it walks. The
  // text must give "at", "v" and "local" for each field: the loop variable is const, and
  // nlohmann's const operator[] has no defined result for a missing key.
  const Json parsed = Json::parse(text);
  for (const auto& [field, s] : parsed.items()) {
    out[field] = FieldStamp{s["at"].get<std::string>(), s["v"].get<std::string>(),
                            s["local"].get<bool>()};
  }
  return out;
}
// The inverse of fields_from. An empty map gives {} and not null, so contains() and comparison
// with a parsed "{}" work on the result.
Json fields_json(const FieldMap& fields) {
  Json out = Json::object();
  for (const auto& [field, s] : fields) out[field] = {{"at", s.at}, {"v", s.v}, {"local", s.local}};
  return out;
}

// Unlike the first table, `stored_after` names just the keys a row cares about, and further keys
// in the real map do not fail it. A row with "{}" there therefore checks no stamps at all, only
// the merged array, the changed flag and the superseded names.
struct HoldCase {
  const char* name;
  const char* local;     // the local talent, or "" for none
  const char* stored;    // its field map
  const char* incoming;  // the pulled talent
  const char* holds;     // the merged "holds"
  bool changed;
  std::vector<std::string> superseded;
  const char* stored_after;  // entries of the field map afterwards that the case is about
};

// A hold entry is stamped under "holds." and its project id, and a stamp whose text is "null"
// records a removal. That is what separates "deleted there" from "not known there": in the first
// row the pulled array lacks project a but brings no stamp for it, so a stays; in the second,
// holds.a is stamped a day after the local entry, so a goes and "holds" is reported. The merged
// array is expected in order of "from", then of project id.
TEST(FieldStampsMerge, HoldEntriesFollowTheirOwnStamps) {
  const char* now = "2026-05-01T00:00:00+00:00";
  const HoldCase cases[] = {
      {"different projects changed on each side: both kept",
       R"({"holds":[{"project_id":"a","from":"2026-03-01","state":"mine"}]})",
       R"({"holds.a":{"at":"2026-02-01T00:00:00+00:00","v":"{\"from\":\"2026-03-01\",\"project_id\":\"a\",\"state\":\"mine\"}","local":true}})",
       R"({"holds":[{"project_id":"b","from":"2026-01-05"}],"_stamps":{"holds":"2026-01-01T00:00:00+00:00","holds.b":"2026-01-03T00:00:00+00:00"}})",
       R"([{"from":"2026-01-05","project_id":"b"},{"from":"2026-03-01","project_id":"a","state":"mine"}])",
       true, {},
       R"({"holds.a":{"at":"2026-02-01T00:00:00+00:00","v":"{\"from\":\"2026-03-01\",\"project_id\":\"a\",\"state\":\"mine\"}","local":true},"holds.b":{"at":"2026-01-03T00:00:00+00:00","v":"{\"from\":\"2026-01-05\",\"project_id\":\"b\"}","local":false}})"},
      {"a pulled tombstone later than the local entry removes it and reports the local edit",
       R"({"holds":[{"project_id":"a"}]})",
       R"({"holds.a":{"at":"2026-01-01T00:00:00+00:00","v":"{\"project_id\":\"a\"}","local":true}})",
       R"({"holds":[],"_stamps":{"holds.a":"2026-01-02T00:00:00+00:00"}})", "[]", true, {"holds"},
       R"({"holds.a":{"at":"2026-01-02T00:00:00+00:00","v":"null","local":false}})"},
      {"a local tombstone later than the pulled entry keeps it removed",
       R"({"holds":[]})",
       R"({"holds.a":{"at":"2026-01-05T00:00:00+00:00","v":"null","local":true}})",
       R"({"holds":[{"project_id":"a"}],"_stamps":{"holds.a":"2026-01-02T00:00:00+00:00"}})",
       "[]", false, {},
       R"({"holds.a":{"at":"2026-01-05T00:00:00+00:00","v":"null","local":true}})"},
      {"equal stamps, pulled side absent: the local entry wins",
       R"({"holds":[{"project_id":"a"}]})",
       R"({"holds.a":{"at":"2026-01-01T00:00:00+00:00","v":"{\"project_id\":\"a\"}","local":false}})",
       R"({"holds":[],"_stamps":{"holds.a":"2026-01-01T02:00:00+02:00"}})",
       R"([{"project_id":"a"}])", false, {},
       R"({"holds.a":{"at":"2026-01-01T00:00:00+00:00","v":"{\"project_id\":\"a\"}","local":false}})"},
      {"equal stamps, local side absent: the pulled entry wins",
       R"({"holds":[]})",
       R"({"holds.a":{"at":"2026-01-01T00:00:00+00:00","v":"null","local":false}})",
       R"({"holds":[{"project_id":"a"}],"_stamps":{"holds.a":"2026-01-01T00:00:00Z"}})",
       R"([{"project_id":"a"}])", true, {},
       R"({"holds.a":{"at":"2026-01-01T00:00:00Z","v":"{\"project_id\":\"a\"}","local":false}})"},
      {"an unstamped pulled entry is added at now; an unnamed local one stays",
       R"({"holds":[{"project_id":"l","from":"2026-09-01"}]})", "{}",
       R"({"holds":[{"project_id":"p","from":"2026-08-01"}],"_stamps":{"holds.x":"2026-01-01T00:00:00+00:00"}})",
       R"([{"from":"2026-08-01","project_id":"p"},{"from":"2026-09-01","project_id":"l"}])", true, {},
       R"({"holds.p":{"at":"2026-05-01T00:00:00+00:00","v":"{\"from\":\"2026-08-01\",\"project_id\":\"p\"}","local":false},"holds.x":{"at":"2026-01-01T00:00:00+00:00","v":"null","local":false}})"},
      {"duplicates: the last entry of a project counts",
       R"({"holds":[{"project_id":"a","state":"first"},{"project_id":"a","state":"second"}]})", "{}",
       R"({"holds":[],"_stamps":{"holds.z":"2026-01-01T00:00:00+00:00"}})",
       R"([{"project_id":"a","state":"second"}])", false, {}, "{}"},
      {"date order whatever the sides' order; no date first; equal dates by project",
       R"({"holds":[{"project_id":"c","from":"2026-03-01"},{"project_id":"b","from":"2026-01-01"}]})",
       "{}",
       R"({"holds":[{"project_id":"a","from":"2026-03-01"},{"project_id":"n"},{"project_id":"b","from":"2026-01-01"}],"_stamps":{"holds.q":"2026-01-01T00:00:00+00:00"}})",
       R"([{"project_id":"n"},{"from":"2026-01-01","project_id":"b"},{"from":"2026-03-01","project_id":"a"},{"from":"2026-03-01","project_id":"c"}])",
       true, {}, "{}"},
      {"sorting alone is not a change; the member stamp keeps its local mark only when unchanged",
       R"({"holds":[{"project_id":"b","from":"2"},{"project_id":"a","from":"1"}]})",
       R"({"holds":{"at":"2026-01-01T00:00:00+00:00","v":"x","local":true}})",
       R"({"holds":[{"project_id":"a","from":"1"},{"project_id":"b","from":"2"}],"_stamps":{"holds":"2026-01-02T00:00:00+00:00","holds.a":"2026-01-01T00:00:00+00:00"}})",
       R"([{"from":"1","project_id":"a"},{"from":"2","project_id":"b"}])", false, {},
       R"({"holds":{"at":"2026-01-02T00:00:00+00:00","v":"[{\"from\":\"1\",\"project_id\":\"a\"},{\"from\":\"2\",\"project_id\":\"b\"}]","local":false}})"},
      {"an unchanged sorted array keeps the member stamp's time and local mark",
       R"({"holds":[{"project_id":"a"}]})",
       R"({"holds":{"at":"2026-03-01T00:00:00+00:00","v":"x","local":true}})",
       R"({"holds":[{"project_id":"a"}],"_stamps":{"holds":"2026-01-02T00:00:00+00:00","holds.a":"2026-01-01T00:00:00+00:00"}})",
       R"([{"project_id":"a"}])", false, {},
       R"({"holds":{"at":"2026-03-01T00:00:00+00:00","v":"[{\"project_id\":\"a\"}]","local":true}})"},
      {"only a member stamp: holds merge as one member",
       R"({"holds":[{"project_id":"a"}]})",
       R"({"holds":{"at":"2026-01-01T00:00:00+00:00","v":"[{\"project_id\":\"a\"}]","local":true}})",
       R"({"holds":[{"project_id":"b"}],"_stamps":{"holds":"2026-01-02T00:00:00+00:00"}})",
       R"([{"project_id":"b"}])", true, {"holds"},
       R"({"holds":{"at":"2026-01-02T00:00:00+00:00","v":"[{\"project_id\":\"b\"}]","local":false}})"},
      {"a talent seen for the first time: entry stamps only for the pulled hold keys",
       "",
       "{}",
       R"({"holds":[{"project_id":"a"},{"project_id":"b"}],"_stamps":{"holds.a":"2026-01-01T00:00:00+00:00","holds.gone":"2026-01-02T00:00:00+00:00"}})",
       R"([{"project_id":"a"},{"project_id":"b"}])", true, {},
       R"({"holds":{"at":"2026-05-01T00:00:00+00:00","v":"[{\"project_id\":\"a\"},{\"project_id\":\"b\"}]","local":false},"holds.a":{"at":"2026-01-01T00:00:00+00:00","v":"{\"project_id\":\"a\"}","local":false},"holds.gone":{"at":"2026-01-02T00:00:00+00:00","v":"null","local":false}})"},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    StampStore store;
    // Assigning creates the entity even when the map is empty, so at() after the merge finds it in
    // every row.
    store.entities["talent:t"] = fields_from(c.stored);
    // Only the row for a talent seen for the first time has "" here, and it reaches the merge as a
    // null pointer.
    const Json local = *c.local ? Json::parse(c.local) : Json();
    const StampMerge m = merge_incoming(store, "talent", "t", *c.local ? &local : nullptr,
                                        Json::parse(c.incoming), now);
    EXPECT_EQ(json::dump_compact(m.merged["holds"]), json::dump_compact(Json::parse(c.holds)));
    EXPECT_EQ(m.changed, c.changed);
    EXPECT_EQ(m.superseded, c.superseded);
    const Json after = fields_json(store.entities.at("talent:t"));
    const Json expected_after = Json::parse(c.stored_after);
    // The walk goes over the expected keys, not the real ones, which is what makes `stored_after`
    // a partial check. The inner trace adds the stamp key to the case name in a failure.
    for (const auto& [key, stamp] : expected_after.items()) {
      SCOPED_TRACE(key);
      // This must be the fatal form: `after` is const, and reading a missing key from it in the
      // next statement would be undefined. A failure ends the whole test, so the rows after it do
      // not run.
      ASSERT_TRUE(after.contains(key)) << after.dump();
      EXPECT_EQ(after[key], stamp);
    }
  }
}

// All three members carry local edits and later pulled stamps, so all three are superseded. The
// payload lists z, holds, a, but nlohmann's default object keeps its keys sorted, and the expected
// report is a, holds, z: the entry-wise merge of holds must report at its own place in that walk,
// not before or after the plain members. The stamp "bad" is a number and must have no effect.
TEST(FieldStampsMerge, HoldsTakeTheirPlaceAmongReportedMembers) {
  StampStore store;
  store.entities["talent:t"] = fields_from(
      R"({"a":{"at":"2026-01-01T00:00:00+00:00","v":"1","local":true},"holds.p":{"at":"2026-01-01T00:00:00+00:00","v":"{\"project_id\":\"p\"}","local":true},"z":{"at":"2026-01-01T00:00:00+00:00","v":"1","local":true}})");
  const Json local = Json::parse(R"({"a":1,"holds":[{"project_id":"p"}],"z":1})");
  const StampMerge m = merge_incoming(
      store, "talent", "t", &local,
      Json::parse(R"({"z":2,"holds":[],"a":2,"_stamps":{"a":"2026-02-01T00:00:00+00:00","holds.p":"2026-02-01T00:00:00+00:00","z":"2026-02-01T00:00:00+00:00","bad":7}})"),
      "2026-05-01T00:00:00+00:00");
  EXPECT_EQ(m.superseded, (std::vector<std::string>{"a", "holds", "z"}));
  EXPECT_TRUE(m.changed);
}

TEST(FieldStampsMerge, StampTimesCompareAsInstants) {
  // Hand cases: ties to the nanosecond, far years, and texts that are no date-time.
  const struct {
    // `order` is the exact result for (a, b): -1, 0 or 1, not just a sign. For example,
    // 08:00:00.999999999 at offset -00:01 is 08:01:00.999999999 in UTC, one nanosecond before
    // 08:01:01, hence -1. The 2263 pair lies past the range of a signed 64-bit count of
    // nanoseconds since 1970, and the results expected where a text is no date-time agree with
    // plain byte order.
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"2026-01-01T10:00:00+02:00", "2026-01-01T08:00:00+00:00", 0},
      {"2026-01-01T08:00:00Z", "2026-01-01T08:00:00+00:00", 0},
      {"2026-01-01T08:00:00.000000001Z", "2026-01-01T08:00:00Z", 1},
      {"2026-01-01T08:00:00.1Z", "2026-01-01T08:00:00.100000000+00:00", 0},
      {"2026-01-01T08:00:00.999999999-00:01", "2026-01-01T08:01:01Z", -1},
      {"2263-01-01T00:00:00Z", "2262-12-31T23:00:00-02:00", -1},
      {"1600-01-01T00:00:00+00:00", "1600-01-01T01:00:00+01:00", 0},
      {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", 1},
      {"x", "2026-01-01T00:00:00Z", 1},
      {"2026", "2026-01-01T00:00:00Z", -1},
      {"", "a", -1},
      {"abc", "abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_stamp_times(c.a, c.b), c.order);
    // Swapping the arguments must flip the result. Otherwise two sides merging the same pair of
    // stamps from opposite ends could each decide that its own value wins.
    EXPECT_EQ(compare_stamp_times(c.b, c.a), -c.order);
  }

  // Offsets and fractions to the microsecond, against Python's datetime.
  std::vector<std::string> texts;
  // The offsets shift the instant both ways and by parts of an hour. The Python that runs the
  // script must accept "Z" and a one-digit fraction in fromisoformat.
  const char* offsets[] = {"Z", "+00:00", "+02:00", "-05:30", "+14:00", "-00:01"};
  // No fraction goes past six digits, because Python's datetime stops at microseconds; the
  // nanosecond ties are left to the hand cases above.
  const char* fractions[] = {"", ".5", ".123", ".123456", ".000001"};
  int i = 0;
  for (const char* offset : offsets) {
    for (const char* fraction : fractions) {
      // Stepping the hour by 7 mixes up the order of the texts, so that list position says nothing
      // about time. For i = 5 the hour is 35 % 24 = 11, the day 1 + 2 = 3 and the second 1, which
      // with the offset +00:00 and no fraction gives 2026-03-03T11:30:01+00:00.
      const int hour = (i * 7) % 24;
      texts.push_back("2026-03-0" + std::to_string(1 + i % 3) + "T" + (hour < 10 ? "0" : "") +
                      std::to_string(hour) + ":30:0" + std::to_string(i % 2) + fraction + offset);
      ++i;
    }
  }
  // This text and the next name one instant, 08:30 UTC, so the matrix has an expected 0 between
  // two different texts. With the 30 generated ones they make 32 texts and 1024 comparisons.
  texts.push_back("2026-03-01T10:30:00+02:00");
  texts.push_back("2026-03-01T08:30:00Z");
  std::string input;
  for (const std::string& t : texts) input += t + "\n";
  // The script prints one row for each text, with (a > b) - (a < b) giving -1, 0 or 1 in each
  // cell. Rows and columns keep the input order, which the loops below rely on; splitting at white
  // space works because no text contains any.
  const std::string script =
      "import sys, datetime\n"
      "ts = [datetime.datetime.fromisoformat(l) for l in sys.stdin.read().split()]\n"
      "for a in ts:\n"
      "  print(' '.join(str((a > b) - (a < b)) for b in ts))\n";
  const std::string out = zorv::test::python_oracle(script, input);
  std::istringstream rows(out);
  for (const std::string& a : texts) {
    std::string row;
    ASSERT_TRUE(std::getline(rows, row));
    std::istringstream cells(row);
    for (const std::string& b : texts) {
      // 9 is no result of the script. When a row is too short the extraction stops at the end of
      // the stream and leaves it in place, so the missing cell fails instead of passing as 0.
      int order = 9;
      cells >> order;
      EXPECT_EQ(compare_stamp_times(a, b), order) << a << " vs " << b;
    }
  }
}

class StampCommitTest : public zorv::test::TempRootTest {
 protected:
  zorv::test::ScopedSyncServices sync_services;
  std::filesystem::path index() { return root() / "projects" / "p1" / "chats" / ".threads.json"; }
  // The value text is the same in each store built here, so `at` alone tells them apart. The tests
  // use it as a label such as "old" or "new", not as a time.
  static StampStore with_title(const std::string& at) {
    StampStore s;
    s.entities["chat_thread:t1"]["title"] = FieldStamp{at, "\"x\"", false};
    return s;
  }
};

TEST_F(StampCommitTest, RefusalsWriteNothing) {
  const StampStore empty;
  struct Case {
    // The first target lies outside the root. The second is inside but has no project level, and
    // the third has neither the "projects" directory nor the leading dot of the file name.
    std::filesystem::path target;
    const char* error;
  };
  const Case cases[] = {
      {std::filesystem::temp_directory_path() / "elsewhere" / "chats" / ".threads.json",
       "chat metadata target is outside the account root"},
      {root() / "chats" / ".threads.json", "invalid chat metadata target in field-stamp commit"},
      {root() / "p1" / "chats" / "threads.json",
       "invalid chat metadata target in field-stamp commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    try {
      commit_metadata_and_stamps(c.target, "[]", empty, with_title("a"));
      ADD_FAILURE() << "must be refused";
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // These two checks must come before the block below, which itself creates the store. They show
  // that a refused target leaves neither a journal nor a stamp store behind.
  EXPECT_FALSE(std::filesystem::exists(registry_commit_path()));
  EXPECT_FALSE(std::filesystem::exists(store_path()));

  // Stamps that moved after the caller's load block the commit of that entity.
  {
    // The block ends the lock's life before the commit below is called.
    auto lock = registry::neighbours().stamps->lock_store();
    save_unlocked(with_title("moved"));
  }
  try {
    // The empty store stands for what the caller loaded, while the saved one meanwhile holds
    // chat_thread:t1 stamped "moved". Committing over that would lose the other writer's stamp, so
    // the commit must name the entity and refuse.
    commit_metadata_and_stamps(index(), "[]", StampStore{}, with_title("mine"));
    ADD_FAILURE() << "a moved entity must refuse the commit";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(),
              "sync field stamps changed during apply for chat_thread:t1; retry the pull");
  }
  EXPECT_FALSE(std::filesystem::exists(index()));
}

TEST_F(StampCommitTest, CommitWritesExactBytesAndKeepsOthersStamps) {
  StampStore other;
  // The caller's stores below do not mention this entity. A commit that wrote them out as the
  // whole store would drop it, so its survival shows that the entities of the call are merged into
  // what is on disk.
  other.entities["chat_thread:other"]["title"] = FieldStamp{"o", "\"o\"", true};
  {
    auto lock = registry::neighbours().stamps->lock_store();
    save_unlocked(other);
  }
  // The spacing and the two UTF-8 bytes of the accented letter would not be sure to survive
  // parsing and writing again. Comparing bytes shows that the index text is written as given.
  const std::string bytes = "[\n  {\"id\": \"t1\", \"note\": \"\xc3\xa9\"}\n]";
  commit_metadata_and_stamps(index(), bytes, StampStore{}, with_title("new"));
  EXPECT_EQ(zorv::test::slurp(index()), bytes);
  EXPECT_FALSE(std::filesystem::exists(registry_commit_path()));
  const StampStore after = try_load_global();
  EXPECT_EQ(after.entities.at("chat_thread:other"), other.entities.at("chat_thread:other"));
  EXPECT_EQ(after.entities.at("chat_thread:t1"), with_title("new").entities.at("chat_thread:t1"));
}

TEST_F(StampCommitTest, KilledAtEveryStepIndexAndStampsAreBothOldOrBothNew) {
  const std::string old_bytes = "[\"old\"]";
  const std::string new_bytes = "[\"new\"]";
  zorv::test::CrashSweep sweep;
  // A killed run can leave any mixture of files, so setup clears both directories and writes the
  // old index and old stamps anew. The lock is held to the end of the lambda and released before
  // the operation starts.
  sweep.setup = [&] {
    std::filesystem::remove_all(root() / "activity");
    std::filesystem::remove_all(root() / "projects");
    std::filesystem::create_directories(index().parent_path());
    zorv::test::spit(index(), old_bytes);
    auto lock = registry::neighbours().stamps->lock_store();
    save_unlocked(with_title("old"));
  };
  sweep.operation = [&] {
    // The third argument must equal the stamps that setup saved. With any other the commit would
    // be refused as moved, and the sweep would not reach the writes.
    commit_metadata_and_stamps(index(), new_bytes, with_title("old"), with_title("new"));
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    // The next holder of the stamp lock (an index read) finishes or forgets the commit.
    const StampStore stamps = try_load_global();
    // The index is read after try_load_global on purpose: that call may still complete a
    // journalled commit, and bytes read before it could be old while the stamps are already new.
    const std::string bytes = zorv::test::slurp(index());
    const bool is_new = bytes == new_bytes;
    EXPECT_TRUE(is_new || bytes == old_bytes) << bytes;
    // The index decides which stamps are expected, so a new index with old stamps fails, and so
    // does the reverse. Which of the two states a kill leaves is open, except after a completed
    // run, which must give the new one.
    EXPECT_EQ(stamps, with_title(is_new ? "new" : "old")) << "step " << at.step;
    if (at.completed) {
      EXPECT_TRUE(is_new);
    }
    EXPECT_FALSE(std::filesystem::exists(registry_commit_path()));
  };
  // The lower bound keeps the test from passing on a sweep that met hardly any steps and so proved
  // nothing.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::sync::field_stamps

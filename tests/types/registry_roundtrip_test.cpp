// Write-back equality and the array forms of every stored record, driven by one table of record
// types: a clean record read and written again gives the same JSON (text in declaration order,
// value form key-sorted), and an extra key, a null where the key must be left out, or a repeated
// key is refused.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "types/activity_event.hpp"
#include "types/legacy_workspace.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace zorv::types {
namespace {

using Json = nlohmann::json;
using nlohmann::ordered_json;

// One record type, erased: read from text or value, write back as compact text or value.
struct RecordType {
  // Also serves as the suffix of the gtest test names, so it must be unique in the table and made
  // of letters, digits or underscores.
  std::string name;
  // Compact text of the record read from `text`, or the reading error.
  std::function<std::expected<std::string, std::string>(std::string_view)> text_round;
  // JSON value of the record read from `v`, or the reading error.
  std::function<std::expected<Json, std::string>(const Json&)> value_round;
};

// Binds T inside two closures, so that one table and one set of tests can handle unrelated record
// types. Adding a type takes a row in cases() and no new test.
template <class T> RecordType record_type(std::string name) {
  RecordType rt;
  rt.name = std::move(name);
  // The return type is spelled out because the two returns have different types, an unexpected
  // error and a string, which a lambda could not deduce. The error is reduced to its message so
  // that RecordType does not depend on T.
  rt.text_round = [](std::string_view text) -> std::expected<std::string, std::string> {
    auto r = zorv::json::from_text<T>(text);
    if (!r) return std::unexpected(r.error().message());
    return zorv::json::to_compact(*r);
  };
  // Goes from value to record to value without passing through text, so the two reading paths are
  // tested separately.
  rt.value_round = [](const Json& v) -> std::expected<Json, std::string> {
    auto r = zorv::json::from_value<T>(v);
    if (!r) return std::unexpected(r.error().message());
    return zorv::json::to_value(*r);
  };
  return rt;
}

// A held value passes the sync intents' check only when it reads and writes back equal.
bool writes_back_equal(const RecordType& rt, const Json& v) {
  // A reading error counts as unequal, not as a failure of its own. A key that the reader ignores
  // or the writer leaves out is missing from the copy, which makes the comparison fail.
  auto back = rt.value_round(v);
  return back && zorv::json::json_equal(*back, v);
}

// The clean text is both the input and the expected output. MissingKeysAndNulls walks the keys of
// that text, so a field left out of it goes untested there. A key listed in neither required nor
// nullable, such as talent_ids of Project, may be absent but may not be null.
struct RoundTripCase {
  RecordType type;
  std::string clean;                   // compact text exactly as the writer puts it
  std::vector<std::string> omitted;    // keys left out when absent (null there is refused)
  std::string minimal_array;           // the shortest array form
  std::string longest_array;           // the longest array form
  std::vector<std::string> required;   // keys whose absence fails
  std::vector<std::string> nullable;   // keys that accept null (any other key refuses it)
};

// These strings are built from one another at start-up in the order they stand, so kWindow and
// kHold must stay above kTalent, and kFactValue above kFact.
const std::string kHold = R"({"project_id":"p1","from":"2026-01-02","to":"2026-01-04","state":"hold"})";
const std::string kWindow = R"({"from":"2026-02-01","to":"2026-02-03","kind":"bookout"})";
const std::string kOrg =
    R"({"id":"0a1b2c3d","name":"Studio","created_at":"2026-01-01T10:00:00+00:00","avatar":{"shape":"sun","palette":"dither-teal"}})";
// Keys must stand in the order the writer uses, because the text is compared byte for byte. The
// three linear_issue keys come first here and take the first three places in the array form too.
const std::string kProject =
    R"({"linear_issue_id":"L-1","linear_issue_identifier":"ENG-1","linear_issue_url":"https://tracker.invalid/ENG-1",)"
    R"("id":"aa11bb22","title":"Spring","client_id":"cc33dd44","talent_ids":["t1","t2"],"needs_default_rename":false,)"
    R"("cover":"cover.png","status":"Active","created_at":"2026-01-01T10:00:00+00:00",)"
    R"("updated_at":"2026-01-02T10:00:00.5+00:00","org_id":"0a1b2c3d"})";
// The empty instagram text must survive: such a key is left out when absent, not when empty.
const std::string kClient =
    R"({"linear_issue_id":"L-2","linear_issue_identifier":"ENG-2","linear_issue_url":"u",)"
    R"("id":"cc33dd44","name":"Acme","monogram":"A","color":"#6366f1","project_ids":["aa11bb22"],)"
    R"("created_at":"2026-01-01T10:00:00+00:00","picture":"/x/picture.png","org_id":"0a1b2c3d",)"
    R"("tiktok":"@a","instagram":"","twitter":"@t","youtube":"y"})";
// Here picture is null and still written, unlike the keys that a record omits when absent. The
// spaces around the rate note must be kept as they are.
const std::string kTalent =
    R"({"id":"t1","name":"Noor","monogram":"N","color":"#6366f1","project_ids":["aa11bb22"],)"
    R"("created_at":"2026-01-01T10:00:00+00:00","picture":null,"org_id":"0a1b2c3d","talent_types":["model"],)"
    R"("availability":[)" + kWindow + R"(],"holds":[)" + kHold + R"(],"rate_note":" day rate "})";
// The keys inside the value are already sorted, as the writer sorts them; any other order would
// break the byte comparison. The number 1.5, the negative integer and the nested null must all
// come back unchanged.
const std::string kFactValue =
    R"({"value":{"a":1,"b":[1.5,-2,null]},"source":"doc:brief.pdf","at":"not a time","confidence":"client"})";
const std::string kFact = R"({"key":"tone","value":"warm","source":"manual","pinned":true,)"
                          R"("updated_at":"2026-01-01T10:00:00+00:00","values":[)" +
                          kFactValue + R"(],"confidence":"team"})";

// Built once: gtest asks for the table once per test name at start-up, before any test runs.
const std::vector<RoundTripCase>& cases() {
  // Rows follow the member order of RoundTripCase. A field can be optional by key yet needed by
  // position: Project's shortest array has 12 values, with talent_ids among them, and its longest
  // has 13, so only the trailing org_id can be dropped. Types without required fields accept the
  // empty array.
  static const std::vector<RoundTripCase> table = {
      {record_type<AvailabilityWindow>("AvailabilityWindow"), kWindow, {}, "[]",
       R"(["a","b","c"])", {}, {}},
      {record_type<TalentHold>("TalentHold"), kHold, {}, "[]", R"(["p","a","b","c"])", {}, {}},
      {record_type<WorkspaceAvatar>("WorkspaceAvatar"), R"({"shape":"nub","palette":"dither-red"})",
       {}, "[]", R"(["nub","dither-red"])", {}, {}},
      {record_type<Org>("Org"), kOrg, {"avatar"}, R"(["o","n","c"])",
       R"(["o","n","c",{"shape":"","palette":""}])", {"id", "name", "created_at"}, {"avatar"}},
      {record_type<Project>("Project"), kProject,
       {"linear_issue_id", "linear_issue_identifier", "linear_issue_url"},
       R"([null,null,null,"p","t",null,[],false,null,"Active","c","u"])",
       R"([null,null,null,"p","t",null,[],false,null,"Active","c","u","o"])",
       {"id", "title", "status", "created_at", "updated_at"},
       {"linear_issue_id", "linear_issue_identifier", "linear_issue_url", "client_id", "cover", "org_id"}},
      {record_type<Client>("Client"), kClient,
       {"linear_issue_id", "linear_issue_identifier", "linear_issue_url", "tiktok", "instagram",
        "twitter", "youtube"},
       R"([null,null,null,"c","n","N","#fff",[],"t"])",
       R"([null,null,null,"c","n","N","#fff",[],"t",null,null,"a","b","c","d"])",
       {"id", "name", "monogram", "color", "project_ids", "created_at"},
       {"linear_issue_id", "linear_issue_identifier", "linear_issue_url", "picture", "org_id", "tiktok",
        "instagram", "twitter", "youtube"}},
      {record_type<Talent>("Talent"), kTalent, {}, R"(["t","n","N","#fff",[],"c"])",
       R"(["t","n","N","#fff",[],"c",null,null,[],[],[],null])",
       {"id", "name", "monogram", "color", "project_ids", "created_at"}, {"picture", "org_id", "rate_note"}},
      {record_type<Registry>("Registry"),
       R"({"projects":[)" + kProject + R"(],"clients":[)" + kClient + R"(],"version":7,"orgs":[)" +
           kOrg + R"(],"talents":[)" + kTalent + "]}",
       {}, "[[],[],1]", "[[],[],1,[],[]]", {"projects", "clients", "version"}, {}},
      {record_type<FactValue>("FactValue"), kFactValue, {}, R"([null,"s","a"])",
       R"([null,"s","a","team"])", {"value", "source", "at"}, {"value"}},
      {record_type<ProfileFact>("ProfileFact"), kFact, {}, R"(["k",1,"s",false,"u"])",
       R"(["k",1,"s",false,"u",[],"team"])", {"key", "value", "source", "pinned", "updated_at"}, {"value"}},
      {record_type<ClientProfile>("ClientProfile"), R"({"facts":[)" + kFact + "]}", {}, "[[]]",
       "[[]]", {"facts"}, {}},
      {record_type<MemoryItem>("MemoryItem"),
       R"({"id":"5f0c6a52-8a5e-4d7e-9a38-0c0c2b8a4f11","client_id":"cc33dd44","project_id":"",)"
       R"("kind":"brand_note","text":"Likes teal","source_chat_id":"added_from_brain",)"
       R"("created_at":"2026-01-01T10:00:00+00:00"})",
       {}, R"(["i","c","","k","t",null,"at"])", R"(["i","c","","k","t",null,"at"])",
       {"id", "client_id", "project_id", "kind", "text", "created_at"}, {"source_chat_id"}},
      {record_type<ActivityEvent>("ActivityEvent"),
       R"({"id":"e1e2e3e4","org_id":"0a1b2c3d","actor_id":"u1","actor_name":"Sam",)"
       R"("kind":"asset.version_added","target_type":"asset","target_id":"shot_v2.png",)"
       R"("summary":"Imported v2 of shot","cause_message_id":"m9","payload":{"project_id":"aa11bb22"},)"
       R"("created_at":"2026-01-01T10:00:00.123+00:00"})",
       {"payload"}, R"(["i","o","a","n","k","t","","s",null,null,"c"])",
       R"(["i","o","a","n","k","t","","s",null,null,"c"])",
       {"id", "org_id", "actor_id", "actor_name", "kind", "target_type", "target_id", "summary", "created_at"},
       {"cause_message_id", "payload"}},
      {record_type<Workspace>("Workspace"),
       R"({"id":"w1","name":"Old","description":"","created_at":"c","updated_at":"u","directory":"/d/w1"})",
       {}, R"(["w1","n","d","c","u","/d"])", R"(["w1","n","d","c","u","/d"])",
       {"id", "name", "description", "created_at", "updated_at", "directory"}, {}},
  };
  return table;
}

// The parameter is a row index into cases(), and each test looks its row up again and traces the
// type name.
class RecordRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RecordRoundTrip, CleanRecordWritesBackEqual) {
  const RoundTripCase& c = cases()[GetParam()];
  SCOPED_TRACE(c.type.name);
  // Text: same bytes, declaration order.
  auto text = c.type.text_round(c.clean);
  // Fatal, because the text is dereferenced next and an error result holds none.
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, c.clean);
  // Value: equal value; the text of the value form is key-sorted.
  const Json v = Json::parse(c.clean);
  // Parsing into a plain Json sorts the keys, so this path compares values and says nothing about
  // the order of the text.
  ASSERT_TRUE(writes_back_equal(c.type, v));
  // A second round changes nothing.
  auto twice = c.type.text_round(*text);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *text);
}

TEST_P(RecordRoundTrip, ExtraKeyIsReadButRefusedOnWriteBack) {
  const RoundTripCase& c = cases()[GetParam()];
  SCOPED_TRACE(c.type.name);
  Json v = Json::parse(c.clean);
  // The name must not be a field of any record in the table, or the test would exercise that field
  // instead.
  v["zz_not_a_field"] = {{"nested", true}};
  auto back = c.type.value_round(v);
  // Reading tolerates the unknown key; the refusal comes from comparing the copy, which lacks it,
  // with the original.
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->contains("zz_not_a_field"));
  EXPECT_FALSE(writes_back_equal(c.type, v));
}

// Types with an empty omitted list pass without a check. For Org, a null avatar is read as absent
// and then left out on writing, so the copy has three keys against four and is unequal; with the
// avatar key erased, both sides have three.
TEST_P(RecordRoundTrip, NullWhereOmittedIsReadButRefusedOnWriteBack) {
  const RoundTripCase& c = cases()[GetParam()];
  SCOPED_TRACE(c.type.name);
  for (const std::string& key : c.omitted) {
    SCOPED_TRACE(key);
    Json v = Json::parse(c.clean);
    v[key] = nullptr;
    auto back = c.type.value_round(v);
    ASSERT_TRUE(back) << back.error();
    EXPECT_FALSE(back->contains(key));
    EXPECT_FALSE(writes_back_equal(c.type, v));
    // Without the key at all the value is accepted.
    v.erase(key);
    EXPECT_TRUE(writes_back_equal(c.type, v));
  }
}

// Takes each key of the clean record in turn, once removed and once set to null. The two lists are
// consulted independently, since a key can be in both: the value of a FactValue must be present
// but may be null.
TEST_P(RecordRoundTrip, MissingKeysAndNulls) {
  const RoundTripCase& c = cases()[GetParam()];
  SCOPED_TRACE(c.type.name);
  const Json clean = Json::parse(c.clean);
  auto in = [](const std::vector<std::string>& keys, const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  for (const auto& [key, value] : clean.items()) {
    SCOPED_TRACE(key);
    // A fresh copy for each key keeps the changes from adding up, so the error can only concern
    // this key.
    Json without = clean;
    without.erase(key);
    auto r = c.type.value_round(without);
    if (in(c.required, key)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "missing field `" + key + "`");
    } else {
      // A key that is not required falls back to a default when absent, whether or not it accepts
      // null.
      EXPECT_TRUE(r) << r.error();
    }
    Json with_null = clean;
    with_null[key] = nullptr;
    r = c.type.value_round(with_null);
    if (in(c.nullable, key)) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the rest of the message names the expected type and so
      // varies by field.
      EXPECT_TRUE(r.error().starts_with("invalid type: null")) << r.error();
    }
  }
}

TEST_P(RecordRoundTrip, RepeatedKeyFails) {
  const RoundTripCase& c = cases()[GetParam()];
  SCOPED_TRACE(c.type.name);
  // An ordered_json keeps the order of the text, so its first entry is the first key written. A
  // plain Json would give the alphabetically first key instead.
  const ordered_json o = ordered_json::parse(c.clean);
  const auto first = o.begin();
  // The first key once more, with its own value: even an equal repeat fails.
  const std::string dup = "{" + ordered_json(first.key()).dump() + ":" + first.value().dump() + "," +
                          c.clean.substr(1);
  // This has to go through text, since a Json object cannot hold the same key twice. For Org the
  // input begins with the id key and its value, followed at once by the same pair again.
  auto r = c.type.text_round(dup);
  ASSERT_FALSE(r);
  // Searched for rather than compared whole, so the message may carry more around it.
  EXPECT_NE(r.error().find("duplicate field `" + first.key() + "`"), std::string::npos) << r.error();
}

// Tests both ends of the accepted length: the shortest and longest arrays read, one value fewer or
// more fails.
TEST_P(RecordRoundTrip, ArrayFormLengths) {
  const RoundTripCase& c = cases()[GetParam()];
  SCOPED_TRACE(c.type.name);
  Json shortest = Json::parse(c.minimal_array);
  Json longest = Json::parse(c.longest_array);
  // The part after << runs only on failure, so error() is not called on a successful result; the
  // record is read a second time there to fetch the message.
  EXPECT_TRUE(c.type.text_round(c.minimal_array)) << c.type.text_round(c.minimal_array).error();
  EXPECT_TRUE(c.type.value_round(shortest));
  EXPECT_TRUE(c.type.text_round(c.longest_array)) << c.type.text_round(c.longest_array).error();
  // Types whose shortest form is the empty array have nothing shorter to try.
  if (!shortest.empty()) {
    Json one_less = shortest;
    // Drops the last value, so Project goes from 12 to 11 and the error must say "invalid length
    // 11".
    one_less.erase(one_less.size() - 1);
    auto r = c.type.text_round(one_less.dump());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("invalid length " + std::to_string(one_less.size())), std::string::npos)
        << r.error();
    EXPECT_FALSE(c.type.value_round(one_less));
  }
  // One value past the longest form must fail, not be ignored as an unknown key would be. For
  // ClientProfile the shortest and longest forms are the same, so one value is the only accepted
  // length.
  Json one_more = longest;
  one_more.push_back("extra");
  auto r = c.type.text_round(one_more.dump());
  ASSERT_FALSE(r);
  EXPECT_FALSE(c.type.value_round(one_more));
}

TEST_P(RecordRoundTrip, WrongStartFails) {
  const RoundTripCase& c = cases()[GetParam()];
  SCOPED_TRACE(c.type.name);
  // Empty and blank text fail as well as null, a string and a number, even for types whose fields
  // are all optional.
  for (std::string_view bad : {"", "  ", "null", "\"x\"", "1"}) {
    EXPECT_FALSE(c.type.text_round(bad)) << bad;
  }
  // Only white space may follow the record.
  EXPECT_TRUE(c.type.text_round(" \n" + c.clean + "\t\r\n"));
  // A second value after the record fails, although it is valid JSON by itself.
  EXPECT_FALSE(c.type.text_round(c.clean + " {}"));
}

// The range excludes its end, so the indices run from 0 to the last row and a new row is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Records, RecordRoundTrip, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // Names each test after its record type instead of its index, so
                           // reordering rows does not rename tests.
                           return cases()[info.param].type.name;
                         });

}  // namespace
}  // namespace zorv::types

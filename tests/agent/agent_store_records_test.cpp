// The look record whose value form a creation fingerprint hashes: defaults, refusals and the
// keys it writes.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "directions/direction_artifact.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;

// The base is taken by value, so the caller's record stays unchanged from case to case. nlohmann's
// update replaces keys already present and adds the others, at the top level only.
Json records_with(Json base, const Json& fields) {
  base.update(fields);
  return base;
}

TEST(AgentStoreRecords, LookRecordReadsSixToElevenMembers) {
  using directions_store::DirectionArtifact;
  // These six members are enough to read a record; the other five then take the empty values in
  // the text expected below.
  const Json six{{"id", "ab12cd34"},  {"name", "Noir"},      {"created_at", "c"},
                 {"base_prompt", "b"}, {"direction", nullptr}, {"compiled_prompt", "p"}};
  const auto look = json::from_value<DirectionArtifact>(six);
  // An ASSERT ends the test here, because the lines below dereference look.
  ASSERT_TRUE(look) << look.error().message();
  EXPECT_EQ(json::to_compact(*look),
            R"({"id":"ab12cd34","name":"Noir","created_at":"c","base_prompt":"b","direction":null,)"
            R"("compiled_prompt":"p","mode":"","renders":[],"render_meta":[],"overrides":null,)"
            R"("template_ref":null})");
  // The value form sorts the keys: a fingerprint does not depend on the order they came in.
  EXPECT_EQ(json::dump_compact(json::to_value(*look)).substr(0, 15), R"({"base_prompt":)");

  // An array is read by position: six elements pass, five or twelve do not. Null passes for
  // overrides but not for renders or mode, although both may be left out. A render_meta entry with
  // a filename alone is refused until it also has an engine.
  const struct {
    Json value;
    bool reads;
  } cases[] = {
      {Json::array({"i", "n", "c", "b", nullptr, "p"}), true},
      {Json::array({"i", "n", "c", "b", nullptr}), false},
      {Json::array({"i", "n", "c", "b", nullptr, "p", "", Json::array(), Json::array(), nullptr, nullptr,
                    "twelfth"}),
       false},
      {records_with(six, Json{{"renders", nullptr}}), false},
      {records_with(six, Json{{"mode", nullptr}}), false},
      {records_with(six, Json{{"overrides", nullptr}, {"template_ref", {{"k", 1}}}}), true},
      {records_with(six, Json{{"render_meta", {{{"filename", "f.png"}}}}}), false},
      {records_with(six, Json{{"render_meta", {{{"filename", "f.png"}, {"engine", "e"}}}}}), true},
      {Json{{"id", "x"}, {"name", "n"}, {"created_at", "c"}, {"basePrompt", "b"}, {"direction", 1},
            {"compiled_prompt", "p"}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::from_value<DirectionArtifact>(c.value).has_value(), c.reads) << c.value.dump();
  }
}

}  // namespace
}  // namespace zorv::agent

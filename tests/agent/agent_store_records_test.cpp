// The records the front end exchanges with the chat undo registry and the action journal, and
// the look record whose value form a creation fingerprint hashes: defaults, refusals and the
// keys each writes.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/action_journal.hpp"
#include "agent/chat_undo.hpp"
#include "directions/direction_artifact.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;

Json records_with(Json base, const Json& fields) {
  base.update(fields);
  return base;
}

TEST(AgentStoreRecords, UndoEntryReadsItsDefaultsAndWritesEveryKey) {
  const Json sent{{"row_id", "r"},        {"project_id", "p"}, {"action", "untag_asset"},
                  {"payload", {{"z", 1}, {"a", nullptr}}}, {"undone", "Untagged"},
                  {"created_at", "t"},    {"extra", true}};
  const auto entry = json::from_value<chat_undo::ChatUndoEntry>(sent);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->phase, chat_undo::ChatUndoPhase::Ready);
  EXPECT_EQ(json::to_compact(*entry),
            R"({"row_id":"r","project_id":"p","org_id":null,"project_created_at":"",)"
            R"("action":"untag_asset","payload":{"a":null,"z":1},"undone":"Untagged",)"
            R"("created_at":"t","phase":"ready"})");

  for (const char* missing : {"row_id", "project_id", "action", "payload", "undone", "created_at"}) {
    Json bad = sent;
    bad.erase(missing);
    EXPECT_FALSE(json::from_value<chat_undo::ChatUndoEntry>(bad)) << missing;
  }
  for (const Json& phase : {Json("Ready"), Json("consumed"), Json(nullptr)}) {
    Json bad = sent;
    bad["phase"] = phase;
    EXPECT_FALSE(json::from_value<chat_undo::ChatUndoEntry>(bad)) << phase.dump();
  }
  Json null_payload = sent;
  null_payload["payload"] = nullptr;
  EXPECT_TRUE(json::from_value<chat_undo::ChatUndoEntry>(null_payload)) << "null is a payload";
}

TEST(AgentStoreRecords, OutcomeLeavesOutWhatIsAbsent) {
  using action_journal::ActionExecutionOutcome;
  const auto bare = json::from_value<ActionExecutionOutcome>(
      Json{{"ok", true}, {"confirm", "Done"}, {"quiet", nullptr}, {"undoSpec", nullptr}});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(json::to_compact(*bare), R"({"ok":true,"confirm":"Done"})");

  const auto full = json::from_value<ActionExecutionOutcome>(
      Json{{"ok", false}, {"confirm", ""}, {"quiet", false},
           {"undoSpec", {{"action", "a"}, {"payload", nullptr}, {"undone", "u"}}}});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(json::to_compact(*full),
            R"({"ok":false,"confirm":"","quiet":false,"undoSpec":{"action":"a","payload":null,"undone":"u"}})");

  EXPECT_FALSE(json::from_value<ActionExecutionOutcome>(Json{{"ok", true}}));
  EXPECT_FALSE(json::from_value<ActionExecutionOutcome>(
      Json{{"ok", true}, {"confirm", "c"}, {"undoSpec", {{"action", "a"}, {"undone", "u"}}}}))
      << "an undo spec needs its payload";

  action_journal::ActionExecutionBegin begin;
  EXPECT_EQ(json::to_compact(begin), R"({"kind":"execute"})");
  begin.kind = action_journal::ActionExecutionBegin::Kind::Indeterminate;
  EXPECT_EQ(json::to_compact(begin), R"({"kind":"indeterminate"})");
}

TEST(AgentStoreRecords, LookRecordReadsSixToElevenMembers) {
  using directions_store::DirectionArtifact;
  const Json six{{"id", "ab12cd34"},  {"name", "Noir"},      {"created_at", "c"},
                 {"base_prompt", "b"}, {"direction", nullptr}, {"compiled_prompt", "p"}};
  const auto look = json::from_value<DirectionArtifact>(six);
  ASSERT_TRUE(look) << look.error().message();
  EXPECT_EQ(json::to_compact(*look),
            R"({"id":"ab12cd34","name":"Noir","created_at":"c","base_prompt":"b","direction":null,)"
            R"("compiled_prompt":"p","mode":"","renders":[],"render_meta":[],"overrides":null,)"
            R"("template_ref":null})");
  // The value form sorts the keys: a fingerprint does not depend on the order they came in.
  EXPECT_EQ(json::dump_compact(json::to_value(*look)).substr(0, 15), R"({"base_prompt":)");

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

// Chat undo commands over a fake registry: what reaches the store, the organisation checks of
// their payloads, and the creation fingerprints against what the delete paths compare.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tool_ledger.hpp"
#include "app/agent_store_commands.hpp"
#include "app/agent_store_fixture.hpp"
#include "directions/direction_artifact.hpp"
#include "planner/planner.hpp"
#include "types/board_records.hpp"
#include "undo/chat_undo.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using Opt = std::optional<std::string>;
using test::CommandAnswer;
using undo::chat_undo::ChatUndoPhase;

// Compared whole with outcome(), so both the status and the wording of the refusal are fixed here.
const std::string kUndoCmdRefusal =
    "request rejected (403): That undo does not belong to the active workspace.";

// Adds entry and request builders to the agent store fixture. The fake store undo_, arrange and
// call are inherited: arrange picks the active organisation, undo_ holds the answers to give and
// records what arrived.
class UndoCommandsTest : public test::AgentStoreCommandsTest {
 protected:
  // The fields argument replaces top-level keys outright. A payload given there takes the place of
  // the default payload and is not merged into it, so {"payload": {"org_id": "o2"}} leaves no
  // item_id behind.
  static Json entry(const std::string& project, Json fields = Json::object()) {
    Json e{{"row_id", "r1"},   {"project_id", project}, {"action", "delete_board_item"},
           {"payload", {{"item_id", "i1"}}}, {"undone", "Removed the note"}, {"created_at", "t1"}};
    e.update(fields);
    return e;
  }
  // An absent organisation is sent as an explicit null, so the key expectedOrgId is present in the
  // request either way.
  CommandAnswer register_entry(const Json& e, const Opt& org) {
    return call("chat_undo_register_cmd", {{"entry", e},
                                           {"expectedAccountGeneration", kGeneration},
                                           {"expectedOrgId", org ? Json(*org) : Json(nullptr)}});
  }
};

// The caller's own organisation, project creation time and phase must not reach the store. The
// entry claims o2, 1999 and applied, and the store has to receive o1, the project's real creation
// time and ready.
TEST_F(UndoCommandsTest, RegisterStampsTheProjectIncarnationAndReady) {
  arrange("o1");
  // The prepared answer says Applying while the stamped entry must say Ready, so the test can tell
  // the phase the store answered from the phase it was handed.
  undo_->registration = {undo::chat_undo::ChatUndoRegistration::Kind::Registered,
                         ChatUndoPhase::Applying};
  const CommandAnswer a = register_entry(
      entry("p1", {{"org_id", "o2"}, {"project_created_at", "1999"}, {"phase", "applied"}}), "o1");
  EXPECT_EQ(a.text, R"({"kind":"registered","phase":"applying"})");
  // Has to stop the test on failure, since the lines below dereference the recorded entry.
  ASSERT_TRUE(undo_->registered);
  EXPECT_EQ(undo_->registered->org_id, Opt("o1"));
  EXPECT_EQ(undo_->registered->project_created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(undo_->registered->phase, ChatUndoPhase::Ready);
  EXPECT_EQ(undo_->registered->created_at, "t1") << "the other fields stay as sent";

  // Outside every organisation the project's absent organisation is stamped.
  arrange(std::nullopt);
  // For this kind the answer has no phase key at all, unlike the registered answer above.
  undo_->registration.kind = undo::chat_undo::ChatUndoRegistration::Kind::AlreadyConsumed;
  EXPECT_EQ(register_entry(entry("p3", {{"org_id", "o1"}}), std::nullopt).text,
            R"({"kind":"alreadyConsumed"})");
  // The o1 sent in the entry is overwritten with nothing, not kept as a fallback.
  EXPECT_EQ(undo_->registered->org_id, std::nullopt);
}

// Both commands that take a payload, register and target gone, must give the same verdict for the
// same payload and organisation.
TEST_F(UndoCommandsTest, PlannedPostPayloadMustNameTheExpectedOrganisation) {
  // With o1 active the payload must hold org_id as the string "o1": a missing, different or
  // numeric value, or a payload that is no object, is refused. With no organisation active only a
  // string org_id is refused; the number 7 passes just as a missing key does.
  const struct {
    Opt active;  // p1 with o1 active, p3 with none
    Json payload;
    bool passes;
  } cases[] = {
      {"o1", {{"post_id", "a"}, {"org_id", "o1"}}, true},
      {"o1", {{"post_id", "a"}}, false},
      {"o1", {{"post_id", "a"}, {"org_id", "o2"}}, false},
      {"o1", {{"post_id", "a"}, {"org_id", 1}}, false},
      {"o1", "not an object", false},
      {std::nullopt, {{"post_id", "a"}}, true},
      {std::nullopt, {{"post_id", "a"}, {"org_id", 7}}, true},
      {std::nullopt, {{"post_id", "a"}, {"org_id", "o1"}}, false},
  };
  for (const auto& c : cases) {
    arrange(c.active);
    const std::string project = c.active ? "p1" : "p3";
    const Json org = c.active ? Json(*c.active) : Json(nullptr);
    // Calls are counted as a difference from this point, so the result does not depend on what
    // earlier rounds left in the log.
    const std::size_t before = undo_->log.calls.size();
    const CommandAnswer reg =
        register_entry(entry(project, {{"action", "delete_planned_post"}, {"payload", c.payload}}), c.active);
    const CommandAnswer gone = call("chat_undo_target_gone_cmd",
                                    {{"projectId", project},
                                     {"action", "delete_planned_post"},
                                     {"payload", c.payload},
                                     {"expectedAccountGeneration", kGeneration},
                                     {"expectedOrgId", org}});
    EXPECT_EQ(outcome(reg), c.passes ? "ok" : kUndoCmdRefusal) << c.payload.dump();
    EXPECT_EQ(outcome(gone), c.passes ? "ok" : kUndoCmdRefusal) << c.payload.dump();
    // A passing case adds two calls, one for each command. A refused one adds none, which shows
    // that the check runs before the store is touched.
    EXPECT_EQ(undo_->log.calls.size(), before + (c.passes ? 2 : 0)) << c.payload.dump();
  }
  // Other actions are not checked, whatever their payload says.
  arrange("o1");
  // The default action is delete_board_item, so a payload naming o2 is accepted although o1 is
  // active.
  EXPECT_TRUE(register_entry(entry("p1", {{"payload", {{"org_id", "o2"}}}}), "o1").ok);
}

// The texts are compared byte for byte, so the order of the keys and the spelling of the phase are
// part of what callers can rely on.
TEST_F(UndoCommandsTest, StoreAnswersPassThroughInTheirJsonForms) {
  arrange("o1");
  undo::chat_undo::ChatUndoEntry row;
  row.row_id = "r1";
  row.project_id = "p1";
  row.org_id = "o1";
  row.project_created_at = "2026-01-01T00:00:00Z";
  row.action = "delete_board_item";
  // The keys go in as item_id, b and are expected back as b, item_id, because nlohmann::json keeps
  // object keys sorted. The row's own fields are expected in a fixed order that is not
  // alphabetical.
  row.payload = types::FreeJson(Json{{"item_id", "i1"}, {"b", 1}});
  row.undone = "Removed";
  row.created_at = "t1";
  row.phase = ChatUndoPhase::Applying;
  const std::string row_text =
      R"({"row_id":"r1","project_id":"p1","org_id":"o1","project_created_at":"2026-01-01T00:00:00Z",)"
      R"("action":"delete_board_item","payload":{"b":1,"item_id":"i1"},"undone":"Removed",)"
      R"("created_at":"t1","phase":"applying"})";
  // One set of arguments serves all three step commands, which differ only in name.
  const Json step{{"rowId", "r1"}, {"projectId", "p1"}, {"expectedAccountGeneration", kGeneration},
                  {"expectedOrgId", "o1"}};

  undo_->row = row;
  undo_->listed = {row};
  EXPECT_EQ(call("chat_undo_list_cmd", {{"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}}).text,
            "[" + row_text + "]");
  for (const char* name : {"chat_undo_begin_apply_cmd", "chat_undo_mark_applied_cmd", "chat_undo_consume_cmd"})
    EXPECT_EQ(call(name, step).text, row_text) << name;
  // With no row in the store each step answers the JSON value null; the caller gets no error to
  // handle.
  undo_->row.reset();
  for (const char* name : {"chat_undo_begin_apply_cmd", "chat_undo_mark_applied_cmd", "chat_undo_consume_cmd"})
    EXPECT_EQ(call(name, step).text, "null") << name;
  // Whole-object equality also shows that nothing beyond the row, project and organisation was
  // recorded for this call, the account generation included.
  EXPECT_EQ(undo_->log.calls[1].args, (Json{{"row", "r1"}, {"project", "p1"}, {"org", "o1"}}));

  // A restore that did not take place is an ordinary answer, false, and not an error.
  undo_->restored = false;
  const CommandAnswer cas = call("chat_undo_restore_board_status_cas_cmd",
                                 {{"projectId", "p1"}, {"payload", {{"prev", {{"i1", nullptr}}}}},
                                  {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}});
  EXPECT_EQ(cas.text, "false");
  // The null for i1 must arrive as a null. Dropping the key would lose the fact that the item had
  // no earlier status.
  EXPECT_EQ(undo_->log.calls.back().args["payload"], (Json{{"prev", {{"i1", nullptr}}}}));
}

// ---- creation fingerprints

Json undo_board_item_json() {
  // Base record that the tests copy before changing one key. It has an explicit null and mixes
  // whole numbers with 1.5, so the values pass through the record type before they are hashed.
  return {{"id", "i1"}, {"kind", "note"}, {"src", nullptr}, {"text", "hello"}, {"x", 1.5},
          {"y", 2},     {"w", 100},       {"h", 50},        {"z", 1}};
}

// Leaves out mode, so that a later case can add its default and show that the hash stays the same.
Json undo_direction_json() {
  return {{"id", "ab12cd34"},          {"name", "Noir"},
          {"created_at", "2026-01-01T00:00:00+00:00"}, {"base_prompt", "night city"},
          {"direction", {{"texture", "grain"}, {"lighting", "low key"}}},
          {"compiled_prompt", "night city, low key"}};
}

// A failed call yields its error text in place of a hash, so a failing comparison prints the
// reason.
std::string undo_fingerprint_of(const CommandAnswer& a) { return a.ok ? a.value.get<std::string>() : a.text; }

// A delete compares the fingerprint with a hash of what is on disk. The command must therefore
// hash the entity as the store would hold it, not as the caller happened to send it.
TEST_F(UndoCommandsTest, FingerprintEqualsTheHashOfTheStoredRecord) {
  arrange("o1");
  auto fp = [&](const char* kind, const Json& entity) {
    return undo_fingerprint_of(call("creation_undo_fingerprint_cmd", {{"entityKind", kind}, {"entity", entity}}));
  };

  // Board items and looks: the record as its store writes it and reads it back.
  const types::BoardItem item = json::from_value_or_throw<types::BoardItem>(undo_board_item_json());
  // Writing the record as pretty text and parsing it again repeats what a save and a load do, so
  // any change the round trip makes to a value is in the expected hash.
  const auto stored_item = json::from_text_or_throw<types::BoardItem>(json::to_pretty(item));
  const std::string item_fp = agent::tool_ledger::hash_args(json::to_value(stored_item));
  EXPECT_EQ(fp("board_item", undo_board_item_json()), item_fp);
  EXPECT_EQ(item_fp.size(), 32u);

  const auto look = json::from_value_or_throw<directions_store::DirectionArtifact>(undo_direction_json());
  const auto stored_look =
      json::from_text_or_throw<directions_store::DirectionArtifact>(json::to_pretty(look));
  EXPECT_EQ(fp("direction", undo_direction_json()), agent::tool_ledger::hash_args(json::to_value(stored_look)));

  // What the front end happened to add does not count; what the record holds does.
  Json extra = undo_board_item_json();
  extra["selected"] = true;
  EXPECT_EQ(fp("board_item", extra), item_fp);
  Json look_extra = undo_direction_json();
  // The record's key is base_prompt. This other spelling is unknown to it and must neither replace
  // the prompt nor alter the hash.
  look_extra["basePrompt"] = "ignored";
  look_extra["mode"] = "";  // the default, written either way
  EXPECT_EQ(fp("direction", look_extra), fp("direction", undo_direction_json()));
  Json moved = undo_board_item_json();
  // Moves x from 1.5 to 2. Without a case that must differ, a constant hash would satisfy the
  // comparisons above.
  moved["x"] = 2;
  EXPECT_NE(fp("board_item", moved), item_fp);

  // Planned posts: the planner's own delete-if-unchanged takes exactly the fingerprinted post.
  (void)planner::upsert("o1", planner::PlannedPost{{"id", "a"}, {"date", "2026-05-01"}, {"project_id", "p1"}, {"platform", "ig_post"}, {"caption", "x"}});
  // Read back from the planner and not copied from the literal above, so the hash covers the post
  // as the planner returns it.
  const Json stored_post = Json(planner::list_for_project("p1").at(0));
  const std::string post_fp = fp("planned_post", stored_post);
  EXPECT_EQ(post_fp, planner::fingerprint(planner::PlannedPost(stored_post)));
  Json post_extra = stored_post;
  post_extra["color"] = "red";  // not a field of the record: dropped before hashing
  EXPECT_EQ(fp("planned_post", post_extra), post_fp);
  // The wrong fingerprint goes first, and the true one must still succeed afterwards, which proves
  // that the refused delete left the post in place.
  EXPECT_FALSE(planner::delete_if_fingerprint("o1", "a", fp("planned_post", Json{{"id", "a"}})));
  EXPECT_TRUE(planner::delete_if_fingerprint("o1", "a", post_fp));
}

TEST_F(UndoCommandsTest, FingerprintRefusesOtherKindsAndUnreadableEntities) {
  // An empty message means that only the kind of error is checked. Kinds are matched exactly:
  // Board_item fails on its capital letter, and look is refused even though the entity is a valid
  // direction.
  const struct {
    const char* kind;
    Json entity;
    std::string kind_of_error;
    std::string message;
  } cases[] = {
      {"Board_item", undo_board_item_json(), "client",
       "request rejected (400): Unsupported Creation Undo entity kind: Board_item"},
      {"look", undo_direction_json(), "client",
       "request rejected (400): Unsupported Creation Undo entity kind: look"},
      {"board_item", Json{{"id", "i1"}, {"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}, {"z", 0}}, "json",
       "json: missing field `kind`"},
      {"direction", Json{{"id", "x"}}, "json", "json: missing field `name`"},
      {"planned_post", Json{{"id", 3}}, "json", ""},
      {"planned_post", Json::array(), "json", ""},
  };
  for (const auto& c : cases) {
    const CommandAnswer a =
        call("creation_undo_fingerprint_cmd", {{"entityKind", c.kind}, {"entity", c.entity}});
    // Stops here on an unexpected success, because the next line reads the value as an error
    // object.
    ASSERT_FALSE(a.ok) << c.kind;
    EXPECT_EQ(a.value.value("kind", ""), c.kind_of_error) << a.text;
    if (!c.message.empty()) {
      EXPECT_EQ(outcome(a), c.message) << a.text;
    }
  }
}

}  // namespace
}  // namespace zorv::app

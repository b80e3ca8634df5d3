// The record the front end exchanges with the chat undo registry: defaults, refusals and the
// keys it writes.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "undo/chat_undo.hpp"

namespace zorv::undo {
namespace {

using Json = nlohmann::json;

// Parses one entry from JSON, checks the defaults and the exact compact text written back, then
// damages copies of the input one field at a time to see which are refused. The unknown key is
// dropped, absent optional keys are written with their defaults, and the payload's own keys come
// out sorted.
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
  // An absent phase defaults to ready, but a phase that is present must be an exact lower-case
  // name; even null is refused.
  for (const Json& phase : {Json("Ready"), Json("consumed"), Json(nullptr)}) {
    Json bad = sent;
    bad["phase"] = phase;
    EXPECT_FALSE(json::from_value<chat_undo::ChatUndoEntry>(bad)) << phase.dump();
  }
  // The payload key must exist, yet its value is free, so null differs from a missing key.
  Json null_payload = sent;
  null_payload["payload"] = nullptr;
  EXPECT_TRUE(json::from_value<chat_undo::ChatUndoEntry>(null_payload)) << "null is a payload";
}

}  // namespace
}  // namespace zorv::undo

// The explore records' readers at the command door: a missing or malformed "col", "ss" or "vault"
// is refused before any handler with the plain invalid-args text (both as a parsed call and as the
// command channel hands it over), a record that reads passes on, and nothing is written.

#include "app/explore_commands.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::app::explore_commands_test {
namespace {

using Json = nlohmann::json;

class ExploreCommandsTest : public test::TempRootTest {
 protected:
  // The member harness_ is already built when this body runs, so its dispatcher can take the
  // explore commands before any test calls one by name.
  ExploreCommandsTest() { register_explore_commands(harness_.dispatcher()); }

  test::CommandHarness harness_;
};

// Builds the whole refusal a caller sees around a reader's own reason. With key "ss" the text
// begins "invalid args `ss` for command `explore_upsert_saved_search_cmd`: " and `why` follows
// unchanged.
std::string invalid(const std::string& key, const std::string& command, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

TEST_F(ExploreCommandsTest, RecordsThatDoNotReadAreRefusedBeforeTheirHandlers) {
  const std::string col = "explore_upsert_collection_cmd";
  const std::string ss = "explore_upsert_saved_search_cmd";
  const std::string save = "explore_save_vault_cmd";
  const std::string merge = "explore_merge_vault_cmd";
  // For a record given as an array, the reported length is the position of the first required
  // element that is absent, not the array's size. ["a7","Boards"] has two elements, but positions
  // 2 and 3 (client_id, project_id) may be left out, so reading stops at created_at, position 4.
  // Likewise ["s1","Warm"] stops at 2, while ["s1","Warm","warm"] gets as far as 5. The hue 1e300
  // is a valid double but lies beyond the largest 32-bit float, about 3.4e38, so it is refused
  // instead of becoming infinity.
  const struct {
    std::string command;
    // Kept as text because one route parses it first and the other sends it as written.
    std::string args;
    std::string text;
  } cases[] = {
      {col, "{}", invalid("col", col, "command " + col + " missing required key col")},
      {col, R"({"col":["a7","Boards"]})",
       invalid("col", col, "invalid length 4, expected struct ExploreCollection with 10 elements")},
      {col, R"({"col":{"id":"a7","name":"Boards","created_at":"x","shared_with_org":null}})",
       invalid("col", col, "invalid type: null, expected a boolean")},
      {col, R"({"col":{"id":"a7","Name":"Boards","created_at":"x"}})",
       invalid("col", col, "missing field `name`")},
      {col, R"({"col":"a7"})",
       invalid("col", col, "invalid type: string \"a7\", expected struct ExploreCollection")},
      {ss, "{}", invalid("ss", ss, "command " + ss + " missing required key ss")},
      {ss, R"({"ss":["s1","Warm"]})",
       invalid("ss", ss, "invalid length 2, expected struct ExploreSavedSearch with 6 elements")},
      {ss, R"({"ss":["s1","Warm","warm"]})",
       invalid("ss", ss, "invalid length 5, expected struct ExploreSavedSearch with 6 elements")},
      {save, "{}", invalid("vault", save, "command " + save + " missing required key vault")},
      {save, R"({"vault":[2,[],[]]})",
       invalid("vault", save, "invalid length 3, expected struct ExploreVault with 4 elements")},
      {save,
       R"({"vault":{"version":2,"items":[],"collections":[{"id":"b3","created_at":"t"}],"saved_searches":[]}})",
       invalid("vault", save, "missing field `name`")},
      {merge,
       R"({"vault":{"version":2,"items":[{"id":"i","path":"p","name":"n","created_at":"t","hue":1e300}],"collections":[],"saved_searches":[]}})",
       invalid("vault", merge,
               "invalid value: floating point `1e300`, expected a finite 32-bit float")},
      {merge, R"({"vault":{"version":2,"items":[],"collections":[]}})",
       invalid("vault", merge, "missing field `saved_searches`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // Both answers are computed before the loop body starts, so each case goes through the two
    // routes and must give the same text on both.
    for (const auto& a : {harness_.call(c.command, Json::parse(c.args)),
                          harness_.call_sent(c.command, c.args)}) {
      EXPECT_FALSE(a.ok);
      // A plain string marks a refusal by the reader; a refusal by the operation itself is an
      // object. The assertion also guards the get below, which throws on any other type.
      ASSERT_TRUE(a.value.is_string()) << a.text;
      EXPECT_EQ(a.value.get<std::string>(), c.text);
    }
  }
  // Checked once after all the cases. Even a plain load creates explore/packs under the root, so
  // an empty root also rules out that a load took place.
  EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(ExploreCommandsTest, RecordsThatReadReachTheirCommand) {
  // The cases share one data root and their order matters: the refused one comes first, while no
  // vault file exists yet, and the two accepted ones then build up the vault that is loaded at the
  // end. The unknown key "x" in the first record does not stop it from being read, and the second
  // record is the array form cut off after created_at, its last required element.
  const struct {
    std::string command;
    std::string args;
    std::string error;  // "": answered with the committed vault
  } cases[] = {
      // Sharing needs an active organisation: the operation's own refusal, nothing written.
      {"explore_upsert_collection_cmd",
       R"({"col":{"id":"a7","name":"Boards","created_at":"t","shared_with_org":true,"x":1}})",
       "Choose a workspace before sharing this collection"},
      {"explore_upsert_collection_cmd", R"({"col":["a7","Boards",null,null,"t"]})", ""},
      {"explore_upsert_saved_search_cmd", R"({"ss":{"id":"s","name":"n","query":"","created_at":"t"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto a = harness_.call_sent(c.command, c.args);
    if (!c.error.empty()) {
      EXPECT_FALSE(a.ok);
      ASSERT_TRUE(a.value.is_object()) << a.text;  // not a reader's refusal: an error object
      EXPECT_EQ(a.value.value("message", ""), c.error);
      // Holds only because no earlier case has committed a vault.
      EXPECT_FALSE(std::filesystem::exists(root() / "explore" / "vault.json"));
      continue;
    }
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["version"], 2);
  }
  // A separate load shows that both edits were kept: the second edit did not drop the collection
  // added by the first.
  const auto loaded = harness_.call("explore_load_vault_cmd", Json::object());
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.value["collections"][0]["id"], "a7");
  EXPECT_EQ(loaded.value["saved_searches"][0]["id"], "s");
}

TEST_F(ExploreCommandsTest, EditsAnswerTheCommittedVault) {
  const auto upserted = harness_.call_sent(
      "explore_upsert_collection_cmd",
      R"({"col":{"id":"b3","name":"Street","created_at":"2025-11-30T09:15:00.000Z"}})");
  ASSERT_TRUE(upserted.ok) << upserted.text;
  // Compared as text, not as parsed JSON, so that the order of the keys is checked too. The three
  // members sent come back with the absent ones filled in: null for the optional ones, false for
  // shared_with_org.
  EXPECT_EQ(upserted.text,
            R"({"version":2,"items":[],"collections":[{"id":"b3","name":"Street","client_id":null,)"
            R"("project_id":null,"created_at":"2025-11-30T09:15:00.000Z","updated_at":null,)"
            R"("kind":null,"query":null,"shared_with_org":false,"description":null}],"saved_searches":[]})");
  const std::string vault =
      R"({"version":2,"items":[{"id":"i1","path":"p","name":"n","created_at":"t"}],"collections":[],"saved_searches":[]})";
  // The merge brings in the item i1, which the patch below needs; until then the vault holds only
  // a collection.
  ASSERT_TRUE(harness_.call_sent("explore_merge_vault_cmd", R"({"vault":)" + vault + "}").ok);
  const auto patched = harness_.call_sent(
      "explore_patch_item_cmd", R"({"id":"i1","patch":{"caption":"warm light","tags":["mood",2,"mood"]}})");
  ASSERT_TRUE(patched.ok) << patched.text;
  EXPECT_EQ(patched.value["items"][0]["caption"], "warm light");
  // The number 2 is dropped from the tags because it is not a string, while the repeated "mood"
  // stays: the patch filters by type and does not remove duplicates.
  EXPECT_EQ(patched.value["items"][0]["tags"], Json::parse(R"(["mood","mood"])"));
  // Even an empty patch needs an existing item, so the id is looked up and not passed over as
  // nothing to do.
  const auto unknown = harness_.call_sent("explore_patch_item_cmd", R"({"id":"nope","patch":{}})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value.value("message", ""), "explore item not found");
  const auto flushed = harness_.call_sent("explore_flush_mirror_cmd", "{}");
  ASSERT_TRUE(flushed.ok) << flushed.text;
  EXPECT_EQ(flushed.text, R"({"synced":0,"errors":0,"paths":[]})");
}

TEST_F(ExploreCommandsTest, TheVaultIsSavedAndLoadedWhole) {
  // With no vault file the load answers an empty vault instead of an error. It creates the folders
  // but leaves vault.json unwritten, so loading alone never commits a vault.
  const auto empty = harness_.call("explore_load_vault_cmd", Json::object());
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, R"({"version":2,"items":[],"collections":[],"saved_searches":[]})");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "explore" / "packs"));
  EXPECT_FALSE(std::filesystem::exists(root() / "explore" / "vault.json"));

  const std::string vault =
      R"({"version":2,"items":[],"collections":[{"id":"b3","name":"Street","created_at":"2025-11-30T09:15:00.000Z"}],"saved_searches":[]})";
  const auto saved = harness_.call_sent("explore_save_vault_cmd", R"({"vault":)" + vault + "}");
  ASSERT_TRUE(saved.ok) << saved.text;
  // A save answers null, unlike the edits, which answer the whole vault; the stored form has to be
  // read back with a load.
  EXPECT_EQ(saved.text, "null");
  const auto loaded = harness_.call("explore_load_vault_cmd", Json::object());
  ASSERT_TRUE(loaded.ok) << loaded.text;
  EXPECT_EQ(loaded.text,
            R"({"version":2,"items":[],"collections":[{"id":"b3","name":"Street","client_id":null,)"
            R"("project_id":null,"created_at":"2025-11-30T09:15:00.000Z","updated_at":null,)"
            R"("kind":null,"query":null,"shared_with_org":false,"description":null}],"saved_searches":[]})");

  // A repeated key is seen in the text the caller sent, and nothing is written.
  const std::string before = loaded.text;
  // This has to go as raw text: parsing it into a Json value first would fold the two "items" into
  // one and hide the repetition.
  const auto twice = harness_.call_sent(
      "explore_save_vault_cmd",
      R"({"vault":{"version":2,"items":[],"items":[],"collections":[],"saved_searches":[]}})");
  EXPECT_FALSE(twice.ok);
  ASSERT_TRUE(twice.value.is_string()) << twice.text;
  // Only the beginning is compared, so whatever follows the field's name in the message is left
  // open.
  EXPECT_TRUE(twice.value.get<std::string>().starts_with(
      "invalid args `vault` for command `explore_save_vault_cmd`: duplicate field `items`"))
      << twice.text;
  EXPECT_EQ(harness_.call("explore_load_vault_cmd", Json::object()).text, before);
}

}  // namespace
}  // namespace zorv::app::explore_commands_test

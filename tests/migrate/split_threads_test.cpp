// Settling split threads reads and writes the thread index under the field-stamp lock, after a
// stamp commit left behind has been carried out.
#include "migrate/split_threads.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::migrate::migrations {
namespace {

namespace fs = std::filesystem;
namespace stamps = sync::field_stamps;

class SplitThreadsTest : public test::TempRootTest {};

// Read too early, the index would still be "[]" and hold no row to mark. The row of "t1" exists
// only in the journal, so the mark can succeed only if the journal is carried out first.
TEST_F(SplitThreadsTest, APendingStampCommitIsCarriedOutBeforeTheIndexIsRead) {
  const fs::path context = root() / "projects" / "p1";
  fs::create_directories(context / "chats");
  test::spit(context / "chats" / ".threads.json", "[]");
  // The commit brings the row of "t1"; the index on disk does not have it yet.
  const std::string committed = R"([{"id":"t1","title":"From sync"}])";
  stamps::StampStore store;
  store.entities["chat_thread:t1"]["title"] = stamps::FieldStamp{"t", "\"From sync\"", false};
  // The journal carries the complete index file as bytes, with its path relative to the data root,
  // together with the stamps that belong to it. Carrying it out must therefore change both the
  // index and the stamp store.
  test::spit(stamps::registry_commit_path(),
             json::to_compact(stamps::RegistryStampCommit{
                 stamps::StampCommitTarget{stamps::ChatMetadataTarget{
                     "projects/p1/chats/.threads.json",
                     std::vector<std::uint8_t>(committed.begin(), committed.end())}},
                 store}));

  EXPECT_TRUE(keep_split_thread(context, "t1"));
  // The journal is gone once carried out; left in place, it could be applied again over the new
  // keep_split mark.
  EXPECT_FALSE(fs::exists(stamps::registry_commit_path()));
  const nlohmann::json index = nlohmann::json::parse(test::slurp(context / "chats" / ".threads.json"));
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["keep_split"], true);
  EXPECT_EQ(stamps::load_unlocked(), store);

  // A journal that cannot be carried out stops the index work with its error.
  test::spit(stamps::registry_commit_path(), "{");
  // "{" does not parse. The error reaches the caller instead of the journal being skipped.
  EXPECT_THROW(keep_split_thread(context, "t1"), AppError);
}

TEST_F(SplitThreadsTest, MergingByHandFoldsOnlyAThreadWithMessages) {
  const fs::path context = root() / "projects" / "p1";
  const fs::path chats = context / "chats";
  const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const auto m = [](const char* id, const char* ts) {
    return nlohmann::json{{"id", id}, {"role", "user"}, {"content", id}, {"timestamp", ts}};
  };
  test::spit(chats / "general.json", nlohmann::json::array({m("a", "2026-01-01T10:00:02Z")}).dump());
  test::spit(chats / "empty.json", "[]");
  // "a" is in general already, so only "b" joins: added is 1. Its time, one second earlier, puts
  // it before "a".
  test::spit(chats / (uuid + ".json"),
             nlohmann::json::array({m("a", "2026-01-01T10:00:02Z"), m("b", "2026-01-01T10:00:01Z")}).dump());

  // The cases run in order on the same files. The second try with the uuid finds its file already
  // moved to the backup name and merges nothing, just like a missing thread; "general" is not
  // folded into itself.
  const struct {
    std::string id;
    bool merged;
    std::uint64_t added;
  } cases[] = {{"general", false, 0}, {"empty", false, 0}, {"missing", false, 0},
               {uuid, true, 1},       {uuid, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto report = merge_registered_thread(context, c.id);
    ASSERT_EQ(report.has_value(), c.merged);
    if (report) EXPECT_EQ(report->messages_added, c.added);
  }
  EXPECT_EQ(test::slurp(chats / "empty.json"), "[]");
  const nlohmann::json general = nlohmann::json::parse(test::slurp(chats / "general.json"));
  ASSERT_EQ(general.size(), 2u);
  EXPECT_EQ(general[0]["id"], "b");
  EXPECT_TRUE(fs::exists(chats / (uuid + ".json.bak.merged-" + uuid)));

  // A name that is empty or contains a slash throws, unlike an unknown but well-formed name, which
  // just returns nothing. The message quotes the name as JSON, so the empty one shows as "".
  for (const char* bad : {"../x", "", "a/b"}) {
    try {
      (void)merge_registered_thread(context, bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), "io: Invalid name: " + nlohmann::json(bad).dump());
    }
  }
}

// An index that lists the split thread but no row of "general": the fold makes that row with the
// context the folder names, and the store's refresh of it keeps both the context and the record.
TEST_F(SplitThreadsTest, AFoldWithoutAGeneralRowGivesTheNewRowItsContext) {
  // The second context lies inside a workspace, yet the row must name the client: the nearest
  // folder pair, clients/c1, decides, not workspaces/o1.
  const struct {
    fs::path context;
    const char* project_id;
    const char* scope;
  } cases[] = {{root() / "projects" / "p1", "p1", "project"},
               {root() / "workspaces" / "o1" / "clients" / "c1", "client:c1", "client"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project_id);
    const fs::path chats = c.context / "chats";
    test::spit(chats / "side.json",
               R"([{"id":"m1","role":"user","content":"hi","timestamp":"2026-01-01T10:00:00Z"}])");
    test::spit(chats / ".threads.json", R"([{"id":"side","project_id":")" + std::string(c.project_id) +
                                            R"(","title":"Side","created_at":"2026-01-01T09:00:00Z"}])");
    const auto report = merge_registered_thread(c.context, "side");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->messages_added, 1u);
    const nlohmann::json index = nlohmann::json::parse(test::slurp(chats / ".threads.json"));
    // One row is left because merging by hand also drops the row of "side".
    ASSERT_EQ(index.size(), 1u) << index;
    const nlohmann::json& row = index[0];
    EXPECT_EQ(row["id"], "general");
    EXPECT_EQ(row["project_id"], c.project_id) << row;
    EXPECT_EQ(row["scope"], c.scope) << row;
    EXPECT_EQ(row["title"], "General");
    EXPECT_EQ(row["archived"], false);
    EXPECT_EQ(row["merged_from"], nlohmann::json::array({"side"}));
    ASSERT_TRUE(row["merged_at"].is_string()) << row;
    // A row made by the fold takes a single time for both fields, so they must be equal whatever
    // the clock says.
    EXPECT_EQ(row["created_at"], row["merged_at"]);
    // The fold itself writes no message_count into a new row, so its presence shows that the store
    // went over the row afterwards. The checks above thus cover what survives that refresh.
    EXPECT_EQ(row["message_count"], 1) << "the store's refresh ran";
  }
}

}  // namespace
}  // namespace zorv::migrate::migrations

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

TEST_F(SplitThreadsTest, APendingStampCommitIsCarriedOutBeforeTheIndexIsRead) {
  const fs::path context = root() / "projects" / "p1";
  fs::create_directories(context / "chats");
  test::spit(context / "chats" / ".threads.json", "[]");
  // The commit brings the row of "t1"; the index on disk does not have it yet.
  const std::string committed = R"([{"id":"t1","title":"From sync"}])";
  stamps::StampStore store;
  store.entities["chat_thread:t1"]["title"] = stamps::FieldStamp{"t", "\"From sync\"", false};
  test::spit(stamps::registry_commit_path(),
             json::to_compact(stamps::RegistryStampCommit{
                 stamps::StampCommitTarget{stamps::ChatMetadataTarget{
                     "projects/p1/chats/.threads.json",
                     std::vector<std::uint8_t>(committed.begin(), committed.end())}},
                 store}));

  EXPECT_TRUE(keep_split_thread(context, "t1"));
  EXPECT_FALSE(fs::exists(stamps::registry_commit_path()));
  const nlohmann::json index = nlohmann::json::parse(test::slurp(context / "chats" / ".threads.json"));
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["keep_split"], true);
  EXPECT_EQ(stamps::load_unlocked(), store);

  // A journal that cannot be carried out stops the index work with its error.
  test::spit(stamps::registry_commit_path(), "{");
  EXPECT_THROW(keep_split_thread(context, "t1"), AppError);
}

}  // namespace
}  // namespace zorv::migrate::migrations

#include <gtest/gtest.h>

#include "store/fsutil.hpp"
#include "workspace/chat_history.hpp"
#include "workspace/fs_mounts.hpp"
#include "workspace_test_util.hpp"

// A message record with one required key, standing in for the chat message record.
namespace zorv::test {
struct Msg {
  std::string text;
  bool operator==(const Msg&) const = default;
};
}  // namespace zorv::test

template <>
struct zorv::json::Describe<zorv::test::Msg> {
  using T = zorv::test::Msg;
  static constexpr std::string_view name = "Msg";
  static constexpr auto fields = ::zorv::json::field_table(field("text", &T::text));
};

namespace zorv::workspace {
namespace {

using test::get;
using test::Msg;
using test::put;

class ChatHistoryTest : public test::WorkspaceTest {};

TEST_F(ChatHistoryTest, MissingEmptyCorruptAndRecovered) {
  const fs::path file = root() / "p1" / "chat-history.json";
  auto none = load_chat_history<Msg>("p1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  put(file, "[]");
  EXPECT_TRUE(load_chat_history<Msg>("p1")->empty());

  put(file, R"([{"text":"a"},{"text":"b"}])");
  EXPECT_EQ(*load_chat_history<Msg>("p1"), (std::vector<Msg>{{"a"}, {"b"}}));

  // A record the message reader refuses makes the file unusable, and no backup: empty.
  put(file, R"([{"nope":1}])");
  EXPECT_TRUE(load_chat_history<Msg>("p1")->empty());

  // A corrupt file with a backup that parses gives the backup, which is copied back.
  put(root() / "p1" / "chat-history.json.bak.20250101T000000000", R"([{"text":"saved"}])");
  put(file, "{corrupt");
  EXPECT_EQ(*load_chat_history<Msg>("p1"), (std::vector<Msg>{{"saved"}}));
  EXPECT_EQ(get(file), R"([{"text":"saved"}])");
}

TEST_F(ChatHistoryTest, ScopeErrorsPassThrough) {
  auto r = load_chat_history<Msg>("client:gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request rejected (404): Client gone not found");

  fs::create_directories(root() / "p2" / "chat-history.json");  // present but unreadable as a file
  auto unreadable = load_chat_history<Msg>("p2");
  ASSERT_FALSE(unreadable);
  EXPECT_STREQ(unreadable.error().kind(), "io");
}

class FsMountsTest : public test::WorkspaceTest {};

TEST_F(FsMountsTest, FilePerOrganisation) {
  EXPECT_EQ(fs_mounts_path_in(root()), root() / "fs-mounts" / "local.json");
  const std::vector<FsMount> local{{"m1", "/work/a", "2025-01-01T00:00:00Z"}};
  ASSERT_TRUE(save_fs_mounts(local));
  EXPECT_EQ(load_fs_mounts(), local);
  EXPECT_EQ(get(root() / "fs-mounts" / "local.json"),
            "[\n  {\n    \"id\": \"m1\",\n    \"path\": \"/work/a\",\n    \"added_at\": "
            "\"2025-01-01T00:00:00Z\"\n  }\n]");

  set_active_org("o1");
  EXPECT_EQ(fs_mounts_path_in(root()), root() / "fs-mounts" / "o1.json");
  EXPECT_TRUE(load_fs_mounts().empty());
  ASSERT_TRUE(save_fs_mounts({}));
  EXPECT_EQ(get(root() / "fs-mounts" / "o1.json"), "[]");
  EXPECT_EQ(load_fs_mounts_checked().value(), std::vector<FsMount>{});
  EXPECT_EQ(get(root() / "fs-mounts" / "local.json").substr(0, 1), "[");  // the other file stays
}

TEST_F(FsMountsTest, AnUnreadableListIsNeverOverwritten) {
  const fs::path file = root() / "fs-mounts" / "local.json";
  const std::string grants =
      R"([{"id":"m1","path":"/a","added_at":"t"},{"id":"m2","path":"/b"}])";  // m2 lacks a key
  put(file, grants);

  EXPECT_TRUE(load_fs_mounts().empty());  // for display: nothing usable
  auto checked = load_fs_mounts_checked();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().io_kind(), IoKind::InvalidData);

  auto saved = save_fs_mounts({{"m3", "/c", "t"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(get(file), grants);

  // Once the file is repaired, saving works again.
  put(file, "[]");
  EXPECT_TRUE(save_fs_mounts({{"m3", "/c", "t"}}));
}

}  // namespace
}  // namespace zorv::workspace

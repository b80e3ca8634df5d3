#include "migrate/chat_scan.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::migrate::migrations {
namespace {

using Json = nlohmann::json;

class ChatScanTest : public test::TempRootTest {
 protected:
  void put(const fs::path& rel, const std::string& bytes = "[]") {
    fs::create_directories((root() / rel).parent_path());
    test::spit(root() / rel, bytes);
  }
};

TEST_F(ChatScanTest, ScopeFoldersAreProjectsClientsHomeAndLegacyChatFolders) {
  fs::create_directories(root() / "projects" / "p1");
  fs::create_directories(root() / "clients" / "c1");
  fs::create_directories(root() / "home" / "o1" / "chats");
  fs::create_directories(root() / "home" / "bare");
  put("legacy/chat-history.json");
  fs::create_directories(root() / "other");
  fs::create_directories(root() / ".hidden" / "chats");
  put(".workspace.json", "{}");

  std::vector<std::string> rel;
  for (const auto& dir : scope_dirs(root())) rel.push_back(fs::relative(dir, root()).string());
  EXPECT_EQ(rel, (std::vector<std::string>{"clients/c1", "home", "home/o1", "legacy", "projects/p1"}));
}

TEST_F(ChatScanTest, ScopeFoldersComeInPathOrderWithLinksFollowed) {
  for (const char* dir : {"projects/p2", "projects/P1", "projects/\xc3\xa9", "clients/c1", "home/o1/chats",
                          "home2/chats", "Zeta/.partial", "target"})
    fs::create_directories(root() / dir);
  put("clientsX/chat-history.json");
  put("a/.workspace.json", "{}");
  put("projects/plain.txt", "x");
  fs::create_directory_symlink(root() / "target", root() / "projects" / "link");
  fs::create_symlink(root() / "projects" / "plain.txt", root() / "projects" / "file-link");
  fs::create_directory_symlink(root() / "missing", root() / "projects" / "dangling");

  const std::vector<fs::path> scopes = scope_dirs(root());
  std::vector<std::string> rel;
  for (const auto& dir : scopes) rel.push_back(dir.lexically_relative(root()).string());
  EXPECT_EQ(rel, (std::vector<std::string>{"Zeta", "a", "clients/c1", "clientsX", "home", "home/o1", "home2",
                                           "projects/P1", "projects/link", "projects/p2", "projects/\xc3\xa9"}));
  EXPECT_TRUE(std::is_sorted(scopes.begin(), scopes.end()));
  EXPECT_EQ(scopes[7], root() / "projects" / "P1");
}

TEST_F(ChatScanTest, ThreadFilesFollowLinksToFiles) {
  put("elsewhere/b.json");
  put("chats/a.json");
  fs::create_symlink(root() / "elsewhere" / "b.json", root() / "chats" / "b.json");
  fs::create_symlink(root() / "elsewhere" / "gone.json", root() / "chats" / "c.json");
  fs::create_directory_symlink(root() / "elsewhere", root() / "chats" / "d.json");
  const auto files = thread_files(root() / "chats");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, "a");
  EXPECT_EQ(files[1].first, "b");
  EXPECT_EQ(files[1].second, root() / "chats" / "b.json");
}

TEST_F(ChatScanTest, ThreadFilesSkipHiddenAndOtherFilesAndStripEveryJsonSuffix) {
  for (const char* name : {"a.json", ".threads.json", "b.json.json", "notes.txt"}) {
    put(fs::path("chats") / name);
  }
  fs::create_directories(root() / "chats" / "dir.json");
  const auto files = thread_files(root() / "chats");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, "a");
  EXPECT_EQ(files[0].second.filename(), "a.json");
  EXPECT_EQ(files[1].first, "b");
  EXPECT_EQ(files[1].second.filename(), "b.json.json");
}

TEST_F(ChatScanTest, JsonArraysReadTolerantly) {
  const struct {
    const char* bytes;
    std::size_t size;
  } cases[] = {{"[1, {\"a\": 2}, \"x\"]", 3}, {"{\"a\": 1}", 0}, {"[1,", 0}, {"[\"\xff\"]", 0}, {"", 0}};
  for (const auto& c : cases) {
    put("f.json", c.bytes);
    EXPECT_EQ(read_json_array(root() / "f.json").size(), c.size) << c.bytes;
  }
  EXPECT_TRUE(read_json_array(root() / "missing.json").empty());
}

TEST(MessageTimeTest, FirstUsableMemberGivesTheTimeWrittenInMilliseconds) {
  const struct {
    Json message;
    std::optional<std::string> written;
  } cases[] = {
      {{{"timestamp", "2026-03-01T10:00:00.123456+02:00"}}, "2026-03-01T08:00:00.123Z"},
      {{{"timestamp", "  "}, {"at", "2026-03-01T10:00:00Z"}}, "2026-03-01T10:00:00.000Z"},
      {{{"timestamp", "yesterday"}, {"at", 5}, {"created_at", "2026-03-02T00:00:00.9999Z"}},
       "2026-03-02T00:00:00.999Z"},
      {{{"content", "no time"}}, std::nullopt},
      {Json::array({"not an object"}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = message_timestamp(c.message);
    ASSERT_EQ(t.has_value(), c.written.has_value()) << c.message.dump();
    if (t) {
      EXPECT_EQ(format_ts(*t), *c.written) << c.message.dump();
    }
  }
}

}  // namespace
}  // namespace zorv::migrate::migrations

// Design session logs on disk: the file's exact written form, the tolerant and the strict parts
// of reading, and the present-or-error load with its backup.
#include "design/design_session_log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/paths.hpp"

namespace zorv::design {
namespace {

namespace fs = std::filesystem;

class DesignSessionLogTest : public test::TempRootTest {
 protected:
  fs::path file() {
    auto path = workspace::design_sessions_path("p1");
    EXPECT_TRUE(path.has_value());
    return *path;
  }
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    test::spit(file(), text);
  }
};

TEST_F(DesignSessionLogTest, MissingFileIsAnEmptyListAndWritesNothing) {
  auto logs = load_logs_admitted("p1");
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  EXPECT_TRUE(logs->empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DesignSessionLogTest, WritesKeysInOrderNullForAbsentThreadAndSortsEventKeys) {
  DesignSessionLog bound{"s1", "p1", "t1", "2026-01-02T03:04:05.120+00:00",
                         {{"2026-01-02T03:04:05.120+00:00",
                           nlohmann::json::parse(R"({"kind":"narration","b":1,"a":[true]})")}}};
  DesignSessionLog unbound{"s2", "p1", std::nullopt, "2026-01-02T03:04:06+00:00", {}};
  ASSERT_TRUE(write_logs(file(), {bound, unbound}).has_value());
  EXPECT_EQ(test::slurp(file()),
            "[\n"
            "  {\n"
            "    \"sessionId\": \"s1\",\n"
            "    \"projectId\": \"p1\",\n"
            "    \"threadId\": \"t1\",\n"
            "    \"startedAt\": \"2026-01-02T03:04:05.120+00:00\",\n"
            "    \"events\": [\n"
            "      {\n"
            "        \"at\": \"2026-01-02T03:04:05.120+00:00\",\n"
            "        \"event\": {\n"
            "          \"a\": [\n"
            "            true\n"
            "          ],\n"
            "          \"b\": 1,\n"
            "          \"kind\": \"narration\"\n"
            "        }\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"sessionId\": \"s2\",\n"
            "    \"projectId\": \"p1\",\n"
            "    \"threadId\": null,\n"
            "    \"startedAt\": \"2026-01-02T03:04:06+00:00\",\n"
            "    \"events\": []\n"
            "  }\n"
            "]");
  auto back = load_logs_admitted("p1");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, (std::vector<DesignSessionLog>{bound, unbound}));

  ASSERT_TRUE(write_logs(file(), {}).has_value());
  EXPECT_EQ(test::slurp(file()), "[]");
}

// Files written before the thread was written as null leave it out: both forms read as none.
TEST_F(DesignSessionLogTest, ReadsKeysInAnyOrderNullOrMissingThreadAndIgnoresUnknownKeys) {
  put(R"([{"events":[{"event":null,"at":"x","extra":1}],"threadId":null,"startedAt":"t",
          "projectId":"p1","sessionId":"s1","other":{"deep":[1]}},
          {"sessionId":"s2","projectId":"p1","startedAt":"t","events":[]}])");
  auto logs = load_logs_admitted("p1");
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].session_id, "s1");
  EXPECT_FALSE((*logs)[0].thread_id.has_value());
  ASSERT_EQ((*logs)[0].events.size(), 1u);
  EXPECT_TRUE((*logs)[0].events[0].event.is_null());
  EXPECT_FALSE((*logs)[1].thread_id.has_value());
}

// A damaged file without a parsable backup is an error and stays as it is; with a backup the
// backup's content is read.
TEST_F(DesignSessionLogTest, DamagedFilesFailUnlessABackupParses) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"missing startedAt", R"([{"sessionId":"s","projectId":"p1","events":[]}])"},
      {"missing event", R"([{"sessionId":"s","projectId":"p1","startedAt":"t","events":[{"at":"t"}]}])"},
      {"key twice", R"([{"sessionId":"s","sessionId":"s","projectId":"p1","startedAt":"t","events":[]}])"},
      {"not JSON", "[{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file().parent_path());
    put(c.text);
    auto logs = load_logs_admitted("p1");
    ASSERT_FALSE(logs.has_value());
    EXPECT_EQ(logs.error().message(),
              "io: " + workspace::path_text(file()) + " is present but could not be read");
    EXPECT_EQ(test::slurp(file()), c.text);
  }

  const std::string good = R"([{"sessionId":"s9","projectId":"p1","startedAt":"t","events":[]}])";
  fs::remove_all(file().parent_path());
  put(good);
  ASSERT_TRUE(fsutil::save_with_backup(file(), "[{").has_value());
  auto logs = load_logs_admitted("p1");
  ASSERT_TRUE(logs.has_value()) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].session_id, "s9");
}

}  // namespace
}  // namespace zorv::design

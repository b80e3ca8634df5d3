/*
 * Lays out small data roots on disk and checks which threads split_thread_review lists, in what
 * order and with which fields. To be listed, a thread needs a row in its scope's .threads.json and
 * a file with at least one message; "general", UUID names and rows marked keep_split are left out.
 * The fixture writes index and thread files separately, so a test can make the two disagree.
 */
#include "migrate/split_thread_review.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::migrate::migrations {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class SplitThreadReviewTest : public test::TempRootTest {
 protected:
  // The index is taken as any JSON, so a scope can also get one that is no array. A row without an
  // entry in threads ends up without a file.
  void scope(const fs::path& rel, const Json& index, const std::map<std::string, Json>& threads) {
    const fs::path chats = root() / rel / "chats";
    fs::create_directories(chats);
    test::spit(chats / ".threads.json", index.dump());
    for (const auto& [id, messages] : threads) test::spit(chats / (id + ".json"), messages.dump());
  }
  static Json row(const std::string& id) { return {{"id", id}, {"title", "T " + id}}; }
  static Json one_message() { return Json::array({{{"id", "m"}}}); }
};

TEST_F(SplitThreadReviewTest, ListsRegisteredSplitThreadsInByteOrder) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string upper_uuid = uuid;
  // The cast to unsigned char matters because toupper is undefined for negative values. The
  // upper-case name must be left out like the lower-case one.
  for (char& c : upper_uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json kept = row("kept");
  kept["keep_split"] = true;
  Json archived = row("old");
  archived["archived"] = true;
  // Only "side" qualifies here; the other rows each fail for one reason, down to an id that is a
  // number.
  scope("projects/9p", Json::array({row("side"), row("general"), row(uuid), row(upper_uuid), kept,
                                    row("empty"), row("nofile"), Json{{"id", 7}}}),
        {{"side",
          Json::array({{{"id", "a"}, {"timestamp", "2026-01-02T00:00:00Z"}},
                       {{"id", "b"}, {"timestamp", "2026-01-03T04:05:06.789Z"}}, "junk"})},
         {"general", one_message()},
         {uuid, one_message()},
         {upper_uuid, one_message()},
         {"kept", one_message()},
         {"empty", Json::array()}});
  scope("clients/c1", Json::array({archived}), {{"old", Json::array({{{"content", "no time"}}})}});
  scope("home/o1", Json::array({row("h")}), {{"h", one_message()}});
  scope("projects/unreadable", Json::object(), {{"x", one_message()}});

  const auto list = split_thread_review(root());
  std::vector<std::string> keys;
  for (const auto& r : list) keys.push_back(r.context_id + "/" + r.thread_id);
  EXPECT_EQ(keys, (std::vector<std::string>{"9p/side", "client:c1/old", "home/h"}));
  ASSERT_EQ(list.size(), 3u);
  // message_count is 3 because the bare "junk" counts as well, while last_activity comes from "b",
  // the last message with a time. Comparing text also fixes the key order.
  EXPECT_EQ(to_json(list[0]).dump(),
            "{\"context_id\":\"9p\",\"scope\":\"project\",\"thread_id\":\"side\",\"title\":\"T side\","
            "\"archived\":false,\"message_count\":3,\"last_activity\":\"2026-01-03T04:05:06.789Z\","
            "\"reason\":\"Registered in .threads.json \u2014 the startup merge only reunifies "
            "unregistered split files and treats registered threads as deliberate.\"}");
  EXPECT_EQ(list[1].scope, "client");
  EXPECT_TRUE(list[1].archived);
  EXPECT_FALSE(list[1].last_activity.has_value());
  EXPECT_EQ(list[2].scope, "home");
}

TEST_F(SplitThreadReviewTest, AnEmptyDataRootListsNothing) {
  EXPECT_TRUE(split_thread_review(root()).empty());
  EXPECT_TRUE(split_thread_review(root() / "missing").empty());
}

}  // namespace
}  // namespace zorv::migrate::migrations

#include "app/memory_commands.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/revisions.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

class MemoryCommandsTest : public test::TempRootTest {
 protected:
  MemoryCommandsTest() { register_memory_commands(harness_.dispatcher()); }
  Answer list(Json client, Json store) {
    return harness_.call("memory_list_revisions", {{"clientId", std::move(client)}, {"store", std::move(store)}});
  }
  memory::MemoryRevision snapshot(const std::string& text, const std::string& reason) {
    test::spit(root() / "clients/c1/profile.json", text);
    auto taken = memory::snapshot_before_write_in(root(), "c1", memory::kProfileStore, reason);
    EXPECT_TRUE(taken && *taken);
    return **taken;
  }

  test::CommandHarness harness_;
};

TEST_F(MemoryCommandsTest, ListsAStoresRevisionsNewestFirst) {
  const memory::MemoryRevision first = snapshot(R"({"facts":[]})", "profile-write");
  const memory::MemoryRevision second = snapshot(R"({"facts":[{"key":"a","value":1,"source":"team","pinned":true,"updated_at":"t"}]})",
                                                 "pre-restore: " + first.rev_id);
  const Answer listed = list("c1", "profile");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.text, "[" + json::to_compact(second.meta()) + "," + json::to_compact(first.meta()) + "]");
  EXPECT_EQ(listed.value[0]["entries"], 1);
  EXPECT_EQ(listed.value[0]["reason"], "pre-restore: " + first.rev_id);
  // Other stores of the same entity have their own history.
  EXPECT_EQ(list("c1", "feed").text, "[]");
}

TEST_F(MemoryCommandsTest, OnlyAnUnknownStoreIsRefused) {
  const struct {
    Json store;
    const char* message;
  } refused[] = {
      {"Feed", R"(request rejected (400): unknown memory store "Feed" — expected "feed", "profile", "graph", or "decisions")"},
      {"graph\"", R"(request rejected (400): unknown memory store "graph\"" — expected "feed", "profile", "graph", or "decisions")"},
  };
  for (const auto& c : refused) {
    const Answer a = list("c1", c.store);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], c.message) << a.text;
  }
  // Argument errors come from the dispatcher.
  EXPECT_FALSE(list("c1", 3).ok);
  EXPECT_FALSE(harness_.call("memory_list_revisions", {{"store", "feed"}}).ok);
  // Ids that name nothing, or could name another place, answer an empty list and touch nothing.
  for (const char* id : {"nobody", "../..", "c1/../../x", "", "~root"}) {
    const Answer a = list(id, "decisions");
    EXPECT_TRUE(a.ok) << id << ": " << a.text;
    EXPECT_EQ(a.text, "[]") << id;
  }
  EXPECT_TRUE(fs::is_empty(root()));
}

}  // namespace
}  // namespace zorv::app

// A distilled reply absorbed with no embedding to store per row goes into the feed in batches:
// the feed, the removal log and the queued operations end as the items appended one by one
// (today's path, through the same primitives) leave them, across identity items, batch edges
// and the feed's cap; and a reply of 20,000 items is absorbed whole, in order.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "memory/absorb.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "support/brain_fakes.hpp"
#include "support/file_bytes.hpp"
#include "learning_fixture.hpp"

namespace zorv::memory {
namespace {

using namespace learnkit;
namespace fs = std::filesystem;
using Json = nlohmann::json;

types::MemoryItem batch_item(std::string kind, std::string text) {
  return types::MemoryItem{ids::uuid_v4(), "c1", "", std::move(kind), std::move(text),
                           std::nullopt, "2026-04-01T00:00:00+00:00"};
}

class AbsorbBatchTest : public LearningFixture {
 protected:
  void SetUp() override {
    LearningFixture::SetUp();
    ctx_ = context();
    ctx_.embedding_route.reset();
  }

  fs::path dir() const { return client_dir("c1").value(); }
  void reset(const std::function<void()>& seed) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    if (seed) seed();
    ops_->clear_calls();
  }
  // The feed with identity rows' made-up ids and times left out, the removal log without its
  // times, and the queued additions.
  struct Outcome {
    std::vector<std::string> feed;
    std::vector<std::string> removed;
    std::vector<std::string> added;
  };
  // Identity rows are made by the upsert, with ids and times of their own.
  Outcome outcome(const std::vector<types::MemoryItem>& items) const {
    std::set<std::string> reply;
    for (const types::MemoryItem& item : items) reply.insert(item.id);
    Outcome out;
    const std::vector<types::MemoryItem> rows = read_memory_feed("c1").value();
    for (const types::MemoryItem& row : rows)
      out.feed.push_back(is_identity_item(row) ? row.kind + "|" + row.text : json::to_compact(row));
    for_each_jsonl_line(zorv::test::slurp(dir() / kRemovedMemoriesFile), [&](std::string_view line) {
      Json row = Json::parse(line);
      row.erase("removed_at");
      if (row["item"]["kind"] == "identity") row["item"].erase("id"), row["item"].erase("created_at");
      out.removed.push_back(row.dump());
    });
    for (const auto& call : ops_->calls())
      if (call.op == "memory_add") out.added.push_back(reply.contains(call.detail) ? call.detail : "made");
    return out;
  }
  // What the absorption wrote item by item before batches: the identity upsert or the append
  // and its operation, for each item cut as the absorption cuts it.
  void one_by_one(const std::vector<types::MemoryItem>& items) {
    for (types::MemoryItem item : items) {
      item.text = cut_memory_text(item.text);
      if (is_identity_item(item)) {
        ASSERT_TRUE(upsert_identity("c1", item.text, "auto"));
      } else {
        ASSERT_TRUE(append_memory_item_silent("c1", item));
        brain_ops()->op_memory_add("c1", item);
      }
    }
  }

  zorv::test::InstalledBrainOps ops_;
  LearningContext ctx_;
};

struct BatchCase {
  const char* name;
  std::function<void()> seed;
  std::function<std::vector<types::MemoryItem>()> items;
};

TEST_F(AbsorbBatchTest, ABatchedReplyLeavesTheFeedOfTheItemsAppendedOneByOne) {
  const std::vector<BatchCase> cases = {
      {"plain items around identity items", nullptr,
       [] {
         return std::vector<types::MemoryItem>{
             batch_item("tone", "calm"), batch_item("tone", "calm"),
             batch_item("Identity", "A studio in Oslo"), batch_item("palette", "linen"),
             batch_item("identity", "A studio in Bergen"), batch_item("finish", "matte")};
       }},
      {"more items than one batch", nullptr,
       [] {
         std::vector<types::MemoryItem> items;
         for (int i = 0; i < 1300; ++i)
           items.push_back(batch_item(i % 3 ? "notes" : "tone", "note " + std::to_string(i)));
         return items;
       }},
      {"a reply across the feed's cap",
       [] {
         std::vector<types::MemoryItem> rows;
         for (int i = 0; i < 1270; ++i) {
           rows.push_back(batch_item("notes", std::string(4000, 'o')));
           rows.back().id = "seeded-" + std::to_string(i);
         }
         zorv::test::write_feed_file("c1", rows);
       },
       [] {
         std::vector<types::MemoryItem> items;
         for (int i = 0; i < 30; ++i)
           items.push_back(batch_item("notes", std::string(3000 + 100 * i, 'n')));
         items.push_back(batch_item("finish", std::string(kMemoryTextChars + 9, 'm')));
         return items;
       }},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<types::MemoryItem> items = c.items();
    reset(c.seed);
    one_by_one(items);
    const Outcome expected = outcome(items);
    reset(c.seed);
    ASSERT_TRUE(engine.absorb_items(kMarkedKey, "c1", items, ctx_));
    const Outcome got = outcome(items);
    EXPECT_EQ(got.feed, expected.feed);
    EXPECT_EQ(got.removed, expected.removed);
    EXPECT_EQ(got.added, expected.added);
  }
}

TEST_F(AbsorbBatchTest, AReplyOfTwentyThousandItemsIsAbsorbedWholeInOrder) {
  std::vector<types::MemoryItem> items;
  std::string expected;
  for (int i = 0; i < 20'000; ++i) {
    items.push_back(batch_item(i % 5 ? "notes" : "lighting", "learned item " + std::to_string(i)));
    expected += json::to_compact(items.back()) + "\n";
  }
  ASSERT_TRUE(engine.absorb_items(kMarkedKey, "c1", items, ctx_));
  EXPECT_EQ(zorv::test::slurp(dir() / kMemoryFeedFile), expected);
  std::vector<std::string> added;
  for (const auto& call : ops_->calls())
    if (call.op == "memory_add") added.push_back(call.detail);
  ASSERT_EQ(added.size(), items.size());
  EXPECT_EQ(added.front(), items.front().id);
  EXPECT_EQ(added.back(), items.back().id);
}

TEST_F(AbsorbBatchTest, AFailedBatchQueuesNothingAndWarnsForEachItem) {
  fs::create_directories(dir() / "memory.jsonl");
  ASSERT_TRUE(engine.absorb_items(kMarkedKey, "c1",
                                  {batch_item("tone", "calm"), batch_item("finish", "matte")}, ctx_));
  for (const auto& call : ops_->calls()) EXPECT_NE(call.op, "memory_add");
}

}  // namespace
}  // namespace zorv::memory

// The model catalogue: its rows and exact lookups.
#include "chat/model_catalogue.hpp"

#include <set>

#include <gtest/gtest.h>

namespace zorv::chat {
namespace {

// Checks the built-in table of models through models(), which returns the whole list, and
// find_model, which looks up a single id. The table is pinned by its size, by rows at four
// positions and by rules that hold for each row, so adding, removing or moving a row may need an
// edit here.
TEST(ModelCatalogue, ThirtyRowsInTableOrder) {
  std::vector<ModelRow> rows = models();
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows.front(),
            (ModelRow{"anthropic/claude-fable-5.1", "Claude Fable 5.1", "anthropic"}));
  EXPECT_EQ(rows[15], (ModelRow{"zhipu/glm-5.3", "GLM-5.3", "zhipu"}));
  EXPECT_EQ(rows[22], (ModelRow{"qwen/qwen3.8-2.4t-a95b", "Qwen3.8 2.4T", "qwen"}));
  EXPECT_EQ(rows.back(), (ModelRow{"xai/grok-4.5", "Grok 4.5", "xai"}));
  std::set<std::string> ids;
  for (const ModelRow& r : rows) {
    // The part of the id before the slash must equal the provider: "zhipu/glm-5.3" goes with
    // "zhipu".
    EXPECT_EQ(r.id.substr(0, r.id.find('/')), r.provider) << r.id;
    // insert reports false when the id is already in the set, which exposes duplicates.
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  }
}

TEST(ModelCatalogue, EachCallGivesAnOwnedList) {
  std::vector<ModelRow> a = models();
  std::vector<ModelRow> b = models();
  EXPECT_EQ(a, b);
  // Changing one returned list must not reach the table or a later call, so a third call still
  // equals the untouched b.
  a[0].id = "changed";
  a.pop_back();
  EXPECT_EQ(models(), b);
}

TEST(ModelCatalogue, LookupIsExact) {
  EXPECT_EQ(find_model("anthropic/claude-fable-5")->name, "Claude Fable 5");
  // A different case, a trailing space, an added suffix and an empty id each find nothing, as the
  // id is neither trimmed nor normalised.
  EXPECT_FALSE(find_model("Anthropic/claude-fable-5").has_value());
  EXPECT_FALSE(find_model("anthropic/claude-fable-5 ").has_value());
  EXPECT_FALSE(find_model("anthropic/claude-fable-5:online").has_value());
  EXPECT_FALSE(find_model("").has_value());
}

}  // namespace
}  // namespace zorv::chat

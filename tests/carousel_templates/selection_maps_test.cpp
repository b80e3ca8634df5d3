// The maps a render takes from a selection, and the selection's identity text.
#include "carousel_templates/selection_maps.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace zorv::carousel_templates {
namespace {

using Map = std::map<std::string, std::string>;

// Parses JSON selections and checks what is derived from them: the text and image replacement
// maps, which leave out keys that are ids of layer copies, and the identity text, which depends on
// the parsed values and not on how the input was written. Both tests read their input through this
// helper. A parse error is recorded as a failure with its message, and an empty Selection lets the
// test run on.
Selection read(const std::string& text) {
  auto sel = json::from_text<Selection>(text);
  EXPECT_TRUE(sel.has_value()) << sel.error().message();
  return sel.value_or(Selection{});
}

TEST(SelectionMaps, CopyKeysGoToTheCopies) {
  struct Case {
    const char* selection;
    Map texts;
    Map images;
  };
  // In the last case the copies are arrays of id and source id; user-copy-A stays because ids
  // match by case.
  const Case cases[] = {
      {R"({"pack_id":"p","page_id":"g","replacements":{"s1":"one","user-copy-a":"copy"},)"
       R"("image_replacements":{"img":"a.png","user-copy-a":"b.png"},)"
       R"("layer_copies":[{"id":"user-copy-a","source_layer_id":"l1"}]})",
       {{"s1", "one"}},
       {{"img", "a.png"}}},
      // Without copies the maps come back whole; a copy's source id is not a copy id.
      {R"({"pack_id":"p","page_id":"g","replacements":{"b":"2","a":"1"}})",
       {{"a", "1"}, {"b", "2"}},
       {}},
      {R"({"pack_id":"p","page_id":"g","replacements":{"l1":"x","user-copy-A":"y"},)"
       R"("layer_copies":[["user-copy-a","l1"],["user-copy-b","l1"]]})",
       {{"l1", "x"}, {"user-copy-A", "y"}},
       {}},
  };
  for (const Case& c : cases) {
    const Selection sel = read(c.selection);
    EXPECT_EQ(source_text_replacements(sel), c.texts) << c.selection;
    EXPECT_EQ(source_image_replacements(sel), c.images) << c.selection;
  }
}

TEST(SelectionMaps, IdentityIgnoresInputOrder) {
  const Selection a = read(
      R"({"pack_id":"p","page_id":"g","replacements":{"a":"1","b":"2"},)"
      R"("block_edits":{"x":{"text":"t","font_size":12}},"layer_edits":{"l":{"dx":1}}})");
  // Same values as a, spelled differently: dx by position, 12.0 for 12, the default slice written
  // out.
  const Selection b = read(
      R"({"layer_edits":{"l":[1]},"block_edits":{"x":{"font_size":12.0,"text":"t"}},)"
      R"("replacements":{"b":"2","a":"1"},"page_id":"g","pack_id":"p","slice_index":0})");
  EXPECT_EQ(selection_identity(a), selection_identity(b));
  EXPECT_EQ(selection_identity(a), json::to_compact(a));
  Selection c = b;
  c.slice_index = 1;
  EXPECT_NE(selection_identity(a), selection_identity(c));
  c.slice_index = 0;
  // The literal rounds to the next float above 1, so the smallest step in dx must show in the
  // identity.
  c.layer_edits["l"].dx = 1.0000001F;
  EXPECT_NE(selection_identity(a), selection_identity(c));
}

}  // namespace
}  // namespace zorv::carousel_templates

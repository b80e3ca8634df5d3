// The guides: every text as written for the model (the plus-minus sign and the en dash kept), the
// three topic names of one guide and the topic refusal.
#include "canvas_tools/guides.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas_fixture.hpp"

namespace zorv::canvas_tools {
namespace {

using test::Json;
using test::refusal;
using test::Refusal;

// The expected steps are written out in the test, so a changed word in the guide has to be changed
// here too. Each entry needs its trailing comma: without it, two neighbouring literals would join
// into one step and the array would be one entry short.
const char* const kSteps[] = {
    "An Zorv file is a project; its canvas is the project board - a single flat plane of items.",
    "Start with get_basic_info (fileId) or open_file to set the session default, then discover nodes with get_children / find_nodes / batch_get.",
    "Address items by their id. Coordinates: x/y within ±50000; w/h within 10–10000 - items failing these bounds are rejected on save.",
    "Groups link items by group_id and move/select as one. Frames capture fully contained items by position without assigning group membership. z is the stacking order.",
    "status overlays review state: approved | denied | review | maybe (absent = unmarked).",
    "Prefer batch operations (batch_get, move/rename/delete_nodes, update_styles) over one call per node.",
    "Write with the mutating tools, then verify: snapshot_layout (geometry problems), get_screenshot (SEE the result - composition, collisions, empty areas; the image reaches vision-capable models as an image block), list_comment_threads (open review threads), get_tree_summary (version bump).",
    "For computed reads or many small edits, one zorv-media execute call (sandboxed JS with the zorv.* read API and validated ops) beats a long tool chain.",
    "Looks is the page that generates images, video, and workflows. Use zorv-media generate (hosted `zorv:<catalog-id>` models, or omit model). AI tool arguments cannot authorize ComfyUI, Comfy Cloud, Higgsfield, or another external provider; run those from the trusted Looks UI. create_look / render_look also drive Looks.",
};

// Some of these lines resemble the steps above but differ in wording or in where they are split,
// so neither list can be built from the other.
const char* const kGuidelineTexts[] = {
    "An Zorv file is a project; its canvas is the project board - a single flat plane of items.",
    "Address items by their id (get_children / find_nodes / batch_get to discover ids).",
    "Coordinates: x/y within ±50000; w/h within 10–10000. Items failing these bounds are rejected on save.",
    "Groups link items by group_id and move/select as one. Frames capture fully contained items by position without assigning group membership.",
    "z is the stacking order - higher draws on top.",
    "status overlays review state: approved | denied | review | maybe (absent = unmarked).",
    "Photos reference an asset filename in src; notes carry their content in text.",
    "Prefer batch operations (batch_get, and the zorv-design move/rename/delete tools) over one call per node.",
};

TEST(GuidesTest, TheGuideUnderEachTopicName) {
  Json guide = Json::object();
  guide["topic"] = "zorv-mcp-instructions";
  guide["note"] =
      "Static operational guide - the only topics this build ships. The full tool surface is in the "
      "server's tool browser.";
  guide["steps"] = Json::array();
  // The order of the steps counts, because JSON arrays are equal only when their elements match
  // position by position.
  for (const char* s : kSteps) guide["steps"].push_back(s);
  // A missing, blank or numeric topic gives the default guide, and a padded name is trimmed before
  // the lookup. Whichever name was asked for, the answer carries the topic
  // "zorv-mcp-instructions".
  for (const char* args : {R"({})", R"({"topic":"  "})", R"({"topic":7})", R"({"topic":"guide"})",
                           R"({"topic":" instructions "})", R"({"topic":"zorv-mcp-instructions"})"}) {
    EXPECT_EQ(h_get_guide(Json::parse(args)), guide) << args;
  }
}

TEST(GuidesTest, UnknownTopicsAreRefused) {
  // Topic names are matched by exact case, so "Guide" is refused although "guide" is accepted.
  for (const char* topic : {"Guide", "mobile-status-bar", "figma-import"}) {
    EXPECT_EQ(refusal([&] { return h_get_guide({{"topic", topic}}); }),
              (Refusal{404, "Unknown guide topic \"" + std::string(topic) +
                                "\". Available topics: zorv-mcp-instructions, instructions, guide."}));
  }
  // The refusal quotes the topic after trimming, so the blanks sent on either side do not appear
  // between the quotation marks.
  EXPECT_EQ(refusal([] { return h_get_guide({{"topic", " mobile-status-bar "}}); }).text,
            "Unknown guide topic \"mobile-status-bar\". Available topics: zorv-mcp-instructions, "
            "instructions, guide.");
}

TEST(GuidesTest, TheEightGuidelines) {
  // The nested braces make an object with one key, because the inner list is a pair that starts
  // with a string.
  Json expected = {{"guidelines", Json::array()}};
  for (const char* g : kGuidelineTexts) expected["guidelines"].push_back(g);
  // Comparing whole objects also catches an extra key, a missing line or a changed order, not just
  // altered wording.
  EXPECT_EQ(h_get_guidelines(), expected);
}

}  // namespace
}  // namespace zorv::canvas_tools

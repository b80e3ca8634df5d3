// get_carousel_template through the built-in tool dispatcher: the pack id, the whole manifest
// without a page, the order of the branches, and a page's image slots from an installed pack.
#include "looks/carousel_template_tools.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/bitmap_fixtures.hpp"
#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/pack_store.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/results.hpp"

namespace zorv::looks {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace ct = carousel_templates;

// A pack with one page holding a plain image slot and a cutout, and a page without images.
void install_fixture_pack(const fs::path& scratch) {
  // A failed ASSERT returns from the function it stands in, which is why this helper returns void.
  // It leaves only the helper, so the calling test carries on and fails at its own next check.
  ASSERT_EQ(ct::testing::write_bitmap_fixtures(scratch, false), "ok\n");
  // Embeds a bitmap from the scratch folder as a data URL, so the page needs no image files beside
  // it in the pack.
  auto url = [&](const char* name) { return ct::testing::data_url(ct::testing::read_whole(scratch / name)); };
  // The mask bitmap and the portrait share one translation and one size, so the mask lies exactly
  // over the photo. The portrait uses the older xlink:href and the other two plain href, so both
  // spellings have to be read for the page to list three slots.
  const std::string cover =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "viewBox=\"0 0 810 1012.5\">"
      "<image id=\"backdrop\" width=\"810\" height=\"1012.5\" href=\"" + url("size-50x20.png") + "\"/>"
      "<defs><mask id=\"portrait-mask\"><g transform=\"translate(100 200)\"><image id=\"portrait-mask-bitmap\" "
      "width=\"8\" height=\"4\" href=\"" + url("mask-grey.png") + "\"/></g></mask></defs>"
      "<g id=\"portrait\" mask=\"url(#portrait-mask)\"><g transform=\"translate(100 200)\"><image id=\"portrait-photo\" "
      "width=\"8\" height=\"4\" xlink:href=\"" + url("slot.png") + "\"/></g></g></svg>";
  // The folder name equals the pack_id in the manifest, and the page paths below it equal the
  // "svg" values there. These strings have to be changed together.
  const fs::path pack = ct::root() / "fixture-pack";
  ct::testing::write_file(pack / "pages" / "cover.svg", cover);
  ct::testing::write_file(pack / "pages" / "bare.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // Builds one manifest page with a single slice over the whole view box. The slice is 1080 x 1350
  // pixels for 810 x 1012.5 units, a factor of 4/3 in both directions, so the page keeps its
  // proportions.
  auto page = [](int n, const char* id, const char* svg) {
    return Json{{"source_page", n}, {"id", id}, {"svg", svg}, {"view_box", {0, 0, 810, 1012.5}},
                {"text_slots", Json::array()},
                {"slices", {{{"index", 0}, {"view_box", {0, 0, 810, 1012.5}}, {"pixels_96dpi", {1080, 1350}}}}}};
  };
  // The page count matches the two entries in "pages". The 64 letters have the length of a SHA-256
  // digest in hex, so the manifest still loads, and the mismatch with the page comes out only when
  // a thumbnail is asked for.
  const Json manifest = {
      {"schema_version", 1},
      {"pack_id", "fixture-pack"},
      {"name", "Fixture pack"},
      {"source_page_count", 2},
      {"fonts", Json::array()},
      {"pages", {page(1, "cover", "pages/cover.svg"), page(2, "bare", "pages/bare.svg")}},
      {"verification",
       {{"status", "verified"},
        {"checked_pages", {{{"page", 1}, {"svg_sha256", std::string(64, 'a')}, {"passed", true}}}},
        {"compilation_errors", Json::array()}}}};
  ct::testing::write_file(pack / "manifest.json", manifest.dump(2));
}

// Registers the handlers for each test and removes them afterwards. Its helpers keep the
// dispatcher's envelope, so the tests compare complete answers, including how successes and errors
// are wrapped.
class CarouselTemplateToolsTest : public test::TempRootTest {
 protected:
  CarouselTemplateToolsTest() { install_looks_planner_carousels_handlers(); }
  ~CarouselTemplateToolsTest() override { first_party_mcp::reset_handler_families(); }

  // Returns the envelope unparsed. If the dispatcher itself fails, the failure is recorded and
  // null comes back, which equals none of the expected answers.
  static Json call(Json args) {
    auto r = first_party_mcp::call_tool_at_with_design_context(
        "zorv-design", "get_carousel_template", std::move(args), account_boundary::generation(), std::nullopt);
    EXPECT_TRUE(r);
    return r.value_or(Json());
  }
  // Builds the expected refusal with the dispatcher's own helper, so a row checks the error code
  // "tool_error" as well as the message.
  static Json error(std::string message) { return first_party_mcp::err_result("tool_error", std::move(message)); }
};

TEST_F(CarouselTemplateToolsTest, PackManifestOrPageImageSlots) {
  // Has to run before the pack is read below. The bitmaps go to a scratch folder outside the pack,
  // which receives them only as data URLs inside the page.
  install_fixture_pack(root() / "scratch");
  auto manifest = ct::get("fixture-pack");
  ASSERT_TRUE(manifest) << manifest.error().message();
  // The expected answers come from the pack functions directly, so the test pins the tool to
  // passing their values on unchanged, wrapped as a success.
  const Json whole = first_party_mcp::ok_result(ct::manifest_value(*manifest));
  auto slots = ct::image_slots("fixture-pack", "cover");
  ASSERT_TRUE(slots) << slots.error().message();
  const Json cover = first_party_mcp::ok_result(Json{{"image_slots", ct::to_json(*slots)}});
  // A page without images is still a page: the answer is an empty slot list, not an error.
  const Json bare = first_party_mcp::ok_result(Json{{"image_slots", Json::array()}});
  // The fixture's recorded digest is not its page's, so rendering the thumbnail fails.
  const std::string thumbnail = "Source SVG changed since its visual comparison.";

  struct Case {
    Json args;
    Json want;
  };
  // A page id that is blank or not a string counts as absent, and the whole manifest is returned
  // even with the thumbnail flag set. With a page, the thumbnail comes first, then the editable
  // document, then the slots. The row with both flags gets the thumbnail's error, and the null
  // selection is refused only once the editable branch is reached.
  const std::vector<Case> cases = {
      {Json::object(), error("pack_id required.")},
      {{{"pack_id", 7}}, error("pack_id required.")},
      {{{"pack_id", " \n"}, {"page_id", "cover"}}, error("pack_id required.")},
      {{{"pack_id", "fixture-pack"}}, whole},
      {{{"pack_id", " fixture-pack "}, {"page_id", "  "}}, whole},
      {{{"pack_id", "fixture-pack"}, {"page_id", 3}, {"thumbnail", true}}, whole},
      {{{"pack_id", "fixture-pack"}, {"page_id", " cover "}}, cover},
      {{{"pack_id", "fixture-pack"}, {"page_id", "bare"}}, bare},
      {{{"pack_id", "fixture-pack"}, {"page_id", "cover"}, {"thumbnail", true}}, error(thumbnail)},
      {{{"pack_id", "fixture-pack"}, {"page_id", "cover"}, {"thumbnail", true}, {"editable", true}}, error(thumbnail)},
      {{{"pack_id", "fixture-pack"}, {"page_id", "cover"}, {"editable", true}, {"selection", nullptr}},
       error("Invalid template selection.")},
      // Only the JSON value true asks for either.
      {{{"pack_id", "fixture-pack"}, {"page_id", "cover"}, {"thumbnail", "true"}, {"editable", 1}}, cover},
      {{{"pack_id", "fixture-pack"}, {"page_id", "back"}}, error("Unknown template page.")},
      {{{"pack_id", "fixture.pack"}}, error("Invalid template identifier.")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args.dump();

  // What the agent reads of the cover: the backdrop replaceable as it is, the portrait a cutout,
  // the mask's own bitmap fixed.
  ASSERT_EQ(slots->size(), 3u);
  const Json listed = call({{"pack_id", "fixture-pack"}, {"page_id", "cover"}});
  // Each slot is flattened to one line so that a mismatch prints readably. dump() keeps the JSON
  // form, so a null reason shows as null and a text reason appears in quotes.
  std::vector<std::string> seen;
  for (const auto& slot : ct::to_json(*slots)) {
    seen.push_back(slot["id"].get<std::string>() + " editable=" + slot["editable"].dump() + " cutout=" +
                   slot["cutout"].dump() + " requires_alpha=" + slot["requires_alpha"].dump() +
                   " reason=" + slot["reason"].dump());
    // Only the prefix is checked here; the encoded pixels are compared as part of the whole answer
    // at the end of the test.
    EXPECT_TRUE(slot["thumbnail"].get<std::string>().starts_with("data:image/png;base64,"));
  }
  // The order is that of the elements in the SVG. Only the masked photo needs transparency, and
  // only the slot that cannot be edited carries a reason.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "backdrop editable=true cutout=false requires_alpha=false reason=null",
                      "portrait-mask-bitmap editable=false cutout=false requires_alpha=false reason=\"" +
                          std::string(ct::kMaskReason) + "\"",
                      "portrait-photo editable=true cutout=true requires_alpha=true reason=null"}));
  EXPECT_EQ(listed, cover);
}

TEST_F(CarouselTemplateToolsTest, PackFailuresPassThrough) {
  // A well-formed id with no folder behind it passes the identifier check and fails on reading, so
  // the error is the file layer's own.
  const Json missing = call({{"pack_id", "no-such-pack"}});
  ASSERT_TRUE(missing.is_object());
  // Searches for the "io: " prefix alone, because the rest of the message can depend on the path
  // and the operating system.
  EXPECT_NE(missing.dump().find("io: "), std::string::npos) << missing.dump();
  const Json missing_page = call({{"pack_id", "no-such-pack"}, {"page_id", "cover"}});
  // Adding a page id changes nothing: loading the pack fails before the page is looked up.
  EXPECT_EQ(missing_page, missing);
}

}  // namespace
}  // namespace zorv::looks

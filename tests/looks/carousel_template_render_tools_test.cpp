// render_carousel_template's preview and get_carousel_template's thumbnail through the built-in
// tool dispatcher: the argument checks in their order, the default pack, the JSON reader's refusals
// of page fields, the frames a preview draws with the agent's edits and project images, and a
// project folder the preview leaves as it was.
#include "looks/carousel_template_tools.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_render/raster.hpp"
#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/render_pack.hpp"
#include "carousel_templates/thumbnails.hpp"
#include "core/hash.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/results.hpp"

namespace zorv::looks {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace ct = carousel_templates;

// png_of cuts exactly this many characters off a URL before decoding, so the value has to be the
// whole header up to and including the comma.
constexpr std::string_view kPng = "data:image/png;base64,";

// A w x h PNG of one colour.
std::string solid_png(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  board_render::Raster r;
  r.width = w;
  r.height = h;
  // Appends the four RGBA bytes once per pixel, so the buffer ends at w * h * 4 bytes, for example
  // 64 for the 4 x 4 photo. That length has to agree with the width and height set above before
  // the raster is encoded.
  for (std::uint32_t i = 0; i < w * h; ++i) r.pixels.insert(r.pixels.end(), rgba.begin(), rgba.end());
  return r.to_png();
}

// Turns a tool's data URL back into raw PNG bytes for png_facts. A wrong prefix is recorded as a
// failure without ending the test, and text that is not base64 gives an empty string.
std::string png_of(const Json& url) {
  const std::string text = url.get<std::string>();
  EXPECT_TRUE(text.starts_with(kPng));
  auto bytes = hash::base64_decode(text.substr(kPng.size()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Every entry below `dir` with its size, to see that nothing was written.
std::set<std::string> listing(const fs::path& dir) {
  // The set sorts its entries, so two listings compare equal whatever order the directory iterator
  // walks in.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // A regular file is recorded as its relative path and byte count, such as "images/blue.png
    // 95", and anything else as its path with a slash. The comparison therefore rests on names and
    // sizes, not on contents.
    out.insert(fs::relative(e.path(), dir).string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "/"));
  }
  return out;
}

// Gives each test a temporary root with one project, one pack called "tools" with a single page
// "cover", and the real tool handlers registered. Tests call preview or call and compare plain
// JSON, without the dispatcher's envelope.
class TemplateRenderToolsTest : public test::TempRootTest {
 protected:
  // The order matters in part: the project must exist before its images folder can be located, and
  // the photo's data URL must be built before the page that embeds it.
  TemplateRenderToolsTest() {
    install_looks_planner_carousels_handlers();
    project_ = registry::create_project_inner("Previews", std::nullopt, false).id;
    // A headline slot, a box to move and a plain photo slot on a white page.
    const std::string photo = "data:image/png;base64," + hash::base64_encode(solid_png(4, 4, {0, 128, 0, 255}));
    ct::testing::FixturePage cover{
        "cover",
        std::string(ct::testing::kSvgOpen) + R"(viewBox="0 0 810 1012.5"><rect width="810" height="1012.5" fill="#ffffff"/>)" +
            R"(<rect id="box" width="100" height="100" fill="#ff0000"/>)" +
            R"(<image id="photo" x="400" y="600" width="300" height="300" href=")" + photo + R"("/>)" +
            ct::testing::one_line_text("headline", "Hello") + "</svg>"};
    // The slot carries the same id as the text element in the SVG. That shared id, "headline", is
    // what the replacements in the tests below refer to.
    cover.text_slots = Json::array({ct::testing::one_line_slot("headline", "Hello")});
    ct::testing::install_pack("tools", {cover});
    const fs::path images = registry::project_dir_path(project_) / "images";
    fs::create_directories(images);
    // Lies in the project's own images folder, so an image replacement can name it by bare
    // filename. Its blue differs from the green built into the page, which lets one sampled pixel
    // tell which image was drawn.
    ct::testing::write_file(images / "blue.png", solid_png(8, 8, {0, 0, 255, 255}));
  }
  // Handler registration outlives the fixture object, so it is undone here; otherwise the next
  // test in the process would start with these handlers still installed.
  ~TemplateRenderToolsTest() override { first_party_mcp::reset_handler_families(); }

  // The tool's answer: the result value, or {"error": message}.
  static Json call(const char* tool, Json args) {
    auto r = first_party_mcp::call_tool_at_with_design_context("zorv-design", tool, std::move(args),
                                                               account_boundary::generation(), std::nullopt);
    EXPECT_TRUE(r);
    // EXPECT_TRUE only records the failure, so this return keeps the lines below from reading a
    // result that holds no value. The caller then compares against null and fails as well.
    if (!r) return Json();
    // The dispatcher wraps an answer as text: the first content entry holds the tool's own JSON as
    // a string, which needs a second parse. For an error the "message" member is taken, or the
    // whole inner value when there is none.
    const Json inner = Json::parse(r->at("content").at(0).at("text").get<std::string>());
    if (r->value("isError", false)) return Json{{"error", inner.value("message", inner.dump())}};
    return inner;
  }
  // Takes the arguments by value and adds the project id to the copy, so a table row stays as
  // written and can still be dumped in a failure message.
  Json preview(Json args) {
    args["fileId"] = project_;
    return call("render_carousel_template", std::move(args));
  }
  // Has the shape that call gives a refused answer, so a refusal and a success can both be checked
  // with one equality.
  static Json error(const std::string& message) { return Json{{"error", message}}; }

  std::string project_;
};

// Most rows break one rule while meeting those checked earlier, so the message shows how far the
// checks got. Swapping two checks in the tool would change the message of a row that breaks both.
TEST_F(TemplateRenderToolsTest, ArgumentsAreCheckedInOrder) {
  const Json cover = {{"page_id", "cover"}};
  // One page over the limit of 30. It goes through a vector so that the result is a JSON array of
  // 31 equal page objects.
  const Json thirty_one = Json(std::vector<Json>(31, cover));
  const std::string pages = "Choose between 1 and 30 template pages.";
  struct Case {
    Json args;
    Json want;
  };
  // Two pages with no preview flag, or with the string "false", meet the one-page rule, so only
  // the boolean false selects export. Export then wants a title that is not blank. With the title
  // "Deck" the same two pages get past both rules and stop at the missing pack id. After that come
  // the page id, the page lookup and the layer lookup, each reached only with the pack "tools"
  // given.
  const std::vector<Case> cases = {
      {Json::object(), error(pages)},
      {{{"pages", Json::array()}}, error(pages)},
      {{{"pages", thirty_one}}, error(pages)},
      {{{"pages", cover}}, error(pages)},
      {{{"pages", {cover, cover}}}, error("Preview accepts one source page at a time.")},
      {{{"pages", {cover, cover}}, {"preview", "false"}}, error("Preview accepts one source page at a time.")},
      {{{"pages", {cover, cover}}, {"preview", false}}, error("Export requires a carousel title.")},
      {{{"pages", {cover}}, {"preview", false}, {"title", "  "}}, error("Export requires a carousel title.")},
      {{{"pages", thirty_one}, {"preview", false}, {"title", "Deck"}}, error(pages)},
      {{{"pages", {cover, cover}}, {"preview", false}, {"title", "Deck"}},
       error("Invalid template identifier.")},
      {{{"pack_id", "tools"}, {"pages", {Json::object()}}}, error("page_id required.")},
      {{{"pack_id", "tools"}, {"pages", {{{"page_id", " \t"}}}}}, error("page_id required.")},
      {{{"pack_id", "tools"}, {"pages", {{{"page_id", 7}}}}}, error("page_id required.")},
      {{{"pack_id", "tools"}, {"pages", {"cover"}}}, error("page_id required.")},
      {{{"pages", {cover}}}, error("Invalid template identifier.")},
      {{{"pack_id", "tools"}, {"pages", {{{"page_id", "back"}}}}}, error("Unknown template page.")},
      {{{"pack_id", "tools"}, {"pages", {{{"page_id", "cover"}, {"layer_edits", {{"ghost", Json::object()}}}}}}},
       error("Unknown source layer: ghost")},
  };
  for (const Case& c : cases) EXPECT_EQ(preview(c.args), c.want) << c.args.dump();

  // A field of the wrong type, null included, is the record reader's refusal; a missing one and
  // an unread slice index are not.
  for (const Json& page : {Json{{"page_id", "cover"}, {"replacements", nullptr}},
                           Json{{"page_id", "cover"}, {"layer_edits", Json::array()}},
                           Json{{"page_id", "cover"}, {"replacements", {{"headline", 3}}}}}) {
    // Compares only the start of the message, since the text after "json: " describes the
    // particular type mismatch and differs from page to page.
    const Json r = preview({{"pack_id", "tools"}, {"pages", {page}}});
    EXPECT_TRUE(r.value("error", "").starts_with("json: ")) << page.dump() << " " << r.dump();
  }
  // The padded page id is trimmed and still finds the page, and the slice index is a string where
  // a number would be expected, yet the preview succeeds.
  const Json ok = preview({{"pack_id", "tools"}, {"pages", {{{"page_id", " cover "}, {"slice_index", "x"}}}}});
  EXPECT_FALSE(ok.contains("error")) << ok.dump();

  // The project is resolved before any argument is read.
  const Json unknown = call("render_carousel_template", {{"fileId", "no-such-project"}});
  // Has to stop the test on failure, because operator[] on a const JSON object has undefined
  // behaviour when the key is absent.
  ASSERT_TRUE(unknown.contains("error"));
  // The call carries no pages, so it would get the page count message if the arguments came first.
  // A different message shows that the project lookup ended the call.
  EXPECT_NE(unknown["error"], pages);
}

TEST_F(TemplateRenderToolsTest, PreviewDrawsTheEditsAtAThirdAndWritesNothing) {
  const fs::path project_dir = registry::project_dir_path(project_);
  // Both snapshots have to be taken before the first preview, and after the fixture has written
  // its files. They cover the project folder and the installed packs separately.
  const std::set<std::string> before = listing(project_dir);
  const std::set<std::string> templates_before = listing(root() / "carousel-templates");

  // The unedited preview is the control: every pixel that differs in the second preview must come
  // from the edits passed there.
  const Json plain = preview({{"pack_id", "tools"}, {"pages", {{{"page_id", "cover"}}}}});
  // The page's own pack id wins over the default one.
  const Json edited = preview({{"pack_id", "zorv-blank"},
                               {"pages",
                                {{{"pack_id", "tools"},
                                  {"page_id", "cover"},
                                  {"replacements", {{"headline", "Bye"}}},
                                  {"image_replacements", {{"photo", "blue.png"}}},
                                  {"layer_edits", {{"box", {{"dx", 300}}}}}}}}});
  ASSERT_FALSE(plain.contains("error")) << plain.dump();
  ASSERT_FALSE(edited.contains("error")) << edited.dump();

  // The expected slots are read directly from the pack. Both previews must return this same list,
  // so the replaced photo in the second one does not alter how the source page's slots are
  // described.
  auto slots = ct::image_slots("tools", "cover");
  ASSERT_TRUE(slots) << slots.error().message();
  const Json slot_list = ct::to_json(*slots);
  for (const Json* r : {&plain, &edited}) {
    EXPECT_EQ(r->at("image_slots"), slot_list);
    ASSERT_EQ(r->at("frames").size(), 1u);
    EXPECT_EQ(r->at("frames")[0]["width"], 360);
    EXPECT_EQ(r->at("frames")[0]["height"], 450);
  }
  // Pixels at a third of the page: the box at its place or moved 100 pixels, the photo green or
  // the project's blue.
  const Json facts = ct::testing::png_facts({png_of(plain["frames"][0]["src"]), png_of(edited["frames"][0]["src"])},
                                            {{15, 15}, {150, 15}, {183, 316}});
  // The 810 unit page is drawn 360 pixels wide, a factor of 4/9. The unmoved box spans about 0 to
  // 44 pixels, so (15, 15) is red and (150, 15) white until the edit swaps them. The photo spans
  // about 178 to 311 across and 267 to 400 down, which puts (183, 316) inside it.
  EXPECT_EQ(facts, Json::parse(R"([
    [360, 450, "RGBA", [[255, 0, 0, 255], [255, 255, 255, 255], [0, 128, 0, 255]]],
    [360, 450, "RGBA", [[255, 255, 255, 255], [255, 0, 0, 255], [0, 0, 255, 255]]]])"));

  EXPECT_EQ(listing(project_dir), before);
  EXPECT_EQ(listing(root() / "carousel-templates"), templates_before);
}

TEST_F(TemplateRenderToolsTest, ThumbnailBranchComesBeforeTheEditorDocument) {
  int renders = 0;
  // Counts real renders, which tells a stored thumbnail from a freshly drawn one. The lambda
  // refers to a local variable, so the hook must be taken out again before the test returns.
  ct::thumbnail_render_hook.replace([&] { ++renders; });
  // The direct call does the one render and supplies the expected value. The tool calls below must
  // return an equal value while the counter stays at 1.
  const Json want = *ct::thumbnail("tools", "cover");
  EXPECT_EQ(renders, 1);
  // The second set pads the pack id and also asks for the editable document. Getting the same
  // thumbnail shows that the id is trimmed and that the thumbnail flag is looked at first.
  for (const Json& args : {Json{{"pack_id", "tools"}, {"page_id", "cover"}, {"thumbnail", true}},
                           Json{{"pack_id", " tools "}, {"page_id", "cover"}, {"thumbnail", true}, {"editable", true}}}) {
    EXPECT_EQ(call("get_carousel_template", args), want) << args.dump();
  }
  EXPECT_EQ(renders, 1);
  // A dot makes the page id malformed, so the answer is the identifier error and not the one for
  // an unknown page.
  EXPECT_EQ(call("get_carousel_template", {{"pack_id", "tools"}, {"page_id", "co.ver"}, {"thumbnail", true}}),
            error("Invalid template identifier."));
  ct::thumbnail_render_hook.replace(std::nullopt);
  // The thumbnail is 135 pixels wide, a sixth of the page's 810 units, and 1012.5 / 6 = 168.75
  // rounds to 169. The box then covers about 16 pixels each way, so both samples fall on its red.
  EXPECT_EQ(ct::testing::png_facts({png_of(want["thumbnail"])}, {{0, 0}, {5, 5}}),
            Json::parse(R"([[135, 169, "RGBA", [[255, 0, 0, 255], [255, 0, 0, 255]]]])"));
}

}  // namespace
}  // namespace zorv::looks

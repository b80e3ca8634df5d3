// render_carousel_slides through the built-in tool dispatcher: which slides are rendered, skipped
// or passed over and in what order, one page render for every slice cut from it, the saved slice
// checked against the page, the client's colour behind text slides, and the same file name on a
// second render. Sizes and pixels are read back with Pillow.
#include "looks/carousel_slides_render.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_render/raster.hpp"
#include "carousel/slides.hpp"
#include "carousel/store.hpp"
#include "types/carousel_selection.hpp"
#include "carousel_templates/render_pack.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "registry/clients.hpp"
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

// The tests compare whole skip entries, so these reasons have to match the tool's wording to the
// letter, including the plain hyphen in kNoSlide.
const std::string kNoCopy = "text slide has no headline or body to render.";
const std::string kNoAsset = "image slide has no asset assigned.";
const std::string kNoSlide = "no such slide in this carousel - get_carousel lists the slide ids.";

// Absent and blank copy are kept apart: nullopt leaves a field unset, while a string such as " "
// is stored as given. The first test uses both to show that blank copy counts as none.
carousel::NewSlide text_slide(std::optional<std::string> headline, std::optional<std::string> body) {
  carousel::NewSlide s;
  s.kind = "text";
  s.headline = std::move(headline);
  s.body = std::move(body);
  return s;
}
// The source is a separate field from the asset. Passing a blank source, as the first test does,
// checks that the render falls back to the asset name instead of taking the blank as a file name.
carousel::NewSlide image_slide(std::optional<std::string> asset, std::optional<std::string> headline,
                               std::optional<std::string> source = std::nullopt) {
  carousel::NewSlide s;
  s.kind = "image";
  s.asset_filename = std::move(asset);
  s.headline = std::move(headline);
  s.source_filename = std::move(source);
  return s;
}
// The pack id has to match the one the fixture installs. The slice index is not checked here,
// which lets a test save slice 5 of a page that has three.
carousel::NewSlide template_slide(const std::string& page, std::uint64_t slice) {
  carousel::NewSlide s;
  s.kind = "image";
  types::Selection sel;
  sel.pack_id = "tools";
  sel.page_id = page;
  sel.slice_index = slice;
  s.template_ = sel;
  return s;
}

// Holds one project with a strip page and a small photo, plus a counter of page renders fed by a
// hook. The handlers and the hook live outside the fixture, so the destructor has to undo both.
class SlidesRenderTest : public test::TempRootTest {
 protected:
  SlidesRenderTest() {
    install_looks_planner_carousels_handlers();
    project_ = registry::create_project_inner("Slides", std::nullopt, false).id;
    // A strip of three 4:5 slices coloured red, green and blue.
    ct::testing::FixturePage strip{
        "strip", std::string(ct::testing::kSvgOpen) + R"(viewBox="0 0 2430 1012.5">)" +
                     R"(<rect width="810" height="1012.5" fill="#ff0000"/><rect x="810" width="810" height="1012.5" fill="#00ff00"/>)" +
                     R"(<rect x="1620" width="810" height="1012.5" fill="#0000ff"/></svg>)"};
    // The box and slices repeat in numbers what the SVG draws: three slices of 810 make up the
    // width of 2430. Each is 810 by 1012.5, which is 4:5, and comes out at 1080 by 1350, a scale
    // of 4/3.
    strip.view_box = {0, 0, 2430, 1012.5F};
    strip.slices = {{0, 0, 810, 1012.5F}, {810, 0, 810, 1012.5F}, {1620, 0, 810, 1012.5F}};
    ct::testing::install_pack("tools", {strip});
    fs::create_directories(images());
    board_render::Raster photo;
    photo.width = 40;
    photo.height = 50;
    // Adds 2000 RGBA pixels, 8000 bytes in all. The blue of 200 keeps the photo distinguishable
    // from the strip's blue slice, which is 255.
    for (int i = 0; i < 40 * 50; ++i) photo.pixels.insert(photo.pixels.end(), {0, 0, 200, 255});
    ct::testing::write_file(images() / "photo.png", photo.to_png());
    // The hook captures this, so it must be cleared before the fixture is gone; otherwise a later
    // render would write to a destroyed counter.
    slides_template_render_hook.replace([this] { ++renders_; });
  }
  ~SlidesRenderTest() override {
    slides_template_render_hook.replace(std::nullopt);
    first_party_mcp::reset_handler_families();
  }

  fs::path images() const { return registry::project_dir_path(project_) / "images"; }

  // An empty list returns the deck as created and never calls add_slides, so the empty deck test
  // sees a deck nobody has added to.
  carousel::Carousel deck(const std::vector<carousel::NewSlide>& slides, const char* aspect = "4:5") {
    const carousel::Carousel made = carousel::create(project_, "Deck", aspect);
    if (slides.empty()) return made;
    return carousel::add_slides(project_, made.id, slides, false, std::nullopt);
  }
  // The tool's answer is JSON text inside the first content item, so it is parsed a second time.
  // An error result is reduced to a single "error" key holding its message, or the whole inner
  // document when there is no message, which lets tests compare a failure with one small object.
  Json render(Json args) const {
    args["fileId"] = project_;
    auto r = first_party_mcp::call_tool_at_with_design_context("zorv-design", "render_carousel_slides",
                                                               std::move(args), account_boundary::generation(),
                                                               std::nullopt);
    EXPECT_TRUE(r);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded above and a null document is returned in place of reading an absent result.
    if (!r) return Json();
    const Json inner = Json::parse(r->at("content").at(0).at("text").get<std::string>());
    if (r->value("isError", false)) return Json{{"error", inner.value("message", inner.dump())}};
    return inner;
  }
  // [width, height, mode, pixels at the points] of each rendered entry's file.
  Json facts_of(const Json& rendered, const std::vector<std::array<int, 2>>& points) const {
    std::vector<std::string> pngs;
    for (const Json& r : rendered) pngs.push_back(ct::testing::read_text(images() / r["assetFilename"].get<std::string>()));
    return ct::testing::png_facts(pngs, points);
  }
  static Json skip(const std::string& id, const std::string& reason) { return {{"reason", reason}, {"slideId", id}}; }

  std::string project_;
  int renders_ = 0;
};

// One deck mixes the cases so that their order is tested too. Each slide ends up rendered, skipped
// with a reason, or, like slide 2, in neither list.
TEST_F(SlidesRenderTest, EachKindOfSlideRenderedSkippedOrPassedOver) {
  const carousel::Carousel d = deck({
      text_slide(" ", "\n"),                             // 0 skipped
      text_slide(std::nullopt, " Body only "),           // 1 rendered
      image_slide("photo.png", std::nullopt),            // 2 neither: keeps its own image
      image_slide("sub/photo.png", "Hi", "  "),          // 3 path-shaped through the asset
      image_slide("gone.png", "Hi"),                     // 4 deleted
      image_slide(std::nullopt, "Hi"),                   // 5 no asset
      image_slide("photo.png", "Hi"),                    // 6 overlay burned in
      template_slide("strip", 2),                        // 7..9 one page render
      template_slide("strip", 0),
      template_slide("strip", 1),
      image_slide("..photo.png", "Hi"),                  // 10 path-shaped
      image_slide("pipe.png", "Hi"),                     // 11 a FIFO is no picture: skipped, never waited on
  });
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // code that simply opened the file would hang the test. Mode 0600 lets the owner read it, so
  // missing permission is not what gets it skipped.
  ASSERT_EQ(::mkfifo((images() / "pipe.png").c_str(), 0600), 0);
  const auto id = [&](std::size_t i) { return d.slides[i].id; };
  // The padding around the deck id is trimmed by the tool, unlike the padding around a slide id,
  // which the next test shows makes it unknown.
  const Json r = render({{"carousel_id", " " + d.id + " "}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // Three slides use slices 2, 0 and 1 of the same page, yet the page is drawn once and cut three
  // times.
  EXPECT_EQ(renders_, 1);
  EXPECT_EQ(r["carouselId"], d.id);
  EXPECT_EQ(r["fileId"], project_);
  EXPECT_EQ(r["aspect"], "4:5");
  EXPECT_EQ(r["width"], 1080);
  EXPECT_EQ(r["height"], 1350);
  // Skips are listed in deck order. The FIFO gets the same reason as a deleted file, although
  // something with that name exists.
  EXPECT_EQ(r["skipped"], Json({skip(id(0), kNoCopy),
                                skip(id(3), "asset name \"sub/photo.png\" is path-shaped - not a file in the file's Assets."),
                                skip(id(4), "asset \"gone.png\" is not on disk under images/."), skip(id(5), kNoAsset),
                                skip(id(10), "asset name \"..photo.png\" is path-shaped - not a file in the file's Assets."),
                                skip(id(11), "asset \"pipe.png\" is not on disk under images/.")}));
  std::vector<std::string> order;
  for (const Json& e : r["rendered"]) {
    order.push_back(e["slideId"]);
    EXPECT_EQ(e["assetFilename"], "render_carousel_" + e["slideId"].get<std::string>() + ".png");
    EXPECT_EQ(e["path"], (images() / e["assetFilename"].get<std::string>()).string());
    // Only the text slide and the photo with copy report "bytes"; entries cut from a template page
    // do not carry the key.
    EXPECT_EQ(e.contains("bytes"), e["slideId"] == id(1) || e["slideId"] == id(6)) << e.dump();
  }
  EXPECT_EQ(order, (std::vector<std::string>{id(1), id(6), id(7), id(8), id(9)}));
  // Text on the default background, the photo under its copy, the three slices in their slides.
  EXPECT_EQ(facts_of(r["rendered"], {{3, 3}}), Json::parse(R"([
    [1080, 1350, "RGBA", [[10, 10, 10, 255]]],
    [1080, 1350, "RGBA", [[0, 0, 200, 255]]],
    [1080, 1350, "RGBA", [[0, 0, 255, 255]]],
    [1080, 1350, "RGBA", [[255, 0, 0, 255]]],
    [1080, 1350, "RGBA", [[0, 255, 0, 255]]]])"));

  // The deck is read again from the store, so the checks below cover what was saved and not only
  // what the tool returned.
  const carousel::Carousel after = carousel::get(project_, d.id);
  EXPECT_EQ(r["carousel"], carousel::to_value(after));
  EXPECT_EQ(r["note"],
            "Rendered frames now carry an asset and read as \"ready\" - the ig_carousel planner draft and export_carousel "
            "pick them up.");
  for (std::size_t i : {1u, 6u, 7u, 8u, 9u}) {
    EXPECT_EQ(after.slides[i].status, "ready") << i;
    EXPECT_EQ(after.slides[i].asset_filename, "render_carousel_" + id(i) + ".png");
  }
  // The slide's asset is now the rendered frame, and the source still names the photo it was drawn
  // from.
  EXPECT_EQ(after.slides[6].source_filename, "photo.png");
  // Whole slides are compared, so being skipped or passed over must leave each field as it was,
  // status included.
  for (std::size_t i : {0u, 2u, 3u, 4u, 5u}) EXPECT_EQ(after.slides[i], d.slides[i]) << i;
}

TEST_F(SlidesRenderTest, RequestedIdsFromBothKeysAndTheSameNamesOnASecondRender) {
  const carousel::Carousel d =
      deck({text_slide("A", std::nullopt), text_slide("B", std::nullopt), text_slide("C", std::nullopt)});
  const std::string a = d.slides[0].id, b = d.slides[1].id;
  // Ids from both keys are joined, slide_ids first. The number 7 is dropped without a skip entry,
  // the repeated a is rendered once, and the unknown "ghost" is reported. Slide C is not
  // requested, so it appears in neither list.
  const Json args = {{"carouselId", d.id}, {"slide_ids", {a, 7, "ghost"}}, {"slideIds", {b, a}}};
  const Json first = render(args);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["skipped"], Json::array({skip("ghost", kNoSlide)}));
  ASSERT_EQ(first["rendered"].size(), 2u);
  EXPECT_EQ(first["rendered"][0]["slideId"], a);
  EXPECT_EQ(first["rendered"][1]["slideId"], b);
  // The whole directory is compared between the two renders, because equal names in the answers
  // would not reveal an extra file left beside them.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(images())) files.insert(e.path().filename().string());

  const Json second = render(args);
  ASSERT_FALSE(second.contains("error")) << second.dump();
  EXPECT_EQ(second["rendered"][0]["assetFilename"], first["rendered"][0]["assetFilename"]);
  std::set<std::string> again;
  for (const auto& e : fs::directory_iterator(images())) again.insert(e.path().filename().string());
  EXPECT_EQ(again, files);
  // Slide ids are taken exactly: a padded id names no slide.
  const Json padded = render({{"carousel_id", d.id}, {"slide_ids", {" " + a}}});
  EXPECT_EQ(padded["rendered"], Json::array());
  EXPECT_EQ(padded["skipped"], Json::array({skip(" " + a, kNoSlide)}));
}

TEST_F(SlidesRenderTest, EmptyDecksMissingDecksAndSavedSlicesBeyondThePage) {
  // A deck without slides is a success with two empty lists, and the render must leave the stored
  // deck equal to what it was.
  const carousel::Carousel empty = deck({});
  const Json r = render({{"carousel_id", empty.id}});
  EXPECT_EQ(r["rendered"], Json::array());
  EXPECT_EQ(r["skipped"], Json::array());
  EXPECT_EQ(r["carousel"], carousel::to_value(empty));
  EXPECT_EQ(r["note"],
            "Nothing rendered - every slide was skipped or the deck has none. Image slides without overlay copy keep "
            "their own assets.");
  EXPECT_EQ(carousel::get(project_, empty.id), empty);

  EXPECT_EQ(render(Json::object()), Json({{"error", "render_carousel_slides requires carousel_id."}}));
  // A blank carousel_id and a carouselId that is a number both count as missing, so the message is
  // the same as for no arguments at all.
  EXPECT_EQ(render({{"carousel_id", "  "}, {"carouselId", 5}}),
            Json({{"error", "render_carousel_slides requires carousel_id."}}));
  EXPECT_TRUE(render({{"carousel_id", "nope"}}).contains("error"));

  // Slice 5 of a three-slice page fails the call after the good slide was drawn; no slide changes.
  const carousel::Carousel bad = deck({template_slide("strip", 0), template_slide("strip", 5)});
  EXPECT_EQ(render({{"carousel_id", bad.id}}), Json({{"error", "Invalid saved template slice."}}));
  EXPECT_EQ(carousel::get(project_, bad.id), bad);
}

TEST_F(SlidesRenderTest, TextSlidesOnTheClientsColourOrTheDefault) {
  const carousel::Carousel d = deck({text_slide("Title", std::nullopt)}, "1:1");
  struct Case {
    const char* name;
    std::optional<std::string> colour;  // none: no client
    std::array<int, 3> want;
  };
  // The case without a client has to come first: the cases share one project, and once a client is
  // linked nothing here unlinks it. In "#f80" each digit is doubled, giving ff, 88 and 00.
  const std::vector<Case> cases = {
      {"no client", std::nullopt, {10, 10, 10}},
      {"a hex colour", "#336699", {0x33, 0x66, 0x99}},
      {"a short hex colour", "#f80", {0xff, 0x88, 0x00}},
      {"a colour that is not hex", "teal", {10, 10, 10}},
  };
  for (const Case& c : cases) {
    if (c.colour) {
      // The client starts with another valid colour and is changed after linking. The render must
      // therefore use the updated value, and for "teal" it must give the default background and
      // not the earlier #123456.
      const types::Client client = registry::clients::create_client(std::string("Client ") + c.name, "", "#123456", std::nullopt);
      registry::clients::link_client_to_project(project_, client.id);
      registry::clients::update_client_color(client.id, *c.colour);
    }
    const Json r = render({{"carousel_id", d.id}});
    ASSERT_EQ(r["rendered"].size(), 1u) << c.name << " " << r.dump();
    const Json facts = facts_of(r["rendered"], {{2, 2}});
    EXPECT_EQ(facts[0][0], 1080) << c.name;
    EXPECT_EQ(facts[0][1], 1080) << c.name;
    // In each facts row, index 3 holds the sampled pixels after width, height and mode, so
    // [0][3][0] is the first point of the only file.
    EXPECT_EQ(facts[0][3][0], Json({c.want[0], c.want[1], c.want[2], 255})) << c.name;
  }
}

}  // namespace
}  // namespace zorv::looks

// Layer stages through a whole render of the blank pack's square page: a copy of the page layer
// with a layer edit, a group, an added curved text, an added picture and its crop; the stage
// order where added layers lack a project; the kept page SVG still holding its text paths.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "pack_helpers.hpp"
#include "platform/image_tool.hpp"
#include "registry/projects.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace render_layers_test {

namespace fs = std::filesystem;
using testing::outcome;
using testing::refused;

constexpr const char* kPicture = R"(
import os, sys
from PIL import Image
out = sys.stdin.read().strip()
im = Image.new("RGB", (200, 100))
im.putdata([((255, 0, 0) if x < 100 else (0, 0, 255)) for y in range(100) for x in range(200)])
im.save(os.path.join(out, "halves.jpg"), "JPEG", quality=95)
print("ok")
)";

class RenderLayersTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    project_ = registry::create_project_inner("Layers", std::nullopt, false).id;
    const fs::path images = fs::path(registry::project_dir_str(project_)) / "images";
    fs::create_directories(images);
    ASSERT_EQ(test::python_oracle(kPicture, images.string()), "ok\n");
  }

  static Selection selection() {
    Selection sel;
    sel.pack_id = "zorv-blank";
    sel.page_id = "square";
    AddedLayer title;
    title.id = "user-title";
    title.kind = "text";
    title.bounds = {60, 80, 690, 160};
    title.text = "Curved headline";
    title.curve = 24;
    title.alignment = "center";
    title.font_size = 60;
    AddedLayer picture;
    picture.id = "user-photo";
    picture.kind = "image";
    picture.bounds = {105, 405, 600, 300};
    picture.asset_filename = "halves.jpg";
    sel.added_layers = {title, picture};
    sel.layer_copies = {{"user-copy-bg", "background"}};
    LayerEdit moved;
    moved.dx = 400;
    sel.layer_edits = {{"user-copy-bg", moved}, {"user-title", LayerEdit{.dy = 12}}};
    sel.groups = {{"header", "Header", {"background", "user-copy-bg", "user-title"}}};
    // The right half of the picture: blue over the whole box.
    sel.image_crops = {{"user-photo", {0.5F, 0, 0.5F, 1}}};
    return sel;
  }

  static image_tool::RgbaPixels frame_pixels(const Frame& f) {
    auto decoded = image_tool::decode_rgba(
        std::span(reinterpret_cast<const std::uint8_t*>(f.png.data()), f.png.size()), image_tool::Loader::Png);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded ? *decoded : image_tool::RgbaPixels{};
  }
  static std::array<int, 4> at(const image_tool::RgbaPixels& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * p.width + x) * 4;
    return {p.pixels[i], p.pixels[i + 1], p.pixels[i + 2], p.pixels[i + 3]};
  }

  std::string project_;
};

TEST_F(RenderLayersTest, CopyGroupAddedLayersAndCrop) {
  auto frames = render_scaled(selection(), project_, 1.0F);
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 1u);
  const auto px = frame_pixels(frames->front());
  ASSERT_EQ(px.width, 1080u);
  // The cropped picture: blue all over its box (pixels 140..940 by 540..940).
  // Uncropped, its left half would be red.
  for (auto [x, y] : {std::pair{200u, 600u}, std::pair{520u, 900u}, std::pair{900u, 560u}}) {
    const auto p = at(px, x, y);
    EXPECT_TRUE(p[0] < 40 && p[2] > 215) << x << "," << y << ": " << p[0] << " " << p[2];
  }
  // The curved title drew ink in its band; below it the page stays white.
  std::size_t dark = 0;
  for (std::uint32_t y = 100; y < 360; ++y) {
    for (std::uint32_t x = 0; x < px.width; ++x) dark += at(px, x, y)[0] < 128;
  }
  EXPECT_GT(dark, 2000u);
  EXPECT_EQ(at(px, 540, 450), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST_F(RenderLayersTest, StageOrderAndProject) {
  Selection sel = selection();
  EXPECT_EQ(outcome(render_scaled(sel, std::nullopt, 0.125F)), refused("Added layers require a project."));
  // A failing earlier stage is reported instead.
  sel.layer_copies = {{"user-copy", "background"}};
  EXPECT_EQ(outcome(render_scaled(sel, std::nullopt, 0.125F)), refused("Copies require unique user-copy- IDs."));
  // A group naming a layer that is not there fails after the added layers exist.
  sel = selection();
  sel.groups = {{"header", "", {"user-title", "user-missing"}}};
  EXPECT_EQ(outcome(render_scaled(sel, project_, 0.125F)), refused("Group members must be distinct existing layers."));
  // Crops run after added layers: a crop of the added text is refused as no image.
  sel = selection();
  sel.image_crops = {{"user-title", {0, 0, 1, 1}}};
  EXPECT_EQ(outcome(render_scaled(sel, project_, 0.125F)), refused("Choose an independently editable image to crop."));
}

TEST_F(RenderLayersTest, RestackedBelowThePageAndTextPathsKept) {
  // Under the white page layer the picture cannot be seen.
  Selection sel = selection();
  sel.layer_copies.clear();
  sel.groups.clear();
  sel.layer_edits = {{"user-photo", LayerEdit{.z_index = -1}}};
  auto frames = render_scaled(sel, project_, 1.0F);
  ASSERT_TRUE(frames) << frames.error().message();
  EXPECT_EQ(at(frame_pixels(frames->front()), 540, 700), (std::array<int, 4>{255, 255, 255, 255}));

  // The page text handed on keeps its textPath; only the drawing sees glyphs laid one by one.
  auto manifest = get("zorv-blank");
  ASSERT_TRUE(manifest) << manifest.error().message();
  const fs::path pack = root() / "carousel-templates" / "zorv-blank";
  auto working = project_fonts(pack, *manifest, project_);
  ASSERT_TRUE(working) << working.error().message();
  const Page& page = manifest->pages.front();
  auto file = pack_file(pack, page.svg, kPageSvgLimit);
  ASSERT_TRUE(file);
  auto source = read_pack_file(*file, kPageSvgLimit);
  ASSERT_TRUE(source);
  auto svg = apply_selection(*source, page, working->manifest, *working->fonts, selection(), project_);
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_NE(svg->find("<textPath href=\"#editor-curve-user-title-0\""), std::string::npos);
}

}  // namespace render_layers_test
}  // namespace
}  // namespace zorv::carousel_templates

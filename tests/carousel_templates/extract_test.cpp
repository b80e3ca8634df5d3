// extract_image: the picture a slot shows under a selection kept as an internal project image:
// plain, replaced, cutout and fixed slots, layer copies with and without their own replacement,
// the refusals, a failed registration, and crashes at every durable step of the save.
#include "carousel_templates/extract.hpp"

#include <array>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bitmap_fixtures.hpp"
#include "carousel/internal_assets.hpp"
#include "registry/assets.hpp"
#include "registry/projects.hpp"
#include "render_pack.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Each test starts with a new project, a one-page pack installed as "extract", and two replacement
// pictures in the project's images folder. The page's slots embed their bitmaps as data URLs, so
// the tests need no other picture files. extracted() runs one extraction and compares the answer
// with the record, the listing and the pixels on disk; the crash test bypasses it and drives the
// saving half directly.
class ExtractImageTest : public test::TempRootTest {
 protected:
  // The project comes first because images() builds its path from project_. Checks here are
  // EXPECT, since the fatal ASSERT macros return from the function and cannot be used in a
  // constructor.
  ExtractImageTest() {
    project_ = registry::create_project_inner("Extraction", std::nullopt, false).id;
    // The scratch folder lies apart from the project's images folder, so the generated bitmaps do
    // not enter the file counts the tests make.
    const fs::path scratch = root() / "scratch";
    EXPECT_EQ(testing::write_bitmap_fixtures(scratch, false), "ok\n");
    auto url = [&](const char* name) { return testing::data_url(testing::read_whole(scratch / name)); };
    // A plain 7 x 3 photo, a cutout (slot.png through the left-dark grey mask), a slot
    // fixed by a colour mask, the cutout mask's own bitmap (drawn only inside its mask) and a
    // text slot.
    testing::FixturePage cover{
        "cover",
        std::string(testing::kSvgOpen) + R"~(viewBox="0 0 810 1012.5"><rect width="810" height="1012.5" fill="#ffffff"/>)~" +
            R"~(<image id="photo" x="400" y="600" width="350" height="150" href=")~" + url("size-7x3.png") + R"~("/>)~" +
            R"~(<defs><mask id="portrait-mask"><g transform="translate(100 200)"><image id="portrait-mask-bitmap" )~" +
            R"~(width="8" height="4" href=")~" + url("mask-grey.png") + R"~("/></g></mask>)~" +
            R"~(<mask id="colour-mask"><g transform="translate(100 400)"><image id="colour-mask-bitmap" )~" +
            R"~(width="8" height="4" href=")~" + url("mask-rgb.png") + R"~("/></g></mask></defs>)~" +
            R"~(<g id="portrait" mask="url(#portrait-mask)"><g transform="translate(100 200)"><image id="portrait-photo" )~" +
            R"~(width="8" height="4" xlink:href=")~" + url("slot.png") + R"~("/></g></g>)~" +
            R"~(<g id="fixed" mask="url(#colour-mask)"><g transform="translate(100 400)"><image id="fixed-photo" )~" +
            R"~(width="8" height="4" href=")~" + url("slot.png") + R"~("/></g></g>)~" +
            testing::one_line_text("headline", "Hello") + "</svg>"};
    cover.text_slots = Json::array({testing::one_line_slot("headline", "Hello")});
    testing::install_pack("extract", {cover});
    fs::create_directories(images());
    // The size fixtures carry their size in their colour: this one is (100, 100, 9) and tall.png
    // is (20, 50, 9). One pixel is therefore enough to tell which picture a slot took, even after
    // scaling.
    testing::write_file(images() / "blue.png", testing::read_whole(scratch / "size-100x100.png"));
    testing::write_file(images() / "tall.png", testing::read_whole(scratch / "size-20x50.png"));
  }

  fs::path images() const { return registry::project_dir_path(project_) / "images"; }
  // This is the raw view of the folder, with leftover temporaries and unlisted files included;
  // listed() gives the registry's view of the same project.
  std::set<std::string> files_in_images() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(images())) out.insert(e.path().filename().string());
    return out;
  }
  std::set<std::string> listed() const {
    std::set<std::string> out;
    for (const auto& row : registry::list_project_assets(project_)) out.insert(row.filename);
    return out;
  }
  // The pack and page are written over whatever the caller passed, so a page_id in extra is lost
  // here. A test that wants another page has to set it on the returned Selection.
  static Selection selection(Json extra = Json::object()) {
    extra["pack_id"] = "extract";
    extra["page_id"] = "cover";
    return json::from_value_or_throw<Selection>(extra);
  }
  // What Pillow reads of the saved file at the points, or the error message.
  Json extracted(const Selection& sel, const std::string& slot, const std::vector<std::array<int, 2>>& points) {
    // A refusal comes back as an object with only "error", so one table can hold expected pictures
    // and expected messages side by side.
    auto r = extract_image(sel, slot, project_);
    if (!r) return Json{{"error", r.error().message()}};
    const std::string name = r->at("assetFilename").get<std::string>();
    EXPECT_TRUE(std::regex_match(name, std::regex("carousel-source-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\.png")))
        << name;
    // Comparing the dumped text allows exactly these three keys; an additional field in the answer
    // would fail here.
    EXPECT_EQ(r->dump(), Json({{"assetFilename", name}, {"height", r->at("height")}, {"width", r->at("width")}}).dump());
    // A saved picture must be both in the internal record and in the project's asset listing. The
    // record is what marks it as internal, so a listed file without it would pass for an ordinary
    // project image.
    const std::vector<std::string> internal = carousel::internal_asset_filenames(project_);
    EXPECT_NE(std::find(internal.begin(), internal.end(), name), internal.end()) << name << " not recorded";
    EXPECT_TRUE(listed().contains(name));
    // The facts are width, height, colour mode and the RGBA value at each requested point. Reading
    // the file back checks the reported size against the real one.
    const Json facts = testing::png_facts({testing::read_whole(images() / name)}, points)[0];
    EXPECT_EQ(facts[0], r->at("width"));
    EXPECT_EQ(facts[1], r->at("height"));
    return facts;
  }

  std::string project_;
};

TEST_F(ExtractImageTest, EachSlotIsTakenAsThePageShowsIt) {
  // The size fixtures are (w % 256, h % 256, 9); slot.png is (200, 120, 40); the grey mask is 0
  // on the left half and 255 on the right.
  const Json copies = {{"layer_copies", {{{"id", "user-copy-1"}, {"source_layer_id", "photo"}},
                                         {{"id", "user-copy-2"}, {"source_layer_id", "photo"}},
                                         {{"id", "user-copy-text"}, {"source_layer_id", "text-headline"}}}}};
  // The source slot and one copy get different pictures, tall.png and blue.png, so a mix-up
  // between them shows in the colour.
  Json replaced_both = copies;
  replaced_both["image_replacements"] = {{"photo", "tall.png"}, {"user-copy-1", "blue.png"}};
  // Only the source is replaced here: a copy that wrongly followed its source would show (20, 50,
  // 9) instead of the pack's (7, 3, 9).
  Json source_replaced = copies;
  source_replaced["image_replacements"] = {{"photo", "tall.png"}};
  struct Case {
    const char* name;
    Json selection;
    std::string slot;
    std::vector<std::array<int, 2>> points;
    Json want;
  };
  // In the replaced slot the size stays 7 x 3 while the colour becomes (100, 100, 9): size from
  // the slot, pixels from the replacement. The cutout's points fall on either side of the 8-pixel
  // mask's middle, x 1 giving alpha 0 and x 6 giving 255, with the colour kept under both. The
  // fixed slot holds the same bitmap but stays opaque at both points.
  const std::vector<Case> cases = {
      {"a plain slot", Json::object(), "photo", {{0, 0}, {6, 2}}, Json::parse(R"([7, 3, "RGBA", [[7, 3, 9, 255], [7, 3, 9, 255]]])")},
      {"a replaced plain slot, scaled to the slot's pixels", {{"image_replacements", {{"photo", "blue.png"}}}}, "photo",
       {{0, 0}, {6, 2}}, Json::parse(R"([7, 3, "RGBA", [[100, 100, 9, 255], [100, 100, 9, 255]]])")},
      {"a cutout carries its mask in the alpha", Json::object(), "portrait-photo", {{1, 1}, {6, 2}},
       Json::parse(R"([8, 4, "RGBA", [[200, 120, 40, 0], [200, 120, 40, 255]]])")},
      {"a fixed slot as shown, unmasked", Json::object(), "fixed-photo", {{1, 1}, {6, 2}},
       Json::parse(R"([8, 4, "RGBA", [[200, 120, 40, 255], [200, 120, 40, 255]]])")},
      {"the source slot ignores a copy's replacement", replaced_both, "photo", {{0, 0}, {6, 2}},
       Json::parse(R"([7, 3, "RGBA", [[20, 50, 9, 255], [20, 50, 9, 255]]])")},
      {"a copy takes its own replacement at the source's size", replaced_both, "user-copy-1", {{0, 0}, {6, 2}},
       Json::parse(R"([7, 3, "RGBA", [[100, 100, 9, 255], [100, 100, 9, 255]]])")},
      {"a copy without one takes the pack's bitmap", source_replaced, "user-copy-2", {{0, 0}, {6, 2}},
       Json::parse(R"([7, 3, "RGBA", [[7, 3, 9, 255], [7, 3, 9, 255]]])")},
      {"a copy of a text layer", copies, "user-copy-text", {}, Json{{"error", testing::refused("Copied layer has no source image.")}}},
      {"a copy of a missing layer",
       {{"layer_copies", {{{"id", "user-copy-9"}, {"source_layer_id", "ghost"}}}}}, "user-copy-9", {},
       Json{{"error", testing::refused("Copied layer has no source image.")}}},
      {"an image drawn only inside a mask", Json::object(), "portrait-mask-bitmap", {},
       Json{{"error", testing::refused("Choose a painted source image.")}}},
      {"no image of that id", Json::object(), "headline-0", {}, Json{{"error", testing::refused("Choose a painted source image.")}}},
      {"an unknown page", {{"page_id", "back"}}, "photo", {}, Json{{"error", testing::refused("Unknown template page.")}}},
  };
  for (const Case& c : cases) {
    Json sel = c.selection;
    Selection s = selection(sel);
    // selection() has just reset the page to "cover", so the unknown page must be put back
    // afterwards.
    if (sel.contains("page_id")) s.page_id = sel["page_id"];
    EXPECT_EQ(extracted(s, c.slot, c.points), c.want) << c.name;
  }
  // Only successful extractions left files, each recorded.
  const std::set<std::string> files = files_in_images();
  // Two replacement pictures plus seven successful cases. Three of those extract "photo", so each
  // extraction must get a file of its own and not overwrite an earlier one. The five refusals add
  // nothing.
  EXPECT_EQ(files.size(), 2u + 7u);
  EXPECT_EQ(carousel::internal_asset_filenames(project_).size(), 7u);
}

TEST_F(ExtractImageTest, AFailedRegistrationLeavesNoNewFile) {
  // A folder in the list's place: the registration fails after the picture was staged.
  const fs::path list = registry::project_dir_path(project_) / std::string(carousel::kInternalAssetsFile);
  fs::create_directories(list);
  const std::set<std::string> before = files_in_images();
  auto r = extract_image(selection(), "photo", project_);
  ASSERT_FALSE(r);
  EXPECT_EQ(files_in_images(), before);
  // With the folder gone the list can be written again, so the next failure comes from the missing
  // replacement and not from this obstacle.
  fs::remove_all(list);
  // A replacement that is not in the project fails before anything is written.
  auto missing = extract_image(selection({{"image_replacements", {{"photo", "gone.png"}}}}), "photo", project_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(files_in_images(), before);
}

TEST_F(ExtractImageTest, ACrashNeverLeavesAnUnrecordedSourceImageListed) {
  // The durable half of an extraction: the image half writes nothing, and the forked child must
  // run no image library threads.
  const std::string png = testing::read_whole(images() / "blue.png");
  test::CrashSweep sweep;
  // Every run must start from the same state, without pictures, temporaries or list from the run
  // before. The names are collected into a set first, so nothing is deleted under a running
  // directory iterator. Removing a list that does not exist is no error.
  sweep.setup = [&] {
    for (const std::string& name : files_in_images()) {
      if (name.starts_with("carousel-source-") || name.starts_with(".")) fs::remove(images() / name);
    }
    fs::remove(registry::project_dir_path(project_) / std::string(carousel::kInternalAssetsFile));
  };
  // A failure arrives as a returned value; throwing it lets the harness see that the operation did
  // not succeed.
  sweep.operation = [&] {
    auto r = keep_extracted_image(project_, png);
    if (!r) throw r.error();
  };
  // This stands for the clean-up at start-up, which must run before the check because a crash may
  // leave a temporary behind.
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::remove_stale_write_temporaries(images()); };
  // The rule is one-sided: a recorded name without a picture is accepted, a listed picture without
  // a record is not. The save must therefore record the name before the picture appears under it.
  // A picture that is listed must also be whole, byte for byte.
  sweep.check = [&](const test::CrashPoint& at) {
    const std::vector<std::string> recorded = carousel::internal_asset_filenames(project_);
    std::size_t kept = 0;
    for (const std::string& name : listed()) {
      if (!name.starts_with("carousel-source-")) continue;
      ++kept;
      EXPECT_NE(std::find(recorded.begin(), recorded.end(), name), recorded.end())
          << name << " listed but not recorded, step " << at.step;
      EXPECT_EQ(testing::read_whole(images() / name), png);
    }
    EXPECT_LE(kept, 1u);
    // Only a run that finished without an injected disk error has to leave its picture; after an
    // error, none is a valid result.
    if (at.completed && at.fault_step == 0) EXPECT_EQ(kept, 1u);
    for (const std::string& name : files_in_images()) {
      EXPECT_FALSE(name.starts_with(".")) << "a temporary outlived start-up, step " << at.step;
    }
  };
  // The lower bound makes a sweep that exercised almost nothing fail instead of passing unnoticed.
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
  // A disk error at one step, then a crash at a later one.
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 3u);
}

}  // namespace
}  // namespace zorv::carousel_templates

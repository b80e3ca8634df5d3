// The carousel tools: the deck reference rule, get, list (with the internal-asset names), create,
// add (argument rules in order, aliases, asset checks, replace and its stamp) and reorder, called
// directly for their refusals (nothing written) and through the dispatcher for the whole flow.
#include "looks/carousel_tools.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "carousel/internal_assets.hpp"
#include "carousel/store.hpp"
#include "core/error.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "tools/dispatch.hpp"

namespace zorv::looks {
namespace carousel_tools_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What a refused call comes down to in these tests: its status and its text. The defaulted
// comparison covers both, so a right message under a wrong status still fails.
struct Refusal {
  int status = 0;
  std::string message;
  bool operator==(const Refusal&) const = default;
};
// Lets GoogleTest print both sides of a failed comparison as "404 text" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.status << " " << r.message; }

// Runs a call and reports how it ended. A client error gives its own status and text, another
// AppError gives status 0, and a call that returns normally gives -1, so neither of the last two
// can pass for an HTTP status. Exceptions of other types are not caught and fail the test.
template <class F>
Refusal refusal_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    return client ? Refusal{client->status, client->text} : Refusal{0, e.message()};
  }
  return Refusal{-1, "(no error)"};
}

// Puts the name in exactly as given. Callers can therefore expect a leading space or an empty name
// to show up unchanged in the message.
std::string no_asset(const std::string& name) {
  return "No asset named \"" + name + "\" in this file - list_assets shows filenames.";
}

// p1 of the org fixture with the images "launch.jpg" and "Hero.png" and one empty deck.
class CarouselToolsTest : public test::OrgFixture {
 protected:
  // The two images are plain text under image names, which is enough for tools that only check
  // that a name is present. The deck is created through the handler, so the store's file exists
  // before a test takes its first snapshot.
  CarouselToolsTest() {
    arrange("o1");
    const fs::path images = registry::project_dir_path("p1") / "images";
    test::spit(images / "launch.jpg", "jpeg bytes");
    test::spit(images / "Hero.png", "png bytes");
    deck_ = h_create_carousel({{"fileId", "p1"}, {"title", "Launch"}})["carouselId"];
  }
  // The file that holds the project's decks. Tests read it before and after a refused call, and
  // equal bytes mean that nothing was stored.
  static fs::path file() { return registry::project_dir_path("p1") / std::string(carousel::kCarouselsFile); }
  // Starts from the project and the fixture's deck and then copies the given keys over them, so a
  // test can also override either one.
  Json add(Json extra) const {
    Json args = {{"fileId", "p1"}, {"carousel_id", deck_}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return h_add_carousel_slides(args);
  }

  // Id of the empty deck "Launch", made anew for each test.
  std::string deck_;
};

TEST_F(CarouselToolsTest, TheDeckReferenceRule) {
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> want;
  };
  // A value counts only if it is a string with something left after trimming. The snake case key
  // is tried first, and a blank or a number there falls through to the camel case key; a number
  // under the last key gives no reference, as it is not turned into text.
  const std::vector<Case> cases = {
      {"snake case trimmed", {{"carousel_id", " d1 "}}, "d1"},
      {"blank snake falls to camel", {{"carousel_id", "  "}, {"carouselId", "d2"}}, "d2"},
      {"number snake falls to camel", {{"carousel_id", 7}, {"carouselId", " d3"}}, "d3"},
      {"snake wins", {{"carousel_id", "a"}, {"carouselId", "b"}}, "a"},
      {"a number is none", {{"carouselId", 12345678}}, std::nullopt},
      {"nothing", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carousel_ref(c.args), c.want);
  }
}

TEST_F(CarouselToolsTest, CreateListAndGet) {
  // Trimming touches only the ends of the title, so the two spaces inside it stay. A blank aspect
  // is treated like a missing one and becomes "1:1".
  const Json spaced = h_create_carousel({{"fileId", "p1"}, {"title", "  Summer  drop "}, {"aspect", "   "}});
  EXPECT_EQ(spaced["carousel"]["title"], "Summer  drop");
  EXPECT_EQ(spaced["carousel"]["aspect"], "1:1");
  EXPECT_EQ(spaced["carousel"]["id"], spaced["carouselId"]);
  EXPECT_EQ(spaced["fileId"], "p1");
  EXPECT_EQ(spaced["note"],
            "An empty deck - add slides with add_carousel_slides, render text with render_carousel_slides, then "
            "place_carousel_on_board. Slides append by default; replace=true requires the deck's "
            "expected_updated_at. Deck edits do not touch the Board projection.");
  // An aspect of the wrong type also falls back to the default, while the next line shows that
  // free text such as "wide" is kept, trimmed, without a check against known ratios.
  EXPECT_EQ(h_create_carousel({{"fileId", "p1"}, {"title", "N"}, {"aspect", 45}})["carousel"]["aspect"], "1:1");
  EXPECT_EQ(h_create_carousel({{"fileId", "p1"}, {"title", "W"}, {"aspect", " wide "}})["carousel"]["aspect"], "wide");

  // Taken after the three successful creations, so the comparison below covers only the refused
  // ones.
  const std::string stored = test::slurp(file());
  // Null, blank and number titles must give the same refusal as the missing title tested after the
  // loop.
  for (const Json& title : {Json(nullptr), Json(" \t"), Json(5)}) {
    Json args = {{"fileId", "p1"}, {"title", title}};
    EXPECT_EQ(refusal_of([&] { h_create_carousel(args); }), (Refusal{400, "create_carousel requires title."}));
  }
  EXPECT_EQ(refusal_of([] { h_create_carousel({{"fileId", "p1"}}); }), (Refusal{400, "create_carousel requires title."}));
  EXPECT_EQ(test::slurp(file()), stored);

  // Registered directly in the store, with no image file behind it, to show that the list reports
  // the registered names.
  carousel::register_internal_asset("p1", "carousel-cutout-1.png");
  const Json listed = h_list_carousels({{"fileId", "p1"}});
  // Four decks: the fixture's own and the three created above. The refused calls added none, and
  // the fixture's deck comes first because it was created first.
  EXPECT_EQ(listed["count"], 4);
  EXPECT_EQ(listed["carousels"].size(), 4u);
  EXPECT_EQ(listed["carousels"][0]["id"], deck_);
  EXPECT_EQ(listed["internalAssetFilenames"], Json::array({"carousel-cutout-1.png"}));

  const Json got = h_get_carousel({{"fileId", "p1"}, {"carouselId", deck_}});
  // The single deck must equal its entry in the list, so both tools have to present a deck in the
  // same form.
  EXPECT_EQ(got, (Json{{"carousel", listed["carousels"][0]}, {"fileId", "p1"}}));
  EXPECT_EQ(refusal_of([] { h_get_carousel({{"fileId", "p1"}, {"carousel_id", " "}}); }),
            (Refusal{400, "get_carousel requires carousel_id."}));
  EXPECT_EQ(refusal_of([] { h_get_carousel({{"fileId", "p1"}, {"carousel_id", "nope"}}); }),
            (Refusal{404, "Carousel \"nope\" not found in this file \u2014 call list_carousels for the ids."}));
  // The project is resolved first.
  EXPECT_EQ(refusal_of([] { h_get_carousel({{"fileId", "zz"}}); }).status, 404);

  fs::remove(file());
  fs::remove(registry::project_dir_path("p1") / std::string(carousel::kInternalAssetsFile));
  // The backups have to go as well, so that no earlier copy of the decks is left to read from. The
  // list must then be empty, not an error.
  for (const fs::path& backup : fsutil::newest_backups(file())) fs::remove(backup);
  EXPECT_EQ(h_list_carousels({{"fileId", "p1"}}),
            (Json{{"carousels", Json::array()}, {"count", 0}, {"fileId", "p1"}, {"internalAssetFilenames", Json::array()}}));
}

TEST_F(CarouselToolsTest, AddRefusesInOrderAndStoresNothing) {
  const std::string stored = test::slurp(file());
  struct Case {
    const char* name;
    Json args;
    Refusal want;
  };
  // A valid slide. It stands first in several rows, so the refusal has to come from the second
  // slide, and its number shows that slides are counted from 1.
  const Json good = {{"kind", "image"}, {"asset_filename", "launch.jpg"}};
  // The reference comes first, then the slides array, then each slide's kind and asset. Assets are
  // checked on text slides too, and with exact letter case, so "hero.png" does not find
  // "Hero.png". The kind "video" passes the tool's own check for presence and is refused by the
  // store. A replace needs a stamp, 428 when it is missing and 409 when it is out of date.
  const std::vector<Case> cases = {
      {"no reference", {{"fileId", "p1"}, {"slides", {good}}}, {400, "add_carousel_slides requires carousel_id."}},
      {"no slides", {{"fileId", "p1"}, {"carousel_id", deck_}},
       {400, "add_carousel_slides requires a non-empty slides array."}},
      {"empty slides", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", Json::array()}},
       {400, "add_carousel_slides requires a non-empty slides array."}},
      {"slides an object", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", good}},
       {400, "add_carousel_slides requires a non-empty slides array."}},
      {"second without kind", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", {good, {{"headline", "x"}}}}},
       {400, "slide 2 requires kind (image|text)."}},
      {"blank kind", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", {{{"kind", "  "}}}}},
       {400, "slide 1 requires kind (image|text)."}},
      {"an element that is no object", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", {good, "image"}}},
       {400, "slide 2 requires kind (image|text)."}},
      {"text slide with an unknown asset",
       {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", {{{"kind", "text"}, {"assetFilename", "nope.png"}}}}},
       {404, no_asset("nope.png")}},
      {"asset in another case", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", {{{"kind", "image"}, {"asset_filename", "hero.png"}}}}},
       {404, no_asset("hero.png")}},
      {"kind judged by the store", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", {good, {{"kind", "video"}}}}},
       {400, "slide 2 kind must be one of image, text (got \"video\")."}},
      {"replace without a stamp", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", {good}}, {"replace", true}},
       {428, "Replacing a carousel requires expected_updated_at from get_carousel."}},
      {"stale stamp", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slides", {good}}, {"replace", true},
                       {"expectedUpdatedAt", "2020-01-01T00:00:00+00:00"}},
       {409, "Carousel changed since it was read \u2014 call get_carousel and rebuild from the latest deck."}},
      {"unknown deck", {{"fileId", "p1"}, {"carousel_id", "zzzzzzzz"}, {"slides", {good}}},
       {404, "Carousel \"zzzzzzzz\" not found in this file \u2014 call list_carousels for the ids."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { h_add_carousel_slides(c.args); }), c.want);
    // Checked after each row, so a row that stored its valid first slide before refusing the
    // second would be caught at once.
    EXPECT_EQ(test::slurp(file()), stored);
  }
}

TEST_F(CarouselToolsTest, AddReadsAliasesClampsAndReplacesUnderTheStamp) {
  // The first slide mixes both spellings: the blank asset_filename and the empty overlay_color
  // give way to their camel case forms. Because "replace" is a string here, the slides are
  // appended.
  const Json first = add({{"slides",
                           {{{"kind", " image "},
                             {"asset_filename", "  "},
                             {"assetFilename", " launch.jpg "},
                             {"overlay_size", "60"},
                             {"overlay_x", -1},
                             {"overlayY", 0.25},
                             {"overlay_font", "Inter"},
                             {"overlay_color", ""},
                             {"overlayColor", "black"},
                             {"overlayAlign", " left "},
                             {"headline", "  Big news  "},
                             {"body", 3},
                             {"status", " "}},
                            {{"kind", "text"}, {"overlay_size", 200}, {"sourceFilename", " src.png "}}}},
                          {"replace", "true"}});
  EXPECT_EQ(first["added"], 2);
  EXPECT_EQ(first["replaced"], false) << "only the boolean true replaces";
  EXPECT_EQ(first["carouselId"], deck_);
  const Json& a = first["carousel"]["slides"][0];
  EXPECT_EQ(a["kind"], "image");
  EXPECT_EQ(a["assetFilename"], "launch.jpg");
  // No source was given, so the asset's name is used for it as well.
  EXPECT_EQ(a["sourceFilename"], "launch.jpg");
  // Numeric text is read as a number, so "60" becomes 60. The position -1 is then raised to the
  // lower bound 0, while 0.25 is in range and stays.
  EXPECT_EQ(a["overlaySize"], 60.0);
  EXPECT_EQ(a["overlayX"], 0.0);
  EXPECT_EQ(a["overlayY"], 0.25);
  // An unknown font is dropped, not refused, and leaves null. The numeric body below is treated
  // the same way, and the blank status becomes "draft".
  EXPECT_TRUE(a["overlayFont"].is_null());
  EXPECT_EQ(a["overlayColor"], "black");
  EXPECT_EQ(a["overlayAlign"], "left");
  EXPECT_EQ(a["headline"], "Big news");
  EXPECT_TRUE(a["body"].is_null());
  EXPECT_EQ(a["status"], "draft");
  EXPECT_EQ(a["order"], 0);
  const Json& b = first["carousel"]["slides"][1];
  // A size of 200 is brought down to the upper bound, 96.
  EXPECT_EQ(b["overlaySize"], 96.0);
  // No image of this name exists in the project, so the source name, unlike the asset name, is
  // stored without being looked up.
  EXPECT_EQ(b["sourceFilename"], "src.png");
  EXPECT_TRUE(b["assetFilename"].is_null());
  EXPECT_FALSE(b.contains("template"));

  // Appending continues after the highest order.
  const Json more = add({{"slides", {{{"kind", "text"}, {"headline", "3"}}}}});
  EXPECT_EQ(more["carousel"]["slides"][2]["order"], 2);

  // Read after the append above, since every stored change gives the deck a new stamp and an
  // earlier one would be refused.
  const std::string stamp = h_get_carousel({{"fileId", "p1"}, {"carousel_id", deck_}})["carousel"]["updatedAt"];
  // The stamp is trimmed before it is compared, so the added spaces do no harm. The three old
  // slides go and numbering starts again at 0.
  const Json rebuilt = add({{"slides", {{{"kind", "image"}, {"asset_filename", "Hero.png"}}}},
                            {"replace", true},
                            {"expected_updated_at", " " + stamp + " "}});
  EXPECT_EQ(rebuilt["replaced"], true);
  ASSERT_EQ(rebuilt["carousel"]["slides"].size(), 1u);
  EXPECT_EQ(rebuilt["carousel"]["slides"][0]["order"], 0);
  // The same stamp again: the replace above has already moved the deck on, so the second use is a
  // conflict. This keeps two callers who read the same deck from overwriting each other.
  EXPECT_EQ(refusal_of([&] {
              add({{"slides", {{{"kind", "text"}}}}, {"replace", true}, {"expected_updated_at", stamp}});
            }).status,
            409);
}

TEST_F(CarouselToolsTest, ReorderPassesStringIdsUnchanged) {
  const Json added = add({{"slides", {{{"kind", "text"}}, {{"kind", "text"}}}}});
  const std::string s1 = added["carousel"]["slides"][0]["id"];
  const std::string s2 = added["carousel"]["slides"][1]["id"];
  const std::string stored = test::slurp(file());
  const std::string none = "reorder_carousel_slides requires a non-empty order array of slide ids.";
  struct Case {
    const char* name;
    Json args;
    Refusal want;
  };
  // Entries that are not strings are dropped first, so an order of only numbers counts as empty.
  // Slide ids are matched exactly: the padded id is unknown, although a padded carousel_id would
  // be trimmed.
  const std::vector<Case> cases = {
      {"no reference", {{"fileId", "p1"}, {"order", {s2, s1}}}, {400, "reorder_carousel_slides requires carousel_id."}},
      {"no order", {{"fileId", "p1"}, {"carousel_id", deck_}}, {400, none}},
      {"only numbers", {{"fileId", "p1"}, {"carousel_id", deck_}, {"order", {1, 2}}}, {400, none}},
      {"order a string", {{"fileId", "p1"}, {"carousel_id", deck_}, {"order", s1}}, {400, none}},
      {"padded id", {{"fileId", "p1"}, {"carousel_id", deck_}, {"order", {" " + s1, s2}}},
       {404, "No slide \" " + s1 + "\" in carousel \"" + deck_ + "\" \u2014 get_carousel lists the slide ids."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { h_reorder_carousel_slides(c.args); }), c.want);
    EXPECT_EQ(test::slurp(file()), stored);
  }
  // The number between the two ids is dropped and the rest still forms a complete order.
  const Json done = h_reorder_carousel_slides({{"fileId", "p1"}, {"carouselId", deck_}, {"order", {s2, 3, s1}}});
  EXPECT_EQ(done["carouselId"], deck_);
  EXPECT_EQ(done["fileId"], "p1");
  EXPECT_EQ(done["carousel"]["slides"][0]["id"], s2);
  EXPECT_EQ(done["carousel"]["slides"][1]["id"], s1);
  // The slides are renumbered by their new place, so the one that had order 0 now has 1.
  EXPECT_EQ(done["carousel"]["slides"][1]["order"], 1);
}

TEST_F(CarouselToolsTest, UpdateSlideReadsEachKeyByItsRule) {
  const Json added = add({{"slides", {{{"kind", "image"}, {"asset_filename", "launch.jpg"}, {"headline", "Old"},
                                       {"overlay_size", 50}, {"overlay_align", "left"}}}}});
  const std::string slide = added["carousel"]["slides"][0]["id"];
  // Sends one change and returns the slide as stored afterwards. The changes build on each other,
  // so later expectations depend on earlier calls. The slide is returned by value and so outlives
  // the answer it came from.
  const auto update = [&](Json extra) {
    Json args = {{"fileId", "p1"}, {"carousel_id", deck_}, {"slide_id", slide}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return h_update_carousel_slide(args)["carousel"]["slides"][0];
  };
  EXPECT_EQ(update({{"headline", nullptr}})["headline"], "") << "null clears to an empty text";
  // Text is stored with its spaces here, while adding a slide trims the headline. A number, as in
  // the next line, clears the text the way null does.
  EXPECT_EQ(update({{"headline", "  Padded  "}})["headline"], "  Padded  ");
  EXPECT_EQ(update({{"body", 7}})["body"], "");
  // A blank font does not clear the field; it gives way to the camel case key, as when adding.
  EXPECT_EQ(update({{"overlay_font", ""}, {"overlayFont", "editorial"}})["overlayFont"], "editorial");
  EXPECT_EQ(update({{"overlay_size", " 30 "}})["overlaySize"], 30.0);
  EXPECT_EQ(update({{"overlay_size", 200}})["overlaySize"], 96.0);
  // The null under overlay_size stops the search, so the 40 is not read and the 96 from the line
  // before remains. The status is what makes this a valid update, because the size alone would
  // leave no field to change.
  EXPECT_EQ(update({{"overlay_size", nullptr}, {"overlaySize", 40}, {"status", "approved"}})["overlaySize"], 96.0)
      << "the first present numeric key decides, here with nothing";
  EXPECT_EQ(update({{"overlay_x", -1}})["overlayX"], 0.0);
  // An alignment that is not accepted replaces the stored "left" with null; it neither keeps the
  // old value nor refuses the call.
  EXPECT_TRUE(update({{"overlay_align", "right"}})["overlayAlign"].is_null());
  const Json moved = update({{"assetFilename", " Hero.png "}, {"source_filename", "launch.jpg"}});
  EXPECT_EQ(moved["assetFilename"], "Hero.png");
  EXPECT_EQ(moved["sourceFilename"], "launch.jpg");
  // Still the status set a few calls earlier, which shows that keys left out of an update keep
  // their stored values.
  EXPECT_EQ(moved["status"], "approved");

  const std::string stored = test::slurp(file());
  struct Case {
    const char* name;
    Json args;
    Refusal want;
  };
  // Values that are dropped as unreadable do not count as changes, so a blank font or the size
  // "big" alone is refused as having nothing to change. An unknown asset refuses the whole update,
  // including the valid headline beside it. In the row with two unknown files the message names
  // the asset.
  const std::vector<Case> cases = {
      {"no deck", {{"fileId", "p1"}, {"slide_id", slide}, {"headline", "x"}}, {400, "update_carousel_slide requires carousel_id."}},
      {"no slide", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slideId", " "}, {"headline", "x"}},
       {400, "update_carousel_slide requires slide_id."}},
      {"only a blank font", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slide_id", slide}, {"overlay_font", "  "}},
       {400, "update_carousel_slide requires a field to change."}},
      {"numeric text that is no number", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slide_id", slide}, {"overlay_size", "big"}},
       {400, "update_carousel_slide requires a field to change."}},
      {"unknown asset beside a headline",
       {{"fileId", "p1"}, {"carousel_id", deck_}, {"slide_id", slide}, {"headline", "x"}, {"asset_filename", "nope.png"}},
       {404, no_asset("nope.png")}},
      {"asset looked up before source",
       {{"fileId", "p1"}, {"carousel_id", deck_}, {"slide_id", slide}, {"source_filename", "s.png"}, {"asset_filename", "a.png"}},
       {404, no_asset("a.png")}},
      {"unknown slide", {{"fileId", "p1"}, {"carousel_id", deck_}, {"slide_id", "zz"}, {"headline", "x"}},
       {404, "No slide \"zz\" in carousel \"" + deck_ + "\" \u2014 get_carousel lists the slide ids."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { h_update_carousel_slide(c.args); }), c.want);
    EXPECT_EQ(test::slurp(file()), stored);
  }
}

// Board placement reads real images: a.png and b.png join the fixture's two.
class BoardCarouselTest : public CarouselToolsTest {
 protected:
  // Runs after the base constructor, so project and deck already exist. Unlike the base fixture's
  // text files, these hold real PNG data.
  BoardCarouselTest() {
    const fs::path images = registry::project_dir_path("p1") / "images";
    for (const char* name : {"a.png", "b.png"}) test::spit(images / name, *zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {}));
  }
  // Loads the board afresh and returns the image names of one deck's slides in board order. A
  // slide without an image shows as "-", so it is still counted.
  static std::vector<std::string> slide_items(const std::string& deck) {
    std::vector<std::string> out;
    for (const board::BoardItem& item : board::load_board("p1").items) {
      if (item.id.starts_with("carousel-" + deck + "-slide-")) out.push_back(item.src.value_or("-"));
    }
    return out;
  }
  // Compares the whole id, because the slide items begin with the same text and would be counted
  // too under a prefix test.
  static int frames(const std::string& deck) {
    int n = 0;
    for (const board::BoardItem& item : board::load_board("p1").items) n += item.id == "carousel-" + deck ? 1 : 0;
    return n;
  }
  // "(none)" means that the deck has no frame and "-" that its frame has no text, so the two cases
  // stay apart in a failure.
  static std::string frame_text(const std::string& deck) {
    for (const board::BoardItem& item : board::load_board("p1").items) {
      if (item.id == "carousel-" + deck) return item.text.value_or("-");
    }
    return "(none)";
  }
};

TEST_F(BoardCarouselTest, CreateBoardCarouselReadsNamesAndPlaces) {
  // The number among the names is skipped, leaving two slides, and the padded title is trimmed for
  // both the deck and its frame.
  const Json made = h_create_board_carousel({{"fileId", "p1"}, {"title", " Trip "}, {"asset_filenames", {"a.png", 7, "b.png"}}});
  const std::string id = made["carouselId"];
  EXPECT_EQ(made["placed"], 2);
  EXPECT_EQ(made["skipped"], Json::array());
  ASSERT_EQ(made["carousel"]["slides"].size(), 2u);
  EXPECT_EQ(made["carousel"]["slides"][1]["sourceFilename"], "b.png");
  EXPECT_EQ(made["carousel"]["title"], "Trip");
  EXPECT_EQ(slide_items(id), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(frame_text(id), "Trip");

  // An empty array under the snake case key gives way to the camel case one. The string "false"
  // still places the deck.
  const Json camel = h_create_board_carousel(
      {{"fileId", "p1"}, {"title", "C"}, {"asset_filenames", Json::array()}, {"assetFilenames", {"a.png"}}, {"place", "false"}});
  EXPECT_EQ(camel["carousel"]["slides"].size(), 1u);
  EXPECT_EQ(camel["placed"], 1) << "only the boolean false skips the board";
  // The deck is created as usual, but no frame reaches the board. The skipped list is empty too,
  // since no slide was tried.
  const Json unplaced = h_create_board_carousel({{"fileId", "p1"}, {"title", "U"}, {"asset_filenames", {"a.png"}}, {"place", false}});
  EXPECT_EQ(unplaced["placed"], 0);
  EXPECT_EQ(unplaced["skipped"], Json::array());
  EXPECT_EQ(frames(unplaced["carouselId"]), 0);

  const std::string stored = test::slurp(file());
  struct Case {
    const char* name;
    Json args;
    Refusal want;
  };
  // Names are matched untrimmed, so " b.png" is unknown although b.png exists. That row begins
  // with a valid name, which shows that all names are checked before a deck is created.
  const std::vector<Case> cases = {
      {"blank title", {{"fileId", "p1"}, {"title", " "}, {"asset_filenames", {"a.png"}}}, {400, "create_board_carousel requires title."}},
      {"no names", {{"fileId", "p1"}, {"title", "T"}, {"asset_filenames", {1, 2}}},
       {400, "create_board_carousel requires a non-empty asset_filenames array."}},
      {"an empty name", {{"fileId", "p1"}, {"title", "T"}, {"asset_filenames", {""}}}, {404, no_asset("")}},
      {"an unknown second name", {{"fileId", "p1"}, {"title", "T"}, {"asset_filenames", {"a.png", " b.png"}}},
       {404, no_asset(" b.png")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { h_create_board_carousel(c.args); }), c.want);
    EXPECT_EQ(test::slurp(file()), stored) << "nothing created";
  }
}

TEST_F(BoardCarouselTest, PlaceListsSkippedSlidesAndARepeatKeepsOneGroup) {
  EXPECT_EQ(refusal_of([] { h_place_carousel_on_board({{"fileId", "p1"}}); }),
            (Refusal{400, "place_carousel_on_board requires carousel_id."}));
  EXPECT_EQ(refusal_of([&] { h_place_carousel_on_board({{"fileId", "p1"}, {"carousel_id", deck_}}); }),
            (Refusal{400, "This carousel has no slides - add_carousel_slides first."}));

  // Stored straight into the file: equal orders, a blank text asset, an image without one, and an
  // image whose file is gone.
  carousel::Carousel deck = carousel::get("p1", deck_);
  // A blank title checks the fallback: the frame further down is labelled "Carousel".
  deck.title = "  ";
  // Builds a stored slide directly, which allows states that the add tool refuses, such as the
  // kind "video" or an asset whose file is missing.
  const auto slide = [](std::string id, std::uint32_t order, std::string kind, std::optional<std::string> asset) {
    carousel::CarouselSlide s;
    s.id = std::move(id);
    s.order = order;
    s.kind = std::move(kind);
    s.asset_filename = std::move(asset);
    return s;
  };
  fs::remove(registry::project_dir_path("p1") / "images" / "launch.jpg");
  // The stored order differs from the swipe order on purpose. Sorted by their numbers the slides
  // run gone, t, b, a, i, with b and a sharing order 2.
  deck.slides = {slide("gone", 0, "image", "launch.jpg"), slide("b", 2, "image", " b.png "), slide("t", 1, "text", "  "),
                 slide("a", 2, "image", "a.png"), slide("i", 3, "video", std::nullopt)};
  {
    // The store's lock is held around the save. The inner block releases it before the tool runs,
    // because a std::mutex cannot be locked twice by the same thread.
    const std::lock_guard<std::mutex> held(carousel::write_lock());
    carousel::save("p1", {deck});
  }
  const Json placed = h_place_carousel_on_board({{"fileId", "p1"}, {"carouselId", deck_}});
  // Only b and a are placed. The asset " b.png " is trimmed before the lookup, so it finds the
  // file.
  EXPECT_EQ(placed["placed"], 2);
  // Slides without an asset come first, in swipe order, and those whose file is gone follow, which
  // is why order 0 stands last. The "video" slide gets the wording for images, so each kind other
  // than text is treated as one.
  EXPECT_EQ(placed["skipped"],
            (Json::array({{{"order", 1}, {"reason", "text slide has no rendered asset - run render_carousel_slides first."}, {"slideId", "t"}},
                          {{"order", 3}, {"reason", "image slide has no asset assigned."}, {"slideId", "i"}},
                          {{"order", 0}, {"reason", "assigned asset is no longer present in this file."}, {"slideId", "gone"}}})));
  EXPECT_EQ(placed["note"], "The carousel's Board projection was updated; unresolved slides are listed in skipped.");
  ASSERT_EQ(placed["items"].size(), 2u);
  EXPECT_EQ(placed["items"][0]["src"], "b.png") << "equal orders keep their stored order";
  EXPECT_EQ(placed["items"][1]["src"], "a.png");
  EXPECT_EQ(placed["items"][0]["id"], "carousel-" + deck_ + "-slide-b");
  EXPECT_EQ(frame_text(deck_), "Carousel");

  // A repeat after a reorder updates the same group.
  deck.slides = {slide("a", 0, "image", "a.png"), slide("b", 1, "image", "b.png")};
  {
    // Saves the deck with its two usable slides swapped and the others removed, again under the
    // lock and released before the next call.
    const std::lock_guard<std::mutex> held(carousel::write_lock());
    carousel::save("p1", {deck});
  }
  const Json again = h_place_carousel_on_board({{"fileId", "p1"}, {"carousel_id", deck_}});
  EXPECT_EQ(again["skipped"], Json::array());
  EXPECT_EQ(again["note"],
            "The carousel's resolved slides are on the Board in swipe order. Repeating this call updates the same projection.");
  // Still one frame after two placements, so the ids built from the deck and slide ids matched the
  // existing items. The slides have also changed places, from b, a to a, b.
  EXPECT_EQ(frames(deck_), 1);
  EXPECT_EQ(slide_items(deck_), (std::vector<std::string>{"a.png", "b.png"}));
}

TEST_F(CarouselToolsTest, TheFiveToolsAnswerThroughTheDispatcher) {
  install_looks_planner_carousels_handlers();
  // Returns the whole envelope, so the refusal at the end of the test can be examined as well. A
  // failed dispatch gives an empty object.
  const auto call = [](const char* tool, Json args) {
    auto r = first_party_mcp::call_tool_at_with_design_context("zorv-design", tool, std::move(args),
                                                               account_boundary::generation(), std::nullopt);
    EXPECT_TRUE(r) << tool;
    return r.value_or(Json::object());
  };
  // For calls that must succeed: checks the error flag and then parses the tool's JSON out of the
  // text content. Printing the value shows the refusal when one comes unexpectedly.
  const auto ok = [&](const char* tool, Json args) {
    const Json value = call(tool, std::move(args));
    EXPECT_FALSE(value.value("isError", false)) << tool << ": " << value;
    return Json::parse(value["content"][0]["text"].get<std::string>());
  };
  const std::string id = ok("create_carousel", {{"fileId", "p1"}, {"title", "Flow"}, {"aspect", "4:5"}})["carouselId"];
  const Json added = ok("add_carousel_slides", {{"fileId", "p1"},
                                                {"carousel_id", id},
                                                {"slides", {{{"kind", "image"}, {"asset_filename", "launch.jpg"}},
                                                            {{"kind", "text"}, {"headline", "Copy"}}}}});
  EXPECT_EQ(added["added"], 2);
  const std::string a = added["carousel"]["slides"][0]["id"];
  const std::string b = added["carousel"]["slides"][1]["id"];
  // The fixture's own deck and the one created here.
  EXPECT_EQ(ok("list_carousels", {{"fileId", "p1"}})["count"], 2);
  EXPECT_EQ(ok("reorder_carousel_slides", {{"fileId", "p1"}, {"carousel_id", id}, {"order", {b, a}}})["carousel"]["slides"][0]["id"], b);
  const Json got = ok("get_carousel", {{"fileId", "p1"}, {"carousel_id", id}});
  EXPECT_EQ(got["carousel"]["aspect"], "4:5");
  // The image slide was added first and now stands second, so the new order was stored. The update
  // after this names it by id and finds it at index 1 too.
  EXPECT_EQ(got["carousel"]["slides"][1]["assetFilename"], "launch.jpg");
  EXPECT_EQ(ok("update_carousel_slide", {{"fileId", "p1"}, {"carousel_id", id}, {"slide_id", a}, {"status", "ready"}})
                ["carousel"]["slides"][1]["status"],
            "ready");
  const Json refused = call("get_carousel", {{"fileId", "p1"}});
  // What a direct call throws becomes an answer here: the dispatcher sets isError and carries the
  // same message in its text.
  EXPECT_EQ(refused["isError"], true);
  EXPECT_NE(refused.dump().find("get_carousel requires carousel_id."), std::string::npos) << refused;
  // Only this test of the fixture registers handlers, so it removes them itself and the destructor
  // has nothing to undo.
  first_party_mcp::reset_handler_families();
}

}  // namespace
}  // namespace carousel_tools_test
}  // namespace zorv::looks

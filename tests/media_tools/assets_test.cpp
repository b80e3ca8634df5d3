// list_assets, tag_assets, untag_assets and update_asset over a project on disk: the rows and
// their ten keys, tag-name matching (ASCII case only, untrimmed names, duplicates in one call,
// empty names), the palette of created tags, the filename and notes fallbacks, numbered and
// unchanged rename targets, notes-only updates, the refusals in their order, the four tools
// through the dispatcher, and a crash sweep over a rename with notes.
#include "media_tools/assets.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_tools/install.hpp"
#include "registry/assets.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "registry/tags.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp::assets_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
namespace user_tags = registry::user_tags;

// Returns the message of the AppError that f throws. A call that returns normally yields "(no
// error)", so a refusal that fails to happen shows up as a text mismatch instead of passing
// unnoticed. Exceptions of other types are not caught here and reach the test runner.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

// Gives each test one fresh project and the path of its images folder. Tests put bytes into that
// folder directly, while sidecars, versions and tags go in through the registry functions, so the
// handlers meet the same mix of files and stored records that they read in use.
class MediaToolsAssets : public test::TempRootTest {
 protected:
  void SetUp() override {
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
    images_ = project_images_dir(project_);
  }
  // Takes the arguments by value and sets fileId last, so it replaces a fileId the caller might
  // have put in. The argument has to be an object or null: indexing any other JSON type by a
  // string key throws.
  Json args(Json extra) const {
    extra["fileId"] = project_;
    return extra;
  }
  void put(const std::string& name, const std::string& bytes) const { test::spit(images_ / name, bytes); }
  // Loads anew on each call. A test that compares several fields of one state keeps the result in
  // a local, so that its indexes and ids belong to the same load.
  user_tags::TagData tags() const { return user_tags::load(project_); }
  // Compares names byte for byte, without the case folding the tools apply, and returns the first
  // match. A tag stored under another spelling therefore comes back as nullopt.
  std::optional<user_tags::UserTag> tag_named(const std::string& name) const {
    for (const auto& t : tags().tags) {
      if (t.name == name) return t;
    }
    return std::nullopt;
  }

  std::string project_;
  fs::path images_;
};

TEST_F(MediaToolsAssets, ListsEveryAssetWithTheTenKeysInTheStoresOrder) {
  // Comparing the whole answer also catches an unexpected key. A project without assets gives an
  // empty array and a count of 0, not null or a refusal.
  const Json empty = h_list_assets(args(Json::object()));
  EXPECT_EQ(empty, (Json{{"assets", Json::array()},
                         {"count", 0},
                         {"fileId", project_},
                         {"note", "Filenames are the identifiers generate's references and board photo srcs take."}}));

  put("shot.png", "12345");
  put("cover.jpg", "c");
  put("render_a.png", "rr");
  put("archive", "zz");
  // The sidecar supplies the tags and description of the row. Its colour has no key among the ten,
  // so "#aabbcc" must not appear in the listing.
  registry::save_asset_tags(project_, "shot.png", {"warm"}, {"#aabbcc"}, "Harbour at dawn");
  registry::mutate_versions(project_, [](registry::VersionsMap& v) {
    v["shot.png"] = registry::AssetVersion{"g1", 2};
    return true;
  });

  const Json out = h_list_assets(args(Json::object()));
  const std::vector<types::AssetEntry> rows = registry::list_project_assets(project_);
  // The row count is asserted fatally before the loop below uses indexes into both lists; the
  // second assertion fixes the number at the four files put above.
  ASSERT_EQ(out["count"], rows.size());
  ASSERT_EQ(out["assets"].size(), 4u);
  const std::set<std::string> keys = {"boardItemId", "description", "filename", "name", "origin",
                                      "sizeBytes", "status", "tags", "versionGroupId", "versionNo"};
  // The expected order is taken from list_project_assets rather than spelled out, so this loop
  // holds the tool to the store's order whatever that is.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = out["assets"][i];
    // Collecting the keys into a set and comparing for equality catches a missing key as well as
    // an added one, which looking up the ten keys singly would not.
    std::set<std::string> got;
    for (const auto& [key, value] : row.items()) got.insert(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(row["filename"], rows[i].filename) << "the store's order";
  }
  // Looks a row up by filename so that the checks below do not depend on the listing order. An
  // absent file gives a null Json, which cannot equal the full row expected for shot.png.
  auto row_of = [&](const std::string& filename) {
    for (const Json& row : out["assets"]) {
      if (row["filename"] == filename) return row;
    }
    return Json();
  };
  // The row joins three sources: sizeBytes 5 comes from the file "12345", tags and description
  // from the sidecar, and group g1 with number 2 from the versions map. The name is the filename
  // without its extension.
  EXPECT_EQ(row_of("shot.png"), (Json{{"boardItemId", nullptr},
                                      {"description", "Harbour at dawn"},
                                      {"filename", "shot.png"},
                                      {"name", "shot"},
                                      {"origin", "uploaded"},
                                      {"sizeBytes", 5},
                                      {"status", nullptr},
                                      {"tags", {"warm"}},
                                      {"versionGroupId", "g1"},
                                      {"versionNo", 2}}));
  // The origin differs by filename here: cover.jpg gives "cover", render_a.png gives "render" and
  // shot.png gave "uploaded".
  EXPECT_EQ(row_of("cover.jpg")["origin"], "cover");
  EXPECT_EQ(row_of("render_a.png")["origin"], "render");
  // Without a dot there is no extension to cut, so the name is the whole filename. A file with
  // neither sidecar nor version still has those keys, as an empty array and null.
  EXPECT_EQ(row_of("archive")["name"], "archive");
  EXPECT_EQ(row_of("archive")["tags"], Json::array());
  EXPECT_EQ(row_of("archive")["versionNo"], nullptr);
}

TEST_F(MediaToolsAssets, TagNamesMatchIgnoringAsciiCaseOnlyAndMissingTagsAreCreated) {
  // A created tag is the last element of the list that create returns, which is why back() gives
  // its id. The same appending order lets the test find new tags by position further down.
  const std::string red = user_tags::create(project_, "Red", "#ff0000", "Colour").tags.back().id;
  // The bytes C3 8F are "Ï" and the request sends C3 AF, "ï". They differ only in case, but
  // outside ASCII, so they must count as two names.
  const std::string ile = user_tags::create(project_, "\xC3\x8Fle", "#00ff00", "Place").tags.back().id;
  const std::string green = user_tags::create(project_, "Green", "#00ff00", "Colour").tags.back().id;
  // The count before the call is also the index of the first tag the call creates.
  const std::size_t before = tags().tags.size();

  // The numbers and the boolean are dropped from both lists. Seven tag names remain: "red" finds
  // the existing tag, and the other six lead to four new ones because "blue" and the second empty
  // name reuse tags created earlier in the same call.
  const Json out = h_tag_assets(
      args({{"filenames", {"a.png", 3, "ghost.png"}},
            {"tags", {"red", "\xC3\xAFle", " Green ", "Blue", "blue", "", "", true}}}),
      true);
  const user_tags::TagData data = tags();
  // New: "ïle" (non-ASCII case differs), "Green" again (the padded name never matches a trimmed
  // one), "Blue" once for both spellings, and one empty name.
  ASSERT_EQ(data.tags.size(), before + 4);
  const std::string ile_lower = data.tags[before].id;
  // The stored name is trimmed to "Green" while matching uses the name as sent, with its spaces.
  // That is how a second tag called "Green" with its own id arises beside the first.
  const std::string green2 = data.tags[before + 1].id;
  const std::string blue = data.tags[before + 2].id;
  const std::string blank = data.tags[before + 3].id;
  EXPECT_EQ(data.tags[before].name, "\xC3\xAFle");
  EXPECT_EQ(data.tags[before + 1].name, "Green");
  EXPECT_NE(green2, green);
  EXPECT_EQ(data.tags[before + 2].name, "Blue");
  EXPECT_EQ(data.tags[before + 3].name, "");
  EXPECT_NE(ile_lower, ile);
  for (std::size_t i = before; i < data.tags.size(); ++i) EXPECT_EQ(data.tags[i].category, "Custom");

  // The answer has one row per name sent, in the order sent and in the caller's spelling, so
  // "Blue" and "blue" both appear with one id. The stored names are those in data.tags.
  EXPECT_EQ(out, (Json{{"fileId", project_},
                       {"filenames", {"a.png", "ghost.png"}},
                       {"missingTags", Json::array()},
                       {"tagged",
                        {{{"id", red}, {"name", "red"}},
                         {{"id", ile_lower}, {"name", "\xC3\xAFle"}},
                         {{"id", green2}, {"name", " Green "}},
                         {{"id", blue}, {"name", "Blue"}},
                         {{"id", blue}, {"name", "blue"}},
                         {{"id", blank}, {"name", ""}},
                         {{"id", blank}, {"name", ""}}}}}));
  // Filenames are not checked against the folder; each file got every id once.
  for (const char* file : {"a.png", "ghost.png"}) {
    EXPECT_EQ(data.assignments.at(file),
              (std::vector<std::string>{red, ile_lower, green2, blue, blank}))
        << file;
    // The revision rises once per id added, not once per call: five distinct ids from seven names
    // give 5.
    EXPECT_EQ(data.assignment_revisions.at(file), 5u) << file;
  }
}

TEST_F(MediaToolsAssets, CreatedTagsTakeThePaletteColourOfTheCountRead) {
  // A fresh project holds its system tag; each create counts the tags read just before it.
  const std::size_t start = tags().tags.size();
  std::vector<std::string> names;
  // Nine names are one more than the eight colours, so the palette has to wrap within this single
  // call.
  for (int i = 0; i < 9; ++i) names.push_back("T" + std::to_string(i));
  (void)h_tag_assets(args({{"filenames", {"a.png"}}, {"tags", names}}), true);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::optional<user_tags::UserTag> t = tag_named(names[i]);
    ASSERT_TRUE(t) << names[i];
    // With a start of 1, T0 takes palette entry 1, T6 takes entry 7 and T7 takes (1 + 7) % 8 = 0,
    // the first colour again.
    EXPECT_EQ(t->color, kNewTagPalette[(start + i) % 8]) << names[i];
  }
  const user_tags::TagData data = tags();
  // The fifth tag of a project is "#06b6d4", the ninth "#f43f5e" again.
  std::vector<std::string> colours;
  // These positions count the system tag too, so index 4 is T3 and index 8 is T7 when one tag
  // existed at the start.
  for (const auto& t : data.tags) colours.push_back(t.color);
  EXPECT_EQ(colours[4], "#06b6d4");
  EXPECT_EQ(colours[8], "#f43f5e");
}

TEST_F(MediaToolsAssets, UntaggingReportsMissingNamesAndWritesNothingForThem) {
  // Nothing matches: no tag file is even written.
  const Json none = h_tag_assets(args({{"filenames", {"a.png"}}, {"tags", {"Nope", "nope "}}}), false);
  // Missing names are reported in the caller's spelling and one by one: "nope " keeps its trailing
  // space and is not merged with "Nope".
  EXPECT_EQ(none, (Json{{"fileId", project_},
                        {"filenames", {"a.png"}},
                        {"missingTags", {"Nope", "nope "}},
                        {"untagged", Json::array()}}));
  EXPECT_FALSE(fs::exists(user_tags::path(project_)));

  const Json tagged = h_tag_assets(args({{"filenames", {"a.png", "b.png"}}, {"tags", {"Red"}}}), true);
  const std::string red = tagged["tagged"][0]["id"];
  // Tagging again changes nothing: the revisions stay.
  (void)h_tag_assets(args({{"filenames", {"a.png"}}, {"tags", {"RED"}}}), true);
  // The first tagging raised the revision to 1. "RED" resolves to the same tag, which a.png
  // already carries, so there is nothing to add and no new revision.
  EXPECT_EQ(tags().assignment_revisions.at("a.png"), 1u);

  // One unknown name does not refuse the call: "red" is removed and "Gone" is only reported.
  // Tagging would have created "Gone" instead.
  const Json out = h_tag_assets(args({{"filenames", {"a.png"}}, {"tags", {"red", "Gone"}}}), false);
  EXPECT_EQ(out, (Json{{"fileId", project_},
                       {"filenames", {"a.png"}},
                       {"missingTags", {"Gone"}},
                       {"untagged", {{{"id", red}, {"name", "red"}}}}}));
  const user_tags::TagData data = tags();
  // Losing its last tag removes the file's entry from assignments rather than leaving an empty
  // list. The revision outlives the entry and goes on from 1 to 2, so the change remains visible
  // in the count.
  EXPECT_FALSE(data.assignments.contains("a.png"));
  EXPECT_EQ(data.assignment_revisions.at("a.png"), 2u);
  // The same tag on b.png stays, since untagging works on the named files and not on the tag.
  EXPECT_EQ(data.assignments.at("b.png"), std::vector<std::string>{red});
  // Removing a tag the file does not carry leaves its revision.
  (void)h_tag_assets(args({{"filenames", {"a.png"}}, {"tags", {"red"}}}), false);
  EXPECT_EQ(tags().assignment_revisions.at("a.png"), 2u);
  EXPECT_EQ(tags().tags.size(), data.tags.size());
}

TEST_F(MediaToolsAssets, TheFilenameListAndItsFallbacks) {
  struct Case {
    Json call;
    std::optional<Json> filenames;  // none: refused
  };
  // The first source that yields a name wins: strings in the filenames array, then filename, then
  // asset. Array entries are taken untrimmed, even an empty one, while filename is trimmed. An
  // array without strings, or a filenames value that is not an array, counts as absent. The braces
  // in Json{"x.png"} make a one-element array.
  const std::vector<Case> cases = {
      {{{"filenames", {" a.png", ""}}, {"filename", "x.png"}}, Json{" a.png", ""}},
      {{{"filenames", Json::array()}, {"filename", " x.png "}}, Json{"x.png"}},
      {{{"filenames", {3, false}}, {"filename", "  "}, {"asset", "y.png"}}, Json{"y.png"}},
      {{{"filenames", "a.png"}, {"asset", "z.png"}}, Json{"z.png"}},
      {{{"filename", 5}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    // Both directions share these rules and differ only in the tool name inside the refusal.
    // Adding runs first, which creates "Red" for the removal that follows.
    for (const bool add : {true, false}) {
      Json call = c.call;
      // A usable tag name is present in each case, so a refusal here can come only from the
      // filenames.
      call["tags"] = {"Red"};
      if (c.filenames) {
        EXPECT_EQ(h_tag_assets(args(call), add)["filenames"], *c.filenames) << call.dump();
      } else {
        EXPECT_EQ(error_of([&] { h_tag_assets(args(call), add); }),
                  std::string("request rejected (400): ") + (add ? "tag_assets" : "untag_assets") +
                      " requires filenames and at least one tag.");
      }
    }
  }
  // No tag name: refused whatever the filenames.
  for (const Json& names : {Json::array(), Json{1, nullptr}, Json("Red")}) {
    // An empty array, an array of non-strings and a bare string all hold no tag name. An empty
    // string inside an array is different: it counts as a name, as the matching test shows.
    EXPECT_EQ(error_of([&] { h_tag_assets(args({{"filenames", {"a.png"}}, {"tags", names}}), true); }),
              "request rejected (400): tag_assets requires filenames and at least one tag.");
  }
}

TEST_F(MediaToolsAssets, RenamesNeverOverwriteAndReportTheStoresFinalName) {
  put("shot.png", "shot-bytes");
  put("hero.png", "hero-bytes");
  // The sidecar and the user tag assigned next are separate records keyed by filename, so a rename
  // has to carry both along with the file.
  registry::save_asset_tags(project_, "shot.png", {"warm"}, {"#112233"}, "Old notes");
  const std::string red =
      h_tag_assets(args({{"filenames", {"shot.png"}}, {"tags", {"Red"}}}), true)["tagged"][0]["id"];

  // Both values are trimmed. The extension comes from the old file, giving hero.png as the target;
  // that name is taken, so numbering begins at (2).
  const Json out = h_update_asset(args({{"filename", " shot.png "}, {"name", " hero "}}));
  EXPECT_EQ(out, (Json{{"fileId", project_},
                       {"filename", "shot.png"},
                       {"notesSet", false},
                       {"renamedTo", "hero (2).png"}}));
  // Contents are checked under both names, because the right filename alone would not show whether
  // the two files were swapped or one was overwritten.
  EXPECT_EQ(test::slurp(images_ / "hero (2).png"), "shot-bytes");
  EXPECT_EQ(test::slurp(images_ / "hero.png"), "hero-bytes");
  EXPECT_FALSE(fs::exists(images_ / "shot.png"));
  // The sidecar lives under the new name with its tags, colours and old notes.
  const registry::AssetTags moved = registry::load_asset_tags(project_, "hero (2).png");
  EXPECT_EQ(moved, (registry::AssetTags{{"warm"}, {"#112233"}, "Old notes"}));
  EXPECT_EQ(tags().assignments.at("hero (2).png"), std::vector<std::string>{red});

  // The next one is numbered on; a rename to the current name moves nothing.
  put("other.png", "o");
  // The file is named through asset here. With hero.png and hero (2).png both present, the next
  // free number is 3.
  EXPECT_EQ(h_update_asset(args({{"asset", "other.png"}, {"name", "hero"}}))["renamedTo"], "hero (3).png");
  // The file's own name must not count as taken; otherwise this call would number hero.png on,
  // away from its own name.
  EXPECT_EQ(h_update_asset(args({{"filename", "hero.png"}, {"name", "hero"}}))["renamedTo"], "hero.png");
  EXPECT_EQ(test::slurp(images_ / "hero.png"), "hero-bytes");

  // A filename without a dot: the store keeps its own rule for the extension (png), and the
  // answer names the file that exists.
  put("archive", "a");
  const Json plain = h_update_asset(args({{"filename", "archive"}, {"name", "x"}}));
  EXPECT_EQ(plain["renamedTo"], "x.png");
  EXPECT_TRUE(fs::exists(images_ / "x.png"));
}

TEST_F(MediaToolsAssets, NotesAloneOrThroughTheirAliasKeepTagsAndColours) {
  put("hero.png", "h");
  registry::save_asset_tags(project_, "hero.png", {"warm", "dusk"}, {"#112233"}, "Old notes");
  // Without a name nothing is moved and renamedTo is null rather than the unchanged filename. The
  // notes are stored trimmed.
  const Json out = h_update_asset(args({{"filename", "hero.png"}, {"notes", "  New notes "}}));
  EXPECT_EQ(out, (Json{{"fileId", project_},
                       {"filename", "hero.png"},
                       {"notesSet", true},
                       {"renamedTo", nullptr}}));
  // The description is one field of a sidecar that also holds tags and colours, so an update has
  // to carry those two over from the stored sidecar.
  EXPECT_EQ(registry::load_asset_tags(project_, "hero.png"),
            (registry::AssetTags{{"warm", "dusk"}, {"#112233"}, "New notes"}));

  (void)h_update_asset(args({{"filename", "hero.png"}, {"notes", " "}, {"description", "From alias"}}));
  // Blank notes do not clear the description and do not block the alias: the text in description
  // is used in their place.
  EXPECT_EQ(registry::load_asset_tags(project_, "hero.png").description, "From alias");

  // A name with blank notes keeps the old description under the new name.
  const Json renamed = h_update_asset(args({{"filename", "hero.png"}, {"name", "lead"}, {"notes", ""}}));
  // The rename alone satisfies the rule that something must change. Empty notes count as not
  // given, so notesSet is false and "From alias" moves on to lead.png.
  EXPECT_EQ(renamed["notesSet"], false);
  EXPECT_EQ(registry::load_asset_tags(project_, "lead.png"),
            (registry::AssetTags{{"warm", "dusk"}, {"#112233"}, "From alias"}));

  // A file without a sidecar gets one with the notes only.
  put("bare.png", "b");
  (void)h_update_asset(args({{"filename", "bare.png"}, {"description", "Only notes"}}));
  EXPECT_EQ(registry::load_asset_tags(project_, "bare.png"), (registry::AssetTags{{}, {}, "Only notes"}));
}

TEST_F(MediaToolsAssets, UpdateRefusalsComeInOrderAndChangeNothing) {
  put("hero.png", "h");
  // A directory with an image-like name sits in the folder so that the existence check is seen to
  // accept files only.
  fs::create_directories(images_ / "folder.png");
  // Taken after the fixture files are in place and compared once at the end, so a write made by
  // any one of the refused calls would show.
  const auto before = test::file_tree(root());
  struct Case {
    Json call;
    std::string error;
  };
  // A missing filename is refused even when a name is given, and blank or non-string values count
  // as not passed. The 404 text carries the trimmed filename. The last case passes those checks
  // and is refused for its target name, with an io error instead of a numbered rejection.
  const std::vector<Case> cases = {
      {Json::object(), "request rejected (400): update_asset requires filename."},
      {{{"filename", "  "}, {"asset", 4}, {"name", "x"}}, "request rejected (400): update_asset requires filename."},
      {{{"filename", "hero.png"}}, "request rejected (400): update_asset changes nothing unless you pass name and/or notes."},
      {{{"filename", "hero.png"}, {"name", " "}, {"notes", ""}, {"description", 3}},
       "request rejected (400): update_asset changes nothing unless you pass name and/or notes."},
      {{{"filename", " gone.png "}, {"name", "x"}},
       "request rejected (404): No asset named \"gone.png\" in this file - list_assets shows filenames."},
      {{{"filename", "folder.png"}, {"notes", "n"}},
       "request rejected (404): No asset named \"folder.png\" in this file - list_assets shows filenames."},
      // Only names directly in the images folder: never a file beside or above it.
      {{{"filename", "../project.json"}, {"notes", "n"}},
       "request rejected (404): No asset named \"../project.json\" in this file - list_assets shows filenames."},
      {{{"filename", "hero.png"}, {"name", "a/b"}}, "io: Invalid name: \"a/b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { h_update_asset(args(c.call)); }), c.error) << c.call.dump();
  }
  EXPECT_EQ(test::file_tree(root()), before);
}

TEST_F(MediaToolsAssets, TheFourToolsThroughTheDispatcher) {
  install_media_tools_handlers();
  put("hero.png", "h");
  // Adds fileId as the direct tests do and reads the account generation at the time of the call. A
  // refusal by a tool comes back as a normal value with isError set, so value() does not throw for
  // it.
  auto call = [&](const char* tool, Json arguments) {
    return call_tool_at_with_design_context("zorv-media", tool, args(std::move(arguments)),
                                            account_boundary::generation(), std::nullopt)
        .value();
  };
  EXPECT_EQ(call("list_assets", Json::object())["structuredContent"]["count"], 1);
  const Json tagged = call("tag_assets", {{"filenames", {"hero.png"}}, {"tags", {"Selects"}}});
  EXPECT_EQ(tagged["structuredContent"]["tagged"][0]["name"], "Selects");
  EXPECT_EQ(tags().assignments.at("hero.png"),
            std::vector<std::string>{tagged["structuredContent"]["tagged"][0]["id"].get<std::string>()});
  // The lower-case spelling has to find the tag created as "Selects", which the equal ids confirm.
  const Json untagged = call("untag_assets", {{"filenames", {"hero.png"}}, {"tags", {"selects"}}});
  EXPECT_EQ(untagged["structuredContent"]["untagged"][0]["id"], tagged["structuredContent"]["tagged"][0]["id"]);
  EXPECT_EQ(call("update_asset", {{"filename", "hero.png"}, {"name", "lead"}})["structuredContent"]["renamedTo"],
            "lead.png");
  // No tags are passed, so the handler refuses. Through the dispatcher the error is JSON text
  // whose message lacks the "request rejected (400): " prefix seen in direct calls.
  const Json refused = call("untag_assets", {{"filenames", {"lead.png"}}});
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(Json::parse(refused["content"][0]["text"].get<std::string>())["message"],
            "untag_assets requires filenames and at least one tag.");
  // Pairs with the install at the top of the test and comes last, because the calls above go
  // through the installed handlers.
  reset_handler_families();
}

TEST_F(MediaToolsAssets, ACrashDuringARenameWithNotesLeavesTheFileWholeUnderOneName) {
  // The file is large and uniform, so a cut-off copy would differ from it in length.
  const std::string bytes(100000, '\x5a');
  test::CrashSweep sweep;
  // Rebuilds the same starting state for the operation. A hero.png left from an earlier run would
  // turn the target into "hero (2).png", and an old sidecar would blur the final comparison. The
  // error_code overload keeps remove_all from throwing.
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(images_, ec);
    fs::remove_all(fs::path(registry::project_dir_str(project_)) / registry::kTagsDir, ec);
    put("shot.png", bytes);
    registry::save_asset_tags(project_, "shot.png", {"warm"}, {"#112233"}, "Old notes");
  };
  sweep.operation = [&] {
    (void)h_update_asset(args({{"filename", "shot.png"}, {"name", "hero"}, {"notes", "New notes"}}));
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const bool old_name = fs::exists(images_ / "shot.png");
    const bool new_name = fs::exists(images_ / "hero.png");
    // Exactly one of the two names may exist: both would mean a duplicate, and neither would mean
    // a lost file.
    EXPECT_NE(old_name, new_name) << "step " << at.step;
    EXPECT_EQ(test::slurp(images_ / (new_name ? "hero.png" : "shot.png")), bytes) << "step " << at.step;
    // One entry in the folder also rules out a leftover temporary file beside the image.
    EXPECT_EQ(test::file_tree(images_).size(), 1u) << "step " << at.step;
    // The sidecar's contents are compared only after a completed run. At an interrupted step the
    // checks cover the image alone, since its sidecar may still be on either side of the move or
    // hold the old notes.
    if (at.completed) {
      EXPECT_EQ(registry::load_asset_tags(project_, "hero.png"),
                (registry::AssetTags{{"warm"}, {"#112233"}, "New notes"}));
    }
  };
  // The move, the sidecar's move and the sidecar's write are all swept.
  EXPECT_GE(test::run_crash_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::first_party_mcp::assets_test

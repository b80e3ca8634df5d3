/*
 * Drives the asset commands through the dispatcher against real project folders, boards and
 * metadata, and checks both the answer and what is left on disk. The base fixture arranges
 * organisations and projects; the one here adds the commands, a photo in each of two projects and
 * a call helper that watches for writes left open. Refusal tests compare the stored state as well
 * as the message, since a refused command must change nothing it was refused for. The export tests
 * build on the same fixture with folders outside the data root, and end with sweeps that fail or
 * kill the copy at successive steps.
 */
#include "app/asset_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "store/account_boundary.hpp"
#include "store/temp_intents.hpp"
#include "support/command_harness.hpp"
#include "support/board_files.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

// Gives each test projects p1 and p2 with the same photo and board item, while o1 is the active
// organisation. A test can therefore aim one request at both and see only the ownership differ.
class AssetCommandsTest : public test::OrgFixture {
 protected:
  // The picked-file memory outlives a single fixture, so it is cleared here and again in the
  // destructor; otherwise a path picked in one test could be accepted in another.
  AssetCommandsTest() {
    register_asset_commands(harness_.dispatcher());
    arrange("o1");
    for (const char* p : {"p1", "p2"}) {
      write(images(p) / "a.png", "v1");
      zorv::test::put_board(p, board::Board{{{.id = "i1", .kind = "photo", .src = "a.png"}}});
    }
    shell::forget_picked_files();
  }
  ~AssetCommandsTest() override { shell::forget_picked_files(); }

  static fs::path images(const std::string& p) { return registry::project_dir_path(p) / "images"; }
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A first item without a source reads as an empty string, while a board without items throws
  // from at(0).
  static std::string src_of(const std::string& p) {
    return board::load_board(p).items.at(0).src.value_or("");
  }

  // The count of active account writes must be the same after the call as before it. A command
  // that returns or fails while still holding a write is thus caught in whichever test calls it.
  Answer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }

  test::CommandHarness harness_;
};

TEST_F(AssetCommandsTest, RenameBoardPhotoAnswersForProjectsOfTheActiveOrganisation) {
  const Answer ok = call("rename_board_photo_cmd", {{"projectId", "p1"}, {"itemId", "i1"}, {"newName", "hero"}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, "null");
  EXPECT_EQ(src_of("p1"), "hero.png");
  EXPECT_TRUE(fs::exists(images("p1") / "hero.png"));

  const struct {
    const char* project;
    const char* item;
    std::string message;
  } refusals[] = {
      {"p2", "i1", "request rejected (403): That project does not belong to the active workspace."},
      {"nope", "i1", "request rejected (404): Project nope not found"},
      {"p1", "zz", "request rejected (404): Board item not found"},
  };
  // The three rows cover a project of another organisation, an unknown project and an unknown item
  // in an allowed project, so each lookup is refused on its own.
  for (const auto& r : refusals) {
    const Answer a = call("rename_board_photo_cmd", {{"projectId", r.project}, {"itemId", r.item}, {"newName", "x"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], r.message) << r.project;
  }
  EXPECT_EQ(src_of("p2"), "a.png");
  // Looking up an unknown project must not create its folder as a side effect.
  EXPECT_FALSE(fs::exists(registry::project_dir_path("nope")));
}

// The new name of a board photo is a note's text for a note (the note cap of every path that
// writes an item's text, not the name rule) and a file name for a photo (the file-name rule, the
// extension it keeps included); an asset's description is a text a person writes. One byte over
// writes nothing; at the cap the value is stored.
TEST_F(AssetCommandsTest, NoteTextsPhotoNamesAndDescriptionsHoldTheirCaps) {
  // Replaces the fixture's board. The note sits at index 1, which the stored check for notes
  // relies on.
  zorv::test::put_board("p1", board::Board{{{.id = "i1", .kind = "photo", .src = "a.png"},
                                            {.id = "n1", .kind = "note", .text = "hi"}}});
  // Builds a writer bound to one item, so that notes and photos go through the same command and
  // differ only in the item id. The inner lambda copies the pointer, which is fine for the string
  // literals passed here.
  const auto rename = [this](const char* item) {
    return [this, item](const std::string& v) {
      return call("rename_board_photo_cmd", {{"projectId", "p1"}, {"itemId", item}, {"newName", v}});
    };
  };
  const auto described = [this](const std::string& v) {
    return call("set_asset_meta_cmd", {{"projectId", "p1"}, {"filename", "a.png"},
                                       {"tags", Json::array()}, {"colors", Json::array()},
                                       {"description", v}});
  };
  // Each row pairs a cap with the writer that must respect it and a check that reads the value
  // back. The photo's cap is 255 - 4 = 251, because the kept ".png" uses four of the 255 bytes a
  // file name may have. That row stands last, since its accepted rename moves a.png, the name the
  // description row uses.
  const struct {
    const char* what;
    std::size_t cap;
    std::string refusal;
    std::function<Answer(const std::string&)> write;
    std::function<bool(const std::string&)> stored;
  } cases[] = {
      {"an asset's description", 20000, "description exceeds the 20000-byte cap.", described,
       [](const std::string& v) { return registry::load_asset_tags("p1", "a.png").description == v; }},
      {"a note's new name", 20000, "newName exceeds the 20000-byte cap.", rename("n1"),
       [](const std::string& v) { return board::peek_board("p1").items.at(1).text == v; }},
      {"a photo's new name (\".png\" kept)", 255 - 4, "newName is too long: at most 255 bytes",
       rename("i1"), [](const std::string& v) {
         return src_of("p1") == v + ".png" && fs::exists(images("p1") / (v + ".png"));
       }},
  };
  // Joins the path of each entry below the project with the bytes of each regular file, so a new,
  // removed or altered file shows up as a different string.
  const auto snapshot = [] {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(registry::project_dir_path("p1"))) {
      out += e.path().string() + "\n";
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        out += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
      }
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, because the accepted write of the case before has already changed
    // the project.
    const std::string before = snapshot();
    // One byte above the cap, for example 252 for the photo, where the full name would reach 256
    // bytes.
    const Answer over = c.write(std::string(c.cap + 1, 'h'));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.value["message"], "request rejected (400): " + c.refusal) << over.text;
    EXPECT_EQ(snapshot(), before);
    const std::string at_cap(c.cap, 'h');
    const Answer at = c.write(at_cap);
    ASSERT_TRUE(at.ok) << at.text;
    // Reads the value back from storage, so a command that answers success but cuts the text short
    // fails here.
    EXPECT_TRUE(c.stored(at_cap));
  }
}

TEST_F(AssetCommandsTest, ImportAssetVersionAnswersTheNewRow) {
  const fs::path source = root() / "picked" / "v2.png";
  write(source, "v2!");
  // An import takes only a path remembered as picked. The second import below skips this step and
  // is refused, although its file exists.
  shell::remember_picked_files(std::vector<std::string>{source.string()});
  const Answer ok = call("import_asset_version_cmd",
                         {{"projectId", "p1"}, {"groupRef", "a.png"}, {"path", source.string()}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.value["filename"], "v2.png");
  EXPECT_EQ(ok.value["name"], "v2");
  // The source holds the three bytes "v2!".
  EXPECT_EQ(ok.value["size_bytes"], 3);
  EXPECT_EQ(ok.value["origin"], "uploaded");
  // The existing a.png counts as the first version of the group, so the import becomes the second.
  EXPECT_EQ(ok.value["version_no"], 2);
  EXPECT_TRUE(ok.value.at("rating").is_null());

  write(root() / "other.png", "x");
  const Answer refused = call("import_asset_version_cmd", {{"projectId", "p1"}, {"groupRef", "a.png"},
                                                           {"path", (root() / "other.png").string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["kind"], "client") << refused.text;
  // The refusal must come before the copy, so no file may have reached the project's images.
  EXPECT_FALSE(fs::exists(images("p1") / "other.png"));
}

TEST_F(AssetCommandsTest, MetadataAndRatingsAreWrittenOnlyForProjectsOfTheActiveOrganisation) {
  const Json meta = {{"filename", "a.png"}, {"tags", {"t1", "t2"}}, {"colors", {"#123456"}},
                     {"description", "d"}};
  // Takes the arguments by value, so the shared meta object stays without a project id and can be
  // reused for each row.
  const auto with = [](Json args, const char* project) {
    args["projectId"] = project;
    return args;
  };
  const Answer ok = call("set_asset_meta_cmd", with(meta, "p1"));
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, "null");
  EXPECT_EQ(registry::load_asset_tags("p1", "a.png"),
            (registry::AssetTags{{"t1", "t2"}, {"#123456"}, "d"}));

  const struct {
    const char* name;
    Json args;
    std::string message;
  } refusals[] = {
      {"meta, another organisation", with(meta, "p2"),
       "request rejected (403): That project does not belong to the active workspace."},
      {"meta, no such project", with(meta, "px"), "request rejected (404): Project px not found"},
      {"meta, a folder in the name", with({{"filename", "../a.png"}, {"tags", Json::array()}, {"colors", Json::array()},
                                          {"description", ""}}, "p1"),
       "io: Invalid asset filename: \"../a.png\""},
      {"rating, another organisation", {{"projectId", "p2"}, {"filename", "a.png"}, {"rating", 3}},
       "request rejected (403): That project does not belong to the active workspace."},
      {"rating, no such project", {{"projectId", "px"}, {"filename", "a.png"}, {"rating", 3}},
       "request rejected (404): Project px not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    // Only the rating rows carry a "rating" member, and its presence selects the command to call.
    const bool rating = r.args.contains("rating");
    const Answer a = call(rating ? "set_asset_rating_cmd" : "set_asset_meta_cmd", r.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], r.message) << a.text;
  }
  // The refused calls must not leave even an empty tags folder or ratings file in the other
  // organisation's project, nor a folder for the unknown one.
  EXPECT_FALSE(fs::exists(registry::project_dir_path("p2") / registry::kTagsDir));
  EXPECT_FALSE(fs::exists(registry::project_dir_path("p2") / registry::kRatingsFile));
  EXPECT_FALSE(fs::exists(registry::projects_dir() / "px"));
  // The accepted tags from the start of the test are still there after the refusals aimed at p1.
  EXPECT_EQ(registry::load_asset_tags("p1", "a.png").tags, (std::vector<std::string>{"t1", "t2"}));
}

// The rows run in order on one file and build on each other: 5 is stored, the out-of-range values
// 6, 0 and -1 leave it at 5, null removes the rating, and 1 is stored again before 1.5 is refused.
// Reordering them changes the expected stored values.
TEST_F(AssetCommandsTest, RatingTable) {
  const struct {
    Json rating;
    bool ok;
    std::optional<std::int64_t> stored;
    std::string message;
  } cases[] = {
      {5, true, 5, ""},
      {6, false, 5, "request rejected (400): Rating must be between 1 and 5"},
      {0, false, 5, "request rejected (400): Rating must be between 1 and 5"},
      {-1, false, 5, "request rejected (400): Rating must be between 1 and 5"},
      {nullptr, true, std::nullopt, ""},
      {1, true, 1, ""},
      {1.5, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rating.dump());
    const Answer a = call("set_asset_rating_cmd",
                          {{"projectId", "p1"}, {"filename", "a.png"}, {"rating", c.rating}});
    EXPECT_EQ(a.ok, c.ok) << a.text;
    // Out-of-range integers reach the command and are answered with an error object, whereas 1.5
    // already fails while the arguments are read and gives a plain string.
    if (c.ok) {
      EXPECT_EQ(a.text, "null");
    } else if (c.rating.is_number_float()) {
      EXPECT_TRUE(a.value.is_string()) << a.text;  // refused by the argument reader
    } else {
      EXPECT_EQ(a.value["message"], c.message) << a.text;
    }
    const registry::RatingsMap ratings = registry::load_ratings("p1");
    const auto it = ratings.find("a.png");
    // A cleared rating has no entry in the map at all, so a missing key is compared as nullopt and
    // not as zero.
    EXPECT_EQ(it == ratings.end() ? std::nullopt : std::optional(it->second), c.stored);
  }
}

// Writes tags directly through the store and the rating through the command, then expects one
// listed row to join both with the board item that shows the file.
TEST_F(AssetCommandsTest, ListAndRenameAnswerThroughTheStore) {
  registry::save_asset_tags("p1", "a.png", {"t"}, {"#000000"}, "d");
  ASSERT_TRUE(call("set_asset_rating_cmd", {{"projectId", "p1"}, {"filename", "a.png"}, {"rating", 4}}).ok);
  const Answer listed = call("list_project_assets_cmd", {{"projectId", "p1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value.size(), 1u);
  const Json& row = listed.value[0];
  EXPECT_EQ(row["filename"], "a.png");
  EXPECT_EQ(row["tags"], Json::array({"t"}));
  EXPECT_EQ(row["rating"], 4);
  EXPECT_EQ(row["board_item_id"], "i1");
  // The members in the row's own order.
  EXPECT_EQ(listed.text.find("{\"name\":"), 1u) << listed.text;

  const Answer renamed = call("rename_asset_cmd", {{"projectId", "p1"}, {"filename", "a.png"}, {"newName", "hero"}});
  ASSERT_TRUE(renamed.ok) << renamed.text;
  EXPECT_EQ(renamed.text, "null");
  EXPECT_TRUE(fs::exists(images("p1") / "hero.png"));
  // A rename has to carry everything keyed by the file name: the tags move to hero.png and the
  // board item below points to it as well.
  EXPECT_EQ(registry::load_asset_tags("p1", "hero.png").tags, std::vector<std::string>{"t"});
  EXPECT_EQ(src_of("p1"), "hero.png");

  // A project id that steps out of the projects folder is refused as an io error.
  const Answer invalid = call("list_project_assets_cmd", {{"projectId", "../p1"}});
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.value["kind"], "io") << invalid.text;
}

// A delete carries the generation and organisation the caller saw when it started. The table
// varies one of them at a time and expects a different refusal for a changed account, a project
// outside the active organisation and a project outside the captured one.
TEST_F(AssetCommandsTest, DeleteChecksTheCapturedGenerationAndOrganisation) {
  const std::string active = "request rejected (403): That project does not belong to the active workspace.";
  const std::string captured = "request rejected (403): That project does not belong to the captured workspace.";
  const std::string moved = "account changed while an account-scoped operation was in flight";
  // The message shows which check refused. For p1 with "o2" captured, the active organisation
  // matches and only the captured one differs; p2 with "o2" captured matches the captured one but
  // not the active one. Ids are compared exactly, so "O1" is not "o1".
  const struct {
    const char* name;
    std::optional<std::string> active_org;
    const char* project;
    std::uint64_t generation;
    const char* expected_org;
    std::string message;  // empty: deleted
  } cases[] = {
      {"an older generation", "o1", "p1", kGeneration - 1, "o1", moved},
      {"a newer generation", "o1", "p1", kGeneration + 1, "o1", moved},
      {"another captured organisation", "o1", "p1", kGeneration, "o2", captured},
      {"a captured id differing in case", "o1", "p1", kGeneration, "O1", captured},
      {"a project of another organisation", "o1", "p2", kGeneration, "o2", active},
      {"a project without organisation", "o1", "p3", kGeneration, "o1", active},
      {"no such project", "o1", "px", kGeneration, "o1", "request rejected (404): Project px not found"},
      {"without organisation, none active", std::nullopt, "p3", kGeneration, "", captured},
      {"the captured generation and organisation", "o1", "p1", kGeneration, "o1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the active organisation and writes the file again, so a refusal always has a
    // file to preserve and no case depends on an earlier one.
    arrange(c.active_org);
    write(images(c.project) / "a.png", "v1");
    const Answer a = call("delete_project_asset_cmd",
                          {{"projectId", c.project}, {"filename", "a.png"},
                           {"expectedAccountGeneration", c.generation},
                           {"expectedOrgId", c.expected_org}});
    if (c.message.empty()) {
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.text, "null");
      EXPECT_FALSE(fs::exists(images(c.project) / "a.png"));
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value["message"], c.message) << a.text;
      EXPECT_TRUE(fs::exists(images(c.project) / "a.png"));
    }
    // The ownership lock went with the call.
    EXPECT_TRUE(registry::lock_registry_ownership().owns_lock());
  }
}


// ---- export_assets_cmd

class AssetExport : public AssetCommandsTest {
 protected:
  // The two added files get different modes, so the export test can tell copied permission bits
  // from a default that happens to match.
  AssetExport() {
    write(images("p1") / "hero.jpg", "hero bytes");
    write(images("p1") / "b.txt", "b");
    ::chmod((images("p1") / "hero.jpg").c_str(), 0640);
    ::chmod((images("p1") / "b.txt").c_str(), 0755);
  }
  Answer run(Json names, const fs::path& dest) {
    return call("export_assets_cmd", {{"projectId", "p1"}, {"filenames", std::move(names)}, {"destDir", dest.string()}});
  }
  // What the folder holds besides `expected` (temporaries a copy left, say).
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Uses lstat so that a link would report its own mode and not its target's. The mask keeps the
  // permission bits together with the setuid, setgid and sticky bits and drops the file type.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The destination and the link targets live in separate temporary folders, so a listing of the
  // destination shows only what an export put there.
  zorv::testing::TempDir dest_;
  zorv::testing::TempDir outside_;
};

TEST_F(AssetExport, CopiesCountsAndSkipsAsThePartSays) {
  const fs::path dest = dest_.path();
  write(dest / "a.png", "an older copy");
  const fs::path target = outside_.path() / "target";
  write(target, "outside, untouched");
  // The asset b.txt is exported over this link. Writing through it would change the file outside
  // the destination, which is checked at the end.
  fs::create_symlink(target, dest / "b.txt");
  struct Case {
    const char* what;
    Json names;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"an empty list", Json::array(), "0"},
      {"a name that is no asset is skipped", {"missing.jpg", "hero.jpg"}, "1"},
      // A file already there is replaced, and a link there is replaced by the file.
      {"names already in the folder", {"a.png", "b.txt"}, "2"},
  };
  // The cases share one destination and add up. The answer counts the files copied in that call
  // alone: 0 for the empty list, 1 when missing.jpg is skipped, and 2 when both names replace what
  // was there.
  for (const Case& c : cases) {
    const Answer a = run(c.names, dest);
    ASSERT_TRUE(a.ok) << c.what << ": " << a.text;
    EXPECT_EQ(a.text, c.answer) << c.what;
  }
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"a.png", "b.txt", "hero.jpg"}));
  EXPECT_EQ(test::slurp(dest / "hero.jpg"), "hero bytes");
  EXPECT_EQ(test::slurp(dest / "a.png"), "v1");
  // symlink_status does not follow links, so this holds only if the link itself was replaced by a
  // regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "b.txt")));
  EXPECT_EQ(test::slurp(dest / "b.txt"), "b");
  EXPECT_EQ(test::slurp(target), "outside, untouched");
  // The source's permission bits, whatever the umask.
  EXPECT_EQ(mode_of(dest / "hero.jpg"), 0640u);
  EXPECT_EQ(mode_of(dest / "b.txt"), 0755u);
  // Each finished copy must also have withdrawn its temporary-file record. is_empty throws if the
  // folder is absent, so the folder is expected to exist.
  EXPECT_TRUE(fs::is_empty(fsutil::data_root() / ".temp-intents"));
}

TEST_F(AssetExport, RefusalsStopTheExport) {
  // A name that steps out stops the export; the copies before it stay.
  const Answer climbing = run({"hero.jpg", "../x", "a.png"}, dest_.path());
  ASSERT_FALSE(climbing.ok);
  EXPECT_EQ(climbing.value["kind"], "io");
  EXPECT_EQ(climbing.value["message"], "io: Invalid name: \"../x\"");
  // The names are handled in order: hero.jpg was copied before "../x" was met, and a.png after it
  // was never reached.
  EXPECT_EQ(names_in(dest_.path()), (std::vector<std::string>{"hero.jpg"}));

  // The folder removed between the pick and the export; an empty list is checked the same way.
  const fs::path gone = dest_.path() / "gone";
  // Json{"hero.jpg"} is a one-element array, since the JSON library reads braces as a list.
  for (const Json& names : {Json{"hero.jpg"}, Json::array()}) {
    const Answer a = run(names, gone);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value, AppError::client(400, "That folder doesn't exist anymore.").to_json());
  }
  // The export must not create the missing destination to satisfy the request.
  EXPECT_FALSE(fs::exists(gone));
  const Answer project = call("export_assets_cmd", {{"projectId", "p/1"}, {"filenames", {"hero.jpg"}}, {"destDir", dest_.path().string()}});
  EXPECT_EQ(project.value["message"], "io: Invalid name: \"p/1\"");
}

TEST_F(AssetExport, AFolderOfTheApplicationsOwnDataIsRefusedBeforeAnythingIsWritten) {
  // An asset that shares its name with the settings document and one beside the secrets.
  write(images("p1") / "settings.json", R"({"theme":"mine"})");
  // Had the export gone into the data root, the asset settings.json would have overwritten this
  // document, so its theme tells the two apart.
  write(fsutil::data_root() / "settings.json", R"({"theme":"dark"})");
  write(fsutil::data_root() / ".secrets" / "key", "secret");
  // A link that lies outside the data root but leads into it; comparing the path's text alone
  // would let it through.
  const fs::path into_root = outside_.path() / "looks-like-mine";
  fs::create_directory_symlink(fsutil::data_root(), into_root);
  // The same place is reached directly, by ".." steps and through a link, so the check has to
  // judge where a path leads and not how it is spelled.
  const struct {
    const char* what;
    fs::path dest;
  } cases[] = {
      {"the data root", fsutil::data_root()},
      {"its secrets", fsutil::data_root() / ".secrets"},
      {"the project's own images", images("p1")},
      {"the data root reached by a step back", images("p1") / ".." / ".." / ".."},
      {"a link to the data root", into_root},
      {"a folder below that link", into_root / ".secrets"},
  };
  // One tree is compared after all the cases, so a write during any of them shows up.
  const auto before = test::file_tree(fsutil::data_root());
  for (const auto& c : cases) {
    const Answer a = run({"settings.json", "hero.jpg"}, c.dest);
    ASSERT_FALSE(a.ok) << c.what;
    // The message quotes the destination as the caller gave it, including ".." steps or the link's
    // name, and not the resolved folder.
    EXPECT_EQ(a.value, AppError::client(400, "\"" + c.dest.string() +
                                                 "\" is inside Zorv's own app data \u2014 choose a folder outside it.")
                           .to_json())
        << c.what;
  }
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before);

  // The same export into a folder of the user's.
  const Answer a = run({"settings.json", "hero.jpg"}, dest_.path());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "2");
  EXPECT_EQ(test::slurp(dest_.path() / "settings.json"), R"({"theme":"mine"})");
  EXPECT_EQ(test::slurp(fsutil::data_root() / "settings.json"), R"({"theme":"dark"})");
}

// A disk that fails at any step of a copy: the error comes back, the earlier file at the name is
// whole, and no temporary file stays in the folder.
TEST_F(AssetExport, AFailedCopyLeavesTheEarlierFileAndNoTemporary) {
  // Several copy chunks.
  const std::string big((3 << 20) + 11, 'x');
  // 3145739 bytes: three mebibytes and 11 more, so the size is no round multiple and the last
  // piece is a short one.
  write(images("p1") / "big.png", big);
  test::FaultSweep sweep;
  // Rebuilds the destination with only the earlier export, so a leftover from another run cannot
  // hide or imitate a failure.
  sweep.setup = [&] {
    fs::remove_all(dest_.path());
    fs::create_directories(dest_.path());
    write(dest_.path() / "big.png", "the earlier export");
  };
  // Calls the export directly and not through the dispatcher. A wrong count is turned into a
  // config error, a kind the check below does not accept.
  sweep.operation = [&] {
    if (auto copied = export_assets("p1", {"big.png"}, dest_.path()); copied != 1)
      throw AppError::config("copied " + std::to_string(copied));
  };
  // Looks at the folder before any clean-up, because a failed copy has to remove its own temporary
  // file. After an error either content may stand under the name, but it must be complete; without
  // one only the new content will do.
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE("step " + std::to_string(at.step) + ", errno " + std::to_string(at.error));
    EXPECT_EQ(names_in(dest_.path()), std::vector<std::string>{"big.png"});
    const std::string now = test::slurp(dest_.path() / "big.png");
    if (failure) {
      EXPECT_EQ(failure->kind(), std::string("io"));
      // The rename done, its folder's flush failed: the new file is in place.
      EXPECT_TRUE(now == "the earlier export" || now == big) << now.size();
    } else {
      EXPECT_EQ(now, big);
    }
    // An intent whose own removal failed is left to the next start, which drops it.
    (void)fsutil::settle_temp_file_intents(fsutil::data_root());
    EXPECT_TRUE(!fs::exists(fsutil::data_root() / ".temp-intents") || fs::is_empty(fsutil::data_root() / ".temp-intents"));
    // Checked again, because settling the records must not remove the exported file or add
    // another.
    EXPECT_EQ(names_in(dest_.path()), std::vector<std::string>{"big.png"});
  };
  sweep.errors = {ENOSPC};
  // The sweep must have passed more than five steps; otherwise the copy would hardly have been
  // tested and the checks would prove little.
  EXPECT_GT(test::run_fault_sweep(sweep), 5u);
}

// Killed at any step: after the next start the folder holds the earlier file or the new one
// whole under the name, and nothing else.
TEST_F(AssetExport, ACrashLeavesTheEarlierFileOrTheNewOne) {
  write(images("p1") / "big.bin", std::string((2 << 20) + 5, 'n'));
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dest_.path());
    fs::create_directories(dest_.path());
    write(dest_.path() / "big.bin", "the earlier export");
  };
  sweep.operation = [&] { (void)export_assets("p1", {"big.bin"}, dest_.path()); };
  // Settling the recorded temporary files stands in for the next start. Unlike a failed copy, a
  // killed one cannot clean up after itself, so this runs before the folder is checked.
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::settle_temp_file_intents(fsutil::data_root()); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("step " + std::to_string(at.step));
    EXPECT_EQ(names_in(dest_.path()), std::vector<std::string>{"big.bin"});
    const std::string now = test::slurp(dest_.path() / "big.bin");
    // A kill may fall before or after the new file takes the name, so both contents are accepted,
    // but a shorter mix of 2097157 bytes is not.
    EXPECT_TRUE(now == "the earlier export" || now == std::string((2 << 20) + 5, 'n')) << now.size();
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::app

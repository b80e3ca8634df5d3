// The output-path check every export goes through: each name a store keeps in the project folder
// (and its letter-case variants, "./" and "sub/../" forms, backups, hidden folders and write
// temporaries) is refused with nothing written and the stored file unchanged; paths in the
// exports area or under other names are written with mode 0644; a linked folder is refused.
#include "tools/output_path.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "imagegen/gen_checkpoint.hpp"
#include "looks_graph/looks_graph.hpp"
#include "planner/planner.hpp"
#include "registry/comments.hpp"
#include "registry/projects.hpp"
#include "shotlist/store.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/paths.hpp"

namespace zorv::first_party_mcp {
namespace {

namespace fs = std::filesystem;

// Written out here rather than taken from the stores, so that a name dropped from the check fails.
const std::vector<std::string> kOwnedNames = {
    "board.json",        "planner.json",       "tokens.json",         "shotlists.json",
    "looks_graph.json",  "workflow-runs.json", "workflow-templates.json", "gen_run_checkpoint.json",
    "project.json",      "media-policy.json",  "comments.json",       "ratings.json",
    "versions.json",     "hydration.json",     "deleted-media.json",  "BRIEF.md",
    "chat-history.json", "design-sessions.json", "images",            "chats",
    "directions",        "carousels.json",     "carousel-internal-assets.json", "carousel-fonts",
};

// The unsigned char parameter matters: passing std::toupper a negative char is undefined.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A failed stat gives 0, which matches neither 0600 nor 0700, so a missing file fails the mode
// check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class OutputPathTest : public test::TempRootTest {
 protected:
  OutputPathTest() : project_(registry::project_dir_path("p1")) {}

  // The refusal's text, or "written" when the write went through.
  static std::string outcome(std::string_view relative) {
    // An AppError other than a 400 Client error gets a prefix, so it cannot match an expected
    // text; exceptions of other types reach the test.
    try {
      (void)write_project_output("p1", relative, "page");
      return "written";
    } catch (const AppError& e) {
      const auto* client = e.get<app_error::Client>();
      return client && client->status == 400 ? client->text : "not a 400: " + e.message();
    }
  }
  // The path is quoted as the caller spelled it, so "./BOARD.JSON" is expected back and not a
  // cleaned form.
  static std::string own_data(std::string_view relative) {
    return "\"" + std::string(relative) +
           "\" would overwrite the project's own data: write under exports/ or choose another name.";
  }
  static std::string outside(std::string_view relative) {
    return "\"" + std::string(relative) + "\" must be a relative path inside the file's own directory.";
  }

  fs::path project_;
};

TEST_F(OutputPathTest, TheTableCoversEveryNameTheStoresKeep) {
  std::set<std::string> checked;
  // Comparing sets catches a name missing on either side, while order and repeats in the table do
  // not matter.
  for (std::string_view name : store_owned_names()) checked.emplace(name);
  EXPECT_EQ(checked, std::set<std::string>(kOwnedNames.begin(), kOwnedNames.end()));
}

TEST_F(OutputPathTest, EveryStoreOwnedNameIsRefusedAndTheStoredFileStays) {
  for (const std::string& name : kOwnedNames) {
    const bool folder = name == "images" || name == "chats" || name == "directions" || name == "carousel-fonts";
    test::spit(folder ? project_ / name / "kept.json" : project_ / name, "stored " + name);
  }
  test::spit(project_ / "board.json.bak.20260101T000000000", "stored backup");
  fs::create_directories(project_ / ".telemetry" / "renders");
  fs::create_directories(project_ / "exports");
  // Taken after the last setup step, so a difference at the end comes from the writes that should
  // have been refused.
  const auto before = test::file_tree(project_);

  for (const std::string& name : kOwnedNames) {
    SCOPED_TRACE(name);
    const bool folder = name == "images" || name == "chats" || name == "directions" || name == "carousel-fonts";
    const std::string target = folder ? name + "/kept.json" : name;
    // For "images" this gives images/kept.json, IMAGES/KEPT.JSON, ./images/kept.json,
    // ./IMAGES/page.html and three backup names beside the folder. The backup suffix need not be a
    // timestamp: .BAK.x and .bak.zzzz are refused too.
    for (const std::string& relative :
         {target, upper(target), "./" + target, "./" + upper(name) + (folder ? "/page.html" : ""),
          name + ".bak.20260102T000000000", upper(name) + ".BAK.x", "./" + name + ".bak.zzzz"}) {
      EXPECT_EQ(outcome(relative), own_data(relative)) << relative;
    }
    // A ".." component gets the outside text even though sub/../board.json would resolve to an
    // owned name, so that rule wins over the owned-name rule.
    EXPECT_EQ(outcome("sub/../" + target), outside("sub/../" + target));
  }
  struct Case {
    std::string relative;
    std::string text;
  };
  // Hidden components are refused at different depths, also below exports/, where ordinary names
  // pass. The string with a NUL is built with length 16 (10 + 1 + 5); without the length it would
  // end at board.json and test another case.
  const std::vector<Case> others = {
      {".telemetry/renders/2026-01.jsonl", own_data(".telemetry/renders/2026-01.jsonl")},
      {".tags/a.png.json", own_data(".tags/a.png.json")},
      {".chat-layout.json", own_data(".chat-layout.json")},
      {"exports/.tmpAbC123", own_data("exports/.tmpAbC123")},
      {"pages/.hidden/page.html", own_data("pages/.hidden/page.html")},
      {"IMAGES/new.png", own_data("IMAGES/new.png")},
      // The Kelvin sign folds to "k", as case-insensitive file systems fold it.
      {"to\u212Aens.json", own_data("to\u212Aens.json")},
      {"exports", "\"exports\" does not name a file."},
      {"./Exports/", "\"./Exports/\" does not name a file."},
      {".", "\".\" does not name a file."},
      {"pages/", "\"pages/\" does not name a file."},
      {std::string("board.json\0.html", 16), "\"" + std::string("board.json\0.html", 16) + "\" does not name a file."},
      {"../p2/board.json", outside("../p2/board.json")},
      {"/etc/board.json", outside("/etc/board.json")},
  };
  for (const Case& c : others) EXPECT_EQ(outcome(c.relative), c.text) << c.relative;
  EXPECT_EQ(test::file_tree(project_), before);
}

// Where the stores themselves put their documents.
TEST_F(OutputPathTest, TheStoresOwnPathsAreRefused) {
  fs::create_directories(project_);
  // These come from the stores' own path functions, so a store that renames its document without a
  // matching entry in the check shows up here as "written".
  const std::vector<fs::path> paths = {
      planner::project_file("p1"),
      looks_graph::path("p1"),
      fs::path(shotlist::path("p1")),
      fs::path(registry::comments::path("p1")),
      registry::project_dir_path("p1") / imagegen::gen_checkpoint::kFileName,
      *workspace::chat_history_path("p1"),
      *workspace::design_sessions_path("p1"),
      *workspace::partial_output_path("p1"),
      *workspace::chat_images_dir("p1") / "a.png",
  };
  for (const fs::path& p : paths) {
    // A path outside the project folder would start with ".." here and fail on the outside text
    // instead.
    const std::string relative = fs::relative(p, project_).string();
    EXPECT_EQ(outcome(relative), own_data(relative));
  }
}

TEST_F(OutputPathTest, ExportsAndNamesNoStoreKeepsAreWrittenPrivately) {
  // Owned names are reserved at the top of the project folder, so exports/board.json and
  // pages/board.json pass. Board.json.html extends an owned name with something other than .bak.,
  // "~" is an ordinary folder name, and the dots in "a..b" are not a ".." component.
  for (const char* relative : {"exports/board.json", "exports/deep/shots.csv", "./exports/project.json.bak.1",
                               "pages/board.json", "board.html", "Board.json.html", "~/notes.txt", "a..b/c.txt"}) {
    SCOPED_TRACE(relative);
    const fs::path written = write_project_output("p1", relative, std::string("page ") + relative);
    EXPECT_EQ(written, project_ / check_output_path(relative));
    EXPECT_EQ(test::slurp(written), std::string("page ") + relative);
    // Access is for the owner alone: 0600 for the file and 0700 for its folder. The project
    // folder's own mode is not checked, so board.html gets the file check alone.
    EXPECT_EQ(mode_of(written), 0600u);
    if (written.parent_path() != project_) EXPECT_EQ(mode_of(written.parent_path()), 0700u);
  }
}

TEST_F(OutputPathTest, ALinkedFolderIsRefusedWithTheOutsideText) {
  const fs::path away = root() / "away";
  fs::create_directories(away);
  fs::create_directories(project_);
  // Both names are acceptable as text, so the refusal has to come from looking at the folder on
  // disk.
  fs::create_directory_symlink(away, project_ / "exports");
  EXPECT_EQ(outcome("exports/page.html"), outside("exports/page.html"));
  EXPECT_EQ(outcome("exports/deep/page.html"), outside("exports/deep/page.html"));
  // Empty also means that no deep/ folder was created through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(away));
}

}  // namespace
}  // namespace zorv::first_party_mcp

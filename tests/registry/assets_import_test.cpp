// Importing a file as the next version of an asset: numbering, the stack on the board, the
// activity entry, refusals that write nothing, which files may be read, and crash safety.

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "platform/shell.hpp"
#include "registry/assets_import.hpp"
#include "workspace/local_source.hpp"
#include "registry/recording_neighbours.hpp"
#include "registry/sidecars.hpp"
#include "registry_test_util.hpp"
#include "support/crash_harness.hpp"
#include "workspace/fs_mounts.hpp"
#include "support/board_files.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

// Sets up p1 in organisation o1 and p2 without one, each with an a.png holding "v1". picked()
// stands in for the open-file dialog, and its path goes to import_asset_version. The tests then
// compare the images folder, the versions file, the board, the recorded uploads and the activity
// log.
class ImportTest : public StoreTest {
 protected:
  void SetUp() override {
    Registry r;
    r.orgs.push_back(org("o1"));
    r.projects.push_back(project("p1", "One", "o1"));
    r.projects.push_back(project("p2", "Two"));
    put(r);
    for (const char* p : {"p1", "p2"}) write_text(images(p) / "a.png", "v1");
    fs::create_directories(outside());
    // The picked files are remembered in the process and not under the data root, so they are
    // cleared before and after each test. A path left over from another test would make a refusal
    // pass.
    shell::forget_picked_files();
  }
  void TearDown() override { shell::forget_picked_files(); }

  fs::path dir(const std::string& p = "p1") const { return root() / "projects" / p; }
  fs::path images(const std::string& p = "p1") const { return dir(p) / "images"; }
  fs::path outside() const { return root() / "outside"; }
  // A file the user picked in an open-file dialog.
  std::string picked(const std::string& name, std::string_view bytes = "new") const {
    write_text(outside() / name, bytes);
    const std::string path = (outside() / name).string();
    // The import accepts a path only if it was remembered, so writing the file is not enough on
    // its own.
    shell::remember_picked_files(std::vector<std::string>{path});
    return path;
  }
  static std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<nlohmann::json> activity_of(const std::string& org_id) const {
    const fs::path log = activity() / (org_id + ".jsonl");
    // A log that was never written reads as no events, since read_lines is called only on an
    // existing file.
    return fs::exists(log) ? read_lines(log) : std::vector<nlohmann::json>{};
  }
};

// The next number is the highest in the stack plus one, not the count of its members: with
// versions 1 and 5 it is 6. An empty stack gives 1.
TEST_F(ImportTest, NextVersionNumberFollowsTheHighestOfItsStack) {
  const struct {
    const char* what;
    VersionsMap versions;
    std::int64_t next;
  } cases[] = {
      {"empty stack", {}, 1},
      {"gaps", {{"a", {"g", 1}}, {"b", {"g", 5}}}, 6},
      {"other stacks ignored", {{"a", {"g", 2}}, {"b", {"h", 9}}}, 3},
      {"only other stacks", {{"b", {"h", 9}}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(next_version_no(c.versions, "g"), c.next) << c.what;
  // One more than the largest 64-bit value would overflow, so the call must throw instead of
  // wrapping to a negative number.
  const VersionsMap full{{"a", {"g", std::numeric_limits<std::int64_t>::max()}}};
  EXPECT_THROW(next_version_no(full, "g"), AppError);
}

TEST_F(ImportTest, AnImportStartsAStackAndLaterOnesExtendIt) {
  zorv::test::put_board("p1", board::Board{{{.id = "i1", .kind = "photo", .src = "a.png"},
                                         {.id = "i2", .kind = "photo", .src = "b.png"},
                                         {.id = "n1", .kind = "note", .src = "a.png"}}});
  // Other imports may already be recorded, so the test compares against this starting count.
  const std::size_t uploads = test::recorded_uploads().size();

  const types::AssetEntry first = import_asset_version("p1", "a.png", picked("shot.png", "v2"));
  const std::string stack = first.version_group_id.value_or("");
  EXPECT_EQ(stack.size(), 36u) << "a hyphenated UUID";
  types::AssetEntry expected;
  expected.name = "shot";
  expected.filename = "shot.png";
  expected.path = (images() / "shot.png").string();
  // The two bytes of "v2".
  expected.size_bytes = 2;
  expected.origin = "uploaded";
  expected.version_group_id = stack;
  expected.version_no = 2;
  EXPECT_EQ(first, expected);
  EXPECT_EQ(read_text(images() / "shot.png"), "v2");
  // a.png had no entry before. The first import creates the stack and enters the existing file as
  // version 1, so the imported one becomes 2.
  EXPECT_EQ(load_versions("p1"),
            (VersionsMap{{"a.png", {stack, 1}}, {"shot.png", {stack, 2}}}));

  const board::Board b = board::load_board("p1");
  // The photo item of a.png is stamped as version 1 of the new stack. The b.png item stays
  // untouched because that file is in no stack yet.
  EXPECT_EQ(b.items[0].version_group_id, stack);
  EXPECT_EQ(b.items[0].version_no, 1);
  EXPECT_FALSE(b.items[1].version_group_id);
  EXPECT_FALSE(b.items[2].version_group_id) << "notes are not stamped";
  EXPECT_EQ(b.items.size(), 3u) << "the new version is not placed on the board";

  ASSERT_EQ(test::recorded_uploads().size(), uploads + 1);
  EXPECT_EQ(test::recorded_uploads().back().scope_id, "p1");
  EXPECT_EQ(test::recorded_uploads().back().file, images() / "shot.png");

  const auto events = activity_of("o1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "asset.version_added");
  EXPECT_EQ(events[0]["target_type"], "asset");
  EXPECT_EQ(events[0]["target_id"], "shot.png");
  EXPECT_EQ(events[0]["summary"], "Imported v2 of a.png");
  EXPECT_EQ(events[0]["payload"], (nlohmann::json{{"project_id", "p1"}}));

  // Any member or the stack id names the stack; a clashing source name is stored under the
  // name the intake chooses, which becomes the versions key, the event target and the row.
  const struct {
    std::string group_ref;
    const char* source;
    const char* stored;
    // The rows build on each other and on the first import, which took 2, so they must run in this
    // order. shot.png is already stored and its second copy becomes "shot (2).png".
    std::int64_t no;
  } later[] = {
      {"a.png", "shot.png", "shot (2).png", 3},
      {stack, "b.png", "b.png", 4},
      {"shot.png", "cover.png", "cover (upload).png", 5},
      {"a.png", "planner-x.png", "planner-x.png", 6},
  };
  for (const auto& c : later) {
    SCOPED_TRACE(c.group_ref);
    const types::AssetEntry e = import_asset_version("p1", c.group_ref, picked(c.source));
    EXPECT_EQ(e.filename, c.stored);
    EXPECT_EQ(e.version_no, c.no);
    EXPECT_EQ(e.version_group_id, stack);
    EXPECT_EQ(load_versions("p1").at(c.stored), (AssetVersion{stack, c.no}));
    EXPECT_TRUE(fs::is_regular_file(images() / c.stored));
    EXPECT_EQ(test::recorded_uploads().back().file, images() / c.stored);
    EXPECT_EQ(activity_of("o1").back()["target_id"], c.stored);
    // The summary repeats the reference as the caller gave it, so the second row shows the stack
    // id and not a file name.
    EXPECT_EQ(activity_of("o1").back()["summary"],
              "Imported v" + std::to_string(c.no) + " of " + c.group_ref);
  }
  // The board's b.png item joined the stack once b.png became version 4.
  EXPECT_EQ(board::load_board("p1").items[1].version_no, 4);
}

TEST_F(ImportTest, AProjectWithoutOrganisationWritesNoActivity) {
  const types::AssetEntry e = import_asset_version("p2", "a.png", picked("x.png"));
  EXPECT_EQ(e.version_no, 2);
  // The activity folder may be missing altogether. If it exists, it must hold no log, since p2 has
  // no organisation to log under.
  if (fs::exists(activity())) {
    for (const std::string& f : files_in(activity())) EXPECT_FALSE(f.ends_with(".jsonl")) << f;
  }
}

TEST_F(ImportTest, RefusalsWriteNothing) {
  fs::create_directories(images() / "sub");
  // p9 exists only in the trash, so importing into it must fail as unknown and must not bring its
  // folder back.
  write_text(root() / "trash" / "p9" / "images" / "a.png", "trashed");
  write_text(root() / "inside.png", "data root file");
  // A properly picked file, so the rows that use it can only be refused for their project or
  // group.
  const std::string ok = picked("ok.png");
  const struct Case {
    const char* what;
    std::string project;
    std::string group_ref;
    std::string path;
    // The status is compared only for "client"; the other kinds carry 0 as a filler.
    const char* kind;  // "client", "config" or "io"
    int status;
  } cases[] = {
      {"unknown group", "p1", "zzz.png", ok, "client", 404},
      {"group names a folder", "p1", "sub", ok, "client", 404},
      {"group is a path", "p1", "../a.png", ok, "io", 0},
      {"bad project id", "../p1", "a.png", ok, "io", 0},
      {"unknown project", "nope", "a.png", ok, "client", 404},
      {"trashed project", "p9", "a.png", ok, "client", 404},
      {"root path", "p1", "a.png", "/", "config", 0},
      {"path ending in ..", "p1", "a.png", (outside() / "..").string(), "config", 0},
      {"not picked", "p1", "a.png", (root() / "inside.png").string(), "client", 403},
      {"missing picked file", "p1", "a.png", (outside() / "gone.png").string(), "client", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t uploads = test::recorded_uploads().size();
    try {
      import_asset_version(c.project, c.group_ref, c.path);
      ADD_FAILURE() << "not refused";
    } catch (const AppError& e) {
      if (std::string(c.kind) == "client") {
        const auto* client = std::get_if<app_error::Client>(&e.variant());
        ASSERT_TRUE(client) << e.message();
        EXPECT_EQ(client->status, c.status) << e.message();
      } else if (std::string(c.kind) == "config") {
        EXPECT_TRUE(std::get_if<app_error::Config>(&e.variant())) << e.message();
        EXPECT_EQ(e.message(), "Not a file: " + c.path);
      } else {
        EXPECT_TRUE(std::get_if<app_error::Io>(&e.variant())) << e.message();
      }
    }
    // Checked after every row, so a refusal that left a copy behind is reported under its own
    // case. The list is the a.png from SetUp and the sub folder made above.
    EXPECT_EQ(files_in(images()), (std::vector<std::string>{"a.png", "sub"}));
    EXPECT_FALSE(fs::exists(dir() / "versions.json"));
    EXPECT_EQ(test::recorded_uploads().size(), uploads);
  }
  EXPECT_EQ(read_text(images() / "a.png"), "v1");
  // Looks both under projects and directly under the data root, so a folder created in either
  // place is noticed.
  for (const char* id : {"nope", "p9"}) {
    EXPECT_FALSE(fs::exists(root() / "projects" / id)) << id;
    EXPECT_FALSE(fs::exists(root() / id)) << id;
  }
  EXPECT_EQ(files_in(root() / "trash" / "p9" / "images"), std::vector<std::string>{"a.png"});
}

TEST_F(ImportTest, OnlyPickedFilesAndFilesInGrantedFoldersAreRead) {
  const fs::path granted = outside() / "granted";
  write_text(granted / "deep" / "in.png", "in");
  // "granted2" starts with the text "granted", so a check on the plain string prefix would wrongly
  // let it in. Folders have to be compared part by part.
  write_text(outside() / "granted2" / "near.png", "near");
  write_text(outside() / "secret.png", "secret");
  // The link lies inside the granted folder but its target does not, so the decision must rest on
  // the resolved path.
  fs::create_symlink(outside() / "secret.png", granted / "link.png");
  // Only m1 names a usable folder. The empty and the relative mount must neither open other paths
  // nor spoil the valid one.
  ASSERT_TRUE(workspace::save_fs_mounts({{"m1", granted.string(), "2026-01-01T00:00:00Z"},
                                         {"m2", "", "2026-01-01T00:00:00Z"},
                                         {"m3", "relative", "2026-01-01T00:00:00Z"}}));
  const std::string pick = picked("pick.png");
  // Lies beside the picked file without being picked, since a pick covers that one file and not
  // its folder.
  write_text(outside() / "sibling.png", "sibling");
  const fs::path big = granted / "big.png";
  write_text(big, "");
  // Gives the file a size one byte over the limit without writing that much data.
  fs::resize_file(big, workspace::kLocalSourceMaxBytes + 1);

  const struct Case {
    const char* what;
    std::string path;
    int status;  // 0: imported, -1: an Io error, -2: the not-a-file refusal, else the Client status
  } cases[] = {
      {"picked", pick, 0},
      {"inside a granted folder", (granted / "deep" / "in.png").string(), 0},
      {"granted folder reached through ..", (granted / "deep" / ".." / "deep" / "in.png").string(), 0},
      {"sibling of a picked file", (outside() / "sibling.png").string(), 403},
      {"folder sharing a prefix", (outside() / "granted2" / "near.png").string(), 403},
      {"climbing out of a granted folder", (granted / ".." / "secret.png").string(), 403},
      {"link out of a granted folder", (granted / "link.png").string(), 403},
      {"over the size limit", big.string(), 400},
      {"missing file in a granted folder", (granted / "gone.png").string(), -1},
      {"a granted folder itself", granted.string(), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      import_asset_version("p1", "a.png", c.path);
      // Reached only when the import went through, so a row that should have been refused fails
      // here.
      EXPECT_EQ(c.status, 0);
    } catch (const AppError& e) {
      if (c.status == -2) {
        EXPECT_EQ(e.message(), "\"granted\" is not a file.");
        continue;
      }
      if (c.status < 0) {
        EXPECT_TRUE(std::get_if<app_error::Io>(&e.variant())) << e.message();
        continue;
      }
      const auto* client = std::get_if<app_error::Client>(&e.variant());
      ASSERT_TRUE(client) << e.message();
      EXPECT_EQ(client->status, c.status) << e.message();
      if (c.status == 403) {
        EXPECT_EQ(client->text, workspace::kLocalSourceRefusedText);
      }
    }
  }
  // The three imports are pick.png and in.png twice, the second time through "..". The second
  // in.png needs another stored name, which is why it adds an entry of its own.
  EXPECT_EQ(load_versions("p1").size(), 4u) << "a.png and the three imports";
}

TEST_F(ImportTest, TheCheckedPathIsReadWithoutFollowingLinks) {
  // As if the folder or the file had been swapped for a link after the path was resolved.
  write_text(outside() / "real" / "f.png", "real");
  // Resolved first, so that a link somewhere above the test folder cannot be the cause of a
  // refusal.
  const fs::path base = fs::canonical(outside());
  fs::create_directory_symlink(base / "real", base / "swapped");
  fs::create_symlink(base / "real" / "f.png", base / "link.png");
  EXPECT_EQ(workspace::read_without_links(base / "real" / "f.png"), "real");
  // The first path has the link in a folder part and the second in the file itself. Both lead to
  // the file just read successfully, so only the link can explain the 403.
  for (const fs::path& p : {base / "swapped" / "f.png", base / "link.png"}) {
    try {
      (void)workspace::read_without_links(p);
      ADD_FAILURE() << p;
    } catch (const AppError& e) {
      const auto* client = std::get_if<app_error::Client>(&e.variant());
      ASSERT_TRUE(client) << e.message();
      EXPECT_EQ(client->status, 403);
    }
  }
}

TEST_F(ImportTest, ACrashLeavesNoVersionOrACompleteOne) {
  // Picked once and kept outside the project folder, so the setup of each run can wipe that folder
  // without losing the source.
  const std::string source = picked("shot.png", "v2");
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dir());
    write_text(images() / "a.png", "v1");
  };
  sweep.operation = [&] { import_asset_version("p1", "a.png", source); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("step " + std::to_string(at.step));
    const VersionsMap versions = load_versions("p1");
    // A version entry must never name a missing file, so the image has to be in place before the
    // versions are saved. A crash in between may leave an image without an entry, which this check
    // accepts.
    for (const auto& [name, v] : versions) EXPECT_TRUE(fs::exists(images() / name)) << name;
    if (versions.empty()) {
      EXPECT_FALSE(at.completed);
    } else {
      // Both entries appear together: a.png as 1 and shot.png as 2 in the same stack. A state with
      // only a.png entered would be half an import.
      ASSERT_EQ(versions.size(), 2u);
      EXPECT_EQ(versions.at("a.png").no, 1);
      EXPECT_EQ(versions.at("shot.png"), (AssetVersion{versions.at("a.png").group, 2}));
      EXPECT_EQ(read_text(images() / "shot.png"), "v2");
    }
    if (at.completed) {
      EXPECT_EQ(versions.size(), 2u);
    }
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::registry

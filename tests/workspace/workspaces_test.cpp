/*
 * Checks creating, listing, deleting and re-briefing workspaces through the files they leave under
 * a temporary data root. A workspace is a folder holding a .workspace.json record, either directly
 * under the root (the legacy place) or under projects. Much of the code plants folders that look
 * like workspaces but must not be treated as such, then confirms that refused calls changed
 * nothing on disk.
 */
#include "workspace/workspaces.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

using test::get;
using test::put;

class WorkspacesTest : public test::WorkspaceTest {
 protected:
  // A legacy workspace folder written by hand.
  void plant(const std::string& id, const std::string& updated_at, const fs::path& parent = {}) {
    // An empty parent means the data root itself. No BRIEF.md is written, so a later test can take
    // its presence as proof that a refused update wrote something.
    const fs::path dir = (parent.empty() ? root() : parent) / id;
    types::Workspace w{id, "W " + id, "", updated_at, updated_at, dir.string()};
    put(dir / ".workspace.json", json::to_pretty(w));
  }
};

TEST_F(WorkspacesTest, CreateWritesFoldersBriefAndRecord) {
  auto clock = std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2025-03-04T05:06:07.250Z"));
  auto previous = set_clock(clock);
  auto w = create_workspace("  Brand  ", "Our brand.");
  // The real clock goes back before the first assertion, because a failing ASSERT returns at once
  // and would leave the fake one installed for later tests.
  set_clock(previous);
  ASSERT_TRUE(w) << w.error().message();

  EXPECT_EQ(w->id.size(), 8u);
  EXPECT_EQ(w->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(w->name, "Brand");
  EXPECT_EQ(w->created_at, "2025-03-04T05:06:07.250+00:00");
  EXPECT_EQ(w->updated_at, w->created_at);
  const fs::path dir = root() / w->id;
  EXPECT_EQ(w->directory, dir.string());
  for (auto sub : {"images", "exports", ".telemetry", ".partial"})
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  EXPECT_EQ(get(dir / "BRIEF.md"),
            "# Brand\n\nOur brand.\n\n_Created: 2025-03-04T05:06:07.250+00:00_\n");
  // Compared byte for byte, so key order, two-space indent and the missing final newline are all
  // part of the format. The directory goes through dump() to get the same JSON escaping as the
  // record.
  EXPECT_EQ(get(dir / ".workspace.json"),
            "{\n  \"id\": \"" + w->id +
                "\",\n  \"name\": \"Brand\",\n  \"description\": \"Our brand.\",\n"
                "  \"created_at\": \"2025-03-04T05:06:07.250+00:00\",\n  \"updated_at\": "
                "\"2025-03-04T05:06:07.250+00:00\",\n"
                "  \"directory\": " +
                nlohmann::json(dir.string()).dump() + "\n}");
}

TEST_F(WorkspacesTest, DisplayNamesAreUniqueIgnoringCase) {
  EXPECT_EQ(create_workspace("Brand", "")->name, "Brand");
  // Names are trimmed, then compared without case, and the new name keeps its own case: "brand"
  // collides with "Brand" and becomes "brand 2", and "BRAND" then finds 2 taken and gets 3.
  EXPECT_EQ(create_workspace("  brand ", "")->name, "brand 2");
  EXPECT_EQ(create_workspace("BRAND", "")->name, "BRAND 3");
  // A blank name is accepted as empty. The second one collides with it and gets the usual suffix,
  // whose leading space is not trimmed away.
  EXPECT_EQ(create_workspace("   ", "")->name, "");
  EXPECT_EQ(create_workspace("", "")->name, " 2");
}

TEST_F(WorkspacesTest, ListSkipsBrokenRecordsAndSortsNewestFirst) {
  plant("aaaaaaaa", "2024-05-01T00:00:00Z");
  plant("bbbbbbbb", "2024-05-02T00:00:00Z");
  // This record has no "directory" key, the next is not JSON and the third folder has no record;
  // each is skipped without failing the whole listing.
  put(root() / "cccccccc" / ".workspace.json",
      R"({"id":"c","name":"n","description":"","created_at":"x","updated_at":"y"})");
  put(root() / "dddddddd" / ".workspace.json", "not json");
  fs::create_directories(root() / "eeeeeeee");
  plant("ffffffff", "2024-06-01T00:00:00Z", root() / "projects");        // never listed
  fs::create_directory_symlink(root() / "aaaaaaaa", root() / "linked");  // links are followed

  auto list = list_workspaces();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& w : *list) ids.push_back(w.id);
  // The folder and the link to it both count, so "aaaaaaaa" appears twice. The June record under
  // projects would have sorted first had it been listed.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "bbbbbbbb");
  EXPECT_EQ(ids[1], "aaaaaaaa");
  EXPECT_EQ(ids[2], "aaaaaaaa");
}

TEST_F(WorkspacesTest, DeleteRemovesOnlyRealWorkspaceFolders) {
  plant("aaaaaaaa", "t");
  ASSERT_TRUE(delete_workspace("aaaaaaaa"));
  EXPECT_FALSE(fs::exists(root() / "aaaaaaaa"));

  // The current layout wins, and the legacy folder of the same id stays.
  plant("p1", "t", root() / "projects");
  // Both places now hold a "p1"; one call removes the copy under projects only, so a second call
  // would be needed to reach the legacy one.
  plant("p1", "t");
  ASSERT_TRUE(delete_workspace("p1"));
  EXPECT_FALSE(fs::exists(root() / "projects" / "p1"));
  EXPECT_TRUE(fs::exists(root() / "p1" / ".workspace.json"));

  auto missing = delete_workspace("99999999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
}

TEST_F(WorkspacesTest, DeleteAndBriefRefuseWhatIsNotAWorkspace) {
  // Stores of the data root, each disguised with a record file, and a live project.
  for (auto name : {"projects", "clients", "home", "trash", "scopes", "activity", ".secrets",
                    ".archive", ".cache"}) {
    plant(name, "t");
  }
  // A valid record file is not enough to make "live1" deletable: its id is also in the registry,
  // which marks it as a project.
  types::Registry r;
  r.projects = {test::project("live1")};
  write_registry(r);
  plant("live1", "t");
  fs::create_directories(root() / "plain0");  // a folder without a record
  put(root() / "file0000", "a plain file");   // not a folder
  plant("target00", "t");
  fs::create_directory_symlink(root() / "target00", root() / "link0000");  // a link to a workspace

  // Besides the planted folders, the list has a plain file, a link and strings that are not a
  // single folder name. Both operations must fail with an "io" error for every one.
  for (auto id :
       {"projects", "clients", "home", "trash", "scopes", "activity", ".secrets", ".archive",
        ".cache", "registry.json", "live1", "plain0", "file0000", "link0000", "..", "a/b", ""}) {
    SCOPED_TRACE(id);
    auto del = delete_workspace(id);
    ASSERT_FALSE(del);
    EXPECT_STREQ(del.error().kind(), "io");
    auto brief = update_brief(id, "overwritten");
    ASSERT_FALSE(brief);
    EXPECT_STREQ(brief.error().kind(), "io");
  }
  EXPECT_EQ(delete_workspace("live1").error().message(),
            "io: \"live1\" is a project, not a workspace");
  EXPECT_EQ(delete_workspace("home").error().message(), "io: \"home\" is not a workspace");

  // The records must survive and no brief may appear. "target00" is checked as well, since
  // following "link0000" would have changed it.
  for (auto name : {"projects", "clients", "home", "trash", "scopes", "activity", ".secrets",
                    ".archive", ".cache", "live1", "target00"}) {
    EXPECT_TRUE(fs::exists(root() / name / ".workspace.json")) << name;
    EXPECT_FALSE(fs::exists(root() / name / "BRIEF.md")) << name;
  }
  EXPECT_TRUE(fs::exists(root() / "registry.json"));
  EXPECT_EQ(get(root() / "file0000"), "a plain file");
  EXPECT_TRUE(fs::is_symlink(root() / "link0000"));
}

TEST_F(WorkspacesTest, UnreadableRegistryStopsDeletion) {
  plant("aaaaaaaa", "t");
  // A folder in place of the registry makes reading fail, which differs from having no registry:
  // deletion cannot rule out that the id is a live project, so it refuses.
  fs::create_directories(root() / "registry.json");  // cannot be read as a file
  auto del = delete_workspace("aaaaaaaa");
  ASSERT_FALSE(del);
  EXPECT_TRUE(fs::exists(root() / "aaaaaaaa" / ".workspace.json"));
}

TEST_F(WorkspacesTest, UpdateBriefReplacesOnlyAnExistingBrief) {
  auto w = create_workspace("W", "d");
  ASSERT_TRUE(w);
  // Taken before the update to show that a new brief leaves the record untouched, its updated_at
  // included.
  const std::string record = get(root() / w->id / ".workspace.json");
  ASSERT_TRUE(update_brief(w->id, "# New\n"));
  EXPECT_EQ(get(root() / w->id / "BRIEF.md"), "# New\n");
  EXPECT_EQ(get(root() / w->id / ".workspace.json"), record);

  // An id that names no workspace is refused and leaves nothing behind.
  auto unknown = update_brief("0badf00d", "fresh");
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(unknown.error().kind(), "io");
  EXPECT_FALSE(fs::exists(root() / "0badf00d"));

  // This id fails as a name, with its own message, whereas "0badf00d" is well formed and fails
  // only because no such workspace exists.
  EXPECT_EQ(update_brief("../x", "c").error().message(), "io: Invalid name: \"../x\"");
}

}  // namespace
}  // namespace zorv::workspace

/*
 * Exercises the workspace operations against a store on disk that starts with one workspace, one
 * project belonging to it and a signed-in sync state. An operation is judged by what it leaves
 * behind: the reloaded registry, the activity log for that id and the outbox file beside it. Which
 * of these gets written differs between operations, so the tests check absent files as carefully
 * as present ones. Pictures live outside the registry, in a folder for each workspace, and are
 * checked through that folder and the recorded uploads.
 */
#include "registry/orgs.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "registry/projects.hpp"
#include "registry/recording_neighbours.hpp"
#include "registry_test_util.hpp"
#include "support/signed_in.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

class OrgsTest : public StoreTest {
 protected:
  void SetUp() override {
    Registry r;
    // The trailing space matters: a new "Studio" must still collide with this name, while setting
    // an avatar must hand the name back with its space intact.
    r.orgs.push_back(org("o1", "studio "));
    r.projects.push_back(project("p1", "Kept", "o1"));
    put(r);
    zorv::test::sign_in_for_sync();
  }
  std::vector<nlohmann::json> activity_of(std::string_view id) {
    return read_lines(activity() / (std::string(id) + ".jsonl"));
  }
  std::vector<nlohmann::json> outbox_of(std::string_view id) {
    return read_lines(activity() / (std::string(id) + ".outbox.jsonl"));
  }
};

// The look is checked for form before the workspace is looked up: a bare "dither-" gets as far as
// the 404, while the 65-character palette (7 + 58) stops at the 400. Blank ids and names are
// client errors; ids that could not be a plain file name, or that name one of the store's own
// folders, are io errors.
TEST_F(OrgsTest, RefusalsComeBeforeAnyChange) {
  const struct {
    const char* what;
    std::function<void()> op;
    const char* kind;
    const char* message;
  } cases[] = {
      {"blank name", [] { create_org("   "); }, "client",
       "request rejected (400): Workspace name required"},
      {"blank rename", [] { rename_org("o1", " \t"); }, "client",
       "request rejected (400): Workspace name required"},
      {"blank join id", [] { join_org("  ", "x"); }, "client",
       "request rejected (400): Workspace id required"},
      {"blank delete id", [] { delete_org(" "); }, "client",
       "request rejected (400): Workspace id required"},
      {"unknown delete", [] { delete_org("nope"); }, "client",
       "request rejected (404): Workspace not found"},
      {"blank avatar id", [] { set_org_avatar("", "nub", "dither-a"); }, "client",
       "request rejected (400): Workspace id required"},
      {"capital shape", [] { set_org_avatar("o1", "Round", "dither-a"); }, "client",
       "request rejected (400): Unknown workspace look"},
      {"palette without hyphen", [] { set_org_avatar("o1", "round", "dither"); }, "client",
       "request rejected (400): Unknown workspace look"},
      {"palette too long", [] { set_org_avatar("o1", "round", "dither-" + std::string(58, 'x')); },
       "client", "request rejected (400): Unknown workspace look"},
      {"unknown avatar org", [] { set_org_avatar("nope", "round", "dither-"); }, "client",
       "request rejected (404): Workspace not found"},
      {"rename path id", [] { rename_org("../x", "Name"); }, "io", "io: Invalid name: \"../x\""},
      {"join store folder", [] { join_org("activity", "x"); }, "io",
       "io: Invalid name: \"activity\""},
      {"join hidden id", [] { join_org(".quarantine", "x"); }, "io",
       "io: Invalid name: \".quarantine\""},
      {"avatar slash id", [] { set_org_avatar("a/b", "nub", "dither-a"); }, "io",
       "io: Invalid name: \"a/b\""},
  };
  // Raw text is compared, not parsed rows, so even a rewrite that changed only the formatting
  // would show.
  const std::string before = read_text(registry_path());
  for (const auto& c : cases) {
    try {
      c.op();
      // Unlike FAIL, this does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const AppError& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.what;
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
    EXPECT_EQ(read_text(registry_path()), before) << c.what;
  }
  // Logs and outboxes both live in this folder, so its absence rules out either kind of entry for
  // every row above.
  EXPECT_FALSE(fs::exists(activity()));
}

// Names are compared without regard to case or outer spaces. "Studio" meets the stored "studio "
// and becomes "Studio 2"; "STUDIO" then meets both and moves on to 3, keeping its own capitals.
TEST_F(OrgsTest, CreatedNamesAreMadeUniqueAndLoggedAndQueued) {
  const types::Org a = create_org("  Studio ");
  EXPECT_EQ(a.name, "Studio 2");
  EXPECT_EQ(a.id.size(), 8u);
  EXPECT_FALSE(a.avatar);
  const types::Org b = create_org("STUDIO");
  EXPECT_EQ(b.name, "STUDIO 3");
  EXPECT_EQ(create_org("Other").name, "Other");

  const Registry r = load_registry();
  // One seeded row plus three created ones; new rows go to the end, so the first created is at
  // index 1.
  ASSERT_EQ(r.orgs.size(), 4u);
  EXPECT_EQ(r.orgs[1], a);

  const auto log = activity_of(a.id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["kind"], "org.created");
  EXPECT_EQ(log[0]["target_type"], "org");
  EXPECT_EQ(log[0]["target_id"], a.id);
  EXPECT_EQ(log[0]["summary"], "Created workspace Studio 2");
  EXPECT_FALSE(log[0].contains("payload"));
  const auto out = outbox_of(a.id);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["entity_type"], "workspace");
  EXPECT_EQ(out[0]["op"], "upsert");
  EXPECT_EQ(out[0]["payload"]["name"], "Studio 2");
}

TEST_F(OrgsTest, RenameTrimsAndAnUnknownIdIsRefusedWithNothingWritten) {
  rename_org("o1", "  Renamed  ");
  EXPECT_EQ(load_registry().orgs[0].name, "Renamed");
  ASSERT_EQ(activity_of("o1").size(), 1u);
  EXPECT_EQ(activity_of("o1")[0]["summary"], "Renamed workspace to Renamed");
  EXPECT_EQ(outbox_of("o1").size(), 1u);

  // "ghost" is a well-formed id, so this refusal comes from the missing row and not from the check
  // on names.
  EXPECT_THROW(rename_org("ghost", "Name"), AppError);
  EXPECT_EQ(load_registry().orgs.size(), 1u);
  EXPECT_TRUE(activity_of("ghost").empty());
  EXPECT_FALSE(fs::exists(activity() / "ghost.outbox.jsonl"));
}

// Joining an id that already has a row returns that row, ignores the name passed in and logs
// nothing. A new row with a blank name gets a default, where create_org would refuse it.
TEST_F(OrgsTest, JoinKeepsAnExistingRowAndNamesANewOne) {
  const types::Org existing = join_org(" o1 ", "Different");
  EXPECT_EQ(existing, load_registry().orgs[0]);
  // Has to be checked before the next join, which creates the folder.
  EXPECT_FALSE(fs::exists(activity()));

  const types::Org joined = join_org("abc12345", "  ");
  EXPECT_EQ(joined.id, "abc12345");
  EXPECT_EQ(joined.name, "Shared workspace");
  EXPECT_EQ(activity_of("abc12345")[0]["summary"], "Joined workspace Shared workspace");
  EXPECT_EQ(outbox_of("abc12345").size(), 1u);
}

// Projects point to their workspace by id and are not touched by the removal, so a later join with
// the same id finds them again.
TEST_F(OrgsTest, DeleteRemovesOnlyTheRowAndRejoiningBringsItsProjectsBack) {
  delete_org(" o1 ");
  Registry r = load_registry();
  EXPECT_TRUE(r.orgs.empty());
  ASSERT_EQ(r.projects.size(), 1u);
  EXPECT_EQ(r.projects[0].org_id, "o1");
  EXPECT_EQ(activity_of("o1")[0]["summary"], "Removed workspace from this computer");
  // The removal is logged locally but not queued, so no deletion goes out through the outbox.
  EXPECT_FALSE(fs::exists(activity() / "o1.outbox.jsonl"));

  join_org("o1", "Back");
  EXPECT_EQ(project_ids_in_org("o1"), std::vector<std::string>{"p1"});
  EXPECT_EQ(load_registry().orgs[0].name, "Back");
}

TEST_F(OrgsTest, AvatarLookIsTrimmedAndTheWholeRowComesBack) {
  const types::Org o = set_org_avatar(" o1 ", " round ", " dither- ");
  ASSERT_TRUE(o.avatar);
  EXPECT_EQ(o.avatar->shape, "round");
  EXPECT_EQ(o.avatar->palette, "dither-");
  EXPECT_EQ(o.name, "studio ");
  EXPECT_EQ(load_registry().orgs[0], o);
  EXPECT_EQ(outbox_of("o1").size(), 1u);
  // A new look is queued for sync but leaves no line in the activity log, unlike a rename, which
  // does both.
  EXPECT_FALSE(fs::exists(activity() / "o1.jsonl"));
  EXPECT_EQ(list_orgs(), load_registry().orgs);
}

TEST_F(OrgsTest, PicturesTakeANormalisedExtensionAndReplaceEachOther) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(org_picture("o1"));
  // Uploads are counted from here, so recordings made earlier do not upset the check.
  const std::size_t uploads = test::recorded_uploads().size();

  fs::create_directories(org_dir("o1"));
  write_text(org_dir("o1") / "picture.gif", "old");
  const std::string jpeg = set_org_picture("o1", "Photo.JPEG", bytes);
  // The extension is taken from the uploaded name and lower-cased; the rest of that name is
  // dropped.
  EXPECT_EQ(jpeg, (root() / "orgs" / "o1" / "picture.jpeg").string());
  EXPECT_FALSE(fs::exists(org_dir("o1") / "picture.gif"));
  EXPECT_EQ(read_text(jpeg), std::string("\x01\x02\x03"));
  EXPECT_EQ(org_picture("o1"), jpeg);
  ASSERT_EQ(test::recorded_uploads().size(), uploads + 1);
  EXPECT_EQ(test::recorded_uploads().back().scope_id, "o1");

  // An unlisted extension and a missing one both end as png, so the second upload overwrites the
  // first and the jpeg is gone.
  for (const char* name : {"img.heic", "noext"}) {
    EXPECT_EQ(set_org_picture("o1", name, bytes), (org_dir("o1") / "picture.png").string()) << name;
  }
  EXPECT_FALSE(fs::exists(org_dir("o1") / "picture.jpeg"));

  EXPECT_THROW(set_org_picture("o1", "a/b.png", bytes), AppError);
  EXPECT_THROW(set_org_picture("..", "a.png", bytes), AppError);
  // Reading with a bad id reports no picture, where setting one throws.
  EXPECT_FALSE(org_picture("../o1"));

  clear_org_picture("o1");
  EXPECT_FALSE(org_picture("o1"));
  clear_org_picture("../../etc");  // succeeds, touches nothing
}

}  // namespace
}  // namespace zorv::registry

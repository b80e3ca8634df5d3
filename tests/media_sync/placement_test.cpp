/*
 * Checks where a file in w1's media cache ends up: which projects receive it, whether as a whole
 * copy or as a placeholder (a hydration marker, with a thumbnail for images), and whether the
 * cached file survives. Tests create references by writing boards, planners or chat transcripts,
 * put bytes in the cache, then either mirror the file outwards or let a scope claim what it
 * references. The results are read back from the image folders and the markers. SetUp turns
 * keep-local off for all four projects, so a test that wants whole copies by policy has to turn it
 * on.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/media_claim.hpp"
#include "media_sync/placement.hpp"
#include "registry/hydration.hpp"
#include "registry/media_policy.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"
#include "workspace/paths.hpp"
#include "media_fixture.hpp"

namespace zorv::media_sync {
namespace {

using Json = nlohmann::json;
using test_support::read_bytes;
using test_support::write_bytes;

// w1 holds p1, p3 and p4 (in that order), w2 holds p2.
class PlacementTest : public test_support::MediaSyncTest {
 protected:
  // The base SetUp must run first for the active organisation and the services; the registry it
  // saved is then replaced by one with p3 and p4 appended. Appending them after p1 fixes the order
  // that the expected target lists rely on.
  void SetUp() override {
    MediaSyncTest::SetUp();
    types::Registry r = test_support::sample_registry();
    for (const char* id : {"p3", "p4"}) {
      types::Project p;
      p.id = id;
      p.created_at = std::string("c-") + id;
      p.org_id = "w1";
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
    for (const char* id : {"p1", "p2", "p3", "p4"}) (void)registry::set_media_policy(id, false);
  }
  fs::path dir(std::string_view p) { return registry::project_dir_path(p); }
  fs::path image(std::string_view p, std::string_view name) { return dir(p) / "images" / std::string(name); }
  fs::path cache() { return fsutil::media_cache_dir("w1"); }
  // Gives the cached path back because the mirror call takes it as its source, and tests check
  // afterwards whether it still exists.
  fs::path cached(std::string_view name, std::string_view bytes) {
    const fs::path c = cache() / std::string(name);
    write_bytes(c, bytes);
    return c;
  }
  // The default file name means a second call for the same project replaces the first transcript;
  // pass another name to keep both.
  void chat(std::string_view p, const Json& transcript, std::string_view file = "t.json") {
    write_bytes(dir(p) / "chats" / std::string(file), transcript.dump());
  }
  static std::string jpeg() { return *testing::make_image(testing::FixtureFormat::Jpeg, {}); }
  // Looks only at "images/<name>", so a file delivered to "images/planner" is not reported here.
  // Ids come back in the order p1 to p4.
  std::vector<std::string> holding(std::string_view name) {
    std::vector<std::string> out;
    for (const char* id : {"p1", "p2", "p3", "p4"}) {
      if (fs::exists(image(id, name))) out.push_back(id);
    }
    return out;
  }
  std::vector<std::string> markers(std::string_view name) {
    std::vector<std::string> out;
    for (const char* id : {"p1", "p2", "p3", "p4"}) {
      if (registry::load_hydration_markers(id).contains(std::string(name))) out.push_back(id);
    }
    return out;
  }
};

using Ids = std::vector<std::string>;

// Without an owner, p3 qualifies through its board and p4 through a chat message, while p1's
// planner has no mention of the file and p2 belongs to w2. With an owner, references play no part:
// p1 is returned although nothing in it names a.jpg.
TEST_F(PlacementTest, TargetsAreTheOwnerAloneOrEveryReferencingProject) {
  write_bytes(dir("p3") / "board.json", R"({"items":[{"src":"images/long-a.jpg.old"}]})");
  chat("p4", Json::array({Json{{"images", Json::array({"a.jpg"})}}}));
  write_bytes(dir("p2") / "board.json", "a.jpg");  // another workspace
  write_bytes(dir("p1") / "planner.json", "x");
  struct Case {
    std::optional<std::string> owner;
    Ids want;
  } cases[] = {
      {"p1", {"p1"}},
      {"p2", {}},  // not a project of w1
      {std::nullopt, {"p3", "p4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery_targets("w1", c.owner, "a.jpg"), c.want) << c.owner.value_or("<none>");
  }
  // The board's text mentions a longer name: a plain substring counts.
  EXPECT_TRUE(project_references("p3", "a.jpg"));
  EXPECT_TRUE(project_references("p3", "long-a.jpg"));
  chat("p1", Json{{"images", Json::array({"b.jpg"})}});  // an object, not an array
  // The first message holds a bare string where a list is expected, so b.jpg does not count. In
  // the second, the number 1 is passed over and c.jpg after it is still found.
  chat("p1", Json::array({Json{{"images", "b.jpg"}}, Json{{"images", Json::array({1, "c.jpg"})}}}),
       "u.json");
  // The upper-case extension keeps this file from being read as a transcript, so d.jpg stays
  // unnamed although the content is well formed.
  write_bytes(dir("p1") / "chats" / "v.JSON", Json::array({Json{{"images", Json::array({"d.jpg"})}}}).dump());
  EXPECT_FALSE(chat_transcripts_name("p1", "b.jpg"));
  EXPECT_TRUE(chat_transcripts_name("p1", "c.jpg"));
  EXPECT_FALSE(chat_transcripts_name("p1", "d.jpg"));
  // An empty name has to be refused explicitly, since a substring search would find it in every
  // text.
  EXPECT_FALSE(chat_transcripts_name("p1", ""));
  EXPECT_FALSE(project_references("p1", "z.jpg"));
}

// An owner's existing file is replaced by a whole copy even in a cloud project; only a missing one
// becomes a placeholder. The cached file stays in just those rows where p1 ends up with NEW, and
// goes in the rest, including those where p1's own file was left alone.
TEST_F(PlacementTest, PolicyAndOwnerDecideBetweenCopyPlaceholderAndNothing) {
  struct Case {
    std::string label;
    bool keep_local;
    std::optional<std::string> owner;
    bool existing;  // p1 holds its own "images/a.jpg" first
    std::string want_file;  // p1's images/a.jpg afterwards ("" = absent)
    bool want_marker;
    bool want_cache_kept;
  } cases[] = {
      {"keep local, owner", true, "p1", false, "NEW", false, true},
      {"cloud, owner, missing", false, "p1", false, "", true, false},
      {"cloud, owner, existing", false, "p1", true, "NEW", false, true},
      {"keep local, owner, existing", true, "p1", true, "NEW", false, true},
      // Without an owner a file of the same name is the project's own: never replaced.
      {"cloud, no owner, existing", false, std::nullopt, true, "OWN", false, false},
      {"keep local, no owner, existing", true, std::nullopt, true, "OWN", false, false},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty project folder and cache, so no file left by the row before
    // can decide the outcome.
    fs::remove_all(dir("p1"));
    fs::remove_all(cache());
    (void)registry::set_media_policy("p1", c.keep_local);
    if (c.existing) write_bytes(image("p1", "a.jpg"), "OWN");
    const fs::path file = cached("a.jpg", "NEW");
    ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", file, "a.jpg", "m1", c.owner))
        << c.label;
    // An absent file is mapped to the empty string, which is how the table writes absence.
    EXPECT_EQ(fs::exists(image("p1", "a.jpg")) ? read_bytes(image("p1", "a.jpg")) : "", c.want_file)
        << c.label;
    EXPECT_EQ(registry::load_hydration_markers("p1").contains("a.jpg"), c.want_marker) << c.label;
    EXPECT_EQ(fs::exists(file), c.want_cache_kept) << c.label;
  }
}

TEST_F(PlacementTest, APlaceholderCarriesAThumbnailAndAMarkerAndANewMediumReplacesIt) {
  // A real JPEG is needed here, because the thumbnail made from it has to decode.
  const std::string bytes = jpeg();
  const fs::path file = cached("a.jpg", bytes);
  ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", file, "a.jpg", "m1", "p1"));
  const auto marker = registry::load_hydration_markers("p1").at("a.jpg");
  EXPECT_EQ(marker.media_id, "m1");
  // The marker records the size of the full medium, not that of the thumbnail standing in for it.
  EXPECT_EQ(marker.size_bytes, bytes.size());
  EXPECT_FALSE(marker.at.empty());
  const fs::path thumb = registry::hydration_thumb_path(dir("p1"), "a.jpg");
  ASSERT_TRUE(fs::exists(thumb));
  EXPECT_TRUE(testing::decode(thumb));
  EXPECT_FALSE(fs::exists(image("p1", "a.jpg")));
  EXPECT_FALSE(fs::exists(file));  // nobody kept a full copy

  // A newer medium of the name: a fresh thumbnail and the new id.
  write_bytes(thumb, "stale thumb");
  // The first mirror call removed the cached file, so the second needs it written again.
  const fs::path again = cached("a.jpg", bytes);
  ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", again, "a.jpg", "m2", "p1"));
  EXPECT_EQ(registry::load_hydration_markers("p1").at("a.jpg").media_id, "m2");
  EXPECT_NE(read_bytes(thumb), "stale thumb");
}

// Failing to make a thumbnail does not fail the delivery: the marker is still written and the call
// still succeeds. The log is captured at debug level from before the call, so that the message
// about the skipped thumbnail can be found.
TEST_F(PlacementTest, ANonImageBecomesAPlaceholderWithoutThumbnail) {
  test::LogCapture log("media_sync", spdlog::level::debug);
  const fs::path file = cached("notes.pdf", "%PDF-1.4 not really");
  ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", file, "notes.pdf", "m1", "p1"));
  EXPECT_EQ(registry::load_hydration_markers("p1").at("notes.pdf").media_id, "m1");
  EXPECT_FALSE(fs::exists(registry::hydration_thumb_path(dir("p1"), "notes.pdf")));
  EXPECT_NE(log.text().find("media_sync: no thumb for notes.pdf (non-image?)"), std::string::npos);
}

TEST_F(PlacementTest, RoutesDeletedNamesAndEmptyIds) {
  // Planner media go to images/planner whatever the policy, never as a placeholder.
  const fs::path planner = cached("planner-1.jpg", "P");
  ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", planner, "planner-1.jpg", "m1", "p1"));
  EXPECT_EQ(read_bytes(dir("p1") / "images" / "planner" / "planner-1.jpg"), "P");
  EXPECT_TRUE(markers("planner-1.jpg").empty());
  EXPECT_TRUE(fs::exists(planner));

  // Named in a chat transcript: a whole copy in a cloud project.
  chat("p3", Json::array({Json{{"images", Json::array({"c.jpg"})}}}));
  chat("p4", Json::array({Json{{"images", Json::array({"c.jpg"})}}}));
  {
    // The hydration lock is held while the deletion is recorded, and the block releases it before
    // the mirror call below.
    std::lock_guard lk(registry::hydration_mutation_lock());
    registry::record_deleted_media("p4", "c.jpg");
  }
  const fs::path c = cached("c.jpg", "C");
  ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", c, "c.jpg", "m3", std::nullopt));
  // Both p3 and p4 name the file in a chat and both are cloud projects, so the recorded deletion
  // is the only thing that separates them.
  EXPECT_EQ(holding("c.jpg"), Ids{"p3"});  // p4 deleted it: never put back
  EXPECT_TRUE(markers("c.jpg").empty());

  // An empty media id makes no placeholder and never removes the cached file.
  write_bytes(dir("p1") / "board.json", "e.jpg");
  const fs::path e = cached("e.jpg", "E");
  // With a media id, a referencing cloud project lacking the file would get a placeholder. Without
  // one there is nothing to fetch the medium by later, so the cached bytes must stay.
  ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", e, "e.jpg", "", std::nullopt));
  EXPECT_TRUE(holding("e.jpg").empty());
  EXPECT_TRUE(markers("e.jpg").empty());
  EXPECT_TRUE(fs::exists(e));

  // Brain documents and explore originals stay in the cache until their stores take them.
  for (const char* name : {"braindoc--x.pdf", "explorevault--y.jpg"}) {
    const fs::path f = cached(name, "B");
    ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", f, name, "m9", "p1"));
    EXPECT_TRUE(fs::exists(f)) << name;
    EXPECT_TRUE(holding(name).empty()) << name;
  }
}

TEST_F(PlacementTest, ClaimsCopyOnlyWhatTheScopeReferencesAndLacks) {
  // Five cached files, one for each outcome: a.jpg is on the board and missing, b.jpg is named by
  // the planner but was deleted, planner-p.jpg belongs in the planner folder, d.jpg is on the
  // board but p1 has its own, and x.jpg is named nowhere in p1.
  cached("a.jpg", "A");
  cached("b.jpg", "B");
  cached("planner-p.jpg", "P");
  cached("d.jpg", "D");
  cached("x.jpg", "X");
  // A subfolder inside the cache must neither be copied nor raise the count.
  write_bytes(cache() / ".media-ids" / "rec", "m");
  write_bytes(dir("p1") / "board.json", R"({"a":"a.jpg","d":"d.jpg","p":"planner-p.jpg"})");
  write_bytes(dir("p1") / "planner.json", "b.jpg");
  write_bytes(image("p1", "d.jpg"), "OWN");
  {
    std::lock_guard lk(registry::hydration_mutation_lock());
    registry::record_deleted_media("p1", "b.jpg");
  }
  EXPECT_EQ(media_sync::claim_referenced_from_cache("p1"), 2u);  // a.jpg and planner-p.jpg
  EXPECT_EQ(read_bytes(image("p1", "a.jpg")), "A");
  EXPECT_EQ(read_bytes(dir("p1") / "images" / "planner" / "planner-p.jpg"), "P");
  EXPECT_FALSE(fs::exists(image("p1", "b.jpg")));
  EXPECT_EQ(read_bytes(image("p1", "d.jpg")), "OWN");
  EXPECT_FALSE(fs::exists(image("p1", "x.jpg")));
  EXPECT_EQ(media_sync::claim_referenced_from_cache("p1"), 0u);  // nothing left to copy

  // A client's chat: its transcripts name the file, its chat image folder receives it.
  auto scope_dir = workspace::chat_scope_dir_in(*workspace::workspaces_root(), "client:c1");
  auto chat_images = workspace::chat_images_dir("client:c1");
  ASSERT_TRUE(scope_dir && chat_images);
  write_bytes(*scope_dir / "chats" / "t.json",
              Json::array({Json{{"images", Json::array({"x.jpg"})}}}).dump());
  // x.jpg, which p1 had no claim to, is still in the cache and now goes to the client.
  EXPECT_EQ(media_sync::claim_referenced_from_cache("client:c1"), 1u);
  EXPECT_EQ(read_bytes(*chat_images / "x.jpg"), "X");

  // A talent or project that does not exist claims nothing and raises no error.
  EXPECT_EQ(media_sync::claim_referenced_from_cache("talent:t-none"), 0u);
  EXPECT_EQ(media_sync::claim_referenced_from_cache("ghost"), 0u);
  signed_in = false;
  // Removing the copy gives p1 something to claim again; otherwise the zero below would come from
  // having nothing left to copy and would say nothing about being signed out.
  fs::remove(image("p1", "a.jpg"));
  EXPECT_EQ(media_sync::claim_referenced_from_cache("p1"), 0u);
}

// The same claim is made twice with the reference and the cached file already in place. It gives 0
// with an empty claimer and 1 once one is installed, so the difference comes from the seam alone.
// The previous claimer is put back at the end because it is shared beyond this test.
TEST_F(PlacementTest, TheClaimSeamCallsTheInstalledClaimer) {
  cached("a.jpg", "A");
  write_bytes(dir("p1") / "board.json", "a.jpg");
  auto previous = media_claim::set_claimer({});
  EXPECT_EQ(media_claim::claim_referenced_from_cache("p1"), 0u);  // nothing installed
  (void)media_claim::set_claimer(
      [](std::string_view scope) { return media_sync::claim_referenced_from_cache(scope); });
  EXPECT_EQ(media_claim::claim_referenced_from_cache("p1"), 1u);
  (void)media_claim::set_claimer(std::move(previous));
  EXPECT_EQ(read_bytes(image("p1", "a.jpg")), "A");
}

// One thread keeps deleting and reclaiming p1's image while the other swaps the cached file
// between two sizes and mirrors it. Any size other than 200000 or 400000 bytes would mean that a
// partly written copy became visible.
TEST_F(PlacementTest, ClaimsRacingAMirrorNeverLeaveAHalfWrittenFile) {
  const std::string small(200000, 's');
  const std::string big(400000, 'b');
  (void)registry::set_media_policy("p1", true);
  write_bytes(dir("p1") / "board.json", "a.jpg");
  const fs::path file = cached("a.jpg", small);
  std::atomic<bool> stop{false};
  std::thread claimer([&] {
    while (!stop) {
      // A claim copies only what is missing, so the image has to go each round for the claim to
      // have work to do.
      fs::remove(image("p1", "a.jpg"));
      (void)media_sync::claim_referenced_from_cache("p1");
    }
  });
  for (int i = 0; i < 30; ++i) {
    // The source is swapped atomically, so a claim reading it meanwhile gets one whole version,
    // and a partial size could only come from the copying.
    ASSERT_TRUE(fsutil::write_atomic(file, (i % 2) ? big : small));
    ASSERT_TRUE(mirror_into_projects_with_id_already_locked("w1", file, "a.jpg", "m", "p1"));
    std::error_code ec;
    const auto size = fs::file_size(image("p1", "a.jpg"), ec);
    // The claimer may have just deleted the image, which sets the error code; that round is
    // skipped, as absence is allowed here.
    if (!ec) EXPECT_TRUE(size == small.size() || size == big.size()) << size;
  }
  // The flag must be set before the join, since the claimer loops until it sees it.
  stop = true;
  claimer.join();
}

}  // namespace
}  // namespace zorv::media_sync

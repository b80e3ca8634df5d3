// The avatar, the asset export and the hosted-gallery delivery through the running application,
// with the loopback media service as the sync server: the avatar file and the settings key, the
// copied file, and the uploads on the service with the ids answered.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "media_sync/fake_media_service.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class MediaExportEndToEnd : public test::ExecutableTest {};

TEST_F(MediaExportEndToEnd, AvatarAssetsAndAGalleryThroughTheRunningApplication) {
  media_sync::test_support::FakeMediaService service;
  // The sign-in names the loopback service as its server and is put in place before the instance
  // starts, so the application comes up already signed in.
  test::SyncSignIn sign_in;
  sign_in.server_url = service.base();
  test::sign_in_for_sync(sign_in);
  // A fatal failure inside the helper returns only from the helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start_instance());
  const std::string org = invoke_ok("create_org", {{"name", "Studio"}}).at("id");
  invoke_ok("switch_active_org_cmd", {{"orgId", org}, {"expectedAccountGeneration", invoke_ok("account_generation_cmd")}});
  // Read again after the switch, so that the later commands carry the generation in force once the
  // new organisation is active.
  const Json generation = invoke_ok("account_generation_cmd");
  const std::string project = invoke_ok("create_project", {{"title", "Spring"}, {"orgId", org}}).at("id");
  const fs::path images = root_ / "projects" / project / "images";
  // The images are placed straight into the project folder. Their texts differ so that each upload
  // can later be matched to its own file by content.
  test::spit(images / "hero.jpg", "\xFF\xD8 hero");
  test::spit(images / "second.jpg", "\xFF\xD8 second");

  const Json avatar = invoke_ok("save_user_avatar_cmd",
                                {{"fileName", "me.JPG"}, {"data", {1, 2, 3}}, {"expectedAccountGeneration", generation}});
  // The stored name is fixed as avatar and takes over the extension with its case, so me.JPG
  // becomes avatar.JPG.
  EXPECT_EQ(avatar, (root_ / "avatar.JPG").string());
  EXPECT_EQ(test::slurp(root_ / "avatar.JPG"), std::string("\x01\x02\x03"));
  EXPECT_EQ(Json::parse(test::slurp(root_ / "settings.json")).value("user_avatar", ""), (root_ / "avatar.JPG").string());

  const fs::path dest = tmp_.path() / "picked";
  fs::create_directories(dest);
  // Only hero.jpg exists, so the count is 1: a missing file is left out of the count and does not
  // fail the export.
  EXPECT_EQ(invoke_ok("export_assets_cmd",
                      {{"projectId", project}, {"filenames", {"hero.jpg", "missing.jpg"}}, {"destDir", dest.string()}}),
            1);
  EXPECT_EQ(test::slurp(dest / "hero.jpg"), "\xFF\xD8 hero");

  const Json uploads = invoke_ok("deliver_gallery_upload_cmd", {{"projectId", project},
                                                                {"assetFilenames", {"hero.jpg", "second.jpg"}},
                                                                {"preset", {{"format", "jpeg"}}},
                                                                {"expectedAccountGeneration", generation},
                                                                {"expectedOrgId", org}});
  ASSERT_TRUE(uploads.is_array()) << uploads;
  ASSERT_EQ(uploads.size(), 2u) << uploads;
  EXPECT_EQ(uploads[0]["filename"], "hero.jpg");
  EXPECT_EQ(uploads[1]["filename"], "second.jpg");
  // nlohmann::json keeps object keys sorted, so this holds as long as no answered key sorts before
  // "filename".
  EXPECT_EQ(uploads[0].begin().key(), "filename");
  const std::string first = uploads[0].value("mediaId", ""), second = uploads[1].value("mediaId", "");
  std::vector<std::string> held;
  for (const auto& [intent, up] : service.uploads()) {
    // The byte checks apply only where an id matches. The count of two and the two searches after
    // the loop make sure that both answered ids really occur on the service.
    if (up.media_id == first) EXPECT_EQ(up.bytes, "\xFF\xD8 hero");
    if (up.media_id == second) EXPECT_EQ(up.bytes, "\xFF\xD8 second");
    held.push_back(up.media_id);
  }
  EXPECT_EQ(held.size(), 2u);
  EXPECT_NE(std::find(held.begin(), held.end(), first), held.end());
  EXPECT_NE(std::find(held.begin(), held.end(), second), held.end());
  // No scratch entry whose name starts with "gallery" may outlive the delivery. The iterator
  // throws if the .scratch folder does not exist.
  for (const auto& e : fs::directory_iterator(root_ / ".scratch"))
    EXPECT_FALSE(e.path().filename().string().starts_with("gallery")) << e.path();
}

}  // namespace
}  // namespace zorv::app

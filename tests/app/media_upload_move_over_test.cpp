// Every store that saves media hands the file to media sync's queue: one upload intent for the
// file's scope while a session is signed in, none when signed out.
#include <gtest/gtest.h>

#include "../media_sync/media_fixture.hpp"
#include "app/media_sync_services.hpp"
#include "chat/thread_records.hpp"
#include "chat_sync/posting.hpp"
#include "media_sync/queue.hpp"
#include "media_sync/upload_intents.hpp"
#include "registry/assets_save.hpp"
#include "registry/cover.hpp"
#include "registry/neighbours.hpp"
#include "registry/orgs.hpp"
#include "store/change_intents.hpp"
#include "workspace/images.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using media_sync::test_support::MediaSyncTest;

// Connects the registry's savers and the workspace's image saves to media sync's upload queue for
// the length of one test. The hooks outlive the fixture object, so whatever SetUp installs
// TearDown has to take out again.
class MediaUploadMoveOver : public MediaSyncTest {
 protected:
  void SetUp() override {
    MediaSyncTest::SetUp();
    registry::Neighbours n;
    n.uploads = media_sync_uploads();
    // The former neighbours are kept because TearDown puts them back, so the next test finds the
    // registry as it was.
    previous_ = registry::set_neighbours(std::move(n));
    registry::route_image_intake_uploads();
    media_sync::install_upload_intent_publisher();
  }
  void TearDown() override {
    // What route_image_intake_uploads installed goes with the test, so that no later test's
    // saves start uploads into this test's folders.
    workspace::set_upload_spawner({});
    workspace::set_upload_recorder({});
    change_intents::install_publisher(media_sync::kUploadIntent, nullptr);
    registry::set_neighbours(previous_);
    MediaSyncTest::TearDown();
  }
  // A queue file that was never created counts as an empty queue, which is the state the
  // signed-out half of the test expects.
  std::vector<media_sync::PendingMediaUpload> queued() const {
    const fs::path q = activity() / "w1.media-uploads.jsonl";
    if (!fs::exists(q)) return {};
    return *media_sync::read_uploads(q);
  }

 private:
  registry::Neighbours previous_;
};

TEST_F(MediaUploadMoveOver, EachSaverQueuesOneIntentForItsScope) {
  // Eight bytes, the PNG signature with no image after it. The span below points into this string,
  // so it has to outlive the cases.
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  struct Case {
    std::string_view what;
    std::function<void()> save;
    std::string scope;
  };
  const Case cases[] = {
      {"an asset", [&] { (void)registry::save_asset_with_name("p1", "render.png", bytes); }, "p1"},
      {"a project cover", [&] { (void)registry::set_project_cover("p1", "c.png", bytes); }, "p1"},
      {"an organisation picture", [&] { (void)registry::set_org_picture("w1", "logo.png", bytes); }, "w1"},
      {"a chat image", [&] { ASSERT_TRUE(workspace::save_image("client:c1", "shot.png", png)); },
       "client:c1"},
      {"a chat post's image",
       [&] {
         const fs::path file = root() / "picked.png";
         media_sync::test_support::write_bytes(file, png);
         chat::ChatPost post;
         post.project_id = "p1";
         post.thread_id = "general";
         post.role = "user";
         post.content = "look";
         post.image_paths = {file.native()};
         (void)chat_sync::post_message_inner(post, std::string("w1"), chat_sync::DeliveryEvidence::Off);
       },
       "p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wiping the activity folder drops the previous case's line, so the count of one further down
    // belongs to this case.
    fs::remove_all(activity());
    // The signed-out save runs first: the same save then adds exactly one line once the session is
    // on, which ties the intent to the session and not to the saver.
    signed_in = false;
    c.save();
    EXPECT_TRUE(queued().empty());
    signed_in = true;
    c.save();
    const auto lines = queued();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].scope, c.scope);
    // The intent names a payload in the spool folder, and that file must exist as well as the
    // line.
    EXPECT_TRUE(fs::exists(activity() / "w1.media-upload-spool" / lines[0].payload_file));
  }
}

}  // namespace
}  // namespace zorv::app

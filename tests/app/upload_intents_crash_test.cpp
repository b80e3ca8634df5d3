// Every path that stores a media file of a project or workspace (a photo imported as a new
// version, a chat image, a saved or published asset, a cover, a workspace picture) and a
// document added to a client's brain, each killed at every durable step and failed with EIO
// before a later kill, signed in: after the restart's publication the upload queue holds exactly
// one upload of the stored file when it is on disk and none when it is not, and a call that
// answered success always has its upload queued. A board photo of a file already stored has its
// upload queued before the board changes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../media_sync/media_fixture.hpp"
#include "app/media_sync_services.hpp"
#include "board/board_assets.hpp"
#include "brain_sync/docs.hpp"
#include "brain_sync/seam.hpp"
#include "clients/documents.hpp"
#include "memory/brain_ops.hpp"
#include "media_sync/services.hpp"
#include "media_sync/queue.hpp"
#include "media_sync/upload_intents.hpp"
#include "platform/shell.hpp"
#include "registry/assets_import.hpp"
#include "registry/assets_save.hpp"
#include "registry/cover.hpp"
#include "registry/orgs.hpp"
#include "registry/neighbours.hpp"
#include "store/change_intents.hpp"
#include "support/crash_harness.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using media_sync::test_support::MediaSyncTest;

// Joins the code that records an upload intent with the code that turns intents into queued
// uploads, over a temporary root. Each test gives a sweep a setup, an operation to interrupt and a
// check to run on what is left on disk.
class UploadIntentCrashTest : public MediaSyncTest {
 protected:
  // The base fixture goes first. The next calls let the stores record their uploads, and the last
  // installs the publisher that publish_pending needs to move a recorded intent into the queue.
  void SetUp() override {
    MediaSyncTest::SetUp();
    registry::Neighbours n;
    n.uploads = media_sync_uploads();
    // Hands back the neighbours that were installed before, which TearDown puts back.
    previous_ = registry::set_neighbours(std::move(n));
    registry::route_image_intake_uploads();
    media_sync::install_upload_intent_publisher();
  }
  // These hooks and the picked files belong to the process and not to the fixture, so they are
  // cleared here or they would carry over into later tests. The base fixture is taken down last,
  // the reverse of SetUp.
  void TearDown() override {
    workspace::set_upload_spawner({});
    workspace::set_upload_recorder({});
    change_intents::install_publisher(media_sync::kUploadIntent, nullptr);
    shell::forget_picked_files();
    registry::set_neighbours(previous_);
    MediaSyncTest::TearDown();
  }
  // Runs before every interrupted attempt, so each one starts from the same tree. The answered
  // marker has to go too: one left by an earlier attempt would make a killed call look successful.
  void reseed() {
    for (const char* dir : {"activity", "projects", "outside", "orgs"}) fs::remove_all(root() / dir);
    fs::create_directories(images());
    // Serves twice: the import adds a version to this asset, and the board test places this
    // already stored file.
    std::ofstream(images() / "a.png") << "v1";
    fs::create_directories(root() / "outside");
    std::ofstream(source()) << "version two";
    fs::remove(answered());
  }
  fs::path images() const { return root() / "projects" / "p1" / "images"; }
  fs::path source() const { return root() / "outside" / "shot.png"; }
  // The import keeps the name of the picked file, so the new version appears as shot.png beside
  // a.png.
  fs::path stored() const { return images() / "shot.png"; }
  // Marks that the call returned. It is a file because only what is on disk outlasts a killed
  // operation.
  fs::path answered() const { return root() / "answered-ok"; }
  // Reads the waiting queue and the one being sent, so an upload counts wherever it stands and a
  // duplicate split across the two is seen. A file that does not exist holds no uploads.
  std::vector<media_sync::PendingMediaUpload> queued() const {
    std::vector<media_sync::PendingMediaUpload> out;
    for (const char* name : {"w1.media-uploads.jsonl", "w1.media-uploads.sending"}) {
      const fs::path q = activity() / name;
      if (!fs::exists(q)) continue;
      auto read = media_sync::read_uploads(q);
      EXPECT_TRUE(read) << read.error().message();
      if (read)
        for (auto& u : *read) out.push_back(std::move(u));
    }
    return out;
  }
  // A failed read gives 99, so the callers' comparison with zero fails as well and an unreadable
  // list is not taken for an empty one.
  static std::size_t intents_left() {
    auto left = change_intents::pending();
    EXPECT_TRUE(left) << left.error().message();
    return left ? left->size() : 99;
  }

 private:
  registry::Neighbours previous_;
};

// The rule holds in both directions: a stored photo without an upload would never reach the
// others, and an upload without a photo would have nothing to send.
TEST_F(UploadIntentCrashTest, AnImportedPhotoIsQueuedOnceExactlyWhenItIsStored) {
  test::CrashSweep sweep;
  sweep.setup = [&] { reseed(); };
  // The marker is written after the import has returned, so a kill or a thrown error before that
  // point leaves it absent.
  sweep.operation = [&] {
    const std::string path = source().string();
    shell::remember_picked_files(std::vector<std::string>{path});
    (void)registry::import_asset_version("p1", "a.png", path);
    std::ofstream(answered()) << "ok";
  };
  // Runs after each kill or injected fault. The fault and kill steps go into the message, because
  // one sweep makes many attempts and the failing one has to be identified.
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = "fault " + std::to_string(at.fault_step) + ", kill " +
                              std::to_string(at.step) + (at.completed ? " (completed)" : "");
    const bool ok = fs::exists(answered());
    // Stands for the publication at restart: intents that the killed run left behind are turned
    // into queue entries now.
    auto published = change_intents::publish_pending();
    EXPECT_TRUE(published) << where << ": " << (published ? "" : published.error().message());
    // An empty shot.png counts as not stored, so a file created but never filled must have no
    // upload.
    const bool on_disk = fs::exists(stored()) && fs::file_size(stored()) > 0;
    std::size_t uploads = 0;
    for (const media_sync::PendingMediaUpload& u : queued())
      if (u.media_name == "shot.png" && u.scope == std::optional<std::string>("p1")) ++uploads;
    EXPECT_EQ(uploads, on_disk ? 1u : 0u) << where;
    // Together with the equality above, an answered call implies both the file and exactly one
    // upload.
    if (ok) EXPECT_TRUE(on_disk) << where;
    EXPECT_EQ(intents_left(), 0u) << where;
    // A second publication queues nothing more.
    EXPECT_TRUE(change_intents::publish_pending()) << where;
    // Counts by name alone this time, so a second entry under another scope would show up too.
    std::size_t again = 0;
    for (const media_sync::PendingMediaUpload& u : queued())
      if (u.media_name == "shot.png") ++again;
    EXPECT_EQ(again, uploads) << where;
  };
  // The lower bounds keep the test from passing emptily: a sweep that met no durable step would
  // never run a meaningful check.
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 0u);
}

// One way of storing a media file, with what is needed to find the result and its upload
// afterwards.
struct StoreCase {
  const char* name;
  std::function<void()> store;                // the call (throws its error)
  // A function and not a path, because the chat image's final name is known only once it has been
  // stored.
  std::function<fs::path()> file;             // where it stores the file (empty: nowhere yet)
  std::string scope;
};

TEST_F(UploadIntentCrashTest, EveryStoredMediaFileIsQueuedOnceExactlyWhenItIsOnDisk) {
  // Eight bytes of PNG signature and twelve of text make 20. The check compares the file size with
  // this length, so a partly written file does not count as stored.
  const std::string png = "\x89PNG\r\n\x1a\n media bytes";
  const auto bytes = [png] {
    return std::vector<std::uint8_t>(png.begin(), png.end());
  };
  // Finds the stored image by its prefix, since its name need not be exactly chat.png. An empty
  // path means that nothing has been stored yet.
  const auto chat_image = [] () -> fs::path {
    const fs::path dir = workspace::chat_images_dir("p1").value();
    // With an error code a missing directory gives an empty range; without one the iterator would
    // throw when the kill came before the directory was made.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.path().filename().string().starts_with("chat")) return entry.path();
    return {};
  };
  // The cover and the workspace picture are stored under fixed names, cover.png and picture.png,
  // whatever name is passed in. The picture's upload is scoped to the workspace w1, the others to
  // the project p1. Both publishing cases expect render.png, because reseed leaves that name free.
  const std::vector<StoreCase> cases = {
      {"chat image", [png] { (void)workspace::save_image("p1", "chat.png", png).value(); },
       chat_image, "p1"},
      {"saved asset", [bytes] { (void)registry::save_asset_with_name("p1", "saved.png", bytes()); },
       [this] { return images() / "saved.png"; }, "p1"},
      {"published asset",
       [bytes] {
         (void)registry::publish_staged_asset(
             registry::stage_asset_with_name("p1", "render.png", bytes()));
       },
       [this] { return images() / "render.png"; }, "p1"},
      {"published asset under a free name",
       [bytes] {
         (void)registry::publish_staged_asset_no_replace(
             registry::stage_asset_with_name("p1", "render.png", bytes()));
       },
       [this] { return images() / "render.png"; }, "p1"},
      {"project cover", [bytes] { (void)registry::set_project_cover("p1", "c.png", bytes()); },
       [this] { return images() / "cover.png"; }, "p1"},
      {"workspace picture", [bytes] { (void)registry::set_org_picture("w1", "logo.png", bytes()); },
       [this] { return root() / "orgs" / "w1" / "picture.png"; }, "w1"},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::CrashSweep sweep;
    sweep.setup = [&] { reseed(); };
    sweep.operation = [&] {
      c.store();
      std::ofstream(answered()) << "ok";
    };
    sweep.check = [&](const test::CrashPoint& at) {
      const std::string where = std::string(c.name) + ": fault " + std::to_string(at.fault_step) +
                                ", kill " + std::to_string(at.step) +
                                (at.completed ? " (completed)" : "");
      const bool ok = fs::exists(answered());
      // The second pass publishes again with nothing pending and must find the same count, so
      // repeating the publication adds no duplicate.
      for (int pass = 0; pass < 2; ++pass) {
        auto published = change_intents::publish_pending();
        EXPECT_TRUE(published) << where << ": " << (published ? "" : published.error().message());
        // Looked up afresh in each pass, after publishing, because the path may be empty until the
        // file exists.
        const fs::path file = c.file();
        std::error_code ec;
        const bool on_disk = !file.empty() && fs::is_regular_file(file, ec) &&
                             fs::file_size(file, ec) == png.size();
        // Name and scope must both match. With no file found the count stays at zero, which is
        // also what the comparison then expects.
        std::size_t uploads = 0;
        for (const media_sync::PendingMediaUpload& u : queued())
          if (!file.empty() && u.media_name == file.filename().string() &&
              u.scope == std::optional<std::string>(c.scope))
            ++uploads;
        EXPECT_EQ(uploads, on_disk ? 1u : 0u) << where << ", pass " << pass;
        if (ok) EXPECT_TRUE(on_disk) << where;
        EXPECT_EQ(intents_left(), 0u) << where;
      }
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 3u);
    EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 0u);
  }
}

// The file is on disk before the operation starts, so its presence says nothing about how far the
// call got. The check relies on the marker instead.
TEST_F(UploadIntentCrashTest, ABoardPhotoOfAStoredFileHasItsUploadQueuedFirst) {
  test::CrashSweep sweep;
  sweep.setup = [&] { reseed(); };
  sweep.operation = [&] {
    (void)board::add_existing_asset("p1", "a.png");
    std::ofstream(answered()) << "ok";
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = "fault " + std::to_string(at.fault_step) + ", kill " +
                              std::to_string(at.step) + (at.completed ? " (completed)" : "");
    auto published = change_intents::publish_pending();
    EXPECT_TRUE(published) << where << ": " << (published ? "" : published.error().message());
    std::size_t uploads = 0;
    for (const media_sync::PendingMediaUpload& u : queued())
      if (u.media_name == "a.png") ++uploads;
    // No upload is a valid result here: a kill before the intent was recorded leaves a.png stored
    // but the call unanswered. Two uploads are wrong at any point.
    EXPECT_LE(uploads, 1u) << where;
    if (fs::exists(answered())) EXPECT_EQ(uploads, 1u) << where;
    EXPECT_EQ(intents_left(), 0u) << where;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

// A brain document's upload also carries the operation that completes it, so the test checks the
// scope and the completion as well as the count.
TEST_F(UploadIntentCrashTest, AnAddedBrainDocumentIsQueuedOnceExactlyWhenItIsStored) {
  memory::install_brain_ops(brain_sync::make_brain_ops());
  // Starts from the installed services and replaces a single function, so everything else that the
  // fixture set up stays in force.
  media_sync::Services services = media_sync::services();
  services.validate_queued_doc_add = [](std::string_view entity_id, const nlohmann::json& op) {
    // The validator returns its error as a value while this hook reports by throwing, so the error
    // is converted here.
    if (auto ok = brain_sync::validate_queued_doc_add(entity_id, op); !ok) throw ok.error();
  };
  const media_sync::Services previous = media_sync::install_services(std::move(services));
  // Puts the services and the brain operations back however the test ends, an exception included,
  // since TearDown does not know about them.
  struct Restore {
    media_sync::Services previous;
    ~Restore() {
      (void)media_sync::install_services(std::move(previous));
      memory::install_brain_ops(nullptr);
    }
  } restore{previous};
  const fs::path doc = root() / "clients" / "c1" / "documents" / "brief.txt";
  test::CrashSweep sweep;
  // The shared reseed does not touch clients, so a document from the previous attempt has to be
  // removed here.
  sweep.setup = [&] {
    reseed();
    fs::remove_all(root() / "clients");
    fs::create_directories(root() / "clients" / "c1");
  };
  sweep.operation = [&] {
    auto added = clients::add_client_document("c1", "brief.txt", "the brand brief", std::nullopt);
    // A returned error must become a throw. Otherwise the marker below would be written for a call
    // that had failed.
    if (!added) throw added.error();
    std::ofstream(answered()) << "ok";
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = "fault " + std::to_string(at.fault_step) + ", kill " +
                              std::to_string(at.step) + (at.completed ? " (completed)" : "");
    const bool ok = fs::exists(answered());
    for (int pass = 0; pass < 2; ++pass) {
      auto published = change_intents::publish_pending();
      EXPECT_TRUE(published) << where << ": " << (published ? "" : published.error().message());
      const bool on_disk = fs::exists(doc) && fs::file_size(doc) > 0;
      std::size_t uploads = 0;
      for (const media_sync::PendingMediaUpload& u : queued()) {
        // The upload's name joins the client id and the file name, c1 and brief.txt, with double
        // dashes. Other uploads are passed over.
        if (u.media_name != "braindoc--c1--brief.txt") continue;
        ++uploads;
        EXPECT_EQ(u.scope, std::optional<std::string>("client:c1")) << where;
        // Leaves the check at once if there is no completion, since the next line dereferences it.
        ASSERT_TRUE(u.completion) << where;
        EXPECT_EQ(u.completion->op.value("kind", ""), "doc_add") << where;
      }
      EXPECT_EQ(uploads, on_disk ? 1u : 0u) << where << ", pass " << pass;
      if (ok) EXPECT_TRUE(on_disk) << where;
      EXPECT_EQ(intents_left(), 0u) << where;
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 0u);
}

}  // namespace
}  // namespace zorv::app

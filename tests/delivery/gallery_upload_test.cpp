// The hosted-gallery delivery against the loopback media service: uploads in the order rendered
// with the names and ids answered, every refusal before anything is rendered, a refused upload
// part-way, an upload that yields no id, an account switch during the uploads and a kill during
// the uploads; after each, the data root's scratch area holds nothing of ours.
#include "delivery/gallery_upload.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "delivery/preset.hpp"
#include "media_sync/context.hpp"
#include "media_sync/tus_upload.hpp"
#include "media_sync/upload_fixture.hpp"
#include "store/account_boundary.hpp"
#include "store/scratch.hpp"
#include "support/crash_harness.hpp"
#include "workspace/paths.hpp"

namespace zorv::delivery {
namespace {

namespace fs = std::filesystem;
using media_sync::test_support::decode_metadata;
using media_sync::test_support::own_text;
using media_sync::test_support::pattern_bytes;
using test::FakeResponse;
using test::RecordedRequest;

DeliveryPreset png_preset(std::string pattern = "") {
  DeliveryPreset p;
  p.format = "png";
  p.rename_pattern = std::move(pattern);
  return p;
}

class GalleryUpload_ : public media_sync::test_support::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    images_ = workspace::workspace_dir_path("p1") / "images";
  }
  // Assets delivered unchanged: raw files and PNGs are copied as they are.
  void put(const std::string& name, const std::string& bytes) { media_sync::test_support::write_bytes(images_ / name, bytes); }
  std::vector<GalleryUpload> deliver(const std::vector<std::string>& names, const DeliveryPreset& preset = png_preset(),
                                     std::string_view project = "p1", std::string_view org = "w1") {
    return deliver_gallery_upload(project, names, preset, account_boundary::generation(), org);
  }
  // The file names the creates announced, in order.
  std::vector<std::string> announced() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests("POST")) out.push_back(decode_metadata(r.header("Upload-Metadata"))["filename"]);
    return out;
  }
  // The bytes of every whole upload the service holds.
  std::vector<std::string> held_bytes() const {
    std::vector<std::string> out;
    for (const auto& [intent, up] : service.uploads())
      if (up.length > 0 && up.bytes.size() == up.length) out.push_back(up.bytes);
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool scratch_clean() {
    const fs::path area = fsutil::scratch_root();
    for (const auto& e : fs::directory_iterator(area))
      if (e.path().filename().string().starts_with(kGalleryScratchKind)) return false;
    return true;
  }
  std::string failure_of(const std::vector<std::string>& names, const DeliveryPreset& preset = png_preset(),
                         std::string_view project = "p1", std::string_view org = "w1") {
    try {
      (void)deliver(names, preset, project, org);
    } catch (const AppError& e) {
      return std::string(e.kind()) + ": " + own_text(e);
    }
    return "(delivered)";
  }
  void TearDown() override {
    EXPECT_TRUE(scratch_clean());
    UploadTest::TearDown();
  }

  fs::path images_;
};

TEST_F(GalleryUpload_, UploadsEachRenderedFileInOrder) {
  put("DSC1.NEF", pattern_bytes(3 << 20, 1));
  put("clip.mov", pattern_bytes(1000, 2));
  put("still.png", pattern_bytes(500, 3));
  const auto uploads = deliver({"DSC1.NEF", "clip.mov", "still.png"});
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(announced(), (std::vector<std::string>{"DSC1.NEF", "clip.mov", "still.png"}));
  const auto held = service.uploads();
  for (const GalleryUpload& u : uploads) {
    bool found = false;
    for (const auto& [intent, up] : held) found = found || up.media_id == u.media_id;
    EXPECT_TRUE(found) << u.filename << " " << u.media_id;
  }
  EXPECT_EQ(uploads[0].filename, "DSC1.NEF");
  EXPECT_EQ(uploads[2].filename, "still.png");
  std::vector<std::string> sent = {pattern_bytes(3 << 20, 1), pattern_bytes(1000, 2), pattern_bytes(500, 3)};
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(held_bytes(), sent);
  // No scope, no owner: the organisation's plain upload.
  for (const auto& r : service.requests("POST")) {
    auto meta = decode_metadata(r.header("Upload-Metadata"));
    EXPECT_FALSE(meta.contains("scope"));
    EXPECT_FALSE(meta.contains("scope_owner_created_at"));
    EXPECT_EQ(meta["filetype"], media_sync::guess_mime(meta["filename"]));
  }
  EXPECT_EQ(decode_metadata(service.requests("POST")[2].header("Upload-Metadata"))["filetype"], "image/png");
  EXPECT_EQ(to_json(uploads[0]).dump(), nlohmann::ordered_json({{"filename", "DSC1.NEF"}, {"mediaId", uploads[0].media_id}}).dump());
}

TEST_F(GalleryUpload_, AnEmptyListPassesTheGuardsAndSendsNothing) {
  EXPECT_TRUE(deliver({}).empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(GalleryUpload_, RefusalsComeBeforeAnythingIsRendered) {
  put("still.png", pattern_bytes(500, 3));
  const std::string not_connected = "config: " + std::string(kGalleryNotConnected);
  const std::string wrong = "client: " + std::string(kGalleryWrongWorkspace);
  signed_in = false;
  // Before the project is read: an unknown project answers the same.
  EXPECT_EQ(failure_of({"still.png"}), not_connected);
  EXPECT_EQ(failure_of({"still.png"}, png_preset(), "nope"), not_connected);
  signed_in = true;
  // A project of the other organisation.
  EXPECT_EQ(failure_of({"still.png"}, png_preset(), "p2"), wrong);
  // The organisation the front end saw is no longer the active one.
  EXPECT_EQ(failure_of({"still.png"}, png_preset(), "p1", "w2"), "config: " + std::string(media_sync::kStale));
  // Another organisation active, and expected: the project is not in it.
  media_sync::test_support::set_active_org("w2");
  EXPECT_EQ(failure_of({"still.png"}, png_preset(), "p1", "w2"), wrong);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(GalleryUpload_, TheThirdOfFiveRefusedStopsTheDelivery) {
  std::vector<std::string> names;
  for (int i = 1; i <= 5; ++i) {
    names.push_back("shot" + std::to_string(i) + ".png");
    put(names.back(), pattern_bytes(700, i));
  }
  service.set_script([](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    if (r.method == "POST" && decode_metadata(r.header("Upload-Metadata"))["filename"] == "shot3.png")
      return FakeResponse::text(422, "");
    return std::nullopt;
  });
  EXPECT_EQ(failure_of(names), "client: tus create HTTP 422 Unprocessable Entity");
  EXPECT_EQ(held_bytes().size(), 2u);
  EXPECT_EQ(announced(), (std::vector<std::string>{"shot1.png", "shot2.png", "shot3.png"}));
}

TEST_F(GalleryUpload_, AnUploadWithoutAMediaIdFails) {
  put("empty.png", "");
  EXPECT_EQ(failure_of({"empty.png"}), "config: " + std::string(kGalleryNoMediaId));
}

TEST_F(GalleryUpload_, AnAccountSwitchDuringTheUploadsStopsThem) {
  put("a.png", pattern_bytes(700, 1));
  put("b.png", pattern_bytes(700, 2));
  bool switched = false;
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    // The first upload done: the account changes (a whole transition) while the second is created.
    if (r.method == "POST" && decode_metadata(r.header("Upload-Metadata"))["filename"] == "b.png" && !switched) {
      switched = true;
      auto t = account_boundary::begin_transition();
    }
    return std::nullopt;
  });
  const std::string failure = failure_of({"a.png", "b.png"});
  EXPECT_TRUE(switched);
  EXPECT_EQ(failure, "config: " + std::string(media_sync::kStale));
  EXPECT_EQ(held_bytes(), std::vector<std::string>{pattern_bytes(700, 1)});
}

// Killed during the uploads: the next start's sweep leaves no scratch folder of the delivery.
TEST_F(GalleryUpload_, AKillDuringTheUploadsLeavesNothingAfterTheNextStart) {
  put("a.png", pattern_bytes(700, 1));
  put("b.png", pattern_bytes(700, 2));
  test::CrashSweep sweep;
  sweep.setup = [] {};
  sweep.operation = [&] { (void)deliver({"a.png", "b.png"}); };
  sweep.recover = [](const test::CrashPoint&) { (void)fsutil::sweep_scratch_area(fsutil::data_root()); };
  sweep.check = [](const test::CrashPoint&) { EXPECT_TRUE(scratch_clean()); };
  EXPECT_TRUE(test::run_crash_at_point(sweep, "delivery.gallery_uploaded"));
  EXPECT_EQ(held_bytes().size(), 1u);
}

}  // namespace
}  // namespace zorv::delivery

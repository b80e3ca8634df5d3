/*
 * Checks how one pulled media change becomes a file in a project's images folder. The change is
 * judged first, then its bytes are fetched from a scripted HTTP service into the workspace's media
 * cache, recorded there under their medium id, and placed in the project from the cache. An error
 * result stops the change, false means it was skipped, and true means it was applied. The
 * fixture's default answer builds the body from the request path, so a placed file shows which
 * medium it came from. The last test drops HTTP and kills the cache commit at successive steps.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media_sync/download.hpp"
#include "media_sync/pull_apply.hpp"
#include "net/http.hpp"
#include "registry/hydration.hpp"
#include "registry/media_policy.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"
#include "upload_fixture.hpp"

namespace zorv::media_sync {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;
using test::RecordedRequest;
using test_support::own_text;
using test_support::read_bytes;
using test_support::UploadTest;
using test_support::write_bytes;

// What the fake service sends for a medium: an image header, then the request's path.
std::string medium_bytes(std::string_view path) {
  // For "/media/m1" the body is a 2 by 2 PNG header followed by "bytes of /media/m1". The header
  // matters because a body that is no image is skipped; it also passes for names ending in .jpg.
  return testing::png_header(2, 2) + "bytes of " + std::string(path);
}

class PullApplyTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    (void)registry::set_media_policy("p1", true);
    serve([](const RecordedRequest& r) { return FakeResponse::text(200, medium_bytes(r.path)); });
  }
  void serve(std::function<FakeResponse(const RecordedRequest&)> fn) {
    // A later call replaces the script, which is how a test changes the answer halfway. Requests
    // other than GET get no scripted answer, and the int argument is ignored, so repeated requests
    // go through the same function.
    service.set_script([fn = std::move(fn)](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
      if (r.method != "GET") return std::nullopt;
      return fn(r);
    });
  }
  SyncConfig config() { return SyncConfig{base_url, token, account_boundary::generation()}; }
  // The entity id travels apart from the payload, which carries an id of its own. The defaults
  // agree on m1; a test that changes one must change the other or the change is skipped.
  std::expected<bool, AppError> apply(const std::optional<Json>& payload, std::string_view op = "upsert",
                                      std::string_view entity = "m1") {
    return apply_media_change(config(), client, "w1", entity, op, payload);
  }
  // The scope and its creation stamp together name one incarnation of project p1. "c-p1" has to
  // equal the stamp in the registry, or the change counts as stale.
  static Json asset(std::string name = "a.jpg", std::string status = "complete") {
    return Json{{"id", "m1"}, {"filename", std::move(name)}, {"status", std::move(status)},
                {"scope", "p1"}, {"scope_owner_created_at", "c-p1"}};
  }
  fs::path image(std::string_view name) {
    return registry::project_dir_path("p1") / "images" / std::string(name);
  }
  // Cached files are found by file name, not by medium id, so two media can claim one cache path.
  // The separate id record tells whose bytes lie there.
  fs::path cached(std::string_view name) { return fsutil::media_cache_dir("w1") / std::string(name); }
  std::size_t gets() { return service.requests("GET").size(); }
  http::Client client;
};

// Being skipped is not a failure: each case must return false without an error, so that one odd
// change does not stop the changes after it.
TEST_F(PullApplyTest, ChangesThatCannotBePlacedAreSkippedWithoutARequest) {
  Json stale_owner = asset();
  stale_owner["scope_owner_created_at"] = "c-old";  // deleted and made again under the same id
  Json wrong_id = asset();
  wrong_id["id"] = "m2";
  struct Case {
    std::string label;
    // An absent payload and a payload that is not an object are different inputs with different
    // log lines, hence the optional around the JSON.
    std::optional<Json> payload;
    std::string op;
    std::string log;  // expected error line ("" = none)
  } cases[] = {
      {"delete", asset(), "delete", ""},
      {"Upsert", asset(), "Upsert", ""},
      {"no payload", std::nullopt, "upsert", "skipping malformed media change without a payload"},
      {"not an asset", Json(3), "upsert", "skipping malformed media change payload: "},
      {"id mismatch", wrong_id, "upsert", "skipping media change whose payload id mismatches its entity id"},
      {"uploading", asset("a.jpg", "uploading"), "upsert", ""},
      {"path name", asset("../a.jpg"), "upsert", "refusing peer filename"},
      {"record folder", asset(".media-ids"), "upsert", "refusing peer filename"},
      {"stale owner", stale_owner, "upsert",
       "skipping media change whose exact scope incarnation is missing or stale"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a line logged by one case from satisfying the next.
    test::LogCapture log("media_sync", spdlog::level::info);
    auto got = apply(c.payload, c.op);
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_FALSE(*got) << c.label;
    if (!c.log.empty()) EXPECT_NE(log.text().find(c.log), std::string::npos) << c.label << log.text();
    // A quiet skip may still log at info level; only an error line would fail here.
    if (c.log.empty()) EXPECT_EQ(log.text().find("[error]"), std::string::npos) << c.label << log.text();
  }
  // Counted once after the loop, so a request made by any of the nine cases shows up.
  EXPECT_EQ(gets(), 0u);
  EXPECT_FALSE(fs::exists(image("a.jpg")));
}

TEST_F(PullApplyTest, AMediumIsDownloadedOnceThenPlacedFromTheCache) {
  auto first = apply(asset());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_bytes(image("a.jpg")), medium_bytes("/media/m1"));
  EXPECT_TRUE(cache_matches_media_id(cached("a.jpg"), "m1"));
  EXPECT_EQ(gets(), 1u);

  fs::remove(image("a.jpg"));  // a replay of the same change: placed again, not downloaded
  // Only the placed copy was removed. The cached bytes and their record still match m1, so the
  // file is restored while the GET count stays at 1.
  auto again = apply(asset());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(read_bytes(image("a.jpg")), medium_bytes("/media/m1"));
  EXPECT_EQ(gets(), 1u);
}

// A 410 means the medium is gone and the change is skipped with false. A 500 or a broken body is
// an error instead, so the caller can tell a lasting answer from a failed attempt.
TEST_F(PullApplyTest, ServiceAnswersSkipOrStopTheChange) {
  serve([](const RecordedRequest&) { return FakeResponse::text(410, "gone"); });
  auto gone = apply(asset());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  serve([](const RecordedRequest&) { return FakeResponse::text(500, "down"); });
  auto down = apply(asset());
  ASSERT_FALSE(down);
  EXPECT_EQ(own_text(down.error()), "media download HTTP 500 Internal Server Error");
  FakeResponse cut;
  cut.chunked = false;
  // The header promises 100 bytes, but the connection closes after the 5 of "short". The status
  // alone looks fine, so the missing bytes have to be noticed while the body is read.
  cut.headers = {{"Content-Length", "100"}};
  cut.body = {{"short"}};
  cut.close_mid_body = true;
  // The script refers to cut instead of copying it, so cut has to outlive the last request made
  // under this script.
  serve([&](const RecordedRequest&) { return cut; });
  auto truncated = apply(asset());
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(own_text(truncated.error()).starts_with("media body: ")) << truncated.error().message();
  EXPECT_FALSE(fs::exists(cached("a.jpg")));
  EXPECT_FALSE(fs::exists(image("a.jpg")));
}

TEST_F(PullApplyTest, BytesOfAnOwnerThatChangedDuringTheDownloadAreDiscarded) {
  // The registry is changed while the request is being answered. The owner still matched when the
  // download began, so only a second look after the bytes arrive can catch that "c-p1" has become
  // "c-p1-again".
  serve([](const RecordedRequest&) {
    types::Registry r = test_support::sample_registry();
    r.projects.front().created_at = "c-p1-again";
    registry::save_registry_unchecked(r);
    return FakeResponse::text(200, medium_bytes("late"));
  });
  test::LogCapture log("media_sync", spdlog::level::info);
  auto got = apply(asset());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_NE(log.text().find("discarded media bytes after their exact scope owner changed"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(cached("a.jpg")));
  EXPECT_FALSE(fs::exists(image("a.jpg")));
}

// A page sent for an image name is skipped with its reason: nothing cached, recorded or placed,
// no scratch file left; the change after it in the pull is placed as usual.
TEST_F(PullApplyTest, ABodyThatIsNotTheImageItsNameClaimsIsSkippedAndNothingIsPlaced) {
  serve([](const RecordedRequest& r) {
    if (r.path == "/media/m2") return FakeResponse::text(200, medium_bytes(r.path));
    // The status is 200, so the page is not turned away as a failed request; the skip has to come
    // from what was sent.
    FakeResponse page = FakeResponse::text(200, "<!doctype html><html><body>Sign in</body></html>");
    page.content_type = "text/html";
    return page;
  });
  test::LogCapture log("media_sync", spdlog::level::info);
  auto got = apply(asset("a.png"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_NE(log.text().find("skipping media change m1: The download for \"a.png\" is not the image "
                            "its name claims (the service sent other bytes); nothing was placed."),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(fs::exists(cached("a.png")));
  EXPECT_FALSE(fs::exists(*cache_media_id_path(cached("a.png"))));
  EXPECT_FALSE(fs::exists(image("a.png")));
  std::error_code ec;
  // With the error code, a scratch folder that does not exist gives an empty loop instead of an
  // exception. Leftover directories are allowed; leftover regular files are not.
  for (const auto& e : fs::recursive_directory_iterator(scratch_parent(fsutil::cache_root()), ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();

  Json next = asset("b.png");
  next["id"] = "m2";
  auto placed = apply(next, "upsert", "m2");
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ(read_bytes(image("b.png")), medium_bytes("/media/m2"));
}

TEST_F(PullApplyTest, OnlyPlaceholdersLeaveNoCachedFileNorRecord) {
  (void)registry::set_media_policy("p1", false);
  // With the project's media policy off, the change still counts as applied. The hydration marker
  // keeps the medium id for the name, and neither bytes nor an id record may appear in the cache.
  auto got = apply(asset("doc.pdf"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(registry::load_hydration_markers("p1").at("doc.pdf").media_id, "m1");
  EXPECT_FALSE(fs::exists(cached("doc.pdf")));
  EXPECT_FALSE(fs::exists(*cache_media_id_path(cached("doc.pdf"))));
}

// The old record is unlinked without a counted step; the sweep kills before every write,
// rename and flush of the commit and of the new record.
TEST_F(PullApplyTest, ACrashAroundTheCacheCommitNeverTrustsBytesWithoutTheirRecord) {
  const fs::path scratch = root() / "scratch" / ".dl-abcdef";
  test::CrashSweep sweep;
  // Rebuilds one known start, old bytes recorded as m0 beside a finished download, so the outcome
  // of a run does not depend on how an earlier one ended.
  sweep.setup = [&] {
    fs::remove_all(fsutil::media_cache_dir("w1"));
    write_bytes(scratch, "new bytes");
    // An older medium of the name, cached with its record.
    write_bytes(cached("a.jpg"), "old bytes");
    if (!record_cache_media_id(cached("a.jpg"), "m0")) throw std::runtime_error("record");
  };
  sweep.operation = [&] {
    if (auto ok = commit_to_cache(scratch, cached("a.jpg"), "m1"); !ok) throw ok.error();
  };
  // After a kill the cache may hold old bytes recorded as m0, new bytes recorded as m1, or bytes
  // without a matching record. What must not occur is a record of one medium beside the bytes of
  // the other, since the cache would then serve the wrong file.
  sweep.check = [&](const test::CrashPoint& at) {
    const bool matches_new = cache_matches_media_id(cached("a.jpg"), "m1");
    if (matches_new) EXPECT_EQ(read_bytes(cached("a.jpg")), "new bytes") << at.step;
    if (cache_matches_media_id(cached("a.jpg"), "m0")) {
      EXPECT_EQ(read_bytes(cached("a.jpg")), "old bytes") << at.step;
    }
    if (at.completed) EXPECT_TRUE(matches_new);
  };
  // The lower bound fails a sweep that hardly met any step, which would otherwise pass without
  // having tested anything.
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::media_sync

/*
 * Follows a medium from the service's description to its file in a project. The payload and the
 * peer's filename are checked first, then the body is streamed into a private scratch file that is
 * later committed over its destination. Hydration joins these steps: a marker and a thumbnail
 * stand in for an original until fetch_original and commit_original, or hydrate_media in one call,
 * replace them. The tests script the fake service's answers to GET requests and look at what
 * remains on disk, in the markers and in the request log after success, refusal, a transition or a
 * crash.
 */
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "media_sync/download.hpp"
#include "net/http.hpp"
#include "registry/assets.hpp"
#include "registry/hydration.hpp"
#include "store/fsutil_upkeep.hpp"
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
using test_support::pattern_bytes;
using test_support::read_bytes;
using test_support::UploadTest;
using test_support::write_bytes;

// A body whose image header reads, followed by `rest`.
std::string image_body(std::string_view rest) { return testing::png_header(2, 2) + std::string(rest); }

// A folder that is missing or cannot be opened gives an empty list, so "no files" and "no folder"
// look the same to the callers.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// ---- the payload and its checks -------------------------------------------------------------

TEST(MediaAssetPayload, ObjectAndArrayFormsReadTheSameFields) {
  // The expected assets fill their fields in the order of the array form: id, filename, status,
  // scope, the owner's creation time and the incarnation. An absent status reads as an empty
  // string.
  MediaAsset full{"m1", "a.jpg", "complete", "p1", "c-p1", "inc"};
  MediaAsset bare{"m1", "a.jpg", "", std::nullopt, std::nullopt, std::nullopt};
  MediaAsset scoped{"m1", "a.jpg", "", "p1", std::nullopt, std::nullopt};
  // project_id and scope are two names for one field, and giving both is refused even when they
  // agree. An unknown object key is ignored, but a seventh array element is refused. Null counts
  // as absent, and id and filename are required in both forms.
  struct Case {
    Json payload;
    std::optional<MediaAsset> want;  // none: refused
  } cases[] = {
      {Json{{"id", "m1"}, {"filename", "a.jpg"}}, bare},
      {Json{{"id", "m1"}, {"filename", "a.jpg"}, {"project_id", "p1"}}, scoped},
      {Json{{"id", "m1"}, {"filename", "a.jpg"}, {"scope", "p1"}, {"extra", 1}}, scoped},
      {Json{{"id", "m1"}, {"filename", "a.jpg"}, {"scope", nullptr}}, bare},
      {Json{{"id", "m1"}, {"filename", "a.jpg"}, {"scope", "p1"}, {"project_id", "p1"}}, std::nullopt},
      {Json{{"id", "m1"}}, std::nullopt},
      {Json{{"id", 7}, {"filename", "a.jpg"}}, std::nullopt},
      {Json::array({"m1", "a.jpg"}), bare},
      {Json::array({"m1", "a.jpg", nullptr, "p1"}), scoped},
      {Json::array({"m1", "a.jpg", "complete", "p1", "c-p1", "inc"}), full},
      {Json::array({"m1"}), std::nullopt},
      {Json::array({"m1", "a.jpg", "", "p1", "c", "i", "x"}), std::nullopt},
      {Json("m1"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MediaAsset::from_json(c.payload);
    if (!c.want) {
      EXPECT_FALSE(got) << c.payload.dump();
      if (!got) EXPECT_TRUE(got.error().is<app_error::Json>()) << c.payload.dump();
      continue;
    }
    ASSERT_TRUE(got) << c.payload.dump() << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.payload.dump();
  }
}

TEST(PeerFilename, OnlyPlainNamesThatEveryLaterStepTakesPass) {
  // One byte over the limit; the table's name of 255 bytes still passes.
  const std::string long_name(256, 'a');
  // A leading dot alone is fine, but ".media-ids" is refused because the cache keeps its records
  // in a folder of that name. The name with a NUL is built with an explicit length of 3, as the
  // literal would otherwise end after "a".
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {"IMG 0001.jpg", true},
      {".hidden.png", true},
      {std::string(255, 'b'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b.jpg", false},
      {"a\\b.jpg", false},
      {std::string("a\0b", 3), false},
      {"~home.jpg", false},
      {"a\x01.jpg", false},
      {"a..b.jpg", false},
      {long_name, false},
      {".media-ids", false},
      {"bad\xff.jpg", false},
  };
  // Must exist before the first call so that it catches the warnings; the last check wants the
  // refused name in the log, quoted and with its reason.
  test::LogCapture log("media_sync", spdlog::level::warn);
  for (const auto& c : cases) {
    auto got = peer_filename(c.name);
    EXPECT_EQ(got.has_value(), c.kept) << c.name;
    // An accepted name comes back unchanged: the function refuses bad names and does not repair
    // them.
    if (c.kept && got) EXPECT_EQ(*got, c.name);
  }
  EXPECT_NE(log.text().find("media_sync: refusing peer filename \"a/b.jpg\" (not a plain name)"),
            std::string::npos);
}

class DownloadTest : public UploadTest {
 protected:
  // Where the fixture's projects live on disk, which lets the tests look at files without asking
  // the registry.
  fs::path project_dir(std::string_view id = "p1") { return root() / "projects" / std::string(id); }
  http::Client client;
};

// The scope is trimmed and must then name a project of the given workspace. There is no fallback
// here, unlike resolve_sync_workspace_id: clients, organisations and unknown ids all give none.
TEST_F(DownloadTest, OwningProjectIsATrimmedProjectOfTheWorkspace) {
  auto asset = [](std::optional<std::string> scope) {
    return MediaAsset{"m", "f", "", std::move(scope), std::nullopt, std::nullopt};
  };
  struct Case {
    std::optional<std::string> scope;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {"  ", std::nullopt},
      {"p1", "p1"},                 {" p1\t", "p1"},      {"p2", std::nullopt},  // p2 is w2's
      {"client:c1", std::nullopt},  {"w1", std::nullopt}, {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset(c.scope).owning_project("w1"), c.want) << c.scope.value_or("<none>");
  }
}

TEST_F(DownloadTest, ScopeIsCurrentComparesTheOwnersCreationTime) {
  using O = std::optional<std::string>;
  // Scope and owner time must be both absent or both present; a blank scope counts as absent. With
  // both present, the time must be that of the owner now in the registry: "c-old" for p1 fails
  // although p1 exists, which catches an owner deleted and created again under the same id.
  struct Case {
    O scope, owner, incarnation;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {" ", std::nullopt, std::nullopt, true},
      {std::nullopt, "c-p1", std::nullopt, false},
      {"p1", std::nullopt, std::nullopt, false},
      {"p1", "c-p1", std::nullopt, true},
      {" p1 ", "c-p1", std::nullopt, true},
      {"p1", "c-old", std::nullopt, false},
      {"client:c1", "c-c1", std::nullopt, true},
      {"talent:t1", "c-c1", std::nullopt, false},
      {"w1", "c-w1", std::nullopt, true},
      {"p2", "c-p2", std::nullopt, false},  // another workspace's project
      {"ghost", "c", std::nullopt, false},
      // An incarnation counts only for the workspace's own media.
      {"p1", "c-p1", "8f0e2c4a-1d3b-4c5e-9f7a-0b1c2d3e4f50", false},
  };
  auto ctx = context();
  for (const auto& c : cases) {
    MediaAsset a{"m", "f", "", c.scope, c.owner, c.incarnation};
    auto got = a.scope_is_current(ctx, "w1");
    // A scope that is not current is a normal false and not an error, so the result is asserted
    // before its value is compared.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.scope.value_or("<none>") << " / " << c.owner.value_or("<none>");
  }
}

// ---- the download ---------------------------------------------------------------------------

TEST_F(DownloadTest, ABodyStreamsIntoANewPrivateScratchFile) {
  const std::string bytes = pattern_bytes(300000, 3);
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    if (r.method != "GET") return std::nullopt;
    FakeResponse res;
    res.content_type = "application/octet-stream";
    // Cuts 300000 bytes into five pieces, four of 65536 and a last one of 37856, so the file has
    // to be put together from several writes.
    for (std::size_t at = 0; at < bytes.size(); at += 65536) res.body.push_back({bytes.substr(at, 65536)});
    return res;
  });
  auto ctx = context();
  auto got = download_media_to_scratch_for_pull(ctx, client, "m 1/x", ctx.scratch());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  const ScratchFile& f = **got;
  EXPECT_EQ(f.bytes(), bytes.size());
  EXPECT_EQ(f.path().parent_path(), ctx.scratch());
  const std::string name = f.path().filename().string();
  // Four characters of prefix and six more give the length of 10.
  EXPECT_TRUE(name.starts_with(".dl-") && name.size() == 10) << name;
  struct stat st;
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  // Readable and writable by the owner alone, as the body may be private media.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_bytes(f.path()), bytes);

  const auto reqs = service.requests("GET");
  ASSERT_EQ(reqs.size(), 1u);
  // The slash in the id is escaped as %2F, which keeps the id a single path segment; the space
  // becomes %20.
  EXPECT_EQ(reqs[0].target, "/media/m%201%2Fx?workspace_id=w1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + token);

  // The path is copied because reset() destroys the ScratchFile that `f` refers to, and with it
  // the file on disk.
  const fs::path kept = f.path();
  got->reset();
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(DownloadTest, StatusesAndBrokenBodiesLeaveNoScratchFile) {
  struct Case {
    FakeResponse answer;
    std::string want_error;  // empty: none (refused as retired)
  };
  // Promises 1000 bytes, sends 400 and closes, so the missing rest can be noticed from the length.
  // The chunked variant has no length to compare and must be noticed from the unfinished chunk
  // stream.
  FakeResponse cut;
  cut.chunked = false;
  cut.headers = {{"Content-Length", "1000"}};
  cut.body = {{std::string(400, 'x')}};
  cut.close_mid_body = true;
  FakeResponse cut_chunked = cut;
  cut_chunked.chunked = true;
  cut_chunked.headers.clear();
  // 410, 400 and 422 mean that the service will not give out this medium, which a pull takes as an
  // answer and not as a failure. 404 and 500 stay errors and carry the status line.
  Case cases[] = {
      {FakeResponse::text(410, "gone"), ""},
      {FakeResponse::text(400, "bad"), ""},
      {FakeResponse::text(422, "bad"), ""},
      {FakeResponse::text(404, "no"), "media download HTTP 404 Not Found"},
      {FakeResponse::text(500, "no"), "media download HTTP 500 Internal Server Error"},
      {cut, "media body: "},
      {cut_chunked, "media body: "},
  };
  for (auto& c : cases) {
    service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
      if (r.method != "GET") return std::nullopt;
      return c.answer;
    });
    // A new context per case brings its own scratch folder, so a file found at the end was left by
    // this case.
    auto ctx = context();
    auto got = download_media_to_scratch_for_pull(ctx, client, "m1", ctx.scratch());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(*got);
      // The strict variant has no empty result: the same refusal that a pull skips over becomes
      // the error kDownloadRejected.
      auto strict = download_media_to_scratch(ctx, client, "m1", ctx.scratch());
      ASSERT_FALSE(strict);
      EXPECT_EQ(own_text(strict.error()), kDownloadRejected);
    } else {
      ASSERT_FALSE(got) << c.want_error;
      EXPECT_TRUE(own_text(got.error()).starts_with(c.want_error)) << got.error().message();
    }
    EXPECT_TRUE(files_in(ctx.scratch()).empty()) << c.want_error;
  }
}

TEST_F(DownloadTest, ATransitionWhileTheBodyStreamsEndsTheDownloadAtOnce) {
  service.set_script([](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    if (r.method != "GET") return std::nullopt;
    FakeResponse res;
    // The second piece is held back indefinitely, so the download can end only by being abandoned.
    res.body = {{"first piece"}, {"never", test::kForever}};
    return res;
  });
  auto ctx = context();
  std::thread transition([&] {
    // The scratch file exists once the head is in and the first piece is being awaited.
    for (int i = 0; i < 1000 && files_in(ctx.scratch()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t = account_boundary::begin_transition();
  });
  const auto started = std::chrono::steady_clock::now();
  auto got = download_media_to_scratch_for_pull(ctx, client, "m1", ctx.scratch());
  transition.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(own_text(got.error()), kStale);
  // Generous on purpose: the helper thread alone may wait up to 5 seconds (1000 times 5 ms) for
  // the scratch file before it starts the transition.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(files_in(ctx.scratch()).empty());
  // The scripted answer still has its second piece outstanding, so the server is stopped here
  // explicitly.
  service.server().stop();
}

TEST_F(DownloadTest, TheTokenNeverFollowsARedirectToAnotherOrigin) {
  test::FakeHttpServer elsewhere;
  elsewhere.set_fallback([](const RecordedRequest&) { return FakeResponse::text(200, "stolen"); });
  service.set_script([&](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
    if (r.method != "GET") return std::nullopt;
    return FakeResponse::redirect(302, elsewhere.url("/media/m1"));
  });
  auto ctx = context();
  http::Client permissive;  // follows redirects to any origin
  // If the client refused such redirects by itself, the test would pass without showing that the
  // download forbids them.
  ASSERT_TRUE(permissive.options().cross_origin_redirects);
  auto got = download_media_to_scratch_for_pull(ctx, permissive, "m1", ctx.scratch());
  ASSERT_FALSE(got);
  // The redirect is not followed but reported like any other unexpected status. The empty request
  // log of the other server shows that nothing reached it, the token included.
  EXPECT_EQ(own_text(got.error()), "media download HTTP 302 Found");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// ---- commit and the cache's records ---------------------------------------------------------

TEST_F(DownloadTest, CommitReplacesTheDestinationAndRecordsNameTheCachedMedium) {
  const fs::path scratch = root() / "s" / ".dl-abcdef";
  write_bytes(scratch, "new");
  const fs::path dest = root() / "cache" / "w1" / "a.jpg";
  write_bytes(dest, "old");
  ASSERT_TRUE(commit_scratch(scratch, dest));
  EXPECT_EQ(read_bytes(dest), "new");
  EXPECT_FALSE(fs::exists(scratch));
  // The scratch file is already gone by now, yet the error is about the parent, so the destination
  // is checked before the scratch file is touched.
  auto no_parent = commit_scratch(scratch, "a.jpg");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(own_text(no_parent.error()), "media destination has no parent");

  auto rec = cache_media_id_path(dest);
  ASSERT_TRUE(rec);
  // The record sits in a folder beside the cached file and is named by the hash of the filename,
  // so its name has a fixed length however long the original is.
  EXPECT_EQ(*rec, dest.parent_path() / ".media-ids" / hash::sha256_hex(std::string_view("a.jpg")));
  EXPECT_FALSE(cache_media_id_path("a.jpg"));

  EXPECT_FALSE(cache_matches_media_id(dest, "m1"));  // no record yet
  ASSERT_TRUE(record_cache_media_id(dest, "m1"));
  EXPECT_EQ(read_bytes(*rec), "m1");
  EXPECT_TRUE(cache_matches_media_id(dest, "m1"));
  EXPECT_FALSE(cache_matches_media_id(dest, "m2"));
  // Surrounding whitespace in a record is ignored when it is compared.
  write_bytes(*rec, "  m1\n");
  EXPECT_TRUE(cache_matches_media_id(dest, "m1"));
  // The record still says m1; the empty file alone makes the match fail, so a cut-off cache entry
  // is not taken for the medium.
  write_bytes(dest, "");
  EXPECT_FALSE(cache_matches_media_id(dest, "m1"));  // an empty cached file never matches
  clear_cache_media_id(dest);
  EXPECT_FALSE(fs::exists(*rec));
  clear_cache_media_id("a.jpg");  // ignored
}

// ---- hydration ------------------------------------------------------------------------------

class HydrateTest : public DownloadTest {
 protected:
  // The base fixture comes first, since installing a placeholder needs the project and registry it
  // sets up. Each test then starts with a.jpg of p1 waiting for medium m1.
  void SetUp() override {
    DownloadTest::SetUp();
    install_placeholder("a.jpg", "m1");
  }
  // Installs the marker and, through the callback, its thumbnail. The thumbnail's text contains
  // the media id, so a test can tell which placeholder it finds: "thumb-m1" or "thumb-m2". Calling
  // it again for the same name replaces the earlier placeholder.
  void install_placeholder(const std::string& name, const std::string& media_id) {
    const fs::path thumb = registry::hydration_thumb_path(project_dir(), name);
    ASSERT_TRUE(registry::install_media_if_not_deleted(
        "p1", name, registry::HydrationMarker{media_id, 5, "2026-01-01T00:00:00Z"},
        [&] { write_bytes(thumb, "thumb-" + media_id); }));
  }
  // Scripts GET requests only. The function is kept by the service beyond this call, so what it
  // captures by reference must outlive the requests.
  void serve(std::function<std::optional<FakeResponse>(const RecordedRequest&)> fn) {
    service.set_script([fn = std::move(fn)](const RecordedRequest& r, int) -> std::optional<FakeResponse> {
      if (r.method != "GET") return std::nullopt;
      return fn(r);
    });
  }
  std::uint64_t gen() { return account_boundary::generation(); }
};

TEST_F(HydrateTest, TheOriginalReplacesThePlaceholder) {
  // The body starts with a PNG header although the file is called a.jpg: it has to be an image,
  // but not of the format its extension names.
  serve([](const RecordedRequest&) { return FakeResponse::text(200, image_body("original bytes")); });
  auto got = hydrate_media("p1", "a.jpg", gen(), "w1");
  ASSERT_TRUE(got) << got.error().message();
  const fs::path dest = project_dir() / "images" / "a.jpg";
  EXPECT_EQ(*got, dest.string());
  EXPECT_EQ(read_bytes(dest), image_body("original bytes"));
  EXPECT_FALSE(fs::exists(registry::hydration_thumb_path(project_dir(), "a.jpg")));
  EXPECT_TRUE(registry::load_hydration_markers("p1").empty());
  // The caller gave just a project and a filename; the id m1 in the request was taken from the
  // marker.
  EXPECT_EQ(service.requests("GET").at(0).target, "/media/m1?workspace_id=w1");
}

TEST_F(HydrateTest, RefusalsBeforeTheDownloadSendNothing) {
  // Rows two to six change one thing each from a call that would work. An empty `want` asks only
  // that the call fails, without fixing the registry's wording.
  struct Case {
    std::string project, file;
    std::uint64_t generation_delta;
    std::string org;
    bool signed_in;
    std::string want;
  } cases[] = {
      {"../p1", "a.jpg", 0, "w1", true, "Invalid name: \"../p1\""},
      {"p1", "a/b.jpg", 0, "w1", true, "Invalid name: \"a/b.jpg\""},
      {"p1", "a.jpg", 0, "w1", false, std::string(kNotConnected)},
      {"p1", "a.jpg", 1, "w1", true, std::string(account_boundary::kRefusal)},
      {"p1", "a.jpg", 0, "w2", true, std::string(kStale)},
      {"p1", "b.jpg", 0, "w1", true, "No pending download for \"b.jpg\""},
      {"p2", "a.jpg", 0, "w1", true, ""},  // another workspace's project: the registry's refusal
  };
  for (const auto& c : cases) {
    // Set for each row, so the signed-out row does not affect those after it.
    signed_in = c.signed_in;
    auto got = hydrate_media(c.project, c.file, gen() + c.generation_delta, c.org);
    ASSERT_FALSE(got) << c.project << "/" << c.file;
    if (!c.want.empty()) {
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    }
    if (c.file == "b.jpg") {
      const auto* client_error = got.error().get<app_error::Client>();
      ASSERT_NE(client_error, nullptr);
      // This 404 is made locally for a missing marker; the service is never asked, as the check on
      // its request log below confirms.
      EXPECT_EQ(client_error->status, 404);
    }
  }
  EXPECT_TRUE(service.requests("GET").empty());
  EXPECT_EQ(registry::load_hydration_markers("p1").size(), 1u);
}

TEST_F(HydrateTest, AMarkerReplacedDuringTheDownloadKeepsTheNewerPlaceholder) {
  // The handler runs after the marker was read and before the commit, which is the gap where a
  // newer medium can arrive. The commit must compare the marker again and find m2 where it
  // expected m1.
  serve([&](const RecordedRequest&) {
    install_placeholder("a.jpg", "m2");  // a pull mirrors a newer medium meanwhile
    return FakeResponse::text(200, image_body("old original"));
  });
  auto got = hydrate_media("p1", "a.jpg", gen(), "w1");
  ASSERT_FALSE(got);
  EXPECT_EQ(own_text(got.error()), kPendingChanged);
  EXPECT_FALSE(fs::exists(project_dir() / "images" / "a.jpg"));
  EXPECT_EQ(registry::load_hydration_markers("p1").at("a.jpg").media_id, "m2");
  EXPECT_EQ(read_bytes(registry::hydration_thumb_path(project_dir(), "a.jpg")), "thumb-m2");
}

TEST_F(HydrateTest, OfTwoHydrationsOfOneFileOneWins) {
  std::atomic<int> arrived{0};
  serve([&](const RecordedRequest&) {
    ++arrived;
    // Each answer waits until both requests have arrived, up to 1 second (200 times 5 ms), so both
    // calls have read the marker before either can commit. The limit keeps a lone request from
    // hanging.
    for (int i = 0; i < 200 && arrived < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FakeResponse::text(200, image_body("original"));
  });
  // Both start as errors, because a default expected would hold an empty string and count as a
  // success. The other thread writes `a`, which is read only after the join.
  std::expected<std::string, AppError> a = std::unexpected(AppError::config("unset"));
  std::expected<std::string, AppError> b = std::unexpected(AppError::config("unset"));
  std::thread other([&] { a = hydrate_media("p1", "a.jpg", gen(), "w1"); });
  b = hydrate_media("p1", "a.jpg", gen(), "w1");
  other.join();
  // Exactly one may succeed. The loser finds the marker gone when it commits and reports it as
  // changed, without harming the winner's file.
  ASSERT_NE(a.has_value(), b.has_value());
  const AppError& lost = a ? b.error() : a.error();
  EXPECT_EQ(own_text(lost), kPendingChanged);
  EXPECT_EQ(read_bytes(project_dir() / "images" / "a.jpg"), image_body("original"));
  EXPECT_TRUE(registry::load_hydration_markers("p1").empty());
}

// A page (or any body that is no image) sent for an image name is refused before the project
// sees it: no file, no scratch file left, the placeholder kept for a later try, which then works.
TEST_F(HydrateTest, ABodyThatIsNotTheImageItsNameClaimsIsRefusedAndNothingIsPlaced) {
  install_placeholder("a.png", "m2");
  FakeResponse page = FakeResponse::text(200, "<!doctype html><html><body>Sign in</body></html>");
  page.content_type = "text/html";
  serve([&](const RecordedRequest&) { return page; });
  auto got = hydrate_media("p1", "a.png", gen(), "w1");
  ASSERT_FALSE(got);
  EXPECT_EQ(own_text(got.error()),
            "The download for \"a.png\" is not the image its name claims (the service sent other "
            "bytes); nothing was placed.");
  EXPECT_FALSE(fs::exists(project_dir() / "images" / "a.png"));
  EXPECT_EQ(registry::load_hydration_markers("p1").at("a.png").media_id, "m2");
  EXPECT_EQ(read_bytes(registry::hydration_thumb_path(project_dir(), "a.png")), "thumb-m2");
  std::error_code ec;
  // Walks the whole scratch parent, because hydrate_media uses a context of its own whose folder
  // the test does not know. Empty folders are accepted, files are not.
  for (const auto& e : fs::recursive_directory_iterator(scratch_parent(fsutil::cache_root()), ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();

  // The refusal must not have used up the marker: the same call works once the service sends an
  // image.
  serve([](const RecordedRequest&) { return FakeResponse::text(200, image_body("the original")); });
  auto again = hydrate_media("p1", "a.png", gen(), "w1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_bytes(project_dir() / "images" / "a.png"), image_body("the original"));
}

// The commit killed before each of its file-changing steps, the download done beforehand in this
// process (a fork inside a transfer is not safe). After the restart's sweeps the project shows
// the placeholder, which can still be hydrated, or the whole original; never part of one.
TEST_F(HydrateTest, ACrashDuringTheCommitLeavesThePlaceholderOrTheWholeOriginal) {
  // Large enough, at 256 KiB after the header, for a partly written file to show up when the bytes
  // are compared.
  const std::string original = image_body(pattern_bytes(256 * 1024));
  serve([&](const RecordedRequest&) { return FakeResponse::text(200, original); });
  const fs::path dest = project_dir() / "images" / "a.jpg";
  const fs::path thumb = registry::hydration_thumb_path(project_dir(), "a.jpg");
  std::optional<FetchedOriginal> fetched;
  test::CrashSweep sweep;
  // Brings every run back to the same start: placeholder present, no original, download finished.
  // The old fetch is dropped first, as it owns a scratch file.
  sweep.setup = [&] {
    fetched.reset();
    fs::remove_all(project_dir() / "images");
    install_placeholder("a.jpg", "m1");
    auto got = fetch_original("p1", "a.jpg", gen(), "w1");
    // The callbacks return nothing, so failures leave them as exceptions.
    if (!got) throw got.error();
    fetched.emplace(std::move(*got));
  };
  // Contains the commit alone, so the crash points fall on its file changes and not on the
  // download.
  sweep.operation = [&] {
    auto done = commit_original(*fetched);
    if (!done) throw done.error();
  };
  sweep.recover = [&](const test::CrashPoint&) {
    fetched.reset();  // the dead process's scratch file and folder
    remove_scratch_leftovers(fsutil::cache_root());
    (void)fsutil::sweep_write_folders(root());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // Whether the original is there decides which of the two permitted states the remaining checks
    // expect.
    const bool placed = fs::exists(dest);
    if (placed) EXPECT_EQ(read_bytes(dest), original) << "step " << at.step;
    // Compares the complete listing, so a temporary file left beside the original fails too. A
    // missing images folder reads as empty, which is right before anything was placed.
    EXPECT_EQ(files_in(project_dir() / "images"),
              placed ? std::vector<fs::path>{dest} : std::vector<fs::path>{})
        << "step " << at.step;
    const registry::HydrationMarkers markers = registry::load_hydration_markers("p1");
    // Without the original, marker and thumbnail must both be intact, or the file could no longer
    // be hydrated. If the original is there after a crash, either may remain; they must be gone
    // only after a completed run.
    if (!placed) {
      EXPECT_EQ(markers.at("a.jpg").media_id, "m1") << "step " << at.step;
      EXPECT_EQ(read_bytes(thumb), "thumb-m1") << "step " << at.step;
    }
    if (at.completed) {
      EXPECT_TRUE(placed);
      EXPECT_TRUE(markers.empty());
      EXPECT_FALSE(fs::exists(thumb));
    }
    const std::vector<types::AssetEntry> rows = registry::list_project_assets("p1");
    ASSERT_EQ(rows.size(), 1u) << "step " << at.step;
    // The project shows exactly one entry for the file. Once the original is placed it wins, even
    // if the crash left the marker behind.
    EXPECT_EQ(rows[0].path, (placed ? dest : thumb).string()) << "step " << at.step;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(scratch_parent(fsutil::cache_root()), ec))
      EXPECT_FALSE(e.is_regular_file()) << e.path() << " step " << at.step;
    // Tried only where a crash left the placeholder, to prove that the state can be used and does
    // not merely look right.
    if (!at.completed && !placed) {
      // What the user does next: hydrate again.
      auto again = hydrate_media("p1", "a.jpg", gen(), "w1");
      ASSERT_TRUE(again) << "step " << at.step << ": " << again.error().message();
      EXPECT_EQ(read_bytes(dest), original);
    }
  };
  // A lower bound on the sweep's count, so the test cannot pass by having exercised next to
  // nothing.
  EXPECT_GE(test::run_crash_sweep(sweep), 4u);
}

}  // namespace
}  // namespace zorv::media_sync

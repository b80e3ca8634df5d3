// upload_asset and its two steps: the name of a download (the edge list and the media-type
// table), the intake of images and other media (the temporary file gone in every case, with a
// private TMPDIR), and whole uploads against fakes on 127.0.0.1 admitted by a test address
// policy: the answers with and without a usable media type, empty bodies, error statuses, the
// size cap declared and streamed, a redirect to a private address, repeated and blank-padded
// URLs, argument checks, and an account change while the fake holds the body back.
#include "media_tools/upload.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "media_tools/install.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"
#include "web/public_fetch.hpp"

namespace zorv::first_party_mcp::upload_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kAccountRefusal =
    "account changed while an account-scoped operation was in flight";

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MediaToolsUploadName, NamesFromTheUrlTheMediaTypeAndTheKind) {
  struct Case {
    std::string url;
    std::optional<std::string> media_type;
    std::string kind;
    std::string name;
  };
  const std::vector<Case> cases = {
      // the last segment, unchanged, when it has an extension; query and fragment ignored
      {"https://a.test/p/Photo.JPG?size=large#top", std::nullopt, "image", "Photo.JPG"},
      {"https://a.test/p/pic.png#frag/x.gif", "image/gif", "image", "pic.png"},
      {"https://a.test/p/a%20b.webp", std::nullopt, "image", "a%20b.webp"},
      {"https://a.test/p/ shot.png ", std::nullopt, "image", "shot.png"},
      {"https://a.test/p/name.", "image/jpeg", "image", "name."},
      {"https://a.test/p/.a.b", std::nullopt, "image", ".a.b"},
      {"https://example.com", std::nullopt, "image", "example.com"},
      // no name with an extension: the media type, exactly, then the kind
      {"https://a.test/p/", "image/jpeg", "image", "upload.jpg"},
      {"https://a.test/p/file?name=x/y.png", "image/gif", "image", "upload.gif"},
      {"https://a.test/p/.hidden", "image/webp", "image", "upload.webp"},
      {"https://a.test/p/file", "image/avif", "image", "upload.avif"},
      {"https://a.test/p/file", "video/mp4", "image", "upload.mp4"},
      {"https://a.test/p/file", "video/webm", "audio", "upload.webm"},
      {"https://a.test/p/file", "audio/wav", "video", "upload.wav"},
      {"https://a.test/p/file", "audio/mpeg", "image", "upload.mp3"},
      {"https://a.test/p/file", "image/png", "image", "upload.png"},
      {"https://a.test/p/file", "image/JPEG", "image", "upload.png"},
      {"https://a.test/p/file", "", "video", "upload.mp4"},
      {"https://a.test/p/file", "application/octet-stream", "video", "upload.mp4"},
      {"https://a.test/p/file", std::nullopt, "audio", "upload.mp3"},
      {"https://a.test/p/file", std::nullopt, "document", "upload.png"},
      {"https://a.test/p/file", std::nullopt, "Video", "upload.png"},
      {"https://a.test/p/   ", std::nullopt, "image", "upload.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_upload_name(c.url, c.media_type, c.kind), c.name) << c.url << " " << c.kind;
  }
}

// A data root with one project and a private temporary folder for the intake's files.
class UploadFixture : public test::TempRootTest {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    tmp_ = root() / "private-tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
    images_ = project_images_dir(project_);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::optional<std::string> old_tmpdir_;
  fs::path tmp_;
  std::string project_;
  fs::path images_;
};

using MediaToolsIntake = UploadFixture;

TEST_F(MediaToolsIntake, ImagesGoThroughTheImageStoreWithTheirNamesMadeUnique) {
  const auto first = intake_upload(project_, "shot.png", "png-bytes", "image");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "shot.png");
  EXPECT_EQ(fs::path(first->path), images_ / "shot.png");
  EXPECT_EQ(test::slurp(images_ / "shot.png"), "png-bytes");

  const auto second = intake_upload(project_, "shot.png", "more", "image");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "shot (2).png");
  // The system's own names are never taken by an intake.
  const auto cover = intake_upload(project_, "cover.png", "c", "image");
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->name, "cover (upload).png");
  EXPECT_TRUE(names_in(tmp_).empty());

  // Only the image path converts: bytes under a name it must convert fail there, while a kind
  // spelled with a capital letter copies them as they are through the temporary file.
  const auto converted = intake_upload(project_, "notes.txt", "plain words", "image");
  EXPECT_FALSE(converted);
  const auto copied = intake_upload(project_, "notes.txt", "plain words", "Image");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->name, "notes.txt");
  EXPECT_EQ(test::slurp(images_ / "notes.txt"), "plain words");
  EXPECT_TRUE(names_in(tmp_).empty());
}

TEST_F(MediaToolsIntake, OtherMediaGoThroughAPrivateTemporaryFileThatIsAlwaysRemoved) {
  const std::string clip(70000, '\x42');
  const auto video = intake_upload(project_, "clip.mp4", clip, "video");
  ASSERT_TRUE(video) << video.error().message();
  EXPECT_EQ(video->name, "clip.mp4");
  EXPECT_EQ(test::slurp(images_ / "clip.mp4"), clip);
  const auto again = intake_upload(project_, "clip.mp4", "x", "video");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "clip (2).mp4");
  EXPECT_TRUE(names_in(tmp_).empty());

  // A failed store leaves nothing behind either, whichever check refused it.
  EXPECT_FALSE(intake_upload(project_, "a/b.mp4", "x", "video"));
  EXPECT_FALSE(intake_upload("../elsewhere", "clip.mp4", "x", "audio"));
  EXPECT_TRUE(names_in(tmp_).empty());

  // No temporary folder: an input/output error, nothing stored.
  ::setenv("TMPDIR", (root() / "no-such-folder").c_str(), 1);
  const auto no_tmp = intake_upload(project_, "song.mp3", "x", "audio");
  ASSERT_FALSE(no_tmp);
  EXPECT_TRUE(no_tmp.error().get<app_error::Io>()) << no_tmp.error().message();
  EXPECT_TRUE(no_tmp.error().message().starts_with("io: ")) << no_tmp.error().message();
  EXPECT_FALSE(fs::exists(images_ / "song.mp3"));
}

// One loopback server whose answer a test writes with httplib itself: a body it holds back, a
// declared length it never sends.
class ScriptedServer {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit ScriptedServer(Answer answer) {
    server_.Get(".*", [answer](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A gate the server's body writer waits at until the test opens it (or a time-out passes).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

web::AddressPolicy loopback_policy() {
  const web::IpAddress loopback = web::parse_ip_literal("127.0.0.1").value();
  return web::AddressPolicy{
      [loopback](const web::IpAddress& a) { return web::public_ip(a) || a == loopback; },
      [](const std::string& host, std::uint16_t, const CancelToken&) -> web::ResolveResult {
        if (host == "private.test") return std::vector{web::parse_ip_literal("10.0.0.5").value()};
        return std::unexpected(std::string("Name or service not known"));
      }};
}

class MediaToolsUpload : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    set_download_policy_for_test(loopback_policy());
  }
  void TearDown() override {
    set_download_policy_for_test(std::nullopt);
    UploadFixture::TearDown();
  }
  Json upload(Json args) const {
    if (!args.contains("fileId")) args["fileId"] = project_;
    return h_upload_asset(args, account_boundary::generation());
  }
  test::FakeResponse body(int status, std::string bytes, std::string content_type) const {
    test::FakeResponse r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.chunked = false;
    if (!bytes.empty()) r.body.push_back({std::move(bytes)});
    return r;
  }

  test::FakeHttpServer srv;
};

TEST_F(MediaToolsUpload, StoresTheDownloadUnderItsNameAndAnswersWhatItStored) {
  srv.push(body(200, "jpeg-bytes", "image/jpeg; charset=binary"));
  const Json out = upload({{"url", srv.url("/photos/")}});
  const fs::path stored = images_ / "upload.jpg";
  EXPECT_EQ(out, (Json{{"bytes", 10},
                       {"path", stored.string()},
                       {"projectId", project_},
                       {"savedAs", "upload.jpg"},
                       {"type", "image"}}));
  EXPECT_EQ(test::slurp(stored), "jpeg-bytes");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].method, "GET");
  EXPECT_EQ(srv.requests()[0].path, "/photos/");

  // A media type that is not visible ASCII is no media type: the kind names the file.
  srv.push(body(200, "raw", "image/jpeg\x7f"));
  EXPECT_EQ(upload({{"url", srv.url("/photos/")}})["savedAs"], "upload.png");
  srv.push(body(200, "raw", ""));
  EXPECT_EQ(upload({{"url", srv.url("/photos/")}, {"type", " AUDIO "}})["savedAs"], "upload.mp3");

  // 204 with no body: a file of no bytes.
  srv.push(body(204, "", "text/plain"));
  const Json empty = upload({{"url", srv.url("/empty")}});
  EXPECT_EQ(empty["bytes"], 0);
  EXPECT_EQ(empty["savedAs"], "upload (2).png");
  EXPECT_EQ(fs::file_size(images_ / "upload (2).png"), 0u);
}

TEST_F(MediaToolsUpload, RepeatedAndBlankPaddedUrlsAndKindsOutsideTheSchema) {
  srv.set_fallback([this](const test::RecordedRequest&) { return body(200, "pic", "image/png"); });
  const std::string url = srv.url("/a/pic.png");
  EXPECT_EQ(upload({{"url", url}})["savedAs"], "pic.png");
  EXPECT_EQ(upload({{"url", "  " + url + "\t\n"}})["savedAs"], "pic (2).png");
  EXPECT_EQ(srv.requests().back().path, "/a/pic.png");
  EXPECT_EQ(test::slurp(images_ / "pic (2).png"), "pic");

  // Video through the media path, named by its kind when the type says nothing of use.
  srv.set_fallback([this](const test::RecordedRequest&) {
    return body(200, "clip-bytes", "application/octet-stream");
  });
  const Json video = upload({{"url", srv.url("/clip")}, {"type", "Video"}});
  EXPECT_EQ(video["type"], "video");
  EXPECT_EQ(video["savedAs"], "upload.mp4");
  const Json doc = upload({{"url", srv.url("/brief.pdf")}, {"type", "document"}});
  EXPECT_EQ(doc["type"], "document");
  EXPECT_EQ(doc["savedAs"], "brief.pdf");
  EXPECT_EQ(test::slurp(images_ / "brief.pdf"), "clip-bytes");
  EXPECT_TRUE(names_in(tmp_).empty());
}

TEST_F(MediaToolsUpload, FailedDownloadsStoreNothing) {
  srv.push(test::FakeResponse::text(404, "missing"));
  EXPECT_EQ(error_of([&] { upload({{"url", srv.url("/a.png")}}); }),
            "stream interrupted: upload download failed (HTTP 404)");
  srv.push(test::FakeResponse::text(500, "broken"));
  EXPECT_EQ(error_of([&] { upload({{"url", srv.url("/a.png")}}); }),
            "stream interrupted: upload download failed (HTTP 500)");
  // Every hop is checked: a redirect to a private address is refused before it is dialled.
  srv.push(test::FakeResponse::redirect(302, "http://private.test/a.png"));
  EXPECT_EQ(error_of([&] { upload({{"url", srv.url("/a.png")}}); }),
            "stream interrupted: upload download failed: remote host private.test resolves to "
            "non-public address 10.0.0.5");
  EXPECT_EQ(srv.requests().size(), 3u);
  // Without the test policy the loopback fake itself is refused.
  set_download_policy_for_test(std::nullopt);
  EXPECT_EQ(error_of([&] { upload({{"url", srv.url("/a.png")}}); }),
            "stream interrupted: upload download failed: remote URL resolves to non-public "
            "address 127.0.0.1");
  EXPECT_EQ(srv.requests().size(), 3u);
  EXPECT_TRUE(names_in(images_).empty());
}

TEST_F(MediaToolsUpload, ArgumentsAndTheProjectAreCheckedBeforeAnythingIsFetched) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json::object(), "request rejected (400): upload_asset requires url."},
      {{{"url", "  "}}, "request rejected (400): upload_asset requires url."},
      {{{"url", 7}}, "request rejected (400): upload_asset requires url."},
      {{{"url", " ftp://a.test/x.png "}},
       "request rejected (400): upload_asset only fetches http(s) URLs (got \"ftp://a.test/x.png\")."},
      {{{"url", "HTTPS://a.test/x.png"}},
       "request rejected (400): upload_asset only fetches http(s) URLs (got \"HTTPS://a.test/x.png\")."},
      {{{"url", srv.url("/x.png")}, {"fileId", "no-such-project"}},
       "request rejected (404): Zorv project \"no-such-project\" not found"},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    if (!args.contains("fileId")) args["fileId"] = project_;
    const std::string got = error_of([&] { h_upload_asset(args, account_boundary::generation()); });
    // The resolver's long text belongs to it: only its beginning is pinned here.
    if (c.error.starts_with("request rejected (404)")) {
      EXPECT_TRUE(got.starts_with(c.error)) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.args.dump();
    }
  }
  // A generation that is already stale: refused before the arguments are read.
  const std::uint64_t stale = account_boundary::generation();
  { auto transition = account_boundary::begin_transition(); }
  EXPECT_EQ(error_of([&] { h_upload_asset({{"fileId", project_}}, stale); }), kAccountRefusal);
  EXPECT_TRUE(srv.requests().empty());
}

TEST(MediaToolsUploadOrg, AProjectOfAnotherWorkspaceIsRefusedBeforeTheDownload) {
  test::TempRoot root;
  test::arrange_orgs("o1");
  test::FakeHttpServer srv;
  set_download_policy_for_test(loopback_policy());
  EXPECT_EQ(error_of([&] {
              h_upload_asset({{"url", srv.url("/a.png")}, {"project_id", "p2"}},
                             account_boundary::generation());
            }),
            "request rejected (403): That project does not belong to the active workspace.");
  set_download_policy_for_test(std::nullopt);
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(MediaToolsUpload, TheSizeCapDeclaredOrStreamed) {
  // A declared length one byte over the cap is refused on the head alone: the fake holds its
  // body back until after the answer, and has sent none of it by then.
  Gate gate;
  std::atomic<std::size_t> sent{0};
  {
    ScriptedServer big([&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kMaxUploadBytes + 1, "video/mp4",
                               [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 if (gate.wait(std::chrono::seconds(20))) return false;
                                 const std::string piece(1024, 'x');
                                 if (sink.write(piece.data(), piece.size())) sent += piece.size();
                                 return true;
                               });
    });
    EXPECT_EQ(error_of([&] { upload({{"url", big.url("/big.mp4")}}); }),
              "request rejected (400): Remote file is larger than 200 MB - refused.");
    EXPECT_EQ(sent.load(), 0u);
    gate.release();
  }
  EXPECT_TRUE(names_in(images_).empty());

  // A streamed body (no declared length) against a small cap: exactly the cap is taken, one
  // byte more is the same refusal.
  auto streamed = [&](std::size_t size) {
    test::FakeResponse r;
    r.content_type = "application/octet-stream";
    r.body.push_back({std::string(size / 2, 'a')});
    r.body.push_back({std::string(size - size / 2, 'b'), std::chrono::milliseconds(5)});
    return r;
  };
  srv.push(streamed(64));
  const auto at_cap = download_upload(srv.url("/at"), CancelToken::never(), 64);
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(at_cap->bytes.size(), 64u);
  EXPECT_EQ(at_cap->media_type, "application/octet-stream");
  srv.push(streamed(65));
  const auto over = download_upload(srv.url("/over"), CancelToken::never(), 64);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "request rejected (400): Remote file is larger than 200 MB - refused.");
  // A declared length exactly at the cap is read.
  srv.push(body(200, std::string(64, 'c'), "image/webp"));
  const auto declared = download_upload(srv.url("/declared"), CancelToken::never(), 64);
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->bytes, std::string(64, 'c'));
  // A body cut short is an interrupted stream, not a refusal.
  test::FakeResponse cut = body(200, "partial", "image/png");
  cut.close_mid_body = true;
  srv.push(cut);
  const auto broken = download_upload(srv.url("/cut"), CancelToken::never(), 64);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("stream interrupted: upload download failed: "))
      << broken.error().message();
}

TEST_F(MediaToolsUpload, AnAccountChangeWhileTheBodyIsHeldStoresNothing) {
  // Half the body, then the account changes while the fake holds the rest: no account write is
  // open during the download, so the change goes through at once.
  std::atomic<std::size_t> writes_during_download{99};
  ScriptedServer held([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [&](std::size_t, httplib::DataSink& sink) {
      const std::string half(512, 'h');
      sink.write(half.data(), half.size());
      writes_during_download = account_boundary::active_writes_for_testing();
      if (writes_during_download == 0) {
        auto transition = account_boundary::begin_transition();
      }
      sink.write(half.data(), half.size());
      sink.done();
      return true;
    });
  });
  EXPECT_EQ(error_of([&] { upload({{"url", held.url("/held.png")}}); }), kAccountRefusal);
  EXPECT_EQ(writes_during_download.load(), 0u);
  EXPECT_TRUE(names_in(images_).empty());
  EXPECT_TRUE(names_in(tmp_).empty());
}

TEST_F(MediaToolsUpload, ThroughTheDispatcher) {
  install_media_tools_handlers();
  srv.push(body(200, "gif", "image/gif"));
  const Json ok = call_tool_at_with_design_context(
                      "zorv-media", "upload_asset", {{"url", srv.url("/")}, {"project_id", project_}},
                      account_boundary::generation(), std::nullopt)
                      .value();
  EXPECT_EQ(ok["structuredContent"]["savedAs"], "upload.gif");
  EXPECT_FALSE(ok.contains("isError"));

  const Json refused = call_tool_at_with_design_context(
                           "zorv-media", "upload_asset", {{"url", "file:///etc/passwd"}},
                           account_boundary::generation(), std::nullopt)
                           .value();
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(Json::parse(refused["content"][0]["text"].get<std::string>()),
            (Json{{"error", "tool_error"},
                  {"message", "upload_asset only fetches http(s) URLs (got \"file:///etc/passwd\")."}}));
  reset_handler_families();
}

}  // namespace
}  // namespace zorv::first_party_mcp::upload_test

// Media of the maker's media service imported into a project: the file name rule, the integrity
// reader through the dispatcher, the first and the second import (no request the second time,
// also with sync switched off), the integrity checks, the statuses, a cross-origin redirect
// that never carries the session token, and the project changed before the start.

#include "media_sync/media_import.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/media_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/hash.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "media_sync/services.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/fake_image_tool.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::media_import {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(ImportedMediaFileName, TheNamingRule) {
  const std::string url = "https://media.test/media/abc";
  struct Case {
    std::string id;
    std::optional<std::string> hint;
    std::optional<std::string> type;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"abc", std::string("photo.PNG"), {}, "abc.PNG"},
      {"abc", {}, std::string("image/webp;q=1"), "abc.webp"},
      {"abc", {}, std::string("IMAGE/JPEG"), "abc.jpg"},
      {"abc", {}, std::string("application/octet-stream"), "abc"},
      {"abc", std::string("..."), std::string("image/png"), "abc.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imported_media_file_name(c.id, url, c.hint ? std::optional<std::string_view>(*c.hint) : std::nullopt,
                                       c.type ? std::optional<std::string_view>(*c.type) : std::nullopt),
              c.name);
  }
  // With a dot in the id and the address, the tail "b" counts as an extension and goes ahead of
  // the image/png type. It is added to the whole id, which gives a.b.b.
  EXPECT_EQ(imported_media_file_name("a.b", "https://media.test/media/a.b", {}, std::string("image/png")),
            "a.b.b");
}

// The explicit length 11 keeps the zero bytes inside the header; without it the string would end
// after the fourth byte. With the 200 filler bytes the body is 211 bytes long.
const std::string kImportJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + std::string(200, 'j');

// Sets up project p1 with a loopback server as the media service and a fake image tool. The tool
// and the services are process-wide settings, so the fixture keeps the earlier ones and puts them
// back when it is destroyed.
class MediaImportTest : public test::OrgFixture {
 protected:
  MediaImportTest() {
    arrange("o1");
    app::register_media_commands(harness_.dispatcher());
    previous_tool_ = workspace::set_image_tool(tool_);
    // answer_ is read when a request arrives, so a test changes the reply for all /media/ paths
    // just by assigning answer_ before it imports.
    server_.set_fallback([this](const test::RecordedRequest& r) {
      if (r.path.starts_with("/media/")) return answer_;
      return test::FakeResponse::text(404, "none");
    });
    answer_.content_type = "image/jpeg";
    answer_.body = {{kImportJpeg}};
    answer_.chunked = false;
    connect(true);
    project_ = "p1";
  }
  ~MediaImportTest() override {
    workspace::set_image_tool(previous_tool_);
    (void)media_sync::install_services(previous_services_);
  }
  // Switches sync on or off by replacing only the config function and keeping the other services
  // as they are. May be called repeatedly within a test.
  void connect(bool on) {
    media_sync::Services s = media_sync::services();
    // Only the first call sees the original services. A later call would otherwise save the
    // replaced ones, and the destructor would then restore those.
    if (!saved_) {
      previous_services_ = s;
      saved_ = true;
    }
    const std::string base = server_.url("/");
    // The function outlives this call, so it holds copies of the flag and the address. The account
    // generation is fetched each time the function runs and thus follows a change made during a
    // test.
    s.config = [on, base]() -> std::optional<media_sync::SyncConfig> {
      if (!on) return std::nullopt;
      return media_sync::SyncConfig{base, "session-token", account_boundary::generation()};
    };
    (void)media_sync::install_services(s);
  }
  fs::path images() const { return workspace::chat_images_dir(project_).value(); }
  // Entries of extra are written last, so they add arguments or replace the two defaults.
  test::CommandAnswer import(const std::string& id, Json extra = Json::object()) {
    Json args = {{"workspaceId", project_}, {"mediaId", id}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return harness_.call("import_media_asset_cmd", args);
  }
  // Errors arrive as an object with a message; any other value is dumped as JSON so that a failed
  // comparison still shows what came back.
  static std::string message(const test::CommandAnswer& a) {
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }
  static Json integrity(std::uint64_t size, std::string digest) {
    return {{"size", size}, {"sha256", std::move(digest)}};
  }
  static std::string sha(std::string_view bytes) {
    hash::Sha256 h;
    h.update(bytes);
    return h.finish_hex();
  }
  // Counts media downloads alone, which lets a test prove that an import was answered from disk.
  std::size_t media_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path.starts_with("/media/") ? 1 : 0;
    return n;
  }

  test::CommandHarness harness_;
  test::FakeHttpServer server_;
  test::FakeResponse answer_;
  std::shared_ptr<zorv::testing::FakeImageTool> tool_ = std::make_shared<zorv::testing::FakeImageTool>();
  std::shared_ptr<image_tool::ImageTool> previous_tool_;
  media_sync::Services previous_services_;
  bool saved_ = false;
  std::string project_;
};

TEST_F(MediaImportTest, FirstImportThenTheSameFileWithoutARequest) {
  const auto first = import("m1", {{"fileName", "x.jpg"}});
  ASSERT_TRUE(first.ok) << first.text;
  // The file is named after the media id; the hint x.jpg supplies only its extension.
  EXPECT_EQ(first.value.get<std::string>(), (images() / "m1.jpg").string());
  EXPECT_EQ(media_requests(), 1u);
  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.path, "/media/m1");
  EXPECT_EQ(sent.header("Authorization"), "Bearer session-token");

  // With sync off, the second import can succeed only from the file already on disk, and the
  // request count stays at 1. The id m2 has no such file, so it needs the connection and is
  // refused.
  connect(false);
  const auto second = import("m1", {{"fileName", "x.jpg"}});
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.value, first.value);
  EXPECT_EQ(media_requests(), 1u);
  const auto offline = import("m2");
  EXPECT_EQ(message(offline),
            "Not connected — importing a generated image needs team sync set up in Settings.");
}

TEST_F(MediaImportTest, IntegrityChecks) {
  const std::string digest = sha(kImportJpeg);
  // Hex digits are accepted in either case: the same digest in capitals must still match the
  // downloaded bytes.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string what;
    std::string id;
    Json extra;
    std::string expected;  // a file name, or the error message
  };
  // A folder sits where the cached file for this id would be. It must be reported as a changed
  // file, not taken as a finished import.
  fs::create_directories(images() / "folder-id.jpg");
  // The cases run in order and share the images folder: the last one relies on the i1.jpg that the
  // first one stored and expects 212 bytes where the file has 211. A size of 0 or a 63-digit
  // digest is a malformed request (400), while bytes, names or cached files that disagree with a
  // well-formed claim are conflicts (409).
  const std::vector<Case> cases = {
      {"upper-case digest", "i1", {{"fileName", "a.jpg"}, {"expectedIntegrity", integrity(kImportJpeg.size(), upper)}}, "i1.jpg"},
      {"size 0", "i2", {{"expectedIntegrity", integrity(0, digest)}}, "request rejected (400): Invalid recovered file integrity."},
      {"63 digits", "i3", {{"expectedIntegrity", integrity(kImportJpeg.size(), digest.substr(1))}}, "request rejected (400): Invalid recovered file integrity."},
      {"wrong bytes", "i4", {{"expectedIntegrity", integrity(kImportJpeg.size(), sha("other"))}}, "request rejected (409): The recovered file does not match its verified bytes."},
      {"png name", "i5", {{"fileName", "a.PNG"}, {"expectedIntegrity", integrity(kImportJpeg.size(), digest)}}, "request rejected (409): The recovered file is not a supported original JPEG."},
      {"folder named after the id", "folder-id", {{"expectedIntegrity", integrity(kImportJpeg.size(), digest)}}, "request rejected (409): The cached recovered file has changed."},
      {"earlier file of another size", "i1", {{"expectedIntegrity", integrity(kImportJpeg.size() + 1, digest)}}, "request rejected (409): The cached recovered file has changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = import(c.id, c.extra);
    // The prefix decides how the expected text is used: as an error message, or else as a file
    // name inside the images folder.
    if (c.expected.starts_with("request rejected")) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(message(a), c.expected) << a.text;
    } else {
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.value.get<std::string>(), (images() / c.expected).string());
    }
  }
  // "ftyp" bytes named .jpg are no original JPEG.
  answer_.body = {{std::string("\xff\xd8\xff\xe0", 4) + "ftypheic" + std::string(20, 'x')}};
  // Size and digest are taken from the very bytes served, so the integrity check passes and only
  // the check for an original JPEG can refuse them.
  const std::string heic = answer_.body[0].bytes;
  const auto a = import("i6", {{"fileName", "a.jpg"}, {"expectedIntegrity", integrity(heic.size(), sha(heic))}});
  EXPECT_EQ(message(a), "request rejected (409): The recovered file is not a supported original JPEG.");
}

// Malformed integrity values are turned away while the arguments are being read, so no download is
// started for any of them.
TEST_F(MediaImportTest, TheIntegrityReaderRunsBeforeTheHandler) {
  // Each text names what was found, as the other readers' texts do.
  const std::vector<std::tuple<std::string, Json, std::string>> refused = {
      {"missing key", {{"size", 3}}, "missing field `sha256`"},
      {"three elements", Json::array({3, "a", 4}), "invalid length 3"},
      {"a number", 5, "invalid type: integer `5`, expected struct MediaImportIntegrity"},
      {"a string", "abc", "invalid type: string \"abc\", expected struct MediaImportIntegrity"},
      {"digest a number", {{"size", 3}, {"sha256", 4}}, "invalid type: integer `4`, expected a string"},
      {"size a text", {{"size", "3"}, {"sha256", "ab"}}, "invalid type: string \"3\", expected u64"},
      {"size negative", {{"size", -3}, {"sha256", "ab"}}, "invalid value: integer `-3`, expected u64"},
  };
  for (const auto& [what, value, text] : refused) {
    SCOPED_TRACE(what);
    const auto a = import("r1", {{"expectedIntegrity", value}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("MediaImportIntegrity"), std::string::npos) << a.text;
    // The error may come back as a plain string or as an object with a message, so both forms are
    // unpacked.
    const std::string said = a.value.is_string() ? a.value.get<std::string>() : message(a);
    EXPECT_NE(said.find(text), std::string::npos) << said;
  }
  EXPECT_EQ(media_requests(), 0u);
  std::string error;
  // A two-element array is read by position as size and digest, and unknown keys are ignored. The
  // reader checks types, not the digest's length: "ab" passes here, whereas a digest of the wrong
  // length is refused with 400 during the import itself.
  EXPECT_TRUE(read_media_import_integrity(Json::array({3, "ab"}), &error));
  EXPECT_TRUE(read_media_import_integrity({{"size", 3}, {"sha256", "ab"}, {"x", 1}}, &error));
}

TEST_F(MediaImportTest, StatusesRedirectsAndTheProjectSnapshot) {
  answer_ = test::FakeResponse::text(404, "none");
  EXPECT_EQ(message(import("s1")), "request rejected (404): Server refused the download (HTTP 404).");
  answer_ = test::FakeResponse::text(500, "boom");
  EXPECT_EQ(message(import("s2")), "request rejected (500): Server refused the download (HTTP 500).");

  // A second server on another port counts as another origin. The import reports the 302 as a
  // refusal, and whatever requests the second server may have received must not carry the session
  // token.
  test::FakeHttpServer other;
  other.set_fallback([](const test::RecordedRequest&) {
    test::FakeResponse r;
    r.content_type = "image/jpeg";
    r.body = {{kImportJpeg}};
    return r;
  });
  answer_ = test::FakeResponse::redirect(302, other.url("/stolen"));
  EXPECT_EQ(message(import("s3")), "request rejected (302): Server refused the download (HTTP 302).");
  for (const auto& r : other.requests()) EXPECT_FALSE(r.has_header("Authorization"));

  // The project was created at another time than the caller expects, so the id now stands for a
  // different project and the import is refused before it starts.
  const auto stale = import("s4", {{"expectedProjectCreatedAt", "1999-01-01T00:00:00Z"}});
  EXPECT_EQ(message(stale), "request rejected (409): The project changed before this media import could start.");
  // The folder's existence is tested first because a directory iterator throws on a missing
  // folder.
  EXPECT_FALSE(fs::exists(images()) && fs::directory_iterator(images()) != fs::directory_iterator()
               && fs::exists(images() / "s4.jpg"));
}

// Two imports of one medium started together: one file, both answers its path.
TEST_F(MediaImportTest, TwoImportsOfOneMediumAtOnce) {
  // The body is delayed by 200 ms so that the second import begins while the first is still in
  // flight.
  answer_.body = {{kImportJpeg, std::chrono::milliseconds(200)}};
  // Sized up front so that each thread writes its own element without a lock; the elements are
  // read only after both joins.
  std::vector<std::string> answers(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      MediaImportRequest request;
      request.workspace_id = project_;
      request.media_id = "twice";
      request.file_name = "x.jpg";
      // An exception leaving a thread would end the whole process, so the message is stored in
      // place of the path and the comparisons below show it.
      try {
        answers[t] = import_media_asset(request);
      } catch (const AppError& e) {
        answers[t] = e.message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answers[0], (images() / "twice.jpg").string());
  EXPECT_EQ(answers[1], answers[0]);
  std::size_t files = 0;
  // Compares the stem, so a second copy under a different extension would be counted too.
  for (const auto& e : fs::directory_iterator(images())) files += e.path().stem() == "twice" ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace zorv::media_import

namespace zorv::media_import {
namespace {

// A finished import also leaves an entry in the organisation's upload queue. The entry carries the
// project's creation time next to the file name, which tells this project from a later one with
// the same id.
TEST_F(MediaImportTest, TheUploadIsQueuedWithTheProjectsIncarnation) {
  const auto a = import("up1", {{"fileName", "x.jpg"}});
  ASSERT_TRUE(a.ok) << a.text;
  const fs::path queue = fsutil::data_root() / "activity" / "o1.media-uploads.jsonl";
  ASSERT_TRUE(fs::exists(queue));
  std::ifstream in(queue);
  const std::string lines{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(lines.find("up1.jpg"), std::string::npos) << lines;
  EXPECT_NE(lines.find("2026-01-01T00:00:00Z"), std::string::npos) << lines;
}

// Changes that land while the body is on its way: nothing is written.
TEST_F(MediaImportTest, ChangesDuringTheDownload) {
  // The server's reply function runs after the import has sent its request, so the change falls
  // between the checks at the start and the writing of the file.
  server_.set_fallback([this](const test::RecordedRequest&) {
    account_boundary::set_generation_for_testing(kGeneration + 1);
    return answer_;
  });
  const auto moved = import("g1", {{"fileName", "x.jpg"}});
  EXPECT_EQ(message(moved), std::string(account_boundary::kRefusal));
  EXPECT_FALSE(fs::exists(images() / "g1.jpg"));
  // Put back before the second half, which would otherwise be refused for the account and never
  // reach the project check.
  account_boundary::set_generation_for_testing(kGeneration);

  server_.set_fallback([this](const test::RecordedRequest&) {
    types::Registry r = registry::load_registry_current();
    for (auto& p : r.projects) {
      // Same id but a new creation time: to the import this is a project deleted and made again.
      // The message says "in flight", unlike the one for a mismatch found before the start.
      if (p.id == "p1") p.created_at = "2026-02-02T00:00:00Z";
    }
    registry::save_registry_unchecked(r);
    return answer_;
  });
  const auto recreated = import("g2", {{"fileName", "x.jpg"}});
  EXPECT_EQ(message(recreated), "request rejected (409): The project changed while the media import was in flight.");
  EXPECT_FALSE(fs::exists(images() / "g2.jpg"));
}

}  // namespace
}  // namespace zorv::media_import

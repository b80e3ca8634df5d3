// The questions put to a user-run ComfyUI server: checkpoints, the reference upload, the status
// check, and the content rule that decides what a render output is.
#include "comfy/local_server.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/backend.hpp"
#include "comfy/server.hpp"
#include "core/error.hpp"
#include "support/fake_comfy.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"

namespace zorv::comfy {
namespace {

using namespace std::chrono_literals;
using test::FakeComfyServer;
using test::FakeResponse;

// Puts each question to a fake server with prepared answers and checks both what is sent and how
// odd answers are read. Each case of a table gets its own server, so its requests and answers
// cannot mix with another's; the status tests instead push several rounds of answers to one
// server, in the order the calls use them. Failures take two forms: the checkpoint list and the
// upload throw an AppError, while the status check turns them into a message. The last test needs
// no server and works on bytes alone.
FakeResponse json_answer(int status, std::string body) {
  FakeResponse r = FakeResponse::text(status, std::move(body));
  r.content_type = "application/json";
  return r;
}

// The number and the null between the two names must be dropped, leaving two checkpoints in their
// order.
const std::string kCheckpointsAnswer =
    R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["a.safetensors",3,null,"b.ckpt"]]}}}})";

// A body that parses as JSON gives a list, possibly empty, even under status 500. In the last case
// the first element of ckpt_name is a string instead of a list of names, so nothing is taken from
// it.
TEST(ComfyCheckpoints, AnswersByBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"strings in order", 200, kCheckpointsAnswer, {"a.safetensors", "b.ckpt"}},
      {"empty object", 200, "{}", {}},
      {"error status with JSON", 500, R"({"error":"x"})", {}},
      {"not an array", 200, R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":["x"]}}}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComfyServer srv;
    srv.push(std::string(server::kCheckpointsPath), json_answer(c.status, c.body));
    EXPECT_EQ(list_checkpoints(srv.base()), c.names);
  }
}

// Unlike the JSON error body above, a page that does not parse is an error and not an empty list,
// so a caller can tell a wrong server from one without checkpoints.
TEST(ComfyCheckpoints, HtmlPageAndClosedPortAreStreamErrors) {
  FakeComfyServer srv;
  srv.push(std::string(server::kCheckpointsPath), FakeResponse::text(502, "<html>bad</html>"));
  try {
    list_checkpoints(srv.base());
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.kind(), "stream");
  }
  const auto closed_port = test::closed_loopback_port();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port.port());
  EXPECT_THROW(list_checkpoints(closed), AppError);
}

class ComfyUpload : public test::TempRootTest {
 protected:
  // The temporary stream is closed at the end of its statement, so the bytes are on disk before
  // the path is returned.
  std::filesystem::path file(const std::string& name, const std::string& bytes = "IMG") {
    const auto p = root() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// The type comes from the extension as spelled: .jpg gives image/jpeg, while .JPG and a name
// without an extension both get image/png. A byte that is not valid UTF-8 is sent as U+FFFD, the
// three bytes EF BF BD.
TEST_F(ComfyUpload, PartsNameTheFileAndItsType) {
  struct Case {
    std::string name;
    std::string sent_name;
    std::string type;
  };
  const Case cases[] = {
      {"photo.JPG", "photo.JPG", "image/png"},
      {"photo.jpeg", "photo.jpeg", "image/jpeg"},
      {"photo.webp", "photo.webp", "image/webp"},
      {"photo", "photo", "image/png"},
      {"bad\xff.jpg", "bad\xEF\xBF\xBD.jpg", "image/jpeg"},
  };
  // A name that could end its header line or its quoted value stays inside the one part.
  {
    FakeComfyServer srv;
    srv.push(std::string(server::kUploadImagePath), json_answer(200, R"({"name":"s.png"})"));
    // The name says text-html because a slash would make the first half a directory.
    EXPECT_EQ(upload_input_image(srv.base(), file("q\"x\r\nContent-Type: text-html.png", "B")),
              "s.png");
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Still exactly two parts, and the first keeps the type of its .png ending, so the line break
    // in the name started no header of its own.
    ASSERT_EQ(reqs[0].parts.size(), 2u);
    EXPECT_EQ(reqs[0].parts[0].content_type, "image/png");
    EXPECT_EQ(reqs[0].parts[0].content, "B");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComfyServer srv;
    srv.push(std::string(server::kUploadImagePath), json_answer(200, "{}"));
    // The answer `{}` names no file, so the result falls back to the name that was sent, with its
    // replaced byte.
    EXPECT_EQ(upload_input_image(srv.base(), file(c.name, "BYTES")), c.sent_name);
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_EQ(reqs[0].parts.size(), 2u);
    EXPECT_EQ(reqs[0].parts[0].name, "image");
    EXPECT_EQ(reqs[0].parts[0].filename, c.sent_name);
    EXPECT_EQ(reqs[0].parts[0].content_type, c.type);
    EXPECT_EQ(reqs[0].parts[0].content, "BYTES");
    EXPECT_EQ(reqs[0].parts[1].name, "overwrite");
    EXPECT_EQ(reqs[0].parts[1].content, "true");
  }
}

// The result is the answer's name, with the subfolder and a slash in front when the subfolder is
// not empty. A name that is missing or not a string is replaced by the local one, so
// {"subfolder":"refs"} gives refs/local.png.
TEST_F(ComfyUpload, StoredNameFromTheAnswer) {
  struct Case {
    std::string answer;
    std::string result;
  };
  const Case cases[] = {
      {R"({"name":"ref.png","subfolder":""})", "ref.png"},
      {R"({"name":"ref (1).png","subfolder":"refs"})", "refs/ref (1).png"},
      {R"({"subfolder":"refs"})", "refs/local.png"},
      {R"({"name":5})", "local.png"},
  };
  const auto path = file("local.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeComfyServer srv;
    srv.push(std::string(server::kUploadImagePath), json_answer(200, c.answer));
    EXPECT_EQ(upload_input_image(srv.base(), path), c.result);
  }
  FakeComfyServer srv;
  srv.push(std::string(server::kUploadImagePath), FakeResponse::text(500, "<html/>"));
  try {
    upload_input_image(srv.base(), path);
    FAIL() << "no error";
  } catch (const AppError& e) {
    // Looks for the prefix alone, as the rest of the message depends on the failure.
    EXPECT_TRUE(e.message().find("reference upload failed: ") != std::string::npos) << e.message();
  }
}

TEST_F(ComfyUpload, RefusedFilesSendNothing) {
  const auto target = file("real.png");
  // The link points to a regular file that exists, so being a link is the sole reason to refuse
  // it.
  std::filesystem::create_symlink(target, root() / "link.png");
  // A plain open of a FIFO for reading waits until a writer appears, so an upload that did so
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo((root() / "fifo.png").c_str(), 0600), 0);
  {
    std::ofstream big(root() / "big.png", std::ios::binary);
    // Seeking to the limit and writing one byte makes the file one byte too large without writing
    // the rest. The enclosing block closes the stream, so the size is final before the upload
    // looks at it.
    big.seekp(static_cast<std::streamoff>(kMaxReferenceBytes));
    big.put('x');
  }
  FakeComfyServer srv;
  for (const char* name : {"missing.png", "link.png", "fifo.png", "big.png"}) {
    SCOPED_TRACE(name);
    try {
      upload_input_image(srv.base(), root() / name);
      FAIL() << "no error";
    } catch (const AppError& e) {
      EXPECT_STREQ(e.kind(), "io");
    }
  }
  // One server stands behind all four names, so a single check covers them: each file is refused
  // before a connection carries a request.
  EXPECT_TRUE(srv.requests().empty());
}

TEST(ComfyServerStatus, ReadinessAnswers) {
  FakeComfyServer srv;
  srv.push(std::string(server::kSystemStatsPath),
           json_answer(200, R"({"system":{"comfyui_version":"0.3.40"}})"));
  srv.push(std::string(server::kCheckpointsPath), json_answer(200, kCheckpointsAnswer));
  const ComfyStatus up = status(srv.base());
  // Comparing the dumped text also fixes the key order, which is not the alphabetical one that
  // nlohmann::json gives by default.
  EXPECT_EQ(to_json(up).dump(),
            R"({"reachable":true,"version":"0.3.40","checkpoints":["a.safetensors","b.ckpt"],)"
            R"("message":"Connected · 2 checkpoint(s) available"})");

  // Any answer with status 200 counts as reachable, even if it is not JSON; just the version is
  // lost. The HTML page that makes list_checkpoints() throw ends here as the message about no
  // checkpoints.
  srv.push(std::string(server::kSystemStatsPath), FakeResponse::text(200, "not json"));
  srv.push(std::string(server::kCheckpointsPath), FakeResponse::text(200, "<html/>"));
  const ComfyStatus bare = status(srv.base());
  EXPECT_TRUE(bare.reachable);
  EXPECT_FALSE(bare.version);
  EXPECT_EQ(bare.message, "Connected, but no checkpoints found on the server.");

  // For the stats the HTTP status decides: valid JSON under 503 still means the server cannot be
  // reached.
  srv.push(std::string(server::kSystemStatsPath), json_answer(503, "{}"));
  EXPECT_EQ(status(srv.base()).message,
            "Can't reach ComfyUI at " + srv.base() + ". Is it running?");
  const auto closed_port = test::closed_loopback_port();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port.port());
  EXPECT_FALSE(status(closed).reachable);
}

TEST(ComfyServerStatus, StalledServerWithinTheTimeOutAndBothLabels) {
  FakeComfyServer srv;
  FakeResponse slow = json_answer(200, R"({"system":{}})");
  // The delay before the headers must be waited out and not taken for an unreachable server.
  slow.stall_before_headers = 300ms;
  srv.push(std::string(server::kSystemStatsPath), slow);
  srv.push(std::string(server::kCheckpointsPath), json_answer(200, kCheckpointsAnswer));
  // The label goes in front of the status message, parted by a dot: "ComfyUI" for the configured
  // server here, "Local ComfyUI" for the default one below.
  const ComfyStatus s =
      backend_status(RenderBackend{RenderBackend::Local{srv.base(), kLocalConfiguredLabel}});
  EXPECT_TRUE(s.reachable);
  EXPECT_EQ(s.message, "ComfyUI · Connected · 2 checkpoint(s) available");

  srv.push(std::string(server::kSystemStatsPath), json_answer(200, "{}"));
  srv.push(std::string(server::kCheckpointsPath), json_answer(200, "{}"));
  EXPECT_EQ(backend_status(RenderBackend{RenderBackend::Local{srv.base(), kLocalDefaultLabel}})
                .message,
            "Local ComfyUI · Connected, but no checkpoints found on the server.");
  // An unreachable server keeps its message without the label.
  const auto closed_port = test::closed_loopback_port();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port.port());
  EXPECT_EQ(backend_status(RenderBackend{RenderBackend::Local{closed, kLocalDefaultLabel}}).message,
            "Can't reach ComfyUI at " + closed + ". Is it running?");
}

// Takes a string_view so that zero bytes inside the samples are copied along and do not end them.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ComfyOutputExtension, JudgedByContent) {
  using testing::FixtureFormat;
  const auto img = [](FixtureFormat f) { return *testing::make_image(f, {}); };
  std::string bmp(54, '\0');
  bmp[0] = 'B', bmp[1] = 'M', bmp[14] = 40, bmp[18] = 4, bmp[22] = 4, bmp[26] = 1, bmp[28] = 24;
  // The length is given because the text starts with a zero byte, and without it the string would
  // be empty. The literal is split after \x18 because the f of "ftyp" is a hex digit and would be
  // read as part of the escape.
  const std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  const std::string mp4("\0\0\0\x18" "ftypisom\0\0\2\0isomiso2", 24);
  struct Case {
    const char* name;
    std::string bytes;
    bool video;
    std::optional<std::string_view> ext;
  };
  // The extension depends on the bytes and on whether the engine makes video. The heic and mp4
  // samples both contain "ftyp", yet heic is refused even for a video engine, and the same mp4
  // bytes are accepted with `video` set and refused without it.
  const Case cases[] = {
      {"png", img(FixtureFormat::Png), false, "png"},
      {"jpeg", img(FixtureFormat::Jpeg), false, "jpg"},
      {"webp", img(FixtureFormat::Webp), false, "webp"},
      {"gif", img(FixtureFormat::Gif), false, "gif"},
      {"bmp", bmp, false, std::nullopt},
      {"heic", heic, true, std::nullopt},
      {"html", "<html><body>404</body></html>", false, std::nullopt},
      {"mp4 for a video engine", mp4, true, "mp4"},
      {"mp4 for a still engine", mp4, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_extension(bytes_of(c.bytes), c.video), c.ext);
  }
}

}  // namespace
}  // namespace zorv::comfy

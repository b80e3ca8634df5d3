// Attachments of user messages: image parts, reference notes, the limit of 8 with its note, the
// look-up of bare names in the scope's image folder, and the expansion of videos into frames
// (only for models that see images, and only for files inside the data folders).
#include "orchestrator/attachments.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "media/attachments.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/test_util.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "video/video.hpp"

namespace zorv::orchestrator {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An inline image for tests where the content does not matter, as it is passed on without reading
// a file.
constexpr std::string_view kDataUrl = "data:image/png;base64,iVBORw0KGgo=";

// Makes one real PNG per test and keeps its bytes in memory, so that `image_at` can place it under
// whatever name and folder a case needs.
class Attachments : public zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    png_ = zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {}).value();
  }
  // The bytes are a PNG whatever the name says, and missing parent folders are created first. The
  // path is returned so that a call can serve as an initialiser.
  fs::path image_at(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    zorv::test::spit(path, png_);
    return path;
  }
  // Gives the part types in message order, so one comparison checks the number, kind and order of
  // the parts.
  static std::vector<std::string> part_types(const Json& message) {
    std::vector<std::string> out;
    for (const auto& p : message["content"]) out.push_back(p["type"]);
    return out;
  }
  std::string png_;
};

// The rule a download passes before it is placed: an image name takes only bytes whose image
// header reads; other names claim nothing checked here.
TEST_F(Attachments, ContentMatchesWhatAnImageNameClaims) {
  // The stored files are all called `.bin`, so the verdict can come only from the claimed name and
  // the bytes, not from the file's own extension.
  const fs::path png = image_at(root() / "x" / "real.bin");
  const fs::path page = root() / "x" / "page.bin";
  zorv::test::spit(page, "<!doctype html><html><body>Sign in</body></html>");
  const fs::path empty = root() / "x" / "empty.bin";
  zorv::test::spit(empty, "");
  // An image name fails for a web page, an empty file and a missing file alike. "png" without a
  // dot is a plain name, not an extension, so it claims nothing.
  const struct {
    std::string name;
    fs::path file;
    bool matches;
  } cases[] = {
      {"a.png", png, true},          {"a.JPG", png, true},  // the header decides, not its format
      {"a.png", page, false},        {"a.webp", page, false},
      {"a.png", empty, false},       {"a.png", root() / "x" / "missing", false},
      {"brief.pdf", page, true},     {"clip.mp4", page, true},
      {"no-extension", page, true},  {"png", page, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(attachments::content_matches_name(c.name, c.file), c.matches)
        << c.name << " " << c.file.filename();
}

TEST(AttachmentKinds, TableAndNotes) {
  using K = attachments::AttachmentKind;
  EXPECT_EQ(attachments::kind_for_ext("JPG"), K::Image);
  EXPECT_EQ(attachments::kind_for_ext("md"), K::Document);
  EXPECT_EQ(attachments::kind_for_ext("WebM"), K::Video);
  EXPECT_EQ(attachments::kind_for_ext("m4a"), K::Audio);
  EXPECT_EQ(attachments::kind_for_ext("psd"), K::Unsupported);
  EXPECT_EQ(attachments::kind_for_ext(""), K::Unsupported);
  EXPECT_TRUE(video::is_video_path("/a/b.MKV"));
  EXPECT_FALSE(video::is_video_path("/a/b.mp3"));
  // Only the last path component counts, so a folder called `a.mp4` does not turn the file inside
  // it into a video.
  EXPECT_FALSE(video::is_video_path("/a.mp4/b"));

  struct Case {
    std::string reference;
    std::optional<std::string> note;
  };
  // Documents, videos and audio get a note carrying the last path component with its case and
  // spaces kept. Images, unsupported types, a missing extension and one that is not valid UTF-8
  // get none.
  const std::vector<Case> cases = {
      {"/p/assets/Brief v2.PDF",
       "[Attached document: \"Brief v2.PDF\" (project asset; contents not sent to the model)]"},
      {"clip.mov", "[Attached video: \"clip.mov\" (project asset; contents not sent to the model)]"},
      {"/x/voice.wav", "[Attached audio: \"voice.wav\" (project asset; contents not sent to the model)]"},
      {"/x/photo.png", std::nullopt},
      {"/x/layers.psd", std::nullopt},
      {"/x/noext", std::nullopt},
      {std::string("/x/bad.\xff"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(attachment_reference_note(c.reference), c.note);
  }
}

TEST_F(Attachments, ConvertImageToBase64) {
  EXPECT_EQ(Orchestrator::convert_image_to_base64(kDataUrl, std::nullopt), std::string(kDataUrl))
      << "a data URL is never read";
  // The scope "home" maps a bare name to `home/images` under the data root, which is where the
  // next call finds `pic.png`.
  image_at(root() / "home" / "images" / "pic.png");
  auto by_name = Orchestrator::convert_image_to_base64("pic.png", std::string("home"));
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_TRUE(by_name->starts_with("data:image/png;base64,"));
  EXPECT_FALSE(Orchestrator::convert_image_to_base64("pic.png", std::nullopt))
      << "without a scope the first error is final";
  EXPECT_FALSE(Orchestrator::convert_image_to_base64("./pic.png", std::string("home")))
      << "a path is not looked up as a bare name";
}

TEST_F(Attachments, NewMessageLimitOfEight) {
  // Ten references in all: eight inline images that fill the limit, then one more inline image and
  // one path to a file that does not exist.
  std::vector<std::string> ten(8, std::string(kDataUrl));
  ten.push_back(std::string(kDataUrl));
  ten.push_back("/somewhere/tenth shot.jpg");
  auto m = new_message_with_attachments("look", ten, std::nullopt);
  ASSERT_TRUE(m) << m.error().message();
  // One text part and eight images make nine parts. The two left over appear only in the text.
  EXPECT_EQ(part_types(*m), (std::vector<std::string>{"text", "image_url", "image_url", "image_url", "image_url",
                                                       "image_url", "image_url", "image_url", "image_url"}));
  // An omitted inline image has no file name, so the note gives a placeholder instead of its data.
  // The other is named by its last path component.
  EXPECT_EQ((*m)["content"][0]["text"],
            "look\n\n[2 of the 10 attached images were not sent (limit 8): (inline image), tenth shot.jpg]");
  EXPECT_EQ((*m)["content"][1]["image_url"]["url"], kDataUrl);

  // Documents use up the limit too, though each is sent as a text note. The eight PDFs leave no
  // room for the two images, giving nine text parts: the message and eight notes.
  std::vector<std::string> docs;
  for (int i = 0; i < 8; ++i) docs.push_back("/p/doc" + std::to_string(i) + ".pdf");
  docs.push_back("/p/a.png");
  docs.push_back("/p/b.png");
  auto notes = new_message_with_attachments("read", docs, std::nullopt);
  ASSERT_TRUE(notes) << "the two images beyond 8 are not read";
  EXPECT_EQ(part_types(*notes), std::vector<std::string>(9, "text"));
  EXPECT_EQ((*notes)["content"][1]["text"],
            "[Attached document: \"doc0.pdf\" (project asset; contents not sent to the model)]");
  EXPECT_NE((*notes)["content"][0]["text"].get<std::string>().find("(limit 8): a.png, b.png]"), std::string::npos);
}

TEST_F(Attachments, UnreadableImagesFailTheNewMessageButNotHistory) {
  // The first two fail on extensions that are not known image types, the third on a bare name that
  // the "home" folder does not hold. None is quietly skipped in a new message.
  for (const char* ref : {"/nowhere/x.psd", "/nowhere/noext", "missing.png"}) {
    SCOPED_TRACE(ref);
    EXPECT_FALSE(new_message_with_attachments("t", std::vector<std::string>{ref}, std::string("home")))
        << "an unknown or missing extension is read as an image";
  }
  const fs::path ok = image_at(root() / "home" / "images" / "ok.png");
  // One history message mixes a lost image, a readable one, a video and a text file, so each
  // outcome shows in a single result.
  chat::Message old = turn_test::history_message("user", "before",
                                            {"/nowhere/gone.png", ok.string(), "/p/cut.mp4", "/p/notes.txt"});
  const Json m = history_message_with_attachments(old, std::string("home"));
  // The lost image simply drops out. What remains is the text, the image that could be read and
  // the notes for the video and the document.
  EXPECT_EQ(part_types(m), (std::vector<std::string>{"text", "image_url", "text", "text"}));
  EXPECT_EQ(m["content"][0]["text"], "before");
  EXPECT_EQ(m["content"][2]["text"],
            "[Attached video: \"cut.mp4\" (project asset; contents not sent to the model)]");

  // Through the list builder: the new message's failure is the list's.
  auto list = Orchestrator::build_messages_inner({&old, 1}, "now", std::vector<std::string>{"/nowhere/y.png"},
                                                 nullptr, std::nullopt, std::string("home"));
  EXPECT_FALSE(list);
}

// Swaps the function that makes video frames for a fake, so no video is decoded. The tests look at
// which paths reached it and whether the token passed along was already cancelled.
class VideoExpansion : public Attachments {
 protected:
  void SetUp() override {
    Attachments::SetUp();
    // The previous function is kept for `TearDown`. The fake captures `this`, so it must not stay
    // installed after the fixture is gone, or a later expansion would use a dead object.
    previous_ = video::set_llm_frame_paths([this](const fs::path& path, std::uint32_t count,
                                                  const CancelToken& cancel) {
      asked_.push_back(path);
      cancelled_.push_back(cancel.is_cancelled());
      std::vector<fs::path> frames;
      for (std::uint32_t i = 1; i <= count; ++i)
        frames.push_back(root() / "video-posters" / ("llmframe-" + std::to_string(i) + "of4.jpg"));
      return std::expected<std::vector<fs::path>, AppError>(frames);
    });
  }
  void TearDown() override { video::set_llm_frame_paths(std::move(previous_)); }

  std::vector<fs::path> asked_;
  std::vector<bool> cancelled_;  // whether the token the frames were asked with had ended
  video::FramePaths previous_;
};

TEST_F(VideoExpansion, FramesInPlaceOfAdmittedVideos) {
  const fs::path clip = root() / "projects" / "p1" / "clip.MP4";
  // The comma expression creates the folder before `spit` receives the path; writing into a
  // missing folder would fail.
  zorv::test::spit((fs::create_directories(clip.parent_path()), clip), "video bytes");
  auto out = expand_video_attachments(std::vector<std::string>{"a.png", clip.string(), "b.pdf"}, true, {});
  ASSERT_TRUE(out) << out.error().message();
  // The video gives way to four frames and the other two references stay: 2 + 4 = 6. The frames
  // take the video's place at positions 1 to 4, which moves `b.pdf` to 5.
  ASSERT_EQ(out->size(), 6U);
  EXPECT_EQ((*out)[0], "a.png");
  EXPECT_EQ((*out)[1], (root() / "video-posters" / "llmframe-1of4.jpg").string());
  EXPECT_EQ((*out)[5], "b.pdf");
  ASSERT_EQ(asked_.size(), 1U);
  // The frame maker receives the canonical path, with links already resolved, rather than the text
  // of the reference.
  EXPECT_EQ(asked_[0], fs::canonical(clip));

  // The caller's token is the one the frames are made with.
  CancelSource stop;
  stop.cancel();
  // The call succeeds even with a cancelled token because the fake only records its state.
  // Reacting to cancellation is left to the frame maker.
  ASSERT_TRUE(expand_video_attachments(std::vector<std::string>{clip.string()}, true, stop.token()));
  // False comes from the default token of the first expansion, true from the cancelled one.
  EXPECT_EQ(cancelled_, (std::vector<bool>{false, true}));
}

TEST_F(VideoExpansion, RefusalsComeBeforeAnyFrame) {
  testutil::TempDir elsewhere;  // a folder outside the data root
  const fs::path outside = elsewhere.path() / "secret.mp4";
  zorv::test::spit(outside, "x");
  // The link's own path lies inside the data root, so a check on the path text alone would admit
  // it. It is refused because its target is outside.
  const fs::path link = root() / "innocent.mp4";
  fs::create_symlink(outside, link);
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    bool sees_images;
    std::string error;
  };
  // In the first row both videos also lie outside the data folders, yet the error is about the
  // model, so that check comes first. It names the first video by its last component, even in a
  // path with backslashes.
  const std::vector<Case> cases = {
      {"a model without image input",
       {"a.png", "C:\\clips\\take 1.mov", outside.string()},
       false,
       "\"take 1.mov\" is a video, and the routed model can't see images: pick a vision-capable model "
       "to chat about it."},
      {"a video outside the data folders", {outside.string()}, true, "outside the app data directories"},
      {"a link that leads outside", {link.string()}, true, "outside the app data directories"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = expand_video_attachments(c.refs, c.sees_images, {});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
  }
  // `x.mov` need not exist: without image input the name alone is enough for the refusal, which is
  // a client error with status 400.
  const auto refused = expand_video_attachments(std::vector<std::string>{"x.mov"}, false, {});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get<app_error::Client>(), nullptr);
  EXPECT_EQ(refused.error().get<app_error::Client>()->status, 400);
  // Checked after all the refusals, so it covers each row above as well as `x.mov`: no frame was
  // requested for a video that was turned down.
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace zorv::orchestrator

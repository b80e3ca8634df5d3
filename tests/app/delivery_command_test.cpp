// export_delivery_cmd through the dispatcher: the count answered, the preset read as sent, and
// the ZIP stem.

#include <algorithm>
#include <filesystem>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/delivery_commands.hpp"
#include "store/fsutil.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
namespace tst = zorv::testing;

// Exports two small images of project `p1` into a separate temporary folder and judges the outcome
// by the answer and by the files found there. The request is put together as text, because several
// tests need presets that a JSON object could not hold, such as one with a repeated member.
class DeliveryCommand : public test::TempRootTest {
 protected:
  void SetUp() override {
    register_delivery_commands(harness_.dispatcher());
    // The assets are named in the request by bare filename, so they have to lie in the `images`
    // folder of the project's workspace.
    const fs::path images = workspace::workspace_dir_path("p1") / "images";
    fs::create_directories(images);
    tst::write_file(images / "a.jpg", *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 90, .height = 60}));
    tst::write_file(images / "b.png", *tst::make_image(tst::FixtureFormat::Png, {.width = 40, .height = 30}));
  }
  std::string args(const std::string& preset, const std::string& extra = "") {
    return args_into(dest_.path(), preset, extra);
  }
  // `preset` goes in as raw JSON, so it may be an object, an array or something unreadable.
  // `extra` must bring its own leading comma. Only the path is encoded by the library, since it
  // may hold characters that need escaping.
  static std::string args_into(const fs::path& dest, const std::string& preset, const std::string& extra = "") {
    return R"({"projectId":"p1","assetFilenames":["a.jpg","b.png"],"preset":)" + preset + R"(,"destDir":)" +
           nlohmann::json(dest.string()).dump() + extra + "}";
  }
  test::CommandHarness harness_;
  tst::TempDir dest_;
};

TEST_F(DeliveryCommand, AnswersTheNumberOfFilesWritten) {
  // A stem of blanks counts as none, so the files are delivered loose and not in an archive. With
  // no name pattern they keep their stems and take the new extension.
  auto r = harness_.call_sent("export_delivery_cmd",
                              args(R"({"format":"webp","max_px":48,"watermark_text":"Proof"})", R"(,"zipStem":"  ")"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, 2);
  EXPECT_TRUE(fs::exists(dest_.path() / "a.webp"));
  EXPECT_TRUE(fs::exists(dest_.path() / "b.webp"));
  // The array form of a preset, read by position: the second place is the format, the fourth the
  // name pattern. `##` becomes a two-digit counter, so the two assets arrive as `D-01.png` and
  // `D-02.png`.
  auto arr = harness_.call_sent("export_delivery_cmd", args(R"([null,"png",88,"D-##"])"));
  ASSERT_TRUE(arr.ok) << arr.text;
  EXPECT_EQ(arr.value, 2);
  EXPECT_TRUE(fs::exists(dest_.path() / "D-01.png"));
  EXPECT_TRUE(fs::exists(dest_.path() / "D-02.png"));
}

TEST_F(DeliveryCommand, AZipStemDeliversOneArchiveAndAnswersTheAssetCount) {
  // The second round meets the archive of the first and must not overwrite it; it writes `Proofs
  // (2).zip` beside it. Both rounds answer 2, the number of assets, although each writes a single
  // file.
  for (int round = 0; round < 2; ++round) {
    auto r = harness_.call_sent("export_delivery_cmd", args(R"({"format":"png"})", R"(,"zipStem":"Proofs")"));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, 2);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest_.path())) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order. Once sorted, `Proofs (2).zip` comes first, because a
  // space sorts before a dot.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Proofs (2).zip", "Proofs.zip"}));
}

TEST_F(DeliveryCommand, RefusesAPresetItCannotReadBeforeAnyWork) {
  // A repeated member, a quality of 256, an array of seven places and a null format: each fails
  // while the preset is being read.
  for (const char* preset : {R"({"format":"png","format":"jpeg"})", R"({"quality":256})", R"([1,"png",7,"p","w","l",0])",
                             R"({"format":null})"}) {
    auto r = harness_.call_sent("export_delivery_cmd", args(preset));
    EXPECT_FALSE(r.ok) << preset;
    EXPECT_NE(r.text.find("preset"), std::string::npos) << r.text;
  }
  // Checked after all four, so a single file written by one of them would show.
  EXPECT_TRUE(fs::is_empty(dest_.path()));
  // The stem goes on untrimmed: padded, it is refused before anything is exported.
  auto padded = harness_.call_sent("export_delivery_cmd", args(R"({"format":"png"})", R"(,"zipStem":" Proofs")"));
  EXPECT_FALSE(padded.ok);
  EXPECT_NE(padded.text.find("Delivery names must be one portable filename"), std::string::npos) << padded.text;
  // Format names are case-sensitive. This preset reads well, as the format is a string, and is
  // refused later by the export with a message of its own.
  auto bad = harness_.call_sent("export_delivery_cmd", args(R"({"format":"JPEG"})"));
  EXPECT_FALSE(bad.ok);
  // The answer's text is JSON, so the quotes around the name are searched for in their escaped
  // form.
  EXPECT_NE(bad.text.find("Unknown delivery format \\\"JPEG\\\""), std::string::npos) << bad.text;
  EXPECT_TRUE(fs::is_empty(dest_.path()));
}

TEST_F(DeliveryCommand, AFolderOfTheApplicationsOwnDataIsRefusedBeforeAnythingIsWritten) {
  // Gives the `.secrets` folder real content, so that it exists as a destination and any change in
  // it can be noticed.
  test::spit(fsutil::data_root() / ".secrets" / "key", "secret");
  // A picture of the whole data root before the calls, compared with a second one after them.
  const auto before = test::file_tree(fsutil::data_root());
  // Both the root itself and a folder below it are tried, each with loose files and with an
  // archive, since all four ways must be refused.
  for (const fs::path& dest : {fsutil::data_root(), fsutil::data_root() / ".secrets"}) {
    for (const char* zip : {"", R"(,"zipStem":"Proofs")"}) {
      SCOPED_TRACE(dest.string() + zip);
      auto r = harness_.call_sent("export_delivery_cmd", args_into(dest, R"({"format":"png"})", zip));
      ASSERT_FALSE(r.ok);
      // The whole error is compared, including status 400 and the path as it was sent.
      EXPECT_EQ(r.value, AppError::client(400, "\"" + dest.string() +
                                                   "\" is inside Zorv's own app data \u2014 choose a folder outside it.")
                             .to_json());
    }
  }
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
  // The same request to an outside folder succeeds, so the refusals above were due to the
  // destination alone.
  auto r = harness_.call_sent("export_delivery_cmd", args(R"({"format":"png"})", R"(,"zipStem":"Proofs")"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(fs::exists(dest_.path() / "Proofs.zip"));
}

}  // namespace
}  // namespace zorv::app

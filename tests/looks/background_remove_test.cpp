// Background removal: the file-name and source checks, this platform's answers, and the rest of
// the removal with a scripted masker and record (orientation, the pixel cap, unusable masks, a
// failed record, and crashes while the cut-out is kept).
#include "looks/background_remove.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel/internal_assets.hpp"
#include "core/error.hpp"
#include "core/image_header.hpp"
#include "platform/image_tool.hpp"
#include "registry/assets.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"

namespace zorv::background_remove {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::FixtureFormat;
using testing::FixtureSpec;

constexpr std::string_view kProject = "p1";

// "400 <text>" for a refusal, else "<kind>: <message>", or "ok".
template <class F>
std::string verdict(F&& call) {
  try {
    call();
    return "ok";
  } catch (const AppError& e) {
    if (const auto* client = e.get<app_error::Client>()) return std::to_string(client->status) + " " + client->text;
    return std::string(e.kind()) + ": " + e.message();
  }
}

std::string refusal(std::string_view text) { return "400 " + std::string(text); }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A white PNG of the given size whose alpha is `alpha` everywhere but in the first `cleared`
// pixels, which are fully transparent.
std::string uniform_png(std::uint32_t width, std::uint32_t height, std::uint8_t alpha,
                        std::size_t cleared = 0) {
  image_tool::RgbaPixels p;
  p.width = width;
  p.height = height;
  p.pixels.assign(std::size_t{width} * height * 4, 255);
  if (alpha != 255) {
    for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = alpha;
  }
  for (std::size_t i = 0; i < cleared; ++i) p.pixels[i * 4 + 3] = 0;
  auto png = image_tool::encode_png(p);
  EXPECT_TRUE(png) << png.error();
  return png.value_or("");
}

// A masker that says it is available; its answer is scripted from the PNG it is given.
class FakeMasker final : public Masker {
 public:
  std::function<std::string(const image_header::ImageHeader& input)> answer;
  mutable std::vector<image_header::ImageHeader> inputs;

  bool available() const override { return true; }
  std::string extract(std::span<const std::uint8_t> png) const override {
    const auto header = image_header::read_image_header(
        std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    EXPECT_TRUE(header && header->format == image_header::ImageFormat::Png);
    inputs.push_back(header.value_or(image_header::ImageHeader{}));
    return answer ? answer(inputs.back()) : half_cut(inputs.back());
  }
  // Left half removed, right half kept: a usable cut-out of the input's size.
  static std::string half_cut(const image_header::ImageHeader& in) {
    return testing::make_image(FixtureFormat::Png,
                               FixtureSpec{.width = static_cast<int>(in.width),
                                           .height = static_cast<int>(in.height), .alpha = true})
        .value_or("");
  }
};

// The record kept in a file of the project folder, written durably as the carousel store would,
// so that a crashed child's record is what the parent reads.
class FileRecord final : public InternalAssets {
 public:
  std::optional<AppError> failure;

  static fs::path file() { return registry::project_dir_path(kProject) / "internal-assets.json"; }
  static std::set<std::string> names() {
    std::set<std::string> out;
    if (!fs::exists(file())) return out;
    for (const Json& n : Json::parse(testing::read_file(file()))) out.insert(n.get<std::string>());
    return out;
  }
  void register_internal_asset(std::string_view project_id, std::string_view file_name) override {
    EXPECT_EQ(project_id, kProject);
    if (failure) throw *failure;
    std::set<std::string> all = names();
    all.insert(std::string(file_name));
    test::ok_or_throw(fsutil::write_atomic(file(), Json(all).dump()));
  }
};

class BackgroundRemoveTest : public test::TempRootTest {
 protected:
  BackgroundRemoveTest() { fs::create_directories(images()); }

  static fs::path images() { return registry::project_dir_path(kProject) / "images"; }
  static void put(std::string_view name, std::string_view bytes) {
    testing::write_file(images() / std::string(name), bytes);
  }
  static std::set<std::string> files_in_images() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(images())) out.insert(e.path().filename().string());
    return out;
  }
  // The names asset lists show.
  static std::set<std::string> listed() {
    std::set<std::string> out;
    for (const auto& row : registry::list_project_assets(kProject)) out.insert(row.filename);
    return out;
  }

  FakeMasker masker_;
  FileRecord record_;
};

TEST_F(BackgroundRemoveTest, NamesThatAreNoPlainFileNameAreRefusedBeforeAnyFileAccess) {
  // The project id is unusable too: the name is checked before the project folder is looked up.
  for (const char* name : {"", ".", "..", "a/b.png", "a\\b.png", "../p1/images/x.png", "/etc/passwd", "x.png/"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(verdict([&] { remove("no/such", name, masker_, record_); }), refusal(kChooseImage));
  }
  EXPECT_TRUE(masker_.inputs.empty());
}

TEST_F(BackgroundRemoveTest, SourceChecksAndThisPlatformsAnswers) {
  const std::string png = *testing::make_image(FixtureFormat::Png, {});
  put("photo.png", png);
  testing::write_file(root() / "outside.png", png);
  fs::create_symlink(root() / "outside.png", images() / "out-link.png");
  fs::create_symlink(images() / "photo.png", images() / "in-link.png");
  fs::create_directory(images() / "folder.png");
  constexpr std::uint64_t kLimit = image_tool::kMaxImageFileBytes;
  for (auto [name, size] : {std::pair{"exact.png", kLimit}, std::pair{"over.png", kLimit + 1}}) {
    testing::write_file(images() / name, png);
    fs::resize_file(images() / name, size);  // sparse: no 64 MiB written
  }
  struct Case {
    const char* name;
    std::string want;
  };
  // Through to the platform step, every check passed is answered with this platform's refusal.
  const std::vector<Case> cases = {
      {"photo.png", refusal(kNeedsMacOs)},
      {"exact.png", refusal(kNeedsMacOs)},
      {"over.png", refusal(kOutsideOrTooLarge)},
      {"out-link.png", refusal(kOutsideOrTooLarge)},
      {"in-link.png", refusal(kOutsideOrTooLarge)},  // no link is followed, not even a local one
      {"folder.png", refusal(kOutsideOrTooLarge)},
      {"missing.png", refusal(kNotFound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict([&] { remove(kProject, c.name); }), c.want);
  }
  EXPECT_EQ(files_in_images(), (std::set<std::string>{"photo.png", "out-link.png", "in-link.png", "folder.png",
                                                      "exact.png", "over.png"}))
      << "a refusal wrote something";

  EXPECT_EQ(availability(), (Json{{"available", false},
                                  {"method", "apple-vision"},
                                  {"reason", "Local background removal requires macOS 14 or newer."}}));
  EXPECT_EQ(verdict([&] { native::extract(bytes_of(png)); }), refusal(kRemovalUnavailable));
  fs::remove_all(images());
  EXPECT_EQ(verdict([&] { remove(kProject, "photo.png"); }).substr(0, 4), "io: ");
}

TEST_F(BackgroundRemoveTest, OrientedPhotoGivesAnUprightCutOutRecordedAndListed) {
  // Stored 64 x 48 with orientation 6 (turned a quarter): upright it is 48 x 64.
  const std::string jpeg = *testing::make_image(FixtureFormat::Jpeg, {.width = 64, .height = 48, .orientation = 6});
  put("portrait.jpg", jpeg);
  std::string answered;
  masker_.answer = [&](const image_header::ImageHeader& in) { return answered = FakeMasker::half_cut(in); };

  const Json result = remove(kProject, "portrait.jpg", masker_, record_);

  ASSERT_EQ(masker_.inputs.size(), 1u);
  EXPECT_EQ(masker_.inputs[0].width, 48u);
  EXPECT_EQ(masker_.inputs[0].height, 64u);
  const std::string name = result.at("asset_filename");
  EXPECT_TRUE(std::regex_match(name, std::regex("carousel-cutout-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
      << name;
  EXPECT_EQ(result, (Json{{"asset_filename", name}, {"width", 48}, {"height", 64}, {"method", "apple-vision"}}));
  EXPECT_EQ(testing::read_file(images() / name), answered) << "the platform's bytes are kept as they are";
  EXPECT_EQ(testing::read_file(images() / "portrait.jpg"), jpeg);
  EXPECT_EQ(FileRecord::names(), std::set<std::string>{name});
  EXPECT_EQ(files_in_images(), (std::set<std::string>{"portrait.jpg", name}));
  EXPECT_EQ(listed(), (std::set<std::string>{"portrait.jpg", name}));

  // A second removal of the same source makes a second file.
  const Json again = remove(kProject, "portrait.jpg", masker_, record_);
  EXPECT_NE(again.at("asset_filename"), name);
}

TEST_F(BackgroundRemoveTest, FortyMegapixelsPassOneColumnMoreAndOversizedSidesAreRefused) {
  masker_.answer = [](const image_header::ImageHeader& in) { return uniform_png(in.width, in.height, 255, 1); };
  struct Case {
    std::uint32_t width, height;
    std::string want;
  };
  const std::vector<Case> cases = {
      {8000, 5000, "ok"},
      {8001, 5000, refusal(kTooManyPixels)},
      // The decoder's own limit, from the header, before any pixel is decoded.
      {16001, 1, "400 cannot decode: the image is 16001x1 pixels, more than the decoder's limit of 16000 pixels a side"},
  };
  for (const auto& [width, height, want] : cases) {
    SCOPED_TRACE(width);
    const std::string name = "wide" + std::to_string(width) + ".png";
    put(name, uniform_png(width, height, 255));
    masker_.inputs.clear();
    EXPECT_EQ(verdict([&] { remove(kProject, name, masker_, record_); }), want);
    EXPECT_EQ(masker_.inputs.size(), want == "ok" ? 1u : 0u);
  }
  EXPECT_EQ(FileRecord::names().size(), 1u);
}

TEST_F(BackgroundRemoveTest, UnusableMasksAndAFailedRecordWriteNothing) {
  put("photo.png", *testing::make_image(FixtureFormat::Png, {.width = 40, .height = 30}));
  struct Case {
    const char* what;
    std::function<std::string(const image_header::ImageHeader&)> answer;
    std::optional<AppError> record_failure;
    std::string want;
  };
  const std::string opaque = uniform_png(40, 30, 255);
  const std::string empty = uniform_png(40, 30, 0);
  const std::vector<Case> cases = {
      {"opaque", [&](const auto&) { return opaque; }, std::nullopt, refusal(kNoForeground)},
      {"empty", [&](const auto&) { return empty; }, std::nullopt, refusal(kNoForeground)},
      {"wider", [](const auto&) { return FakeMasker::half_cut({.width = 41, .height = 30}); }, std::nullopt,
       refusal(kNoForeground)},
      {"turned", [](const auto&) { return FakeMasker::half_cut({.width = 30, .height = 40}); }, std::nullopt,
       refusal(kNoForeground)},
      {"platform refusal", [](const auto&) -> std::string { throw AppError::client(400, "No foreground subject was found."); },
       std::nullopt, "400 No foreground subject was found."},
      {"record fails", nullptr, AppError::config("internal asset list unreadable"),
       "config: internal asset list unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    masker_.answer = c.answer;
    record_.failure = c.record_failure;
    EXPECT_EQ(verdict([&] { remove(kProject, "photo.png", masker_, record_); }), c.want);
    EXPECT_EQ(files_in_images(), std::set<std::string>{"photo.png"});
    EXPECT_EQ(FileRecord::names(), std::set<std::string>{});
  }
  // A result that is no image is the codec's refusal.
  masker_.answer = [](const auto&) { return std::string("not a png"); };
  record_.failure.reset();
  EXPECT_EQ(verdict([&] { remove(kProject, "photo.png", masker_, record_); }).substr(0, 4), "400 ");
  EXPECT_EQ(files_in_images(), std::set<std::string>{"photo.png"});
}

TEST_F(BackgroundRemoveTest, CrashOrDiskErrorWhileKeepingACutOutNeverLeavesOneListedButUnrecorded) {
  // The durable half of a removal (the image half writes nothing), so that the forked child runs
  // no image library threads.
  const std::string cutout = uniform_png(4, 4, 0);
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(images());
    fs::remove(FileRecord::file());
    fs::create_directories(images());
    put("photo.png", "source bytes");
  };
  sweep.operation = [&] { (void)keep_cutout(kProject, bytes_of(cutout), record_); };
  // What start-up does to the images folder.
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::remove_stale_write_temporaries(images()); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::set<std::string> recorded = FileRecord::names();
    std::set<std::string> cutouts;
    for (const std::string& name : listed()) {
      if (name == "photo.png") continue;
      cutouts.insert(name);
      EXPECT_TRUE(recorded.contains(name)) << name << " listed but not recorded, step " << at.step;
      EXPECT_EQ(testing::read_file(images() / name), cutout);
    }
    if (at.completed && at.fault_step == 0) {
      EXPECT_EQ(cutouts.size(), 1u);
    }
    EXPECT_LE(cutouts.size(), 1u);
    EXPECT_EQ(files_in_images().size(), 1u + cutouts.size()) << "a temporary file outlived start-up, step " << at.step;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
  // A disk error at one step, then a crash at a later one.
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 4u);
}

TEST_F(BackgroundRemoveTest, TheProcessRecordKeepsCutOutsInTheCarouselList) {
  const std::string cutout = uniform_png(8, 8, 255, 4);
  const std::string name = keep_cutout(kProject, bytes_of(cutout), internal_assets());
  EXPECT_EQ(carousel::internal_asset_filenames(kProject), std::vector<std::string>{name});
  EXPECT_EQ(testing::read_file(registry::project_dir_path(kProject) / std::string(carousel::kInternalAssetsFile)),
            "[\"" + name + "\"]");
  EXPECT_EQ(files_in_images(), std::set<std::string>{name});

  // A list that cannot be written (a folder in the file's place): the registration fails and
  // nothing is left in images/.
  fs::remove(registry::project_dir_path(kProject) / std::string(carousel::kInternalAssetsFile));
  fs::create_directories(registry::project_dir_path(kProject) / std::string(carousel::kInternalAssetsFile));
  fs::remove(images() / name);
  EXPECT_EQ(verdict([&] { (void)keep_cutout(kProject, bytes_of(cutout), internal_assets()); }).substr(0, 4), "io: ");
  EXPECT_TRUE(files_in_images().empty());
}

}  // namespace
}  // namespace zorv::background_remove

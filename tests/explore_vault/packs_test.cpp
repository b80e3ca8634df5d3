// Discovery sample packs: the drawn BMPs against PIL's own BMP writer and reader, the heights and
// colour values against numpy's float32 arithmetic and against color_embed of the drawn files,
// installs with the vault and the packs folder read back, refused pack ids, failed writes, and a
// crash in the middle of a first install.

#include "explore_vault/packs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "explore_vault/edits.hpp"
#include "explore_vault/store.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_image_tool.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"
#include "workspace/images.hpp"
#include "workspace/thumbnails.hpp"

namespace zorv::explore::packs_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The first three ids are installed by name below; "any-other" is there for ids that have no
// palette of their own.
const char* const kPacks[] = {"ph-interior", "ph-fashion", "ph-product", "any-other"};

// Six digits and the terminating null fit in the eight bytes; the zero padding keeps a channel
// such as 0x05 two digits wide.
std::string hex6(Rgb c) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x%02x%02x", c.r, c.g, c.b);
  return b;
}

class ExplorePacksTest : public test::TempRootTest {
 protected:
  fs::path packs() { return root() / "explore" / "packs"; }
  fs::path vault_file() { return root() / "explore" / "vault.json"; }
  // Reads the vault as it stands on disk. A failed read is recorded as a test failure and answered
  // with an empty vault, so a caller goes on and has to check sizes before it indexes.
  ExploreVault stored() {
    auto v = load_vault_raw();
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(ExploreVault{});
  }
};

TEST_F(ExplorePacksTest, SamplesAreTheBmpsPilWritesAndTheirColoursAreWhatTheRulesMeasure) {
  const fs::path dir = root() / "drawn";
  fs::create_directories(dir);
  Json colours = Json::array();
  for (const char* pack : kPacks) {
    for (std::uint32_t k = 1; k <= 8; ++k) {
      // Samples are numbered from 1, the palette from 0.
      const Rgb c = palette_for(pack)[k - 1];
      const std::string name = std::string(pack) + "-" + std::to_string(k) + ".bmp";
      const std::string bmp = draw_sample_bmp(c, sample_height(k));
      // 54 header bytes, then 480 pixels of 3 bytes a row. 1440 is a multiple of four, so rows
      // need no padding: sample 1 is 54 + 408 * 1440 = 587574 bytes.
      EXPECT_EQ(bmp.size(), 54 + sample_height(k) * 1440u);
      test::spit(dir / name, bmp);
      // The row order matters: the oracle answers in the same order, and the loop below pairs the
      // two lists by index. k travels along so that the oracle can pick the height.
      colours.push_back({name, c.r, c.g, c.b, k});
    }
  }
  // The oracle rounds to float32 after each operation, as the C++ floats do. It uses two grey
  // limits: a spread between the channels of up to 1 gives hue 0, but up to 2 gives band 0, so a
  // colour with a spread of exactly 2 can have a hue and still count in the first band. The min
  // keeps the band within the twelve bins.
  const Json got = Json::parse(test::python_oracle(R"PY(
import hashlib, io, json, os, sys
import numpy as np
from PIL import Image
a = json.load(sys.stdin)
f32 = np.float32
def hue(r, g, b, grey):
    r, g, b = f32(r), f32(g), f32(b)
    mx, mn = max(r, g, b), min(r, g, b)
    c = f32(mx - mn)
    if c <= grey:
        return f32(0)
    if mx == r:
        h = np.fmod(f32((g - b) / c), f32(6))
    elif mx == g:
        h = f32(f32((b - r) / c) + f32(2))
    else:
        h = f32(f32((r - g) / c) + f32(4))
    return np.fmod(f32(f32(h * f32(60)) + f32(360)), f32(360))
out = {'heights': [int(f32(f32(0.85) + f32(k - 1) * f32(0.04)) * f32(480)) for k in range(1, 9)], 'samples': []}
for name, r, g, b, k in a['colours']:
    h = out['heights'][k - 1]
    buf = io.BytesIO()
    Image.new('RGB', (480, h), (r, g, b)).save(buf, 'BMP', dpi=(72, 72))
    ours = open(os.path.join(a['dir'], name), 'rb').read()
    back = Image.open(os.path.join(a['dir'], name))
    solid = back.size == (480, h) and back.mode == 'RGB' and back.getcolors() == [(480 * h, (r, g, b))]
    out['samples'].append({'same_bytes': buf.getvalue() == ours, 'solid': solid,
                           'hue': float(hue(r, g, b, 1)), 'band': min(int(hue(r, g, b, 2) / f32(30)), 11)})
print(json.dumps(out))
)PY", Json{{"dir", dir.string()}, {"colours", colours}}.dump()));

  // Heights are cut, not rounded: sample 5 is 1.01 * 480 = 484.8, so 484. Sample 6 would be 504 in
  // exact arithmetic, but float32 lands just below it and gives 503, which is why double
  // arithmetic must not creep in.
  const std::vector<std::uint32_t> heights = {408, 427, 446, 465, 484, 503, 523, 542};
  for (std::uint32_t k = 1; k <= 8; ++k) {
    EXPECT_EQ(sample_height(k), heights[k - 1]) << k;
    EXPECT_EQ(got["heights"][k - 1], heights[k - 1]) << k;
  }
  ASSERT_EQ(got["samples"].size(), colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const std::string name = colours[i][0];
    SCOPED_TRACE(name);
    const Json& s = got["samples"][i];
    EXPECT_TRUE(s["same_bytes"].get<bool>());
    EXPECT_TRUE(s["solid"].get<bool>());
    const Rgb c{colours[i][1].get<std::uint8_t>(), colours[i][2].get<std::uint8_t>(), colours[i][3].get<std::uint8_t>()};
    const ColorEmbedding e = solid_embedding(c);
    // Exact equality is meant: a float32 survives the trip through a JSON double unchanged.
    EXPECT_EQ(e.hue, s["hue"].get<float>());
    // A solid colour puts its whole weight into one of twelve bins of 30 degrees.
    std::vector<float> hist(12, 0.0f);
    hist[s["band"].get<std::size_t>()] = 1.0f;
    EXPECT_EQ(e.histogram, hist);
    EXPECT_EQ(e.color_hex, "#" + hex6(c));
    // The embedding computed from the colour alone has to equal the one measured from the drawn
    // file.
    const auto measured = color_embed(dir / name);
    ASSERT_TRUE(measured);
    EXPECT_EQ(*measured, e);
  }
  // Hues and histogram bins worked out by hand for solid colours: a warm beige, a blue, a crimson
  // and a dark grey (no hue: bin 0).
  EXPECT_EQ(solid_embedding({0xd2, 0xc8, 0xb9}).hue, 36.0f);
  // Blue is the largest channel: ((0 - 120) / 215 + 4) * 60 = 206.51, and 206.51 / 30 cut to a
  // whole number is bin 6.
  EXPECT_NEAR(solid_embedding({0x00, 0x78, 0xd7}).hue, 206.51f, 0.01f);
  EXPECT_EQ(solid_embedding({0x00, 0x78, 0xd7}).histogram[6], 1.0f);
  // Red is the largest channel: (40 - 60) / 140 * 60 = -8.57, brought into range by adding 360;
  // 351.43 / 30 gives bin 11.
  EXPECT_NEAR(solid_embedding({0xb4, 0x28, 0x3c}).hue, 351.43f, 0.01f);
  EXPECT_EQ(solid_embedding({0xb4, 0x28, 0x3c}).histogram[11], 1.0f);
  EXPECT_EQ(solid_embedding({0x28, 0x28, 0x28}).histogram[0], 1.0f);
}

TEST_F(ExplorePacksTest, AnInstallAddsEachNewSampleOnceInItsOwnCollection) {
  const auto first = install_discovery_pack("ph-interior", "Interior");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->added, 8u);
  EXPECT_EQ(first->skipped, 0u);
  ASSERT_EQ(first->item_ids.size(), 8u);
  ExploreVault v = stored();
  ASSERT_EQ(v.collections.size(), 1u);
  // A copy, because v is loaded anew further down while this first collection is still compared.
  const ExploreCollection col = v.collections[0];
  EXPECT_EQ(col.name, "Interior pack");
  EXPECT_EQ(col.kind, "standard");
  EXPECT_EQ(col.description, "Discovery sample pack (ph-interior)");
  EXPECT_FALSE(col.shared_with_org);
  EXPECT_EQ(col.updated_at, col.created_at);
  ASSERT_EQ(v.items.size(), 8u);
  const std::vector<std::uint64_t> sizes = {587574, 614934, 642294, 669654, 697014, 724374, 753174, 780534};
  for (std::uint32_t k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    // New items go to the front of the vault while item_ids keeps the drawing order, so sample 1
    // sits at index 7 and sample 8 at index 0.
    const ExploreItem& item = v.items[8 - k];  // sample 8 first
    EXPECT_EQ(item.id, first->item_ids[k - 1]);
    const std::string name = "ph-interior-0" + std::to_string(k) + ".bmp";
    const fs::path file = packs() / "ph-interior" / name;
    EXPECT_EQ(item.path, file.string());
    EXPECT_EQ(item.name, name);
    EXPECT_EQ(fs::file_size(file), sizes[k - 1]);
    EXPECT_EQ(item.size_bytes, sizes[k - 1]);
    EXPECT_EQ(item.width, 480u);
    EXPECT_EQ(item.height, sample_height(k));
    EXPECT_EQ(item.content_hash, sha256_bytes(test::slurp(file)));
    EXPECT_EQ(item.tags, (std::vector<std::string>{"interior", "sample-pack"}));
    EXPECT_EQ(item.caption, "Interior sample " + std::to_string(k));
    EXPECT_EQ(item.category, "Interior");
    EXPECT_EQ(item.source, "pack");
    EXPECT_EQ(item.collection_ids, std::vector<std::string>{col.id});
    EXPECT_EQ(item.mirror_status, "local_only");
    EXPECT_EQ(item.created_at, col.created_at);
    ASSERT_TRUE(item.thumb_path);
    EXPECT_TRUE(fs::path(*item.thumb_path).parent_path() == workspace::thumbnail_cache_dir()) << *item.thumb_path;
  }
  // Index 7 is sample 1: (200 - 185) / 25 * 60 = 36 degrees.
  EXPECT_EQ(v.items[7].color_hex, "#d2c8b9");
  EXPECT_EQ(v.items[7].hue, 36.0f);

  // Again: nothing drawn or written, a second and empty collection first.
  std::map<std::string, fs::file_time_type> times;
  // Remembers each file's write time, so that a sample rewritten with identical bytes would still
  // be noticed.
  for (const auto& e : fs::directory_iterator(packs() / "ph-interior")) times[e.path().string()] = e.last_write_time();
  const auto again = install_discovery_pack("ph-interior", "Interior");
  ASSERT_TRUE(again);
  // Samples already present are not counted as skipped either: both counts are 0 and no ids come
  // back.
  EXPECT_EQ(*again, (ExploreImportResult{0, 0, {}}));
  for (const auto& [p, t] : times) EXPECT_EQ(fs::last_write_time(p), t) << p;
  v = stored();
  ASSERT_EQ(v.collections.size(), 2u);
  EXPECT_NE(v.collections[0].id, col.id);
  EXPECT_EQ(v.items.size(), 8u);

  // A removed sample is drawn again by the next install.
  ASSERT_TRUE(remove_item(first->item_ids[2]));
  const auto redraw = install_discovery_pack("ph-interior", "Interior");
  ASSERT_TRUE(redraw);
  EXPECT_EQ(redraw->added, 1u);
  // Only the removed sample returns, and as the newest item it stands first.
  EXPECT_EQ(stored().items[0].name, "ph-interior-03.bmp");

  // Unknown ids share the default palette: the second adds nothing.
  const auto unknown = install_discovery_pack("mine", "Mine");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->added, 8u);
  // The first item is the last one added, so this is the eighth colour of the default palette.
  EXPECT_EQ(stored().items[0].color_hex, "#5a5046");
  const auto other = install_discovery_pack("yours", "Yours");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->added, 0u);
  // Colour and height match those of "mine", so the pictures are byte for byte the same; a sample
  // that adds no item must leave no file behind.
  EXPECT_FALSE(fs::exists(packs() / "yours" / "yours-01.bmp"));

  // The label's tag is lower-cased the Unicode way.
  fs::remove_all(root() / "explore");
  const auto accented = install_discovery_pack("ph-fashion", "ÉTÉ Σ");
  ASSERT_TRUE(accented);
  // Lower-casing byte by byte would leave these letters alone. The collection name below keeps the
  // label as given.
  EXPECT_EQ(stored().items[0].tags, (std::vector<std::string>{"été σ", "sample-pack"}));
  EXPECT_EQ(stored().collections[0].name, "ÉTÉ Σ pack");
}

TEST_F(ExplorePacksTest, AnUnsafePackIdIsRefusedBeforeAnyLockOrFile) {
  for (const char* id : {"", ".", "a/b", "..", "~x", "a\x01b"}) {
    SCOPED_TRACE(id);
    std::unique_lock held(write_lock());  // an install that took it would never come back
    const auto r = install_discovery_pack(id, "L");
    ASSERT_FALSE(r);
    // The refusal is passed on in the words of safe_segment, not reworded by the install.
    EXPECT_EQ(r.error().message(), fsutil::safe_segment(id).error().message());
    held.unlock();
    EXPECT_FALSE(fs::exists(root() / "explore"));
  }
}

TEST_F(ExplorePacksTest, AFailedFolderOrSampleWriteCommitsNothing) {
  // The pack folder's place is taken by a file.
  fs::create_directories(packs());
  test::spit(packs() / "ph-product", "not a folder");
  const auto no_folder = install_discovery_pack("ph-product", "Product");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(std::get_if<app_error::Io>(&no_folder.error().variant())) << no_folder.error().message();
  EXPECT_FALSE(fs::exists(vault_file()));
  // Frees the place again, so that the installs below can create the folder.
  fs::remove(packs() / "ph-product");

  // The third sample's write fails: nothing committed, the first two samples stay.
  ExploreVault before;
  // An unrelated item gives the vault file contents that the failed install must leave untouched,
  // byte for byte.
  before.items.push_back(ExploreItem{.id = "old", .path = "p", .name = "n", .created_at = "t"});
  ASSERT_TRUE(save_vault_queued(before));
  const std::string vault_before = test::slurp(vault_file());
  // A complete install is traced first to learn which durable step creates the third file in the
  // pack folder. The step number holds for the second run only if that run starts from the same
  // state with the counter reset.
  failpoint::reset_steps();
  failpoint::start_trace();
  ASSERT_TRUE(install_discovery_pack("ph-product", "Product"));
  const auto trace = failpoint::stop_trace();
  std::uint64_t step = 0;
  std::uint64_t creates = 0;
  for (std::size_t i = 0; i < trace.size() && step == 0; ++i) {
    // The counter moves only for creates directly inside the pack folder, since the earlier
    // conditions short-circuit. Steps count from 1, hence i + 1, and 0 means not found.
    if (trace[i].step == failpoint::Step::Create && fs::path(trace[i].path).parent_path() == packs() / "ph-product" &&
        ++creates == 3) {
      step = i + 1;
    }
  }
  // Without this check an install that creates its files differently would leave no step to fail.
  ASSERT_NE(step, 0u);
  // Puts back the state the traced run started from; otherwise the samples would already be there
  // and the step numbers would shift.
  fs::remove_all(root() / "explore");
  fs::remove_all(root() / "activity");
  ASSERT_TRUE(save_vault_queued(before));
  failpoint::reset_steps();
  failpoint::arm_error_at_step(step, EIO);
  const auto failed = install_discovery_pack("ph-product", "Product");
  failpoint::disarm();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::get_if<app_error::Io>(&failed.error().variant())) << failed.error().message();
  EXPECT_EQ(test::slurp(vault_file()), vault_before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(packs() / "ph-product")) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. The exact comparison also shows that the failed third
  // write left no temporary file.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ph-product-01.bmp", "ph-product-02.bmp"}));
}

TEST_F(ExplorePacksTest, ACrashedFirstInstallLeavesNoSampleOrAllAndWholeFiles) {
  // Thumbnails through the fake: the forked child must not start libvips' threads.
  auto fake = std::make_shared<testing::FakeImageTool>();
  const auto previous = workspace::set_image_tool(fake);
  test::CrashSweep sweep;
  // Runs the operation as a first install each time: vault, activity data and cached thumbnails
  // all go.
  sweep.setup = [&] {
    fs::remove_all(root() / "explore");
    fs::remove_all(root() / "activity");
    fs::remove_all(root() / ".cache");
  };
  // A failed install is thrown, so the sweep cannot take it for a completed one.
  sweep.operation = [&] {
    if (auto r = install_discovery_pack("ph-fashion", "Fashion"); !r) throw r.error();
  };
  sweep.recover = [&](const test::CrashPoint&) { ASSERT_TRUE(load_vault()); };
  // Each sample drawn once for the whole sweep: drawing them again at every kill point was most
  // of its time.
  std::map<std::uint32_t, std::string> samples;
  // Draws on first use. The reference stays valid as more samples are added, because inserting
  // into a std::map does not move its elements.
  const auto sample = [&](std::uint32_t k) -> const std::string& {
    auto [at, fresh] = samples.try_emplace(k);
    if (fresh) at->second = draw_sample_bmp(palette_for("ph-fashion")[k - 1], sample_height(k));
    return at->second;
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const ExploreVault v = stored();
    EXPECT_TRUE(v.items.empty() || (v.items.size() == 8 && v.collections.size() == 1 &&
                                    v.items[0].collection_ids == std::vector<std::string>{v.collections[0].id}));
    if (at.completed) EXPECT_EQ(v.items.size(), 8u);
    const fs::path dir = packs() / "ph-fashion";
    // A kill before the folder was made leaves nothing to compare.
    if (!fs::exists(dir)) return;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (fsutil::is_atomic_write_temp(name)) continue;  // the start-up sweep's
      // "ph-fashion-" is 11 characters long, so the two digits after it are the sample number.
      // Files are checked even when the vault is empty: a sample under its final name must be
      // whole, whether or not it was committed.
      const std::uint32_t k = static_cast<std::uint32_t>(std::stoi(name.substr(11, 2)));
      EXPECT_EQ(test::slurp(e.path()), sample(k)) << name;
    }
  };
  // Guards against a sweep that hardly killed anything and so passed without proof.
  EXPECT_GT(test::run_crash_sweep(sweep), 8u);
  // The image tool is set process-wide, so the previous one goes back for the tests that follow.
  workspace::set_image_tool(previous);
}

}  // namespace
}  // namespace zorv::explore::packs_test

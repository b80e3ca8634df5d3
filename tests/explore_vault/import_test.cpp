// Images entering the explore vault: the colour measurement against a Python transcription of
// its rules over images that PIL writes (and against libvips' own command-line thumbnail for a
// photograph), the fallback hue and the stored names against hashlib, and both imports with the
// vault, the journal and the "originals" folder read back, including crashes in the middle.
// Signed out here, so publication stops quietly and every intent stays in the journal.

#include "explore_vault/import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "platform/image_tool.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"
#include "workspace/fs_mounts.hpp"
#include "workspace/local_source.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::explore::import_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Writes the fixture images and prints, for each, what the rules give over its decoded pixels:
// the solid and quadrant images come out of any reduction with the same pixels (the quadrant
// colours sit mid-band, so the reduction's blending at their edges keeps every pixel in its
// band), and the photograph's mean colour is that of libvips' own thumbnail program.
constexpr const char* kOracle = R"PY(
import json, math, os, subprocess, sys
import numpy as np
from PIL import Image
d = sys.stdin.read().strip()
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

def embed(img):
    px = np.asarray(img.convert('RGB')).reshape(-1, 3).tolist()
    counts = [0] * 12
    sums = [0.0, 0.0, 0.0]
    for r, g, b in px:
        for i, v in enumerate((r, g, b)):
            sums[i] += float(v)
        counts[min(int(hue(r, g, b, 2) / f32(30)), 11)] += 1
    total = f32(0)
    for n in counts:
        total = f32(total + f32(n))
    total = max(total, f32(1))
    hist = [float(f32(f32(n) / total)) for n in counts]
    mean = [f32(s / len(px)) for s in sums]
    hx = '#' + ''.join('%02x' % min(255, max(0, int(math.floor(float(m) + 0.5)))) for m in mean)
    return {'hue': float(hue(*mean, 1)), 'hex': hx, 'hist': hist, 'mean': [float(m) for m in mean]}

out = {}
solids = {'grey': (128, 128, 128), 'red': (255, 0, 0), 'green': (0, 255, 0), 'blue': (0, 0, 255),
          'yellow': (255, 255, 0), 'magenta': (255, 0, 255), 'chroma2': (100, 102, 101),
          'd2c8b9': (0xd2, 0xc8, 0xb9)}
for name, rgb in solids.items():
    for ext, kw in (('png', {}), ('jpg', {'quality': 100, 'subsampling': 0})):
        p = os.path.join(d, name + '.' + ext)
        Image.new('RGB', (64, 40), rgb).save(p, **kw)
        out[name + '.' + ext] = embed(Image.open(p))
quad = Image.new('RGB', (96, 96))
for i, h in enumerate((15, 105, 195, 285)):
    import colorsys
    rgb = tuple(round(255 * v) for v in colorsys.hsv_to_rgb(h / 360, 1, 1))
    x, y = (i % 2) * 48, (i // 2) * 48
    quad.paste(rgb, (x, y, x + 48, y + 48))
quad.save(os.path.join(d, 'quad.png'))
out['quad.png'] = embed(quad)
Image.new('RGB', (1, 3), (200, 40, 10)).save(os.path.join(d, 'tall.png'))
out['tall.png'] = embed(Image.open(os.path.join(d, 'tall.png')))
Image.new('RGBA', (30, 20), (10, 200, 40, 0)).save(os.path.join(d, 'clear.png'))
out['clear.png'] = embed(Image.new('RGB', (30, 20), (10, 200, 40)))

# A photograph-like picture: smooth colour fields with grain, as a camera JPEG.
rng = np.random.default_rng(7)
base = Image.fromarray(rng.integers(0, 256, (6, 9, 3), dtype=np.uint8)).resize((900, 600), Image.BICUBIC)
grain = rng.normal(0, 12, (600, 900, 3))
photo = np.clip(np.asarray(base, dtype=np.float64) + grain, 0, 255).astype(np.uint8)
pp = os.path.join(d, 'photo.jpg')
Image.fromarray(photo).save(pp, quality=88)
tp = os.path.join(d, 'photo-vips.png')
subprocess.run(['vipsthumbnail', pp, '--size', '48x48', '-o', tp], check=True)
t = np.asarray(Image.open(tp).convert('RGB'), dtype=np.float64).reshape(-1, 3)
out['photo.jpg'] = {'mean': t.mean(axis=0).tolist(), 'size': list(Image.open(tp).size)}

# A truncated PNG: the first half of a noisy one.
noisy = os.path.join(d, 'noisy.png')
Image.fromarray(rng.integers(0, 256, (64, 64, 3), dtype=np.uint8)).save(noisy)
data = open(noisy, 'rb').read()
open(os.path.join(d, 'truncated.png'), 'wb').write(data[:len(data) // 2])
print(json.dumps(out))
)PY";

const test::OracleFolder& oracle() {
  static const test::OracleFolder folder("explore-color-oracle", kOracle);
  return folder;
}

// A PNG whose header claims width x height of the given colour type (2 RGB, 6 RGBA), followed by
// a few real rows of zeros: enough for a decoder to read the header, far from the whole image.
std::string claimed_png(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](std::string_view type, const std::string& body) {
    std::string typed = std::string(type) + body;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : typed) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be32(static_cast<std::uint32_t>(body.size())) + typed + be32(crc ^ 0xFFFFFFFFu);
  };
  std::string ihdr = be32(width) + be32(height) + std::string{8, static_cast<char>(colour_type), 0, 0, 0};
  // A stored (uncompressed) deflate block of 16 zero bytes: one partial row.
  std::string idat = std::string("\x78\x01\x01\x10\x00\xef\xff", 7) + std::string(16, '\0') +
                     std::string("\x00\x00\x00\x00", 4);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// color_embed under a watchdog: a FIFO opened blocking would never come back.
std::optional<ColorEmbedding> embed_promptly(const fs::path& p) {
  auto run = std::async(std::launch::async, [p] { return color_embed(p); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "color_embed blocked on " << p;
    std::abort();  // the thread cannot be abandoned: end the test program loudly
  }
  return run.get();
}

class ColorEmbedTest : public test::TempRootTest {};

TEST_F(ColorEmbedTest, SolidAndSplitImagesGiveWhatTheRulesGiveOverTheirPixels) {
  const Json expected = Json::parse(oracle().answer());
  // Named cases of the rules themselves, beside the oracle's numbers.
  const struct Known {
    const char* file;
    float hue;
    std::uint32_t band;
  } known[] = {
      {"grey.png", 0, 0},     {"red.png", 0, 0},        {"green.png", 120, 4}, {"blue.png", 240, 8},
      {"yellow.png", 60, 2},  {"magenta.png", 300, 10}, {"chroma2.png", 150, 0}, {"d2c8b9.png", 36, 1},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(k.file);
    const auto e = color_embed(oracle().dir() / k.file);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->hue, k.hue);
    std::vector<float> one(12, 0.0f);
    one[k.band] = 1.0f;
    EXPECT_EQ(e->histogram, one);
  }
  EXPECT_EQ(color_embed(oracle().dir() / "d2c8b9.png")->color_hex, "#d2c8b9");
  EXPECT_EQ(color_embed(oracle().dir() / "grey.png")->color_hex, "#808080");

  for (const auto& [file, want] : expected.items()) {
    if (file == "photo.jpg") continue;
    SCOPED_TRACE(file);
    const auto e = color_embed(oracle().dir() / file);
    ASSERT_TRUE(e);
    std::vector<float> hist;
    for (const Json& v : want["hist"]) hist.push_back(static_cast<float>(v.get<double>()));
    EXPECT_EQ(e->histogram, hist);
    if (file == "quad.png") {
      // The reduction blends the quadrants' edges: the shares stay, the mean moves a little.
      for (int i = 0; i < 12; ++i) EXPECT_EQ(e->histogram[i], i % 3 == 0 ? 0.25f : 0.0f) << i;
      continue;
    }
    EXPECT_EQ(e->hue, static_cast<float>(want["hue"].get<double>()));
    EXPECT_EQ(e->color_hex, want["hex"].get<std::string>());
  }
}

TEST_F(ColorEmbedTest, TheReductionFitsTheBoxAndDropsAlpha) {
  const struct Case {
    std::uint32_t w, h, out_w, out_h;
  } cases[] = {{1, 3, 16, 48}, {3, 1, 48, 16}, {96, 96, 48, 48}, {100, 33, 48, 16}, {33, 1000, 2, 48}, {1, 1, 48, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto png = testing::make_image(testing::FixtureFormat::Png,
                                         {.width = static_cast<int>(c.w), .height = static_cast<int>(c.h), .alpha = true});
    ASSERT_TRUE(png);
    const auto px = image_tool::thumbnail_rgb(span_of(*png), "", 48, {});
    ASSERT_TRUE(px) << px.error();
    EXPECT_EQ(px->width, c.out_w);
    EXPECT_EQ(px->height, c.out_h);
    EXPECT_EQ(px->pixels.size(), std::size_t{c.out_w} * c.out_h * 3);
  }
  // A fully transparent image keeps its colour: the alpha band is dropped, not composited.
  const auto clear = color_embed(oracle().dir() / "clear.png");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->color_hex, Json::parse(oracle().answer())["clear.png"]["hex"].get<std::string>());

  // The format comes from the content; the extension serves only when the content is unknown.
  const auto jpeg = testing::make_image(testing::FixtureFormat::Jpeg, {});
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(image_tool::thumbnail_rgb(span_of(*jpeg), "png", 48, {}));
  EXPECT_FALSE(image_tool::thumbnail_rgb(span_of("not an image"), "png", 48, {}));
}

// A JPEG strip thinner than the DCT scale is decoded unscaled: a scaled decode would leave it no
// rows, which the image library aborts the process on.
TEST_F(ColorEmbedTest, ThinJpegStripsAreReducedWithoutLosingTheirLastRow) {
  const struct Case {
    int w, h;
    std::uint32_t out_w, out_h;
  } cases[] = {{320, 1, 48, 1}, {1, 320, 1, 48}, {2000, 7, 48, 1}, {2000, 9, 48, 1}, {3, 900, 1, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto jpeg = testing::make_image(testing::FixtureFormat::Jpeg, {.width = c.w, .height = c.h});
    ASSERT_TRUE(jpeg);
    const auto px = image_tool::thumbnail_rgb(span_of(*jpeg), "jpg", 48, {});
    ASSERT_TRUE(px) << px.error();
    EXPECT_EQ(px->width, c.out_w);
    EXPECT_EQ(px->height, c.out_h);
    test::spit(root() / "strip.jpg", *jpeg);
    EXPECT_TRUE(color_embed(root() / "strip.jpg"));
  }
}

TEST_F(ColorEmbedTest, AHeaderBeyondTheLimitsIsRefusedBeforeDecoding) {
  const struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"20000 pixels a side", claimed_png(20000, 20000, 2), "pixels a side"},
      {"16385 pixels wide", claimed_png(16385, 1, 2), "pixels a side"},
      {"12000 x 12000 RGBA: 576 MB of samples", claimed_png(12000, 12000, 6), "bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto px = image_tool::thumbnail_rgb(span_of(c.bytes), "png", 48, {});
    ASSERT_FALSE(px);
    EXPECT_NE(px.error().find("limit"), std::string::npos) << px.error();
    EXPECT_NE(px.error().find(c.says), std::string::npos) << px.error();
    test::spit(root() / "claimed.png", c.bytes);
    EXPECT_FALSE(color_embed(root() / "claimed.png"));
  }
  // 16384 a side is allowed by the side limit (the header check passes; the data is cut short).
  const auto edge = image_tool::thumbnail_rgb(span_of(claimed_png(16384, 2, 2)), "png", 48, {});
  if (!edge) EXPECT_EQ(edge.error().find("limit"), std::string::npos) << edge.error();
}

TEST_F(ColorEmbedTest, FilesThatHoldNoImageGiveNothingAndNeverBlock) {
  test::spit(root() / "empty.png", "");
  test::spit(root() / "text.png", "hello, this is text");
  fs::create_directories(root() / "folder.png");
  ASSERT_EQ(::mkfifo((root() / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink(root() / "fifo.png", root() / "fifo-link.png");
  for (const fs::path& p : {root() / "empty.png", root() / "text.png", oracle().dir() / "truncated.png",
                            root() / "folder.png", root() / "fifo.png", root() / "fifo-link.png",
                            root() / "missing.png"}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(embed_promptly(p));
  }
}

TEST_F(ColorEmbedTest, APhotographsMeanColourIsThatOfLibvipsOwnThumbnail) {
  const Json want = Json::parse(oracle().answer())["photo.jpg"];
  const auto px = image_tool::thumbnail_rgb(span_of(test::slurp(oracle().dir() / "photo.jpg")), "jpg", 48, {});
  ASSERT_TRUE(px);
  EXPECT_EQ((Json{px->width, px->height}), want["size"]);
  const auto e = color_embed(oracle().dir() / "photo.jpg");
  ASSERT_TRUE(e);
  const std::string hex = e->color_hex;
  for (int i = 0; i < 3; ++i) {
    const int got = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16);
    EXPECT_NEAR(got, want["mean"][i].get<double>(), 2.0) << "channel " << i << " of " << hex;
  }
  float sum = 0;
  for (float v : e->histogram) sum += v;
  EXPECT_NEAR(sum, 1.0f, 1e-5);
}

// ---------------------------------------------------------------------------------------------

TEST(ExploreNames, FallbackHueAndStoredNamesFollowTheirRules) {
  // hashlib's digests and a transcription of the rules: the digest's text, its fallback hue, and
  // for each file name its safe name and stored name.
  const std::vector<std::string> contents = {"", "abc", "an image", std::string(70000, 'x')};
  const std::vector<std::string> names = {"My photo (1).JPG", "café.png", "", ".hidden", "photo.",
                                          "a.b.tar.gz", "日本語.gif", "..", ".", "x y", "noext"};
  Json input{{"contents", contents}, {"names", names}};
  const Json want = Json::parse(test::python_oracle(R"PY(
import hashlib, json, sys
a = json.load(sys.stdin)
def fallback(hx):
    h = 0
    for c in hx.encode():
        h = (h * 31 + c) % 2**32
    return h % 360
def safe(n):
    return ''.join(c if (c.isascii() and c.isalnum()) or c in '-.' else '_' for c in n)
def ext(n):
    last = n.rsplit('/', 1)[-1]
    i = last.rfind('.')
    if last in ('.', '..') or i <= 0:
        return 'jpg'
    return last[i + 1:]
digests = [hashlib.sha256(c.encode()).hexdigest() for c in a['contents']]
print(json.dumps({'abc': fallback('abc'),
                  'digests': [[d, fallback(d)] for d in digests],
                  'names': [[safe(n), ext(safe(n))] for n in a['names']]}))
)PY", input.dump()));
  EXPECT_EQ(fallback_hue("abc"), 234.0f);
  EXPECT_EQ(want["abc"], 234);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string digest = sha256_bytes(contents[i]);
    EXPECT_EQ(digest, want["digests"][i][0].get<std::string>());
    EXPECT_EQ(fallback_hue(digest), want["digests"][i][1].get<float>()) << digest;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string safe = safe_file_name(names[i]);
    EXPECT_EQ(safe, want["names"][i][0].get<std::string>());
    EXPECT_EQ(stored_extension(safe), want["names"][i][1].get<std::string>());
  }
  EXPECT_EQ(safe_file_name("My photo (1).JPG"), "My_photo__1_.JPG");
  EXPECT_EQ(safe_file_name("café.png"), "caf_.png");
  EXPECT_EQ(stored_file_name("0123456789abcdef0123", "JPG"), "0123456789abcdef.JPG");
  EXPECT_EQ(stored_extension("photo."), "");
  EXPECT_EQ(stored_extension("dir.d/noext"), "jpg");
}

// ---------------------------------------------------------------------------------------------

// Bytes the image header reader takes for a 2 x 2 GIF, followed by `tail`: an image the imports
// admit, which no decoder can read (so its colour is the fallback's).
std::string gif(const std::string& tail) { return std::string("GIF89a\x02\x00\x02\x00", 10) + tail; }

class ExploreImportTest : public test::TempRootTest {
 protected:
  fs::path originals() { return root() / "explore" / "originals"; }
  fs::path vault_file() { return root() / "explore" / "vault.json"; }
  ExploreVault vault() {
    auto v = load_vault_raw();
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(ExploreVault{});
  }
  // The regular files of "originals" (the "shared" folder aside) with their contents.
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    if (!fs::exists(originals())) return out;
    for (const auto& e : fs::directory_iterator(originals())) {
      if (e.is_regular_file()) out[e.path().filename().string()] = test::slurp(e.path());
    }
    return out;
  }
  static std::string stored_name(const std::string& content, const std::string& ext) {
    return sha256_bytes(content).substr(0, 16) + "." + ext;
  }
  ExploreImportResult bytes(const std::string& data, const std::string& name,
                            std::optional<std::string> collection = std::nullopt,
                            std::optional<std::string> source_url = std::nullopt) {
    auto r = import_bytes(span_of(data), name, std::nullopt, source_url, std::vector<std::string>{"warm"},
                          std::nullopt, std::nullopt, collection);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(ExploreImportResult{});
  }
};

TEST_F(ExploreImportTest, BytesAreStoredOnceByContentAndBecomeTheFirstItem) {
  const auto png = testing::make_image(testing::FixtureFormat::Png, {.width = 40, .height = 30});
  ASSERT_TRUE(png);

  // Empty data: no lock either (the explore lock is held here), no folder, no file.
  {
    std::unique_lock held(write_lock());
    auto empty = std::async(std::launch::async, [] {
      return import_bytes({}, "a.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt);
    });
    ASSERT_EQ(empty.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(*empty.get(), (ExploreImportResult{0, 1, {}}));
  }
  EXPECT_FALSE(fs::exists(root() / "explore"));
  EXPECT_FALSE(fs::exists(root() / "activity" / "explore-sync-state.json"));

  auto first = import_bytes(span_of(*png), "My photo (1).PNG", std::nullopt, std::nullopt,
                            std::vector<std::string>{"warm", "warm"}, std::string("cl"), std::string("p1"),
                            std::string("c1"));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->added, 1u);
  EXPECT_EQ(json::to_compact(*first),
            R"({"added":1,"skipped":0,"item_ids":[")" + first->item_ids.at(0) + R"("]})");
  const std::string name = stored_name(*png, "PNG");
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{name, *png}}));
  ExploreVault v = vault();
  ASSERT_EQ(v.items.size(), 1u);
  const ExploreItem& item = v.items[0];
  EXPECT_EQ(item.id, first->item_ids[0]);
  EXPECT_EQ(item.id.size(), 36u);
  EXPECT_EQ(item.path, (originals() / name).string());
  EXPECT_EQ(item.name, "My_photo__1_.PNG");
  EXPECT_EQ(item.thumb_path, item.path);  // a small image is shown as it is
  EXPECT_EQ(item.size_bytes, png->size());
  EXPECT_EQ(item.content_hash, sha256_bytes(*png));
  const auto embedded = color_embed(item.path);
  ASSERT_TRUE(embedded);
  EXPECT_EQ(item.hue, embedded->hue);
  EXPECT_EQ(item.color_hex, embedded->color_hex);
  EXPECT_EQ(item.color_hist, embedded->histogram);
  EXPECT_EQ(item.updated_at, item.created_at);
  EXPECT_EQ(item.source, "url");
  EXPECT_EQ(item.source_url, std::nullopt);
  EXPECT_EQ(item.client_id, "cl");
  EXPECT_EQ(item.project_id, "p1");
  EXPECT_EQ(item.collection_ids, std::vector<std::string>{"c1"});
  EXPECT_EQ(item.tags, (std::vector<std::string>{"warm", "warm"}));
  EXPECT_EQ(item.mirror_status, "local_only");
  EXPECT_EQ(item.width, std::nullopt);
  EXPECT_EQ(item.caption, std::nullopt);

  const std::string before = test::slurp(vault_file());
  const struct Skip {
    const char* what;
    std::string data;
    std::optional<std::string> collection;
    std::optional<std::string> url;
  } skips[] = {
      {"the same bytes", *png, std::nullopt, std::nullopt},
      {"the same bytes for another collection", *png, "c2", std::nullopt},
  };
  for (const Skip& s : skips) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(bytes(s.data, "other.png", s.collection, s.url), (ExploreImportResult{0, 1, {}}));
    EXPECT_EQ(test::slurp(vault_file()), before);
  }

  // A source address already in the vault, with new bytes.
  const auto from_web = bytes(gif("first web bytes"), "w.jpg", std::nullopt, "https://example.test/a");
  ASSERT_EQ(from_web.added, 1u);
  const std::string after_web = test::slurp(vault_file());
  EXPECT_EQ(bytes(gif("other web bytes"), "w.jpg", std::nullopt, "https://example.test/a"),
            (ExploreImportResult{0, 1, {}}));
  EXPECT_EQ(test::slurp(vault_file()), after_web);

  // An image no decoder reads: the fallback hue of the digest, no colour data. The newest is first.
  v = vault();
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(v.items[0].id, from_web.item_ids[0]);
  EXPECT_EQ(v.items[0].hue, fallback_hue(sha256_bytes(gif("first web bytes"))));
  EXPECT_EQ(v.items[0].color_hex, std::nullopt);
  EXPECT_EQ(v.items[0].color_hist, std::nullopt);
  EXPECT_EQ(v.items[0].source_url, "https://example.test/a");
  EXPECT_EQ(v.items[0].path, (originals() / stored_name(gif("first web bytes"), "jpg")).string());

  // Bytes the image header reader does not know (text, a page, a cut header) are skipped before
  // any lock: nothing is stored or committed.
  const std::map<std::string, std::string> files_before = stored();
  {
    std::unique_lock held(write_lock());
    for (const std::string& data : {std::string("just some words"), std::string("<html><body>hi</body></html>"),
                                    std::string("GIF89a\x02", 7)}) {
      auto refused = std::async(std::launch::async, [&] {
        return import_bytes(span_of(data), "x.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt);
      });
      ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(*refused.get(), (ExploreImportResult{0, 1, {}})) << data;
    }
  }
  EXPECT_EQ(test::slurp(vault_file()), after_web);
  EXPECT_EQ(stored(), files_before);
}

// The colour is measured on the thumbnail, but only for an original within the decoder's
// limits: a picture wider than 16,384 pixels gets none, though its thumbnail would have one.
TEST_F(ExploreImportTest, AnOriginalBeyondTheDecodeLimitsGetsNoColourFromItsThumbnail) {
  const struct Case {
    int width;
    bool coloured;
  } cases[] = {{16384, true}, {16385, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const auto png = testing::make_image(testing::FixtureFormat::Png, {.width = c.width, .height = 8});
    ASSERT_TRUE(png);
    const ExploreImportResult r = bytes(*png, "wide.png");
    ASSERT_EQ(r.added, 1u);
    const ExploreVault v = vault();
    const ExploreItem& item = v.items[0];
    ASSERT_TRUE(item.thumb_path);
    ASSERT_NE(*item.thumb_path, item.path);
    EXPECT_TRUE(color_embed(*item.thumb_path)) << "the thumbnail itself is measurable";
    EXPECT_EQ(item.color_hex.has_value(), c.coloured);
    EXPECT_EQ(item.color_hist.has_value(), c.coloured);
    if (!c.coloured) EXPECT_EQ(item.hue, fallback_hue(sha256_bytes(*png)));
  }
}

TEST_F(ExploreImportTest, NamesOfStoredCopiesAndAFileAlreadyUnderTheName) {
  const struct Case {
    std::string file_name;
    std::string item_name;  // "" : the stored name
    std::string ext;
  } cases[] = {
      {"", "", "jpg"},
      {".hidden", ".hidden", "jpg"},
      {"photo.", "photo.", ""},
      {"café.png", "caf_.png", "png"},
      {"../../x.gif", ".._.._x.gif", "gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    const std::string data = gif("content of " + c.file_name);
    ASSERT_EQ(bytes(data, c.file_name).added, 1u);
    const std::string stored_as = stored_name(data, c.ext);
    EXPECT_EQ(vault().items[0].name, c.item_name.empty() ? stored_as : c.item_name);
    EXPECT_EQ(vault().items[0].path, (originals() / stored_as).string());
    EXPECT_EQ(test::slurp(originals() / stored_as), data);
  }
  // Two contents sharing a stored name (the same 16 digest digits and extension): the file there
  // first stays and the new item points to it.
  const std::string data = gif("second content");
  const std::string name = stored_name(data, "png");
  test::spit(originals() / name, "first content");
  ASSERT_EQ(bytes(data, "b.png").added, 1u);
  EXPECT_EQ(test::slurp(originals() / name), "first content");
  EXPECT_EQ(vault().items[0].path, (originals() / name).string());
  EXPECT_EQ(vault().items[0].content_hash, sha256_bytes(data));
}

TEST_F(ExploreImportTest, AnItemJoiningASharedCollectionRecordsItsIntent) {
  ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "org1"; }));
  ExploreVault v;
  v.collections.push_back(ExploreCollection{.id = "c1", .name = "Street", .created_at = "t", .shared_with_org = true});
  ASSERT_TRUE(save_vault_queued(v));
  const auto made = bytes(gif("shared bytes"), "s.jpg", "c1");
  ASSERT_EQ(made.added, 1u);
  const auto state = read_sync_state();
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->pending.size(), 1u);
  const CollectionIntent& intent = state->pending[0];
  EXPECT_EQ(intent.local_id, "c1");
  EXPECT_EQ(intent.owner, (CollectionOwner{"org1", "c1"}));
  ASSERT_EQ(intent.payload["items"].size(), 1u);
  EXPECT_EQ(intent.payload["items"][0]["content_hash"], sha256_bytes(gif("shared bytes")));
  ASSERT_EQ(intent.uploads.size(), 1u);
  EXPECT_EQ(intent.uploads[0].path, vault().items[0].path);
  EXPECT_EQ(intent.uploads[0].media_name, "explorevault--" + made.item_ids[0] + ".jpg");
  EXPECT_FALSE(state->vault_write_pending());
}

// A disk error at any step of an import, then the same import again: an error is answered only
// while the vault and "originals" are as before the call, and the retry leaves one item and one
// stored copy, never two.
TEST_F(ExploreImportTest, AnImportRetriedAfterAnyDiskErrorAddsItsImageOnce) {
  const std::string data = gif("retried bytes");
  const auto once = [&] {
    return import_bytes(span_of(data), "r.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt);
  };
  test::FaultSweep faults;
  faults.setup = [&] {
    fs::remove_all(root() / "explore");
    fs::remove_all(root() / "activity");
  };
  faults.operation = [&] {
    if (auto r = once(); !r) throw r.error();
  };
  std::size_t failed = 0;
  faults.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE(::testing::Message() << "errno " << at.error << " at step " << at.step);
    if (failure) {
      ++failed;
      const auto state = read_sync_state();
      ASSERT_TRUE(state) << state.error().message();
      EXPECT_FALSE(state->vault_write_pending()) << "an error answered over a commit record";
      EXPECT_TRUE(vault().items.empty());
      for (const auto& [name, content] : stored()) EXPECT_TRUE(fsutil::is_atomic_write_temp(name)) << name;
    }
    const auto again = once();
    ASSERT_TRUE(again) << again.error().message();
    const ExploreVault v = vault();
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(v.items[0].content_hash, sha256_bytes(data));
    std::size_t copies = 0;
    for (const auto& [name, content] : stored()) copies += !fsutil::is_atomic_write_temp(name);
    EXPECT_EQ(copies, 1u);
  };
  EXPECT_GT(test::run_fault_sweep(faults), 3u);
  EXPECT_GT(failed, 0u);
}

// ---------------------------------------------------------------------------------------------

class ExploreImportPathsTest : public ExploreImportTest {
 protected:
  void SetUp() override {
    granted_ = root() / "outside" / "granted";
    fs::create_directories(granted_);
    ASSERT_TRUE(workspace::save_fs_mounts({{"m1", granted_.string(), "2026-01-01T00:00:00Z"}}));
    test::spit(granted_ / "a.png", gif("aaaa"));
    test::spit(granted_ / "b.jpg", gif("bbbb"));
    test::spit(granted_ / "c.gif", gif("cccc"));
    test::spit(granted_ / "notes.png", "just some words");
    test::spit(granted_ / "page.png", "<!doctype html><html></html>");
    test::spit(granted_ / "big.png", gif("big"));
    fs::resize_file(granted_ / "big.png", workspace::kLocalSourceMaxBytes + 1);  // sparse
    test::spit(root() / "outside" / "secret.png", gif("secret"));
    test::spit(root() / "outside" / "picked.webp", gif("picked"));
    const std::vector<std::string> picks = {fs::canonical(root() / "outside" / "picked.webp").string()};
    shell::remember_picked_files(picks);
    fs::create_symlink(root() / "outside" / "secret.png", granted_ / "link-out.png");
    ASSERT_EQ(::mkfifo((granted_ / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink(granted_ / "fifo.png", granted_ / "fifo-link.png");
  }
  void TearDown() override { shell::forget_picked_files(); }
  std::string g(const char* name) { return (granted_ / name).string(); }
  std::expected<ExploreImportResult, AppError> paths(std::vector<std::string> list,
                                                     std::optional<std::string> url = std::nullopt) {
    auto run = std::async(std::launch::async, [&] {
      return import_paths(list, std::nullopt, url, std::vector<std::string>{"t"}, std::nullopt, std::nullopt,
                          std::string("c1"));
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "import_paths blocked";
      std::abort();
    }
    return run.get();
  }
  void reset() {
    fs::remove_all(root() / "explore");
    fs::remove_all(root() / "activity");
  }
  fs::path granted_;
};

TEST_F(ExploreImportPathsTest, OnlyAdmittedRegularFilesAreImportedInPathOrder) {
  const std::string picked = (root() / "outside" / "picked.webp").string();
  const struct Case {
    const char* what;
    std::vector<std::string> list;
    std::optional<std::string> url;
    std::uint32_t added, skipped;
    std::vector<std::string> contents;  // of the new items, in path order
  } cases[] = {
      {"neither picked nor granted", {(root() / "outside" / "secret.png").string()}, {}, 0, 1, {}},
      {"climbing out of the granted folder", {g("../secret.png")}, {}, 0, 1, {}},
      {"a link out of the granted folder", {g("link-out.png")}, {}, 0, 1, {}},
      {"a missing path among readable ones", {g("a.png"), g("gone.png"), picked}, {}, 2, 1, {"aaaa", "picked"}},
      {"the same file twice", {g("a.png"), g("a.png")}, {}, 1, 1, {"aaaa"}},
      {"an empty list", {}, {}, 0, 0, {}},
      {"a source address", {g("a.png"), g("b.jpg"), g("c.gif")}, "https://x.test/", 1, 2, {"aaaa"}},
      {"a FIFO and a link to it", {g("fifo.png"), g("fifo-link.png"), g("b.jpg")}, {}, 1, 2, {"bbbb"}},
      {"the granted folder itself", {granted_.string()}, {}, 0, 1, {}},
      {"text, a page named .png and a file over the cap", {g("notes.png"), g("page.png"), g("big.png"), g("b.jpg")},
       {}, 1, 3, {"bbbb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const auto r = paths(c.list, c.url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->added, c.added);
    EXPECT_EQ(r->skipped, c.skipped);
    ASSERT_EQ(r->item_ids.size(), c.contents.size());
    ASSERT_TRUE(fs::exists(vault_file())) << "committed also when nothing was added";
    const ExploreVault v = vault();
    ASSERT_EQ(v.items.size(), c.contents.size());
    std::map<std::string, std::string> want_files;
    for (std::size_t i = 0; i < c.contents.size(); ++i) {
      // The front of the vault holds the call's items in reverse path order.
      const ExploreItem& item = v.items[c.contents.size() - 1 - i];
      EXPECT_EQ(item.id, r->item_ids[i]);
      EXPECT_EQ(item.content_hash, sha256_bytes(gif(c.contents[i])));
      EXPECT_EQ(item.size_bytes, gif(c.contents[i]).size());
      EXPECT_EQ(item.created_at, v.items[0].created_at);
      EXPECT_EQ(item.source, "file");
      EXPECT_EQ(item.source_url, c.url);
      EXPECT_EQ(item.tags, std::vector<std::string>{"t"});
      EXPECT_EQ(item.collection_ids, std::vector<std::string>{"c1"});
      EXPECT_EQ(item.hue, fallback_hue(*item.content_hash));
      EXPECT_EQ(fs::path(item.path).parent_path(), originals());
      want_files[fs::path(item.path).filename().string()] = gif(c.contents[i]);
    }
    EXPECT_EQ(stored(), want_files);
  }
  // Names and stored extensions come from the source path.
  reset();
  const auto r = paths({g("b.jpg"), picked});
  ASSERT_TRUE(r);
  const ExploreVault v = vault();
  EXPECT_EQ(v.items[1].name, "b.jpg");
  EXPECT_EQ(v.items[0].name, "picked.webp");
  EXPECT_EQ(fs::path(v.items[0].path).filename(), stored_name(gif("picked"), "webp"));
}

TEST_F(ExploreImportPathsTest, AFailedCopyCommitsNothingAndRemovesTheEarlierCopies) {
  // Where the third copy's temporary is created, from a traced run of the same call.
  const std::vector<std::string> list = {g("a.png"), g("b.jpg"), g("c.gif")};
  failpoint::reset_steps();
  failpoint::start_trace();
  ASSERT_TRUE(paths(list));
  const auto trace = failpoint::stop_trace();
  std::uint64_t step = 0;
  int creates = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].step == failpoint::Step::Create && fs::path(trace[i].path).parent_path() == originals() &&
        ++creates == 3) {
      step = i + 1;
      break;
    }
  }
  ASSERT_NE(step, 0u);
  reset();
  ExploreVault before;
  before.items.push_back(ExploreItem{.id = "old", .path = "p", .name = "n", .created_at = "t"});
  ASSERT_TRUE(save_vault_queued(before));
  const std::string vault_before = test::slurp(vault_file());
  // The steps of the save above are behind us: count the call's own from here.
  failpoint::reset_steps();
  failpoint::arm_error_at_step(step, EIO);
  const auto r = paths(list);
  failpoint::disarm();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::get_if<app_error::Io>(&r.error().variant())) << r.error().message();
  EXPECT_EQ(test::slurp(vault_file()), vault_before);
  // The copies the failed call stored went with it: an error answer left "originals" as it was.
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(read_sync_state().value().copies_in_flight, std::vector<std::string>{}) << "and so did their record";
}

// ---------------------------------------------------------------------------------------------

// After a crash anywhere in an import and the next start (a load):
// every stored copy is whole (its content digest begins with its name; write temporaries are the
// start-up sweep's) and named by an item, and the vault holds none or all of the call's items.
class ExploreImportCrashTest : public ExploreImportPathsTest {
 protected:
  void check_whole(std::size_t call_items) {
    std::set<std::string> named;
    for (const ExploreItem& item : vault().items) named.insert(fs::path(item.path).filename().string());
    for (const auto& [name, content] : stored()) {
      if (fsutil::is_atomic_write_temp(name)) continue;
      EXPECT_EQ(name.substr(0, 16), sha256_bytes(content).substr(0, 16)) << name;
      EXPECT_TRUE(named.contains(name)) << name << " is named by no item";
    }
    const std::size_t n = vault().items.size();
    EXPECT_TRUE(n == 0 || n == call_items) << n;
  }
};

TEST_F(ExploreImportCrashTest, ACrashedImportLeavesWholeCopiesAndNoneOrAllOfItsItems) {
  test::CrashSweep bytes_sweep;
  bytes_sweep.setup = [&] { reset(); };
  bytes_sweep.operation = [&] {
    const std::string data = gif("crash bytes");
    auto r = import_bytes(span_of(data), "c.png", std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    if (!r) throw r.error();
  };
  bytes_sweep.recover = [&](const test::CrashPoint&) { ASSERT_TRUE(load_vault()); };
  bytes_sweep.check = [&](const test::CrashPoint& at) {
    check_whole(1);
    if (at.completed) EXPECT_EQ(vault().items.size(), 1u);
  };
  EXPECT_GT(test::run_crash_sweep(bytes_sweep), 3u);

  test::CrashSweep paths_sweep;
  paths_sweep.setup = [&] { reset(); };
  paths_sweep.operation = [&] {
    const std::vector<std::string> list = {g("a.png"), g("b.jpg")};
    auto r = import_paths(list, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt);
    if (!r) throw r.error();
  };
  paths_sweep.recover = bytes_sweep.recover;
  paths_sweep.check = [&](const test::CrashPoint& at) {
    check_whole(2);
    if (at.completed) EXPECT_EQ(vault().items.size(), 2u);
  };
  EXPECT_GT(test::run_crash_sweep(paths_sweep), 6u);
}

}  // namespace
}  // namespace zorv::explore::import_test

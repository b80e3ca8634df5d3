// Pack import: a verified pack copied in exactly (its file set, nothing more) through one rename,
// refreshes that may change only metadata, the refusals of changed identities and artwork, links
// and FIFOs in the source, the total limit, two imports racing and crashes at every step.
#include "carousel_templates/pack_import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/thumbnails.hpp"
#include "core/hash.hpp"
#include "render_pack.hpp"
#include "store/scratch.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace pack_import_test {

namespace fs = std::filesystem;
using testing::FixturePage;
using testing::kSvgOpen;
using testing::outcome;
using testing::read_text;
using testing::refused;
using testing::write_file;

constexpr const char* kPackId = "imported";
// Answers to importing a pack id that already exists: the first when the manifest is the same byte
// for byte, the second when a refresh alters the name, a page, a slot or a font, the third when
// those agree but a page's artwork does not.
constexpr const char* kAlreadyImported = "This pack is already imported. Existing packs are preserved.";
constexpr const char* kIdentityChanged = "Metadata refresh cannot change existing page, slot or font identities.";
constexpr const char* kArtworkDiffers = "Existing source artwork differs. Import revisions under a new pack ID.";

// The fill is a parameter so that a test can produce different artwork while the text and the view
// box stay the same.
std::string cover_svg(const std::string& fill = "#ffffff") {
  return std::string(kSvgOpen) + R"(viewBox="0 0 810 1012.5"><rect id="bg" width="810" height="1012.5" fill=")" +
         fill + R"("/>)" + testing::one_line_text("title", "Hello") + "</svg>";
}

// The tests edit the manifest by position: page 0 is the cover with the single text slot "title",
// page 1 is the back without slots.
std::vector<FixturePage> fixture_pages(const std::string& fill = "#ffffff") {
  FixturePage cover{"cover", cover_svg(fill)};
  cover.text_slots = nlohmann::json::array({testing::one_line_slot("title", "Hello")});
  FixturePage back{"back", std::string(kSvgOpen) + R"(viewBox="0 0 810 1012.5"><rect id="bg" width="10" height="10"/></svg>)"};
  return {cover, back};
}

// Every regular file below `dir` by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, because the recursive iterator would throw on it. Empty
  // directories do not show up in the result either.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_text(e.path());
  }
  return out;
}

// Throws on text that is not JSON, so it is meant for manifests the test knows to be well formed.
nlohmann::json read_json(const fs::path& p) { return nlohmann::json::parse(read_text(p)); }

// Each test starts with a valid pack outside the templates root and imports it from there. Both
// the source and the installed copy can then be changed independently, and tree() shows whether an
// import touched the installed one.
class PackImportTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    source_ = root() / "outside" / "pack";
    testing::write_pack(source_, kPackId, fixture_pages());
  }
  // The limit and the hook outlive a single test. Without this reset a later import would run
  // under a small limit or call a lambda whose captured locals are gone.
  void TearDown() override {
    pack_total_limit_for_testing.replace(std::nullopt);
    import_verified_hook.replace(std::nullopt);
  }

  fs::path templates() const { return root() / "carousel-templates"; }
  fs::path installed() const { return templates() / kPackId; }
  // A second source folder: a copy of the first whose manifest `edit` changes.
  fs::path edited_copy(const std::function<void(nlohmann::json&)>& edit) const {
    const fs::path copy = root() / "outside" / "copy";
    // The copy has one fixed path, so each call replaces the previous one; a path kept from an
    // earlier call then shows the new contents.
    fs::remove_all(copy);
    fs::copy(source_, copy, fs::copy_options::recursive);
    nlohmann::json m = read_json(copy / "manifest.json");
    edit(m);
    write_file(copy / "manifest.json", m.dump(2));
    return copy;
  }
  // Names in the templates root that begin with ".import-", and every import's staging folder in
  // the data root's scratch area.
  std::vector<std::string> staging_left() const {
    // Either folder may not exist yet, and iterating a missing one throws, so absence is checked
    // first and counts as nothing left over.
    std::vector<std::string> out;
    if (fs::exists(templates())) {
      for (const auto& e : fs::directory_iterator(templates())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".import-")) out.push_back(name);
      }
    }
    const fs::path scratch = fsutil::data_root() / std::string(fsutil::kScratchDir);
    if (fs::exists(scratch)) {
      for (const auto& e : fs::directory_iterator(scratch))
        if (e.path().filename().string().starts_with("pack-import-")) out.push_back(e.path().string());
    }
    return out;
  }
  // The four files the manifest accounts for: itself, one font and two pages. Other files in the
  // source are left out on purpose, because the total limit must ignore them too.
  std::uint64_t file_set_bytes() const {
    return fs::file_size(source_ / "manifest.json") + fs::file_size(source_ / "fonts/regular.ttf") +
           fs::file_size(source_ / "pages/cover.svg") + fs::file_size(source_ / "pages/back.svg");
  }

  fs::path source_;
};

// Only files named by the manifest are copied. The draft lies among the real pages and is valid
// artwork, yet it must stay behind because no page refers to it.
TEST_F(PackImportTest, NewPackHoldsExactlyItsFileSetAndAnswersTheManifest) {
  write_file(source_ / "notes.txt", "not part of the pack");
  write_file(source_ / "pages" / "draft.svg", cover_svg());
  auto imported = import_pack(source_.string());
  ASSERT_TRUE(imported) << outcome(imported);
  EXPECT_EQ(imported->pack_id, kPackId);
  EXPECT_EQ(manifest_compact(*imported), manifest_compact(*load_at(source_)));

  // Expected is the source minus the two extras, compared with names and bytes, so a missing,
  // added or altered file fails.
  std::map<std::string, std::string> expected = tree(source_);
  expected.erase("notes.txt");
  expected.erase("pages/draft.svg");
  EXPECT_EQ(tree(installed()), expected);
  EXPECT_EQ(outcome(get(kPackId)), "ok");
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(PackImportTest, SecondImportOfTheSameFolderIsRefusedAndChangesNothing) {
  ASSERT_EQ(outcome(import_pack(source_.string())), "ok");
  const auto before = tree(installed());
  struct stat st {};
  ASSERT_EQ(::stat((installed() / "manifest.json").c_str(), &st), 0);
  const auto inode = st.st_ino;

  EXPECT_EQ(outcome(import_pack(source_.string())), refused(kAlreadyImported));
  EXPECT_EQ(tree(installed()), before);
  ASSERT_EQ(::stat((installed() / "manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);  // not even rewritten with the same bytes
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(PackImportTest, RefreshesThatChangeOnlyMetadataReplaceTheManifest) {
  // Each case makes the new manifest text from the installed one.
  const auto edited = [](const std::function<void(nlohmann::json&)>& edit) {
    // Turns an edit of the parsed manifest into a rewrite of its text, so that these cases and the
    // one that only reformats share one signature.
    return [edit](const std::string& text) {
      nlohmann::json m = nlohmann::json::parse(text);
      edit(m);
      return m.dump(2);
    };
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> rewrite;
  };
  const std::vector<Case> cases = {
      {"verification", edited([](nlohmann::json& m) { m["verification"]["status"] = "recompiled"; })},
      {"text blocks", edited([](nlohmann::json& m) {
         m["pages"][1]["text_blocks"] = nlohmann::json::parse(R"([{"id": "note", "lines": []}])");
       })},
      // Compact text with the keys in the records' order instead of sorted and indented.
      {"formatting and key order", [](const std::string& text) { return manifest_compact(*read_manifest(text)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh install; otherwise it would refresh the manifest left by the case
    // before.
    fs::remove_all(templates());
    ASSERT_EQ(outcome(import_pack(source_.string())), "ok");
    auto artwork = tree(installed());
    artwork.erase("manifest.json");
    // The copy is made without an edit and its manifest then overwritten with the exact bytes,
    // because edited_copy writes indented JSON and would undo the formatting case.
    const fs::path copy = edited_copy([](nlohmann::json&) {});
    const std::string bytes = c.rewrite(read_text(source_ / "manifest.json"));
    write_file(copy / "manifest.json", bytes);
    // Guards the case itself: equal bytes would be refused as already imported and no refresh
    // would be tested.
    ASSERT_NE(bytes, read_text(source_ / "manifest.json"));

    auto refreshed = import_pack(copy.string());
    ASSERT_TRUE(refreshed) << outcome(refreshed);
    EXPECT_EQ(manifest_compact(*refreshed), manifest_compact(*read_manifest(bytes)));
    // The new manifest is stored byte for byte, not written again from its parsed form.
    EXPECT_EQ(read_text(installed() / "manifest.json"), bytes);
    auto after = tree(installed());
    after.erase("manifest.json");
    EXPECT_EQ(after, artwork);
  }
}

TEST_F(PackImportTest, IdentityChangesAndChangedArtworkAreRefused) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
    bool edit_installed;  // the installed manifest is changed instead (the source still verifies)
    std::string want;
  };
  const std::vector<Case> cases = {
      {"view box",
       [](nlohmann::json& m) {
         // Page box, slice box and pixels change together so that the manifest stays consistent
         // and the refusal comes from the identity comparison: 1000 * 4 / 3 = 1333.3334 after
         // rounding.
         m["pages"][1]["view_box"] = {0, 0, 810, 1000};
         m["pages"][1]["slices"][0]["view_box"] = {0, 0, 810, 1000};
         m["pages"][1]["slices"][0]["pixels_96dpi"] = {1080, 1333.3334};
       },
       false, refused(kIdentityChanged)},
      {"slot", [](nlohmann::json& m) { m["pages"][0]["text_slots"][0]["width_policy"] = "grow"; }, false,
       refused(kIdentityChanged)},
      {"font weight", [](nlohmann::json& m) { m["fonts"][0]["weight"] = 700; }, true, refused(kIdentityChanged)},
      {"name", [](nlohmann::json& m) { m["name"] = "Renamed"; }, false, refused(kIdentityChanged)},
      {"unreadable installed manifest", [](nlohmann::json& m) { m.erase("name"); }, true,
       "json: missing field `name` at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(templates());
    ASSERT_EQ(outcome(import_pack(source_.string())), "ok");
    fs::path from = source_;
    if (c.edit_installed) {
      nlohmann::json m = read_json(installed() / "manifest.json");
      c.edit(m);
      write_file(installed() / "manifest.json", m.dump(2));
      // Any difference of bytes, so that the refresh gets to the identities.
      from = edited_copy([](nlohmann::json& m) { m["verification"]["status"] = "again"; });
    } else {
      from = edited_copy(c.edit);
    }
    // Taken after the installed manifest may have been edited, so the refusal must leave even that
    // altered manifest as it was.
    const auto before = tree(installed());
    const std::string got = outcome(import_pack(from.string()));
    // The rest of this message gives a position in the text, so only the part naming the missing
    // field is compared.
    if (c.want.starts_with("json: ")) {
      EXPECT_TRUE(got.starts_with("json: missing field `name`")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(tree(installed()), before);
  }

  // An edited page whose digest was updated verifies and keeps the identity, but its artwork is
  // not the installed one.
  fs::remove_all(templates());
  ASSERT_EQ(outcome(import_pack(source_.string())), "ok");
  const auto before = tree(installed());
  const std::string recoloured = cover_svg("#000000");
  const fs::path copy = edited_copy([&](nlohmann::json& m) {
    // The digest has to follow the new bytes; with the old one the source would fail verification
    // and the artwork comparison would not be reached.
    m["verification"]["checked_pages"][0]["svg_sha256"] = hash::sha256_hex(recoloured);
  });
  write_file(copy / "pages" / "cover.svg", recoloured);
  EXPECT_EQ(outcome(import_pack(copy.string())), refused(kArtworkDiffers));
  EXPECT_EQ(tree(installed()), before);
}

TEST_F(PackImportTest, LinksToTheSourcePagesAndDestination) {
  // A source reached through a link is the folder itself.
  const fs::path link = root() / "outside" / "link-to-pack";
  fs::create_directory_symlink(source_, link);
  ASSERT_EQ(outcome(import_pack(link.string())), "ok");
  // symlink_status does not follow links, so this shows that a real folder was installed and not a
  // link to the source.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(installed())));

  // A pages folder that is a link is refused while verifying.
  const fs::path linked = root() / "outside" / "linked-pages";
  fs::copy(source_, linked, fs::copy_options::recursive);
  nlohmann::json m = read_json(linked / "manifest.json");
  // A new id makes this a first import; with the old id the pack from above would already be in
  // place.
  m["pack_id"] = "linked-pages";
  write_file(linked / "manifest.json", m.dump(2));
  fs::rename(linked / "pages", root() / "outside" / "real-pages");
  fs::create_directory_symlink(root() / "outside" / "real-pages", linked / "pages");
  EXPECT_EQ(outcome(import_pack(linked.string())), refused("Template packs cannot contain symbolic links."));
  EXPECT_FALSE(fs::exists(templates() / "linked-pages"));

  // An installed pack that is a link is never refreshed through it.
  const fs::path elsewhere = root() / "outside" / "elsewhere";
  // The installed pack moves away and a link takes its place, so a refresh that followed the link
  // would write outside the templates root.
  fs::rename(installed(), elsewhere);
  fs::create_directory_symlink(elsewhere, installed());
  const fs::path copy = edited_copy([](nlohmann::json& m) { m["verification"]["status"] = "again"; });
  const auto before = tree(elsewhere);
  EXPECT_EQ(outcome(import_pack(copy.string())), refused("Linked packs are not allowed."));
  EXPECT_EQ(tree(elsewhere), before);

  EXPECT_TRUE(staging_left().empty());
}

TEST_F(PackImportTest, MissingSourceAndPagesThatAreNotUtf8) {
  EXPECT_EQ(import_pack((root() / "outside" / "nothing").string()).error().io_kind(), IoKind::NotFound);

  // The bytes FF and FE cannot occur in UTF-8. They sit inside an XML comment, so the refusal
  // concerns the encoding of the file and not its drawing.
  FixturePage bad{"bad", std::string(kSvgOpen) + "viewBox=\"0 0 810 1012.5\"><!-- \xff\xfe --></svg>"};
  const fs::path dir = root() / "outside" / "latin1";
  testing::write_pack(dir, "latin1", {bad});
  auto imported = import_pack(dir.string());
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().io_kind(), IoKind::InvalidData) << imported.error().message();
  EXPECT_FALSE(fs::exists(templates() / "latin1"));
}

TEST_F(PackImportTest, PagesNestedBeyondTheDrawingLimitAreRefusedAndNothingIsInstalled) {
  // The root element is the first level; groups fill the rest around one rectangle.
  const auto nested = [](std::size_t levels) {
    std::string svg = std::string(kSvgOpen) + R"(viewBox="0 0 810 1012.5">)";
    // The root and the rectangle take two levels, so levels - 2 groups are opened: 256 levels need
    // 254 groups, with i running from 2 to 255.
    for (std::size_t i = 2; i < levels; ++i) svg += "<g>";
    svg += R"(<rect id="bg" width="810" height="1012.5" fill="#123456"/>)";
    for (std::size_t i = 2; i < levels; ++i) svg += "</g>";
    return svg + "</svg>";
  };
  const std::string too_deep = refused("Template page is nested too deeply (more than 256 levels).");
  struct Case {
    std::size_t levels;
    bool imports;
  };
  // The limit is inclusive: 256 passes and 257 does not. The last case must give the same plain
  // refusal instead of exhausting the stack.
  for (const Case& c : {Case{255, true}, Case{256, true}, Case{257, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.levels);
    const std::string id = "deep-" + std::to_string(c.levels);
    const fs::path dir = root() / "outside" / id;
    testing::write_pack(dir, id, {FixturePage{"cover", nested(c.levels)}});
    EXPECT_EQ(outcome(import_pack(dir.string())), c.imports ? "ok" : too_deep);
    EXPECT_EQ(fs::exists(templates() / id), c.imports);
    EXPECT_TRUE(staging_left().empty());
    if (c.imports) {
      // A page accepted at the limit must also be drawable, so the thumbnail is rendered for both
      // accepted depths.
      const auto thumb = thumbnail(id, "cover");
      ASSERT_TRUE(thumb.has_value()) << thumb.error().message();
      EXPECT_TRUE(thumb->at("thumbnail").get<std::string>().starts_with("data:image/png;base64,"));
    }
  }
}

TEST_F(PackImportTest, TotalLimitCountsTheFileSetOnlyAndLeavesNoStaging) {
  write_file(source_ / "large-extra.bin", std::string(4096, 'x'));  // outside the set: not counted
  const std::uint64_t total = file_set_bytes();
  struct Case {
    std::uint64_t limit;
    std::string want;
  };
  // A pack exactly as large as the limit is accepted, one byte less room refuses it. The refused
  // case runs first, so the second is still a first import; if the extra 4096 bytes counted, it
  // would fail.
  for (const Case& c : {Case{total - 1, refused("Template pack exceeds 1 GiB.")}, Case{total, "ok"}}) {
    SCOPED_TRACE(c.limit);
    pack_total_limit_for_testing.replace(c.limit);
    EXPECT_EQ(outcome(import_pack(source_.string())), c.want);
    EXPECT_EQ(fs::exists(installed()), c.want == "ok");
    EXPECT_TRUE(staging_left().empty());
  }
}

// The source changes between the check and the copy, so the copy has to examine each file again
// instead of relying on the earlier result.
TEST_F(PackImportTest, FilesSwappedAfterVerificationAreRefusedAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> swap;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fifo",
       [](const fs::path& page) {
         fs::remove(page);
         // Opening a FIFO for reading normally blocks until something opens it for writing, which
         // here would be forever.
         ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0);
       },
       refused("Template file is outside its pack or exceeds the size limit.")},
      {"link",
       [this](const fs::path& page) {
         const fs::path target = root() / "outside" / "planted.svg";
         // The target holds the same artwork as the original cover, so the refusal is about the
         // link and not about different bytes.
         write_file(target, cover_svg());
         fs::remove(page);
         fs::create_symlink(target, page);
       },
       refused("Template packs cannot contain symbolic links.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left a swapped page behind, so the source is rebuilt before the next one.
    fs::remove_all(source_);
    testing::write_pack(source_, kPackId, fixture_pages());
    import_verified_hook.replace([&](const fs::path& source) { c.swap(source / "pages" / "cover.svg"); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(import_pack(source_.string())), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));  // never waits for a writer
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_TRUE(staging_left().empty());
  }
}

TEST_F(PackImportTest, TwoImportsOfOneNewPackAtOnceInstallItOnce) {
  std::vector<std::string> answers(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = outcome(import_pack(source_.string())); });
  }
  for (auto& t : threads) t.join();
  // Exactly one import may win. The loser's message is not fixed, as it depends on when it notices
  // the other; both answers are printed on failure.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), 1) << answers[0] << " / " << answers[1];
  // Four files are the full set: manifest, font and two pages. The loser must neither add to it
  // nor remove from it.
  EXPECT_EQ(tree(installed()).size(), 4u);
  EXPECT_EQ(outcome(get(kPackId)), "ok");
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(PackImportTest, CrashDuringANewImportLeavesNoPackOrTheWholePack) {
  const auto expected = tree(source_);
  test::CrashSweep sweep;
  sweep.setup = [&] {
    std::error_code ec;
    // The error code form is used because the first round has no templates folder to remove.
    fs::remove_all(templates(), ec);
  };
  sweep.operation = [&] {
    auto imported = import_pack(source_.string());
    if (!imported) throw imported.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    if (fs::exists(installed())) {
      // The source has no extra files in this test, so a complete install equals the whole source
      // tree.
      EXPECT_EQ(tree(installed()), expected) << "step " << at.step;
    } else {
      EXPECT_FALSE(at.completed);
    }
    auto listed = catalog();
    ASSERT_TRUE(listed) << outcome(listed);
    // Staging left by a crash may remain on disk, but it must not surface as a broken pack.
    EXPECT_EQ((*listed)["errors"], nlohmann::json::array()) << "step " << at.step;
    std::vector<std::string> ids;
    for (const auto& p : (*listed)["packs"]) ids.push_back(p["pack_id"].get<std::string>());
    // The catalog orders packs by name, so the ids are sorted here to compare them regardless of
    // that. The blank pack is in the list because catalog() writes it when it is missing.
    std::sort(ids.begin(), ids.end());
    const std::vector<std::string> want =
        fs::exists(installed()) ? std::vector<std::string>{kPackId, "zorv-blank"} : std::vector<std::string>{"zorv-blank"};
    EXPECT_EQ(ids, want) << "step " << at.step;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

TEST_F(PackImportTest, CrashDuringARefreshLeavesTheOldManifestOrTheNew) {
  const fs::path copy = edited_copy([](nlohmann::json& m) { m["verification"]["status"] = "recompiled"; });
  const std::string old_bytes = read_text(source_ / "manifest.json");
  const std::string new_bytes = read_text(copy / "manifest.json");
  test::CrashSweep sweep;
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(templates(), ec);
    // A refresh needs an installed pack, so each round begins by removing everything and importing
    // the original.
    auto first = import_pack(source_.string());
    ASSERT_TRUE(first) << outcome(first);
  };
  sweep.operation = [&] {
    auto refreshed = import_pack(copy.string());
    if (!refreshed) throw refreshed.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string now = read_text(installed() / "manifest.json");
    // The manifest must be one version in full, not a mixture, a truncated file or a missing one,
    // which would read as empty text.
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << "step " << at.step;
    if (at.completed) EXPECT_EQ(now, new_bytes);
    // Both versions describe the same artwork, so the pack must load whichever one the crash left.
    EXPECT_EQ(outcome(get(kPackId)), "ok") << "step " << at.step;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 1u);
}

}  // namespace pack_import_test
}  // namespace
}  // namespace zorv::carousel_templates

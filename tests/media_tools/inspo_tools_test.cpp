// The inspiration vault tools over vaults installed through the vault seam, with blobs made here:
// listing (limits, order, the collection and project filters), ranked search (the four ranks,
// Unicode case), one entry's record, and inspo_send_to_board with its naming table, its skip
// reasons and the blob guard (only the vault's own image files, never a file elsewhere, a link,
// a FIFO, an oversized file or bytes that are no image: nothing stored or queued); an image
// imported a moment before placed on the board; the stand-in vault's defaults and a crash sweep.
#include "media_tools/inspo_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "explore_vault/import.hpp"
#include "explore_vault/store.hpp"
#include "media_tools/install.hpp"
#include "media_tools/upload.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/fake_image_tool.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::first_party_mcp::inspo_tools_test {
namespace {

namespace fs = std::filesystem;
namespace it = inspo_tools;
using explore::ExploreItem;
using Json = nlohmann::json;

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
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(dir, code)) {
    if (entry.is_regular_file()) out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Small images by hand (no libvips in these tests: a fake image tool does the conversions).
std::string png_bytes() { return testing::FakeImageTool::tiny_png(); }
std::string jpeg_bytes() {
  static constexpr char kBytes[] =
      "\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x30\x00\x40\x03\x01\x22\x00\x02\x11\x01"
      "\x03\x11\x01\xFF\xD9";
  return std::string(kBytes, sizeof kBytes - 1);
}
std::string webp_bytes() {
  std::string b = "RIFF";
  b += std::string("\x16\x00\x00\x00", 4);
  b += "WEBPVP8X";
  b += std::string("\x0a\x00\x00\x00", 4);
  b += std::string("\x00\x00\x00\x00", 4);
  b += std::string("\x3f\x00\x00\x2f\x00\x00", 6);
  return b;
}

ExploreItem entry(std::string id, std::string name, std::string created_at, std::string path = "") {
  ExploreItem e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.created_at = std::move(created_at);
  e.path = std::move(path);
  return e;
}

std::vector<std::string> ids_of(const Json& out) {
  std::vector<std::string> ids;
  for (const Json& e : out["entries"]) ids.push_back(e["id"].get<std::string>());
  return ids;
}

// A data root with a project and a vault written by the store; the blobs lie in the vault's
// originals folder, named there by absolute paths (the tools read no file elsewhere).
class InspoTools : public test::TempRootTest {
 protected:
  void SetUp() override {
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
    images_ = project_images_dir(project_);
    previous_tool_ = workspace::set_image_tool(tool_);
    previous_spawner_ = workspace::set_upload_spawner([this](std::string_view, const fs::path& p) {
      std::lock_guard lock(mu_);
      uploads_.push_back(p.filename().string());
    });
  }
  void TearDown() override {
    (void)workspace::set_upload_spawner(previous_spawner_);
    (void)workspace::set_image_tool(previous_tool_);
  }

  void put(ExploreItem e) {
    vault_.items.push_back(std::move(e));
    save();
  }
  // Writes vault_ as the store does; after every change of it.
  void save() { ASSERT_TRUE(explore::save_vault_raw(vault_)); }
  fs::path blob(const std::string& name, std::string_view bytes) {
    const fs::path p = explore::explore_root() / "originals" / name;
    fs::create_directories(p.parent_path());
    testing::write_file(p, bytes);
    return p;
  }
  Json send(const Json& ids) { return it::h_inspo_send_to_board({{"projectId", project_}, {"itemIds", ids}}); }
  std::vector<std::string> uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }

  std::mutex mu_;
  explore::ExploreVault vault_;
  std::vector<std::string> uploads_;
  workspace::UploadSpawner previous_spawner_;
  std::shared_ptr<testing::FakeImageTool> tool_ = std::make_shared<testing::FakeImageTool>();
  std::shared_ptr<image_tool::ImageTool> previous_tool_;
  testing::TempDir dir_;
  std::string project_;
  fs::path images_;
};

TEST_F(InspoTools, ListLimitsOrderAndFilters) {
  for (int i = 0; i < 120; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    put(entry("e" + std::to_string(i), "n", stamp));
  }
  struct Case {
    Json args;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {Json::object(), 24}, {{{"limit", 0}}, 1},      {{{"limit", 500}}, 100},
      {{{"limit", 2.5}}, 24}, {{{"limit", "10"}}, 24}, {{{"limit", -1}}, 24},
      {{{"limit", 7}}, 7},
  };
  for (const Case& c : cases) {
    const Json out = it::h_inspo_list(c.args);
    EXPECT_EQ(out["count"], c.count) << c.args.dump();
    EXPECT_EQ(out["entries"].size(), c.count);
    EXPECT_EQ(out["total"], 120);
  }
  const Json newest = it::h_inspo_list({{"limit", 2}});
  EXPECT_EQ(ids_of(newest), (std::vector<std::string>{"e119", "e118"}));
  EXPECT_EQ(newest["note"],
            "Local Inspo vault (imported files only). The hosted Explore wall the Inspo tab shows is "
            "explore_deal / explore_search. inspo_get fetches one vault entry; inspo_send_to_board "
            "pulls vault files onto a project's Board.");

  // Equal stamps keep their vault order; the collection filter with its fallback key.
  vault_.items.clear();
  put(entry("b", "n", "2026-02-01T00:00:00Z"));
  put(entry("a", "n", "2026-02-01T00:00:00Z"));
  put(entry("c", "n", "2026-03-01T00:00:00Z"));
  vault_.items[1].collection_ids = {"c1"};
  vault_.items[2].collection_ids = {"c2", "c1"};
  save();
  EXPECT_EQ(ids_of(it::h_inspo_list(Json::object())), (std::vector<std::string>{"c", "b", "a"}));
  const Json in_c1 = it::h_inspo_list({{"collectionId", "  "}, {"collection_id", "c1"}});
  EXPECT_EQ(ids_of(in_c1), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(in_c1["total"], 2);
  EXPECT_EQ(ids_of(it::h_inspo_list({{"collectionId", "C1"}})), std::vector<std::string>{});
}

TEST_F(InspoTools, ProjectFilters) {
  const std::string other = registry::create_project_inner("Dockside", std::nullopt, false).id;
  // Two registry rows of one title (the project writers refuse to make them).
  {
    auto registry = registry::load_registry();
    for (const char* id : {"twin1", "twin2"}) {
      types::Project twin = registry.projects.front();
      twin.id = id;
      twin.title = "Twin";
      registry.projects.push_back(twin);
    }
    registry::save_registry_unchecked(registry);
  }
  put(entry("mine", "n", "2026-01-01T00:00:00Z"));
  put(entry("theirs", "n", "2026-01-02T00:00:00Z"));
  put(entry("none", "n", "2026-01-03T00:00:00Z"));
  vault_.items[0].project_id = project_;
  vault_.items[1].project_id = other;
  save();

  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {{{"projectId", project_}}, {"mine"}},
      {{{"projectId", "project:" + other}}, {"theirs"}},
      {{{"project_id", "  Harbour "}}, {"mine"}},
      {{{"projectId", "  "}, {"fileId", "Dockside"}}, {"theirs"}},
      {{{"project", project_}}, {"mine"}},
      {Json::object(), {"none", "theirs", "mine"}},
  };
  for (const auto& [args, ids] : cases) {
    EXPECT_EQ(ids_of(it::h_inspo_list(args)), ids) << args.dump();
    EXPECT_EQ(it::project_filter(args), args.empty() ? std::nullopt : std::optional(ids[0] == "mine" ? project_ : other));
  }
  // A shared title and an unknown id are the resolver's refusals.
  EXPECT_TRUE(error_of([&] { it::h_inspo_list({{"projectId", "Twin"}}); }).starts_with("request rejected (400)"));
  EXPECT_TRUE(error_of([&] { it::h_inspo_search({{"query", "n"}, {"projectId", "nope"}}); })
                  .starts_with("request rejected (404)"));
}

TEST_F(InspoTools, SearchRanksByTheFirstFieldThatHolds) {
  ExploreItem name = entry("name", "Hot dog stand", "2026-01-01T00:00:00Z");
  ExploreItem tag = entry("tag", "x", "2026-01-05T00:00:00Z");
  tag.tags = {"cats", "DOGS"};
  ExploreItem caption = entry("caption", "x", "2026-01-04T00:00:00Z");
  caption.caption = "two dogs asleep";
  ExploreItem source = entry("source", "x", "2026-01-03T00:00:00Z");
  source.source_url = "https://example.com/dog.jpg";
  ExploreItem miss = entry("miss", "cat", "2026-01-09T00:00:00Z");
  miss.source = "dog";  // the source label is not searched
  ExploreItem newer_name = entry("newer", "DOGGO", "2026-01-02T00:00:00Z");
  for (ExploreItem* e : {&source, &miss, &caption, &tag, &name, &newer_name}) put(*e);

  const Json out = it::h_inspo_search({{"query", "  Dog "}});
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"newer", "name", "tag", "caption", "source"}));
  EXPECT_EQ(out["total"], 5);
  EXPECT_EQ(out["count"], 5);
  EXPECT_EQ(out["query"], "Dog");
  EXPECT_FALSE(out.contains("note"));
  EXPECT_EQ(it::h_inspo_search({{"query", "dog"}, {"limit", 0}})["count"], 1);

  const std::string missing =
      "request rejected (400): missing_query: pass \"query\" \xE2\x80\x94 matched "
      "case-insensitively over name, tags, caption and sourceUrl.";
  EXPECT_EQ(error_of([&] { it::h_inspo_search({{"q", "dog"}}); }), missing);
  EXPECT_EQ(error_of([&] { it::h_inspo_search({{"query", " "}}); }), missing);
}

TEST_F(InspoTools, SearchFoldsCaseBeyondAscii) {
  ExploreItem a = entry("a", "\xC3\xA9t\xC3\xA9 \xC3\xA0 l'\xC3\xAEle", "2026-01-01T00:00:00Z");  // été à l'île
  ExploreItem b = entry("b", "x", "2026-01-02T00:00:00Z");
  b.tags = {"\xCE\xB8\xCE\xAC\xCE\xBB\xCE\xB1\xCF\x83\xCF\x83\xCE\xB1"};  // θάλασσα
  put(a);
  put(b);
  EXPECT_EQ(ids_of(it::h_inspo_search({{"query", "\xC3\x89T\xC3\x89 \xC3\x80"}})),  // ÉTÉ À
            std::vector<std::string>{"a"});
  EXPECT_EQ(ids_of(it::h_inspo_search({{"query", "\xCE\x98\xCE\x86\xCE\x9B"}})),  // ΘΆΛ
            std::vector<std::string>{"b"});
}

TEST_F(InspoTools, GetAnswersTheFullRecord) {
  ExploreItem e = entry("abc", "Dusk", "2026-01-01T00:00:00Z", "/elsewhere/photos/dusk.jpg");
  e.tags = {"warm"};
  e.collection_ids = {"c1", "gone"};
  e.hue = 0.5f;
  e.color_hist = std::vector<float>{0.25f};
  e.width = 640;
  e.size_bytes = 1234;
  e.mirror_status = "mirrored";
  put(e);
  put(entry("inside", "In", "2026-01-01T00:00:00Z", (explore::explore_root() / "sub" / "in.png").string()));
  put(entry("rel", "Rel", "2026-01-01T00:00:00Z", "sub\\rel.png"));
  vault_.collections = {{"c1", "Moods"}};
  save();

  const Json out = it::h_inspo_get({{"inspoId", " abc "}});
  EXPECT_EQ(out, (Json{{"id", "abc"},
                       {"name", "Dusk"},
                       {"tags", {"warm"}},
                       {"caption", nullptr},
                       {"source", nullptr},
                       {"sourceUrl", nullptr},
                       {"colorHex", nullptr},
                       {"projectId", nullptr},
                       {"hasLocalMedia", false},
                       {"category", nullptr},
                       {"hue", 0.5},
                       {"hasColorHist", true},
                       {"width", 640},
                       {"height", nullptr},
                       {"sizeBytes", 1234},
                       {"contentHash", nullptr},
                       {"clientId", nullptr},
                       {"collections", {{{"id", "c1"}, {"name", "Moods"}}, {{"id", "gone"}, {"name", nullptr}}}},
                       {"mirrorStatus", "mirrored"},
                       {"createdAt", "2026-01-01T00:00:00Z"},
                       {"updatedAt", nullptr},
                       {"mediaName", "dusk.jpg"}}));
  EXPECT_EQ(it::h_inspo_get({{"id", "inside"}})["mediaName"], "sub/in.png");
  EXPECT_EQ(it::h_inspo_get({{"itemId", "rel"}})["mediaName"], "sub\\rel.png");

  EXPECT_EQ(error_of([&] { it::h_inspo_get({{"id", "ABC"}}); }),
            "request rejected (404): No Inspo entry \"ABC\" in the Explore vault. inspo_list shows "
            "every entry.");
  EXPECT_EQ(error_of([&] { it::h_inspo_get({{"id", " "}}); }),
            "request rejected (400): missing_id: pass the vault entry \"id\" (inspo_list / "
            "inspo_search show ids).");
  // A journal that does not read fails every read of the vault.
  test::spit(root() / "activity" / "explore-sync-state.json", "{");
  EXPECT_TRUE(error_of([&] { it::h_inspo_get({{"id", "abc"}}); }).starts_with("json: "));
}

TEST_F(InspoTools, SendNamesCopiesAndPlacesEveryLocalEntry) {
  const std::string jpeg = jpeg_bytes();
  const std::string png = png_bytes();
  const std::string webp = webp_bytes();
  struct Row {
    std::string id;
    std::string name;
    std::string file;
    std::string bytes;
    std::string stored;
  };
  const std::vector<Row> rows = {
      {"m", "  Moodboard A  ", "m.webp", webp, "Moodboard A.webp"},
      {"p", "poster.png", "p.jpg", jpeg, "poster.png"},
      {"e1", "   ", "e1.jpg", jpeg, "inspo-e1.jpg"},
      {"e2", "", "noext", png, "inspo-e2"},
      {"n", "plain", "n.png", png, "plain.png"},
      {"d", ".hidden", "d.png", png, ".hidden.png"},
  };
  for (const Row& r : rows) put(entry(r.id, r.name, "2026-01-01T00:00:00Z", blob(r.file, r.bytes).string()));
  put(entry("far", "far.png", "2026-01-01T00:00:00Z", "/no/such/dir/far.png"));

  Json ids = Json::array();
  for (const Row& r : rows) ids.push_back(r.id);
  ids.push_back("far");
  ids.push_back("p ");
  ids.push_back(7);
  ids.push_back("m");
  const Json out = send(ids);
  EXPECT_EQ(out["fileId"], project_);
  EXPECT_EQ(out["fileName"], "Harbour");
  EXPECT_EQ(out["skipped"],
            (Json{{{"inspoId", "far"},
                   {"reason", "the media blob for \"far.png\" is not on this machine \xE2\x80\x94 far.png is not downloaded locally"}},
                  {{"inspoId", "p "},
                   {"reason", "no such Inspo entry in the Explore vault (inspo_list shows every entry)"}}}));
  ASSERT_EQ(out["placed"].size(), rows.size() + 1);
  const board::Board board = board::load_board(project_);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& placed = out["placed"][i];
    EXPECT_EQ(placed["inspoId"], rows[i].id);
    const std::string stored = placed["filename"].get<std::string>();
    // The intake keeps web-ready images byte for byte; others are converted.
    EXPECT_TRUE(stored == rows[i].stored || stored.starts_with(rows[i].stored)) << stored;
    EXPECT_TRUE(fs::exists(images_ / stored)) << stored;
    const auto item = std::find_if(board.items.begin(), board.items.end(),
                                   [&](const auto& b) { return b.id == placed["boardItemId"].get<std::string>(); });
    ASSERT_NE(item, board.items.end());
    EXPECT_EQ(item->src, stored);
    EXPECT_EQ(placed["x"], static_cast<float>(item->x));
  }
  EXPECT_EQ(out["placed"][0]["filename"], "Moodboard A.webp");
  EXPECT_EQ(test::slurp(images_ / "poster.png"), jpeg);
  EXPECT_EQ(test::slurp(images_ / "inspo-e1.jpg"), jpeg);
  // The repeat is a second copy under the intake's clash name.
  EXPECT_EQ(out["placed"][rows.size()]["filename"], "Moodboard A (2).webp");
  EXPECT_EQ(board.items.size(), rows.size() + 1);
  EXPECT_EQ(out["note"],
            "Vault references were copied into the project's Assets and tiled onto its Board in one "
            "collision-free batch.");
  // Each stored file was queued once, by the intake.
  EXPECT_EQ(uploads().size(), rows.size() + 1);
}

// Only the vault's own image files are read: an entry naming a file anywhere else (a key, the
// data root's own files, a path through a link, a linked folder inside originals) is refused
// before a byte of it is read, as are special files, oversized files and bytes that are no image.
TEST_F(InspoTools, SendReadsOnlyPlainImagesKeptInTheVaultsOwnFolders) {
  const std::string jpeg = jpeg_bytes();
  const std::string png = png_bytes();
  const fs::path originals = explore::explore_root() / "originals";
  auto outside = [&](const std::string& name, std::string_view bytes) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    testing::write_file(p, bytes);
    return p;
  };
  put(entry("key", "x.png", "2026-01-01T00:00:00Z", outside(".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----").string()));
  put(entry("elsewhere", "x.png", "2026-01-01T00:00:00Z", outside("pictures/real.png", png).string()));
  const fs::path in_root = root() / "settings-copy.png";
  testing::write_file(in_root, png);
  put(entry("root", "x.png", "2026-01-01T00:00:00Z", in_root.string()));
  put(entry("climb", "x.png", "2026-01-01T00:00:00Z", (originals / ".." / ".." / "settings-copy.png").string()));
  put(entry("vaultfile", "x.png", "2026-01-01T00:00:00Z", (explore::explore_root() / "vault.json").string()));
  fs::create_symlink(outside("pictures/linked.png", png), originals / "link.png");
  put(entry("link", "x.png", "2026-01-01T00:00:00Z", (originals / "link.png").string()));
  fs::create_directory_symlink(dir_.path() / "pictures", originals / "linked-folder");
  put(entry("via", "x.png", "2026-01-01T00:00:00Z", (originals / "linked-folder" / "real.png").string()));
  ASSERT_EQ(::mkfifo((originals / "fifo.png").c_str(), 0600), 0);
  put(entry("fifo", "x.png", "2026-01-01T00:00:00Z", (originals / "fifo.png").string()));
  fs::create_directory(originals / "folder.png");
  put(entry("folder", "x.png", "2026-01-01T00:00:00Z", (originals / "folder.png").string()));
  const fs::path big = blob("big.png", png);
  fs::resize_file(big, kMaxUploadBytes + 1);  // sparse
  put(entry("big", "x.png", "2026-01-01T00:00:00Z", big.string()));
  put(entry("text", "x.png", "2026-01-01T00:00:00Z", blob("notes.png", "just some words").string()));
  put(entry("jpeg", "shot.jpg", "2026-01-01T00:00:00Z", blob("shot.jpg", jpeg).string()));
  put(entry("png", "real.png", "2026-01-01T00:00:00Z", blob("shared/0123/real.png", png).string()));
  put(entry("relative", "rel.png", "2026-01-01T00:00:00Z", "originals/shared/0123/real.png"));

  const Json out = send({"key", "elsewhere", "root", "climb", "vaultfile", "link", "via", "fifo", "folder",
                         "big", "text", "jpeg", "png", "relative"});
  auto refused = [](std::string why) { return "the image intake refused \"x.png\": " + why; };
  auto not_here = [](std::string name) {
    return "the media blob for \"x.png\" is not on this machine \xE2\x80\x94 " + name +
           " is not downloaded locally";
  };
  const std::string outside_vault = refused("it is not a file kept in the Explore vault's own folders");
  EXPECT_EQ(out["skipped"], (Json{{{"inspoId", "key"}, {"reason", outside_vault}},
                                  {{"inspoId", "elsewhere"}, {"reason", outside_vault}},
                                  {{"inspoId", "root"}, {"reason", outside_vault}},
                                  {{"inspoId", "climb"}, {"reason", outside_vault}},
                                  {{"inspoId", "vaultfile"}, {"reason", outside_vault}},
                                  {{"inspoId", "link"}, {"reason", outside_vault}},
                                  {{"inspoId", "via"}, {"reason", outside_vault}},
                                  // The vault gives no blob that is not a regular file.
                                  {{"inspoId", "fifo"}, {"reason", not_here("originals/fifo.png")}},
                                  {{"inspoId", "folder"}, {"reason", not_here("originals/folder.png")}},
                                  {{"inspoId", "big"}, {"reason", refused("it is larger than 200 MB")}},
                                  {{"inspoId", "text"}, {"reason", refused("it is not an image")}}}))
      << out["skipped"].dump(1);
  ASSERT_EQ(out["placed"].size(), 3u);
  EXPECT_EQ(names_in(images_), (std::vector<std::string>{"real.png", "rel.png", "shot.jpg"}));
  EXPECT_EQ(test::slurp(images_ / "shot.jpg"), jpeg);
  EXPECT_EQ(test::slurp(images_ / "real.png"), png);
  EXPECT_EQ(uploads(), (std::vector<std::string>{"shot.jpg", "real.png", "rel.png"}));
}

// The main path end to end: an image imported into the vault by the vault's own import is placed
// on the board, and what the note says (copied into Assets, tiled onto the Board) is so.
TEST_F(InspoTools, AnImageImportedAMomentBeforeIsPlacedOnTheBoard) {
  const std::string png = png_bytes();
  const auto imported = explore::import_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), "Harbour dusk.png",
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->added, 1u);
  const std::string id = imported->item_ids.at(0);

  const Json out = send({id});
  EXPECT_EQ(out["skipped"], Json::array()) << out.dump(1);
  ASSERT_EQ(out["placed"].size(), 1u);
  EXPECT_EQ(out["placed"][0]["inspoId"], id);
  EXPECT_EQ(out["placed"][0]["filename"], "Harbour_dusk.png");
  EXPECT_EQ(test::slurp(images_ / "Harbour_dusk.png"), png);
  const board::Board board = board::load_board(project_);
  ASSERT_EQ(board.items.size(), 1u);
  EXPECT_EQ(board.items[0].id, out["placed"][0]["boardItemId"].get<std::string>());
  EXPECT_EQ(board.items[0].src, "Harbour_dusk.png");
  EXPECT_EQ(uploads(), std::vector<std::string>{"Harbour_dusk.png"});
  EXPECT_TRUE(out["note"].get<std::string>().starts_with("Vault references were copied into the project's Assets"));
}

TEST_F(InspoTools, EverythingSkippedIsStillASuccessAndBadArgumentsAreNot) {
  put(entry("gone", "Gone", "2026-01-01T00:00:00Z", "sub/gone.png"));
  const Json out = send({"gone", "nope"});
  EXPECT_EQ(out["placed"], Json::array());
  EXPECT_EQ(out["skipped"].size(), 2u);
  EXPECT_EQ(out["skipped"][0]["reason"],
            "the media blob for \"Gone\" is not on this machine \xE2\x80\x94 sub/gone.png is not "
            "downloaded locally");
  EXPECT_TRUE(board::load_board(project_).items.empty());

  const std::string missing =
      "request rejected (400): missing_item_ids: pass \"itemIds\" \xE2\x80\x94 vault entry ids "
      "from inspo_list / inspo_search.";
  for (const Json& ids : {Json::array({1, 2}), Json::array(), Json("a")}) {
    EXPECT_EQ(error_of([&] { send(ids); }), missing) << ids.dump();
  }
  EXPECT_TRUE(error_of([&] { it::h_inspo_send_to_board({{"projectId", "nope"}, {"itemIds", {"gone"}}}); })
                  .starts_with("request rejected (404)"));
  EXPECT_TRUE(names_in(images_).empty());
  EXPECT_TRUE(uploads().empty());
}

TEST_F(InspoTools, ACrashAnywhereLeavesWholeImagesAndABoardBeforeOrAfter) {
  const std::string one = jpeg_bytes();
  const std::string two = png_bytes();
  put(entry("one", "one.jpg", "2026-01-01T00:00:00Z", blob("one.jpg", one).string()));
  put(entry("two", "two.png", "2026-01-01T00:00:00Z", blob("two.png", two).string()));
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(images_);
    for (const auto& e : fs::directory_iterator(workspace::project_dir_path(project_))) {
      if (e.path().filename().string().starts_with("board")) fs::remove_all(e.path());
    }
    ASSERT_TRUE(board::load_board(project_).items.empty());
  };
  sweep.operation = [&] { (void)send({"one", "two"}); };
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::sweep_write_folders(root()); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(::testing::Message() << "crash before step " << at.step);
    for (const std::string& name : names_in(images_)) {
      ASSERT_TRUE(name == "one.jpg" || name == "two.png") << name;
      EXPECT_EQ(test::slurp(images_ / name), name == "one.jpg" ? one : two);
    }
    board::Board board;
    ASSERT_NO_THROW(board = board::load_board(project_));
    std::vector<std::string> photos;
    for (const auto& item : board.items) photos.push_back(item.src.value_or(""));
    if (!photos.empty()) EXPECT_EQ(photos, (std::vector<std::string>{"one.jpg", "two.png"}));
    if (at.completed) EXPECT_EQ(photos.size(), 2u);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

TEST(InspoToolsStandIn, TheEmptyVaultThroughTheDispatcher) {
  test::TempRoot root;
  install_media_tools_handlers();
  const auto call = [](std::string_view tool, Json args) {
    return call_tool_at_with_design_context("zorv-media", tool, std::move(args),
                                            account_boundary::generation(), std::nullopt)
        .value();
  };
  const Json listed = call("inspo_list", Json::object());
  EXPECT_FALSE(listed.contains("isError"));
  EXPECT_EQ(listed["structuredContent"]["count"], 0);
  EXPECT_EQ(listed["structuredContent"]["total"], 0);
  EXPECT_TRUE(listed["structuredContent"]["note"].get<std::string>().starts_with("Local Inspo vault"));
  EXPECT_EQ(explore::local_blob_path(ExploreItem{}), std::nullopt);
  EXPECT_EQ(explore::vault_relative_name("/home/u/vault/a/b.png"), "b.png");
  EXPECT_EQ(explore::vault_relative_name("a\\b.png"), "a\\b.png");

  const std::string project = registry::create_project_inner("Solo", std::nullopt, false).id;
  const Json sent = call("inspo_send_to_board", {{"projectId", project}, {"itemIds", {"a", "b"}}});
  EXPECT_EQ(sent["structuredContent"]["placed"], Json::array());
  EXPECT_EQ(sent["structuredContent"]["skipped"].size(), 2u);
  reset_handler_families();
}

}  // namespace
}  // namespace zorv::first_party_mcp::inspo_tools_test

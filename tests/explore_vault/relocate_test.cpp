// The explore vault across data roots that moved or changed: a root moved with mv, copied with
// cp -a, named through a link, migrated from a legacy folder, a whole-vault save naming files
// placed in originals, and an import and a removal killed at each of their steps. After the
// operation and the next start (the start-up migration with the explore repairs in it, then a
// load), every file an item names is kept, each item's path names a file of the current root,
// the colour backfill measured the placed files, and only a killed import's copy is gone.

#include "explore_vault/relocate.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "explore_vault/edits.hpp"
#include "explore_vault/import.hpp"
#include "explore_vault/repairs.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "migrate/migrate.hpp"
#include "migrate/migrations.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_keychain.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::explore::relocate_test {
namespace {

namespace fs = std::filesystem;

std::string png(int width) {
  auto bytes = testing::make_image(testing::FixtureFormat::Png, {.width = width, .height = 12});
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void use_root(const fs::path& root) { ::setenv("ZORV_DATA_ROOT", root.c_str(), 1); }

std::string import_one(const std::string& bytes) {
  auto r = import_bytes(span_of(bytes), "i.png", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt);
  if (!r) throw r.error();
  return r->item_ids.empty() ? std::string() : r->item_ids[0];
}

ExploreVault stored() {
  auto v = load_vault_raw();
  EXPECT_TRUE(v) << v.error().message();
  return v.value_or(ExploreVault{});
}

// The vault's items without their colour, as an older build or the front end writes them: the
// backfill of the next start measures them from the files their paths name.
void forget_colours() {
  ExploreVault v = stored();
  for (ExploreItem& item : v.items) {
    item.color_hist.reset();
    item.color_hex.reset();
  }
  ASSERT_TRUE(save_vault_raw(v));
}

std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && !fsutil::is_atomic_write_temp(e.path().filename().string())) {
      out.insert(e.path().filename().string());
    }
  }
  return out;
}

class ExploreRootsTest : public test::TempRootTest {
 protected:
  fs::path at(const char* name) const { return root() / name; }
  fs::path home_base() const { return root() / "home" / "share"; }

  // A data root at `where` with two imported images, their colours forgotten.
  void build(const fs::path& where) {
    use_root(where);
    import_one(png(20));
    import_one(png(21));
    forget_colours();
  }

  // What the next start does: the start-up migration (the identity migration first when the root
  // is the default one) with the explore repairs in their slots, the backfill run to its end,
  // then the first vault operation.
  static void start() {
    (void)migrate::migrate_default_data_root();
    migrate::migrations::RepairSlots slots;
    slots.explore_item_paths = [](const fs::path& r, std::span<const fs::path> legacy) {
      run_item_path_placement(r, legacy);
    };
    slots.explore_per_project = [](const fs::path& r) { run_per_project_migration(r); };
    slots.explore_color_backfill = [](const fs::path& r) { ASSERT_TRUE(migrate_backfill_color_embeds(r)); };
    migrate::run_startup_migration(slots);
    ASSERT_TRUE(load_vault());
  }

  // Every item names a regular file of the current root (or `foreign`, the one item of another
  // root whose file is not this root's), with its colour measured; every name of `kept` is in
  // the current originals, none of `gone`.
  static void check(const std::set<std::string>& kept, const std::set<std::string>& gone = {},
                    const std::string& foreign = {}, const std::string& undecodable = {}) {
    const fs::path originals = fsutil::data_root() / "explore" / "originals";
    const ExploreVault v = stored();
    for (const ExploreItem& item : v.items) {
      SCOPED_TRACE(item.path);
      EXPECT_TRUE(fs::is_regular_file(item.path));
      if (item.path == foreign) continue;
      EXPECT_EQ(fs::path(item.path).parent_path(), originals);
      if (item.thumb_path) EXPECT_EQ(fs::path(*item.thumb_path).parent_path(), originals);
      if (fs::path(item.path).filename() != undecodable) {
        EXPECT_TRUE(item.color_hist) << "measured from the placed file";
      }
    }
    const std::set<std::string> files = file_names(originals);
    for (const std::string& name : kept) EXPECT_TRUE(files.contains(name)) << name << " was deleted";
    for (const std::string& name : gone) EXPECT_FALSE(files.contains(name)) << name << " was left";
  }

  test::ScopedKeychain keychain_;
};

TEST_F(ExploreRootsTest, EveryFileAnItemNamesIsKeptAndNamedOnTheRootTheApplicationRunsOn) {
  const struct Case {
    const char* what;
    // Builds the data root, changes it, and answers the root of the next start.
    std::function<void()> operate;
    std::string foreign;  // an item's path that must stay as it is
  } cases[] = {
      {"moved with mv",
       [&] {
         build(at("A"));
         fs::rename(at("A"), at("B"));
         use_root(at("B"));
       }},
      {"copied with cp -a",
       [&] {
         build(at("A"));
         ASSERT_EQ(std::system(("cp -a '" + at("A").string() + "' '" + at("B").string() + "'").c_str()), 0);
         use_root(at("B"));
       }},
      {"named through a link",
       [&] {
         build(at("A"));
         fs::create_directory_symlink(at("A"), at("L"));
         use_root(at("L"));
       }},
      {"a whole-vault save naming files placed in originals",
       [&] {
         use_root(at("A"));
         start();
         const fs::path originals = at("A") / "explore" / "originals";
         fs::create_directories(originals);
         ExploreVault v;
         for (int w : {30, 31}) {
           const std::string bytes = png(w);
           const std::string name = sha256_bytes(bytes).substr(0, 16) + ".png";
           test::spit(originals / name, bytes);
           v.items.push_back(ExploreItem{.id = name, .path = (originals / name).string(), .name = name,
                                         .content_hash = sha256_bytes(bytes), .created_at = "t"});
         }
         ASSERT_TRUE(save_vault_queued(v));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"A", "B", "L"}) fs::remove_all(at(name));
    c.operate();
    std::set<std::string> named;
    for (const ExploreItem& item : stored().items) named.insert(fs::path(item.path).filename().string());
    ASSERT_EQ(named.size(), 2u);
    start();
    check(named);
    // A second start reads nothing more and changes nothing.
    const std::string vault_text = test::slurp(vault_path());
    start();
    EXPECT_EQ(test::slurp(vault_path()), vault_text);
  }
}

// The identity migration of an installation whose images live in the legacy "ZORV" folder: the
// items name that folder; after the copy and the repairs they name the current folder's files.
// One file the copy lacks is taken from the legacy folder; a file another item names outside the
// legacy folders is never copied in.
TEST_F(ExploreRootsTest, AMigratedInstallationNamesItsCopiedImagesAndTakesAMissingOneFromTheLegacyFolder) {
  const test::ScopedVar home("HOME", (root() / "home").string());
  const test::ScopedVar xdg("XDG_DATA_HOME", home_base().string());
  const fs::path legacy = home_base() / "ZORV";
  const fs::path current = home_base() / fsutil::kBundleIdentifier;
  const fs::path foreign_dir = root() / "other" / "explore" / "originals";
  const std::string foreign_bytes = png(40);
  const fs::path foreign = foreign_dir / (sha256_bytes(foreign_bytes).substr(0, 16) + ".png");
  std::set<std::string> named;
  // The legacy installation, copied by the identity migration; one file the copy lacks (an
  // earlier build wrote it after its own copy).
  const auto arrange = [&] {
    fs::remove_all(root() / "home");
    fs::remove_all(root() / "other");
    build(legacy);
    test::spit(foreign, foreign_bytes);
    ExploreVault v = stored();
    v.items.push_back(ExploreItem{.id = "f", .path = foreign.string(), .name = "f", .created_at = "t"});
    ASSERT_TRUE(save_vault_raw(v));
    named.clear();
    for (const ExploreItem& item : v.items) {
      if (item.id != "f") named.insert(fs::path(item.path).filename().string());
    }
    ::unsetenv("ZORV_DATA_ROOT");
    ASSERT_TRUE(migrate::migrate_default_data_root());
    ASSERT_EQ(fsutil::data_root(), current);
    fs::remove(current / "explore" / "originals" / *named.begin());
  };
  const auto verify = [&] {
    check(named, {foreign.filename().string()}, foreign.string());
    bool kept_foreign = false;
    for (const ExploreItem& item : stored().items) kept_foreign = kept_foreign || item.path == foreign.string();
    EXPECT_TRUE(kept_foreign) << "a path outside the legacy folders stays as it is";
    EXPECT_EQ(file_names(legacy / "explore" / "originals").size(), 2u) << "the legacy folder is only read";
  };
  arrange();
  start();
  verify();

  // The placement killed before each of its steps (the copy from the legacy folder, the commit,
  // the record), then the next start.
  test::CrashSweep placement;
  placement.setup = arrange;
  placement.operation = [&] {
    const std::vector<fs::path> legacy_roots = {legacy};
    if (auto r = place_item_paths_on_root(current, legacy_roots); !r) throw r.error();
  };
  placement.recover = [&](const test::CrashPoint&) { start(); };
  placement.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(::testing::Message() << "placement killed before step " << at.step);
    verify();
  };
  EXPECT_GT(test::run_crash_sweep(placement), 3u);
}

// An import and a removal killed before each of their steps, then the next start: the import's
// copy is gone unless its item was committed; the removed item keeps its file or both are gone;
// the other files stay.
TEST_F(ExploreRootsTest, AKilledImportLosesOnlyItsOwnCopyAndAKilledRemovalKeepsItemAndFileTogether) {
  std::set<std::string> before;
  const auto setup = [&] {
    fs::remove_all(at("A"));
    build(at("A"));
    before = file_names(at("A") / "explore" / "originals");
  };
  // Bytes the header reader takes and the decoder refuses: a forked child must not start the
  // image library's worker threads, which the parent's own decodes left behind in no usable state.
  const std::string third = std::string("GIF89a\x02\x00\x02\x00", 10) + "killed import";
  const std::string third_name = sha256_bytes(third).substr(0, 16) + ".png";

  test::CrashSweep import;
  import.setup = setup;
  import.operation = [&] { import_one(third); };
  import.recover = [&](const test::CrashPoint&) { start(); };
  import.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(::testing::Message() << "import killed before step " << at.step);
    const bool committed = stored().items.size() == 3;
    if (at.completed) EXPECT_TRUE(committed);
    if (committed) {
      check(before, {}, {}, third_name);
      EXPECT_TRUE(file_names(fsutil::data_root() / "explore" / "originals").contains(third_name));
    } else {
      check(before, {third_name});
    }
    EXPECT_EQ(read_sync_state().value().copies_in_flight, std::vector<std::string>{});
  };
  EXPECT_GT(test::run_crash_sweep(import), 3u);

  test::CrashSweep removal;
  std::string removed_name;
  removal.setup = [&] {
    setup();
    removed_name = fs::path(stored().items[0].path).filename().string();
  };
  removal.operation = [&] {
    if (auto r = remove_item(stored().items[0].id); !r) throw r.error();
  };
  removal.recover = import.recover;
  removal.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(::testing::Message() << "removal killed before step " << at.step);
    const ExploreVault v = stored();
    const bool removed = v.items.size() == 1;
    if (at.completed) EXPECT_TRUE(removed);
    std::set<std::string> kept = before;
    if (removed) {
      kept.erase(removed_name);
      check(kept, {removed_name});
    } else {
      check(kept);
    }
  };
  EXPECT_GT(test::run_crash_sweep(removal), 3u);
}

}  // namespace
}  // namespace zorv::explore::relocate_test

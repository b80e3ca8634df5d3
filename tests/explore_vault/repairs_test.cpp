// The explore vault's start-up repairs: the per-project attribution (which items take which
// project, the marker, the log lines, a detached root, a crash in the middle) and the colour
// backfill (rounds of 32, which items are tried from which files, edits and account changes
// between the phases, a detached root, and the joinable thread stopped in the middle).

#include "explore_vault/repairs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "explore_vault/import.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::explore::repairs_test {
namespace {

namespace fs = std::filesystem;

// Common ground for both repairs: a test writes a vault, runs a repair on the live root or on
// another folder, and compares the file afterwards. The helpers build the smallest valid
// collections and items, and vault_writes() counts replacements of the vault file where the number
// of writes matters.
class ExploreRepairsTest : public test::TempRootTest {
 protected:
  fs::path vault_file() { return root() / "explore" / "vault.json"; }
  fs::path marker() { return root() / std::string(kPerProjectMarker); }
  // A vault that fails to load is reported and returned as an empty one, because a function with a
  // result cannot use ASSERT. Callers that index items rely on the load having worked.
  ExploreVault stored() {
    auto v = load_vault_raw();
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(ExploreVault{});
  }
  static ExploreCollection col(std::string id, std::optional<std::string> project) {
    return ExploreCollection{.id = std::move(id), .name = "C", .project_id = std::move(project), .created_at = "t"};
  }
  // updated_at stays unset, so finding it later proves that a repair changed the item.
  static ExploreItem item(std::string id, std::vector<std::string> cols, std::optional<std::string> project = {}) {
    ExploreItem i{.id = std::move(id), .path = "p", .name = "n", .created_at = "t"};
    i.collection_ids = std::move(cols);
    i.project_id = std::move(project);
    return i;
  }
  // The number of times the vault file was replaced during `run`.
  template <class F>
  static int vault_writes(F&& run) {
    failpoint::start_trace();
    run();
    int n = 0;
    for (const auto& r : failpoint::stop_trace()) {
      // A replacement of the vault shows up as a rename under this file name. Comparing the name
      // leaves out the renames of other files, such as the journal.
      n += r.step == failpoint::Step::Rename && fs::path(r.path).filename() == "vault.json";
    }
    return n;
  }
};

TEST_F(ExploreRepairsTest, SavedReferencesTakeTheProjectTheirCollectionsAgreeOn) {
  // "none" and "empty" must both count as having no project, and "dup" appears twice with
  // different projects to fix which one is used.
  const std::vector<ExploreCollection> cols = {col("a", "p1"), col("b", "p1"), col("c", "p2"), col("none", std::nullopt),
                                               col("empty", ""), col("dup", "p1"), col("dup", "p3")};
  // An item takes a project when those of its collections that have one agree. For i6, "none"
  // contributes nothing and "c" gives p2, so p2 is taken; for i2, p1 and p2 disagree and the item
  // stays without one. A project already set is kept.
  const struct Case {
    const char* what;
    ExploreItem item;
    std::optional<std::string> project;
  } cases[] = {
      {"two collections of one project", item("i1", {"a", "b"}), "p1"},
      {"collections of two projects", item("i2", {"a", "c"}), std::nullopt},
      {"collections without a project", item("i3", {"none", "empty"}), std::nullopt},
      {"unknown collection ids", item("i4", {"zz"}), std::nullopt},
      {"an empty project id", item("i5", {"c"}, ""), "p2"},
      {"one with a project and one without", item("i6", {"none", "c"}), "p2"},
      {"a project of its own", item("i7", {"a"}, "mine"), "mine"},
      {"a repeated collection id: the later wins", item("i8", {"dup"}), "p3"},
  };
  ExploreVault v;
  v.collections = cols;
  // Items go in at the index of their case; the loop after the repair pairs them by that index.
  for (const Case& c : cases) v.items.push_back(c.item);
  ASSERT_TRUE(save_vault_raw(v));

  test::LogCapture log("zorv_lib::explore", spdlog::level::info);
  run_per_project_migration(root());
  const ExploreVault after = stored();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(after.items[i].project_id, cases[i].project);
    // Only an item whose project changed may get a new time. i7 keeps its own project and
    // therefore has none.
    const bool changed = cases[i].project != cases[i].item.project_id;
    EXPECT_EQ(after.items[i].updated_at.has_value(), changed);
  }
  const std::string line = test::slurp(marker());
  // The four placed items are i1, i5, i6 and i8.
  EXPECT_TRUE(line.ends_with(" explore-vault-attributed placed=4\n")) << line;
  EXPECT_NE(log.text().find("explore: attributed 4 saved ref(s) to their project"), std::string::npos) << log.text();

  // With the marker there, the vault is not even read: an unreadable one draws no warning.
  test::spit(vault_file(), "{not json");
  // Listens to another logger than the capture above, the one on which an unreadable vault would
  // be reported.
  test::LogCapture quiet("zorv_lib::explore_vault", spdlog::level::warn);
  run_per_project_migration(root());
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(test::slurp(vault_file()), "{not json");
}

TEST_F(ExploreRepairsTest, NoVaultAFailedLoadAndADetachedRoot) {
  // No vault: the marker with 0 and no information line.
  {
    // The block ends the capture, so each part of the test sees only its own log lines.
    test::LogCapture log("zorv_lib::explore", spdlog::level::info);
    run_per_project_migration(root());
    EXPECT_TRUE(test::slurp(marker()).ends_with(" explore-vault-attributed placed=0\n"));
    EXPECT_EQ(log.text(), "");
  }
  // With the marker left in place the next run would stop at once and the failed load would never
  // be reached.
  fs::remove(marker());

  // A loader failure (the vault file is a folder): deferred, no marker, attributed next time.
  fs::create_directories(vault_file());
  {
    test::LogCapture log("zorv_lib::explore", spdlog::level::warn);
    run_per_project_migration(root());
    EXPECT_NE(log.text().find("explore: per-project attribution deferred: "), std::string::npos) << log.text();
    // A missing marker is what makes the next start try again.
    EXPECT_FALSE(fs::exists(marker()));
  }
  // Removes the folder, which is empty, so that a vault file can take its name.
  fs::remove(vault_file());
  ExploreVault v;
  v.collections = {col("a", "p1")};
  v.items = {item("i", {"a"})};
  ASSERT_TRUE(save_vault_raw(v));
  run_per_project_migration(root());
  EXPECT_EQ(stored().items[0].project_id, "p1");
  EXPECT_TRUE(fs::exists(marker()));

  // Another root: no account write (an account transition runs meanwhile), no journal read (the
  // journal here would not read), a timestamped backup beside its vault.
  const fs::path other = root() / "elsewhere";
  fs::create_directories(other / "explore");
  test::spit(other / "explore" / "vault.json", json::to_pretty(v));
  fs::create_directories(root() / "activity");
  test::spit(root() / "activity" / "explore-sync-state.json", "{broken");
  // The transition lasts as long as this variable, here to the end of the test, so the repair
  // below runs entirely inside it.
  const auto transition = account_boundary::begin_transition();
  const auto placed = migrate_attribute_vault_to_projects(other);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(*placed, 1u);
  EXPECT_EQ(fsutil::newest_backups(other / "explore" / "vault.json").size(), 1u);
  // Parsed straight from the file, because stored() reads the vault of the live root.
  EXPECT_EQ(json::from_text<ExploreVault>(test::slurp(other / "explore" / "vault.json"))->items[0].project_id, "p1");
}

// A repair that is the first vault operation after a start deletes no stored copy, on the live
// root or another one: files that no item names stay, unless an import that did not finish
// recorded them as its own (then the live root's repair removes them, and only them).
TEST_F(ExploreRepairsTest, ARepairDeletesOnlyTheCopiesOfAnImportThatDidNotFinish) {
  const fs::path originals = root() / "explore" / "originals";
  const fs::path mirror = root() / "explore" / "mirror";
  ExploreVault v;
  v.collections = {col("a", "p1")};
  v.items = {item("named", {"a"})};
  // Names a file in the originals folder, so that copy has an owner and must survive both repairs.
  v.items[0].path = "originals/named.jpg";
  // A histogram is already present, so the colour backfill has nothing to measure and does not
  // need the file to be a real image.
  v.items[0].color_hist = std::vector<float>{1.0f};
  const struct {
    const char* what;
    std::function<void(const fs::path&)> run;
  } repairs[] = {
      {"attribution", [](const fs::path& at) { ASSERT_TRUE(migrate_attribute_vault_to_projects(at)); }},
      {"colour backfill", [](const fs::path& at) { ASSERT_TRUE(migrate_backfill_color_embeds(at)); }},
  };
  for (const auto& repair : repairs) {
    SCOPED_TRACE(repair.what);
    // Everything is written again for each repair, since the one before it removed half.jpg and
    // emptied the journal.
    ASSERT_TRUE(save_vault_raw(v));
    test::spit(originals / "named.jpg", "image");
    test::spit(originals / "stray.jpg", "stray");
    test::spit(mirror / "stray.jpg", "stray");
    test::spit(originals / "half.jpg", "an import's copy");
    SyncState crashed;
    // This entry alone separates half.jpg from stray.jpg. No item names either file, but only the
    // recorded one may be deleted.
    crashed.copies_in_flight = {"originals/half.jpg"};
    ASSERT_TRUE(save_sync_state(crashed));

    const fs::path other = root() / "elsewhere";
    fs::create_directories(other / "explore");
    test::spit(other / "explore" / "vault.json", json::to_pretty(ExploreVault{}));
    // The other root comes first, while the recorded copy and its journal entry still exist. After
    // the live root's repair this check would have nothing left to protect.
    repair.run(other);
    EXPECT_TRUE(fs::exists(originals / "half.jpg")) << "another root's repair leaves the journal alone";

    repair.run(root());
    EXPECT_FALSE(fs::exists(originals / "half.jpg"));
    // The entry is cleared together with the file, so a later run cannot delete a new copy of the
    // same name.
    EXPECT_EQ(read_sync_state().value(), SyncState{});
    EXPECT_TRUE(fs::exists(originals / "stray.jpg"));
    EXPECT_TRUE(fs::exists(mirror / "stray.jpg"));
    EXPECT_TRUE(fs::exists(originals / "named.jpg"));
  }
}

TEST_F(ExploreRepairsTest, ACrashedAttributionLeavesTheVaultBeforeOrAfterAndTheMarkerOnlyAfter) {
  ExploreVault v;
  v.collections = {col("a", "p1")};
  v.items = {item("i", {"a"}), item("j", {"a"})};
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "explore");
    fs::remove_all(root() / "activity");
    // The marker lies directly under the root, outside both folders. Left over from a completed
    // run, it would turn every further run into one that does nothing.
    fs::remove(marker());
    ASSERT_TRUE(save_vault_raw(v));
  };
  sweep.operation = [&] { run_per_project_migration(root()); };
  // Recovery is an ordinary load and not a second repair, so the check sees what the killed run
  // itself achieved.
  sweep.recover = [&](const test::CrashPoint&) { ASSERT_TRUE(load_vault()); };
  sweep.check = [&](const test::CrashPoint& at) {
    const ExploreVault after = stored();
    // Both items are needed: a vault with only one of them attributed is neither done nor equal to
    // `v`, and fails.
    const bool done = after.items[0].project_id == "p1" && after.items[1].project_id == "p1";
    EXPECT_TRUE(done || after == v);
    // The reverse is allowed. A kill after the vault write and before the marker leaves a finished
    // vault without one, and the next start simply finds nothing to place.
    if (fs::exists(marker())) EXPECT_TRUE(done);
    if (at.completed) EXPECT_TRUE(done && fs::exists(marker()));
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

// ---------------------------------------------------------------------------------------------

class ExploreBackfillTest : public ExploreRepairsTest {
 protected:
  // A small PNG of its own colour per index.
  std::string image(int i) {
    // A file is made once per index and then reused, so saving the same vault again refers to the
    // same images.
    const fs::path p = root() / "images" / ("img-" + std::to_string(i) + ".png");
    if (!fs::exists(p)) {
      fs::create_directories(p.parent_path());
      // The width repeats every seven indexes: 0 and 7 both give 8 by 6. The `i` zero bytes
      // appended below keep the file contents apart.
      const auto png = testing::make_image(testing::FixtureFormat::Png, {.width = 8 + i % 7, .height = 6});
      EXPECT_TRUE(png);
      test::spit(p, *png + std::string(i, '\0'));  // trailing bytes: a content of its own
    }
    return p.string();
  }
  // The missing histogram is what marks an item as unmeasured. The hue is set to show that having
  // one does not exempt it.
  ExploreItem unmeasured(int i) {
    ExploreItem it{.id = "i" + std::to_string(i), .path = image(i), .name = "n", .created_at = "t"};
    it.hue = 1.0f;
    return it;
  }
  // The hooks are global and hold references to local variables of the test, so they must not
  // outlive it.
  void TearDown() override {
    set_backfill_between_phases_for_testing(nullptr);
    set_backfill_vault_read_for_testing(nullptr);
  }
};

TEST_F(ExploreBackfillTest, SeventyItemsAreMeasuredInRoundsOf32) {
  EXPECT_EQ(*migrate_backfill_color_embeds(root()), 0u);  // no vault
  EXPECT_FALSE(fs::exists(vault_file()));

  ExploreVault v;
  for (int i = 0; i < 70; ++i) v.items.push_back(unmeasured(i));
  ASSERT_TRUE(save_vault_raw(v));
  int rounds = 0;
  // The hook runs once per round, after the images are measured and before the results are
  // written.
  set_backfill_between_phases_for_testing([&] { ++rounds; });
  std::uint64_t count = 0;
  // 70 items make rounds of 32, 32 and 6, with one vault write for each.
  EXPECT_EQ(vault_writes([&] { count = *migrate_backfill_color_embeds(root()); }), 3);
  EXPECT_EQ(count, 70u);
  EXPECT_EQ(rounds, 3);
  for (const ExploreItem& item : stored().items) {
    ASSERT_TRUE(item.color_hist) << item.id;
    // The expected colour is computed from the same file, so the test depends on no fixed colour
    // value.
    EXPECT_EQ(item.color_hex, color_embed(item.path)->color_hex);
    EXPECT_TRUE(item.updated_at);
  }
  // Everything measured: one read, no write.
  EXPECT_EQ(vault_writes([&] { EXPECT_EQ(*migrate_backfill_color_embeds(root()), 0u); }), 0);

  // Through the thread: the log line with the count.
  ASSERT_TRUE(save_vault_raw(v));
  // The hook counts into a local variable, and from here on the rounds run on another thread.
  set_backfill_between_phases_for_testing(nullptr);
  test::LogCapture log("zorv_lib::explore", spdlog::level::info);
  run_color_embed_backfill(root());
  // Waits up to 60 seconds, 1200 times 50 ms, for the closing log line. Stopping the thread
  // earlier could cut the run short, and the count would not be 70.
  for (int i = 0; i < 1200 && log.text().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shutdown_color_backfill();
  EXPECT_NE(log.text().find("explore: recomputed colour data for 70 saved item(s)"), std::string::npos) << log.text();
}

// A run that found nothing left to measure records what it looked at; a later run on the same
// root, vault and originals reads no vault, and any change the record names sends it reading
// and measuring as before.
TEST_F(ExploreBackfillTest, AnUnchangedLibraryIsNotReadAgain) {
  int reads = 0;
  set_backfill_vault_read_for_testing([&] { ++reads; });
  // Resets `reads` before the call, so afterwards it tells whether this one run opened the vault.
  const auto run = [&](const fs::path& at) {
    reads = 0;
    auto count = migrate_backfill_color_embeds(at);
    EXPECT_TRUE(count) << count.error().message();
    return count.value_or(0);
  };
  ExploreVault v;
  for (int i = 0; i < 3; ++i) v.items.push_back(unmeasured(i));
  ASSERT_TRUE(save_vault_raw(v));
  // The originals folder is part of what the record covers, so it exists before the first run and
  // changes only when a case below changes it.
  fs::create_directories(root() / "explore" / "originals");
  EXPECT_EQ(run(root()), 3u);
  const fs::path record = root() / "explore" / std::string(kBackfillRecord);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(run(root()), 0u);
  EXPECT_EQ(reads, 0) << "unchanged: the vault is not opened";

  // Writes the file directly and not through the store, as an edit from outside would. Each index
  // may be used once, since the item's id comes from it.
  const auto add_by_hand = [&](int i) {
    ExploreVault now = stored();
    now.items.push_back(unmeasured(i));
    test::spit(vault_file(), json::to_pretty(now));
  };
  // `measured` is the count of the first run after the change. Zero means that the vault was read
  // again but held nothing to measure.
  const struct {
    const char* change;
    std::function<void()> make;
    std::uint64_t measured;
  } changes[] = {
      {"an item added by hand", [&] { add_by_hand(10); }, 1},
      {"the file replaced by another of the same size and time",
       [&] {
         // The last quoted n is the name of the last item. Changing that one letter to m keeps the
         // file the same length.
         std::string text = test::slurp(vault_file());
         struct stat before {};
         ASSERT_EQ(::stat(vault_file().c_str(), &before), 0);
         const auto at = text.rfind("\"n\"");
         ASSERT_NE(at, std::string::npos);
         text[at + 1] = 'm';
         test::spit(vault_file(), text);
         // Access and modification time are put back, in that order. The change time cannot be set
         // this way, so it still gives the new content away.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, vault_file().c_str(), times, 0), 0);
       },
       0},
      {"the record missing", [&] { fs::remove(record); }, 0},
      {"the record damaged", [&] { test::spit(record, "root nowhere\n"); }, 0},
      {"an original put back", [&] { test::spit(root() / "explore" / "originals" / "back.png", "x"); }, 0},
  };
  // The changes build on each other. The second run of each turn records the new state, so the
  // next change starts from a library that counts as unchanged.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    c.make();
    EXPECT_EQ(run(root()), c.measured);
    EXPECT_GT(reads, 0) << "changed: the vault is read";
    EXPECT_EQ(run(root()), 0u);
    EXPECT_EQ(reads, 0) << "recorded again";
  }
  for (const ExploreItem& item : stored().items) EXPECT_TRUE(item.color_hist) << item.id;

  // The same library under another root (moved or copied): read there, then recorded there.
  add_by_hand(11);
  const fs::path moved = root() / "moved";
  fs::create_directories(moved);
  // The copy carries along the record made for the first root, which must not be accepted here.
  // Item 11 was added but not yet measured, so the run on the new root counts 1; its image is
  // found because the path is absolute.
  fs::copy(root() / "explore", moved / "explore", fs::copy_options::recursive);
  EXPECT_EQ(run(moved), 1u);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(run(moved), 0u);
  EXPECT_EQ(reads, 0);
}

TEST_F(ExploreBackfillTest, WhichItemsAreTriedAndFromWhichFiles) {
  // Opening a fifo for reading blocks until something writes to it, so a repair that opened this
  // path would hang.
  ASSERT_EQ(::mkfifo((root() / "fifo.png").c_str(), 0600), 0);
  fs::create_directories(root() / "explore" / "rel");
  fs::copy_file(image(3), root() / "explore" / "rel" / "r.png");
  test::spit(root() / "text.png", "no image");
  ExploreVault v;
  ExploreItem missing{.id = "missing", .path = (root() / "gone.png").string(), .name = "n", .created_at = "t"};
  missing.thumb_path = (root() / "gone-thumb.jpg").string();
  ExploreItem text{.id = "text", .path = (root() / "text.png").string(), .name = "n", .created_at = "t"};
  // A relative path is taken from the explore folder, where rel/r.png was placed above.
  ExploreItem relative{.id = "relative", .path = "rel/r.png", .name = "n", .created_at = "t"};
  ExploreItem thumb{.id = "thumb", .path = (root() / "fifo.png").string(), .name = "n", .created_at = "t"};
  // The main path is the fifo, so the colour can only come from the thumbnail.
  thumb.thumb_path = image(5);
  ExploreItem done = unmeasured(6);
  // All zeros, yet present: an existing histogram is accepted whatever it holds, and the item is
  // left alone.
  done.color_hist = std::vector<float>(12, 0.0f);
  v.items = {missing, text, relative, thumb, done};
  ASSERT_TRUE(save_vault_raw(v));
  const auto count = [&] {
    // Runs on a thread of its own, so that a hang on the fifo is reported as a failure after 60
    // seconds.
    auto run = std::async(std::launch::async, [&] { return migrate_backfill_color_embeds(root()); });
    EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return run.get();
  }();
  ASSERT_TRUE(count) << count.error().message();
  // "relative" and "thumb" are measured. The first two have no readable image, and "done" needs
  // nothing.
  EXPECT_EQ(*count, 2u);
  const ExploreVault after = stored();
  // Compares the whole item, so a failed attempt may not even leave a new updated_at.
  EXPECT_EQ(after.items[0], missing);
  EXPECT_EQ(after.items[1], text);  // tried, and tried again by the next run
  EXPECT_EQ(after.items[2].color_hex, color_embed(image(3))->color_hex);
  EXPECT_EQ(after.items[3].color_hex, color_embed(image(5))->color_hex);
  EXPECT_EQ(after.items[4], done);
}

TEST_F(ExploreBackfillTest, EditsAndAccountChangesBetweenThePhases) {
  ExploreVault v;
  for (int i = 0; i < 40; ++i) v.items.push_back(unmeasured(i));
  ASSERT_TRUE(save_vault_raw(v));
  // An edit of one item's colour between the phases is kept and not counted.
  int round = 0;
  set_backfill_between_phases_for_testing([&] {
    // Only the first round is disturbed; the second, with the remaining 8 items, runs normally.
    if (round++ != 0) return;
    ExploreVault now = stored();
    // Item 0 has already been measured in this round, but the result is not yet stored. When the
    // write finds a histogram there it must leave it and not count the item, hence 39 of 40.
    now.items[0].color_hist = std::vector<float>{0.5f, 0.5f};
    ASSERT_TRUE(save_vault_queued(now));
  });
  auto count = migrate_backfill_color_embeds(root());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 39u);
  EXPECT_EQ(stored().items[0].color_hist, (std::vector<float>{0.5f, 0.5f}));

  // An account change between the phases of the second round ends the run with the deferred
  // warning; the first round stays written.
  ASSERT_TRUE(save_vault_raw(v));
  round = 0;
  set_backfill_between_phases_for_testing([&] {
    // The value before the increment is 1 in the second round, so the first 32 results are already
    // written when the account changes.
    if (round++ == 1) account_boundary::set_generation_for_testing(account_boundary::generation() + 1);
  });
  {
    test::LogCapture log("zorv_lib::explore", spdlog::level::warn);
    run_color_embed_backfill(root());
    for (int i = 0; i < 1200 && log.text().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The thread has to be finished before the vault is read below.
    shutdown_color_backfill();
    EXPECT_NE(log.text().find("explore: colour backfill deferred: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("account changed while an account-scoped operation was in flight"), std::string::npos)
        << log.text();
  }
  int measured = 0;
  for (const ExploreItem& item : stored().items) measured += item.color_hist.has_value();
  // 32 from the first round. The 8 of the second were measured but must not be written for a
  // changed account.
  EXPECT_EQ(measured, 32);

  // A detached root: no account write (a transition runs), backups beside its vault.
  const fs::path other = root() / "elsewhere";
  fs::create_directories(other / "explore");
  test::spit(other / "explore" / "vault.json", json::to_pretty(v));
  set_backfill_between_phases_for_testing(nullptr);
  const auto transition = account_boundary::begin_transition();
  count = migrate_backfill_color_embeds(other);
  ASSERT_TRUE(count) << count.error().message();
  // All 40 are measured in two rounds although a transition is under way, since this root belongs
  // to no account.
  EXPECT_EQ(*count, 40u);
  EXPECT_GE(fsutil::newest_backups(other / "explore" / "vault.json").size(), 1u);  // two writes within one stamp share one
}

TEST_F(ExploreBackfillTest, AShutdownInTheMiddleStopsPromptlyAndTheNextStartMeasuresTheRest) {
  ExploreVault v;
  for (int i = 0; i < 70; ++i) v.items.push_back(unmeasured(i));
  ASSERT_TRUE(save_vault_raw(v));
  std::promise<void> measuring;
  std::atomic<bool> told{false};
  set_backfill_between_phases_for_testing([&] {
    // A promise can be fulfilled only once, and a second attempt throws. The flag lets only the
    // first round report.
    if (!told.exchange(true)) measuring.set_value();
  });
  run_color_embed_backfill(root());
  // From here the first round is measured but perhaps not yet written, so the stop lands in the
  // middle of the run.
  ASSERT_EQ(measuring.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The stop runs on another thread so that its duration can be limited to 30 seconds.
  auto stop = std::async(std::launch::async, [] { shutdown_color_backfill(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  int measured = 0;
  for (const ExploreItem& item : stored().items) measured += item.color_hist.has_value();
  // At most two full rounds may be stored. The exact number depends on timing, but reaching 70
  // would mean that the stop was ignored.
  EXPECT_LE(measured, 64);
  set_backfill_between_phases_for_testing(nullptr);
  const auto rest = migrate_backfill_color_embeds(root());
  ASSERT_TRUE(rest);
  // What was written before the stop counts as done. With 32 stored, for instance, the next run
  // measures 38.
  EXPECT_EQ(static_cast<int>(*rest), 70 - measured);
}

}  // namespace
}  // namespace zorv::explore::repairs_test

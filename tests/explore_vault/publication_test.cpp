// Publication of shared-collection intents against the sync outbox of a signed-in data root: the
// head first and the journal rewritten after each accepted change, a failing outbox keeping its
// intent at the head, a signed-out root keeping everything, withdrawals without uploads, and the
// uploads that may leave the machine at all (regular files inside the explore root, no link).

#include "explore_vault/sync_state.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "explore_vault/edits.hpp"
#include "explore_vault/store.hpp"
#include "media_sync/drain.hpp"
#include "media_sync/fake_media_service.hpp"
#include "media_sync/queue.hpp"
#include "media_sync/queuing.hpp"
#include "media_sync/services.hpp"
#include "media_sync/spool.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/account_boundary.hpp"
#include "support/log_capture.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "sync/outbox.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::explore::publication_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ExplorePublicationTest : public test::SignedInTest {
 protected:
  // The changes queued for `org`, in order. A last line that a failed append left torn is no
  // change (the next append starts a line of its own).
  std::vector<sync::OutboxChange> outbox(const std::string& org) {
    std::vector<sync::OutboxChange> out;
    const fs::path path = sync::outbox_path(org).value();
    if (!fs::exists(path)) return out;
    std::istringstream lines(test::slurp(path));
    for (std::string line; std::getline(lines, line);) {
      if (auto change = sync::read_outbox_change(line)) out.push_back(std::move(*change));
    }
    return out;
  }
  static CollectionIntent intent(const std::string& org, const std::string& id, Json payload,
                                 std::vector<NamedUpload> uploads = {}) {
    return CollectionIntent{id, CollectionOwner{org, id}, std::move(payload), std::move(uploads)};
  }
  std::expected<std::size_t, AppError> publish(SyncState& s) {
    std::lock_guard lock(write_lock());
    return publish_pending_locked(s);
  }
};

const Json kPayload = {{"collection", {{"id", "x"}}}, {"items", Json::array()}};

TEST_F(ExplorePublicationTest, IntentsAreHandedOverHeadFirstAndKeptWhenTheOutboxFails) {
  SyncState s;
  s.pending = {intent("org-1", "a", kPayload), intent("org-2", "b", kPayload),
               intent("org-3", "c", nullptr, {{"/nowhere/c.png", "explorevault--c.png"}})};
  ASSERT_TRUE(save_sync_state(s));

  // Signed out: nothing moves.
  test::sign_out_of_sync();
  SyncState out_state = s;
  EXPECT_EQ(publish(out_state).value(), 0u);
  EXPECT_EQ(read_sync_state().value(), s);
  test::sign_in_for_sync();

  // The second workspace's outbox cannot be appended to (a folder stands at its path).
  const fs::path blocked = sync::outbox_path("org-2").value();
  fs::create_directories(blocked);
  SyncState first = s;
  const auto failed = publish(first);
  ASSERT_FALSE(failed);
  SyncState on_disk = read_sync_state().value();
  ASSERT_EQ(on_disk.pending.size(), 2u);
  EXPECT_EQ(on_disk.pending[0].local_id, "b");
  ASSERT_EQ(outbox("org-1").size(), 1u);
  const sync::OutboxChange change = outbox("org-1")[0];
  EXPECT_EQ(change.entity_type, "explore_collection");
  EXPECT_EQ(change.entity_id, "a");
  EXPECT_EQ(change.op, "upsert");
  EXPECT_EQ(change.summary, "Updated shared collection");
  EXPECT_TRUE(change.payload && json::json_equal(*change.payload, kPayload));

  // Unblocked: the rest in order; the withdrawal is a delete with no payload.
  fs::remove(blocked);
  EXPECT_EQ(publish(on_disk).value(), 2u);
  EXPECT_TRUE(read_sync_state().value().pending.empty());
  ASSERT_EQ(outbox("org-2").size(), 1u);
  ASSERT_EQ(outbox("org-3").size(), 1u);
  EXPECT_EQ(outbox("org-3")[0].op, "delete");
  EXPECT_FALSE(outbox("org-3")[0].payload.has_value() && !outbox("org-3")[0].payload->is_null());
}

TEST_F(ExplorePublicationTest, ACommitOfASharedCollectionReachesTheOutbox) {
  ASSERT_TRUE(workspace::update_settings([](types::Settings& st) { st.active_org_id = "org-1"; }));
  ExploreVault v;
  v.collections.push_back(ExploreCollection{.id = "b3", .name = "Street", .created_at = "t"});
  v.collections[0].shared_with_org = true;
  // The item's file is not on this machine: the change is published without its upload.
  ExploreItem item{.id = "i1", .path = "/gone/i1.png", .name = "n", .created_at = "t"};
  item.collection_ids = {"b3"};
  v.items.push_back(item);
  ASSERT_TRUE(save_vault_queued(v));
  EXPECT_TRUE(read_sync_state().value().pending.empty());
  const auto changes = outbox("org-1");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].entity_id, "b3");
  ASSERT_TRUE(changes[0].payload);
  EXPECT_EQ((*changes[0].payload)["items"][0]["media_name"], "explorevault--i1.png");
  EXPECT_EQ((*changes[0].payload)["collection"]["id"], "b3");
}

// A drain holding the media queue makes the named upload answer 409: the edit stands (success),
// the warning tells why, and the intent waits for the next pass. The commit holds the registry
// ownership lock meanwhile, so this also shows that the upload takes no lock that the drain holds
// while it waits.
TEST_F(ExplorePublicationTest, ABusyMediaQueueDefersPublicationAndTheEditStands) {
  ASSERT_TRUE(workspace::update_settings([](types::Settings& st) { st.active_org_id = "org-1"; }));
  media_sync::Services services;
  services.config = [] {
    return std::optional<media_sync::SyncConfig>(media_sync::SyncConfig{"http://127.0.0.1:9", "t", account_boundary::generation()});
  };
  services.spawn = [](std::move_only_function<void()>) { return false; };
  const media_sync::Services previous = media_sync::install_services(std::move(services));
  test::LogCapture log("zorv_lib::explore_vault", spdlog::level::warn);

  test::spit(explore_root() / "originals" / "i1.png", "png");
  ExploreVault v;
  v.collections.push_back(ExploreCollection{.id = "b3", .name = "Street", .created_at = "t"});
  v.collections[0].shared_with_org = true;
  ExploreItem item{.id = "i1", .path = "originals/i1.png", .name = "n", .created_at = "t"};
  item.collection_ids = {"b3"};
  v.items.push_back(item);

  std::promise<void> held, release;
  std::thread drain([&] {
    std::lock_guard queue(media_sync::upload_queue_mutex());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto saved = std::async(std::launch::async, [&] { return save_vault_queued(v); });
  const bool finished = saved.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  drain.join();
  (void)media_sync::install_services(previous);
  ASSERT_TRUE(finished) << "the commit waited for the media queue";
  const auto result = saved.get();
  EXPECT_TRUE(result) << result.error().message();
  const SyncState s = read_sync_state().value();
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].uploads, (std::vector<NamedUpload>{{"originals/i1.png", "explorevault--i1.png"}}));
  EXPECT_EQ(load_vault().value(), v);
  EXPECT_NE(log.text().find(std::string(media_sync::kQueueBusy)), std::string::npos) << log.text();
  EXPECT_TRUE(outbox("org-1").empty());
}

// A change to a shared collection saved, signed in, with media sync configured (its drains never
// start, so uploads stay queued): the old vault shares "b3" with one image, the new one renames
// it and adds a second image. Whatever kills or fails the save, once the next load ran (the
// recovery) the vault is the old or the new one; the new one stands exactly when its change is
// in the journal or in the outbox, and a change in the outbox had its new image queued first.
class ExploreSharedSaveTest : public ExplorePublicationTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(workspace::update_settings([](types::Settings& st) { st.active_org_id = "org-1"; }));
    media_sync::Services services;
    services.config = [] {
      return std::optional<media_sync::SyncConfig>(
          media_sync::SyncConfig{"http://127.0.0.1:9", "t", account_boundary::generation()});
    };
    services.spawn = [](std::move_only_function<void()>) { return false; };
    previous_ = media_sync::install_services(std::move(services));

    old_vault_.collections.push_back(
        ExploreCollection{.id = "b3", .name = "Street", .created_at = "t"});
    old_vault_.collections[0].shared_with_org = true;
    old_vault_.items.push_back(member("i1"));
    new_vault_ = old_vault_;
    new_vault_.collections[0].name = "Street 2";
    new_vault_.items.push_back(member("i2"));
  }
  void TearDown() override { (void)media_sync::install_services(previous_); }

  static ExploreItem member(const std::string& id) {
    ExploreItem item{.id = id, .path = "originals/" + id + ".png", .name = id, .created_at = "t"};
    item.collection_ids = {"b3"};
    return item;
  }
  // The media names queued for org-1, in order (the queue and a staged sending file).
  std::vector<std::string> queued_media() {
    std::vector<std::string> out;
    const auto [queue, sending] = media_sync::upload_queue_paths(root(), "org-1").value();
    for (const fs::path& f : {sending, queue}) {
      if (!fs::exists(f)) continue;
      const auto uploads = media_sync::read_uploads(f);
      EXPECT_TRUE(uploads) << uploads.error().message();
      if (uploads)
        for (const auto& u : *uploads) out.push_back(u.media_name);
    }
    return out;
  }
  bool new_change_queued() {
    for (const sync::OutboxChange& c : outbox("org-1")) {
      if (c.payload && (*c.payload)["collection"]["name"] == "Street 2") return true;
    }
    return false;
  }
  static bool new_change_pending(const SyncState& s) {
    return std::any_of(s.pending.begin(), s.pending.end(), [](const CollectionIntent& i) {
      return i.payload.is_object() && i.payload["collection"]["name"] == "Street 2";
    });
  }
  void reset() {
    std::error_code ec;
    fs::remove_all(root() / "explore", ec);
    for (const auto& e : fs::directory_iterator(root() / "activity", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("org-1.") || name.starts_with("explore-sync-state")) {
        fs::remove_all(e.path(), ec);
      }
    }
    for (const char* id : {"i1", "i2"}) {
      test::spit(explore_root() / "originals" / (std::string(id) + ".png"), id);
    }
    test::ok_or_throw(save_vault_queued(old_vault_));
  }
  // What the files hold once the recovery ran.
  void check_recovered(const std::string& where, bool completed, bool faulted) {
    SCOPED_TRACE(where);
    const auto state = read_sync_state();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_FALSE(state->vault_write_pending()) << "the next load finishes a pending write";
    const auto on_disk = load_vault_raw();
    ASSERT_TRUE(on_disk) << on_disk.error().message();
    ASSERT_TRUE(*on_disk == old_vault_ || *on_disk == new_vault_);
    const bool is_new = *on_disk == new_vault_;
    EXPECT_EQ(is_new, new_change_pending(*state) || new_change_queued());
    if (new_change_queued()) {
      const std::vector<std::string> media = queued_media();
      EXPECT_NE(std::find(media.begin(), media.end(), "explorevault--i2.png"), media.end());
    }
    if (completed && !faulted) {
      EXPECT_TRUE(is_new);
      EXPECT_TRUE(new_change_queued());
      EXPECT_TRUE(state->pending.empty());
    }
    // The vault file itself reads, without falling back to a backup.
    EXPECT_TRUE(json::from_text<ExploreVault>(test::slurp(root() / "explore" / "vault.json")));
  }
  test::CrashSweep sweep() {
    test::CrashSweep sweep;
    sweep.setup = [this] { reset(); };
    sweep.operation = [this] { test::ok_or_throw(save_vault_queued(new_vault_)); };
    sweep.recover = [](const test::CrashPoint&) { (void)load_vault(); };
    sweep.check = [this](const test::CrashPoint& at) {
      check_recovered("kill before step " + std::to_string(at.step) + ", fault at step " +
                          std::to_string(at.fault_step) + " errno " +
                          std::to_string(at.fault_error),
                      at.completed, at.fault_step != 0);
    };
    return sweep;
  }

  ExploreVault old_vault_;
  ExploreVault new_vault_;

 private:
  media_sync::Services previous_;
};

TEST_F(ExploreSharedSaveTest, ACrashedSaveLeavesTheOldVaultOrTheNewOneWithItsChange) {
  EXPECT_GT(test::run_crash_sweep(sweep()), 5u);
}

// The load that finishes the pending write is killed too; the load after it still finishes it.
TEST_F(ExploreSharedSaveTest, ACrashWhileTheNextLoadFinishesTheWriteIsFinishedByTheOneAfter) {
  EXPECT_GT(test::run_recovery_crash_sweep(sweep(), 2), 0u);
}

TEST_F(ExploreSharedSaveTest, ADiskErrorThenACrashLeavesTheOldVaultOrTheNewOne) {
  EXPECT_GT(test::run_fault_crash_sweep(sweep(), 2, {ENOSPC, EIO}), 0u);
}

// In-process: a save whose kth durable step fails. An error is answered only while the old vault
// is what every reader sees (no commit record in the journal, the old vault loaded next), so a
// retry never doubles; once the commit record stands the save answers success, and when its
// vault write failed the next load finishes it. Either way the next load gives the old vault or
// the new one with its change recorded. A failure once both files are written (publication)
// answers success and leaves the change pending or queued.
TEST_F(ExploreSharedSaveTest, AnErrorIsAnsweredOnlyWhileTheOldVaultStandsAndSuccessOnceRecorded) {
  test::FaultSweep faults;
  faults.setup = [this] { reset(); };
  faults.operation = [this] { test::ok_or_throw(save_vault_queued(new_vault_)); };
  std::size_t kept_old = 0;
  std::size_t finished_from_snapshot = 0;
  faults.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string where = "errno " + std::to_string(at.error) + " at step " +
                              std::to_string(at.step);
    const auto state = read_sync_state();
    ASSERT_TRUE(state) << where << ": " << state.error().message();
    const bool snapshot = state->vault_write_pending();
    if (failure) EXPECT_FALSE(snapshot) << where << ": an error answered over a commit record";
    const auto loaded = load_vault();
    ASSERT_TRUE(loaded) << where << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, failure ? old_vault_ : new_vault_) << where;
    if (!failure && snapshot) ++finished_from_snapshot;
    if (failure) ++kept_old;
    check_recovered(where, at.completed, !at.completed);
  };
  EXPECT_GT(test::run_fault_sweep(faults), 5u);
  EXPECT_GT(kept_old, 0u) << "no failure kept the old vault";
  EXPECT_GT(finished_from_snapshot, 0u) << "no success left the vault write to the next load";
}

// Uploads leave only for an upsert, and only files the explore root holds: a missing file, a file
// elsewhere and a link are skipped while the change is still published.
TEST_F(ExploreSharedSaveTest, OnlyAnUpsertQueuesUploadsAndOnlyOfFilesInsideTheExploreRoot) {
  const fs::path originals = explore_root() / "originals";
  test::spit(originals / "good.png", "png");
  test::spit(root() / "secret.key", "key");
  fs::create_symlink(root() / "secret.key", originals / "link.png");
  SyncState s;
  s.pending = {intent("org-1", "up", kPayload,
                      {{(originals / "gone.png").string(), "explorevault--gone.png"},
                       {(root() / "secret.key").string(), "explorevault--secret.key"},
                       {(originals / "link.png").string(), "explorevault--link.png"},
                       {"originals/good.png", "explorevault--good.png"}}),
               intent("org-1", "down", nullptr, {{"originals/good.png", "explorevault--down.png"}})};
  ASSERT_TRUE(save_sync_state(s));
  EXPECT_EQ(publish(s).value(), 2u);
  EXPECT_EQ(queued_media(), std::vector<std::string>{"explorevault--good.png"});
  const auto changes = outbox("org-1");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].entity_id, "up");
  EXPECT_EQ(changes[0].op, "upsert");
  EXPECT_EQ(changes[1].entity_id, "down");
  EXPECT_EQ(changes[1].op, "delete");
  EXPECT_TRUE(read_sync_state().value().pending.empty());
}

// A merged vault file that shares a collection whose items name files outside the vault's own
// folders (a key elsewhere, the data root's settings, the vault file, a link and a linked folder
// inside originals): the change is published with only the vault's own image queued, and no byte
// of any other file is copied anywhere under the data root.
TEST_F(ExploreSharedSaveTest, AMergedSharedCollectionNamingOutsideFilesSendsNoneOfTheirBytes) {
  reset();
  const std::string marker = "OUTSIDE-MARKER-7f3a";
  const fs::path outside = root() / "outside";
  const fs::path originals = explore_root() / "originals";
  test::spit(outside / "id_rsa", marker + " key");
  test::spit(outside / "pictures" / "p.png", marker + " picture");
  test::spit(root() / "settings-copy.json", marker + " settings");
  fs::create_symlink(outside / "id_rsa", originals / "link.png");
  fs::create_directory_symlink(outside / "pictures", originals / "linked");
  test::spit(originals / "good.png", "good image");
  ExploreVault imported;
  imported.collections.push_back(ExploreCollection{.id = "m1", .name = "Merged", .created_at = "t"});
  imported.collections[0].shared_with_org = true;
  const std::vector<std::string> paths = {
      (outside / "id_rsa").string(),      (root() / "settings-copy.json").string(),
      (explore_root() / "vault.json").string(), (originals / "link.png").string(),
      (originals / "linked" / "p.png").string(), "originals/../../settings-copy.json",
      (originals / "good.png").string()};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ExploreItem item{.id = "x" + std::to_string(i), .path = paths[i], .name = "n", .created_at = "t"};
    item.content_hash = "hash" + std::to_string(i);
    item.collection_ids = {"m1"};
    imported.items.push_back(std::move(item));
  }
  const auto merged = merge_imported_vault(imported);
  ASSERT_TRUE(merged) << merged.error().message();

  // The old vault's own image was queued by reset(); of the merged items only the vault's file.
  EXPECT_EQ(queued_media(), (std::vector<std::string>{"explorevault--i1.png", "explorevault--x6.png"}));
  bool published = false;
  for (const sync::OutboxChange& c : outbox("org-1")) {
    if (c.entity_id == "m1") published = published || (c.payload && (*c.payload)["items"].size() == paths.size());
  }
  EXPECT_TRUE(published);
  EXPECT_TRUE(read_sync_state().value().pending.empty());
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    if (fs::equivalent(e.path().parent_path(), outside) || e.path().parent_path() == outside / "pictures" ||
        e.path() == root() / "settings-copy.json") {
      continue;
    }
    EXPECT_EQ(test::slurp(e.path()).find(marker), std::string::npos) << e.path();
  }
}

// A shared collection of three images whose publication waits: saved while media sync could not
// be reached, one upload already queued by a publication killed before it handed the change over,
// the queue busy for the first passes, the loopback media service refusing uploads for twenty
// passes and then accepting. Each pass is a reconcile (publication) and a drain, with every
// drain the publication starts run to its end before the pass is checked. All along each image
// has at most one queue entry and one spooled copy, and the change is handed over once.
TEST_F(ExplorePublicationTest, AWaitingPublicationQueuesEachImageOnceAndPublishesOnce) {
  ASSERT_TRUE(workspace::update_settings([](types::Settings& st) { st.active_org_id = "org-1"; }));
  media_sync::test_support::FakeMediaService service;
  std::atomic<bool> refusing{true};
  service.set_script([&](const test::RecordedRequest& r, int) -> std::optional<test::FakeResponse> {
    if (refusing && r.method == "POST") return test::FakeResponse::text(503, "");
    return std::nullopt;
  });
  std::atomic<bool> reachable{false};
  std::mutex drains_mu;
  std::vector<std::thread> drains;
  media_sync::Services services;
  services.config = [&]() -> std::optional<media_sync::SyncConfig> {
    if (!reachable) return std::nullopt;
    return media_sync::SyncConfig{service.base(), "tok", account_boundary::generation()};
  };
  services.spawn = [&](std::move_only_function<void()> job) {
    std::lock_guard lock(drains_mu);
    drains.emplace_back([job = std::move(job)]() mutable { job(); });
    return true;
  };
  const media_sync::Services previous = media_sync::install_services(std::move(services));
  const auto join_drains = [&] {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(drains_mu);
      running.swap(drains);
    }
    for (std::thread& t : running) t.join();
  };

  ExploreVault v;
  v.collections.push_back(ExploreCollection{.id = "b3", .name = "Street", .created_at = "t"});
  v.collections[0].shared_with_org = true;
  const std::vector<std::string> names = {"explorevault--i1.png", "explorevault--i2.png", "explorevault--i3.png"};
  for (const char* id : {"i1", "i2", "i3"}) {
    test::spit(explore_root() / "originals" / (std::string(id) + ".png"), std::string("image ") + id);
    ExploreItem item{.id = id, .path = "originals/" + std::string(id) + ".png", .name = id, .created_at = "t"};
    item.collection_ids = {"b3"};
    v.items.push_back(item);
  }
  ASSERT_TRUE(save_vault_queued(v));
  ASSERT_EQ(read_sync_state().value().pending.size(), 1u);
  reachable = true;
  ASSERT_TRUE(media_sync::queue_named_upload("org-1", explore_root() / "originals" / "i1.png", names[0]).value());
  join_drains();

  const auto [queue, sending] = media_sync::upload_queue_paths(root(), "org-1").value();
  const fs::path spool = media_sync::upload_spool_dir(root(), "org-1").value();
  const auto entries = [&] {
    std::map<std::string, int> out;
    for (const fs::path& f : {queue, sending}) {
      if (!fs::exists(f)) continue;
      const std::vector<media_sync::PendingMediaUpload> list = media_sync::read_uploads(f).value();
      for (const auto& u : list) ++out[u.media_name];
    }
    return out;
  };
  const auto spooled = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const auto changes = [&] {
    std::size_t n = 0;
    for (const sync::OutboxChange& c : outbox("org-1")) n += c.entity_id == "b3";
    return n;
  };
  const media_sync::SyncConfig config{service.base(), "tok", account_boundary::generation()};
  for (int pass = 0; pass < 25; ++pass) {
    SCOPED_TRACE(::testing::Message() << "pass " << pass);
    refusing = pass < 20;
    std::promise<void> held;
    std::promise<void> release;
    std::thread busy;
    if (pass < 4) {  // another drain holds the queue while this pass publishes
      busy = std::thread([&] {
        std::lock_guard queue_lock(media_sync::upload_queue_mutex());
        held.set_value();
        release.get_future().wait();
      });
      held.get_future().wait();
    }
    try {
      (void)reconcile_sync_intents_at(account_boundary::generation());
      EXPECT_GE(pass, 4);
    } catch (const AppError& e) {
      EXPECT_LT(pass, 4) << e.message();
      EXPECT_NE(e.message().find(std::string(media_sync::kQueueBusy)), std::string::npos) << e.message();
    }
    if (busy.joinable()) {
      release.set_value();
      busy.join();
    }
    join_drains();
    (void)media_sync::drain_pending_uploads(config, "org-1");

    std::size_t held_entries = 0;
    for (const auto& [name, n] : entries()) {
      EXPECT_EQ(n, 1) << name;
      held_entries += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(spooled(), held_entries);
    EXPECT_EQ(changes(), pass < 4 ? 0u : 1u);
    EXPECT_EQ(read_sync_state().value().pending.empty(), pass >= 4);
    if (pass >= 4 && pass < 20) EXPECT_EQ(held_entries, 3u);
  }
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(spooled(), 0u);
  std::multiset<std::string> uploaded;
  for (const auto& [intent, up] : service.uploads()) {
    if (up.bytes.size() == up.length) uploaded.insert(up.bytes);
  }
  EXPECT_EQ(uploaded, (std::multiset<std::string>{"image i1", "image i2", "image i3"}));
  EXPECT_EQ(changes(), 1u);
  join_drains();
  (void)media_sync::install_services(previous);
}

TEST_F(ExplorePublicationTest, ThreeAcceptedIntentsLeaveInOrderWithTheJournalRewrittenAfterEach) {
  SyncState s;
  s.pending = {intent("org-1", "a", kPayload), intent("org-1", "b", nullptr),
               intent("org-1", "c", kPayload)};
  ASSERT_TRUE(save_sync_state(s));
  failpoint::start_trace();
  EXPECT_EQ(publish(s).value(), 3u);
  std::size_t journal_writes = 0;
  for (const failpoint::StepRecord& r : failpoint::stop_trace()) {
    if (r.step == failpoint::Step::Rename &&
        fs::path(r.path).filename() == "explore-sync-state.json") {
      ++journal_writes;
    }
  }
  EXPECT_EQ(journal_writes, 3u);
  std::vector<std::string> order;
  for (const sync::OutboxChange& c : outbox("org-1")) order.push_back(c.entity_id + ":" + c.op);
  EXPECT_EQ(order, (std::vector<std::string>{"a:upsert", "b:delete", "c:upsert"}));
  EXPECT_EQ(read_sync_state().value(), SyncState{});
}

TEST_F(ExplorePublicationTest, OnlyRegularFilesInsideTheExploreRootMayBeUploaded) {
  const fs::path explore = explore_root();
  test::spit(explore / "originals" / "a.png", "png");
  test::spit(root() / "secret.key", "key");
  fs::create_symlink(root() / "secret.key", explore / "originals" / "link.png");
  fs::create_directory_symlink(root(), explore / "via");
  fs::create_directories(explore / "dir.png");

  EXPECT_EQ(publishable_upload((explore / "originals" / "a.png").string()),
            explore / "originals" / "a.png");
  EXPECT_EQ(publishable_upload("originals/a.png"), explore / "originals" / "a.png");
  for (const std::string& path :
       {(root() / "secret.key").string(), (explore / "originals" / "link.png").string(),
        (explore / "via" / "secret.key").string(), std::string("../secret.key"),
        (explore / "originals" / ".." / ".." / "secret.key").string(),
        (explore / "dir.png").string(), std::string(""), (explore / "missing.png").string()}) {
    EXPECT_EQ(publishable_upload(path), std::nullopt) << path;
  }
}

}  // namespace
}  // namespace zorv::explore::publication_test

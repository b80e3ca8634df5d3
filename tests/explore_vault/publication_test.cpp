// Publication of shared-collection intents against the sync outbox of a signed-in data root: the
// head first and the journal rewritten after each accepted change, a failing outbox keeping its
// intent at the head, a signed-out root keeping everything, withdrawals without uploads, and the
// uploads that may leave the machine at all (regular files inside the explore root, no link).

#include "explore_vault/sync_state.hpp"

#include <algorithm>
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

#include "explore_vault/store.hpp"
#include "media_sync/queue.hpp"
#include "media_sync/queuing.hpp"
#include "media_sync/services.hpp"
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
  // The changes queued for `org`, in order.
  std::vector<sync::OutboxChange> outbox(const std::string& org) {
    std::vector<sync::OutboxChange> out;
    const fs::path path = sync::outbox_path(org).value();
    if (!fs::exists(path)) return out;
    std::istringstream lines(test::slurp(path));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(sync::read_outbox_change(line).value());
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

// A crash anywhere in the save of a change to a shared collection, then the next load: the vault
// is the old or the new one, and once the new one is on disk or in the journal its change is in
// the journal or in the outbox.
TEST_F(ExplorePublicationTest, ACrashedSaveLeavesTheOldVaultOrTheNewOneWithItsChange) {
  ASSERT_TRUE(workspace::update_settings([](types::Settings& st) { st.active_org_id = "org-1"; }));
  ExploreVault old_vault;
  old_vault.collections.push_back(ExploreCollection{.id = "b3", .name = "Street", .created_at = "t"});
  old_vault.collections[0].shared_with_org = true;
  ExploreVault new_vault = old_vault;
  new_vault.collections[0].name = "Street 2";
  const fs::path vault_file = root() / "explore" / "vault.json";
  const fs::path outbox_file = sync::outbox_path("org-1").value();
  auto new_change_queued = [&] {
    for (const sync::OutboxChange& c : outbox("org-1")) {
      if (c.payload && (*c.payload)["collection"]["name"] == "Street 2") return true;
    }
    return false;
  };
  auto new_change_pending = [&](const SyncState& s) {
    return std::any_of(s.pending.begin(), s.pending.end(), [](const CollectionIntent& i) {
      return i.payload.is_object() && i.payload["collection"]["name"] == "Street 2";
    });
  };

  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "explore");
    fs::remove(root() / "activity" / "explore-sync-state.json");
    fs::remove(outbox_file);
    test::ok_or_throw(save_vault_queued(old_vault));
  };
  sweep.operation = [&] { test::ok_or_throw(save_vault_queued(new_vault)); };
  sweep.recover = [&](const test::CrashPoint&) { (void)load_vault(); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    const auto state = read_sync_state();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_FALSE(state->vault) << "the next load finishes a pending write";
    const ExploreVault on_disk = load_vault_raw().value();
    ASSERT_TRUE(on_disk == old_vault || on_disk == new_vault);
    if (on_disk == new_vault) {
      EXPECT_TRUE(new_change_pending(*state) || new_change_queued());
    }
    if (at.completed) {
      EXPECT_EQ(on_disk, new_vault);
      EXPECT_TRUE(new_change_queued());
      EXPECT_TRUE(state->pending.empty());
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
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

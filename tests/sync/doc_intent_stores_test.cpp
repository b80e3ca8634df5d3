// The board, comment and shot-list stores saving through the project document intents: crashes
// at every step of a save and of the recovery pass after it, saves racing recovery passes, and
// the silent writers of pulled and guest changes, which must leave the sync files alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/comments.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/doc_intent.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync_doc_intent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class DocIntentStoresTest : public test::SignedInTest {
 protected:
  DocIntentStoresTest() {
    reg.orgs.push_back(types::Org{"w1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
    for (const char* id : {"p1", "p2"}) {
      types::Project p;
      p.id = id;
      p.title = std::string("Film ") + id;
      p.status = "Active";
      p.created_at = "2026-01-03T00:00:00+00:00";
      p.org_id = "w1";
      reg.projects.push_back(p);
    }
    registry::save_registry_unchecked(reg);
  }
  fs::path outbox() const { return root() / "activity" / "w1.outbox.jsonl"; }
  std::vector<Json> queued() const {
    std::vector<Json> out;
    std::istringstream in(test::slurp(outbox()));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Every intent file and the outbox, byte for byte.
  std::vector<std::string> sync_files() const {
    std::vector<std::string> out{test::slurp(outbox())};
    for (const char* project : {"p1", "p2"}) {
      for (std::string_view kind : {kBoard, kComments, kShotlists}) {
        const fs::path file = paths(project, kind).intents;
        out.push_back(fs::exists(file) ? test::slurp(file) : "(none)");
      }
    }
    return out;
  }

  test::ScopedSyncServices services;
  types::Registry reg;
};

board::Board old_board() {
  board::Board b;
  b.version = 1;
  b.updated_at = "2026-01-01T00:00:00+00:00";
  b.groups["old"] = "red";
  return b;
}

struct StoreCase {
  std::string name;
  std::string_view kind;
  std::string old_doc;
  std::function<void()> save;
  std::string marker;  // a text only the saved document holds
};

std::vector<StoreCase> store_cases() {
  return {
      {"board save", kBoard, json::to_pretty(old_board()),
       [] {
         board::mutate_board("p1", [](board::Board& b) {
           b.groups["fresh"] = "blue";
           return true;
         });
       },
       "\"fresh\""},
      {"comment add", kComments, "{\n  \"comments\": []\n}",
       [] {
         (void)registry::comments::add("p1", "asset", "a1", std::nullopt, "fresh remark",
                                       std::nullopt, std::nullopt, std::nullopt);
       },
       "fresh remark"},
      {"shot-list save", kShotlists, "[]",
       [] {
         types::Shotlist list;
         list.id = "s1";
         list.title = "fresh list";
         list.updated_at = timefmt::now_rfc3339();
         (void)shotlist::save_inner("p1", {list}, std::nullopt);
       },
       "fresh list"},
  };
}

// A crash anywhere in a save, or in the recovery pass after it: the document is the old or the
// new one, a new one reached the outbox with exactly its content and an old one did not, and no
// intent file is left once a pass has run.
TEST_F(DocIntentStoresTest, ACrashInASaveOrItsRecoveryNeitherLosesNorInventsAChange) {
  for (const StoreCase& c : store_cases()) {
    SCOPED_TRACE(c.name);
    const Paths at = paths("p1", c.kind);
    std::size_t repeated = 0;
    test::CrashSweep sweep;
    sweep.setup = [&] {
      fs::remove_all(workspace::project_dir_path("p1"));
      fs::remove(outbox());
      test::spit(at.document, c.old_doc);
    };
    sweep.operation = c.save;
    sweep.recover = [&](const test::CrashPoint&) {
      (void)reconcile_pending_at(account_boundary::generation());
    };
    sweep.check = [&](const test::CrashPoint& point) {
      SCOPED_TRACE(point.step);
      const std::string on_disk = test::slurp(at.document);
      const bool saved = on_disk.find(c.marker) != std::string::npos;
      if (!saved) EXPECT_EQ(on_disk, c.old_doc);
      if (point.completed) EXPECT_TRUE(saved);
      const std::vector<Json> lines = queued();
      if (!saved) EXPECT_TRUE(lines.empty());
      else ASSERT_FALSE(lines.empty());
      // A crash after the append but before the intent went queues the same document again:
      // the upsert of a whole document is idempotent, a lost one would not be.
      if (lines.size() > 1) ++repeated;
      for (const Json& line : lines) {
        EXPECT_EQ(line["entity_type"], c.kind);
        EXPECT_EQ(line["summary"], "Updated " + std::string(c.kind));
        EXPECT_TRUE(json::json_equal(line["payload"], Json::parse(on_disk)));
      }
      EXPECT_FALSE(fs::exists(at.intents));
    };
    EXPECT_GT(test::run_recovery_crash_sweep(sweep, 2), 10u);
    RecordProperty(c.name + " runs queued twice", static_cast<int>(repeated));
  }
}

TEST_F(DocIntentStoresTest, SavesRacingRecoveryPassesQueueEveryVersionOnceInOrder) {
  std::mutex written_mutex;
  std::vector<std::string> written;
  std::atomic<bool> saving{true};
  std::atomic<int> failures{0};
  std::thread recovery([&] {
    while (saving.load()) {
      try {
        (void)reconcile_pending_at(account_boundary::generation());
      } catch (const std::exception&) {
        ++failures;
      }
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        try {
          const board::Board now = board::mutate_board_with_snapshot("p1", [&](board::Board& b) {
            b.groups["t" + std::to_string(t)] = std::to_string(i);
            return true;
          });
          std::lock_guard lock(written_mutex);
          written.push_back(json::to_pretty(now));
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& s : savers) s.join();
  saving = false;
  recovery.join();
  EXPECT_EQ(failures.load(), 0);

  const std::vector<Json> lines = queued();
  ASSERT_EQ(lines.size(), written.size());
  std::uint64_t last_version = 0;
  for (const Json& line : lines) {
    const std::uint64_t version = line["payload"]["version"].get<std::uint64_t>();
    EXPECT_GT(version, last_version);
    last_version = version;
    const bool was_on_disk = std::any_of(written.begin(), written.end(), [&](const std::string& w) {
      return json::json_equal(Json::parse(w), line["payload"]);
    });
    EXPECT_TRUE(was_on_disk) << line["payload"].dump();
  }
  const fs::path file = paths("p1", kBoard).document;
  EXPECT_TRUE(json::json_equal(lines.back()["payload"], Json::parse(test::slurp(file))));
  EXPECT_FALSE(fs::exists(paths("p1", kBoard).intents));
}

// Pulled and guest changes, and the one-time board repair, are written past the intents: the
// outbox, every intent file and the local-mutation count stay as they were, even while a local
// save of the same document waits.
TEST_F(DocIntentStoresTest, SilentWritersAndTheBoardRepairLeaveTheSyncFilesAlone) {
  for (const StoreCase& c : store_cases()) c.save();
  test::sign_out_of_sync();
  for (const StoreCase& c : store_cases()) c.save();
  test::sign_in_for_sync();
  const std::vector<std::string> before = sync_files();
  ASSERT_EQ(queued().size(), 3u);
  ASSERT_NE(before[1], "(none)");  // p1's board waits
  const std::uint64_t mutations = registry::local_mutation_revision().load();

  int checks = 0;
  EXPECT_TRUE(board::mutate_silent_checked("p1", [&] { ++checks; }, [](board::Board& b) {
    b.groups["pulled"] = "green";
    return true;
  }));
  EXPECT_TRUE(registry::comments::mutate_silent_checked(
      "p1", [&] { ++checks; }, [](registry::comments::CommentData& d) {
        registry::comments::Comment guest;
        guest.id = "g1";
        guest.user_id = "guest";
        guest.user_name = "Guest";
        guest.target_type = "asset";
        guest.target_id = "a1";
        guest.text = "from a guest";
        guest.timestamp = "2026-01-05T00:00:00+00:00";
        d.comments.push_back(guest);
        return true;
      }));
  std::vector<types::Shotlist> lists = shotlist::load("p1");
  ASSERT_FALSE(lists.empty());
  lists[0].title = "pulled title";
  (void)shotlist::save_silent_if_revision_checked(
      "p1", lists, shotlist::document_revision(shotlist::load("p1")), [&] { ++checks; });
  EXPECT_EQ(checks, 3);

  board::Board unrepaired = old_board();
  unrepaired.version = 0;
  test::spit(board::board_path(workspace::project_dir_path("p2")), json::to_pretty(unrepaired));
  EXPECT_EQ(board::load_board("p2").version, 1u);

  EXPECT_EQ(sync_files(), before);
  EXPECT_EQ(registry::local_mutation_revision().load(), mutations);
  EXPECT_NE(test::slurp(paths("p1", kBoard).document).find("pulled"), std::string::npos);
  EXPECT_NE(test::slurp(paths("p1", kComments).document).find("from a guest"), std::string::npos);
  EXPECT_NE(test::slurp(paths("p1", kShotlists).document).find("pulled title"), std::string::npos);
  EXPECT_NE(test::slurp(paths("p2", kBoard).document).find("\"version\": 1"), std::string::npos);
}

// Lock order: a save publishes without the registry ownership lock (test builds refuse taking it
// twice on one thread), and a recovery wrapper waits for its document's write lock.
TEST_F(DocIntentStoresTest, SavesNeedNoOwnershipLockAndRecoveryWaitsForTheWriteLock) {
  {
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    for (const StoreCase& c : store_cases()) {
      SCOPED_TRACE(c.name);
      EXPECT_NO_THROW(c.save());
    }
  }
  EXPECT_EQ(queued().size(), 3u);

  test::sign_out_of_sync();
  for (const StoreCase& c : store_cases()) c.save();
  test::sign_in_for_sync();
  struct Wrapper {
    std::string_view kind;
    std::mutex& lock;
    bool (*reconcile)(std::string_view);
  };
  const std::vector<Wrapper> wrappers = {
      {kBoard, board::write_lock(), &board::reconcile_sync_intent},
      {kComments, registry::comments::write_lock(), &registry::comments::reconcile_sync_intent},
      {kShotlists, shotlist::write_lock(), &shotlist::reconcile_sync_intent},
  };
  for (const Wrapper& w : wrappers) {
    SCOPED_TRACE(w.kind);
    std::atomic<bool> published{false};
    std::unique_lock held(w.lock);
    std::thread recovery([&] { published = w.reconcile("p1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(published.load());
    EXPECT_TRUE(fs::exists(paths("p1", w.kind).intents));
    held.unlock();
    recovery.join();
    EXPECT_TRUE(published.load());
    EXPECT_FALSE(fs::exists(paths("p1", w.kind).intents));
  }
  EXPECT_EQ(queued().size(), 6u);
}

}  // namespace
}  // namespace zorv::sync_doc_intent

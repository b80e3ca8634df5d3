/*
 * Clears a client's brain inside a temporary data root and checks what is left on disk. The
 * fixture seeds one client folder with brain files and with two files that a clear must leave
 * alone. The tests then clear it and read back the backups, the removal log and the audit log.
 * clear_brain_files_in takes the root and only works on files, while clear_client_memory takes
 * just an id and also queues a brain operation and logs activity. Two sweeps repeat the same clear
 * with an I/O error or a crash at successive steps.
 */
#include "memory/brain_clear.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/brain_graph.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/revisions.hpp"
#include "memory/vectordb.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/temp_root.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"
#include "usage/activity_log.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using types::MemoryItem;

constexpr std::string_view kProfileText = "{\n  \"facts\": []\n}";

class BrainClearTest : public test::TempRootTest {
 protected:
  // A fresh id for each test matters because feed_disk_lock is looked up by id alone, not by data
  // root.
  BrainClearTest() : id_("b" + ids::uuid_v4().substr(0, 8)) {}

  fs::path dir() const { return client_dir_in(root(), id_); }
  fs::path feed() const { return memory_feed_path_in(root(), id_); }
  std::vector<RemovedMemory> removed_rows() const {
    return read_jsonl<RemovedMemory>(removed_memories_path_in(root(), id_));
  }
  std::vector<memory_audit::MemoryAuditRow> audit_rows() const {
    return read_jsonl<memory_audit::MemoryAuditRow>(memory_audit::audit_log_path_in(root(), id_));
  }
  // Seeds everything but the profile, which callers write themselves when they need one. With zero
  // items no feed file is created at all, so that case covers a missing feed, not an empty one.
  // The items come back in feed order as m0, m1 and so on.
  std::vector<MemoryItem> brain(std::size_t items) const {
    std::vector<MemoryItem> out;
    for (std::size_t i = 0; i < items; ++i) out.push_back(test::memory_item(id_, "m" + std::to_string(i)));
    test::spit(dir() / "client.json", "{}");
    // This file and client.json are not brain data; the clear has to leave both in place.
    test::spit(dir() / "documents" / "brief.txt", "kept");
    test::spit(dir() / vectordb::kStoreFile, "{\"entries\":[]}");
    test::spit(graph_path_in(root(), id_), "{\"edge\":1}\n");
    test::spit(decisions_path_in(root(), id_), "{\"decision\":1}\n");
    if (items > 0) test::write_feed_file(id_, out);
    return out;
  }

  std::string id_;
  test::InstalledBrainOps ops_;
};

TEST_F(BrainClearTest, EveryBrainFileIsSetAsideAndEveryItemStaysRecoverable) {
  // The origin is not passed to the clear, so it has to follow from the reason: "clear" is audited
  // as "local" and "remote-clear" as "remote-sync".
  const struct {
    std::string name;
    std::size_t items;
    bool profile;
    std::string reason;
    std::optional<std::string> actor;
    std::string origin;
  } cases[] = {
      {"local clear", 2, true, "clear", "Ann <u1>", "local"},
      {"empty feed", 0, true, "clear", "Ann <u1>", "local"},
      {"no profile", 1, false, "clear", std::nullopt, "local"},
      {"remote clear", 2, true, "remote-clear", "Bob <u2>", "remote-sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects exactly one audit row and at most one backup per file, so the folders of
    // the previous case have to go first.
    fs::remove_all(root() / "clients");
    const std::vector<MemoryItem> items = brain(c.items);
    // The extra space makes the file differ from the plain text, so the snapshot, hash and backup
    // checks below compare the raw bytes.
    if (c.profile) test::spit(dir() / kProfileFile, std::string(kProfileText) + " ");

    ASSERT_TRUE(clear_brain_files_in(root(), id_, c.reason, c.actor));

    const auto rows = removed_rows();
    ASSERT_EQ(rows.size(), items.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].item, items[i]);
      EXPECT_EQ(rows[i].reason, c.reason);
    }
    // Without items the removal log is not even created.
    EXPECT_EQ(fs::exists(removed_memories_path_in(root(), id_)), c.items > 0);
    const auto audit = audit_rows();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].op, "brain_clear");
    EXPECT_EQ(audit[0].origin, c.origin);
    EXPECT_EQ(audit[0].actor, c.actor);
    EXPECT_EQ(audit[0].target, "*");
    // For the first case this reads "reason=clear; items_receipted=2".
    EXPECT_EQ(audit[0].detail,
              "reason=" + c.reason + "; items_receipted=" + std::to_string(c.items));
    if (c.profile) {
      const std::string before = std::string(kProfileText) + " ";
      EXPECT_EQ(audit[0].snapshot, before);
      EXPECT_EQ(audit[0].payload_hash, hash::sha256_hex(before));
      ASSERT_EQ(fsutil::newest_backups(dir() / kProfileFile).size(), 1u);
      EXPECT_EQ(test::slurp(fsutil::newest_backups(dir() / kProfileFile)[0]), before);
    } else {
      EXPECT_EQ(audit[0].snapshot, std::nullopt);
      EXPECT_EQ(audit[0].payload_hash, std::nullopt);
    }
    // This holds for the "no profile" case too: the clear leaves a readable profile without facts
    // even where there was none.
    EXPECT_EQ(json::from_text<types::ClientProfile>(test::slurp(dir() / kProfileFile))->facts.size(), 0u);

    EXPECT_FALSE(fs::exists(feed()));
    EXPECT_EQ(fsutil::newest_backups(feed()).size(), c.items > 0 ? 1u : 0u);
    EXPECT_FALSE(fs::exists(dir() / vectordb::kStoreFile));
    EXPECT_EQ(fsutil::newest_backups(dir() / vectordb::kStoreFile).size(), 1u);
    EXPECT_FALSE(fs::exists(graph_path_in(root(), id_)));
    EXPECT_FALSE(fs::exists(decisions_path_in(root(), id_)));
    EXPECT_EQ(test::slurp(dir() / "documents" / "brief.txt"), "kept");
    EXPECT_TRUE(fs::exists(dir() / "client.json"));
  }
  EXPECT_TRUE(ops_->calls().empty()) << "clearing the files queues no operation";
  // An id that would step out of the clients folder is refused with an error.
  EXPECT_FALSE(clear_brain_files_in(root(), "../x", "clear", std::nullopt));
}

TEST_F(BrainClearTest, TheGraphArchiveKeepsThreeBackupsAndAnswersAFailedMove) {
  EXPECT_TRUE(archive_graph_in(root(), id_)) << "no graph files: nothing to do";
  EXPECT_FALSE(fs::exists(dir()));
  // Four rounds write the numbers 0 to 3. With three backups kept, round 0 drops out and
  // backups[0], the newest, holds the 3.
  for (int i = 0; i < 4; ++i) {
    test::spit(graph_path_in(root(), id_), "{\"edge\":" + std::to_string(i) + "}\n");
    test::spit(decisions_path_in(root(), id_), "{\"decision\":" + std::to_string(i) + "}\n");
    ASSERT_TRUE(archive_graph_in(root(), id_));
  }
  for (const fs::path& file : {graph_path_in(root(), id_), decisions_path_in(root(), id_)}) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_FALSE(fs::exists(file));
    const auto backups = fsutil::newest_backups(file);
    ASSERT_EQ(backups.size(), 3u);
    EXPECT_NE(test::slurp(backups[0]).find("3"), std::string::npos) << "the newest three stay";
  }
  // Each clear snapshots both stores first.
  for (MemoryStore store : {kGraphStore, kDecisionsStore}) {
    const auto revisions = list_revisions(id_, store);
    // Revisions are counted apart from backups: all four snapshots remain although only three
    // backups do.
    ASSERT_EQ(revisions.size(), 4u);
    EXPECT_EQ(revisions[0].reason, "clear");
  }

  // Root ignores the permission bits, so the move below would succeed and there would be no
  // failure to check.
  if (::geteuid() == 0) GTEST_SKIP() << "root moves files out of a read-only folder";
  test::spit(graph_path_in(root(), id_), "{\"edge\":9}\n");
  // Without write permission on the folder its files can still be read but not renamed. The
  // permissions come back before the first assertion, since a failed ASSERT returns at once and
  // would leave a folder that cannot be cleaned up.
  fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto failed = archive_graph_in(root(), id_);
  fs::permissions(dir(), fs::perms::owner_all);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<app_error::Io>());
  EXPECT_TRUE(fs::exists(graph_path_in(root(), id_)));
}

TEST_F(BrainClearTest, AClearNeverReportsSuccessWhileABrainFileStays) {
  test::FaultSweep sweep;
  sweep.errors = {EIO};
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    brain(2);
    test::spit(dir() / kProfileFile, std::string(kProfileText));
  };
  sweep.operation = [&] {
    // Throwing hands the error to the sweep, which passes it to check as the failure.
    if (auto cleared = clear_brain_files_in(root(), id_, "clear", std::nullopt); !cleared)
      throw cleared.error();
  };
  // A clear that reports an error may leave files behind. Only one that reports success must have
  // removed all four and emptied the profile.
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    if (failure) return;
    for (const fs::path& stays : {feed(), dir() / vectordb::kStoreFile, graph_path_in(root(), id_),
                                  decisions_path_in(root(), id_)})
      EXPECT_FALSE(fs::exists(stays)) << stays.filename() << " stayed at step " << at.step;
    EXPECT_EQ(json::from_text<types::ClientProfile>(test::slurp(dir() / kProfileFile))->facts.size(), 0u);
  };
  // The lower bound keeps the test from passing when the sweep reaches hardly any steps.
  EXPECT_GT(test::run_fault_sweep(sweep), 8u);
}

TEST_F(BrainClearTest, AClearWaitsForTheDiskBarrierSoNoRewriteCanBringItemsBack) {
  brain(2);
  // The lock is taken before the thread starts, so the clear cannot slip past it.
  std::unique_lock barrier(*feed_disk_lock(id_));
  std::atomic<bool> done{false};
  std::thread clear([&] {
    // The current data root is passed here because the barrier applies only to a clear of that
    // root, as the last part of this test shows.
    EXPECT_TRUE(clear_brain_files_in(fsutil::data_root(), id_, "clear", std::nullopt));
    done = true;
  });
  // The pause gives the thread time to reach the barrier. However slow the machine is, a clear
  // that waits properly cannot have set done by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(audit_rows().empty()) << "nothing is read or written before the barrier";
  // This must come before the join, or both threads would wait for each other.
  barrier.unlock();
  clear.join();
  EXPECT_TRUE(done.load());

  // Another data root's clear does not take this root's barrier.
  const fs::path other = root() / "elsewhere";
  // This thread holds the barrier while it runs the clear itself, so a clear that tried to take it
  // would not return.
  std::unique_lock again(*feed_disk_lock(id_));
  EXPECT_TRUE(clear_brain_files_in(other, id_, "clear", std::nullopt));
}

TEST_F(BrainClearTest, TheLocalClearLogsItsActivityForAClientWithAnOrganisation) {
  types::Registry registry;
  types::Client client;
  client.id = id_;
  client.name = "Acme";
  client.org_id = "o1";
  registry.clients.push_back(client);
  types::Talent talent;
  talent.id = "t" + id_;
  talent.org_id = "o1";
  registry.talents.push_back(talent);
  workspace::NeighbourServices services;
  // The lambda refers to the local registry, which is declared before the installed services and
  // so outlives them.
  services.load_registry = [&] { return workspace::Fallible<types::Registry>(registry); };
  const test::ScopedNeighbourServices installed(std::move(services));

  brain(1);
  ASSERT_TRUE(clear_client_memory(id_));
  const auto events = usage::events::list_all("o1").value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "brain.cleared");
  EXPECT_EQ(events[0].target_type, "brain");
  EXPECT_EQ(events[0].target_id, id_);
  // The name comes from the registry entry, as the call itself passes only the id.
  EXPECT_EQ(events[0].summary, "Cleared the brain for Acme");
  EXPECT_EQ(audit_rows().at(0).actor, memory_audit::local_actor());
  EXPECT_EQ(removed_rows().at(0).reason, "clear");

  // A talent: its files are cleared and the operation queued, but no activity is logged.
  ASSERT_TRUE(clear_client_memory(talent.id));
  EXPECT_EQ(usage::events::list_all("o1").value().size(), 1u);
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"clear", id_, ""},
                                                           {"clear", talent.id, ""}}));
  // A failed clear queues nothing.
  ops_->clear_calls();
  EXPECT_FALSE(clear_client_memory("../x"));
  EXPECT_TRUE(ops_->calls().empty());
}

TEST_F(BrainClearTest, ACrashLeavesEveryItemInTheFeedABackupOrTheRemovalLog) {
  // Lives outside the lambdas because setup refills it for each run and check compares against it.
  std::vector<MemoryItem> items;
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    items = brain(3);
    test::spit(dir() / kProfileFile, std::string(kProfileText));
  };
  sweep.operation = [&] {
    if (auto cleared = clear_brain_files_in(root(), id_, "clear", std::nullopt); !cleared)
      throw cleared.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // An item may be in several places at once, for example in the feed and already in the removal
    // log. The set only asks that it is in at least one.
    std::set<std::string> found;
    for (const MemoryItem& m : read_jsonl<MemoryItem>(feed())) found.insert(m.id);
    for (const fs::path& backup : fsutil::newest_backups(feed()))
      for (const MemoryItem& m : read_jsonl<MemoryItem>(backup)) found.insert(m.id);
    for (const RemovedMemory& r : removed_rows()) found.insert(r.item.id);
    for (const MemoryItem& m : items) EXPECT_TRUE(found.contains(m.id)) << "lost at step " << at.step;
    // A missing feed reads as zero items, so this is true once the feed has been moved away. The
    // audit row has to be on disk before that step.
    const bool emptied = read_jsonl<MemoryItem>(feed()).size() < items.size();
    if (emptied) EXPECT_EQ(audit_rows().size(), 1u) << "emptied before its audit row, step " << at.step;
    if (at.completed) EXPECT_FALSE(fs::exists(feed()));
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 8u);
}

}  // namespace
}  // namespace zorv::memory

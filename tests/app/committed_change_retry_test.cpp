// Changes whose side files follow them: a system message and a saved thread (the thread index
// after the transcript), a new thread (its field stamps after the index), a client document (its
// type map and status after its bytes) and a project delete (its tombstone after the trash move
// and the registry). Each is run with an I/O error at every durable step, then the same call; and
// killed before every durable step, then the next start and the same call. An error answer
// leaves the old state for every reader and the retry changes it once; a success has changed it
// once; after the next start the side files agree with the change; a killed delete stays deleted
// through a pull of an older copy of the project.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat_panel_commands.hpp"
#include "app/org_fixture.hpp"
#include "app/registry_commands.hpp"
#include "app/trash_commands.hpp"
#include "chat_sync/journals.hpp"
#include "clients/documents.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "registry/startup_repairs.hpp"
#include "registry/trash.hpp"
#include "store/account_boundary.hpp"
#include "store/change_intents.hpp"
#include "store/identity.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/batch_apply.hpp"
#include "sync/config.hpp"
#include "sync/field_stamps.hpp"
#include "sync/pending_changes.hpp"
#include "sync/receipts.hpp"
#include "sync/registry_journal.hpp"
#include "sync/tombstones.hpp"
#include "sync/wire.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kNote = "Build finished";

class CommittedChangeRetry : public test::OrgFixture {
 protected:
  CommittedChangeRetry() {
    register_chat_panel_commands(harness.dispatcher());
    register_registry_commands(harness.dispatcher());
    register_trash_commands(harness.dispatcher());
  }

  // o1 with p1 and client c1, signed in; p1's general thread holds one message and its row.
  void reseed() {
    fs::remove_all(root());
    fs::create_directories(root());
    arrange_with_clients("o1");
    test::sign_in_for_sync();
    fs::create_directories(root() / "projects" / "p1");
    fs::create_directories(root() / "clients" / "c1");
    save_general({message("m0", "earlier", 0)}, {});
  }

  static Json message(const std::string& id, const std::string& text, int second) {
    return {{"id", id}, {"role", "user"}, {"content", text},
            {"timestamp", "2026-01-01T00:00:0" + std::to_string(second) + ".000Z"}};
  }
  void save_general(const std::vector<Json>& messages, const std::vector<std::string>& removed) {
    Json args{{"contextId", "p1"}, {"threadId", "general"}, {"messages", messages}};
    if (!removed.empty()) args["removedIds"] = removed;
    (void)call_or_throw("save_chat_history_thread_cmd", std::move(args));
  }
  bool general_holds(const std::string& id) {
    return general_count([&](const Json& m) { return m.value("id", "") == id; }) > 0;
  }

  // What start-up runs for these stores, in its order.
  static void start_up() {
    const std::uint64_t generation = account_boundary::generation();
    auto resolved =
        sync::reconcile_pending_registry_deletes_at(generation, sync::JournalFailureLog::Error);
    if (!resolved) throw resolved.error();
    if (auto published = change_intents::publish_pending(); !published) throw published.error();
    registry::repair_trash_placement();
    chat_sync::reconcile_pending_chat_journals_at_startup();
  }

  Json call_or_throw(const std::string& cmd, Json args) {
    args["expectedAccountGeneration"] = kGeneration;
    const test::CommandAnswer a = harness.call(cmd, args);
    if (!a.ok) throw AppError::config(cmd + ": " + a.text);
    return a.value;
  }
  Json read(const std::string& cmd, Json args) {
    const test::CommandAnswer a = harness.call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.text;
    return a.value;
  }

  std::size_t general_count(const std::function<bool(const Json&)>& match) {
    const Json stored = read("load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "general"}});
    return static_cast<std::size_t>(std::count_if(stored.begin(), stored.end(), match));
  }
  // The index row of the general thread counts what its transcript holds.
  void expect_general_row_matches(const std::string& where) {
    const Json stored = read("load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "general"}});
    for (const Json& row : read("chat_thread_list_cmd", {{"contextId", "p1"}})) {
      if (row["id"] != "general") continue;
      EXPECT_EQ(row.value("message_count", std::size_t{0}), stored.size()) << where << " " << row.dump();
      return;
    }
    ADD_FAILURE() << where << ": no general row";
  }
  std::vector<Json> threads_titled(const std::string& title) {
    std::vector<Json> out;
    for (const Json& row : read("chat_thread_list_cmd", {{"contextId", "p1"}}))
      if (row.value("title", "") == title) out.push_back(row);
    return out;
  }
  std::vector<types::ClientDocument> briefs() {
    std::vector<types::ClientDocument> out;
    auto listed = clients::list_client_documents("c1");
    EXPECT_TRUE(listed) << listed.error().message();
    if (listed)
      for (const auto& d : *listed)
        if (d.name == "brief.md") out.push_back(d);
    return out;
  }
  bool p1_deleted() {
    const Json projects = read("list_projects", Json::object());
    return std::none_of(projects.begin(), projects.end(), [](const Json& p) { return p["id"] == "p1"; });
  }
  std::size_t pending_registry_journals() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sync::pending_registry_delete_dir_in(root()), ec))
      n += e.path().extension() == ".json";
    return n;
  }

  // One change: the call, how many times the reader shows it, and what its side files must say
  // once the next start ran.
  struct Change {
    std::string name;
    std::function<void()> call;
    std::function<std::size_t()> shown;
    std::function<void(const std::string& where)> settled;
  };

  std::vector<Change> changes() {
    std::vector<Change> out;
    out.push_back({"append_system_message_cmd",
                   [this] { call_or_throw("append_system_message_cmd", {{"projectId", "p1"}, {"text", kNote}}); },
                   [this] { return general_count([](const Json& m) { return m.value("content", "") == kNote; }); },
                   [this](const std::string& where) { expect_general_row_matches(where); }});
    out.push_back({"save_chat_history_thread_cmd",
                   [this] { save_general({message("m1", "hello", 1)}, {}); },
                   [this] { return general_holds("m1") ? 1u : 0u; },
                   [this](const std::string& where) { expect_general_row_matches(where); }});
    // A save that removes m0 as it adds m1: the reader sees both or neither.
    out.push_back({"save_chat_history_thread_cmd removing",
                   [this] { save_general({message("m1", "hello", 1)}, {"m0"}); },
                   [this] {
                     const bool added = general_holds("m1"), removed = !general_holds("m0");
                     EXPECT_EQ(added, removed) << "half a save";
                     return added ? 1u : 0u;
                   },
                   [this](const std::string& where) {
                     expect_general_row_matches(where);
                     // Once removed, m0 stays removed: a later save of an older list keeps it out.
                     if (general_holds("m0")) return;
                     save_general({message("m0", "earlier", 0)}, {});
                     EXPECT_FALSE(general_holds("m0")) << where << ": the removed message came back";
                   }});
    out.push_back({"chat_thread_create_cmd",
                   [this] { call_or_throw("chat_thread_create_cmd", {{"contextId", "p1"}, {"title", "Plan"}}); },
                   [this] { return threads_titled("Plan").size(); },
                   [this](const std::string& where) {
                     // A listed thread was stamped for the workspace.
                     const sync::field_stamps::StampStore stamps = sync::field_stamps::try_load_global();
                     for (const Json& row : threads_titled("Plan")) {
                       EXPECT_TRUE(stamps.entities.contains("chat_thread:" + row["id"].get<std::string>()))
                           << where;
                     }
                   }});
    out.push_back({"add_client_document_cmd",
                   [] {
                     auto added = clients::add_client_document("c1", "brief.md", "# Brief\nWarm light.\n", "brief");
                     if (!added) throw added.error();
                   },
                   [this] { return briefs().size(); },
                   [this](const std::string& where) {
                     for (const auto& d : briefs()) EXPECT_EQ(d.doc_type, std::optional<std::string>("brief")) << where;
                   }});
    out.push_back({"delete_project_cmd",
                   [this] { call_or_throw("delete_project_cmd", {{"id", "p1"}, {"expectedOrgId", "o1"}}); },
                   [this] { return p1_deleted() ? 1u : 0u; },
                   [this](const std::string& where) {
                     const bool grave = sync::tombstones::load("o1").find("project", "p1") != nullptr;
                     EXPECT_EQ(grave, p1_deleted()) << where;
                     EXPECT_EQ(fs::is_directory(root() / "trash" / "p1"), p1_deleted()) << where;
                     EXPECT_NE(fs::is_directory(root() / "projects" / "p1"), p1_deleted()) << where;
                     EXPECT_EQ(pending_registry_journals(), 0u) << where;
                   }});
    return out;
  }

  // An older copy of p1 pulled from a teammate, applied as the pull applies a batch once the
  // push has sent what was queued.
  void pull_old_copy_of_p1() {
    fs::remove(root() / "activity" / "o1.outbox.jsonl");
    types::Project p;
    p.id = "p1";
    p.title = "Title p1";
    p.status = "Active";
    p.created_at = "2026-01-01T00:00:00Z";
    p.updated_at = p.created_at;
    p.org_id = "o1";
    const auto scope = sync_receipts::Scope::create(sync::config().value().base_url,
                                                    identity::current_user().id, "o1");
    ASSERT_TRUE(scope);
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    auto write = account_boundary::begin_current_write();
    ASSERT_TRUE(write);
    const std::vector<sync::RemoteChange> batch{
        sync::RemoteChange{1, "o1", "project", "p1", "upsert", json::to_value(p), "u-other", "Ana"}};
    (void)sync::apply_batch_owned("o1", batch, sync::ReplayOrigin(*scope, 0));
  }

  test::ScopedSyncServices sync_services;
  test::CommandHarness harness;
};

TEST_F(CommittedChangeRetry, AnErrorAnswerLeavesTheOldStateAndTheRetryChangesOnce) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    test::FaultSweep sweep;
    sweep.setup = [&] { reseed(); };
    sweep.operation = change.call;
    sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
      const std::string where = "step " + std::to_string(at.step) + " errno " + std::to_string(at.error);
      if (failure) {
        EXPECT_EQ(change.shown(), 0u) << where << ": an error answer, yet the change is there: "
                                      << failure->message();
        ASSERT_NO_THROW(change.call()) << where << ": the retry failed";
      }
      EXPECT_EQ(change.shown(), 1u) << where;
      ASSERT_NO_THROW(start_up()) << where;
      EXPECT_EQ(change.shown(), 1u) << where << ", after the next start";
      change.settled(where);
    };
    EXPECT_GT(test::run_fault_sweep(sweep), 5u);
  }
}

TEST_F(CommittedChangeRetry, AKillAtAnyStepLeavesTheChangeWholeOrNotAtAll) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    const bool deletes = change.name == "delete_project_cmd";
    test::CrashSweep sweep;
    sweep.setup = [&] { reseed(); };
    sweep.operation = change.call;
    sweep.recover = [](const test::CrashPoint&) { start_up(); };
    sweep.check = [&](const test::CrashPoint& at) {
      const std::string where = "killed before step " + std::to_string(at.step);
      const std::size_t shown = change.shown();
      EXPECT_LE(shown, 1u) << where;
      if (at.completed) EXPECT_EQ(shown, 1u) << where;
      change.settled(where);
      if (deletes && shown == 1) {
        pull_old_copy_of_p1();
        EXPECT_TRUE(p1_deleted()) << where << ": a pulled older copy brought the project back";
        return;
      }
      // The client had no answer and calls again.
      ASSERT_NO_THROW(change.call()) << where;
      const bool adds = change.name == "append_system_message_cmd" || change.name == "chat_thread_create_cmd";
      EXPECT_EQ(change.shown(), adds ? shown + 1 : 1u) << where;
      change.settled(where + ", then called again");
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 5u);
  }
}

// Side files left owed (their file is a folder for a while), then the data root moved before the
// next start: the start writes them in the root's new place.
TEST_F(CommittedChangeRetry, OwedSideFilesAreWrittenInAMovedDataRoot) {
  reseed();
  const fs::path index = root() / "projects" / "p1" / "chats" / ".threads.json";
  const fs::path meta = root() / "clients" / "c1" / "documents" / ".doc-meta.json";
  fs::rename(index, root() / "index.kept");
  fs::create_directories(index / "in-the-way");
  fs::create_directories(meta / "in-the-way");
  ASSERT_NO_THROW(call_or_throw("append_system_message_cmd", {{"projectId", "p1"}, {"text", kNote}}));
  auto added = clients::add_client_document("c1", "brief.md", "# Brief\n", "brief");
  ASSERT_TRUE(added) << added.error().message();
  fs::remove_all(index);
  fs::remove_all(meta);
  fs::rename(root() / "index.kept", index);
  ASSERT_TRUE(fs::exists(change_intents::journal_path_in(root())));

  const fs::path moved = root().string() + "-moved";
  fs::rename(root(), moved);
  ::setenv("ZORV_DATA_ROOT", moved.c_str(), 1);
  ASSERT_NO_THROW(start_up());
  const Json stored = read("load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "general"}});
  std::size_t counted = 0;
  for (const Json& row : read("chat_thread_list_cmd", {{"contextId", "p1"}}))
    if (row["id"] == "general") counted = row.value("message_count", std::size_t{0});
  EXPECT_EQ(counted, stored.size());
  EXPECT_EQ(stored.size(), 2u);
  auto listed = clients::list_client_documents("c1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].doc_type, std::optional<std::string>("brief"));
  EXPECT_FALSE(fs::exists(change_intents::journal_path_in(moved)));
  ::setenv("ZORV_DATA_ROOT", root().c_str(), 1);
  fs::rename(moved, root());
}

}  // namespace
}  // namespace zorv::app

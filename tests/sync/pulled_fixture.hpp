/*
 * Builds the state a pull-side test starts from and lets the test read back what the code under
 * test left behind. The free functions fill change records and registry rows with fixed defaults,
 * so a test spells out just the values it is about; seed() combines the row builders into one
 * registry and save() stores it. PulledTest attaches a window listener that appends to events_
 * under mu_ before it hands the application to spawn(), so what is emitted afterwards is captured.
 * Tests then read events() and activity_rows(), or look at the files under activity().
 */
#pragma once
// A signed-in data root for the pull-side tests: sync's project-store services, a window that
// records every event, a registry seeded with plain rows, and builders of pulled changes and
// outbox lines.

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "store/identity.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"
#include "sync/pending_changes.hpp"
#include "sync/receipts.hpp"
#include "sync/wire.hpp"
#include "types/registry.hpp"

namespace zorv::sync::test_pulled {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The actor id is fixed to "u-other", unlike the "u-sync" that queued_change() writes, so a pulled
// change and a local line about the same entity stay distinguishable by author.
inline RemoteChange pulled_change(std::int64_t seq, std::string type, std::string id, std::string op,
                           std::optional<Json> payload = std::nullopt, std::string ws = "w1",
                           std::string actor = "Ana") {
  return RemoteChange{seq,  std::move(ws),    std::move(type), std::move(id), std::move(op),
                      std::move(payload), "u-other", std::move(actor)};
}

inline OutboxChange queued_change(std::string type, std::string id, std::optional<Json> payload = {},
                           std::string ws = "w1") {
  return OutboxChange{std::move(ws), std::move(type), std::move(id), "upsert",
                      std::move(payload), "u-sync", "Me", "s"};
}

inline types::Project pulled_project(std::string id, std::string org, std::string title = "T") {
  types::Project p;
  p.id = std::move(id);
  p.title = std::move(title);
  p.status = "Active";
  p.created_at = "2026-01-01T00:00:00+00:00";
  p.updated_at = p.created_at;
  p.org_id = std::move(org);
  return p;
}

inline types::Client pulled_client(std::string id, std::string org, std::string name = "C") {
  types::Client c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.created_at = "2026-01-01T00:00:00+00:00";
  c.org_id = std::move(org);
  return c;
}

// The id is used twice, as the id and inside the name ("w1" gives "Org w1"), so it is copied here
// and not moved as in the other row builders.
inline types::Org pulled_org(std::string id, std::string created = "2026-01-01T00:00:00+00:00") {
  types::Org o;
  o.id = id;
  o.name = "Org " + id;
  o.created_at = std::move(created);
  return o;
}

class PulledTest : public test::SignedInTest {
 protected:
  PulledTest() {
    // Clears whatever handle an earlier test may have left before this one's window and handle are
    // set up; the destructor does the same while the members are still alive.
    reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), Json::parse(payload));
    });
    spawn(app_.handle());
    fs::create_directories(activity());
  }
  ~PulledTest() override { reset_app_for_testing(); }

  fs::path activity() const { return root() / "activity"; }
  fs::path live() const { return activity() / "w1.outbox.jsonl"; }

  sync_receipts::Scope scope(std::string ws = "w1") const {
    return sync_receipts::Scope::create(config().value().base_url, identity::current_user().id, ws)
        .value();
  }
  ReplayOrigin origin(std::int64_t floor = 0) const { return ReplayOrigin(scope(), floor); }
  PendingPaths paths(std::string ws = "w1") const {
    return PendingPaths::for_workspace(ws).value();
  }

  // The standard registry: workspaces w1 and w2, project p1 and client c1 of w1, project q1 of w2.
  static types::Registry seed() {
    types::Registry r;
    r.orgs = {pulled_org("w1"), pulled_org("w2")};
    r.projects = {pulled_project("p1", "w1"), pulled_project("q1", "w2")};
    r.clients = {pulled_client("c1", "w1")};
    return r;
  }
  static void save(const types::Registry& r) { registry::save_registry_unchecked(r); }

  // Hands out a copy taken under the lock, so callers can iterate while the listener keeps
  // appending. Calling this with mu_ already held would deadlock, since the mutex is not
  // recursive.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::pair<std::string, Json>> events_named(std::string_view name) {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : events())
      if (e.first == name) out.push_back(e);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // A missing log reads as no rows, and blank lines are skipped. A line that is not JSON makes
  // Json::parse throw, which fails the test instead of hiding a half-written row.
  std::vector<Json> activity_rows(std::string ws = "w1") const {
    std::vector<Json> out;
    const fs::path log = activity() / (ws + ".jsonl");
    if (!fs::exists(log)) return out;
    std::istringstream in(test::slurp(log));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  // Members are destroyed in reverse order, so the window and the application go before events_
  // and mu_, which the listener uses through this.
  test::ScopedSyncServices services_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

}  // namespace zorv::sync::test_pulled

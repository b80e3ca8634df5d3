#pragma once
// The pull tests' data root: signed in, sync's services, the pull-side fixture's registry and
// builders, a fake sync server named in the settings, the engine's slots put back afterwards,
// and readers of the cursor, the bootstrap marker and the parked records of w1.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "net/http.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "sync/batch_apply.hpp"
#include "sync/bootstrap.hpp"
#include "sync/cursor.hpp"
#include "sync/parked_changes.hpp"
#include "sync/pulled_fixture.hpp"
#include "sync/push.hpp"
#include "sync/wire.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/slots.hpp"

namespace zorv::sync_engine::test_pull {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sync::Applied;
using sync::RemoteChange;
using sync::test_pulled::pulled_change;
using sync::test_pulled::pulled_client;
using sync::test_pulled::pulled_org;
using sync::test_pulled::pulled_project;

inline sync::PullResponse page(std::vector<RemoteChange> changes, std::int64_t cursor = 0) {
  sync::PullResponse response;
  response.changes = std::move(changes);
  response.cursor = cursor;
  return response;
}

inline Json project_row(const std::string& id, const std::string& org = "w1") {
  return json::to_value(pulled_project(id, org));
}
inline Json client_row(const std::string& id, const std::string& org = "w1") {
  return json::to_value(pulled_client(id, org));
}

class PullTest : public sync::test_pulled::PulledTest {
 protected:
  PullTest() : previous_slots_(slots()), previous_appliers_(sync::set_pulled_appliers({})) {
    (void)sync::set_pulled_appliers(previous_appliers_);
    test::SyncSignIn sign_in;
    sign_in.server_url = server_.base_url();
    test::sign_in_for_sync(sign_in);
  }
  ~PullTest() override {
    set_before_pulled_change_for_testing(nullptr);
    sync::set_before_batch_commit_for_testing(nullptr);
    (void)sync::set_pulled_appliers(previous_appliers_);
    (void)set_slots(previous_slots_);
  }

  sync::SyncConfig cfg() const { return sync::config().value(); }

  std::expected<Applied, AppError> apply_page(std::int64_t since, sync::PullResponse response) {
    return apply_pull_response(cfg(), client_, "w1", since, std::move(response));
  }
  std::expected<Applied, AppError> pull(bool reset = false) {
    return pull_and_apply_with_reset(cfg(), client_, "w1", reset);
  }
  // The error's text, or "" on success.
  template <class T> static std::string error_text(const std::expected<T, AppError>& r) {
    return r ? std::string() : r.error().message();
  }

  std::optional<std::int64_t> stored_cursor() const {
    const fs::path path = activity() / "w1.cursor";
    if (!fs::exists(path)) return std::nullopt;
    return std::stoll(test::slurp(path));
  }
  void store_cursor(std::int64_t cursor) const {
    ASSERT_TRUE(sync::write_cursor("w1", cursor));
  }
  fs::path marker() const { return activity() / "w1.replay-bootstrap"; }
  std::vector<std::int64_t> parked_seqs() const {
    std::vector<std::int64_t> seqs;
    for (const sync::ParkedChange& p : sync::load_parked("w1")) seqs.push_back(p.change.seq);
    return seqs;
  }
  // A registry of w1 alone: the device holds nothing a snapshot could collide with.
  static void fresh_workspace() {
    types::Registry r;
    r.orgs = {pulled_org("w1")};
    save(r);
  }

  // Declared before the server: its handler threads may read what the test captures.
  test::FakeSyncServer server_;
  http::Client client_{sync::sync_client_options()};
  Slots previous_slots_;
  sync::PulledAppliers previous_appliers_;
};

}  // namespace zorv::sync_engine::test_pull

#pragma once
// Shared fixture of the project store tests: a private data root, a fake clock, sync's field-stamp
// services installed, the recording neighbours restored after each test, and small builders for
// registry rows.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "store/account_boundary.hpp"
#include "registry/project_store.hpp"
#include "registry/recording_neighbours.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::registry::test {

namespace fs = std::filesystem;

// Refuses every registry save that reaches the transition guards.
class RefusingGuards final : public TransitionGuards {
 public:
  void validate_action_journal(const types::Registry&, const types::Registry&) override {
    throw AppError::client(409, "guarded");
  }
  void validate_turn_recovery(const types::Registry&, const types::Registry&) override {}
};

inline SystemTime t0() {
  return SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14).time_since_epoch());
}

struct RecordedUpload {
  std::string scope_id;
  std::filesystem::path file;
};

// The media uploads the store tests install: each upload asked for inside an account write is
// remembered, in order, for the life of the process.
class RecordingUploads final : public MediaUploads {
 public:
  void spawn_upload_for_scope(std::string_view scope_id, const fs::path& file) noexcept override {
    if (!account_boundary::begin_current_write()) return;
    std::lock_guard lock(mutex_);
    uploads_.push_back(RecordedUpload{std::string(scope_id), file});
  }
  std::vector<RecordedUpload> recorded() {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedUpload> uploads_;
};

inline const std::shared_ptr<RecordingUploads>& recording_uploads() {
  static const std::shared_ptr<RecordingUploads> uploads = std::make_shared<RecordingUploads>();
  return uploads;
}

// Every upload the store tests' uploads took since the process started, oldest first.
inline std::vector<RecordedUpload> recorded_uploads() { return recording_uploads()->recorded(); }

class StoreTest : public zorv::test::TempRootTest {
 protected:
  StoreTest() : clock_(std::make_shared<FakeClock>(t0())) {
    previous_clock_ = set_clock(clock_);
    Neighbours n;
    n.uploads = recording_uploads();
    // Deletes and restores journal through sync in tests/sync; here they journal nothing.
    n.registry_journal = no_registry_journal();
    set_neighbours(std::move(n));
  }
  ~StoreTest() override {
    set_neighbours(recording_neighbours());
    set_clock(previous_clock_);
  }

  void advance(std::chrono::milliseconds d) { clock_->advance(d); }

  // Replays of the stamp-commit journal, as start-up installs them.
  zorv::test::ScopedSyncServices sync_services_;

  static std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write_text(const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
  }
  static std::vector<nlohmann::json> read_lines(const fs::path& p) {
    std::vector<nlohmann::json> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // The registry as the file holds it (not normalised).
  static types::Registry on_disk() {
    return json::from_text_or_throw<types::Registry>(read_text(registry_path()));
  }
  static void put(const types::Registry& r) { save_registry_unchecked(r); }

  static types::Org org(std::string id, std::string name = "Org") {
    return types::Org{std::move(id), std::move(name), "2026-01-01T00:00:00+00:00", std::nullopt};
  }
  static types::Project project(std::string id, std::string title,
                                std::optional<std::string> org_id = std::nullopt) {
    types::Project p;
    p.id = std::move(id);
    p.title = std::move(title);
    p.status = "Active";
    p.created_at = "2026-01-01T00:00:00+00:00";
    p.updated_at = p.created_at;
    p.org_id = std::move(org_id);
    return p;
  }
  static types::Client client(std::string id, std::string name,
                              std::optional<std::string> org_id = std::nullopt) {
    types::Client c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.monogram = c.name.substr(0, 1);
    c.color = "#6366f1";
    c.created_at = "2026-01-01T00:00:00+00:00";
    c.org_id = std::move(org_id);
    return c;
  }
  static types::Talent talent(std::string id, std::string name) {
    types::Talent t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.monogram = t.name.substr(0, 1);
    t.color = "#ec4899";
    t.created_at = "2026-01-01T00:00:00+00:00";
    return t;
  }

  fs::path activity() const { return root() / "activity"; }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_clock_;
};

}  // namespace zorv::registry::test

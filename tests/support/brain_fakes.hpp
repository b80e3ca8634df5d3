#pragma once
// Brain test helpers: a feed file written as a fixture (lines exactly as given, no store rules)
// and a BrainOps that records every call, installed while it lives.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include <utility>

#include <nlohmann/json.hpp>

#include "memory/brain_events.hpp"
#include "memory/brain_ops.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::test {

// Writes the items as the entity's feed file at the current data root, one compact line each.
void write_feed_file(const std::string& entity_id, const std::vector<types::MemoryItem>& items);
// A MemoryItem of the entity with a fresh id, kind "notes" and a fixed time.
types::MemoryItem memory_item(const std::string& entity_id, std::string text,
                              std::optional<std::string> source = std::nullopt);

// The entity's profile file at the current data root, written pretty as given (no store rules),
// and read back as stored (no migration; a missing file is no facts).
void write_profile_file(const std::string& entity_id, const std::vector<types::ProfileFact>& facts);
types::ClientProfile stored_profile(const std::string& entity_id);
// ProfileFact::create with the given fields.
types::ProfileFact fact(std::string key, nlohmann::json value, std::string source = "team",
                        bool pinned = false, std::string at = "2026-01-01T00:00:00Z");

// One call: the member's name ("admit", "finish", "withdraw", "memory_add", "clear", ...), the
// entity id and a detail (ids joined by ",", the item's id, a key ...).
struct BrainOpCall {
  std::string op;
  std::string entity_id;
  std::string detail;
  bool operator==(const BrainOpCall&) const = default;
};

class RecordingBrainOps final : public memory::BrainOps {
 public:
  std::vector<BrainOpCall> calls() const;
  std::vector<std::string> ops() const;  // the op names in call order
  void clear_calls();
  // The next admit answers this error instead of recording.
  void fail_next_admit(AppError error);
  void fail_next_finish(AppError error);

  void op_memory_add(std::string_view entity_id, const types::MemoryItem& item) override;
  std::expected<void, AppError> admit_memory_removals(
      std::string_view entity_id, const std::vector<std::string>& item_ids) override;
  std::expected<void, AppError> finish_memory_removals(std::string_view entity_id) override;
  std::expected<void, AppError> withdraw_memory_removals(
      std::string_view entity_id, const std::vector<std::string>& item_ids) override;
  void op_fact_set(std::string_view entity_id, const types::ProfileFact& fact) override;
  void op_fact_pin(std::string_view entity_id, std::string_view key, bool pinned) override;
  void op_fact_delete(std::string_view entity_id, std::string_view key) override;
  void op_outcome_flip(std::string_view entity_id, std::string_view source_key,
                       const std::optional<types::MemoryItem>& row) override;
  void op_clear(std::string_view entity_id) override;
  void op_doc_remove(std::string_view entity_id, const std::vector<std::string>& names) override;
  void op_ingest_mark(std::string_view entity_id, std::string_view name,
                      std::uint64_t item_count) override;
  void spawn_doc_add(std::string_view entity_id, std::string_view name,
                     std::optional<std::string_view> doc_type) override;
  void spawn_reembed(std::string_view entity_id, const types::MemoryItem& item,
                     std::uint64_t account_generation) override;
  void op_edge_add(std::string_view entity_id, const nlohmann::json& edge) override;
  void op_decision_add(std::string_view entity_id, const nlohmann::json& decision) override;

 private:
  void record(std::string op, std::string_view entity_id, std::string detail);

  mutable std::mutex mu_;
  std::vector<BrainOpCall> calls_;
  std::optional<AppError> admit_error_;
  std::optional<AppError> finish_error_;
};

// Installs a RecordingBrainOps for its lifetime; the stand-in comes back afterwards.
class InstalledBrainOps {
 public:
  InstalledBrainOps() : ops_(std::make_shared<RecordingBrainOps>()) { memory::install_brain_ops(ops_); }
  ~InstalledBrainOps() { memory::install_brain_ops(nullptr); }
  InstalledBrainOps(const InstalledBrainOps&) = delete;
  InstalledBrainOps& operator=(const InstalledBrainOps&) = delete;
  RecordingBrainOps& operator*() const { return *ops_; }
  RecordingBrainOps* operator->() const { return ops_.get(); }

 private:
  std::shared_ptr<RecordingBrainOps> ops_;
};

// Records every brain event while it lives.
class RecordedBrainEvents {
 public:
  RecordedBrainEvents() {
    previous_ = memory::set_brain_event_emitter([this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
      return true;
    });
  }
  ~RecordedBrainEvents() { (void)memory::set_brain_event_emitter(std::move(previous_)); }
  RecordedBrainEvents(const RecordedBrainEvents&) = delete;
  RecordedBrainEvents& operator=(const RecordedBrainEvents&) = delete;
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  memory::BrainEventEmitter previous_;
};

}  // namespace zorv::test

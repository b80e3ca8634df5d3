/*
 * Prepares and reads back memory and profile files under the data root, and stands in for the
 * brain operations by noting each call instead of carrying it out. Every operation ends in
 * record(), which appends its name, the entity and a short detail text to one list under a mutex;
 * tests read that list through copies. Admitting and finishing memory removals can each be made to
 * fail once, and a call that fails this way leaves no entry in the list. The profile writer and
 * reader build the same path, so what one stores the other finds.
 */
#include "support/brain_fakes.hpp"

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "types/profile.hpp"

namespace zorv::test {

namespace {

// Gives "a,b" for two parts and an empty string for none. The comma depends on the text so far,
// not on the position, so an empty first part leaves no leading comma.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

// Writes one compact JSON object to a line, each closed by a newline; an empty list gives an empty
// text.
void write_feed_file(const std::string& entity_id, const std::vector<types::MemoryItem>& items) {
  std::string text;
  for (const types::MemoryItem& item : items) text += json::to_compact(item) + "\n";
  spit(memory::memory_feed_path_in(fsutil::data_root(), entity_id), text);
}

void write_profile_file(const std::string& entity_id, const std::vector<types::ProfileFact>& facts) {
  spit(fsutil::data_root() / "clients" / entity_id / "profile.json",
       json::to_pretty(types::ClientProfile{facts}));
}

types::ClientProfile stored_profile(const std::string& entity_id) {
  const auto path = fsutil::data_root() / "clients" / entity_id / "profile.json";
  // A client without a file has an empty profile, which is no error. A file that exists but can't
  // be parsed throws.
  if (!std::filesystem::exists(path)) return {};
  return json::from_text_or_throw<types::ClientProfile>(slurp(path));
}

types::ProfileFact fact(std::string key, nlohmann::json value, std::string source, bool pinned,
                        std::string at) {
  return types::ProfileFact::create(std::move(key), std::move(value), std::move(source), pinned,
                                    std::move(at));
}

// Each call draws a new id, so two items with the same text stay distinct. The timestamp is the
// same for all of them, so it can't be used to tell their order.
types::MemoryItem memory_item(const std::string& entity_id, std::string text,
                              std::optional<std::string> source) {
  return types::MemoryItem{ids::uuid_v4(), entity_id, "", "notes", std::move(text),
                           std::move(source), "2026-01-01T00:00:00Z"};
}

// Returns a copy made under the lock, so a test can go through it while other threads are still
// recording.
std::vector<BrainOpCall> RecordingBrainOps::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingBrainOps::ops() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const BrainOpCall& c : calls_) out.push_back(c.op);
  return out;
}

void RecordingBrainOps::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The error stays armed until the next admit uses it up; arming again before that replaces the
// first error.
void RecordingBrainOps::fail_next_admit(AppError error) {
  std::lock_guard lock(mu_);
  admit_error_ = std::move(error);
}

void RecordingBrainOps::fail_next_finish(AppError error) {
  std::lock_guard lock(mu_);
  finish_error_ = std::move(error);
}

// Takes the mutex itself, so a caller has to release it before coming here.
void RecordingBrainOps::record(std::string op, std::string_view entity_id, std::string detail) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(op), std::string(entity_id), std::move(detail)});
}

void RecordingBrainOps::op_memory_add(std::string_view entity_id, const types::MemoryItem& item) {
  record("memory_add", entity_id, item.id);
}

std::expected<void, AppError> RecordingBrainOps::admit_memory_removals(
    std::string_view entity_id, const std::vector<std::string>& item_ids) {
  {
    // The inner block frees the mutex before record() locks it again. The error is moved out and
    // the slot reset, so exactly one call fails and the next one is recorded as usual.
    std::lock_guard lock(mu_);
    if (admit_error_) {
      AppError e = std::move(*admit_error_);
      admit_error_.reset();
      return std::unexpected(std::move(e));
    }
  }
  record("admit", entity_id, joined(item_ids));
  return {};
}

std::expected<void, AppError> RecordingBrainOps::finish_memory_removals(std::string_view entity_id) {
  {
    std::lock_guard lock(mu_);
    // Finish has an error slot of its own, so a test can let the admit pass and fail only this
    // later step.
    if (finish_error_) {
      AppError e = std::move(*finish_error_);
      finish_error_.reset();
      return std::unexpected(std::move(e));
    }
  }
  record("finish", entity_id, "");
  return {};
}

std::expected<void, AppError> RecordingBrainOps::withdraw_memory_removals(
    std::string_view entity_id, const std::vector<std::string>& item_ids) {
  record("withdraw", entity_id, joined(item_ids));
  return {};
}

void RecordingBrainOps::op_fact_set(std::string_view entity_id, const types::ProfileFact& fact) {
  record("fact_set", entity_id, fact.key);
}
void RecordingBrainOps::op_fact_pin(std::string_view entity_id, std::string_view key, bool pinned) {
  // One method is recorded under two names, so a test can tell pinning from unpinning by the name
  // alone.
  record(pinned ? "fact_pin" : "fact_unpin", entity_id, std::string(key));
}
void RecordingBrainOps::op_fact_delete(std::string_view entity_id, std::string_view key) {
  record("fact_delete", entity_id, std::string(key));
}
void RecordingBrainOps::op_outcome_flip(std::string_view entity_id, std::string_view source_key,
                                        const std::optional<types::MemoryItem>& row) {
  // With a row the detail is "key=id"; without one it is just the key.
  record("outcome_flip", entity_id, std::string(source_key) + (row ? "=" + row->id : ""));
}
void RecordingBrainOps::op_clear(std::string_view entity_id) { record("clear", entity_id, ""); }
void RecordingBrainOps::op_doc_remove(std::string_view entity_id,
                                      const std::vector<std::string>& names) {
  record("doc_remove", entity_id, joined(names));
}
void RecordingBrainOps::op_ingest_mark(std::string_view entity_id, std::string_view name,
                                       std::uint64_t item_count) {
  record("ingest_mark", entity_id, std::string(name) + "=" + std::to_string(item_count));
}
void RecordingBrainOps::spawn_doc_add(std::string_view entity_id, std::string_view name,
                                      std::optional<std::string_view> doc_type) {
  // The type is added after a colon only when one is given: "name:type", or the plain name.
  record("doc_add", entity_id, std::string(name) + (doc_type ? ":" + std::string(*doc_type) : ""));
}
void RecordingBrainOps::spawn_reembed(std::string_view entity_id, const types::MemoryItem& item,
                                      std::uint64_t account_generation) {
  // The generation is part of the detail, as "id@7" for generation 7, so a test can check which
  // account generation was passed along.
  record("reembed", entity_id, item.id + "@" + std::to_string(account_generation));
}
void RecordingBrainOps::op_edge_add(std::string_view entity_id, const nlohmann::json& edge) {
  // dump() writes object keys in sorted order, so the detail doesn't depend on the order in which
  // the edge was filled.
  record("edge_add", entity_id, edge.dump());
}
void RecordingBrainOps::op_decision_add(std::string_view entity_id, const nlohmann::json& decision) {
  record("decision_add", entity_id, decision.dump());
}

}  // namespace zorv::test

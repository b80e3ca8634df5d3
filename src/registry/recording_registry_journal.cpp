/*
 * Keeps a JSON file for each pending registry change until that change is cancelled or published.
 * A journal call writes the file and returns a handle carrying its path; the caller hands it back
 * either to cancel, which removes the file, or to publish, which appends an outbox line and then
 * removes the file. One mutex in the shared instance serialises this file work. The chat-undo
 * object beside it is stateless and reports zero rows consumed.
 */
#include <nlohmann/json.hpp>

#include <mutex>
#include <system_error>

#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/neighbours.hpp"
#include "registry/recording_neighbours.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

using internal::activity_dir;
using internal::check;
namespace fs = std::filesystem;

// Blank text returns early because substr would throw on npos. For " ab ", the first and last kept
// positions are 1 and 2, so the length is 2 - 1 + 1 = 2.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

void append_line(const fs::path& file, const nlohmann::ordered_json& line) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw AppError::from_error_code(ec);
  // dump() without an indent keeps the value on one line, which the line-per-record format depends
  // on.
  check(fsutil::append_jsonl(file, line.dump()));
}

class RecordingRegistryJournal final : public RegistryJournal {
 public:
  std::optional<PendingRegistryDelete> journal_registry_delete(
      const std::optional<std::string>& org_id, std::string_view entity_type,
      std::string_view entity_id, std::string_view created_at,
      const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
      const std::vector<types::Talent>& talent, std::string_view summary) override {
    return write("delete", org_id, entity_type, entity_id, created_at, projects, clients, talent,
                 summary);
  }
  std::optional<PendingRegistryDelete> journal_registry_upsert(
      const std::optional<std::string>& org_id, std::string_view entity_type,
      std::string_view entity_id, std::string_view created_at,
      const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
      const std::vector<types::Talent>& talent, std::string_view summary) override {
    return write("upsert", org_id, entity_type, entity_id, created_at, projects, clients, talent,
                 summary);
  }
  void cancel_registry_delete(const PendingRegistryDelete& pending) override {
    std::lock_guard lock(mu_);
    std::error_code ec;
    // Cancelling after a publish or an earlier cancel does nothing. A failed existence test also
    // counts as absent, since ec is not examined.
    if (!fs::exists(pending.journal_path, ec)) return;
    check(fsutil::remove_file_durable(pending.journal_path));
  }
  // The registry argument is ignored; the outbox line is built from the handle alone.
  void publish_registry_delete(const PendingRegistryDelete& pending,
                               const types::Registry&) override {
    publish(pending, "delete");
  }
  void publish_registry_mutation(const PendingRegistryDelete& pending,
                                 const types::Registry&) override {
    publish(pending, "upsert");
  }

 private:
  template <class T>
  static nlohmann::json rows(const std::vector<T>& v) {
    // Starting from array() makes an empty vector come out as [] and not null. Parsing into
    // nlohmann::json sorts each row's keys, while the enclosing ordered document keeps insertion
    // order.
    nlohmann::json out = nlohmann::json::array();
    for (const T& r : v) out.push_back(nlohmann::json::parse(json::to_pretty(r)));
    return out;
  }

  std::optional<PendingRegistryDelete> write(
      std::string_view op, const std::optional<std::string>& org_id, std::string_view entity_type,
      std::string_view entity_id, std::string_view created_at,
      const std::vector<types::Project>& projects, const std::vector<types::Client>& clients,
      const std::vector<types::Talent>& talent, std::string_view summary) {
    // A change without an organisation has no outbox to go to, so nothing is written and the
    // caller gets no handle. Trimming serves this test only; the id is used as given from here on.
    if (!org_id || trimmed(*org_id).empty()) return std::nullopt;
    internal::check_store_id(*org_id);
    check(fsutil::safe_segment(entity_id));
    std::lock_guard lock(mu_);
    // Organisation "o1", type "project" and id "p1" give o1.project.p1.json. The operation is not
    // part of the name, so a later delete or upsert of the same entity replaces the earlier
    // pending file.
    PendingRegistryDelete p{*org_id, std::string(entity_type), std::string(entity_id),
                            activity_dir() / "registry-journal" /
                                (*org_id + "." + std::string(entity_type) + "." +
                                 std::string(entity_id) + ".json")};
    nlohmann::ordered_json doc;
    doc["op"] = op;
    doc["org_id"] = *org_id;
    doc["entity_type"] = entity_type;
    doc["entity_id"] = entity_id;
    doc["created_at"] = created_at;
    doc["projects"] = rows(projects);
    doc["clients"] = rows(clients);
    doc["talent"] = rows(talent);
    doc["summary"] = summary;
    check(fsutil::write_atomic(p.journal_path, doc.dump(2)));
    return p;
  }

  void publish(const PendingRegistryDelete& pending, std::string_view op) {
    std::lock_guard lock(mu_);
    nlohmann::ordered_json line;
    line["op"] = op;
    line["entity_type"] = pending.entity_type;
    line["entity_id"] = pending.entity_id;
    // The append comes before the removal: if it throws, the journal file remains and the change
    // is still pending. Each call appends a line, even when the journal file is already gone.
    append_line(activity_dir() / (pending.org_id + ".outbox.jsonl"), line);
    std::error_code ec;
    if (fs::exists(pending.journal_path, ec)) check(fsutil::remove_file_durable(pending.journal_path));
  }

  // Not recursive, so the public methods must call write and publish without holding it.
  std::mutex mu_;
};

class NoChatUndoRows final : public ChatUndoRows {
 public:
  std::size_t consume_project_incarnation(std::string_view, const std::optional<std::string>&,
                                          std::string_view) override {
    return 0;
  }
};

}  // namespace

std::shared_ptr<RegistryJournal> recording_registry_journal() {
  // Callers must share one instance, because the mutex lives in it; separate instances could
  // change the same journal file at once.
  static const std::shared_ptr<RegistryJournal> journal =
      std::make_shared<RecordingRegistryJournal>();
  return journal;
}

std::shared_ptr<ChatUndoRows> no_chat_undo_rows() {
  static const std::shared_ptr<ChatUndoRows> rows = std::make_shared<NoChatUndoRows>();
  return rows;
}

}  // namespace zorv::registry

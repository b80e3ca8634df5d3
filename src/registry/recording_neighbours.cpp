// The recording stand-ins for the neighbouring services of the project store. Each writes the
// files its real service owns, in that service's format, as far as the project store's callers
// can tell: the registry intent journal (a compact JSON array of {org_id, kind, entity_id, raw}),
// the organisation activity logs (one ActivityEvent per line) and the sync outboxes (one
// OutboxChange per line). The turn-recovery guard reads the turn recovery store; the action
// journal's guard is the journal's own, installed by the application.
// Media uploads are recorded in memory and logged at debug level: their queue records need the
// upload spool of the media sync.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/internal/outside.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/recording_neighbours.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "types/activity_event.hpp"

namespace zorv::registry {

namespace {

using internal::activity_dir;
using internal::check;
using internal::invalid_data;
using Json = nlohmann::json;

constexpr std::uint64_t kOutboxCap = 20ull * 1024 * 1024;

fs::path intent_journal_path() { return activity_dir() / "registry-pending-upserts.json"; }

AppError json_error(std::string text) { return AppError::json(std::move(text)); }

Json parse_or_throw(std::string_view text) {
  auto v = zorv::json::parse_value(text);
  if (!v) throw v.error().to_app_error();
  return std::move(*v);
}

const std::string* string_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// ---- registry intent journal --------------------------------------------------------------

struct Intent {
  std::string org_id;
  std::string kind;
  std::string entity_id;
  Json raw;
};

// The owner of a row: a workspace's own id, else its org_id.
std::optional<std::string> owner(std::string_view kind, const Json& value) {
  const char* key = kind == "workspace" ? "id" : "org_id";
  const Json* member = nullptr;
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end()) member = &*it;
  }
  if (!member || member->is_null()) {
    if (kind == "workspace") throw invalid_data("invalid registry intent owner");
    return std::nullopt;
  }
  if (!member->is_string()) throw invalid_data("invalid registry intent owner");
  const std::string& id = member->get_ref<const std::string&>();
  check(fsutil::safe_segment(id));
  return id;
}

// The owner of a typed row: a workspace's own id, else its org_id.
std::optional<std::string> owner_of(const types::Org& org) {
  check(fsutil::safe_segment(org.id));
  return org.id;
}
template <class Row>
std::optional<std::string> owner_of(const Row& row) {
  if (row.org_id) check(fsutil::safe_segment(*row.org_id));
  return row.org_id;
}

// The rows of one kind of one registry by id, for lookups without a scan per row.
template <class Row>
class KindIndex {
 public:
  explicit KindIndex(const std::vector<Row>& rows) {
    index_.reserve(rows.size());
    for (const Row& r : rows) {
      auto [it, fresh] = index_.try_emplace(r.id, &r, 1);
      if (!fresh) ++it->second.second;
    }
  }
  // The row with this id, nothing when there is none; two rows with the id are refused.
  const Row* find(std::string_view id) const {
    auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    if (it->second.second > 1) throw invalid_data("duplicate registry entity identity");
    return it->second.first;
  }

 private:
  std::unordered_map<std::string_view, std::pair<const Row*, int>> index_;
};

struct RowIndex {
  explicit RowIndex(const types::Registry& r)
      : orgs(r.orgs), clients(r.clients), projects(r.projects), talents(r.talents) {}
  // The row's JSON value, nothing when there is none.
  std::optional<Json> value(std::string_view kind, const std::string& id) const {
    check(fsutil::safe_segment(id));
    auto as_value = [](const auto* row) -> std::optional<Json> {
      if (!row) return std::nullopt;
      return zorv::json::to_value(*row);
    };
    if (kind == "workspace") return as_value(orgs.find(id));
    if (kind == "client") return as_value(clients.find(id));
    if (kind == "project") return as_value(projects.find(id));
    if (kind == "talent") return as_value(talents.find(id));
    throw invalid_data("invalid registry intent kind");
  }
  KindIndex<types::Org> orgs;
  KindIndex<types::Client> clients;
  KindIndex<types::Project> projects;
  KindIndex<types::Talent> talents;
};

// Appends the intents of the owned rows of one kind that `next` adds or changes.
template <class Row>
void prepare_kind(std::string_view kind, const std::vector<Row>& next,
                  const KindIndex<Row>& current, std::vector<Intent>& intents) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(next.size());
  for (const Row& row : next) {
    if (!seen.insert(row.id).second) throw invalid_data("duplicate registry entity identity");
    check(fsutil::safe_segment(row.id));
    const Row* before = current.find(row.id);
    const std::optional<std::string> new_owner = owner_of(row);
    if (!new_owner) continue;
    if (before) {
      // Typed equality stands for equality of the JSON forms the journal compares.
      if (*before == row) continue;
      const std::optional<std::string> old_owner = owner_of(*before);
      if (old_owner && *old_owner != *new_owner) {
        throw invalid_data("registry intent cannot retarget an owned entity");
      }
    }
    intents.push_back(Intent{*new_owner, std::string(kind), row.id, zorv::json::to_value(row)});
  }
}

std::vector<Intent> read_intents() {
  std::optional<std::string> text = internal::read_file(intent_journal_path());
  if (!text) return {};
  const Json doc = parse_or_throw(*text);
  if (!doc.is_array()) throw json_error("invalid type: expected a sequence of registry intents");
  std::vector<Intent> out;
  for (const Json& item : doc) {
    const std::string* org = string_member(item, "org_id");
    const std::string* kind = string_member(item, "kind");
    const std::string* id = string_member(item, "entity_id");
    if (!org || !kind || !id || !item.contains("raw")) {
      throw json_error("invalid registry intent: expected org_id, kind, entity_id and raw");
    }
    check(fsutil::safe_segment(*org));
    check(fsutil::safe_segment(*id));
    out.push_back(Intent{*org, *kind, *id, item.at("raw")});
  }
  return out;
}

void write_intents(const std::vector<Intent>& intents) {
  const fs::path path = intent_journal_path();
  if (intents.empty()) {
    std::error_code ec;
    if (!fs::remove(path, ec)) {
      if (ec) throw AppError::from_error_code(ec);
      return;
    }
    if (auto synced = fsutil::sync_parent_directory(path);
        !synced && synced.error().io_kind() != IoKind::NotFound) {
      throw std::move(synced.error());
    }
    return;
  }
  std::string text = "[";
  for (std::size_t i = 0; i < intents.size(); ++i) {
    const Intent& in = intents[i];
    if (i) text += ",";
    text += "{\"org_id\":" + zorv::json::dump_compact(Json(in.org_id)) +
            ",\"kind\":" + zorv::json::dump_compact(Json(in.kind)) +
            ",\"entity_id\":" + zorv::json::dump_compact(Json(in.entity_id)) +
            ",\"raw\":" + zorv::json::dump_compact(in.raw) + "}";
  }
  text += "]";
  check(fsutil::write_atomic(path, text));
  // A freshly made "activity" folder must survive a crash as well.
  check(fsutil::sync_parent_directory(activity_dir()));
}

// The intents whose save has happened and whose row has not changed since.
std::vector<Intent> committed(std::vector<Intent> intents, const RowIndex& registry) {
  std::vector<Intent> kept;
  for (Intent& in : intents) {
    const std::optional<Json> row = registry.value(in.kind, in.entity_id);
    if (!row) continue;
    const std::optional<std::string> row_owner = owner(in.kind, *row);
    if (row_owner && *row_owner != in.org_id) throw invalid_data("registry intent owner changed");
    if (zorv::json::json_equal(*row, in.raw)) kept.push_back(std::move(in));
  }
  return kept;
}

// The field-stamp lock before sync serves it: a lock and nothing to replay, since only sync
// writes stamp commits.
class PlainStampLock final : public StampJournals {
 public:
  std::unique_lock<std::mutex> lock_store() override { return std::unique_lock(store_); }
  void recover_registry_commit_unlocked() override {}

 private:
  std::mutex store_;
};

class RecordingIntents final : public RegistryIntents {
 public:
  bool has_recovery_evidence() override {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(intent_journal_path(), ec);
    if (st.type() == fs::file_type::not_found) return false;
    if (ec) throw AppError::from_error_code(ec);
    return true;
  }

  void prepare(const types::Registry& current, const types::Registry& next) override {
    std::lock_guard lock(journal_);
    const RowIndex now(current);
    std::vector<Intent> intents = committed(read_intents(), now);
    prepare_kind("workspace", next.orgs, now.orgs, intents);
    prepare_kind("client", next.clients, now.clients, intents);
    prepare_kind("project", next.projects, now.projects, intents);
    prepare_kind("talent", next.talents, now.talents, intents);
    write_intents(intents);
  }

  // Drops the intent of a row whose upsert reached the outbox.
  void published(std::string_view org_id, std::string_view kind, std::string_view entity_id,
                 const Json& raw) {
    std::lock_guard lock(journal_);
    std::vector<Intent> intents = read_intents();
    std::erase_if(intents, [&](const Intent& in) {
      return in.org_id == org_id && in.kind == kind && in.entity_id == entity_id &&
             zorv::json::json_equal(in.raw, raw);
    });
    write_intents(intents);
  }

 private:
  std::mutex journal_;
};

// ---- transition guards --------------------------------------------------------------------

// Both rules belong to the agent journals (src/actions, src/recovery), which sit above the
// registry; the application installs them in this slot. Nothing here reads their files.
class UnguardedTransitions final : public TransitionGuards {
 public:
  void validate_action_journal(const types::Registry&, const types::Registry&) override {}
  void validate_turn_recovery(const types::Registry&, const types::Registry&) override {}
};

// ---- activity log and sync outbox ---------------------------------------------------------

void ensure_activity_dir() {
  std::error_code ec;
  fs::create_directories(activity_dir(), ec);
  if (ec) throw AppError::from_error_code(ec);
}

class RecordingActivity final : public ActivityLog {
 public:
  void append_inner(std::string_view org_id, std::string_view kind, std::string_view target_type,
                    std::string_view target_id, std::string_view summary,
                    const Json* payload) override {
    if (org_id.empty()) return;
    check(fsutil::safe_segment(org_id));
    const internal::Actor actor = internal::current_actor();
    types::ActivityEvent event;
    event.id = ids::uuid_v4();
    event.org_id = std::string(org_id);
    event.actor_id = actor.id;
    event.actor_name = actor.name;
    event.kind = std::string(kind);
    event.target_type = std::string(target_type);
    event.target_id = std::string(target_id);
    event.summary = std::string(summary);
    if (payload && !payload->is_null()) event.payload = *payload;
    event.created_at = timefmt::now_rfc3339();
    ensure_activity_dir();
    check(fsutil::append_jsonl(activity_dir() / (std::string(org_id) + ".jsonl"),
                               zorv::json::to_compact(event)));
  }
};

class RecordingOutbox final : public SyncOutbox {
 public:
  explicit RecordingOutbox(std::shared_ptr<RecordingIntents> journal)
      : journal_(std::move(journal)) {}

  void enqueue_org_upsert(const types::Org& org) noexcept override {
    try {
      upsert(org.id, "workspace", org.id, zorv::json::to_value(org),
             "Updated workspace " + org.name);
    } catch (const std::exception& e) {
      log::logger("projects")->warn("workspace publication retained for recovery: {}", e.what());
    }
  }

  void enqueue_project_upsert(const types::Project& project) noexcept override {
    try {
      if (!project.org_id || project.org_id->empty()) return;
      upsert(*project.org_id, "project", project.id, zorv::json::to_value(project),
             "Updated project " + project.title);
    } catch (const std::exception& e) {
      log::logger("projects")->warn("project publication retained for recovery: {}", e.what());
    }
  }

 private:
  void upsert(const std::string& org_id, std::string_view type, const std::string& id,
              const Json& row, const std::string& summary) {
    check(fsutil::safe_segment(org_id));
    const internal::Actor actor = internal::current_actor();
    nlohmann::ordered_json change;
    change["workspace_id"] = org_id;
    change["entity_type"] = type;
    change["entity_id"] = id;
    change["op"] = "upsert";
    change["payload"] = nlohmann::ordered_json::parse(zorv::json::dump_compact(row));
    change["actor_id"] = actor.id;
    change["actor_name"] = actor.name;
    change["summary"] = summary;
    ensure_activity_dir();
    check(fsutil::append_jsonl_capped(activity_dir() / (org_id + ".outbox.jsonl"),
                                      zorv::json::dump_compact(change), kOutboxCap,
                                      fsutil::kKeepAllBackups));
    journal_->published(org_id, type, id, row);
  }

  std::shared_ptr<RecordingIntents> journal_;
};

// ---- media uploads ------------------------------------------------------------------------

class RecordingUploads final : public MediaUploads {
 public:
  void spawn_upload_for_scope(std::string_view scope_id, const fs::path& file) noexcept override {
    try {
      auto write = account_boundary::begin_current_write();
      if (!write) return;
      std::lock_guard lock(mutex_);
      uploads_.push_back(RecordedUpload{std::string(scope_id), file});
      log::logger("media_sync")
          ->debug("media_sync: upload recorded scope={} path={}", scope_id, file.string());
    } catch (const std::exception& e) {
      log::logger("media_sync")->warn("media_sync: upload not recorded: {}", e.what());
    }
  }

  std::vector<RecordedUpload> recorded() {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedUpload> uploads_;
};

std::shared_ptr<RecordingUploads>& shared_uploads() {
  static std::shared_ptr<RecordingUploads> uploads = std::make_shared<RecordingUploads>();
  return uploads;
}

std::shared_ptr<UnguardedTransitions>& shared_guards() {
  static std::shared_ptr<UnguardedTransitions> guards = std::make_shared<UnguardedTransitions>();
  return guards;
}

std::shared_ptr<PlainStampLock>& shared_stamp_lock() {
  static std::shared_ptr<PlainStampLock> lock = std::make_shared<PlainStampLock>();
  return lock;
}

std::shared_ptr<RecordingIntents>& shared_intents() {
  static std::shared_ptr<RecordingIntents> intents = std::make_shared<RecordingIntents>();
  return intents;
}

}  // namespace

Neighbours recording_neighbours() {
  Neighbours n;
  n.stamps = shared_stamp_lock();
  n.guards = shared_guards();
  n.activity = std::make_shared<RecordingActivity>();
  n.outbox = std::make_shared<RecordingOutbox>(shared_intents());
  n.uploads = shared_uploads();
  // Documents are written with backups; no intent is recorded, so none is ever pending.
  n.intents = document_intents::plain();
  n.registry_journal = recording_registry_journal();
  n.chat_undo = no_chat_undo_rows();
  n.registry_intents = shared_intents();
  return n;
}

std::vector<RecordedUpload> recorded_uploads() { return shared_uploads()->recorded(); }

}  // namespace zorv::registry

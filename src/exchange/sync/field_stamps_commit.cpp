// The stamp-commit journal: a document and the field-stamp store written together
// (field_stamps.hpp).
#include <mutex>
#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "sync/field_stamps.hpp"
#include "sync/internal/stamp_files.hpp"

namespace zorv::sync::field_stamps {

namespace {

namespace fs = std::filesystem;

void commit_check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

struct RegistryTargetTable {
  static constexpr std::string_view name = "variant StampCommitTarget::Registry";
  static constexpr auto fields =
      ::zorv::json::field_table(::zorv::json::field("registry", &RegistryTarget::registry));
};

struct ChatMetadataTargetTable {
  static constexpr std::string_view name = "variant StampCommitTarget::ChatMetadata";
  static constexpr auto fields =
      ::zorv::json::field_table(::zorv::json::field("path", &ChatMetadataTarget::path),
                                ::zorv::json::field("data", &ChatMetadataTarget::data));
};

struct RegistryStampCommitTable {
  static constexpr std::string_view name = "RegistryStampCommit";
  static constexpr auto fields =
      ::zorv::json::field_table(::zorv::json::field("target", &RegistryStampCommit::target),
                                ::zorv::json::field("stamps", &RegistryStampCommit::stamps));
};

// Fields maps equal as JSON values: absent (null) differs from an empty map.
bool same_fields(const FieldMap* a, const FieldMap* b) {
  // With at least one side absent, the pointers are equal only when both are null.
  if (!a || !b) return a == b;
  return *a == *b;
}

// The pointer refers into `store` and is valid only until that entry is erased.
const FieldMap* fields_of(const StampStore& store, const std::string& key) {
  auto it = store.entities.find(key);
  return it == store.entities.end() ? nullptr : &it->second;
}

// An unreadable journal stays until a person looks at it, and every guarded operation fails on
// it meanwhile: warn once per distinct failure rather than on every registry read.
void warn_unreadable_journal(const std::string& text) {
  static std::mutex mutex;
  static std::string last;
  std::lock_guard lock(mutex);
  // Only the latest text is remembered, so failures that alternate A, B, A are logged three times,
  // while A repeated on every read is logged once.
  if (text == last) return;
  last = text;
  log::logger("sync")->warn("field stamps: the stamp-commit journal stays unapplied: {}", text);
}

RegistryStampCommit read_journal(const fs::path& path, std::string_view bytes) {
  std::expected<RegistryStampCommit, json::JsonError> doc =
      json::from_text<RegistryStampCommit>(bytes);
  if (!doc) {
    const std::string text = path.string() + ": " + doc.error().message();
    warn_unreadable_journal(text);
    // Thrown before either write of the replay, so a journal that does not parse changes neither
    // the target nor the stamps.
    throw AppError::json(text);
  }
  return std::move(*doc);
}

void write_target(const StampCommitTarget& target) {
  if (const auto* chat = std::get_if<ChatMetadataTarget>(&target.value)) {
    // The path is checked again here because on a replay it comes from the journal's text and not
    // from a caller that already checked it.
    const fs::path file = chat_metadata_path(fs::path(chat->path));
    const std::string_view bytes(reinterpret_cast<const char*>(chat->data.data()),
                                 chat->data.size());
    commit_check(fsutil::save_with_backup(file, bytes));
    return;
  }
  // Saved without validation because a refusal at this point would leave the journal pending, and
  // every later lock_and_replay would fail on it.
  registry::save_registry_unchecked(std::get<RegistryTarget>(target.value).registry);
}

}  // namespace

fs::path registry_commit_path() {
  return fsutil::data_root() / "activity" / "registry-stamp-commit.json";
}

fs::path chat_metadata_path(const fs::path& relative) {
  bool plain = relative.is_relative() && !relative.has_root_name() &&
               relative.filename() == ".threads.json";
  // Counts the components while checking each one: a/b/.threads.json has three and is long enough,
  // a/.threads.json has two and is refused.
  std::size_t parts = 0;
  for (const fs::path& part : relative) {
    ++parts;
    plain = plain && fsutil::safe_segment(part.native()).has_value();
  }
  if (!plain || parts < 3) {
    throw AppError::config("invalid chat metadata target in field-stamp commit");
  }
  return fsutil::data_root() / relative;
}

// Used both to finish a fresh commit and to repair an interrupted one. The journal holds the whole
// contents of both documents, so running it again after a crash between any two steps ends with
// the same registry or index and the same stamps. It replaces the store file, so a store loaded
// before this call must not be saved after it.
void recover_registry_commit_unlocked() {
  const fs::path path = registry_commit_path();
  const std::optional<std::string> bytes = internal::read_unless_lost(path);
  if (!bytes) return;
  const RegistryStampCommit commit = read_journal(path, *bytes);
  write_target(commit.target);
  save_unlocked(commit.stamps);
  // Comes last because until now the journal is the only record of what is still to be written.
  // Removed before the stamps were saved, it could leave a new target beside old stamps after a
  // crash.
  commit_check(fsutil::remove_file_durable(path));
}

void commit_target_and_stamps(StampCommitTarget target, const StampStore& base,
                              const StampStore& next, std::optional<std::uint64_t> expected) {
  auto lock = detail::lock_and_replay();
  if (expected && registry::local_mutation_revision().load() != *expected) {
    throw AppError::config("Local state changed during registry replay; retrying");
  }
  StampStore store = load_unlocked();
  std::set<std::string> keys;
  for (const auto& [key, fields] : base.entities) keys.insert(key);
  for (const auto& [key, fields] : next.entities) keys.insert(key);
  // Merges per entity instead of replacing the store. If `base` has A1 and B1, `next` has A2 and
  // B1, and the stored file now has A1 and B3, the result is A2 and B3: B was not changed by this
  // caller, so the other writer's stamps survive. Had the file held A3, the call would throw,
  // since writing A2 would lose that change.
  for (const std::string& key : keys) {
    const FieldMap* before = fields_of(base, key);
    const FieldMap* after = fields_of(next, key);
    if (same_fields(before, after)) continue;
    if (!same_fields(fields_of(store, key), before)) {
      throw AppError::config("sync field stamps changed during apply for " + key +
                             "; retry the pull");
    }
    // An entity that `base` has and `next` lacks was dropped by the caller, so it is dropped from
    // the store as well.
    if (after) {
      store.entities[key] = *after;
    } else {
      store.entities.erase(key);
    }
  }

  const fs::path journal = registry_commit_path();
  commit_check(fsutil::create_dir_all(journal.parent_path()));
  // The data root's entry of a folder just made must survive a crash too.
  commit_check(fsutil::sync_parent_directory(journal.parent_path()));
  // JSON text has to be UTF-8, so such a path could not be recorded faithfully; it is refused
  // while no journal exists yet.
  if (const auto* chat = std::get_if<ChatMetadataTarget>(&target.value);
      chat && !text::is_valid_utf8(chat->path)) {
    throw AppError::json("chat metadata target path is not valid UTF-8");
  }
  const std::string text =
      json::to_compact(RegistryStampCommit{std::move(target), std::move(store)});
  // This write is the point of no return. A crash before it leaves the old target and stamps, a
  // crash after it is completed by the next holder of the stamp lock.
  commit_check(fsutil::write_atomic(journal, text));
  // Applies the commit by reading the journal back, so the normal path and crash repair run the
  // same code. An exception from here does not cancel the commit: while the journal remains, a
  // later replay carries it out.
  recover_registry_commit_unlocked();
}

void commit_registry_and_stamps(const types::Registry& registry, const StampStore& base,
                                const StampStore& next, std::optional<std::uint64_t> expected) {
  // Comes before the journal is written, so a registry that fails validation cannot become a
  // pending commit.
  registry::validate_registry_save(registry);
  commit_target_and_stamps(StampCommitTarget{RegistryTarget{registry}}, base, next, expected);
}

void commit_metadata_and_stamps(const fs::path& target, std::string_view bytes,
                                const StampStore& base, const StampStore& next) {
  const fs::path root = fsutil::data_root();
  if (!fsutil::is_within(target, root) || fsutil::same_path(target, root)) {
    throw AppError::config("chat metadata target is outside the account root");
  }
  // Works on the path text alone, without touching the disk. The check that follows is called only
  // for its exception, so a path of the wrong shape is refused before the bytes are copied or the
  // lock is taken.
  const fs::path relative = target.lexically_relative(root);
  (void)chat_metadata_path(relative);
  // The generic form uses "/" on each platform, which is the form the journal keeps.
  ChatMetadataTarget chat{relative.generic_string(),
                          std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  commit_target_and_stamps(StampCommitTarget{std::move(chat)}, base, next, std::nullopt);
}

}  // namespace zorv::sync::field_stamps

namespace zorv::json {

using zorv::sync::field_stamps::ChatMetadataTarget;
using zorv::sync::field_stamps::ChatMetadataTargetTable;
using zorv::sync::field_stamps::RegistryStampCommit;
using zorv::sync::field_stamps::RegistryStampCommitTable;
using zorv::sync::field_stamps::RegistryTarget;
using zorv::sync::field_stamps::RegistryTargetTable;
using zorv::sync::field_stamps::StampCommitTarget;

void Describe<StampCommitTarget>::read_json(Reader& r, StampCommitTarget& out) {
  // The position in this list is the number compared below, so reordering the kinds means changing
  // the branches too.
  static constexpr std::string_view kinds[] = {"Registry", "ChatMetadata"};
  const Tagged t = read_tagged(r, "kind", kinds, "internally tagged enum StampCommitTarget");
  if (t.variant == 0) {
    RegistryTarget target;
    read_from_buffered(t.content, [&](Reader& in) { read_table<RegistryTargetTable>(in, target); });
    // Assigned only after the whole target was read, so a failed read leaves `out.value` as it
    // was.
    out.value = std::move(target);
  } else {
    ChatMetadataTarget target;
    read_from_buffered(t.content,
                       [&](Reader& in) { read_table<ChatMetadataTargetTable>(in, target); });
    out.value = std::move(target);
  }
}

// Written by hand because "kind" sits in the same object as the target's own members. The kind
// names must match the list in read_json, and the member names must match the two target tables,
// or a written journal could not be replayed.
void Describe<StampCommitTarget>::write_json(Writer& w, const StampCommitTarget& v) {
  w.begin_object();
  w.key("kind");
  if (const auto* chat = std::get_if<ChatMetadataTarget>(&v.value)) {
    w.write_string("ChatMetadata");
    w.key("path");
    w.write_string(chat->path);
    w.key("data");
    ::zorv::json::write(w, chat->data);
  } else {
    w.write_string("Registry");
    w.key("registry");
    ::zorv::json::write(w, std::get<RegistryTarget>(v.value).registry);
  }
  w.end_object();
}

void Describe<RegistryStampCommit>::read_json(Reader& r, RegistryStampCommit& out) {
  read_table<RegistryStampCommitTable>(r, out);
}
void Describe<RegistryStampCommit>::write_json(Writer& w, const RegistryStampCommit& v) {
  write_table<RegistryStampCommitTable>(w, v);
}

}  // namespace zorv::json

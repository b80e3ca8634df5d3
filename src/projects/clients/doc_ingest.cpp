/*
 * Keeps the two JSON side files beside an entity's documents: a map of item counts and a status
 * file with skip reasons and failure codes. The functions that note or clear a status entry share
 * one path: folder and name are checked, the entity's lock is taken, the file is loaded, edited,
 * and saved when the edit reports a change. mark_document_ingested touches both files and also
 * records a brain operation, prepared before the lock is taken and then published or withdrawn
 * after it is released. The load and save functions take no lock, so a caller that saves what it
 * loaded must hold lock_doc_books across the whole sequence.
 */
#include "clients/doc_ingest.hpp"

#include <expected>
#include <memory>
#include <utility>

#include "clients/internal/side_files.hpp"
#include "memory/brain_ops.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "store/fsutil.hpp"

namespace zorv::clients {

namespace fs = std::filesystem;

std::expected<void, AppError> check_document_name(std::string_view name) {
  if (auto ok = fsutil::safe_segment(name); !ok) return ok;
  if (name.starts_with('.')) {
    return std::unexpected(AppError::client(400, "Document names cannot begin with a dot."));
  }
  return {};
}

std::expected<fs::path, AppError> documents_dir(std::string_view entity_id) {
  auto dir = memory::client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / kDocumentsDir;
}

std::unique_lock<memory::EntityMutex> lock_doc_books(std::string_view entity_id) {
  // The map keeps every lock for the life of the process, so the reference outlives the guard.
  return std::unique_lock<memory::EntityMutex>(*memory::brain_file_lock(entity_id));
}

std::expected<fs::path, AppError> doc_ingest_path(std::string_view entity_id) {
  auto dir = documents_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / kDocIngestFile;
}

DocIngestMap load_doc_ingest(std::string_view entity_id) {
  auto dir = documents_dir(entity_id);
  if (!dir) return {};
  return load_doc_ingest_in(*dir);
}

DocIngestMap load_doc_ingest_in(const fs::path& docs_dir) {
  return internal::load_side<DocIngestMap>(docs_dir / kDocIngestFile, internal::parse_ingest);
}

std::expected<void, AppError> save_doc_ingest(std::string_view entity_id,
                                              const DocIngestMap& counts) {
  auto dir = documents_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return save_doc_ingest_in(*dir, counts);
}

std::expected<void, AppError> save_doc_ingest_in(const fs::path& docs_dir,
                                                 const DocIngestMap& counts) {
  return internal::replace_side_file(docs_dir, kDocIngestFile, internal::write_ingest(counts),
                                     internal::check_ingest);
}

DocStatusFile load_doc_status(const fs::path& docs_dir) {
  return internal::load_side<DocStatusFile>(docs_dir / kDocStatusFile, internal::parse_status);
}

void save_doc_status(const fs::path& docs_dir, const DocStatusFile& status) {
  (void)internal::replace_side_file(docs_dir, kDocStatusFile, internal::write_status(status),
                                    internal::check_status);
}

// Both arguments are taken by value and moved from, so a caller that passes fresh load results
// copies no map.
types::DocBookkeeping doc_bookkeeping(DocIngestMap ingested, DocStatusFile status) {
  return types::DocBookkeeping{std::move(ingested), std::move(status.skipped),
                               std::move(status.failed)};
}

namespace {

// The documents folder of an entity and a name both accepted, or nothing (the note_ functions
// do nothing then).
std::optional<fs::path> noted_dir(std::string_view entity_id, std::string_view name) {
  if (!check_document_name(name)) return std::nullopt;
  auto dir = documents_dir(entity_id);
  if (!dir) return std::nullopt;
  return *dir;
}

// Loads the status file, lets `change` edit it (true when it changed) and saves it then.
template <class Change>
void edit_status(std::string_view entity_id, const fs::path& dir, Change change) {
  // The lock spans load, edit and save: two threads that had loaded the same status would
  // otherwise save over one another's edit.
  const auto held = lock_doc_books(entity_id);
  DocStatusFile status = load_doc_status(dir);
  // An unchanged status is not written, so repeating the same note costs a read and no write.
  if (change(status)) save_doc_status(dir, status);
}

}  // namespace

void note_doc_skip(std::string_view entity_id, std::string_view name,
                   std::optional<std::string_view> reason) {
  const auto dir = noted_dir(entity_id, name);
  if (!dir) return;
  edit_status(entity_id, *dir, [&](DocStatusFile& status) {
    const std::string key(name);
    // No reason means removal. erase answers 0 for a name without an entry, and then nothing is
    // saved.
    if (!reason) return status.skipped.erase(key) > 0;
    // try_emplace leaves an existing entry alone, which tells three cases apart: a new entry
    // (saved), the same reason again (not saved) and another reason (overwritten and saved).
    auto [it, added] = status.skipped.try_emplace(key, *reason);
    if (added) return true;
    if (it->second == *reason) return false;
    it->second = std::string(*reason);
    return true;
  });
}

void note_doc_skips(std::string_view entity_id, const DocNameMap& reasons) {
  // An empty batch returns before the lock is taken and the file is read.
  if (reasons.empty()) return;
  auto dir = documents_dir(entity_id);
  if (!dir) return;
  edit_status(entity_id, *dir, [&](DocStatusFile& status) {
    bool changed = false;
    for (const auto& [name, reason] : reasons) {
      // A refused name is passed over by itself; the rest of the batch is still recorded.
      if (!check_document_name(name)) continue;
      // operator[] makes an empty text for a name without an entry. That differs from a non-empty
      // reason, so a new and a changed reason take the same branch.
      auto& slot = status.skipped[name];
      if (slot != reason) {
        slot = reason;
        changed = true;
      }
    }
    return changed;
  });
}

void note_doc_failure(std::string_view entity_id, std::string_view name, std::string_view code) {
  const auto dir = noted_dir(entity_id, name);
  if (!dir) return;
  edit_status(entity_id, *dir, [&](DocStatusFile& status) {
    auto [it, added] = status.failed.try_emplace(std::string(name), code);
    if (added) return true;
    if (it->second == code) return false;
    it->second = std::string(code);
    return true;
  });
}

void clear_doc_failure(std::string_view entity_id, std::string_view name) {
  const auto dir = noted_dir(entity_id, name);
  if (!dir) return;
  edit_status(entity_id, *dir,
              [&](DocStatusFile& status) { return status.failed.erase(std::string(name)) > 0; });
}

std::expected<void, AppError> mark_document_ingested(std::string_view entity_id,
                                                     std::string_view name,
                                                     std::uint32_t item_count) {
  if (auto ok = check_document_name(name); !ok) return ok;
  auto dir = documents_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The mark's brain operation is recorded before the books are written.
  const std::shared_ptr<memory::BrainOps> ops = memory::brain_ops();
  const memory::BrainChange change{.kind = "ingest_mark", .key = std::string(name),
                                   .count = item_count};
  // Called before the lock is taken, because no BrainOps member may run under it.
  auto prepared = ops->prepare_change(entity_id, change);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Declared outside the block, so that the outcome is still there once the lock is released.
  std::expected<void, AppError> saved;
  {
    const auto held = lock_doc_books(entity_id);
    // Loaded under the lock, so that counts saved by another thread just before are kept.
    DocIngestMap counts = load_doc_ingest_in(*dir);
    // The count replaces an earlier one and is not added to it: 5 items before and 3 now leave 3.
    counts[std::string(name)] = item_count;
    saved = save_doc_ingest_in(*dir, counts);
    // The failure code goes only once the count is on disk; when that save fails, the old code
    // stays.
    if (saved) {
      DocStatusFile status = load_doc_status(*dir);
      if (status.failed.erase(std::string(name)) > 0) save_doc_status(*dir, status);
    }
  }
  if (!saved) {
    prepared->withdraw();  // with the books' lock released: the settling reads them
    return saved;
  }
  ops->publish_change(entity_id, change, std::move(*prepared));
  return {};
}

}  // namespace zorv::clients

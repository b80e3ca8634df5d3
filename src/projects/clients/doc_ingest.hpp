#pragma once
// zorv::clients doc_ingest: the bookkeeping beside a brain entity's documents that keeps the
// ingest run incremental: how many memory items each ingested document gave
// ("documents/.doc-ingest.json") and why documents are skipped or failed
// ("documents/.doc-status.json", DocStatusFile). Both are pretty JSON (two spaces) replaced
// atomically. The listing's ingest state is types::ingest_state_for over the three maps.
//
// Failure: loaders never fail: a missing, unreadable or unparseable file reads as empty; a file
// present but unparseable is moved to the quarantine (fsutil::quarantine_file) by the next save
// before that save replaces it. save_doc_ingest and mark_document_ingested answer AppError;
// save_doc_status and the note_/clear_ functions ignore every failure.
// Threads: any thread. Every load-change-save here holds the entity's memory::brain_file_lock;
// callers that load, change and save themselves hold it too (lock_doc_books). No BrainOps member
// is called while it is held.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "memory/distill_lock.hpp"
#include "types/rows.hpp"

namespace zorv::clients {

inline constexpr std::string_view kDocumentsDir = "documents";
inline constexpr std::string_view kDocIngestFile = ".doc-ingest.json";
inline constexpr std::string_view kDocStatusFile = ".doc-status.json";
inline constexpr std::string_view kDocMetaFile = ".doc-meta.json";

using DocIngestMap = std::map<std::string, std::uint32_t>;
using DocNameMap = std::map<std::string, std::string>;

struct DocStatusFile {
  DocNameMap skipped;  // skip reason per document (doc_text's skip_reason_text)
  DocNameMap failed;   // failure code of the last ingest attempt ("ingest_error", "no_api_key")
  bool operator==(const DocStatusFile&) const = default;
};

// The document-name rule of every entry point: fsutil::safe_segment (its Io error), then no
// leading "." (Client 400 "Document names cannot begin with a dot."): such a name could replace
// a side file or reach ".doc-text" or ".trash".
[[nodiscard]] std::expected<void, AppError> check_document_name(std::string_view name);

// The documents folder of an entity: memory::client_dir(id) / "documents" (its errors).
[[nodiscard]] std::expected<std::filesystem::path, AppError> documents_dir(
    std::string_view entity_id);

// Holds the entity's brain_file_lock for a caller's own load-change-save of the side files.
[[nodiscard]] std::unique_lock<memory::EntityMutex> lock_doc_books(std::string_view entity_id);

[[nodiscard]] std::expected<std::filesystem::path, AppError> doc_ingest_path(
    std::string_view entity_id);
// Counts must be unsigned 32-bit integers; any other value makes the whole file read as empty.
DocIngestMap load_doc_ingest(std::string_view entity_id);
DocIngestMap load_doc_ingest_in(const std::filesystem::path& docs_dir);
// Creates the documents folder (Io), writes the map (Json, Io).
[[nodiscard]] std::expected<void, AppError> save_doc_ingest(std::string_view entity_id,
                                                            const DocIngestMap& counts);
[[nodiscard]] std::expected<void, AppError> save_doc_ingest_in(
    const std::filesystem::path& docs_dir, const DocIngestMap& counts);

// Both members optional when read; other members ignored; values must be texts.
DocStatusFile load_doc_status(const std::filesystem::path& docs_dir);
// Writes `skipped` then `failed`; failures ignored.
void save_doc_status(const std::filesystem::path& docs_dir, const DocStatusFile& status);

// The three maps as the listing reads them.
types::DocBookkeeping doc_bookkeeping(DocIngestMap ingested, DocStatusFile status);

// With a reason: sets the skip (saved only when it changes); without: removes it (saved only
// when there was one). Nothing when the entity folder or the name is refused.
void note_doc_skip(std::string_view entity_id, std::string_view name,
                   std::optional<std::string_view> reason);
// Several skips in one load-change-save (classification and folder walks).
void note_doc_skips(std::string_view entity_id, const DocNameMap& reasons);
void note_doc_failure(std::string_view entity_id, std::string_view name, std::string_view code);
void clear_doc_failure(std::string_view entity_id, std::string_view name);

// Sets the count (replacing an earlier one) and saves (its error is answered, nothing else
// happens then), clears the failure, then hands the mark to brain sync (op_ingest_mark).
[[nodiscard]] std::expected<void, AppError> mark_document_ingested(std::string_view entity_id,
                                                                   std::string_view name,
                                                                   std::uint32_t item_count);

}  // namespace zorv::clients

#pragma once
// zorv::clients documents: the "documents" folder of a brain entity (client or talent): adding
// documents from bytes or from a file or folder on disk, the listing with type and ingest state,
// bytes and text (through the text cache ".doc-text/<name>.txt"), the type map
// ".doc-meta.json", deletion into the per-entity trash ".trash" with an audit row, copies to the
// Downloads folder, and opening or previewing a document with the desktop. Type inference and
// text extraction are doc_text's; ingest counts and skip and failure records are doc_ingest's.
//
// A document is a regular file directly in "documents" whose name does not begin with "."; every
// entry point refuses such names (check_document_name), so no document can replace a side file.
// Files are read only when they are regular and at most kMaxDocumentBytes long; a path from
// outside is admitted by workspace::open_local_file_or_folder first; a walk follows no link
// inside the chosen folder and adds at most kWalkFileCap files.
//
// Failure: operations that can fail answer AppError (Io for names and the file system, Client
// 404/400, Config for the messages of the desktop steps); document_bytes, document_text,
// classify_documents and uningested_documents never fail.
// Threads: any thread. Load-change-saves of the side files hold the entity's brain_file_lock
// (doc_ingest.hpp); the brain operations (spawn_doc_add, op_doc_remove) are handed over after it
// is released.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/doc_ingest.hpp"
#include "core/error.hpp"
#include "types/rows.hpp"

namespace zorv::shell {
class Opener;
}

namespace zorv::clients {

inline constexpr std::string_view kDocTextDir = ".doc-text";
inline constexpr std::string_view kDocTrashDir = ".trash";
inline constexpr std::size_t kDocTrashKeep = 20;
inline constexpr std::uint64_t kMaxDocumentBytes = 256ull << 20;
// The chosen folder and six levels below it.
inline constexpr int kWalkDepth = 7;
inline constexpr std::size_t kWalkFileCap = 5000;
inline constexpr std::string_view kDocDeleteOp = "doc_delete";

using Documents = std::vector<types::ClientDocument>;

// Each of / \ : * ? " < > | becomes "_"; nothing else changes (no trimming, no cut).
std::string document_file_name(std::string_view name);

// The side files an added document owes (its type in ".doc-meta.json", its skip reason in the
// status file) are recorded as a change intent of this kind before its bytes are written. Once
// the document is in place the add has happened: a side file that fails then is logged, and the
// next add or the next start writes it, while the document still holds the bytes of that add.
inline constexpr std::string_view kDocumentBookIntent = "client_document_books";
// Installs the publisher of those intents (start-up, before its intent pass; the adds install
// it on first use).
void install_document_book_publisher();

// Checks the id, then the name (safe segment), sanitises the name and refuses a leading dot and
// more than kMaxDocumentBytes (Client 400 "Documents are limited to 256 MiB."). A replaced
// document loses its cached text, skip reason, failure code and ingest count before its new
// bytes are written, so the new content is read and learned afresh. The type is the trimmed
// given one, else the inferred one. Answers the listing; an error answer leaves no new document.
[[nodiscard]] std::expected<Documents, AppError> add_client_document(
    std::string_view entity_id, std::string_view name, std::string_view bytes,
    std::optional<std::string_view> doc_type);
// The path is admitted as every path intake admits it (workspace::open_local_file_or_folder):
// a picked file or one in a granted folder, or a folder that was itself picked or lies in a
// grant; the resolved path is opened without following links and everything is read through
// that descriptor. A folder is walked (kWalkDepth, dot entries and entries the deny list names
// skipped, the latter counted in the log, links inside not followed, unreadable or oversized
// files passed over, at most kWalkFileCap files); a regular
// file (the chosen path may be a link that resolves inside the admission) is added under the
// chosen path's last component. Client 400 "path contains a NUL byte"; Client 403 (the
// admission's refusal, nothing read or written) for anything else outside it, a relative path
// and a deny-named path inside a grant included; Config "\"<name>\" is not a file." for a FIFO, device or socket; Config
// "Not a file: {}" for an empty path; Io when the file cannot be read.
[[nodiscard]] std::expected<Documents, AppError> add_client_document_from_path(
    std::string_view entity_id, std::string_view path, std::optional<std::string_view> doc_type);
// Sorted by the lower-cased name (stable). Empty without a documents folder.
[[nodiscard]] std::expected<Documents, AppError> list_client_documents(std::string_view entity_id);

std::optional<std::string> document_bytes(std::string_view entity_id, std::string_view name);
// The cached text (none when the cache is blank), else extracted and cached (an empty cache
// file for a document without text, so it is not extracted again).
std::optional<std::string> document_text(std::string_view entity_id, std::string_view name);
// Records a skip reason for every listed document without an ingest count, a skip reason or
// text.
void classify_documents(std::string_view entity_id);
// Listed documents without an ingest count that have text, in listing order.
std::vector<std::string> uningested_documents(std::string_view entity_id);

inline constexpr std::size_t kMaxFontFiles = 8;
inline constexpr std::uint64_t kMaxFontFileBytes = 8ull << 20;

// (file name, bytes) of a font among the documents, for the brand book.
using FontFiles = std::vector<std::pair<std::string, std::string>>;

// The regular files of "documents" not starting with "." whose lower-cased name ends in ".ttf",
// ".otf", ".ttc", ".woff" or ".woff2" and whose size is 1 to kMaxFontFileBytes, the first
// kMaxFontFiles by name (byte order), each read whole; a file that cannot be read is left out.
// Never fails: an unknown entity or an unreadable folder gives none.
FontFiles font_files(std::string_view entity_id);

// documents/<name> when it is a regular file, else Client 404 "Document {} not found".
[[nodiscard]] std::expected<std::filesystem::path, AppError> client_doc_path(
    std::string_view entity_id, std::string_view name);

DocNameMap load_doc_meta(const std::filesystem::path& docs_dir);
[[nodiscard]] std::expected<void, AppError> save_doc_meta(const std::filesystem::path& docs_dir,
                                                          const DocNameMap& types);

// Moves root/clients/<id>/documents/<name> to ".trash/<%Y%m%dT%H%M%SZ>--<8 hex>--<name>" after
// appending its "doc_delete" audit row (no move without the row), then prunes the trash. False
// when there is no such file. The caller holds the entity's brain_file_lock or needs none.
[[nodiscard]] std::expected<bool, AppError> trash_doc_in(const std::filesystem::path& root,
                                                         std::string_view entity_id,
                                                         std::string_view name,
                                                         std::string_view origin,
                                                         std::optional<std::string_view> actor);
// Keeps the kDocTrashKeep newest (greatest) names.
[[nodiscard]] std::expected<void, AppError> prune_doc_trash(const std::filesystem::path& trash_dir);
// Trashes each name in order and drops its type, ingest, status and cached-text entries (also
// for a name with no file); the first error ends the call with no side file rewritten.
[[nodiscard]] std::expected<Documents, AppError> delete_client_documents(
    std::string_view entity_id, const std::vector<std::string>& names);

// Copies into the Downloads folder (user_dirs), each under the first free name of "name",
// "stem (2).ext" / "name (2)", ... created exclusively. Answers the names used.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> download_client_documents(
    std::string_view entity_id, const std::vector<std::string>& names);
// Hands the document to `opener` without waiting. Executables (".command", ".sh", ".desktop",
// ".app" or an execute bit) are refused with Client 400; other failures are Config "Couldn't open
// that document.".
[[nodiscard]] std::expected<void, AppError> open_client_document(std::string_view entity_id,
                                                                 std::string_view name,
                                                                 shell::Opener* opener);
// Starts "qlmanage -p <path>" with its output discarded and returns; a thread of its own reaps
// it. Io when the program cannot be started (it does not exist on Linux).
[[nodiscard]] std::expected<void, AppError> preview_client_document(std::string_view entity_id,
                                                                    std::string_view name);

}  // namespace zorv::clients

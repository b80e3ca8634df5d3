#pragma once
// Chat-scope telemetry logs: each scope (the active organisation's home, a project, a client or
// a talent) keeps one JSON-lines file of TelemetryEntry per UTC day, "<%Y-%m-%d>.jsonl" in its
// ".telemetry" folder, appended by log_entry and read back through the process-wide entry cache.
//
// Scope texts: "home" (exactly) is the home of the active organisation
// (<data root>/home/<org id>/.telemetry, or <data root>/home/.telemetry with none active);
// "client:<id>" and "talent:<id>" live in <data root>/clients/<id>/.telemetry (the entity folder
// must exist); any other text is a project id: <data root>/<id>/.telemetry. Ids that are not a
// single safe path segment are refused.
//
// Entry cache: at most 256 day files, keyed by path; a cached list is served only while the
// file's device, inode, size and modification time are those it was read with and no append
// through log_entry started after that read began (the generation), so an append is never
// hidden, even when it does not move the modification time. Lists are shared and immutable.
//
// Threads: any. The cache lock is held only for lookups and stores, never across file input or
// output. Appends go through fsutil::append_jsonl, so lines of concurrent appenders never mix.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "chat/usage_records.hpp"
#include "core/error.hpp"

namespace zorv::usage {

inline constexpr std::string_view kTelemetryDirName = ".telemetry";
inline constexpr std::size_t kEntriesCacheCap = 256;

using EntryList = std::shared_ptr<const std::vector<chat::TelemetryEntry>>;

// The scope's telemetry folder, created with its missing parents when absent. Fails with the
// name check's Io error, the Client 404 "Client <id> not found" / "Talent <id> not found", or an
// Io error when the folder cannot be created.
[[nodiscard]] std::expected<std::filesystem::path, AppError> telemetry_dir(std::string_view scope);
// The same folder for a reader: checked alike, but nothing is created; the folder may be absent.
[[nodiscard]] std::expected<std::filesystem::path, AppError> telemetry_dir_to_read(
    std::string_view scope);

// Appends the entry to the scope's file of the current UTC day. Failure: the folder's error, or
// AppError Io; the cache is left as it was on failure.
[[nodiscard]] std::expected<void, AppError> log_entry(std::string_view scope,
                                                      const chat::TelemetryEntry& entry);

// The entries of one day file, in file order. Never fails: a missing path, a folder or an
// unreadable file gives an empty list; lines that do not read (invalid UTF-8 included, which
// is logged) are skipped and the rest kept.
EntryList load_entries_cached(const std::filesystem::path& path);

// The entries of a day file's text (or of a run of its lines), read as load_entries_cached reads
// a whole file; `path` names the file in the warning about lines that are not UTF-8.
std::vector<chat::TelemetryEntry> parse_entries(std::string_view text,
                                                const std::filesystem::path& path);

// Test support.
std::size_t entries_cache_size_for_testing();
bool entries_cache_holds_for_testing(const std::filesystem::path& path);
void clear_entries_cache_for_testing();

}  // namespace zorv::usage

#pragma once
// zorv::docs_index: the agent's documentation search over three Markdown sources, gathered in
// memory at every search: the documents built into the program, the guide artifacts of the
// embedded registry snapshot, and the ".md" files under the data root's "docs" folder (listed at
// every search, re-read only when the listing of paths, modification times and sizes changed).
// Sections run from one heading line to the next; they are scored by the query's words and the
// best come back with an excerpt around the first match.
//
// Nothing here fails: missing or unreadable sources narrow the answer. Any thread; the docs
// folder cache is behind one mutex held from lookup to store (two searches never rebuild one
// folder at once), the registry guides are built once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::docs_index {

// Caps of one search.
inline constexpr std::size_t kMaxQueryWords = 16;
inline constexpr std::size_t kMaxListedFiles = 200;
inline constexpr std::uint64_t kMaxFileBytes = 512 * 1024;
inline constexpr std::size_t kExcerptChars = 280;
inline constexpr std::uint32_t kMaxHits = 20;

struct DocEntry {
  std::string source;   // document label: "docs/ai-harness/HOOKS.md", "docs/<file name>", or an artifact id
  std::string heading;  // without its "#" marks; empty before the first heading
  std::string anchor;   // source#slug, the source alone, or registry#<id>
  std::string body;     // trimmed, never empty
  bool operator==(const DocEntry&) const = default;
};

struct DocHit {
  std::string source;
  std::string heading;
  std::string anchor;
  std::string excerpt;
  std::uint32_t score = 0;
  nlohmann::json to_json() const;
};

// One listed Markdown file of a docs folder: the listing is the folder's fingerprint.
struct ListedFile {
  std::filesystem::path path;
  unsigned __int128 mtime_ns = 0;  // 0 when unreadable or before the epoch
  std::uint64_t size = 0;
  auto operator<=>(const ListedFile&) const = default;
};

struct FsCache {
  std::vector<DocEntry> entries;
  std::optional<std::vector<ListedFile>> listing;  // absent when the folder could not be walked
};

// The sections of the four built-in documents (cut anew on every call).
std::vector<DocEntry> shipped_entries();
// The guide artifacts of the embedded registry snapshot, built on first use.
const std::vector<DocEntry>& registry_guide_entries();
// The same rule over a given snapshot text; nothing when it does not parse.
std::optional<std::vector<DocEntry>> guide_entries_from(std::string_view snapshot);

// The ".md" files under `folder` (symbolic links are never walked into), at most 200, sorted by
// path, then modification time, then size; absent when any folder of the walk cannot be listed.
std::optional<std::vector<ListedFile>> list_docs_folder(const std::filesystem::path& folder);
// The folder's sections through the process-wide cache.
std::vector<DocEntry> fs_entries(const std::filesystem::path& folder);

std::vector<DocEntry> section_markdown(std::string_view source, std::string_view text);
void push_section(std::vector<DocEntry>& entries, std::string_view source, std::string_view heading,
                  std::string_view body);
// Letters and digits kept (ASCII lowered), white space and "-" as "-", runs of "-" joined, ends
// trimmed of "-"; anything else dropped.
std::string slug(std::string_view heading);
// The query's words: runs of letters and digits (ASCII lowered), at least 2 characters, first 16.
std::vector<std::string> query_words(std::string_view query);

// search_in over data_root()/"docs".
std::vector<DocHit> search(std::string_view query, std::uint32_t limit);
// Built-in documents, registry guides and, with a folder, its files; limit clamped to 1..20.
std::vector<DocHit> search_in(const std::optional<std::filesystem::path>& folder, std::string_view query,
                              std::uint32_t limit);

}  // namespace zorv::docs_index

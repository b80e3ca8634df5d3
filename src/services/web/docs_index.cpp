/*
 * Answers a documentation query by scanning all sections afresh. search_in cuts the query into
 * words, gathers DocEntry sections from the three sources into one vector, scores lowercased
 * copies of heading and body, and turns the entries that scored into DocHits. Markdown, built in
 * or read from disk, passes through section_markdown and push_section, while a registry guide
 * becomes one uncut entry. Two things outlive a call: the guide list, built once, and the folder
 * cache, whose map and slots may be touched only while cache_mutex is held.
 */
#include "web/docs_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "first_party_mcp/registry_snapshot.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_regular.hpp"

namespace zorv::docs_index {

// The built-in documents' texts (zorv_embed_texts of src/services/web/docs/ai-harness/).
namespace embedded {
extern const std::string_view kArchitectureDoc;
extern const std::string_view kHooksDoc;
extern const std::string_view kUiGapPlanDoc;
extern const std::string_view kWindowsLoaderDoc;
}  // namespace embedded

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + (U'a' - U'A') : c; }

std::string lower(std::string_view s) { return unicode::to_lower_full(s); }

// Resumes the search behind the whole match, so "aa" is counted twice in "aaaa", not three times.
// An empty needle would match in place until the cap; query_words yields none.
std::size_t count_non_overlapping(std::string_view hay, std::string_view needle, std::size_t cap) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos && n < cap;
       at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// The match offset is found in the lowered body but applied to the original, and full lowercasing
// can change byte lengths. So the start is clamped to the body and stepped back to the first byte
// of a character. A match at byte 100 starts the window near byte 40; one at byte 60 or earlier
// starts it at 0.
std::string excerpt_of(std::string_view body, std::string_view lowered_body,
                       const std::vector<std::string>& words) {
  std::size_t match = std::string_view::npos;
  // npos is the largest size_t, so a word that does not occur leaves the minimum alone, and npos
  // remains only when no word occurs.
  for (const auto& w : words) match = std::min(match, lowered_body.find(w));
  std::size_t start = 0;
  if (match != std::string_view::npos && match > 60) {
    start = std::min(match - 60, body.size());
    while (start > 0 && !is_char_boundary(body, start)) --start;
  }
  const std::string_view window = text::trim(text::cut_to_chars(body.substr(start), kExcerptChars));
  const bool front = start != 0;
  const bool back = window.size() < body.size() - start;
  std::string out;
  if (front) out += text::kEllipsis;
  out += window;
  if (back) out += text::kEllipsis;
  return out;
}

// The walk of a folder runs before this lock; the rebuild (the file reads included) under it.
std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}
// Keyed by the folder's path string; slots are replaced in place and not evicted. Take cache_mutex
// before calling, and keep it while a reference to a slot is in use.
std::map<std::string, FsCache>& cache() {
  static std::map<std::string, FsCache> map;
  return map;
}

// The walk measured the link or pipe itself, not what it leads to: the read opens the file without
// following a link or blocking, and takes it only when it is a regular file within the cap.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = fsutil::read_regular_file(path, kMaxFileBytes);
  // A file with invalid UTF-8 is dropped whole rather than repaired.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Null for a missing key or a value that is no string. The pointer leads into obj and must not
// outlive it.
const Json* string_member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

Json DocHit::to_json() const {
  return Json{
      {"source", source}, {"heading", heading}, {"anchor", anchor}, {"excerpt", excerpt}, {"score", score}};
}

// "Set up a hook_v2" gives "set", "up", "hook" and "v2": the underscore separates and the single
// "a" is dropped. Repeated words are kept, so each repetition scores again in search_in.
std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  const auto finish = [&] {
    if (text::char_count(current) >= 2 && words.size() < kMaxQueryWords) words.push_back(current);
    current.clear();
  };
  for (std::size_t pos = 0; pos < query.size();) {
    const char32_t c = text::next_code_point(query, pos);
    if (unicode::is_alphanumeric(c)) {
      text::append_utf8(current, ascii_lower(c));
    } else {
      finish();
    }
  }
  // Flushes a word that runs to the end of the query, with no separator behind it.
  finish();
  return words;
}

// "Hooks & Events" first becomes "hooks--events", as the "&" is dropped and both spaces turn into
// "-", and then "hooks-events".
std::string slug(std::string_view heading) {
  std::string s;
  for (std::size_t pos = 0; pos < heading.size();) {
    const char32_t c = text::next_code_point(heading, pos);
    if (unicode::is_alphanumeric(c)) {
      text::append_utf8(s, ascii_lower(c));
    } else if (c == U'-' || text::is_white_space(c)) {
      s += '-';
    }
  }
  // Each pass shortens one pair by a character and searches again from the start, so longer runs
  // shrink to a single "-" and the loop ends.
  for (auto at = s.find("--"); at != std::string::npos; at = s.find("--")) s.replace(at, 2, "-");
  const auto first = s.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of('-') - first + 1);
}

void push_section(std::vector<DocEntry>& entries, std::string_view source, std::string_view heading,
                  std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  // Keeps the rule that an entry's body is never empty: a heading followed directly by another
  // heading yields no entry.
  if (trimmed.empty()) return;
  const std::string_view h = text::trim(heading);
  std::string anchor(source);
  if (!h.empty()) anchor += "#" + slug(h);
  entries.push_back(DocEntry{.source = std::string(source),
                             .heading = std::string(heading),
                             .anchor = std::move(anchor),
                             .body = std::string(trimmed)});
}

// Collects lines into the body until a heading line closes the section. Any line whose first
// non-blank character is "#" counts as a heading, whatever its level, unless it stands inside a
// ``` fence. Text before the first heading becomes a section with an empty heading.
std::vector<DocEntry> section_markdown(std::string_view source, std::string_view text_in) {
  std::vector<DocEntry> entries;
  std::string heading;
  std::string body;
  bool fence = false;
  std::string_view rest = text_in;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    const std::string_view probe = text::trim_start(line);
    // The closing fence line flips the flag back before the heading test, but starts with a
    // backtick and so still goes to the body. A fence left open makes the rest of the document
    // body text.
    if (probe.size() >= 3 && probe.starts_with("```")) fence = !fence;
    if (fence || probe.empty() || probe.front() != '#') {
      body += line;
      body += '\n';
      continue;
    }
    push_section(entries, source, heading, body);
    // A line of nothing but "#" gives npos here; the cap at the line's size turns that into an
    // empty heading instead of an out_of_range exception.
    heading = std::string(text::trim(probe.substr(std::min(probe.find_first_not_of('#'), probe.size()))));
    body.clear();
  }
  push_section(entries, source, heading, body);
  return entries;
}

std::vector<DocEntry> shipped_entries() {
  // The table holds pointers because the views are defined elsewhere: their addresses are constant
  // expressions, their values are not.
  static constexpr std::pair<std::string_view, const std::string_view*> kDocs[] = {
      {"docs/ai-harness/ARCHITECTURE.md", &embedded::kArchitectureDoc},
      {"docs/ai-harness/HOOKS.md", &embedded::kHooksDoc},
      {"docs/ai-harness/UI-GAP-PLAN.md", &embedded::kUiGapPlanDoc},
      {"docs/ai-harness/WINDOWS-LOADER-MYSTERY.md", &embedded::kWindowsLoaderDoc},
  };
  std::vector<DocEntry> out;
  for (const auto& [path, doc] : kDocs) {
    auto sections = section_markdown(path, *doc);
    out.insert(out.end(), std::make_move_iterator(sections.begin()), std::make_move_iterator(sections.end()));
  }
  return out;
}

// Nothing is returned only for text that is no JSON; valid JSON of another shape gives an empty
// list. An artifact is a guide when its id, category or one of its tags contains "guide" in any
// case, so "Guidelines" counts too.
std::optional<std::vector<DocEntry>> guide_entries_from(std::string_view snapshot) {
  const Json root = Json::parse(snapshot, nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  std::vector<DocEntry> out;
  if (!root.is_object()) return out;
  const auto list = root.find("artifacts");
  if (list == root.end() || !list->is_array()) return out;
  for (const Json& a : *list) {
    if (!a.is_object()) continue;
    const Json* id_member = string_member(a, "id");
    const Json* category_member = string_member(a, "category");
    const std::string id = id_member ? id_member->get<std::string>() : "";
    const std::string category = category_member ? category_member->get<std::string>() : "";
    bool guide =
        lower(id).find("guide") != std::string::npos || lower(category).find("guide") != std::string::npos;
    if (const auto tags = a.find("tags"); !guide && tags != a.end() && tags->is_array()) {
      for (const Json& t : *tags)
        if (t.is_string() && lower(t.get_ref<const std::string&>()).find("guide") != std::string::npos)
          guide = true;
    }
    if (!guide) continue;
    const Json* title = string_member(a, "title");
    const Json* body = string_member(a, "text");
    // The description steps in only when "text" is missing or no string. A blank "text" does not
    // fall back; the artifact is skipped below.
    if (!body) body = string_member(a, "description");
    if (!body) continue;
    const std::string_view trimmed = text::trim(body->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    out.push_back(DocEntry{.source = id,
                           .heading = title ? title->get<std::string>() : id,
                           .anchor = "registry#" + id,
                           .body = std::string(trimmed)});
  }
  return out;
}

const std::vector<DocEntry>& registry_guide_entries() {
  // Initialisation of a local static is thread-safe, so concurrent first searches build the list
  // once. A snapshot that does not parse ends the process.
  static const std::vector<DocEntry> guides = [] {
    auto built = guide_entries_from(first_party_mcp::registry_snapshot_text());
    if (!built) {
      std::fputs("embedded ai-registry snapshot must parse\n", stderr);
      std::abort();
    }
    return std::move(*built);
  }();
  return guides;
}

std::optional<std::vector<ListedFile>> list_docs_folder(const fs::path& folder) {
  std::vector<ListedFile> files;
  std::vector<fs::path> stack{folder};
  // The cap applies during the walk, before sorting, so in a larger folder the directory order
  // decides which files are listed.
  while (!stack.empty() && files.size() < kMaxListedFiles) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator() && files.size() < kMaxListedFiles; it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      struct stat st {};
      // lstat describes a link itself, so a link to a directory is not pushed on the stack. When
      // lstat fails, an ".md" path is still listed, with time and size 0.
      const bool meta = ::lstat(path.c_str(), &st) == 0;
      if (meta && S_ISDIR(st.st_mode)) {
        stack.push_back(path);
        continue;
      }
      if (path.extension() != ".md") continue;
      ListedFile f{.path = path};
      if (meta) {
        if (st.st_mtim.tv_sec >= 0)
          f.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
        f.size = static_cast<std::uint64_t>(st.st_size);
      }
      files.push_back(std::move(f));
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop normally;
    // only this check notices the error.
    if (ec) return std::nullopt;
  }
  // Directory order is unspecified; without sorting, two listings of an unchanged folder could
  // differ and force a rebuild.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<DocEntry> fs_entries(const fs::path& folder) {
  auto listing = list_docs_folder(folder);
  std::lock_guard lk(cache_mutex());
  auto& slot = cache()[folder.string()];
  // A new slot has no listing, so a folder that cannot be walked matches it at once and gives no
  // entries. The return copies the entries while the lock is still held, which lets search_in move
  // from its copy.
  if (slot.listing == listing) return slot.entries;
  std::vector<DocEntry> entries;
  if (listing) {
    for (const auto& f : *listing) {
      if (f.size > kMaxFileBytes) continue;
      const auto text_value = read_utf8_file(f.path);
      // The skipped file stays out until the listing changes, since the listing alone decides on a
      // rebuild.
      if (!text_value) continue;
      auto sections =
          section_markdown("docs/" + text::from_utf8_lossy(f.path.filename().string()), *text_value);
      entries.insert(entries.end(), std::make_move_iterator(sections.begin()),
                     std::make_move_iterator(sections.end()));
    }
  }
  slot = FsCache{.entries = std::move(entries), .listing = std::move(listing)};
  return slot.entries;
}

std::vector<DocHit> search_in(const std::optional<fs::path>& folder, std::string_view query,
                              std::uint32_t limit) {
  const auto words = query_words(query);
  if (words.empty()) return {};
  std::vector<DocEntry> entries = shipped_entries();
  const auto& guides = registry_guide_entries();
  entries.insert(entries.end(), guides.begin(), guides.end());
  if (folder) {
    auto local = fs_entries(*folder);
    entries.insert(entries.end(), std::make_move_iterator(local.begin()),
                   std::make_move_iterator(local.end()));
  }
  std::vector<DocHit> hits;
  for (const auto& e : entries) {
    const std::string heading = lower(e.heading);
    const std::string body = lower(e.body);
    std::uint32_t score = 0;
    for (const auto& w : words) {
      // A heading match adds 4 once per word, body matches at most 5 per word. For "hook setup",
      // the heading "Hooks" with "hook" seven times and "setup" once in the body scores 4 + 5 + 1
      // = 10.
      if (heading.find(w) != std::string::npos) score += 4;
      score += static_cast<std::uint32_t>(count_non_overlapping(body, w, 5));
    }
    if (score == 0) continue;
    hits.push_back(DocHit{.source = e.source,
                          .heading = e.heading,
                          .anchor = e.anchor,
                          .excerpt = excerpt_of(e.body, body, words),
                          .score = score});
  }
  // Entries with equal score and anchor keep the gathering order: built-in documents, guides,
  // folder files.
  std::stable_sort(hits.begin(), hits.end(), [](const DocHit& a, const DocHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.anchor < b.anchor;
  });
  hits.resize(std::min<std::size_t>(hits.size(), std::clamp<std::uint32_t>(limit, 1, kMaxHits)));
  return hits;
}

std::vector<DocHit> search(std::string_view query, std::uint32_t limit) {
  return search_in(fsutil::data_root() / "docs", query, limit);
}

}  // namespace zorv::docs_index
